/*
** HotSyncs with a secure server through the TLS network plug-in that
** corvane-setup installs: a test CA made here with the openssl command
** line, the reference server serving HTTPS, the CA file given by the
** "Secure CA File" preference. Directly, through dante (SOCKS 4), through
** tinyproxy with a CONNECT tunnel and Basic credentials (also as the
** location record's secure proxy, and behind dante), the handheld gets the content and a
** relay in front of the server records only ciphertext. Each failure
** (unknown issuer, expired certificate, wrong host name, a plain HTTP
** server, a server that stalls or closes in the handshake) fails the
** exchange with the transport's connection error and puts its reason in
** the HotSync log.
*/
#include "sync_support.h"

#include "registry/Registry.h"
#include "test_pki.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;

const char *const kSecureDelivery = R"({"databases": [{"name": "Secured", "creator": "CRVN", "type": "DATA",
  "records": [{"id": 3, "mod": 2, "text": "came through securely"}]}]})";

#define REQUIRE_PROGRAM(program) \
    if (!installed(program)) GTEST_SKIP() << program << " is not installed"

class SyncNetSecure : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (HasFatalFailure()) return;
        pki_ = std::make_unique<TestPki>(root_ + "/pki");
        ASSERT_TRUE(pki_->makeCa("ca", "Corvane Test CA")) << pki_->error();
        ASSERT_TRUE(pki_->makeCa("stranger", "Untrusted Test CA")) << pki_->error();
        ASSERT_TRUE(pki_->issue("ca", "good", "subjectAltName=IP:127.0.0.1,DNS:localhost")) << pki_->error();
        ASSERT_TRUE(pki_->issue("ca", "expired", "subjectAltName=IP:127.0.0.1,DNS:localhost", "20200101000000Z"))
            << pki_->error();
        ASSERT_TRUE(pki_->issue("ca", "othername", "subjectAltName=DNS:other.example")) << pki_->error();
        ASSERT_TRUE(pki_->issue("stranger", "foreign", "subjectAltName=IP:127.0.0.1,DNS:localhost"))
            << pki_->error();
    }

    std::vector<std::string> tlsArgs(const std::string &name) const { return pki_->tlsArgs(name); }

    void trustTestCa(bool trust) {
        RegistryKey *key = nullptr;
        ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr), REG_OK);
        if (trust) {
            EXPECT_EQ(RegistryWriteText(key, "Secure CA File", pki_->caFile("ca").c_str()), REG_OK);
        } else {
            RegistryDeleteValue(key, "Secure CA File");
        }
        RegistryCloseKey(key);
    }

    // A peer of tls_peers.py on a claimed port: the port, or 0.
    int startPeer(Peer &peer, const std::vector<std::string> &args) {
        return startDaemon(
            claims_, peer, kPeerPortLow, kPeerPortHigh,
            [&](int port) {
                std::vector<std::string> all{PYTHON3_PROGRAM, "-B", std::string(CORVANE_SOURCE_DIR) +
                                                                        "/tests/sync_network_e2e/tls_peers.py",
                                             args[0], std::to_string(port)};
                all.insert(all.end(), args.begin() + 1, args.end());
                return all;
            },
            root_ + "/peer-" + args[0] + ".log");
    }

    void expectDelivered(const std::string &what) {
        Database db;
        ASSERT_TRUE(database("Secured", db)) << what;
        ASSERT_EQ(db.records.size(), 1u) << what;
        EXPECT_EQ(text(db.records[0].data), "came through securely") << what;
        Result r = run({HOTSYNC_PROGRAM, "handheld", "delete", kUser, "Secured"});
        ASSERT_EQ(r.code, 0) << r.output;
    }

    // What the relay saw holds TLS records only: no HTTP request, no MAL
    // stream (its header DA 7E 01 00), none of the content. (Texts of four
    // bytes and more: a shorter one turns up in ciphertext by chance.)
    static void expectCiphertextOnly(const std::string &captured, const std::string &what) {
        EXPECT_GT(captured.size(), 500u) << what;
        ASSERT_GE(captured.size(), 3u) << what;
        EXPECT_EQ((unsigned char)captured[0], 0x16) << what << ": not a TLS handshake record";
        for (const std::string &clear : {std::string("POST /"), std::string("x-mal-client-data"), std::string("HTTP/1."),
                                        std::string("came through securely"), std::string("\xDA\x7E\x01\x00", 4)})
            EXPECT_EQ(captured.find(clear), std::string::npos) << what << ": clear text \"" << clear << "\"";
    }

    std::unique_ptr<TestPki> pki_;
};

