/*
** A HotSync through the desktop's proxies: tinyproxy asking for Basic
** credentials (taken from the location record), dante serving SOCKS 4,
** dante in front of tinyproxy, proxies chosen by an auto-configuration
** script (served by the test over HTTP, or a file), the one retry with
** "Authorization:" when a server behind the proxy answers 401, and a
** server in the exception list that is contacted directly while the
** servers after it use the proxy again. Each case checks what arrived in
** the handheld, which way the requests took (tinyproxy's Via header, the
** proxies' logs) and that the location record on disk is unchanged.
*/
#include "sync_support.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;

const char *const kDelivery = R"({"databases": [{"name": "Proxied", "creator": "CRVN", "type": "DATA",
  "records": [{"id": 7, "mod": 2, "text": "came through"}]}]})";

// Skips the test when a proxy daemon is not installed.
#define REQUIRE_PROGRAM(program) \
    if (!installed(program)) GTEST_SKIP() << program << " is not installed"

class SyncNetProxies : public SyncFixture {
protected:
    void expectDelivered(const std::string &what) {
        Database db;
        ASSERT_TRUE(database("Proxied", db)) << what;
        ASSERT_EQ(db.records.size(), 1u) << what;
        EXPECT_EQ(text(db.records[0].data), "came through") << what;
    }

    void removeDelivery() {
        Result r = run({HOTSYNC_PROGRAM, "handheld", "delete", kUser, "Proxied"});
        ASSERT_EQ(r.code, 0) << r.output;
    }

    // A web server for the proxy scripts in root_/web, on a claimed port;
    // its request log is root_/web.log. 0 when it does not start.
    int startWebServer(Peer &web) {
        return startDaemon(
            claims_, web, kPeerPortLow, kPeerPortHigh,
            [&](int port) {
                return std::vector<std::string>{PYTHON3_PROGRAM, "-B", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                                "--directory", root_ + "/web", std::to_string(port)};
            },
            root_ + "/web.log");
    }

    // The location record's HTTP proxy: tinyproxy on port, with credentials.
    static void useTinyproxy(AGLocationConfig *l, int port, const char *password = "proxypass") {
        l->useHttpProxy = 1;
        l->httpProxyHost = strdup("127.0.0.1");
        l->httpProxyPort = (uint16_t)port;
        l->useProxyAuthentication = 1;
        l->proxyUsername = strdup("proxyuser");
        l->proxyPassword = strdup(password);
    }
};

TEST_F(SyncNetProxies, EveryProxyPathDeliversIntoTheHandheld) {
    REQUIRE_PROGRAM(TINYPROXY_PROGRAM);
    REQUIRE_PROGRAM(DANTED_PROGRAM);
    MalServer &server = startServer(kDelivery);
    Peer tinyproxy, dante;
    int httpPort = startTinyproxy(tinyproxy, true);
    ASSERT_NE(httpPort, 0) << readFile(root_ + "/tinyproxy.log");
    int socksPort = startDante(dante);
    ASSERT_NE(socksPort, 0) << readFile(root_ + "/danted.err");
    addServer("127.0.0.1", server.port(), "Behind proxies");

    struct Case {
        const char *what;
        bool http;
        bool socks;
    } cases[] = {{"tinyproxy with Basic credentials", true, false},
                 {"dante (SOCKS 4)", false, true},
                 {"dante to tinyproxy with Basic credentials", true, true}};
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeLocation([&](AGLocationConfig *l) {
            if (c.http) useTinyproxy(l, httpPort);
            if (c.socks) {
                l->useSocksProxy = 1;
                l->socksProxyHost = strdup("127.0.0.1");
                l->socksProxyPort = (uint16_t)socksPort;
            }
        });
        size_t tinyproxyPosts = countOf(readFile(root_ + "/tinyproxy.log"), "POST http://127.0.0.1:");
        // dante logs each connect with its destination: the server, or tinyproxy in front of it.
        const std::string socksTarget = "127.0.0.1." + std::to_string(c.http ? httpPort : server.port());
        size_t socksConnects = countOf(readFile(root_ + "/danted.log"), socksTarget);

        Result r = sync();
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output.find("message ["), std::string::npos) << r.output;
        expectDelivered(c.what);
        std::vector<Request> seen = server.requests();
        ASSERT_EQ(seen.size(), ++requests) << r.output;
        EXPECT_EQ(seen.back().via.find("tinyproxy") != std::string::npos, c.http) << seen.back().via;
        // The proxy's credentials go to the proxy, not on to the server.
        EXPECT_EQ(seen.back().authorization, "");
        EXPECT_EQ(countOf(readFile(root_ + "/tinyproxy.log"), "POST http://127.0.0.1:"),
                  tinyproxyPosts + (c.http ? 1 : 0));
        size_t socksAfter = countOf(readFile(root_ + "/danted.log"), socksTarget);
        if (c.socks) {
            EXPECT_GT(socksAfter, socksConnects) << readFile(root_ + "/danted.log");
        } else {
            EXPECT_EQ(socksAfter, socksConnects);
        }

        AGLocationConfig *after = readLocation();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->useHttpProxy, c.http ? 1 : 0);
        EXPECT_EQ(after->useSocksProxy, c.socks ? 1 : 0);
        if (c.http) {
            EXPECT_STREQ(after->proxyPassword, "proxypass");
        }
        AGLocationConfigFree(after);
        removeDelivery();
    }
}

