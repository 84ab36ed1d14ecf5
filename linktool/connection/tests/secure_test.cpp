// The connection test of a secure server goes through the network plug-in
// of "Security DLL" (the TLS plug-in, installed in "Home"/plugins as
// corvane-setup does) like the next HotSync: a valid certificate passes
// over TLS, an unknown issuer or a wrong host name fails with its reason in
// the diagnostics edit and in log.dat. A server that is not marked secure
// keeps its clear test; a secure one without the plug-in is tested in clear
// and the diagnostics say so.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection/ConnectionTest.h"
#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "linktool/LinkState.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "registry/Registry.h"
#include "test_pki.h"

namespace {

constexpr int kMalLow = 25400, kMalHigh = 25599;

const char kServerPassword[] = "serv3r-S3cret";
const char kPing[] = R"({"ping": {"serverConfig": {"friendlyName": "Secure Peer"}}})";

void setProductValue(const char *name, const std::string &value) {
    RegistryKey *key = nullptr;
    QCOMPARE(RegistryCreateKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, &key, nullptr), REG_OK);
    if (value.empty())
        RegistryDeleteValue(key, name);
    else
        QCOMPARE(RegistryWriteText(key, name, value.c_str()), REG_OK);
    RegistryCloseKey(key);
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

AGServerConfig *serverFor(int port, bool secure) {
    AGServerConfig *s = AGServerConfigNew();
    s->hostname = strdup("127.0.0.1");
    s->port = static_cast<int16_t>(port);
    s->username = strdup("ann");
    s->password = strdup(QByteArray(kServerPassword).toBase64().constData());
    s->secureConnection = secure ? 1 : 0;
    return s;
}

}  // namespace

class SecureConnectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string root_;
    QString home_, logPath_, locationPath_;
    corvane_test::PortClaims claims_;
    std::unique_ptr<corvane_test::TestPki> pki_;
    corvane_test::MalServer good_, foreign_, otherName_, plain_;

    struct Outcome {
        int dialog = -1;
        QString edit, clipboard;
        QByteArray log;
    };

    // Runs the test dialog for the server; its one box is answered, and
    // after a failure the dialog is closed (a screenshot taken first when
    // named).
    Outcome runDialog(AGServerConfig *server, const QString &shot = QString()) {
        Outcome o;
        LinkMessageBoxQueueHook([&o, shot](const LinkShownBox &box) {
            QWidget *dialog = box.owner;
            o.edit = dialog->findChild<QPlainTextEdit *>("1117")->toPlainText();
            o.clipboard = QGuiApplication::clipboard()->text();
            if (box.text == linkString(1088))
                QTimer::singleShot(0, dialog, [dialog, shot] {
                    if (!shot.isEmpty()) linktest::screenshots(dialog, shot);
                    dialog->close();
                });
            return int(LINK_IDOK);
        });
        o.dialog = ShowConnectionTestDialog(nullptr, server);
        o.log = readAll(logPath_);
        return o;
    }

    bool startServer(corvane_test::MalServer &server, const char *name, const std::string &cert) {
        std::vector<std::string> args;
        if (!cert.empty()) args = pki_->tlsArgs(cert);
        return server.start(root_ + "/" + name, kPing, std::to_string(kMalLow) + "-" + std::to_string(kMalHigh),
                            args);
    }

    void checkNoSecret(const QByteArray &text) {
        for (const QByteArray &secret : {QByteArray(kServerPassword), QByteArray(kServerPassword).toBase64()})
            QVERIFY2(!text.contains(secret), secret.constData());
    }

