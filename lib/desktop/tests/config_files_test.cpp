/*
** Tests of the configuration files on disk: the update handle, truncation,
** exclusion against another process, crash safety of the writes, the
** server list file operations and the location file.
*/
#include "desktop/AGConfigFiles.h"
#include "desktop/AGVazuraRode.h"

#include "mal/AGBufferWriter.h"

#include "desktop_fixture.h"

#include <csignal>
#include <random>

#include <sys/wait.h>

namespace {

// The tests work on real files and judge them by their bytes: bytesOf serialises a config in
// memory, readFile gives what landed on disk. An update is a pair of calls, where the Atomically
// read hands out a handle that keeps others out and the Atomically write stores the record through
// it and lets go. The plain read and write need no handle from the caller. Two tests fork, so that
// another process holds the file or is killed while writing it.
AGServerConfig *server(const char *host, int16_t port) {
    AGServerConfig *s = AGServerConfigNew();
    s->hostname = strdup(host);
    s->port = port;
    return s;
}

// The same count gives the same bytes each time, so results can be compared. Ports stay inside
// int16_t for large counts: the highest is 1000 + 29999 = 30999. The config owns the added
// servers, so the tests free only the config.
AGUserConfig *userConfig(int servers) {
    AGUserConfig *c = AGUserConfigNew();
    for (int i = 0; i < servers; ++i) {
        std::string host = "host" + std::to_string(i) + ".example.com";
        AGServerConfig *s = server(host.c_str(), (int16_t)(1000 + i % 30000));
        s->friendlyName = strdup(("A friendly name for server number " + std::to_string(i)).c_str());
        AGUserConfigAddServerToDesktop(c, s);
    }
    return c;
}

// The bytes are copied out before the writer is freed, as the buffer belongs to it. The explicit
// size keeps zero bytes inside the record.
std::string bytesOf(AGUserConfig *c) {
    AGBufferWriter *w = AGBufferWriterNew(0);
    AGUserConfigWriteData(c, &w->writer);
    std::string out((const char *)AGBufferWriterGetBuffer(w), (size_t)AGBufferWriterGetBufferSize(w));
    AGBufferWriterFree(w);
    return out;
}

class ConfigFilesTest : public DesktopTest {
protected:
    // The base SetUp must run first, since it makes dir_. Only the directory is created here:
    // path_ is just a name, so each test starts with the file missing.
    void SetUp() override {
        DesktopTest::SetUp();
        mal_ = dir_ + "/data/palm/Jones/MAL";
        makeDir(mal_);
        path_ = mal_ + "/servers.dat";
    }
    std::string mal_, path_;
};

TEST_F(ConfigFilesTest, UpdateHandleOnAMissingFile) {
    AGFileHandle h = AG_INVALID_FILE_HANDLE;
    EXPECT_EQ(AGReadUserConfigFromDiskAtomically(path_.c_str(), &h), nullptr);
    // The read returns null because there is no list yet, but the handle is valid. A caller must
    // look at the handle, not the result, to know whether it may write. The file already exists at
    // this point, empty.
    ASSERT_NE(h, AG_INVALID_FILE_HANDLE);
    EXPECT_EQ(readFile(path_), "");
    AGUserConfig *c = userConfig(2);
    AGWriteUserConfigToDiskAtomically(c, h);
    EXPECT_EQ(readFile(path_), bytesOf(c));
    AGUserConfigFree(c);

    // Removing from a missing file leaves an empty file.
    std::string other = mal_ + "/other.dat";
    RemoveServerFromFile("host0.example.com", 1000, other.c_str());
    EXPECT_TRUE(access(other.c_str(), F_OK) == 0);
    EXPECT_EQ(readFile(other), "");

    // No directory: no handle, nothing read.
    h = AG_INVALID_FILE_HANDLE;
    EXPECT_EQ(AGReadUserConfigFromDiskAtomically((dir_ + "/none/x.dat").c_str(), &h), nullptr);
    EXPECT_EQ(h, AG_INVALID_FILE_HANDLE);
    // With the invalid handle the write has to return without touching the null config.
    AGWriteUserConfigToDiskAtomically(nullptr, h);
    EXPECT_EQ(AGReadUserConfigFromDisk(""), nullptr);
}

// Without a handle the file is let go at once: a missing one is left
// behind empty, an existing one is read and stays as it was.
TEST_F(ConfigFilesTest, UpdateReadWithoutAHandle) {
    EXPECT_EQ(AGReadUserConfigFromDiskAtomically(path_.c_str(), nullptr), nullptr);
    EXPECT_TRUE(access(path_.c_str(), F_OK) == 0);
    EXPECT_EQ(readFile(path_), "");

    AGUserConfig *c = userConfig(2);
    AGWriteUserConfigToDisk(path_.c_str(), c);
    AGUserConfig *read = AGReadUserConfigFromDiskAtomically(path_.c_str(), nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(AGArrayCount(read->desktopServers), 2);
    EXPECT_EQ(readFile(path_), bytesOf(c));
    AGUserConfigFree(read);
    // Not held any longer: a plain read gets it.
    read = AGReadUserConfigFromDisk(path_.c_str());
    ASSERT_NE(read, nullptr);
    AGUserConfigFree(read);
    AGUserConfigFree(c);
}

TEST_F(ConfigFilesTest, ShorterRecordTruncatesAndListsRoundTrip) {
    // The list goes from five servers to one. If the write did not cut the file, the tail of the
    // longer record would stay behind the shorter one and the byte comparison would fail.
    AGUserConfig *big = userConfig(5);
    AGWriteUserConfigToDisk(path_.c_str(), big);
    std::string bigBytes = readFile(path_);
    EXPECT_EQ(bigBytes, bytesOf(big));

    AGFileHandle h = AG_INVALID_FILE_HANDLE;
    AGUserConfig *read = AGReadUserConfigFromDiskAtomically(path_.c_str(), &h);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(AGArrayCount(read->desktopServers), 5);
    AGUserConfig *small = userConfig(1);
    AGWriteUserConfigToDiskAtomically(small, h);
    EXPECT_EQ(readFile(path_), bytesOf(small));
    EXPECT_LT(readFile(path_).size(), bigBytes.size());
    AGUserConfigFree(read);
    AGUserConfigFree(small);
    AGUserConfigFree(big);

    // This plain read also shows that the write released the handle. Host and port must both
    // match, so port 1001 on the same host is not found.
    EXPECT_TRUE(ServerInFile(path_.c_str(), "host0.example.com", 1000));
    EXPECT_FALSE(ServerInFile(path_.c_str(), "host0.example.com", 1001));
    EXPECT_FALSE(ServerInFile((mal_ + "/missing.dat").c_str(), "host0.example.com", 1000));
    AddServerToFile(server("added.example.com", 8080), path_.c_str());
    EXPECT_TRUE(ServerInFile(path_.c_str(), "added.example.com", 8080));
    RemoveServerFromFile("added.example.com", 8080, path_.c_str());
    EXPECT_FALSE(ServerInFile(path_.c_str(), "added.example.com", 8080));
    EXPECT_TRUE(ServerInFile(path_.c_str(), "host0.example.com", 1000));

    // Adding to a missing file starts a new list.
    std::string fresh = mal_ + "/fresh.dat";
    AddServerToFile(server("new.example.com", 80), fresh.c_str());
    EXPECT_TRUE(ServerInFile(fresh.c_str(), "new.example.com", 80));
}

TEST_F(ConfigFilesTest, AnotherProcessHoldingTheFile) {
    AGUserConfig *c = userConfig(3);
    AGWriteUserConfigToDisk(path_.c_str(), c);
    const std::string before = readFile(path_);
    // Two pipes put the processes in step without sleeping: the child reports on ready once it
    // holds the file, and keeps holding it until a byte arrives on release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves by _exit on each path, so it never runs the rest of the test or the
        // fixture's TearDown, which would delete the directory under the parent. Exit codes 2 and
        // 3 mean that a pipe failed.
        AGFileHandle h = AG_INVALID_FILE_HANDLE;
        AGUserConfig *held = AGReadUserConfigFromDiskAtomically(path_.c_str(), &h);
        char ok = (held && h) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        if (read(release[0], &ok, 1) != 1) _exit(3);
        // The child writes back just what it read, so the file must have its old bytes after the
        // release as well.
        AGWriteUserConfigToDiskAtomically(held, h);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    EXPECT_EQ(AGReadUserConfigFromDisk(path_.c_str()), nullptr);
    // The handle starts as a value other than the invalid one, so the check below proves that the
    // failed call reset it.
    AGFileHandle h = (AGFileHandle)1;
    EXPECT_EQ(AGReadUserConfigFromDiskAtomically(path_.c_str(), &h), nullptr);
    EXPECT_EQ(h, AG_INVALID_FILE_HANDLE);
    AGWriteUserConfigToDiskAtomically(c, h);  // dropped
    // An empty list would change the file visibly if this write got through.
    AGUserConfig *empty = userConfig(0);
    AGWriteUserConfigToDisk(path_.c_str(), empty);
    AGUserConfigFree(empty);
    AddServerToFile(server("lost.example.com", 1), path_.c_str());
    RemoveServerFromFile("host0.example.com", 1000, path_.c_str());
    EXPECT_FALSE(ServerInFile(path_.c_str(), "host0.example.com", 1000));  // cannot read either
    // readFile opens the file as a plain stream, outside the configuration functions, so it can
    // look at the content while the child holds it.
    EXPECT_EQ(readFile(path_), before);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(readFile(path_), before);
    // Once the child has exited, the same query that failed above succeeds.
    EXPECT_TRUE(ServerInFile(path_.c_str(), "host0.example.com", 1000));
    AGUserConfigFree(c);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A child rewrites the file without end, switching between two lists, and is killed at a varying
// moment. After each kill the file must equal one of the two lists byte for byte; a mix or a cut
// record counts as torn.
TEST_F(ConfigFilesTest, KilledWriterLeavesTheOldOrTheNewList) {
    AGUserConfig *a = userConfig(6000);
    AGUserConfig *b = userConfig(4000);
    const std::string aBytes = bytesOf(a), bBytes = bytesOf(b);
    // The record has to be large, so that a write takes long enough for kills to land inside it.
    ASSERT_GT(aBytes.size(), 200000u);
    AGWriteUserConfigToDisk(path_.c_str(), a);
    // A fixed seed gives the same sequence of delays in each run, between 2000 and 41999
    // microseconds.
    std::mt19937 rng(2026);
    int torn = 0, rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The first write is b, while the file holds a from the parent or either list from the
            // round before. The loop has no exit; only the signal ends the child.
            for (int i = 0;; ++i) AGWriteUserConfigToDisk(path_.c_str(), (i % 2) ? a : b);
        }
        usleep(2000 + rng() % 40000);
        kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        std::string now = readFile(path_);
        // Torn files are counted rather than asserted, so all rounds run and the message can give
        // the rate.
        if (now != aBytes && now != bBytes) ++torn;
    }
    EXPECT_EQ(torn, 0) << "of " << rounds << " kills";
    // The read must also succeed after the last kill: a dead writer may not leave the file held.
    AGUserConfig *back = AGReadUserConfigFromDisk(path_.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(AGArrayCount(back->desktopServers) == 6000 || AGArrayCount(back->desktopServers) == 4000);
    AGUserConfigFree(back);
    AGUserConfigFree(a);
    AGUserConfigFree(b);
}

TEST_F(ConfigFilesTest, ServerListPathsFollowTheCurrentDevice) {
    // The buffers start with text, so the empty strings below show that the call clears its
    // outputs when it finds no path.
    char desk[260] = "junk", sync[260] = "junk";
    GetServerListPaths(desk, sync);
    EXPECT_STREQ(desk, "");
    EXPECT_STREQ(sync, "");
    // Creating the key and closing it again leaves a product key without values.
    RegistryCloseKey(key(AG_PRODUCT_KEY));
    AGVazuraRodeDeviceEntry e = {(char *)"Jones", AG_DEVICE_PALM, (char *)mal_.c_str()};
    AGVazuraRodeSetCurrentDevice(&e);
    putText(AG_PRODUCT_KEY, "Preferences Filename", "servers.dat");
    GetServerListPaths(desk, sync);
    EXPECT_EQ(std::string(desk), mal_ + "/servers.dat");
    EXPECT_STREQ(sync, "");  // its constant is missing
    putText(AG_PRODUCT_KEY, "Synchronized Preferences Filename", "synced.dat");
    // Either output may be null when the caller wants only the other path.
    GetServerListPaths(nullptr, sync);
    EXPECT_EQ(std::string(sync), mal_ + "/synced.dat");
}

TEST_F(ConfigFilesTest, LocationConfigRoundTrip) {
    std::string loc = dir_ + "/config/location.dat";
    makeDir(dir_ + "/config");
    EXPECT_EQ(AGReadLocationConfigFromDisk(loc.c_str()), nullptr);
    AGLocationConfig *c = AGLocationConfigNew();
    ASSERT_NE(c, nullptr);
    AGWriteLocationConfigToDisk(loc.c_str(), c);
    std::string first = readFile(loc);
    EXPECT_FALSE(first.empty());
    AGFileHandle h = AG_INVALID_FILE_HANDLE;
    AGLocationConfig *back = AGReadLocationConfigFromDiskAtomically(loc.c_str(), &h);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(h, AG_INVALID_FILE_HANDLE);
    EXPECT_EQ(AGReadLocationConfigFromDisk(loc.c_str()), nullptr);  // held by the update handle
    AGWriteLocationConfigToDiskAtomically(nullptr, back, h);
    // Writing back the location that was just read must reproduce the file exactly, so reading and
    // writing lose nothing of it.
    EXPECT_EQ(readFile(loc), first);
    AGLocationConfigFree(back);
    AGLocationConfigFree(c);
}

}  // namespace
