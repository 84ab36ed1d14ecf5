// The main dialog's Add and Edit commands through the real server dialogs
// and wizard, on a private desktop with the reference MAL server.
#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWizard>

#include "MainDialogWindow.h"
#include "ServersInternal.h"
#include "link_desktop.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkState.h"
#include "linktool/LinkTestSupport.h"
#include "servers_test_support.h"

using linkdesk::Server;
using serverstest::driveModal;
using serverstest::type;

namespace {

// Drives the main dialog's buttons with simulated clicks and checks what ends up in the server
// list file. Each test writes a list for the user Alice, shows a dialog, clicks a button through
// clickInto and works the modal window that opens, then reads the file back. The installation and
// the MAL server are set up once for all tests, while the global dialog state is reset before each
// one.
constexpr int kMalLow = 26100, kMalHigh = 26199;

// The reply the server gives to the wizard's connection test. Its friendlyName is what
// addThroughWizard expects on the wizard page and in the stored record.
const char kScenario[] = R"({"ping": {"serverConfig": {"friendlyName": "Peer Server",
    "description": "The peer", "userUrl": "http://peer.example/account"}}})";

QWizard *wizardOf(QDialog *d) { return qobject_cast<QWizard *>(d); }
QWidget *page(QDialog *d) { return wizardOf(d)->currentPage(); }
void next(QDialog *d) { wizardOf(d)->button(QWizard::NextButton)->click(); }

}  // namespace

class CommandsTest : public QObject {
    Q_OBJECT
    QTemporaryDir root;
    // Started once in initTestCase; its port is needed by the wizard and by the connection test.
    corvane_test::MalServer mal;

    // A missing control ends the run with its name in the message, instead of passing a null
    // pointer on to a click.
    template <typename T> static T *child(QWidget *w, const char *name) {
        T *c = w->findChild<T *>(name);
        if (!c) qFatal("no control %s", name);
        return c;
    }
    // Clicks button of dialog; drive runs on the modal window id it opens.
    static void clickInto(MainDialog &dialog, const char *button, const QString &id,
                          const std::function<void(QDialog *)> &drive) {
        // The click does not return until the modal window has closed, because the command runs
        // that window's own event loop. So drive has to close the window or wait for it to close;
        // -1000 is the result for a window that did not appear.
        int result = driveModal(id, [&] {
            QTest::mouseClick(child<QPushButton>(&dialog, button), Qt::LeftButton);
            return 0;
        }, drive);
        QVERIFY2(result != -1000, qPrintable(id + " never came up"));
    }
    // Fills in the settings dialog and presses its OK button. A null password, the default, leaves
    // that field untouched, whereas an empty but non-null string would be typed in.
    static void editTo(MainDialog &dialog, const QString &host, const QString &port, const QString &user,
                       const QString &password = QString()) {
        clickInto(dialog, "4", "118", [&](QDialog *d) {
            type(d, "1076", host);
            type(d, "1072", port);
            type(d, "1074", user);
            if (!password.isNull()) type(d, "1075", password);
            QTest::mouseClick(child<QPushButton>(d, "1"), Qt::LeftButton);
        });
    }

private slots:
    void initTestCase() {
        // The order matters: the desktop must exist before a dialog can read from it, and the
        // server must run before its port can be given to the wizard.
        QVERIFY(root.isValid());
        QVERIFY(linkdesk::setUp(root.path(), {"Alice"}));
        LinkInitResources();
        QVERIFY2(mal.start(root.path().toStdString() + "/mal", kScenario,
                           std::to_string(kMalLow) + "-" + std::to_string(kMalHigh)),
                 mal.errors().c_str());
        servers::SetWizardTestPort(mal.port());
    }
    void init() {
        linktest::armBoxes();
        // Both globals survive from one dialog to the next. A held index would override the
        // enabled server in the next test's file, and a closing flag left set would make later
        // edits and additions be dropped.
        enabledServerIndex = -1;
        closingFlag = 0;
    }
    void cleanup() { linktest::checkBoxes(); }

