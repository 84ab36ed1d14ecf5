/*
** The progress window's secure picture during a HotSync with the TLS
** plug-in that corvane-setup installs: shown while a secure server (over
** HTTPS, its CA named by "Secure CA File") is synchronised, hidden for a
** plain server after it. The conduit runs in this process on a session of
** the handheld, so the test can look at the window.
*/
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <set>

#include "hotsync/Conduit.h"
#include "hotsync/HotSyncHost.h"
#include "registry/Registry.h"
#include "sync_support.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;

// Creates the QApplication on the first call and hands out the same object afterwards. Qt keeps
// referring to argc and argv for as long as the application lives, so both are static, and the
// object is never deleted.
QApplication &application() {
    static int argc = 1;
    static char name[] = "sync_network_secure_window_test";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    return *app;
}

// Searches all widgets of the process for the object name and also requires the window around it
// to be named "102", so a widget with the same id in another window is not taken. The result is
// null while the window does not exist, or if the widget found is not a QLabel.
QLabel *progressLabel(const char *id) {
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String(id) && w->window() &&
            w->window()->objectName() == QLatin1String("102"))
            return qobject_cast<QLabel *>(w);
    return nullptr;
}

class SyncNetSecureWindow : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (HasFatalFailure()) return;
        // Qt needs the application object before the first widget, and the conduit opens its
        // window in this process.
        application();
        std::string pki = root_ + "/pki";
        fs::create_directories(pki);
        const std::string ec = "ec_paramgen_curve:prime256v1";
        // The temporary stream closes at the end of this statement, so openssl finds the file
        // complete. The address has to be in subjectAltName because the server is added as
        // 127.0.0.1.
        std::ofstream(pki + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        // The order matters: the self-signed CA, then the leaf's key and request, then the leaf
        // signed with the CA's key. "-nodes" leaves the keys unencrypted, so nothing asks for a
        // pass phrase.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                                       pki + "/ca.key", "-out", pki + "/ca.pem", "-days", "2", "-subj", "/CN=Window CA",
                                       "-addext", "basicConstraints=critical,CA:TRUE"},
              {"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", pki + "/leaf.key", "-out",
               pki + "/leaf.csr", "-subj", "/CN=127.0.0.1"},
              {"openssl", "x509", "-req", "-in", pki + "/leaf.csr", "-CA", pki + "/ca.pem", "-CAkey", pki + "/ca.key",
               "-CAcreateserial", "-days", "2", "-extfile", pki + "/leaf.ext", "-out", pki + "/leaf.pem"}}) {
            Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.output;
        }
        RegistryKey *key = nullptr;
        ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr), REG_OK);
        // EXPECT rather than ASSERT: a failed write must still reach the close of the key below.
        EXPECT_EQ(RegistryWriteText(key, "Secure CA File", (pki + "/ca.pem").c_str()), REG_OK);
        RegistryCloseKey(key);
        tlsArgs_ = {"--tls-cert", pki + "/leaf.pem", "--tls-key", pki + "/leaf.key"};
    }

    // Runs one synchronisation between the begin and the end of a host session and returns the
    // conduit's result, or -1 if the session could not begin. The call blocks until the conduit is
    // done.
    int32_t openConduit() {
        std::string handheld = handheldDir();
        HotSyncHostSetup setup{handheld.c_str(), nullptr, nullptr};
        char error[256] = "";
        if (HotSyncHostBegin(&setup, error, sizeof error) != HOTSYNC_OK) {
            ADD_FAILURE() << error;
            return -1;
        }
        HotSyncProperties properties;
        std::memset(&properties, 0, sizeof properties);
        properties.action = HOTSYNC_ACTION_SYNCHRONIZE;
        std::snprintf(properties.userName, sizeof properties.userName, "%s", kUser);
        std::snprintf(properties.handheldPath, sizeof properties.handheldPath, "%s", handheld.c_str());
        properties.size = sizeof properties;
        int32_t result = OpenConduit(nullptr, &properties);
        // Ends the session whatever the conduit returned, before the test opens the handheld's
        // databases.
        EXPECT_EQ(HotSyncHostEnd(nullptr), HOTSYNC_OK);
        return result;
    }

    // Filled in by SetUp; only the secure server is started with them.
    std::vector<std::string> tlsArgs_;
};

TEST_F(SyncNetSecureWindow, SecurePictureShowsForTheSecureServerOnly) {
    // Each server takes a moment to answer, so the window is seen for both.
    MalServer &secure = startServer(R"({"stallBeforeReply": 1, "databases": [{"name": "Secured", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "over TLS"}]}]})",
                                    tlsArgs_);
    MalServer &plain = startServer(R"({"stallBeforeReply": 1, "databases": [{"name": "Plain", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "in clear"}]}]})");
    addServer("127.0.0.1", secure.port(), "Secure", {"--secure"});
    addServer("127.0.0.1", plain.port(), "Plain");

    // What the picture showed while each server's status line was up.
    std::set<bool> seenSecure, seenPlain;
    const QString securePort = QString::number(secure.port()), plainPort = QString::number(plain.port());
    QTimer poll;
    poll.setInterval(20);
    // The ticks arrive only while the conduit processes Qt events on this thread. A hidden window
    // is skipped, because its children count as invisible too and would put a wrong false into the
    // sets.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QLabel *status = progressLabel("1003"), *picture = progressLabel("1009");
        if (status == nullptr || picture == nullptr || !picture->window()->isVisible()) return;
        if (status->text().contains(securePort)) seenSecure.insert(picture->isVisible());
        if (status->text().contains(plainPort)) seenPlain.insert(picture->isVisible());
    });
    poll.start();
    EXPECT_EQ(openConduit(), HOTSYNC_CONDUIT_OK);
    poll.stop();

    // Comparing the whole set catches two failures: an empty set means the status line was never
    // seen, and {false, true} means the picture changed while that server was being synchronised.
    EXPECT_EQ(seenSecure, std::set<bool>{true});
    EXPECT_EQ(seenPlain, std::set<bool>{false});
    Database db;
    ASSERT_TRUE(database("Secured", db));
    EXPECT_EQ(text(db.records.at(0).data), "over TLS");
    ASSERT_TRUE(database("Plain", db));
    EXPECT_EQ(text(db.records.at(0).data), "in clear");
}

}  // namespace
