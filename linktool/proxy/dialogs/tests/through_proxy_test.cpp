// Configure Proxy behind a proxy: the wizard's automatic choice finds
// tinyproxy in the desktop's settings (environment, GNOME, KDE, Firefox),
// the Proxy Settings dialog takes the account of a proxy that wants a
// password, and the connection test reaches the reference MAL server
// through the proxy with the saved record.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QWizard>
#include <QtTest>

#include "connection/ConnectionTest.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGVazuraRode.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkState.h"
#include "linktool/LinkTestSupport.h"
#include "mal/AGServerConfig.h"
#include "proxy_gui_support.h"
#include "proxydialogs/ProxyDialogs.h"

using namespace proxytest;

namespace {

// Ports of this test program.
constexpr int kMalLow = 26100, kMalHigh = 26199;
// The range does not overlap the MAL server's 26100 to 26199, so the proxy and the server never
// compete for a port. Both ranges stay below 32768, which the int16_t port field of the server
// record needs.
constexpr int kProxyLow = 26200, kProxyHigh = 26299;

const char kProxyPassword[] = "tiny-S3cret";

}  // namespace

// One MAL server serves the whole run, while each test starts its own tinyproxy and sends its
// pings through it. A test prepares the desktop, drives the real window through whenModal, reads
// the record back from disk and connects with it, so detection, saving and connecting are checked
// as one chain.
class ThroughProxyTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::string root_;
    corvane_test::PortClaims claims_;
    corvane_test::MalServer mal_;

    // Reads the file anew on each call, so a test sees what the window wrote and not a record
    // still in memory. The caller frees the result with AGLocationConfigFree.
    AGLocationConfig *saved() { return AGReadLocationConfigFromDisk(locationPath().c_str()); }

