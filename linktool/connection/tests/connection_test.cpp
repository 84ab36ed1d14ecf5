// The connection test against the reference MAL server, a closed port,
// tinyproxy (with Basic authentication) and dante (SOCKS 4): the test
// dialog's outcome, Retry, the clipboard, the location file, and the
// diagnostics log line by line with no secret in it.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "connection/ConnectionTest.h"
#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "linktool/LinkState.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "mal/AGSyncProcessor.h"
#include "registry/Registry.h"

namespace {

// Ports of this test program (each test program has its own ranges).
constexpr int kMalLow = 24100, kMalHigh = 24299;
// tinyproxy and dante share the proxy range. One port is claimed from the closed range and no test
// listens on it, which makes it the server that is down.
constexpr int kProxyLow = 24300, kProxyHigh = 24499;
constexpr int kClosedLow = 24500, kClosedHigh = 24599;

// Both passwords are unusual strings, so a plain substring search over a log or the clipboard
// finds a leak without matching ordinary text.
const char kProxyPassword[] = "pr0xy-S3cret";
const char kServerPassword[] = "serv3r-S3cret";

// Writes a value under the product key; an empty string deletes it instead. The result of the
// deletion is not checked, so removing a value that does not exist is no failure.
void setProductValue(const char *name, const std::string &value) {
    RegistryKey *key = nullptr;
    QCOMPARE(RegistryCreateKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, &key, nullptr), REG_OK);
    if (value.empty())
        RegistryDeleteValue(key, name);
    else
        QCOMPARE(RegistryWriteText(key, name, value.c_str()), REG_OK);
    RegistryCloseKey(key);
}

void setText(RegistryHive hive, const char *path, const char *name, const std::string &value) {
    RegistryKey *key = nullptr;
    QCOMPARE(RegistryCreateKey(hive, path, &key, nullptr), REG_OK);
    QCOMPARE(RegistryWriteText(key, name, value.c_str()), REG_OK);
    RegistryCloseKey(key);
}

// A missing or unreadable file gives empty bytes, the same as an empty file. Tests that care about
// the difference check QFile::exists or isEmpty() themselves.
QByteArray readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The log's lines (it must end its lines in CR LF only).
QStringList logLines(const QByteArray &log) {
    // With the CR LF pairs taken out of a copy, any CR or LF left over stood alone. The marker
    // line returned then makes the caller's comparisons fail with a readable text.
    QByteArray bare = log;
    bare.replace("\r\n", "");
    if (bare.contains('\n') || bare.contains('\r')) return {"<a line not ended by CR LF>"};
    // A log ending in CR LF yields an empty last entry: "a\r\nb\r\n" gives "a", "b" and "".
    // Without the final CR LF the last entry is the last text itself, which the line counts in the
    // tests rely on.
    return QString::fromLatin1(log).split("\r\n");
}

// Index of the first line at or after from that equals (or, with a regex,
// matches) want; -1 when none.
int findLine(const QStringList &lines, const QString &want, int from = 0, bool regex = false) {
    // The pattern is escaped when no regex is wanted, so that it stays valid although the loop
    // then compares with ==. A regex match is not anchored: "Ready to test" matches anywhere in a
    // line.
    QRegularExpression re(regex ? want : QRegularExpression::escape(want));
    // from is used as an index directly and must not be negative, so a -1 from an earlier search
    // has to be ruled out before it is passed on.
    for (int i = from; i < lines.size(); ++i) {
        if (regex ? re.match(lines[i]).hasMatch() : lines[i] == want) return i;
    }
    return -1;
}

// A location record written to the location file before a test.
AGLocationConfig *savedLocation() {
    // The record differs from what the browser detection finds: it is user supplied and has a
    // proxy with a login. A test can therefore tell whether the file was replaced. Names under
    // .invalid are reserved and do not resolve. The caller frees the record with
    // AGLocationConfigFree.
    AGLocationConfig *lc = AGLocationConfigNew();
    lc->source = AG_LOCATION_SOURCE_USER;
    lc->useHttpProxy = TRUE;
    lc->httpProxyHost = strdup("saved-proxy.invalid");
    lc->httpProxyPort = 3128;
    lc->useProxyAuthentication = TRUE;
    lc->proxyUsername = strdup("saved-user");
    lc->proxyPassword = strdup(kProxyPassword);
    return lc;
}

// A server record with an account, as the main dialog hands one over.
AGServerConfig *serverFor(int port) {
    AGServerConfig *s = AGServerConfigNew();
    s->hostname = strdup("127.0.0.1");
    // The record's port is a signed 16-bit number. The ports of this program end at 24599, below
    // its limit of 32767, so the cast keeps them.
    s->port = static_cast<int16_t>(port);
    s->username = strdup("ann");
    // The record holds the password in base64, which is why checkNoSecret() searches for that form
    // as well as the plain one. The caller frees the record with AGServerConfigFree.
    s->password = strdup(QByteArray(kServerPassword).toBase64().constData());
    return s;
}

}  // namespace

class ConnectionTestTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // The same directory as dir_, kept as std::string for the test support functions.
    std::string root_;
    QString home_, logPath_, locationPath_;
    // Shared by all tests of the program, so the proxies started in different tests draw their
    // ports from one set of claims.
    corvane_test::PortClaims claims_;
    // Started once in initTestCase() and used by all tests, so its list of requests also holds
    // those of earlier tests.
    corvane_test::MalServer mal_;
    int closedPort_ = 0;

    // Both spellings are removed because the proxy settings under test are passed in through these
    // variables. One left by the shell or an earlier test would change what the browser detection
    // finds.
    void clearProxyEnvironment() {
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            unsetenv(name);
    }

    // Runs the test dialog; hooks answer its boxes while it is open.
    int runDialog(AGServerConfig *server) { return ShowConnectionTestDialog(nullptr, server); }

    // A screenshot taken inside a callback: a failure there must not leave
    // the dialog waiting.
    static void shoot(QWidget *w, const QString &name) { linktest::screenshots(w, name); }

    QStringList runLog() { return logLines(readAll(logPath_)); }

    // The lines every run's log starts with.
    void checkHeader(const QStringList &lines) {
        // The size is checked first because the lines below are read by fixed index. A failed
        // check in a helper leaves the helper alone; a caller that goes on indexing must ask
        // QTest::currentTestFailed().
        QVERIFY2(lines.size() > 6, qPrintable(lines.join("|")));
        // The first line is the log's own path followed by date and time in two-digit groups. The
        // path is escaped so that its dots match as dots.
        QRegularExpression first("^" + QRegularExpression::escape(logPath_) +
                                 R"(: \d\d/\d\d/\d\d \d\d:\d\d:\d\d$)");
        QVERIFY2(first.match(lines[0]).hasMatch(), qPrintable(lines[0]));
        QCOMPARE(lines[1], QString());
        QCOMPARE(lines[2], QString("Current Palm Device Path: ") + root_.c_str() + "/data/palm/Ann");
        QCOMPARE(lines[3], QString("Current Palm Device Name: Ann"));
        QCOMPARE(lines[4], QString());
        QCOMPARE(lines[5], "configuration path = " + locationPath_);
    }

    // Covers each password in plain form, the server password in the base64 form its record holds,
    // and the base64 of "user:password", which is what HTTP Basic authentication sends. A leak of
    // the header would not show up in a search for the plain password.
    void checkNoSecret(const QByteArray &text) {
        QByteArray basic = QByteArray("proxy-user:") + kProxyPassword;
        for (const QByteArray &secret : {QByteArray(kProxyPassword), QByteArray(kServerPassword),
                                         QByteArray(kServerPassword).toBase64(), basic.toBase64()})
            QVERIFY2(!text.contains(secret), secret.constData());
    }