TEST_F(SyncNetSecure, DirectSocksAndTunnelDeliverWithOnlyCiphertextOnTheWire) {
    REQUIRE_PROGRAM(TINYPROXY_PROGRAM);
    REQUIRE_PROGRAM(DANTED_PROGRAM);
    trustTestCa(true);
    MalServer &server = startServer(kSecureDelivery, tlsArgs("good"));
    const std::string capture = root_ + "/wire.bin";
    Peer relay, tinyproxy, dante;
    int relayPort = startPeer(relay, {"relay", std::to_string(server.port()), capture});
    ASSERT_NE(relayPort, 0) << readFile(root_ + "/peer-relay.log");
    int httpPort = startTinyproxy(tinyproxy, true);
    ASSERT_NE(httpPort, 0) << readFile(root_ + "/tinyproxy.log");
    int socksPort = startDante(dante);
    ASSERT_NE(socksPort, 0) << readFile(root_ + "/danted.err");
    int closed = closedPort();
    addServer("127.0.0.1", relayPort, "Secure", {"--secure"});

    struct Case {
        const char *what;
        bool http;         // tinyproxy as the HTTP proxy
        bool secureProxy;  // tinyproxy as the secure proxy, the HTTP proxy a closed port
        bool socks;
    } cases[] = {{"direct", false, false, false},
                 {"dante (SOCKS 4)", false, false, true},
                 {"tinyproxy CONNECT with Basic credentials", true, false, false},
                 {"the secure proxy of the location record", false, true, false},
                 {"dante to tinyproxy CONNECT with Basic credentials", true, false, true}};
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeLocation([&](AGLocationConfig *l) {
            if (c.http || c.secureProxy) {
                l->useHttpProxy = 1;
                l->httpProxyHost = strdup("127.0.0.1");
                l->httpProxyPort = (uint16_t)(c.http ? httpPort : closed);
                l->useProxyAuthentication = 1;
                l->proxyUsername = strdup("proxyuser");
                l->proxyPassword = strdup("proxypass");
            }
            if (c.secureProxy) {
                l->secureProxyHost = strdup("127.0.0.1");
                l->secureProxyPort = (uint16_t)httpPort;
            }
            if (c.socks) {
                l->useSocksProxy = 1;
                l->socksProxyHost = strdup("127.0.0.1");
                l->socksProxyPort = (uint16_t)socksPort;
            }
        });
        size_t captured = readFile(capture).size();
        size_t tunnels = countOf(readFile(root_ + "/tinyproxy.log"), "CONNECT");
        // dante logs each connect with its destination: the server, or tinyproxy in front of it.
        const std::string socksTarget = "127.0.0.1." + std::to_string(c.http ? httpPort : relayPort);
        size_t socksConnects = countOf(readFile(root_ + "/danted.log"), socksTarget);

        Result r = sync();
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output.find("message ["), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Secure connection"), std::string::npos) << r.output;
        expectDelivered(c.what);
        std::vector<Request> seen = server.requests();
        ASSERT_EQ(seen.size(), ++requests) << r.output << server.errors();
        // Inside the tunnel the request is a direct one: no proxy in its
        // path, no proxy credentials for the server.
        EXPECT_EQ(seen.back().target, "/sync");
        EXPECT_EQ(seen.back().via, "");
        EXPECT_EQ(seen.back().authorization, "");
        expectCiphertextOnly(readFile(capture).substr(captured), c.what);
        bool tunnelled = c.http || c.secureProxy;
        EXPECT_EQ(countOf(readFile(root_ + "/tinyproxy.log"), "CONNECT") > tunnels, tunnelled)
            << readFile(root_ + "/tinyproxy.log");
        EXPECT_EQ(countOf(readFile(root_ + "/danted.log"), socksTarget) > socksConnects, c.socks);
        // The location record the run changed for the tunnel is restored.
        AGLocationConfig *after = readLocation();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->useHttpProxy, tunnelled ? 1 : 0);
        AGLocationConfigFree(after);
    }
}