private slots:
    // The order matters: usePrivateDesktop makes the bin folder that setDefaultBrowser writes its
    // stubs into, and it names the location file that saved() reads later.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        root_ = dir_.path().toStdString();
        usePrivateDesktop(root_);
        setDefaultBrowser(root_, "chromium.desktop");
        LinkInitResources();
        QVERIFY2(mal_.start(root_ + "/mal", R"({"ping": {"serverConfig": {"friendlyName": "Peer"}}})",
                            std::to_string(kMalLow) + "-" + std::to_string(kMalHigh)),
                 mal_.errors().c_str());
    }
    void init() { linktest::armBoxes(); }
    void cleanup() { linktest::checkBoxes(); }

    // The same proxy is tried twice, first with the record from the wizard, which has no account,
    // and then with the account added in the dialog. The failure in between proves that the proxy
    // really asks for the password, so the later success must come from the dialog.
    void wizardFindsTheProxyAndTheDialogAddsThePassword() {
        corvane_test::Peer proxy;
        std::string proxyDir = root_ + "/tinyproxy";
        corvane_test::fs::create_directories(proxyDir);
        int port = corvane_test::startTinyproxy(claims_, proxy, proxyDir, kProxyLow, kProxyHigh,
                                                std::string("proxy-user ") + kProxyPassword);
        // The skip comes before http_proxy is set, so a machine without tinyproxy leaves nothing
        // in the environment for the tests that follow.
        if (port == 0) QSKIP("tinyproxy is not installed or did not start");
        setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

        // The wizard: Automatic finds the proxy, Finish saves it.
        AGVazuraRodeSetUseWizards(1);
        // This must be set up before EditProxySettings, which does not return until the window
        // closes. The body runs from a timer inside the window's own event loop. A failed check
        // leaves only the body, and whenModal then rejects the window that is still open.
        whenModal("proxywizard", [port](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            QVERIFY(w->page(1)->findChild<QRadioButton *>("1030")->isChecked());
            w->button(QWizard::NextButton)->click();
            QCOMPARE(w->currentId(), 2);
            QVERIFY(w->page(2)->findChild<QPlainTextEdit *>("1059")->toPlainText().contains(
                QString("Use the HTTP proxy server 127.0.0.1 at port %1.").arg(port)));
            w->button(QWizard::FinishButton)->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 1);

        AGServerConfig *server = AGServerConfigNew();
        server->hostname = strdup("127.0.0.1");
        // The cast loses nothing, as the server's port is at most 26199 and an int16_t holds up to
        // 32767.
        server->port = static_cast<int16_t>(mal_.port());
        AGLocationConfig *lc = saved();
        QVERIFY(lc);
        QVERIFY(lc->useHttpProxy);
        QCOMPARE(int(lc->httpProxyPort), port);
        // The proxy wants its password: without it the test fails.
        QCOMPARE(TestServerConnection(server, lc), 0);
        AGLocationConfigFree(lc);
        // Counted after the attempt that has to fail, so the check at the end measures the second
        // connection alone.
        size_t before = mal_.requests().size();

        // The account typed into the Proxy Settings dialog.
        AGVazuraRodeSetUseWizards(0);
        // With wizards turned off, EditProxySettings opens the dialog "116" instead. It starts
        // from the file the wizard saved, which is why the host is already filled in and only the
        // account has to be typed.
        whenModal("116", [](QWidget *d) {
            QCOMPARE(d->findChild<QLineEdit *>("1069")->text(), QString("127.0.0.1"));
            d->findChild<QCheckBox *>("1065")->click();
            QTest::keyClicks(d->findChild<QLineEdit *>("1072"), "proxy-user");
            QTest::keyClicks(d->findChild<QLineEdit *>("1071"), kProxyPassword);
            d->findChild<QPushButton *>("1")->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 1);

        lc = saved();
        QVERIFY(lc);
        QCOMPARE(std::string(lc->proxyPassword ? lc->proxyPassword : ""), std::string(kProxyPassword));
        QCOMPARE(TestServerConnection(server, lc), 1);
        AGLocationConfigFree(lc);
        AGServerConfigFree(server);

        // The ping reached the server, through the proxy.
        std::vector<corvane_test::Request> requests = mal_.requests();
        // Exactly one new request is expected. This check also guarantees that the list is not
        // empty before back() is used below. A proxy adds the Via header, so a direct connection
        // would leave the field empty.
        QCOMPARE(requests.size(), before + 1);
        QVERIFY2(!requests.back().via.empty(), "the request did not pass the proxy");
        // Otherwise the automatic choice in the next tests could find this proxy in the
        // environment instead of the one in the desktop's own settings.
        unsetenv("http_proxy");
    }

    // Each kind of desktop behind the proxy: the automatic choice finds it
    // and the saved record reaches the server through it.
    void automaticChoiceOnEachDesktop_data() {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<int>("source");
        QTest::newRow("GNOME") << "gnome" << int(AG_LOCATION_SOURCE_IE);
        QTest::newRow("KDE Plasma") << "kde" << int(AG_LOCATION_SOURCE_IE);
        QTest::newRow("Firefox the default browser") << "firefox" << int(AG_LOCATION_SOURCE_NETSCAPE);
    }
    // Runs once for each row, with a new tinyproxy in a folder of its own. This proxy wants no
    // account, so the record saved by the wizard has to connect at the first try.
    void automaticChoiceOnEachDesktop() {
        QFETCH(QString, desktop);
        QFETCH(int, source);
        corvane_test::Peer proxy;
        std::string proxyDir = root_ + "/tinyproxy-" + desktop.toStdString();
        corvane_test::fs::create_directories(proxyDir);
        int port = corvane_test::startTinyproxy(claims_, proxy, proxyDir, kProxyLow, kProxyHigh);
        if (port == 0) QSKIP("tinyproxy is not installed or did not start");
        std::string p = std::to_string(port);
        std::string home = root_ + "/home";
        if (desktop == "gnome") {
            setDefaultBrowser(root_, "org.gnome.Epiphany.desktop");
            // The stub looks at its second and third arguments, the schema and the key. Strings
            // are printed inside single quotes and the port as a bare number, as gsettings prints
            // them. A key not listed here ends with exit code 1.
            writeText(root_ + "/gsettings", "#!/bin/sh\ncase \"$2 $3\" in\n"
                                            "'org.gnome.system.proxy mode') echo \"'manual'\";;\n"
                                            "'org.gnome.system.proxy.http host') echo \"'127.0.0.1'\";;\n"
                                            "'org.gnome.system.proxy.http port') echo " + p + ";;\n"
                                            "*) exit 1;;\nesac\n");
            chmod((root_ + "/gsettings").c_str(), 0755);
            setenv("CORVANE_GSETTINGS", (root_ + "/gsettings").c_str(), 1);
        } else if (desktop == "kde") {
            setDefaultBrowser(root_, "org.kde.falkon.desktop");
            setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
            corvane_test::fs::create_directories(home + "/.config");
            writeText(home + "/.config/kioslaverc",
                      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " + p + "\n");
        } else {
            setDefaultBrowser(root_, "firefox.desktop");
            std::string folder = home + "/.mozilla/firefox";
            corvane_test::fs::create_directories(folder + "/p.default");
            // With IsRelative=1 the path counts from the folder of profiles.ini, so p.default
            // leads to the prefs.js written next.
            writeText(folder + "/profiles.ini", "[Profile0]\nPath=p.default\nIsRelative=1\nDefault=1\n");
            writeText(folder + "/p.default/prefs.js",
                      "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
                      "user_pref(\"network.proxy.http_port\", " + p + ");\n"
                      "user_pref(\"network.proxy.type\", 1);\n");
        }

        AGVazuraRodeSetUseWizards(1);
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            w->button(QWizard::NextButton)->click();
            // Page 2 is passed over when detection finds nothing, so arriving here already shows
            // that the desktop's settings were read.
            QCOMPARE(w->currentId(), 2);
            w->button(QWizard::FinishButton)->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 1);
        // Put back as soon as the window has closed and before the record is checked, so a failed
        // check below does not carry this desktop over into the next row.
        setenv("CORVANE_GSETTINGS", "", 1);
        unsetenv("XDG_CURRENT_DESKTOP");

        AGLocationConfig *lc = saved();
        QVERIFY(lc);
        QCOMPARE(lc->source, source);
        QVERIFY(lc->useHttpProxy);
        QCOMPARE(int(lc->httpProxyPort), port);
        AGServerConfig *server = AGServerConfigNew();
        server->hostname = strdup("127.0.0.1");
        server->port = static_cast<int16_t>(mal_.port());
        size_t before = mal_.requests().size();
        QCOMPARE(TestServerConnection(server, lc), 1);
        AGLocationConfigFree(lc);
        AGServerConfigFree(server);
        std::vector<corvane_test::Request> requests = mal_.requests();
        QCOMPARE(requests.size(), before + 1);
        QVERIFY2(!requests.back().via.empty(), "the request did not pass the proxy");
    }
};

QTEST_MAIN(ThroughProxyTest)
#include "through_proxy_test.moc"