private slots:
    void initTestCase() {
        LinkInitResources();
        QVERIFY(dir_.isValid());
        dir_.setAutoRemove(qEnvironmentVariableIsEmpty("CORVANE_KEEP_TEST_DIR"));
        root_ = dir_.path().toStdString();
        corvane_test::usePrivateDesktop(root_);
        setenv("CORVANE_GSETTINGS", "", 1);
        home_ = dir_.path() + "/home-dir";
        QVERIFY(QDir().mkpath(home_ + "/plugins"));
        logPath_ = home_ + "/log.dat";
        locationPath_ = dir_.path() + "/location.dat";
        setProductValue(AG_HOME_VALUE, home_.toStdString());
        setProductValue(AG_CURRENT_PALM_PATH_VALUE, root_ + "/data/palm/Ann");
        setProductValue(AG_CURRENT_PALM_NAME_VALUE, "Ann");
        setProductValue(AGSyncCommonStringConstantName(AG_LOCATION_CONFIGURATION), locationPath_.toStdString());

        // The plug-in as corvane-setup installs it: a copy in the plug-in
        // directory, named by its bare name.
        QVERIFY(QFile::copy(TLS_PLUGIN, home_ + "/plugins/libcorvane_tls.so"));

        pki_ = std::make_unique<corvane_test::TestPki>(root_ + "/pki");
        QVERIFY2(pki_->makeCa("ca", "Corvane Test CA"), pki_->error().c_str());
        QVERIFY2(pki_->makeCa("stranger", "Untrusted Test CA"), pki_->error().c_str());
        QVERIFY2(pki_->issue("ca", "good", "subjectAltName=IP:127.0.0.1,DNS:localhost"), pki_->error().c_str());
        QVERIFY2(pki_->issue("ca", "othername", "subjectAltName=DNS:other.example"), pki_->error().c_str());
        QVERIFY2(pki_->issue("stranger", "foreign", "subjectAltName=IP:127.0.0.1,DNS:localhost"),
                 pki_->error().c_str());
        setProductValue("Secure CA File", pki_->caFile("ca"));

        QVERIFY2(startServer(good_, "good", "good"), good_.errors().c_str());
        QVERIFY2(startServer(foreign_, "foreign", "foreign"), foreign_.errors().c_str());
        QVERIFY2(startServer(otherName_, "othername", "othername"), otherName_.errors().c_str());
        QVERIFY2(startServer(plain_, "plain", ""), plain_.errors().c_str());
    }

    void init() {
        linktest::armBoxes();
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            unsetenv(name);
        setProductValue(AG_SECURITY_DLL_VALUE, "libcorvane_tls.so");
        QFile::remove(locationPath_);
        QFile::remove(logPath_);
        QGuiApplication::clipboard()->clear();
        networkBusy = 0;
    }

    void cleanup() {
        linktest::checkBoxes();
        QTRY_VERIFY(!ConnectionTestRunning());
    }

    // A valid certificate: the test passes over TLS; the edit and the log
    // show the verified handshake, and the server got the ping.
    void secureServerPassesOverTls() {
        AGServerConfig *server = serverFor(good_.port(), true);
        size_t before = good_.requests().size();
        Outcome o = runDialog(server);
        AGServerConfigFree(server);
        QCOMPARE(o.dialog, int(LINK_IDOK));
        QCOMPARE(testResult.load(), 3);
        QString handshake = QString("Secure connection to 127.0.0.1:%1: TLSv1\\.[23], \\S+, certificate verified")
                                .arg(good_.port());
        QRegularExpression edit("^Trying browser settings\\.\\.\\.\n" + handshake + "\nContacted server\\.$");
        QVERIFY2(edit.match(o.edit).hasMatch(), qPrintable(o.edit));
        QRegularExpression logged("\r\n\\*\\*\\* " + handshake + "\r\n");
        QVERIFY2(logged.match(QString::fromLatin1(o.log)).hasMatch(), o.log.constData());
        QVERIFY(!o.log.contains(" failed: "));
        QCOMPARE(good_.requests().size(), before + 1);
        checkNoSecret(o.log);
        // The browser settings that reached it were saved.
        QVERIFY(QFile::exists(locationPath_));
    }

    // A refused certificate fails both trials with the transport's
    // connection error and the reason, in the edit (and the clipboard copy
    // of it) and in the log; nothing reaches the server and nothing is
    // saved.
    void refusedCertificatesShowTheirReason_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown issuer") << "foreign" << "the server's certificate has an unknown issuer";
        QTest::newRow("name mismatch") << "othername"
                                       << "the server's certificate does not match the host name \"127.0.0.1\" "
                                          "(name mismatch)";
    }
    void refusedCertificatesShowTheirReason() {
        QFETCH(QString, which);
        QFETCH(QString, reason);
        corvane_test::MalServer &peer = which == "foreign" ? foreign_ : otherName_;
        AGServerConfig *server = serverFor(peer.port(), true);
        Outcome o = runDialog(server, which == "foreign" ? "connection-test-certificate-refused" : QString());
        AGServerConfigFree(server);
        QCOMPARE(o.dialog, int(LINK_IDCANCEL));
        QCOMPARE(testResult.load(), 0);
        QCOMPARE(lastTestErrorCode.load(), 5455);

        QString failed = QString("Secure connection to 127.0.0.1:%1 failed: ").arg(peer.port()) + reason;
        QStringList lines = o.edit.split('\n');
        QVERIFY2(lines.size() == 9, qPrintable(o.edit));
        QCOMPARE(lines[0], QString("Trying browser settings..."));
        QVERIFY2(lines[1].startsWith("Error (5455)"), qPrintable(lines[1]));
        QVERIFY2(lines[2].startsWith(failed), qPrintable(lines[2]));
        QCOMPARE(lines[3], QString("Failed to contact server."));
        QCOMPARE(lines[4], QString("Trying alternate browser settings..."));
        QCOMPARE(lines[5], lines[1]);
        QCOMPARE(lines[6], lines[2]);
        QCOMPARE(lines.mid(7), (QStringList{"Failed to contact server.", "No connection found."}));
        QCOMPARE(o.clipboard, o.edit);

        QString log = QString::fromLatin1(o.log);
        QCOMPARE(log.count("\r\n*** " + failed), 2);
        QVERIFY(!log.contains("certificate verified"));
        QVERIFY(peer.requests().empty());
        QVERIFY(!QFile::exists(locationPath_));
        checkNoSecret(o.log);
        checkNoSecret(o.clipboard.toLatin1());
    }

    // Not marked secure: the same plug-in gives it the plain connection.
    void plainServerKeepsItsClearTest() {
        AGServerConfig *server = serverFor(plain_.port(), false);
        Outcome o = runDialog(server);
        AGServerConfigFree(server);
        QCOMPARE(o.dialog, int(LINK_IDOK));
        QCOMPARE(o.edit, QString("Trying browser settings...\nContacted server."));
        QVERIFY(o.log.contains("\r\nPOST /sync HTTP/1.0\r\n"));
        QVERIFY(!o.log.contains("Secure connection"));
        // The wizard's ping (a new record, never secure) is clear too.
        AGServerConfig *pinged = PingServer("127.0.0.1", plain_.port(), nullptr);
        QVERIFY(pinged);
        QCOMPARE(QString(pinged->friendlyName), QString("Secure Peer"));
        AGServerConfigFree(pinged);
    }

    // A secure server with no plug-in at hand is tested the way the next
    // HotSync would reach it, in clear, and the diagnostics say so; a
    // "Security DLL" that does not load is named in the log.
    void secureServerWithoutThePlugInIsToldSo_data() {
        QTest::addColumn<QString>("securityDll");
        QTest::addColumn<QString>("logged");
        QTest::newRow("none") << QString() << QString();
        QTest::newRow("missing") << "libmissing.so"
                                 << "Network plug-in " + home_ + "/plugins/libmissing.so cannot be loaded: ";
        QTest::newRow("not a plug-in name") << "../libcorvane_tls.so"
                                            << "Network plug-in \"../libcorvane_tls.so\" is not an absolute path "
                                               "or a file name of the plug-in directory; using the built-in "
                                               "network layer.";
    }
    void secureServerWithoutThePlugInIsToldSo() {
        QFETCH(QString, securityDll);
        QFETCH(QString, logged);
        setProductValue(AG_SECURITY_DLL_VALUE, securityDll.toStdString());
        AGServerConfig *server = serverFor(plain_.port(), true);
        Outcome o = runDialog(server);
        AGServerConfigFree(server);
        QCOMPARE(o.dialog, int(LINK_IDOK));
        const QString note = "The server asks for a secure connection, but no network plug-in for secure "
                             "connections is in use (\"Security DLL\"): it was tested without TLS, as the next "
                             "HotSync would reach it.";
        QCOMPARE(o.edit, "Trying browser settings...\n" + note + "\nContacted server.");
        QString log = QString::fromLatin1(o.log);
        QVERIFY(log.contains("\r\n" + note + "\r\n"));
        if (!logged.isEmpty()) QVERIFY2(log.contains("\r\n" + logged), qPrintable(log));
    }
};

QTEST_MAIN(SecureConnectionTest)
#include "secure_test.moc"
