// The sync host library: a host session in this process, the test conduit
// loaded into it, and the guarantees around sessions (no session, busy
// handheld, databases left open, damaged files, crashing conduits).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "handheld/Handheld.h"
#include "hotsync/Conduit.h"
#include "hotsync/HotSyncHost.h"
#include "hotsync/HotSyncLog.h"

using namespace corvane::handheld;
namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string text;
    int32_t activity;
};

// context is the address of the fixture's log, handed to the host in begin(). The text is copied
// into a std::string, so an entry does not depend on the caller's buffer.
void collect(void *context, const char *text, int32_t activity) {
    static_cast<std::vector<Entry> *>(context)->push_back({text, activity});
}

// Gives each test its own handheld directory with a device description in it. A test calls begin()
// when it wants a session, after placing any files it needs, and TearDown() ends a session that is
// still running.
class SyncHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the six X characters in place, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane-synchost-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        DeviceDescription d;
        d.user = "Tess";
        d.romVersion = 0x04010000;
        d.freeStorage = 777777;
        d.productId = "unit 7";
        ASSERT_TRUE(writeDeviceDescription(dir, d, error)) << error;
        // The conduit gets the trace path through the environment, so the path must be set before
        // the conduit runs. The mode is cleared so that a value inherited from the shell cannot
        // change a test.
        trace = dir + "/trace.txt";
        ::setenv("HOTSYNC_TEST_TRACE", trace.c_str(), 1);
        ::unsetenv("HOTSYNC_TEST_MODE");
    }
    void TearDown() override {
        // Must come before the directory is removed, since ending a session writes open databases
        // back into it. Without a session the call just returns HOTSYNC_ERR_NO_SESSION, which is
        // ignored here.
        HotSyncHostEnd(nullptr);
        fs::remove_all(dir);
    }

    void begin() {
        HotSyncHostSetup setup = {dir.c_str(), collect, &log};
        char why[256];
        ASSERT_EQ(HotSyncHostBegin(&setup, why, sizeof why), HOTSYNC_OK) << why;
    }
    std::string traceText() {
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void *loadConduit() {
        // RTLD_NOW resolves undefined symbols at load, so a missing one fails here with a
        // dlerror() text and not in the middle of a sync. ASSERT cannot be used in a function that
        // returns a value, so the caller checks the pointer again.
        void *lib = ::dlopen(HOTSYNC_TEST_CONDUIT, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib, nullptr) << ::dlerror();
        return lib;
    }
    HotSyncProperties properties() {
        HotSyncProperties p;
        std::memset(&p, 0, sizeof p);
        p.action = HOTSYNC_ACTION_SYNCHRONIZE;
        std::strcpy(p.userName, "Tess");
        std::snprintf(p.handheldPath, sizeof p.handheldPath, "%s", dir.c_str());
        p.size = sizeof p;
        return p;
    }

    std::string dir, trace, error;
    std::vector<Entry> log;
};

}  // namespace

TEST_F(SyncHostTest, TheTestConduitExercisesEveryCallAgainstTheHandheld) {
    begin();
    void *lib = loadConduit();
    ASSERT_NE(lib, nullptr);
    auto open = reinterpret_cast<HotSyncOpenConduitFunction>(::dlsym(lib, "OpenConduit"));
    ASSERT_NE(open, nullptr);
    HotSyncProperties p = properties();
    EXPECT_EQ(open(nullptr, &p), HOTSYNC_CONDUIT_OK) << traceText();
    // Starts at -1 so that the 0 expected below must have been written by HotSyncHostEnd(). It
    // means the conduit closed its databases.
    int32_t leftOpen = -1;
    EXPECT_EQ(HotSyncHostEnd(&leftOpen), HOTSYNC_OK);
    EXPECT_EQ(leftOpen, 0);
    ::dlclose(lib);

    std::string t = traceText();
    EXPECT_EQ(t.find("FAIL"), std::string::npos) << t;
    EXPECT_NE(t.find("properties action=0 user=Tess"), std::string::npos) << t;
    EXPECT_NE(t.find("rom=0x04010000 product=unit 7"), std::string::npos) << t;
    EXPECT_NE(t.find("free=777777"), std::string::npos) << t;
    EXPECT_NE(t.find("checks failed=0"), std::string::npos) << t;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().activity, HOTSYNC_LOG_STARTED);
    EXPECT_EQ(log.back().text, "HostTest");
    EXPECT_EQ(log.back().activity, HOTSYNC_LOG_OK);

    // What the conduit left on the handheld, read back from the file.
    Database db;
    ASSERT_TRUE(readDatabaseFile(dir + "/HostTestDB.pdb", db, error)) << error;
    EXPECT_EQ(db.creator, 0x43525654u);
    EXPECT_EQ(db.type, 0x44415441u);
    ASSERT_EQ(db.records.size(), 3u);
    EXPECT_EQ(std::string(db.records[1].data.begin(), db.records[1].data.end()), "BETA");
    EXPECT_EQ(std::string(db.records[2].data.begin(), db.records[2].data.end()), "dirty");
    for (const Record &r : db.records) EXPECT_EQ(r.attributes & (kRecDirty | kRecDeleted), 0);
    EXPECT_FALSE(fs::exists(dir + "/HostTestRes.prc"));
}

