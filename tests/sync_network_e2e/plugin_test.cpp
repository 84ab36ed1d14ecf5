/*
** The network plug-in ("Security DLL") during a HotSync with several
** servers: the test plug-in records every call it gets, and the order must
** be NetGetCtxSize, NetInit, NetPreSyncHook for each exchange and once more
** after a server's last exchange (also after a failed one), nothing for a
** disabled server, NetClose at the end. A plug-in that lacks an entry, or
** one that does not load, is never called and the built-in network layer
** carries the exchanges.
*/
#include "sync_support.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;

class SyncNetPlugin : public SyncFixture {};

TEST_F(SyncNetPlugin, CallsArriveInOrderAcrossServersExchangesAndFailures) {
    MalServer &twice = startServer(R"({"syncAgain": 1, "databases": [{"name": "Secure", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "via plug-in"}]}]})");
    MalServer &skipped = startServer(R"({})");
    MalServer &failing = startServer(R"({"http": {"status": 500, "reason": "Server Error"}})");
    setUpDesktop({"--security-dll", TEST_PLUGIN});
    addServer("127.0.0.1", twice.port(), "Twice", {"--secure"});
    addServer("127.0.0.1", skipped.port(), "Disabled", {"--disabled"});
    addServer("127.0.0.1", failing.port(), "Failing");
    const std::string trace = root_ + "/plugin.trace";

    Result r = sync({{"CORVANE_TEST_PLUGIN_TRACE", trace}});
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    auto hook = [](const MalServer &s, bool transport, int secure) {
        return "NetPreSyncHook 127.0.0.1:" + std::to_string(s.port()) + (transport ? " transport" : " none") +
               " secure=" + std::to_string(secure) + " context-ok\n";
    };
    EXPECT_EQ(readFile(trace), "NetGetCtxSize\n"
                               "NetInit size-ok\n" +
                                   hook(twice, true, 1) + hook(twice, true, 1) + hook(twice, false, 1) +
                                   hook(failing, true, 0) + hook(failing, false, 0) + "NetClose context-ok\n");
    // The plug-in's network context carried the exchanges.
    EXPECT_EQ(twice.requests().size(), 2u);
    EXPECT_TRUE(skipped.requests().empty());
    EXPECT_EQ(failing.requests().size(), 1u);
    EXPECT_NE(r.output.find("message [Failing]: Error (5459)"), std::string::npos) << r.output;
    Database db;
    ASSERT_TRUE(database("Secure", db));
    EXPECT_EQ(text(db.records.at(0).data), "via plug-in");
}

TEST_F(SyncNetPlugin, IncompleteOrMissingPluginIsNeverCalled) {
    MalServer &server = startServer(R"({"databases": [{"name": "Plain", "creator": "CRVN", "type": "DATA",
      "records": [{"id": 1, "mod": 2, "text": "built-in network"}]}]})");
    addServer("127.0.0.1", server.port(), "Plain");
    const std::string trace = root_ + "/plugin.trace";
    const std::string missing = root_ + "/no-such-plugin.so";
    size_t requests = 0;
    for (const std::string &library : {std::string(PARTIAL_PLUGIN), missing}) {
        SCOPED_TRACE(library);
        setUpDesktop({"--security-dll", library});
        Result r = sync({{"CORVANE_TEST_PLUGIN_TRACE", trace}});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_FALSE(fs::exists(trace)) << readFile(trace);
        EXPECT_EQ(server.requests().size(), ++requests);
        Database db;
        ASSERT_TRUE(database("Plain", db)) << r.output;
        EXPECT_EQ(text(db.records.at(0).data), "built-in network");
    }
}

TEST_F(SyncNetPlugin, RunWithoutServersOpensAndClosesThePluginOnly) {
    setUpDesktop({"--security-dll", TEST_PLUGIN});
    const std::string trace = root_ + "/plugin.trace";
    Result r = sync({{"CORVANE_TEST_PLUGIN_TRACE", trace}});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("This device does not have any CorvaneLink servers associated with it."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(readFile(trace), "NetGetCtxSize\nNetInit size-ok\nNetClose context-ok\n");
}

}  // namespace
