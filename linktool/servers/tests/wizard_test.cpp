// The add-server wizard driven page by page: the server test against the
// reference MAL server (page 2 filled from what it sent) and against a
// closed port (page 2 filled by hand), the busy window and its Cancel, the
// Next rules, the duplicate check, the password limit, the summary, the
// "E&xpert" switch, and a screenshot of every page.
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTemporaryDir>
#include <QWizard>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ServersInternal.h"
#include "connection/ConnectionTest.h"
#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "servers/ServerDialogs.h"
#include "servers_test_support.h"

using namespace serverstest;

namespace {

// Ports of this test program.
constexpr int kMalLow = 25100, kMalHigh = 25299;
constexpr int kClosedLow = 25300, kClosedHigh = 25399;

const char kScenario[] = R"({"ping": {"serverConfig": {"friendlyName": "Peer Server",
    "description": "The peer", "userUrl": "http://peer.example/account", "hashPassword": true}}})";

QWizard *wizardOf(QDialog *d) { return qobject_cast<QWizard *>(d); }

QAbstractButton *next(QDialog *d) { return wizardOf(d)->button(QWizard::NextButton); }
QAbstractButton *back(QDialog *d) { return wizardOf(d)->button(QWizard::BackButton); }
QAbstractButton *finish(QDialog *d) { return wizardOf(d)->button(QWizard::FinishButton); }

QWidget *page(QDialog *d) { return wizardOf(d)->currentPage(); }
QString pageId(QDialog *d) { return page(d) ? page(d)->objectName() : QString(); }
QString labelText(QDialog *d, const char *id) {
    QLabel *l = child<QLabel>(page(d), id);
    return l ? l->text() : QString();
}
QString text(QDialog *d, const char *id) {
    QLineEdit *f = field(page(d), id);
    return f ? f->text() : QString();
}
void typeOnPage(QDialog *d, const char *id, const QString &t) { type(page(d), id, t); }

// The busy window while it is up, else null.
QWidget *busyWindow() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "119" && w->isVisible()) return w;
    return nullptr;
}

}  // namespace

class WizardTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QByteArray listPath_;
    corvane_test::PortClaims claims_;
    corvane_test::MalServer mal_;
    int closedPort_ = 0;

    int runWizard(AGServerConfig *server, const std::function<void(QDialog *)> &drive) {
        return driveModal("AddServerWizard",
                          [&] { return RunNewServerWizard(nullptr, server, listPath_.constData()); }, drive);
    }

    // Page 1 with host typed, then Next (which runs the server test).
    void testHost(QDialog *d, const QString &host) {
        QCOMPARE(pageId(d), QString("104"));
        typeOnPage(d, "1008", host);
        QVERIFY(next(d)->isEnabled());
        next(d)->click();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        corvane_test::usePrivateDesktop(dir_.path().toStdString());
        listPath_ = (dir_.path() + "/servers.dat").toLatin1();
        QVERIFY2(mal_.start(dir_.path().toStdString() + "/mal", kScenario,
                            std::to_string(kMalLow) + "-" + std::to_string(kMalHigh)),
                 mal_.errors().c_str());
        closedPort_ = claims_.claimFree(kClosedLow, kClosedHigh);
        QVERIFY(closedPort_ > 0);
    }

    void init() {
        linktest::armBoxes();
        QFile::remove(listPath_);
        servers::SetWizardTestPort(mal_.port());
    }
    void cleanup() {
        linktest::checkBoxes();
        QCOMPARE(wizardTestRunning, 0);
    }

    // A reachable server: the test runs inside the busy window, page 2
    // shows what the server sent, the account goes hashed as the server
    // asked, the summary lists it all; a screenshot of every page.
    void successfulTestFillsPageTwo() {
        AGServerConfig *server = AGServerConfigNew();
        QString busyText;
        int result = runWizard(server, [&](QDialog *d) {
            QCOMPARE(d->windowTitle(), QString("Add CorvaneLink Server"));
            QVERIFY(!back(d)->isVisible());
            QVERIFY(!next(d)->isEnabled());
            QCOMPARE(labelText(d, "1007"), QString("This wizard helps you connect to a new server."));
            QVERIFY(labelText(d, "1009").startsWith("&Enter the hostname of a server (A hostname is of the form "));
            QCOMPARE(labelsWithoutBuddy(page(d)), QStringList());
            linktest::screenshots(d, "servers-wizard-104-host");
            // Up while the test runs (the first pump of the exchange).
            QTimer::singleShot(0, [&] {
                if (QWidget *b = busyWindow()) busyText = child<QLabel>(b, "1091")->text();
            });
            testHost(d, "127.0.0.1");
            QVERIFY(!busyWindow());
            QCOMPARE(pageId(d), QString("105"));
            QCOMPARE(labelText(d, "1014"), linkString(60));
            QCOMPARE(text(d, "1009"), QString("Peer Server"));
            QCOMPARE(text(d, "1008"), QString("127.0.0.1"));
            QCOMPARE(text(d, "1018"), QString::number(mal_.port()));
            QVERIFY(back(d)->isEnabled());
            QVERIFY(next(d)->isEnabled());
            field(page(d), "1009")->clear();
            QVERIFY(!next(d)->isEnabled());
            typeOnPage(d, "1009", "Peer");
            QCOMPARE(labelsWithoutBuddy(page(d)), QStringList());
            linktest::screenshots(d, "servers-wizard-105-result");
            next(d)->click();

            QCOMPARE(pageId(d), QString("106"));
            QCOMPARE(text(d, "1020"), QString());
            QVERIFY(!next(d)->isEnabled());
            QCOMPARE(field(page(d), "1022")->echoMode(), QLineEdit::Password);
            typeOnPage(d, "1020", "ann");
            typeOnPage(d, "1022", "pw");
            QVERIFY(next(d)->isEnabled());
            QCOMPARE(labelsWithoutBuddy(page(d)), QStringList());
            linktest::screenshots(d, "servers-wizard-106-account");
            next(d)->click();

            QCOMPARE(pageId(d), QString("107"));
            QCOMPARE(labelText(d, "1090"),
                     QString("Server name:  Peer\nAddress:  127.0.0.1, port %1\nUser name:  ann\n"
                             "Password:  <assigned>\nStatus:  The peer\n"
                             "Configuration web page:  http://peer.example/account")
                         .arg(mal_.port()));
            QVERIFY(finish(d)->isVisible() && finish(d)->isEnabled());
            linktest::screenshots(d, "servers-wizard-107-summary");
            finish(d)->click();
        });
        QCOMPARE(result, 1);
        QCOMPARE(busyText, QString("Testing availability of server 127.0.0.1 on port %1...").arg(mal_.port()));
        QCOMPARE(QString(server->friendlyName), QString("Peer"));
        QCOMPARE(QString(server->hostname), QString("127.0.0.1"));
        QCOMPARE(server->port, int16_t(mal_.port()));
        QCOMPARE(QString(server->username), QString("ann"));
        QCOMPARE(QString(server->description), QString("The peer"));
        QCOMPARE(QString(server->userUrl), QString("http://peer.example/account"));
        QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_YES));
        QCOMPARE(digestOf(server), md5("pw"));
        QVERIFY(!server->password);
        AGServerConfigFree(server);
    }

    // No server at the address: page 2 says so, shows the typed host and
    // the tested port; after Next and Back from page 3 it shows the same
    // text with the values entered; the summary shows "<none>" twice.
    void failedTestThenBack() {
        servers::SetWizardTestPort(closedPort_);
        AGServerConfig *server = AGServerConfigNew();
        int result = runWizard(server, [&](QDialog *d) {
            testHost(d, "127.0.0.1");
            QCOMPARE(pageId(d), QString("105"));
            QCOMPARE(labelText(d, "1014"), linkString(56));
            QCOMPARE(text(d, "1009"), QString());
            QCOMPARE(text(d, "1008"), QString("127.0.0.1"));
            QCOMPARE(text(d, "1018"), QString::number(closedPort_));
            QVERIFY(!next(d)->isEnabled());
            linktest::screenshots(d, "servers-wizard-105-failed");
            typeOnPage(d, "1009", "Mine");
            typeOnPage(d, "1018", "70000");
            next(d)->click();
            QCOMPARE(pageId(d), QString("106"));
            typeOnPage(d, "1020", "bob");
            back(d)->click();
            QCOMPARE(pageId(d), QString("105"));
            QCOMPARE(labelText(d, "1014"), linkString(56));
            QCOMPARE(text(d, "1009"), QString("Mine"));
            QCOMPARE(text(d, "1008"), QString("127.0.0.1"));
            QCOMPARE(text(d, "1018"), QString("4464"));
            next(d)->click();
            QCOMPARE(pageId(d), QString("106"));
            typeOnPage(d, "1020", "bob");
            next(d)->click();
            QCOMPARE(pageId(d), QString("107"));
            QCOMPARE(labelText(d, "1090"),
                     QString("Server name:  Mine\nAddress:  127.0.0.1, port 4464\nUser name:  bob\n"
                             "Password:  <not assigned>\nStatus:  <none>\nConfiguration web page:  <none>"));
            finish(d)->click();
        });
        QCOMPARE(result, 1);
        QCOMPARE(QString(server->friendlyName), QString("Mine"));
        QCOMPARE(server->port, int16_t(4464));
        QCOMPARE(QString(server->username), QString("bob"));
        QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_UNKNOWN));
        QVERIFY(!server->password);
        AGServerConfigFree(server);
    }

    // Back to page 1 and on again tests anew: the host typed before is
    // still there, and the server now reached fills page 2.
    void testAgainAfterBack() {
        AGServerConfig *server = AGServerConfigNew();
        int result = runWizard(server, [&](QDialog *d) {
            // The reference server listens on 127.0.0.1 only.
            testHost(d, "127.0.0.2");
            QCOMPARE(labelText(d, "1014"), linkString(56));
            typeOnPage(d, "1009", "Typed");
            back(d)->click();
            QCOMPARE(pageId(d), QString("104"));
            QCOMPARE(text(d, "1008"), QString("127.0.0.2"));
            testHost(d, "127.0.0.1");
            QCOMPARE(pageId(d), QString("105"));
            QCOMPARE(labelText(d, "1014"), linkString(60));
            QCOMPARE(text(d, "1009"), QString("Peer Server"));
            d->reject();
        });
        QCOMPARE(result, 0);
        AGServerConfigFree(server);
    }

    // The host and port of a listed server: "Duplicate server" and page 2
    // stays.
    void duplicateStaysOnPageTwo() {
        AGServerConfig *listed = AGServerConfigNew();
        listed->friendlyName = strdup("Listed");
        listed->hostname = strdup("127.0.0.1");
        listed->port = int16_t(mal_.port());
        listed->username = strdup("ann");
        AddServerToFile(listed, listPath_.constData());
        AGServerConfig *server = AGServerConfigNew();
        int result = runWizard(server, [&](QDialog *d) {
            testHost(d, "127.0.0.1");
            LinkMessageBoxQueueHook([d](const LinkShownBox &box) {
                [&] {
                    QCOMPARE(box.caption, linkString(15));
                    QCOMPARE(box.text, linkString(51));
                    QVERIFY(d->isVisible());
                }();
                return int(LINK_IDOK);
            });
            next(d)->click();
            QCOMPARE(pageId(d), QString("105"));
            typeOnPage(d, "1018", "1");
            next(d)->click();
            QCOMPARE(pageId(d), QString("106"));
            d->reject();
        });
        QCOMPARE(result, 0);
        AGServerConfigFree(server);
    }

    // 15 characters are refused on page 3, 14 accepted.
    void passwordLimit() {
        servers::SetWizardTestPort(closedPort_);
        AGServerConfig *server = AGServerConfigNew();
        int result = runWizard(server, [&](QDialog *d) {
            testHost(d, "127.0.0.1");
            typeOnPage(d, "1009", "Limit");
            next(d)->click();
            typeOnPage(d, "1020", "ann");
            typeOnPage(d, "1022", "123456789012345");
            LinkMessageBoxQueueHook([](const LinkShownBox &box) {
                [&] {
                    QCOMPARE(box.caption, linkString(1082));
                    QCOMPARE(box.text, linkString(1083));
                }();
                return int(LINK_IDOK);
            });
            next(d)->click();
            QCOMPARE(pageId(d), QString("106"));
            typeOnPage(d, "1022", "12345678901234");
            next(d)->click();
            QCOMPARE(pageId(d), QString("107"));
            QVERIFY(labelText(d, "1090").contains("Password:  <assigned>\n"));
            finish(d)->click();
        });
        QCOMPARE(result, 1);
        QCOMPARE(QByteArray(server->password), base64("12345678901234"));
        AGServerConfigFree(server);
    }

    // "E&xpert" ends the wizard with -1, Cancel with 0; the caller's record
    // stays as it was. Next while a test runs stays on page 1.
    void expertAndCancel() {
        AGServerConfig *server = AGServerConfigNew();
        server->friendlyName = strdup("keep");
        int result = runWizard(server, [&](QDialog *d) {
            QCOMPARE(button(page(d), "1092")->text(), QString("E&xpert"));
            button(page(d), "1092")->click();
        });
        QCOMPARE(result, -1);
        result = runWizard(server, [&](QDialog *d) {
            typeOnPage(d, "1008", "127.0.0.1");
            wizardTestRunning = 1;
            next(d)->click();
            wizardTestRunning = 0;
            QCOMPARE(pageId(d), QString("104"));
            wizardOf(d)->button(QWizard::CancelButton)->click();
        });
        QCOMPARE(result, 0);
        QCOMPARE(QString(server->friendlyName), QString("keep"));
        QVERIFY(!server->hostname);
        AGServerConfigFree(server);
    }

    // A server that accepts and never answers: the busy window's Cancel
    // (or Escape on the wizard meanwhile) ends the test as failed (page 2
    // with the failure text, no error of the exchange itself) and the
    // program keeps running.
    void cancelDuringTest_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("busy window Cancel") << false;
        QTest::newRow("Escape on the wizard") << true;
    }
    void cancelDuringTest() {
        QFETCH(bool, escape);
        int silentPort = claims_.claimFree(kClosedLow, kClosedHigh);
        QVERIFY(silentPort > 0);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(silentPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        QCOMPARE(listen(listener, 4), 0);
        servers::SetWizardTestPort(silentPort);

        AGServerConfig *server = AGServerConfigNew();
        bool cancelled = false;
        int result = runWizard(server, [&](QDialog *d) {
            std::function<void()> pressCancel;
            pressCancel = [&] {
                QWidget *b = busyWindow();
                if (!b) {
                    QTimer::singleShot(20, pressCancel);
                    return;
                }
                // The Next button of the wizard is out of reach meanwhile.
                QVERIFY(!next(d)->isEnabled());
                if (escape)
                    QTest::keyClick(d, Qt::Key_Escape);
                else
                    button(b, "2")->click();
                cancelled = true;
            };
            QTimer::singleShot(100, pressCancel);
            testHost(d, "127.0.0.1");
            QVERIFY(cancelled);
            QCOMPARE(pageId(d), QString("105"));
            QCOMPARE(labelText(d, "1014"), linkString(56));
            QCOMPARE(lastTestErrorCode.load(), 0);
            QVERIFY(d->isVisible());
            d->reject();
        });
        close(listener);
        QCOMPARE(result, 0);
        // No quit message is left behind: an event loop runs on.
        QEventLoop loop;
        QTimer::singleShot(50, &loop, [&loop] { loop.exit(7); });
        QCOMPARE(loop.exec(), 7);
        AGServerConfigFree(server);
    }
};

QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