TEST_F(SyncHostTest, WithoutASessionEveryCallSaysSo) {
    uint8_t handle = 0;
    HotSyncConduitHandle conduit = 0;
    HotSyncRawRecord raw = {};
    HotSyncCreateDatabaseRecord create = {};
    HotSyncSystemInfo sys = {};
    HotSyncCardInfo card = {};
    // A braced list is evaluated left to right, so the index printed on failure names the call: 6
    // is HotSyncCreateDatabase(). Some of these arguments are bad in themselves, such as the zero
    // handles, so the results also show that the session is checked first.
    std::vector<int32_t> results = {
        HotSyncRegisterConduit(&conduit),       HotSyncUnregisterConduit(1),
        HotSyncLogAddEntry("x", 22, 0),         HotSyncReadSystemInfo(&sys),
        HotSyncReadSingleCardInfo(&card),       HotSyncOpenDatabase("A", 0, &handle, 0xC0),
        HotSyncCreateDatabase(&create),         HotSyncCloseDatabase(1),
        HotSyncDeleteDatabase("A", 0),          HotSyncReadRecordByIndex(&raw),
        HotSyncReadNextModifiedRecord(&raw),    HotSyncWriteRecord(&raw),
        HotSyncWriteResourceRecord(&raw),       HotSyncDeleteRecord(&raw),
        HotSyncPurgeDeletedRecords(1),          HotSyncResetModifiedFlags(1),
    };
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], HOTSYNC_ERR_NO_SESSION) << "call " << i;
    EXPECT_EQ(HotSyncHostEnd(nullptr), HOTSYNC_ERR_NO_SESSION);
}

TEST_F(SyncHostTest, BadArgumentsAreRefused) {
    begin();
    HotSyncConduitHandle conduit = 0;
    ASSERT_EQ(HotSyncRegisterConduit(&conduit), HOTSYNC_OK);
    uint8_t handle = 0;
    std::string forty(40, 'x');
    EXPECT_EQ(HotSyncOpenDatabase(nullptr, 0, &handle, 0xC0), HOTSYNC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(HotSyncOpenDatabase(forty.c_str(), 0, &handle, 0xC0), HOTSYNC_ERR_NOT_FOUND)
        << "too long to be a database name: no such database";
    EXPECT_EQ(HotSyncDeleteDatabase(forty.c_str(), 0), HOTSYNC_ERR_NOT_FOUND);
    EXPECT_EQ(HotSyncOpenDatabase("", 0, &handle, 0xC0), HOTSYNC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(HotSyncOpenDatabase("A", 1, &handle, 0xC0), HOTSYNC_ERR_NOT_FOUND);
    EXPECT_EQ(HotSyncCreateDatabase(nullptr), HOTSYNC_ERR_BAD_ARGUMENT);
    HotSyncCreateDatabaseRecord create = {};
    // Fills the whole field and leaves no terminator, so the host must not read the name as a
    // plain C string. The strcpy() below ends it after two letters.
    std::memset(create.name, 'y', sizeof create.name);
    EXPECT_EQ(HotSyncCreateDatabase(&create), HOTSYNC_ERR_BAD_ARGUMENT);
    std::strcpy(create.name, "Ok");
    ASSERT_EQ(HotSyncCreateDatabase(&create), HOTSYNC_OK);
    HotSyncRawRecord raw = {};
    raw.dbHandle = create.dbHandle;
    // raw.buffer is null here as well, so HOTSYNC_ERR_TOO_BIG shows that the size limit is tested
    // before the buffer.
    raw.recordSize = 70000;
    EXPECT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_ERR_TOO_BIG);
    raw.recordSize = 10;
    EXPECT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_ERR_BAD_ARGUMENT) << "size without a buffer";
    // A size of 0 needs no buffer, which leaves the category as the only bad field. A category has
    // four bits in the record attributes, so 15 is the highest.
    raw.recordSize = 0;
    raw.category = 16;
    EXPECT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_ERR_BAD_ARGUMENT);
    raw.dbHandle = 99;
    // Back to a valid value, so that the unknown handle is the only cause left for a refusal.
    raw.category = 0;
    EXPECT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_ERR_BAD_HANDLE);
    EXPECT_EQ(HotSyncCloseDatabase(0), HOTSYNC_ERR_BAD_HANDLE);

    // A handle opened for reading only does not write.
    ASSERT_EQ(HotSyncCloseDatabase(create.dbHandle), HOTSYNC_OK);
    ASSERT_EQ(HotSyncOpenDatabase("Ok", 0, &handle, HOTSYNC_MODE_READ), HOTSYNC_OK);
    raw.dbHandle = handle;
    EXPECT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_ERR_READ_ONLY);
    // The read-only handle from above is still open, and that is enough to refuse a second open,
    // even within the same session.
    EXPECT_EQ(HotSyncOpenDatabase("Ok", 0, &handle, 0xC0), HOTSYNC_ERR_DB_OPEN);
}