TEST_F(SyncNetProxies, WrongProxyCredentialsShowTheProxyText) {
    REQUIRE_PROGRAM(TINYPROXY_PROGRAM);
    MalServer &server = startServer(kDelivery);
    Peer tinyproxy;
    int httpPort = startTinyproxy(tinyproxy, true);
    ASSERT_NE(httpPort, 0) << readFile(root_ + "/tinyproxy.log");
    writeLocation([&](AGLocationConfig *l) { useTinyproxy(l, httpPort, "not the password"); });
    addServer("127.0.0.1", server.port(), "Guarded");
    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    // "Error (5479)": the proxy refused the credentials.
    EXPECT_NE(r.output.find("message [Guarded]: Error (5479)"), std::string::npos) << r.output;
    EXPECT_TRUE(server.requests().empty());
    Database db;
    EXPECT_FALSE(database("Proxied", db));
}

TEST_F(SyncNetProxies, ScriptServedOverHttpChoosesTheProxyOnceForTheRun) {
    REQUIRE_PROGRAM(TINYPROXY_PROGRAM);
    MalServer &server = startServer(kDelivery);
    Peer tinyproxy, web;
    int httpPort = startTinyproxy(tinyproxy, false);
    ASSERT_NE(httpPort, 0) << readFile(root_ + "/tinyproxy.log");
    fs::create_directories(root_ + "/web");
    std::ofstream(root_ + "/web/proxy.pac")
        << "function FindProxyForURL(url, host) {\n"
        << "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:" << httpPort << "; DIRECT\";\n"
        << "  return \"DIRECT\";\n}\n";
    int webPort = startWebServer(web);
    ASSERT_NE(webPort, 0) << readFile(root_ + "/web.log");
    const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/proxy.pac";
    writeLocation([&](AGLocationConfig *l) { l->autoConfigUrl = strdup(url.c_str()); });
    // The script is evaluated for the first server; its answer serves the
    // whole run, so "localhost" (DIRECT by the script) also takes the proxy.
    addServer("127.0.0.1", server.port(), "Chosen by script");
    addServer("localhost", server.port(), "Second");

    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    expectDelivered("script");
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << r.output;
    EXPECT_NE(seen[0].via.find("tinyproxy"), std::string::npos);
    EXPECT_NE(seen[1].via.find("tinyproxy"), std::string::npos);
    EXPECT_EQ(countOf(readFile(root_ + "/web.log"), "GET /proxy.pac"), 1u) << readFile(root_ + "/web.log");
    // The script's answer is the run's own: the record on disk still names the script.
    AGLocationConfig *after = readLocation();
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after->autoConfigUrl, url.c_str());
    EXPECT_EQ(after->useHttpProxy, 0);
    AGLocationConfigFree(after);

    // The next HotSync downloads and evaluates the script again.
    r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(countOf(readFile(root_ + "/web.log"), "GET /proxy.pac"), 2u);
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(SyncNetProxies, ScriptAnsweringSocksTakesDante) {
    REQUIRE_PROGRAM(DANTED_PROGRAM);
    MalServer &server = startServer(kDelivery);
    Peer dante;
    int socksPort = startDante(dante);
    ASSERT_NE(socksPort, 0) << readFile(root_ + "/danted.err");
    std::string pac = root_ + "/socks.pac";
    std::ofstream(pac) << "function FindProxyForURL(url, host) {\n"
                       << "  return \"SOCKS 127.0.0.1:" << socksPort << "\";\n}\n";
    writeLocation([&](AGLocationConfig *l) { l->autoConfigUrl = strdup(("file://" + pac).c_str()); });
    addServer("127.0.0.1", server.port(), "Socks by script");
    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    expectDelivered("SOCKS by script");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].via, "");
    EXPECT_EQ(countOf(readFile(root_ + "/danted.log"), "127.0.0.1." + std::to_string(server.port())), 1u)
        << readFile(root_ + "/danted.log");
    AGLocationConfig *after = readLocation();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->useSocksProxy, 0);
    AGLocationConfigFree(after);
}

