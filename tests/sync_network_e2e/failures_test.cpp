/*
** Failing exchanges during one HotSync: every way a server can fail
** (unreachable, HTTP statuses, a stalled reply, a connection dropped before
** or inside the reply, a wrong stream header, an unreachable proxy) shows
** its status text in the message window, captioned with the server's name,
** and the servers after it are still synchronised; a read time-out set by
** the server governs its next exchange. The terminal mirror of the windows
** (standard error of `hotsync`) is what the tests read.
*/
#include "mal/AGMsg.h"
#include "sync_support.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;

class SyncNetFailures : public SyncFixture {};

// What the message window shows of a text: the part before its link.
std::string shown(const std::string &text) { return text.substr(0, text.find("http://")); }

TEST_F(SyncNetFailures, EachFailureShowsItsTextAndLaterServersStillSync) {
    struct Case {
        const char *name;
        const char *scenario;  // nullptr: a closed port
        int32_t status;
    } cases[] = {
        {"Unreachable", nullptr, AG_ERR_CONNECT_SERVER},
        {"Status 401", R"({"http": {"status": 401, "reason": "Unauthorized"}})", AG_ERR_HTTP_AUTH},
        {"Status 404", R"({"http": {"status": 404, "reason": "Not Found"}})", AG_ERR_NETWORK},
        {"Status 407", R"({"http": {"status": 407, "reason": "Proxy Authentication Required"}})", AG_ERR_PROXY_AUTH},
        {"Status 500", R"({"http": {"status": 500, "reason": "Internal Server Error"}})", AG_ERR_NETWORK},
        {"Status 502", R"({"http": {"status": 502, "reason": "Bad Gateway"}})", AG_ERR_CONNECT_SERVER},
        {"Dropped", R"({"closeWithoutReply": true})", AG_ERR_NETWORK},
        {"Dropped inside", R"({"closeAfterBytes": 12, "databases": [{"name": "Never", "creator": "CRVN",
           "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "cut off"}]}]})", AG_ERR_READ},
        {"Not MAL", R"({"garbageHex": "3c68746d6c3e3c2f68746d6c3e"})", AG_ERR_SERVER_PROBLEM},
        {"Version 2", R"({"streamHeader": {"magic": 55934, "major": 2, "minor": 0}})", AG_ERR_VERSION},
        {"Stalled", R"({"stallBeforeReply": 12})", AG_ERR_READ},
    };
    std::vector<const char *> names;
    for (const Case &c : cases) {
        int port = c.scenario ? startServer(c.scenario).port() : closedPort();
        addServer("localhost", port, c.name);
        names.push_back(c.name);
    }
    // Reached only through the (dead) HTTP proxy: no status text of its
    // own, so the fallback text with the help site.
    MalServer &behindProxy = startServer(R"({})");
    addServer("127.0.0.1", behindProxy.port(), "Dead proxy");
    int deadProxy = closedPort();
    writeLocation([&](AGLocationConfig *l) {
        l->useHttpProxy = 1;
        l->httpProxyHost = strdup("127.0.0.1");
        l->httpProxyPort = (uint16_t)deadProxy;
        AGArrayAppend(l->proxyExceptions, strdup("localhost"));
    });
    MalServer &good = startServer(R"({"databases": [{"name": "After", "creator": "CRVN", "type": "DATA",
      "records": [{"id": 1, "mod": 2, "text": "still synchronised"}]}]})");
    addServer("localhost", good.port(), "Good");

    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    size_t previous = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *text = AGGetMsg(c.status);
        ASSERT_NE(text, nullptr);
        std::string line = std::string("message [") + c.name + "]: " + shown(text);
        EXPECT_EQ(shown(text).rfind("Error (", 0), 0u) << text;
        size_t at = r.output.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << r.output;
        EXPECT_EQ(countOf(r.output, std::string("message [") + c.name + "]:"), 1u);
        if (at != std::string::npos) {
            EXPECT_GT(at, previous) << "messages in server order";
            previous = at;
        }
    }
    EXPECT_EQ(AGGetMsg(AG_ERR_PROXY_CONNECT), nullptr);
    // The window's two mirror lines; the host's own log lines may come
    // between them, since both processes write to the terminal.
    size_t fallback = r.output.find("message [Dead proxy]: Unknown Error during processing.  For more "
                                    "information, please visit \n");
    EXPECT_NE(fallback, std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("CorvaneLink: link: ") + AGHelpSiteAddress(), fallback),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(behindProxy.requests().empty());
    EXPECT_EQ(r.output.find("message [Good]"), std::string::npos);

    Database db;
    ASSERT_TRUE(database("After", db)) << r.output;
    EXPECT_EQ(text(db.records.at(0).data), "still synchronised");
    // Nothing of the reply cut off inside reached the handheld.
    EXPECT_FALSE(database("Never", db));
    // Every server, failed or not, is in both saved lists.
    for (bool synchronized : {false, true}) {
        AGUserConfig *saved = savedList(synchronized);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(AGUserConfigCount(saved), (int32_t)names.size() + 2);
        AGUserConfigFree(saved);
    }
}

// The read time-out a server sets with SERVERCONFIG governs its next
// exchange: a stall shorter than the default (5 s) fails under a 2-second
// limit, a longer one passes under a 9-second limit.
TEST_F(SyncNetFailures, ReadTimeoutFromTheServerGovernsItsNextExchange) {
    MalServer &shortWait = startServer(R"({"syncAgain": 1, "exchanges": [
      {"serverConfig": {"friendlyName": "Short wait", "readTimeout": 2}},
      {"stallBeforeReply": 4, "databases": [{"name": "Short", "creator": "CRVN", "type": "DATA",
                                             "records": [{"id": 1, "mod": 2, "text": "too late"}]}]}]})");
    MalServer &longWait = startServer(R"({"syncAgain": 1, "exchanges": [
      {"serverConfig": {"friendlyName": "Long wait", "readTimeout": 9}},
      {"stallBeforeReply": 6.5, "databases": [{"name": "Long", "creator": "CRVN", "type": "DATA",
                                               "records": [{"id": 1, "mod": 2, "text": "worth the wait"}]}]}]})");
    addServer("127.0.0.1", shortWait.port(), "Short");
    addServer("127.0.0.1", longWait.port(), "Long");

    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    EXPECT_NE(r.output.find(std::string("message [Short wait]: ") + shown(AGGetMsg(AG_ERR_READ))), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("message [Long wait]"), std::string::npos) << r.output;
    EXPECT_EQ(shortWait.requests().size(), 2u);
    EXPECT_EQ(longWait.requests().size(), 2u);
    Database db;
    EXPECT_FALSE(database("Short", db));
    ASSERT_TRUE(database("Long", db));
    EXPECT_EQ(text(db.records.at(0).data), "worth the wait");
    AGUserConfig *saved = savedList(true);
    ASSERT_NE(saved, nullptr);
    ASSERT_NE(serverOn(saved, shortWait.port()), nullptr);
    ASSERT_NE(serverOn(saved, longWait.port()), nullptr);
    EXPECT_EQ(serverOn(saved, shortWait.port())->readTimeout, 2);
    EXPECT_EQ(serverOn(saved, longWait.port())->readTimeout, 9);
    AGUserConfigFree(saved);
}

}  // namespace