    // A new host or port moves the server to the desktop list with its
    // cookie reset; a new user name resets it unless only its case changed;
    // a new password alone keeps it.
    void edit_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("cookieKept");
        // The stored server is a.example, port 80, user Bob, so each row differs from it in the
        // one respect it is named after.
        QTest::newRow("host changed") << "b.example" << "80" << "Bob" << QString() << false;
        QTest::newRow("port changed") << "a.example" << "8080" << "Bob" << QString() << false;
        QTest::newRow("user name case only") << "a.example" << "80" << "bob" << QString() << true;
        QTest::newRow("user name changed") << "a.example" << "80" << "carol" << QString() << false;
        QTest::newRow("password only") << "a.example" << "80" << "Bob" << "secret" << true;
    }
    void edit() {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, cookieKept);
        // A is the enabled server, so the dialog selects it and Edit acts on it. Other is there to
        // show that a second record comes through the edit untouched.
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false, "Bob", "cookie-a"},
                                         {"Other", "other.example", 80, true, "x", "cookie-o"}});
        MainDialog dialog(nullptr);
        dialog.show();
        editTo(dialog, host, port, user, password);
        QList<Server> servers = linkdesk::readServers();
        QCOMPARE(servers.size(), 2);
        const Server *edited = nullptr;
        // The record is looked up by its new host and port, not by position, since a changed host
        // or port removes it and adds it again.
        for (const Server &s : servers)
            if (s.host == host.toLatin1() && s.port == port.toShort()) edited = &s;
        QVERIFY(edited);
        QCOMPARE(edited->user, user.toLatin1());
        // readServers leaves the cookie empty for a record that has none, so a reset cookie
        // compares equal to an empty array.
        QCOMPARE(edited->cookie, cookieKept ? QByteArray("cookie-a") : QByteArray());
        for (const Server &s : servers)
            if (s.host == "other.example") QCOMPARE(s.cookie, QByteArray("cookie-o"));
        // The open dialog must show the edited list as well: two rows, with no leftover of the old
        // host.
        QCOMPARE(child<QComboBox>(&dialog, "1121")->count(), 2);
    }

    // After MSG_CLOSE_PROGRAM, OK in the settings dialog changes nothing.
    void editWhileClosingChangesNothing() {
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false, "Bob", "cookie-a"}});
        MainDialog dialog(nullptr);
        dialog.show();
        // Set before the click, yet the settings dialog still opens, because editServer looks at
        // the flag after that dialog has returned.
        closingFlag = 1;
        editTo(dialog, "b.example", "81", "zed");
        QList<Server> servers = linkdesk::readServers();
        QCOMPARE(servers.size(), 1);
        QCOMPARE(servers[0].host, QByteArray("a.example"));
        QCOMPARE(servers[0].cookie, QByteArray("cookie-a"));
    }

    // After MSG_CLOSE_PROGRAM a server entered in the expert dialog is not
    // added.
    void addWhileClosingChangesNothing() {
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false}});
        // With the preference at 0, Add opens the expert dialog, 115, rather than the wizard.
        AGVazuraRodeSetUseWizards(0);
        MainDialog dialog(nullptr);
        dialog.show();
        closingFlag = 1;
        clickInto(dialog, "1080", "115", [&](QDialog *d) {
            type(d, "1072", "Late");
            type(d, "1069", "late.example");
            type(d, "1070", "80");
            type(d, "1071", "bob");
            QTest::mouseClick(child<QPushButton>(d, "1"), Qt::LeftButton);
        });
        // The single server left is the one written at the start.
        QCOMPARE(linkdesk::readServers().size(), 1);
    }

    // Add with the expert dialog: stored disabled; a duplicate is refused
    // in the dialog.
    void addThroughExpert() {
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false}});
        AGVazuraRodeSetUseWizards(0);
        MainDialog dialog(nullptr);
        dialog.show();
        clickInto(dialog, "1080", "115", [&](QDialog *d) {
            type(d, "1072", "Dup");
            type(d, "1069", "a.example");
            type(d, "1070", "80");
            type(d, "1071", "bob");
            // The answer is queued before the click, because the message about the duplicate comes
            // up during it and has to be answered for the click to return.
            LinkMessageBoxQueueAnswer(LINK_IDOK);
            QTest::mouseClick(child<QPushButton>(d, "1"), Qt::LeftButton);
            QVERIFY(d->isVisible());
            QCOMPARE(LinkMessageBoxShown().last().caption, QString("Duplicate server"));
            // The same dialog stays open after the refusal, so changing host and port is enough
            // for a second try. The port is cut to 16 bits: 70000 - 65536 = 4464.
            type(d, "1069", "new.example");
            type(d, "1070", "70000");
            QTest::mouseClick(child<QPushButton>(d, "1"), Qt::LeftButton);
        });
        QList<Server> servers = linkdesk::readServers();
        QCOMPARE(servers.size(), 2);
        // The new server comes after the existing one. It is disabled because a.example holds the
        // enabled position, and its row text says so.
        QCOMPARE(servers[1].host, QByteArray("new.example"));
        QCOMPARE(servers[1].port, int16_t(4464));
        QVERIFY(servers[1].disabled);
        QCOMPARE(child<QComboBox>(&dialog, "1121")->itemText(1), QString("Dup (new.example:4464, disabled)"));
    }

    // Add with the wizard: the server's own name from the test; "Expert"
    // on the first page switches to the expert dialog and the preference.
    void addThroughWizard() {
        linkdesk::writeServers("Alice", {});
        AGVazuraRodeSetUseWizards(1);
        MainDialog dialog(nullptr);
        dialog.show();
        // Goes through the wizard page by page: the host, the name received from the server, the
        // user name, then Finish. No port is typed; the stored one is the test port set in
        // initTestCase.
        clickInto(dialog, "1080", "AddServerWizard", [&](QDialog *d) {
            type(page(d), "1008", "127.0.0.1");
            next(d);
            QCOMPARE(page(d)->objectName(), QString("105"));
            QCOMPARE(serverstest::field(page(d), "1009")->text(), QString("Peer Server"));
            next(d);
            type(page(d), "1020", "ann");
            next(d);
            wizardOf(d)->button(QWizard::FinishButton)->click();
        });
        QList<Server> servers = linkdesk::readServers();
        QCOMPARE(servers.size(), 1);
        QCOMPARE(servers[0].name, QByteArray("Peer Server"));
        QCOMPARE(servers[0].port, int16_t(mal.port()));
        QCOMPARE(servers[0].user, QByteArray("ann"));

        // The wizard's "Expert" opens the expert dialog on the same record.
        bool expertShown = false;
        // The click on Add covers both windows, since addServer loops from the wizard to the
        // expert dialog before it returns. The expert dialog therefore has to be handled from a
        // timer armed before the click.
        int result = driveModal("AddServerWizard", [&] {
            // The expert dialog comes up once the wizard has closed.
            std::function<void()> poll;
            poll = [&] {
                auto *w = qobject_cast<QDialog *>(QApplication::activeModalWidget());
                // While the wizard is still the active window, or none is, the check repeats after
                // 5 ms. poll is captured by reference and stays valid, because the click returns
                // only once the expert dialog is closed.
                if (!w || w->objectName() != "115") {
                    QTimer::singleShot(5, poll);
                    return;
                }
                expertShown = true;
                // Cancelling the expert dialog discards the record, so the list keeps its one
                // server, while the preference stays switched to 0.
                w->reject();
            };
            QTimer::singleShot(0, poll);
            QTest::mouseClick(child<QPushButton>(&dialog, "1080"), Qt::LeftButton);
            return 0;
        }, [&](QDialog *d) { QTest::mouseClick(serverstest::button(page(d), "1092"), Qt::LeftButton); });
        QVERIFY(result != -1000);
        QVERIFY(expertShown);
        QCOMPARE(AGVazuraRodeGetUseWizards(), 0);
        QCOMPARE(linkdesk::readServers().size(), 1);
    }

    // Configure Proxy opens the proxy wizard or dialog by the preference.
    void configureProxy_data() {
        QTest::addColumn<int>("useWizards");
        QTest::addColumn<QString>("window");
        QTest::newRow("wizard") << 1 << "proxywizard";
        QTest::newRow("expert") << 0 << "116";
    }
    void configureProxy() {
        QFETCH(int, useWizards);
        QFETCH(QString, window);
        linkdesk::writeServers("Alice", {});
        AGVazuraRodeSetUseWizards(useWizards);
        MainDialog dialog(nullptr);
        dialog.show();
        // Opening the right window is all that is tested, so it is cancelled at once.
        clickInto(dialog, "1070", window, [](QDialog *d) { d->reject(); });
    }

    // Test runs the connection test of the selected server: against the
    // reference server it succeeds and the test dialog ends by itself.
    void testSelectedServer() {
        // The record points at the running reference server, so the test makes a real connection.
        linkdesk::writeServers("Alice", {{"Peer", "127.0.0.1", int16_t(mal.port()), false, "ann"}});
        MainDialog dialog(nullptr);
        dialog.show();
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        // Nothing is clicked here: the dialog must close by itself within 30 seconds. The queued
        // answer is for the message box that reports the result.
        clickInto(dialog, "7", "144", [](QDialog *d) {
            QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), 30000);
        });
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QCOMPARE(LinkMessageBoxShown().last().text, QString("The test has completed successfully."));
    }
};

QTEST_MAIN(CommandsTest)
#include "commands_test.moc"