TEST_F(SyncHostTest, EndingTheSessionWritesBackWhatTheConduitLeftOpen) {
    begin();
    HotSyncConduitHandle conduit = 0;
    ASSERT_EQ(HotSyncRegisterConduit(&conduit), HOTSYNC_OK);
    HotSyncCreateDatabaseRecord create = {};
    std::strcpy(create.name, "LeftOpen");
    ASSERT_EQ(HotSyncCreateDatabase(&create), HOTSYNC_OK);
    EXPECT_TRUE(fs::exists(dir + "/LeftOpen.pdb")) << "a created database exists at once";
    uint8_t data[] = {'k', 'e', 'p', 't'};
    // recordId starts at zero and the host assigns the id during the write. It comes back in raw,
    // where the end of the test compares it with the file.
    HotSyncRawRecord raw = {};
    raw.dbHandle = create.dbHandle;
    raw.recordSize = sizeof data;
    raw.buffer = data;
    ASSERT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_OK);
    int32_t leftOpen = 0;
    EXPECT_EQ(HotSyncHostEnd(&leftOpen), HOTSYNC_OK);
    EXPECT_EQ(leftOpen, 1);
    Database db;
    ASSERT_TRUE(readDatabaseFile(dir + "/LeftOpen.pdb", db, error)) << error;
    ASSERT_EQ(db.records.size(), 1u);
    uint32_t assigned = raw.recordId;  // a copy: the field is packed
    EXPECT_EQ(db.records[0].uniqueId, assigned);
}

TEST_F(SyncHostTest, ADamagedDatabaseIsRefusedAndLogged) {
    // 100 bytes are more than the 78-byte header, so the file is not refused for its length. With
    // 0xFF throughout, the name field already lacks its terminator.
    ASSERT_TRUE(writeFileAtomically(dir + "/Broken.pdb", std::vector<uint8_t>(100, 0xFF), error));
    begin();
    HotSyncConduitHandle conduit = 0;
    ASSERT_EQ(HotSyncRegisterConduit(&conduit), HOTSYNC_OK);
    uint8_t handle = 0;
    EXPECT_EQ(HotSyncOpenDatabase("Broken", 0, &handle, 0xC0), HOTSYNC_ERR_DAMAGED);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().text.find("not a valid Palm database"), std::string::npos) << log.back().text;
}

TEST_F(SyncHostTest, AnotherProcessCannotShareTheHandheld) {
    begin();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ends the copied session first, so that the refusal below comes from the parent's session
        // and not from the copy. The parent's claim on the directory must survive this call.
        HotSyncHostEnd(nullptr);  // the child's copy of this process's session
        HotSyncHostSetup setup = {dir.c_str(), nullptr, nullptr};
        char why[256];
        // _exit() keeps the child from returning into the test, where it would run TearDown() and
        // delete the parent's directory. Code 0 means the host answered HOTSYNC_ERR_BUSY.
        _exit(HotSyncHostBegin(&setup, why, sizeof why) == HOTSYNC_ERR_BUSY ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SyncHostTest, AConduitThatCrashesLeavesTheDatabasesIntact) {
    {
        // Saved, and destroyed at the end of the block, before the fork. Neither process then
        // holds this object, and the file on disk is the fixed starting point.
        OpenDatabase db;
        ASSERT_EQ(db.create(dir, "CrashDB", 0, 0, 0, 0, error), StoreResult::Ok);
        uint32_t id = 0;
        const uint8_t text[] = {'o', 'l', 'd'};
        ASSERT_EQ(db.writeRecord(id, 0, text, 3), StoreResult::Ok);
        ASSERT_EQ(db.save(error), StoreResult::Ok);
    }
    std::vector<uint8_t> before;
    {
        std::ifstream in(dir + "/CrashDB.pdb", std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), {});
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("HOTSYNC_TEST_MODE", "crash", 1);
        HotSyncHostSetup setup = {dir.c_str(), nullptr, nullptr};
        // The exit codes tell how far the child came: 2 is no session, 3 is a conduit that did not
        // load, 4 is a conduit that returned instead of crashing.
        if (HotSyncHostBegin(&setup, nullptr, 0) != HOTSYNC_OK) _exit(2);
        void *lib = ::dlopen(HOTSYNC_TEST_CONDUIT, RTLD_NOW);
        if (lib == nullptr) _exit(3);
        auto open = reinterpret_cast<HotSyncOpenConduitFunction>(::dlsym(lib, "OpenConduit"));
        HotSyncProperties p = properties();
        open(nullptr, &p);
        _exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Killed by the signal, or (under a sanitizer, which catches it) ended
    // with its failure code; never back from the conduit.
    bool crashed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 4 &&
                                           WEXITSTATUS(status) != 0);
    ASSERT_TRUE(crashed) << "exit " << WEXITSTATUS(status);
    std::vector<uint8_t> after;
    {
        std::ifstream in(dir + "/CrashDB.pdb", std::ios::binary);
        after.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(after, before);
    // Exit codes 2 and 3 also count as crashed above, so this check is what shows that the conduit
    // was reached. The child inherits the trace path, and the word must be in the file before the
    // process dies.
    EXPECT_NE(traceText().find("crashing"), std::string::npos);
}