TEST_F(SyncNetProxies, ServerAuthenticationRetriedOnceThenSentForTheRestOfTheRun) {
    REQUIRE_PROGRAM(TINYPROXY_PROGRAM);
    // Both servers want Basic credentials; the location record's proxy
    // credentials are sent to them after a 401.
    const std::string scenario = R"({"httpAuth": {"username": "proxyuser", "password": "proxypass"},
      "databases": [{"name": "Proxied", "creator": "CRVN", "type": "DATA",
                     "records": [{"id": 7, "mod": 2, "text": "came through"}]}]})";
    MalServer &first = startServer(scenario);
    MalServer &second = startServer(scenario);
    // The retry is made only through an HTTP proxy (one that asks for no
    // credentials itself).
    Peer tinyproxy;
    int httpPort = startTinyproxy(tinyproxy, false);
    ASSERT_NE(httpPort, 0) << readFile(root_ + "/tinyproxy.log");
    writeLocation([&](AGLocationConfig *l) { useTinyproxy(l, httpPort); });
    addServer("127.0.0.1", first.port(), "First");
    addServer("127.0.0.1", second.port(), "Second");
    for (int hotsync = 1; hotsync <= 2; ++hotsync) {
        SCOPED_TRACE("HotSync " + std::to_string(hotsync));
        Result r = sync();
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output.find("message ["), std::string::npos) << r.output;
        expectDelivered("server authentication");
        // The first server answers 401 once per HotSync; the second gets the
        // header at once. Nothing of it is saved for the next HotSync.
        std::vector<Request> a = first.requests(), b = second.requests();
        ASSERT_EQ(a.size(), 2u * hotsync);
        EXPECT_EQ(a[a.size() - 2].authorization, "");
        EXPECT_EQ(a.back().authorization, "<assigned>");
        ASSERT_EQ(b.size(), (size_t)hotsync);
        EXPECT_EQ(b.back().authorization, "<assigned>");
        removeDelivery();
    }
}

TEST_F(SyncNetProxies, ExceptedServerGoesDirectEveryExchangeAndTheNextUsesTheProxy) {
    REQUIRE_PROGRAM(TINYPROXY_PROGRAM);
    // Three exchanges with the excepted server, then one with the next.
    MalServer &server = startServer(R"({"syncAgain": 2, "databases": [{"name": "Proxied", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 7, "mod": 2, "text": "came through"}]}]})");
    Peer tinyproxy;
    int httpPort = startTinyproxy(tinyproxy, true);
    ASSERT_NE(httpPort, 0) << readFile(root_ + "/tinyproxy.log");
    writeLocation([&](AGLocationConfig *l) {
        useTinyproxy(l, httpPort);
        AGArrayAppend(l->proxyExceptions, strdup("localhost"));
        AGArrayAppend(l->proxyExceptions, strdup(".intranet.example"));
    });
    addServer("localhost", server.port(), "Excepted");
    addServer("127.0.0.1", server.port(), "Proxied");

    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    expectDelivered("exception");
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 4u) << r.output;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i].via, "") << "exchange " << i + 1 << " of the excepted server";
    EXPECT_NE(seen[3].via.find("tinyproxy"), std::string::npos);
    EXPECT_EQ(countOf(readFile(root_ + "/tinyproxy.log"), "POST http://127.0.0.1:"), 1u);

    AGLocationConfig *after = readLocation();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->useHttpProxy, 1);
    EXPECT_EQ(after->useSocksProxy, 0);
    EXPECT_EQ(after->httpProxyPort, httpPort);
    ASSERT_NE(after->proxyExceptions, nullptr);
    EXPECT_EQ(AGArrayCount(after->proxyExceptions), 2);
    AGLocationConfigFree(after);
}

}  // namespace
