/*
** The fixture of the end-to-end HotSync tests: a private desktop per test
** (corvane-setup, one HotSync user with a handheld, the CorvaneSync conduit
** registered with `hotsync`), reference MAL servers and proxy daemons on
** the ports of the test folder, and readers and writers for the handheld's
** database files, the saved server lists and the location record.
**
** Needs HOTSYNC_PROGRAM, SETUP_PROGRAM and CONDUIT_LIBRARY; a folder's
** fixture derives from this one and passes its user and ports.
*/
#ifndef CORVANE_TESTS_SUPPORT_DESKTOP_FIXTURE_H
#define CORVANE_TESTS_SUPPORT_DESKTOP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGSyncCommon.h"
#include "handheld/Handheld.h"
#include "handheld/PalmDatabase.h"
#include "mal/AGArray.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"

namespace corvane_test {

// What differs between the folders of tests.
struct DesktopLayout {
    const char *tempPrefix;    // of the test's directory under /tmp
    const char *keepVariable;  // when set, the directory is kept for looking at a failure
    const char *user;          // the HotSync user the fixture adds
    const char *serverPorts;   // "low-high" of the reference servers
    int peerPortLow, peerPortHigh;      // proxy daemons and other peers
    int closedPortLow, closedPortHigh;  // ports nothing listens on
};

class DesktopFixture : public ::testing::Test {
protected:
    explicit DesktopFixture(const DesktopLayout &layout) : layout_(layout) {}

    void SetUp() override {
        std::string pattern = std::string("/tmp/") + layout_.tempPrefix + "-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        usePrivateDesktop(root_);
        setUpDesktop({});
        addUser(layout_.user);
        Result r = run({HOTSYNC_PROGRAM, "conduits", "register", CONDUIT_LIBRARY});
        ASSERT_EQ(r.code, 0) << r.output;
    }

    void TearDown() override {
        servers_.clear();
        if (std::getenv(layout_.keepVariable) != nullptr) return;
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // corvane-setup --quiet with extra options.
    void setUpDesktop(const std::vector<std::string> &extra) {
        std::vector<std::string> args{SETUP_PROGRAM, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.output;
    }

    void addUser(const std::string &user) {
        Result r = run({HOTSYNC_PROGRAM, "users", "add", user});
        ASSERT_EQ(r.code, 0) << r.output;
    }

    // extraArgs go to the server (e.g. --tls-cert FILE --tls-key FILE).
    MalServer &startServer(const std::string &scenario, const std::vector<std::string> &extraArgs = {}) {
        std::string dir = root_ + "/server" + std::to_string(servers_.size());
        servers_.push_back(std::make_unique<MalServer>());
        EXPECT_TRUE(servers_.back()->start(dir, scenario, layout_.serverPorts, extraArgs))
            << readFile(dir + "/malserver.err");
        return *servers_.back();
    }

    // A port nothing listens on for the life of the test.
    int closedPort() {
        int port = claims_.claimFree(layout_.closedPortLow, layout_.closedPortHigh);
        EXPECT_NE(port, 0);
        return port;
    }

    // `hotsync sync <user> now` in the test's directory.
    Result syncAs(const std::string &user, const std::map<std::string, std::string> &env = {}) {
        return run({HOTSYNC_PROGRAM, "sync", user, "now"}, env, root_);
    }
    Result sync(const std::map<std::string, std::string> &env = {}) { return syncAs(layout_.user, env); }

    std::string handheldDir() const { return handheldDir(layout_.user); }
    std::string handheldDir(const std::string &user) const { return root_ + "/data/handhelds/" + user; }

    bool database(const std::string &name, corvane::handheld::Database &db) const {
        return database(name, db, layout_.user);
    }
    bool database(const std::string &name, corvane::handheld::Database &db, const std::string &user) const {
        std::string error;
        std::string path = corvane::handheld::findDatabaseFile(handheldDir(user), name, error);
        return !path.empty() && corvane::handheld::readDatabaseFile(path, db, error);
    }

    // Puts a database file into the handheld, as a HotSync of the
    // handheld's own applications would have left it.
    void putDatabase(const corvane::handheld::Database &db) {
        std::string error;
        std::string path = handheldDir() + "/" + corvane::handheld::databaseFileName(db.name, db.isResource());
        ASSERT_TRUE(corvane::handheld::writeFileAtomically(path, corvane::handheld::serializeDatabase(db), error))
            << error;
    }

    std::string malDirectory() const { return malDirectory(layout_.user); }
    std::string malDirectory(const std::string &user) const {
        AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
        char *mal = AGDesktopInfoPalmGetMALDirectory(info, user.c_str());
        AGDesktopInfoPalmFree(info);
        std::string out = mal ? mal : "";
        free(mal);
        return out;
    }

    std::string listPath(bool synchronized) const { return listPath(synchronized, layout_.user); }
    std::string listPath(bool synchronized, const std::string &user) const {
        return malDirectory(user) + (synchronized ? "/servers-synced.dat" : "/servers.dat");
    }

    // The saved server list of one file; freed by the caller.
    AGUserConfig *savedList(bool synchronized) const {
        return AGReadUserConfigFromDisk(listPath(synchronized).c_str());
    }

    static AGServerConfig *serverOn(AGUserConfig *list, int port) {
        for (int32_t i = 0; list && i < AGUserConfigCount(list); ++i) {
            AGServerConfig *s = AGUserConfigGetServerByIndex(list, i);
            if (s && s->port == port) return s;
        }
        return nullptr;
    }

    std::string locationPath() const {
        char *path = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
        std::string out = path ? path : "";
        free(path);
        return out;
    }

    // Writes the desktop's location (proxy) record.
    void writeLocation(const std::function<void(AGLocationConfig *)> &fill) {
        std::string path = locationPath();
        ASSERT_FALSE(path.empty());
        AGLocationConfig *location = AGLocationConfigNew();
        location->source = AG_LOCATION_SOURCE_USER;
        location->proxyExceptions = AGArrayNew(0, 1);
        fill(location);
        AGWriteLocationConfigToDisk(path.c_str(), location);
        AGLocationConfigFree(location);
        ASSERT_TRUE(fs::exists(path));
    }

    AGLocationConfig *readLocation() const { return AGReadLocationConfigFromDisk(locationPath().c_str()); }

#ifdef TINYPROXY_PROGRAM
    // tinyproxy, its files in root_; basicAuth "user password" or "".
    int startTinyproxy(Peer &peer, const std::string &basicAuth = "") {
        return corvane_test::startTinyproxy(claims_, peer, root_, layout_.peerPortLow, layout_.peerPortHigh,
                                            basicAuth);
    }
#endif

#ifdef DANTED_PROGRAM
    // dante serving SOCKS, its files in root_.
    int startDante(Peer &peer) {
        return corvane_test::startDante(claims_, peer, root_, layout_.peerPortLow, layout_.peerPortHigh);
    }
#endif

    // A record's text without its terminating NUL.
    static std::string text(const std::vector<uint8_t> &data) {
        std::string s(data.begin(), data.end());
        if (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }

    static const corvane::handheld::Record *record(const corvane::handheld::Database &db, uint32_t id) {
        for (const auto &r : db.records)
            if (r.uniqueId == id) return &r;
        return nullptr;
    }

    DesktopLayout layout_;
    std::string root_;
    PortClaims claims_;  // outlives the peers of the tests
    std::vector<std::unique_ptr<MalServer>> servers_;
};

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_DESKTOP_FIXTURE_H