TEST_F(SyncNetSecure, EachFailureShowsTheConnectionErrorAndItsReason) {
    trustTestCa(true);
    MalServer &foreign = startServer(kSecureDelivery, tlsArgs("foreign"));
    MalServer &expired = startServer(kSecureDelivery, tlsArgs("expired"));
    MalServer &otherName = startServer(kSecureDelivery, tlsArgs("othername"));
    Peer http, stall, closer;
    int plainPort = startPeer(http, {"http"});
    ASSERT_NE(plainPort, 0) << readFile(root_ + "/peer-http.log");
    int stallPort = startPeer(stall, {"stall"});
    ASSERT_NE(stallPort, 0) << readFile(root_ + "/peer-stall.log");
    int closePort = startPeer(closer, {"close"});
    ASSERT_NE(closePort, 0) << readFile(root_ + "/peer-close.log");

    struct Case {
        const char *what;
        int port;
        const char *reason;
    } cases[] = {{"unknown issuer", foreign.port(), "the server's certificate has an unknown issuer"},
                 {"expired certificate", expired.port(), "the server's certificate has expired"},
                 {"wrong host name", otherName.port(),
                  "the server's certificate does not match the host name \"127.0.0.1\" (name mismatch)"},
                 {"plain HTTP server", plainPort, "the server did not answer in TLS"},
                 {"stalls in the handshake", stallPort, "the server did not complete the secure handshake in time"},
                 {"closes mid-handshake", closePort, "the server closed the connection during the secure handshake"}};
    for (const Case &c : cases) addServer("127.0.0.1", c.port, c.what, {"--secure"});
    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(r.output.find(std::string("message [") + c.what + "]: Error (5455)"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("message: Secure connection to 127.0.0.1:" + std::to_string(c.port) +
                                " failed: " + c.reason),
                  std::string::npos)
            << r.output;
    }
    Database db;
    EXPECT_FALSE(database("Secured", db)) << "nothing arrives from a server that was not verified";
    for (MalServer *s : {&foreign, &expired, &otherName}) EXPECT_TRUE(s->requests().empty());
}

TEST_F(SyncNetSecure, FailureThroughSocksShowsItsReasonToo) {
    REQUIRE_PROGRAM(DANTED_PROGRAM);
    trustTestCa(true);
    MalServer &expired = startServer(kSecureDelivery, tlsArgs("expired"));
    Peer dante;
    int socksPort = startDante(dante);
    ASSERT_NE(socksPort, 0) << readFile(root_ + "/danted.err");
    writeLocation([&](AGLocationConfig *l) {
        l->useSocksProxy = 1;
        l->socksProxyHost = strdup("127.0.0.1");
        l->socksProxyPort = (uint16_t)socksPort;
    });
    addServer("127.0.0.1", expired.port(), "Expired behind SOCKS", {"--secure"});
    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    // Through SOCKS the handshake runs in the first send: its error.
    EXPECT_NE(r.output.find("message [Expired behind SOCKS]: Error (5463)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("message: Secure connection to 127.0.0.1:" + std::to_string(expired.port()) +
                            " failed: the server's certificate has expired"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(expired.requests().empty());
}

}  // namespace