private slots:
    // Sets up what the tests share: the desktop, the registry values, two browser configurations,
    // one server and one closed port. The registry values stay for the whole run, so a test that
    // changes one must put it back.
    void initTestCase() {
        LinkInitResources();
        QVERIFY(dir_.isValid());
        // CORVANE_KEEP_TEST_DIR=1 keeps the desktop (and the last log) for a look.
        dir_.setAutoRemove(qEnvironmentVariableIsEmpty("CORVANE_KEEP_TEST_DIR"));
        root_ = dir_.path().toStdString();
        corvane_test::usePrivateDesktop(root_);
        setenv("CORVANE_GSETTINGS", "", 1);
        home_ = dir_.path() + "/home-dir";
        QDir().mkpath(home_);
        logPath_ = home_ + "/log.dat";
        locationPath_ = dir_.path() + "/location.dat";
        setProductValue(AG_HOME_VALUE, home_.toStdString());
        setProductValue(AG_CURRENT_PALM_PATH_VALUE, root_ + "/data/palm/Ann");
        setProductValue(AG_CURRENT_PALM_NAME_VALUE, "Ann");
        setProductValue(AGSyncCommonStringConstantName(AG_LOCATION_CONFIGURATION), locationPath_.toStdString());
        // The default browser: the desktop's own settings ("Internet
        // Explorer") first; the other one is a Netscape profile.
        setText(HKEY_CLASSES_ROOT, "http\\shell\\open\\ddeexec\\Application", "", "IExplore");
        QString profile = dir_.path() + "/netscape";
        QDir().mkpath(profile);
        QFile prefs(profile + "/prefs.js");
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        // Type 0 is a direct connection in Netscape's preferences. The alternate trial can
        // therefore reach the server even when a test gives the desktop's settings a dead or
        // refusing proxy.
        prefs.write("user_pref(\"network.proxy.type\", 0);\n");
        // Closing writes out what QFile still buffers, so the detection reads a complete file.
        prefs.close();
        // CurrentUser names the subkey written next, and its DirRoot leads to the directory with
        // prefs.js.
        setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Navigator\\Users", "CurrentUser", "ann");
        setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Navigator\\Users\\ann", "DirRoot",
                profile.toStdString());

        // The names given here are the ones pingServerReturnsWhatTheServerSent() expects back. The
        // port range is passed as text, "24100-24299"; the port really taken comes from
        // mal_.port().
        QVERIFY2(mal_.start(root_ + "/mal", R"({"ping": {"serverConfig": {"friendlyName": "Peer Server",
                 "description": "The peer"}}})",
                            std::to_string(kMalLow) + "-" + std::to_string(kMalHigh)),
                 mal_.errors().c_str());
        closedPort_ = claims_.claimFree(kClosedLow, kClosedHigh);
        QVERIFY(closedPort_ > 0);
    }

    // Each test starts with no location file, no log and an empty clipboard, so finding one of
    // them afterwards shows that this test wrote it.
    void init() {
        linktest::armBoxes();
        clearProxyEnvironment();
        QFile::remove(locationPath_);
        QFile::remove(logPath_);
        QGuiApplication::clipboard()->clear();
        // A test that fails halfway leaves at once and may not have reset the flag; the tests
        // after it would then be refused the network.
        networkBusy = 0;
    }

    void cleanup() {
        linktest::checkBoxes();
        // A worker still running would share its global results and the log file with the next
        // test, whose init() deletes that file.
        QTRY_VERIFY(!ConnectionTestRunning());
    }

    // Without a host or a port nothing is tried: no log line, no record.
    void pingServerNeedsHostAndPort_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // QString() is null and QString("") is empty but not null. The test turns the first into a
        // null pointer and passes the second as an empty C string, so both ways of having no host
        // are tried.
        QTest::newRow("no host") << QString() << mal_.port();
        QTest::newRow("empty host") << QString("") << mal_.port();
        QTest::newRow("port 0") << QString("127.0.0.1") << 0;
        QTest::newRow("negative port") << QString("127.0.0.1") << -5;
    }
    void pingServerNeedsHostAndPort() {
        QFETCH(QString, host);
        QFETCH(int, port);
        OpenDiagnosticsLog();
        QVERIFY(DiagnosticsLogOpen());
        QByteArray h = host.toLatin1();
        QCOMPARE(PingServer(host.isNull() ? nullptr : h.constData(), port, nullptr), nullptr);
        CloseDiagnosticsLog();
        QByteArray log = readAll(logPath_);
        // The open log must have received some text; otherwise the missing lines checked next
        // would prove nothing.
        QVERIFY(!log.isEmpty());
        QVERIFY(!log.contains("Ready to test"));
        QVERIFY(!log.contains("networking library"));
    }

    // A successful ping hands back what the server sent; a failed one none.
    void pingServerReturnsWhatTheServerSent() {
        // The record returned belongs to the caller and is freed below. The second ping goes to
        // the closed port and must give null and leave a non-zero error code.
        AGServerConfig *s = PingServer("127.0.0.1", mal_.port(), nullptr);
        QVERIFY(s);
        QCOMPARE(QString(s->friendlyName), QString("Peer Server"));
        QCOMPARE(QString(s->description), QString("The peer"));
        QCOMPARE(s->port, int16_t(mal_.port()));
        AGServerConfigFree(s);
        QCOMPARE(PingServer("127.0.0.1", closedPort_, nullptr), nullptr);
        QVERIFY(lastTestErrorCode.load() != 0);
    }

    // A server reachable directly: the browser settings (direct) reach it,
    // the dialog ends with IDOK and the browser settings are saved.
    void directServerPasses() {
        // The saved settings name a proxy, so the direct settings read back at the end can only
        // come from a new write.
        AGLocationConfig *saved = savedLocation();
        AGWriteLocationConfigToDisk(locationPath_.toLatin1().constData(), saved);
        AGLocationConfigFree(saved);
        AGServerConfig *server = serverFor(mal_.port());

        // The testing state, a moment after the start.
        bool shotTesting = false;
        // The dialog first looks for the end of the test after 1000 ms. At 150 ms it still shows
        // its testing state, even if the worker is done already.
        QTimer::singleShot(150, [&] {
            QWidget *dialog = QApplication::activeModalWidget();
            QVERIFY(dialog);
            QCOMPARE(dialog->objectName(), QString("144"));
            QVERIFY(!dialog->isEnabled());
            QCOMPARE(dialog->findChild<QLabel *>("1118")->text(), QString("Testing..."));
            QVERIFY(!dialog->findChild<QPushButton *>("1120")->isVisible());
            QVERIFY(!dialog->findChild<QPushButton *>("1121")->isVisible());
            shoot(dialog, "connection-test-testing");
            // Set last: a failed check above returns from the lambda alone, and the flag then
            // stays false for the check after the dialog.
            shotTesting = true;
        });
        QString editText, statusText;
        // The hook runs in place of the success box, while the dialog is still alive. The texts
        // are copied out here because the dialog is destroyed before runDialog() returns.
        LinkMessageBoxQueueHook([&](const LinkShownBox &box) {
            auto *dialog = qobject_cast<QWidget *>(box.owner);
            editText = dialog->findChild<QPlainTextEdit *>("1117")->toPlainText();
            statusText = dialog->findChild<QLabel *>("1118")->text();
            // What the user sees behind the success box.
            shoot(dialog, "connection-test-success");
            return int(LINK_IDOK);
        });
        QCOMPARE(runDialog(server), int(LINK_IDOK));
        QVERIFY(shotTesting);
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QCOMPARE(LinkMessageBoxShown()[0].text, linkString(1087));
        QCOMPARE(LinkMessageBoxShown()[0].caption, QString("CorvaneLink"));
        QCOMPARE(LinkMessageBoxShown()[0].icon, LinkIcon::Information);
        QCOMPARE(editText, QString("Trying browser settings...\nContacted server."));
        QCOMPARE(statusText, linkString(1087));
        // 3 means the browser settings passed, 4 the alternate ones, and 0 that neither did.
        QCOMPARE(testResult.load(), 3);
        // Diagnostics go to the clipboard after a failure, as closedPortFails() checks; a success
        // must leave it alone.
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());

        // The browser settings (the desktop's: direct) replaced the saved ones.
        AGLocationConfig *written = AGReadLocationConfigFromDisk(locationPath_.toLatin1().constData());
        QVERIFY(written);
        QCOMPARE(written->source, int32_t(AG_LOCATION_SOURCE_IE));
        QVERIFY(!written->useHttpProxy);
        AGLocationConfigFree(written);

        QByteArray raw = readAll(logPath_);
        QStringList lines = logLines(raw);
        checkHeader(lines);
        // A failure inside checkHeader() has ended that helper but not this test, and the list may
        // be too short for the indexes used below.
        if (QTest::currentTestFailed()) return;
        // The three dumps, the current one with its password hidden.
        const QStringList current = {"--- current configuration ---", "source: user supplied",
                                     "using proxy?: true", "proxy name: saved-proxy.invalid", "port 3128",
                                     "using authentication?: true", "user name: saved-user",
                                     "password: <assigned>", "using socks?: false", "secure name: <none>",
                                     "secure port: 0", "autoconfig proxy URL: <none>", ""};
        QCOMPARE(lines.mid(6, current.size()), current);
        // What each detection found out follows its dump.
        QVERIFY(findLine(lines, "Proxy settings read from .*", 6, true) > 6);
        int browser = findLine(lines, "--- browser configuration ---");
        QVERIFY(browser > 0);
        QCOMPARE(lines.mid(browser + 1, 4), (QStringList{"source: Internet Explorer", "using proxy?: false",
                                                         "using authentication?: false", "using socks?: false"}));
        // Starting from the browser dump proves the order of the two as well as their presence.
        int alternate = findLine(lines, "--- alternate browser configuration ---", browser);
        QVERIFY(alternate > browser);
        QCOMPARE(lines[alternate + 1], QString("source: Netscape"));
        // One trial: ready line with the decimal port, the library lines,
        // the request trace, the reply trace, the separator.
        int ready = findLine(lines, QString("Ready to test CorvaneLink server: 127.0.0.1, port %1").arg(mal_.port()),
                             alternate);
        QVERIFY2(ready > alternate, qPrintable(lines.join("\n")));
        QCOMPARE(lines[ready - 1], QString("Trying browser settings..."));
        // Fixed distances from the ready line make the test fail when any other line slips in
        // between.
        QCOMPARE(lines[ready + 1], QString("Initialized networking library."));
        QCOMPARE(lines[ready + 2], QString(">>> ---- Post String"));
        // A direct request names the path alone. Through a proxy the same line carries the whole
        // address, as throughTinyproxy() checks.
        QCOMPARE(lines[ready + 3], QString("POST /sync HTTP/1.0"));
        int reply = findLine(lines, ">> HTTP/1.0 200 OK", ready);
        QVERIFY(reply > ready);
        int closed = findLine(lines, "Closed networking library.", reply);
        QVERIFY(closed > reply);
        QCOMPARE(lines.mid(closed + 1, 5), (QStringList{"", "--------", "", "", "Contacted server."}));
        // The five lines just compared end at index closed + 5, so this size means that nothing
        // follows "Contacted server.", not even a CR LF.
        QCOMPARE(lines.size(), closed + 6);
        // Once the browser settings have passed, the alternate ones must not be tried: there is no
        // second ready line.
        QCOMPARE(findLine(lines, "Ready to test", ready + 1, true), -1);
        checkNoSecret(raw);

        // Readable by the user only.
        struct stat st;
        QCOMPARE(stat(logPath_.toLatin1().constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        AGServerConfigFree(server);
    }

    // A server that is down: both trials fail, Retry and Help appear, the
    // clipboard holds the diagnostics, the location file is unchanged; Retry
    // runs the test again; Enter then ends the dialog with IDCANCEL.
    void closedPortFails() {
        AGLocationConfig *saved = savedLocation();
        AGWriteLocationConfigToDisk(locationPath_.toLatin1().constData(), saved);
        AGLocationConfigFree(saved);
        // Kept as raw bytes, so that even a rewrite with equal settings in another form would be
        // noticed.
        QByteArray before = readAll(locationPath_);
        // An old log readable by others is emptied and made the user's.
        {
            QFile old(logPath_);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old log text\n");
        }
        // Done after the block has closed the file. Starting from 0644 makes the check for 0600 at
        // the end show a real change.
        chmod(logPath_.toLatin1().constData(), 0644);

        AGServerConfig *server = serverFor(closedPort_);
        // ERRTEXT marks the place of the connect error, whose wording is not fixed here; it
        // becomes a pattern before the comparison.
        const QString failureEdit = QString("Trying browser settings...\nERRTEXT\nFailed to contact server.\n"
                                            "Trying alternate browser settings...\nERRTEXT\n"
                                            "Failed to contact server.\nNo connection found.");
        QString edit1, clip1, status1;
        int round = 0;
        bool buttonsShown = true;
        // Lets the timer callback inside the hook queue the same hook again for the failure box
        // that follows Retry.
        std::function<int(const LinkShownBox &)> *hookAgain = nullptr;
        std::function<int(const LinkShownBox &)> failureHook = [&](const LinkShownBox &box) {
            QWidget *dialog = box.owner;
            edit1 = dialog->findChild<QPlainTextEdit *>("1117")->toPlainText();
            clip1 = QGuiApplication::clipboard()->text();
            // Carries the result over both rounds: one round with a hidden button or a disabled
            // dialog keeps it false.
            buttonsShown = buttonsShown && dialog->isEnabled() &&
                           dialog->findChild<QPushButton *>("1120")->isVisible() &&
                           dialog->findChild<QPushButton *>("1121")->isVisible();
            int now = ++round;
            // Delayed until the hook has returned and the dialog's event loop runs again. A click
            // on Retry from inside the hook would start a new test while tick() is still waiting
            // for its box. now is copied because round goes on counting.
            QTimer::singleShot(0, dialog, [&, dialog, now] {
                status1 = dialog->findChild<QLabel *>("1118")->text();
                if (now == 1) {
                    shoot(dialog, "connection-test-failure");
                    if (QTest::currentTestFailed()) {
                        // With no one left to press a button the dialog would stay open for good,
                        // so a failed screenshot closes it.
                        dialog->close();
                        return;
                    }
                    // Help, then Retry.
                    LinkMessageBoxQueueAnswer(LINK_IDOK);
                    // The order of queueing is the order of the boxes: the Help box takes the
                    // plain answer, the second failure box takes the hook.
                    LinkMessageBoxQueueHook(*hookAgain);
                    dialog->findChild<QPushButton *>("1121")->click();
                    // Emptied between the rounds, so the text compared at the end must have been
                    // put there by the second run.
                    QGuiApplication::clipboard()->clear();
                    dialog->findChild<QPushButton *>("1120")->click();
                } else {
                    // Enter after a failure ends the dialog as failed.
                    QTest::keyClick(dialog, Qt::Key_Return);
                }
            });
            return int(LINK_IDOK);
        };
        hookAgain = &failureHook;
        LinkMessageBoxQueueHook(failureHook);
        QCOMPARE(runDialog(server), int(LINK_IDCANCEL));
        QCOMPARE(round, 2);
        QVERIFY(buttonsShown);
        QList<LinkShownBox> boxes = LinkMessageBoxShown();
        // First failure, Help, second failure.
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[0].text, linkString(1088));
        QCOMPARE(boxes[0].icon, LinkIcon::Warning);
        QCOMPARE(boxes[1].text, linkString(1086));
        QCOMPARE(boxes[1].caption, QString("Test Help"));
        QCOMPARE(boxes[2].text, linkString(1088));
        // The label cuts the text to 199 characters while the box above showed it whole.
        QCOMPARE(status1, linkString(1088).left(199));
        // The connect failure's status text, twice.
        QRegularExpression shape("^" + QRegularExpression::escape(failureEdit).replace("ERRTEXT", "Error \\(5455\\): .+") + "$");
        QVERIFY2(shape.match(edit1).hasMatch(), qPrintable(edit1));
        QCOMPARE(clip1, edit1);
        QCOMPARE(testResult.load(), 0);
        QCOMPARE(readAll(locationPath_), before);

        QByteArray raw = readAll(logPath_);
        QVERIFY(!raw.contains("old log text"));
        QStringList lines = logLines(raw);
        checkHeader(lines);
        QString readyLine = QString("Ready to test CorvaneLink server: 127.0.0.1, port %1").arg(closedPort_);
        int first = findLine(lines, readyLine);
        QVERIFY(first > 0);
        int second = findLine(lines, readyLine, first + 1);
        QVERIFY(second > first);
        // No request lines stand between these two: the connection failed, so nothing was posted.
        QCOMPARE(lines[first + 1], QString("Initialized networking library."));
        QCOMPARE(lines[first + 2], QString("Closed networking library."));
        QCOMPARE(lines.mid(first + 3, 3), (QStringList{"", "--------", ""}));
        QCOMPARE(lines.last(), QString("No connection found."));
        checkNoSecret(raw);
        checkNoSecret(clip1.toLatin1());
        struct stat st;
        QCOMPARE(stat(logPath_.toLatin1().constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        AGServerConfigFree(server);
    }

    // The browser settings name a dead proxy, the other browser's (direct)
    // reach the server: result 4, the alternate settings are saved.
    void alternateSettingsAreSavedWhenTheyWin() {
        // The closed port serves as a dead proxy here: the server itself is up, so the first trial
        // fails because of the proxy alone.
        setenv("http_proxy", QString("http://127.0.0.1:%1").arg(closedPort_).toLatin1().constData(), 1);
        AGServerConfig *server = serverFor(mal_.port());
        QWidget target;
        auto *edit = new QPlainTextEdit(&target);
        // The diagnostics arrive in the child with this name, so a plain widget holding such an
        // edit can take the dialog's place.
        edit->setObjectName("1117");
        StartConnectionTest(&target, server);
        QTRY_VERIFY_WITH_TIMEOUT(testFinished.load() == 1, 20000);
        // The worker's texts are queued for this thread. Delivering them now makes sure the last
        // ones are in the edit before it is read.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(testResult.load(), 4);
        QVERIFY2(edit->toPlainText().startsWith("Trying browser settings...\n"), qPrintable(edit->toPlainText()));
        // Together with the check of the first line this leaves out the error text in the middle,
        // whose wording may vary.
        QVERIFY(edit->toPlainText().endsWith("\nFailed to contact server.\nTrying alternate browser settings...\n"
                                             "Contacted server."));
        AGLocationConfig *written = AGReadLocationConfigFromDisk(locationPath_.toLatin1().constData());
        QVERIFY(written);
        QCOMPARE(written->source, int32_t(AG_LOCATION_SOURCE_NETSCAPE));
        QVERIFY(!written->useHttpProxy);
        AGLocationConfigFree(written);
        QStringList lines = runLog();
        int browser = findLine(lines, "--- browser configuration ---");
        QCOMPARE(lines.mid(browser + 1, 4),
                 (QStringList{"source: Internet Explorer", "using proxy?: true", "proxy name: 127.0.0.1",
                              QString("port %1").arg(closedPort_)}));
        AGServerConfigFree(server);
    }

    // Through tinyproxy found in the desktop's settings: the request goes
    // to the proxy in absolute form and the proxy is saved.
    void throughTinyproxy() {
        corvane_test::Peer proxy;
        std::string proxyDir = root_ + "/tinyproxy";
        corvane_test::fs::create_directories(proxyDir);
        int port = corvane_test::startTinyproxy(claims_, proxy, proxyDir, kProxyLow, kProxyHigh);
        if (port == 0) QSKIP("tinyproxy is not installed or did not start");
        // Credentials in the address are not taken (nor logged).
        setenv("http_proxy",
               QString("http://proxy-user:%1@127.0.0.1:%2").arg(kProxyPassword).arg(port).toLatin1().constData(), 1);
        AGServerConfig *server = serverFor(mal_.port());
        // Answers the one box a passing test shows.
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(runDialog(server), int(LINK_IDOK));
        QCOMPARE(testResult.load(), 3);
        AGLocationConfig *written = AGReadLocationConfigFromDisk(locationPath_.toLatin1().constData());
        QVERIFY(written);
        QVERIFY(written->useHttpProxy);
        QCOMPARE(QString(written->httpProxyHost), QString("127.0.0.1"));
        QCOMPARE(int(written->httpProxyPort), port);
        AGLocationConfigFree(written);
        QStringList lines = runLog();
        int ready = findLine(lines, QString("Ready to test CorvaneLink server: 127.0.0.1, port %1").arg(mal_.port()));
        QVERIFY(ready > 0);
        // An HTTP proxy needs the full address to know where to connect, so the request line
        // differs from the "POST /sync" of a direct test.
        QCOMPARE(lines[ready + 3], QString("POST http://127.0.0.1:%1/sync HTTP/1.0").arg(mal_.port()));
        std::vector<corvane_test::Request> requests = mal_.requests();
        QVERIFY(!requests.empty());
        // The server is shared, so the newest request is the one of this test. A proxy adds itself
        // to the Via header; an empty value means the request came directly.
        QVERIFY2(!requests.back().via.empty(), "the request did not pass the proxy");
        QByteArray raw = readAll(logPath_);
        checkNoSecret(raw);
        checkNoSecret(readAll(locationPath_));
        AGServerConfigFree(server);
    }

    // Credentials for tinyproxy's Basic authentication: the exchange
    // passes, and the log shows the credentials line as "<assigned>".
    void proxyCredentialsNeverReachTheLog() {
        corvane_test::Peer proxy;
        std::string proxyDir = root_ + "/tinyproxy-auth";
        corvane_test::fs::create_directories(proxyDir);
        int port = corvane_test::startTinyproxy(claims_, proxy, proxyDir, kProxyLow, kProxyHigh,
                                                std::string("proxy-user ") + kProxyPassword);
        if (port == 0) QSKIP("tinyproxy is not installed or did not start");
        AGLocationConfig *lc = AGLocationConfigNew();
        lc->useHttpProxy = TRUE;
        lc->httpProxyHost = strdup("127.0.0.1");
        lc->httpProxyPort = static_cast<uint16_t>(port);
        lc->useProxyAuthentication = TRUE;
        lc->proxyUsername = strdup("proxy-user");
        lc->proxyPassword = strdup(kProxyPassword);
        AGServerConfig *server = serverFor(mal_.port());

        // No dialog and no detection here: the test opens the log itself and calls
        // TestServerConnection with a record that does carry credentials.
        OpenDiagnosticsLog();
        DumpLocationConfig("--- browser configuration ---", lc);
        // 1 means the server answered, 0 that the trial failed.
        QCOMPARE(TestServerConnection(server, lc), 1);
        // Wrong credentials fail with the proxy's refusal.
        free(lc->proxyPassword);
        lc->proxyPassword = strdup("wrong");
        QCOMPARE(TestServerConnection(server, lc), 0);
        QVERIFY(lastTestErrorCode.load() != 0);
        CloseDiagnosticsLog();

        QByteArray raw = readAll(logPath_);
        QStringList lines = logLines(raw);
        QVERIFY(findLine(lines, "password: <assigned>") > 0);
        QVERIFY2(findLine(lines, "Proxy-authorization: Basic <assigned>") > 0, raw.constData());
        checkNoSecret(raw);
        // checkNoSecret() knows the right password only. The refused pair has to be searched for
        // separately in the form the header carries.
        QVERIFY(!raw.contains(QByteArray("proxy-user:wrong").toBase64()));
        AGLocationConfigFree(lc);
        AGServerConfigFree(server);
    }

    // Through dante (SOCKS 4) found in the desktop's settings.
    void throughDante() {
        corvane_test::Peer socks;
        std::string socksDir = root_ + "/dante";
        corvane_test::fs::create_directories(socksDir);
        int port = corvane_test::startDante(claims_, socks, socksDir, kProxyLow, kProxyHigh);
        if (port == 0) QSKIP("dante is not installed or did not start");
        setenv("all_proxy", QString("socks4://127.0.0.1:%1").arg(port).toLatin1().constData(), 1);
        AGServerConfig *server = serverFor(mal_.port());
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(runDialog(server), int(LINK_IDOK));
        QCOMPARE(testResult.load(), 3);
        QStringList lines = runLog();
        int browser = findLine(lines, "--- browser configuration ---");
        QVERIFY(browser > 0);
        // The search begins at the browser dump, because the dump of the current configuration
        // before it has a socks line of its own.
        int socksLine = findLine(lines, "using socks?: true", browser);
        QVERIFY(socksLine > browser);
        QCOMPARE(lines.mid(socksLine + 1, 2), (QStringList{"socks name: 127.0.0.1", QString("port: %1").arg(port)}));
        // The proxy is a separate process and may write its log a little after the reply, so the
        // file is read repeatedly until the entry appears.
        QTRY_VERIFY(corvane_test::readFile(socksDir + "/danted.log").find("connect") != std::string::npos);
        AGServerConfigFree(server);
    }

    // A SOCKS proxy that refuses the request: the status text and what to
    // do about it; the other browser's settings (direct) then pass.
    void refusingSocksProxyIsExplained() {
        corvane_test::Peer socks;
        std::string socksDir = root_ + "/dante-refusing";
        corvane_test::fs::create_directories(socksDir);
        // The extra rule blocks requests from any address to any address: the proxy accepts the
        // connection and then refuses the request.
        int port = corvane_test::startDante(claims_, socks, socksDir, kProxyLow, kProxyHigh,
                                            "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n");
        if (port == 0) QSKIP("dante is not installed or did not start");
        setenv("all_proxy", QString("socks4://127.0.0.1:%1").arg(port).toLatin1().constData(), 1);
        AGServerConfig *server = serverFor(mal_.port());
        QWidget target;
        auto *edit = new QPlainTextEdit(&target);
        edit->setObjectName("1117");
        // Runs the test on this thread and is finished when it returns, so nothing has to wait for
        // testFinished; the queued texts still need delivering.
        RunConnectionTest(&target, server);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(testResult.load(), 4);
        QStringList lines = edit->toPlainText().split('\n');
        // The status table has no text for 5476: the advice alone.
        QVERIFY2(lines.size() == 5, qPrintable(lines.join(" | ")));
        QCOMPARE(lines[0], QString("Trying browser settings..."));
        QVERIFY2(lines[1].startsWith("The SOCKS proxy refused the SOCKS 4 request."), qPrintable(lines[1]));
        QCOMPARE(lines.mid(2), (QStringList{"Failed to contact server.", "Trying alternate browser settings...",
                                            "Contacted server."}));
        AGServerConfigFree(server);
    }

    // Without "Home" there is no log and the test runs all the same; without
    // a location path the result is not saved; the current directory the
    // plug-in path asks for lasts only as long as the test.
    void withoutHomeOrLocationPath() {
        // An empty string makes setProductValue() delete the value, so both are absent during this
        // test.
        setProductValue(AG_HOME_VALUE, "");
        setProductValue(AGSyncCommonStringConstantName(AG_LOCATION_CONFIGURATION), "");
        QString plugins = dir_.path() + "/plugins";
        QDir().mkpath(plugins);
        setProductValue(AGSyncCommonStringConstantName(AG_EXTENSION_DLL_PATH), plugins.toStdString());
        // The plug-in path makes the test change the current directory, which belongs to the whole
        // process; it must be the old one again afterwards.
        QString before = QDir::currentPath();
        AGServerConfig *server = serverFor(mal_.port());
        QWidget target;
        auto *edit = new QPlainTextEdit(&target);
        edit->setObjectName("1117");
        RunConnectionTest(&target, server);
        QCoreApplication::sendPostedEvents();
        // Put back before the first check: a failed check returns at once, and the later tests
        // would run without a log or a location file.
        setProductValue(AG_HOME_VALUE, home_.toStdString());
        setProductValue(AGSyncCommonStringConstantName(AG_LOCATION_CONFIGURATION), locationPath_.toStdString());
        setProductValue(AGSyncCommonStringConstantName(AG_EXTENSION_DLL_PATH), "");
        QCOMPARE(testResult.load(), 3);
        QCOMPARE(edit->toPlainText(), QString("Trying browser settings...\nContacted server."));
        QVERIFY(!QFile::exists(logPath_));
        QVERIFY(!QFile::exists(locationPath_));
        QCOMPARE(QDir::currentPath(), before);
        AGServerConfigFree(server);
    }

    // A test while another uses the network is refused and counts as failed.
    void busyNetworkRefusesTheTest() {
        networkBusy = 1;
        AGServerConfig *server = serverFor(mal_.port());
        LinkMessageBoxQueueAnswer(LINK_IDOK);  // "Network resources busy"
        LinkMessageBoxQueueHook([](const LinkShownBox &box) {  // the failure
            // Closing waits until the hook has returned and the dialog is idle again. The owner is
            // copied because box may be gone when the timer fires.
            QTimer::singleShot(0, box.owner, [w = box.owner] { w->close(); });
            return int(LINK_IDOK);
        });
        QCOMPARE(runDialog(server), int(LINK_IDCANCEL));
        QList<LinkShownBox> boxes = LinkMessageBoxShown();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].text, linkString(1079));
        QCOMPARE(boxes[0].caption, linkString(1078));
        QCOMPARE(boxes[1].text, linkString(1088));
        // The flag belongs to the other user of the network; a refused test must not clear it.
        QCOMPARE(networkBusy.load(), 1);
        QVERIFY(!QFile::exists(locationPath_));
        QVERIFY(!readAll(logPath_).contains("Ready to test"));
        networkBusy = 0;
        AGServerConfigFree(server);
    }

    // The echo masks the value of every credentials header, whatever its
    // case and scheme, and leaves other lines alone.
    void echoMasksCredentialsHeaders() {
        std::string echo;
        // The callback must be a plain function, so the string travels in ctx. It appends because
        // a header may arrive in several pieces.
        AGSetDiagnosticsEcho([](void *ctx, const char *text) { *static_cast<std::string *>(ctx) += text; }, &echo);
        // The cases are a known scheme with a long value, a name in capitals, and a value with
        // neither space nor scheme. The last line has "Authorization" inside its name and must
        // pass unchanged. A scheme is kept, what follows it is masked.
        AGDiagnosticsEchoRequestHeader(
            "POST /sync HTTP/1.0\r\nAuthorization: Digest username=\"ann\", response=\"6629fae4\"\r\n"
            "PROXY-AUTHORIZATION: Basic cHJveHk6c2VjcmV0\r\nproxy-authorization:token123\r\n"
            "X-Authorization-Note: kept\r\n\r\n");
        AGSetDiagnosticsEcho(nullptr, nullptr);
        QCOMPARE(QString::fromStdString(echo),
                 QString("POST /sync HTTP/1.0\r\nAuthorization: Digest <assigned>\r\n"
                         "PROXY-AUTHORIZATION: Basic <assigned>\r\nproxy-authorization:<assigned>\r\n"
                         "X-Authorization-Note: kept\r\n\r\n"));
        // Switched off, it writes nothing more.
        AGDiagnosticsEcho("after");
        QVERIFY(echo.find("after") == std::string::npos);
    }

    // A worker echoing while the interface thread switches the sink: once
    // the switch returns, the old sink is never called again.
    void echoSwitchedOffIsNeverCalledAgain() {
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop.load()) AGDiagnosticsEcho("x");
        });
        // closed is set after the switch has returned, so a call that finds it set came too late
        // and is counted in late. The members are atomic because the worker and this thread use
        // them at the same time.
        struct Sink {
            std::atomic<int> calls{0};
            std::atomic<bool> closed{false};
            std::atomic<int> late{0};
        };
        for (int round = 0; round < 200; ++round) {
            // A new object on the stack for each round: a call after the switch could reach one
            // that no longer exists.
            Sink sink;
            AGSetDiagnosticsEcho(
                [](void *ctx, const char *) {
                    auto *s = static_cast<Sink *>(ctx);
                    if (s->closed.load()) s->late++;
                    s->calls++;
                },
                &sink);
            while (sink.calls.load() == 0) std::this_thread::yield();
            AGSetDiagnosticsEcho(nullptr, nullptr);
            sink.closed = true;
            int before = sink.calls.load();
            // Gives the worker a chance to make a late call before the counts are compared.
            for (int i = 0; i < 50; ++i) std::this_thread::yield();
            QCOMPARE(sink.calls.load(), before);
            QCOMPARE(sink.late.load(), 0);
        }
        // The worker leaves its loop on this flag. It must be joined before the function ends,
        // because it reads stop and because destroying a joinable std::thread ends the program.
        stop = true;
        worker.join();
    }
};

QTEST_MAIN(ConnectionTestTest)
#include "connection_test.moc"
