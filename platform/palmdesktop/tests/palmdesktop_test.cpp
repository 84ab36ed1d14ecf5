/*
** Tests of the Palm desktop stand-in: users added and removed, the
** "users.dat" form, the Palm desktop key, and the user library answering
** the same users.
*/
#include "palmdesktop/PalmDesktop.h"

#include "registry/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test gets its own temporary desktop directory and registry through environment variables,
// then drives the public functions and checks both their results and what is on disk. The user
// library is loaded at run time through these pointer types, whose signatures must match its
// exported functions because dlsym cannot check them. One test forks two writers to exercise the
// file lock across processes.
typedef int32_t (*GetUserCountFn)(void);
typedef int32_t (*GetUserFn)(uint32_t, char *, int16_t *);
typedef int32_t (*GetUserDirectoryFn)(const char *, char *, int32_t *);

// Gives each test a fresh directory tree. The environment variables are read again on every lookup
// of the desktop directory, so setting them here is enough, and forked children inherit them.
class PalmDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-palm-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Neither "data" nor "palm" exists yet, so the first update also has to create parent
        // directories.
        palm_ = dir_ + "/data/palm";
        setenv("CORVANE_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("CORVANE_PALM_DIR", palm_.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    bool isDir(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    std::string dir_, palm_;
};

TEST_F(PalmDesktopTest, UsersAreAddedListedAndRemoved) {
    PalmDesktopUser *users = nullptr;
    // Starts at -1 so that the check for 0 proves the call wrote the count, even with no user file
    // there.
    int32_t count = -1;
    EXPECT_EQ(PalmDesktopListUsers(&users, &count), PALM_OK);
    EXPECT_EQ(count, 0);

    char *d = nullptr;
    ASSERT_EQ(PalmDesktopAddUser("Alice Jones", &d), PALM_OK);
    EXPECT_EQ(std::string(d), palm_ + "/Alice Jones");
    EXPECT_TRUE(isDir(d));
    free(d);
    ASSERT_EQ(PalmDesktopAddUser("a/b:c\xe9", &d), PALM_OK);
    // '/', ':' and the byte 0xe9 each turn into "_", giving "a_b_c_".
    EXPECT_EQ(std::string(d), palm_ + "/a_b_c_");
    free(d);
    ASSERT_EQ(PalmDesktopAddUser("a?b:c\xe9", &d), PALM_OK);  // same safe name: made unique
    // The base "a_b_c_" is taken, so "_2" is added to it; that is why two underscores stand before
    // the 2.
    EXPECT_EQ(std::string(d), palm_ + "/a_b_c__2");
    free(d);
    // Despite the error code, the existing user's directory is handed out in fresh memory that has
    // to be freed.
    EXPECT_EQ(PalmDesktopAddUser("Alice Jones", &d), PALM_ERR_EXISTS);
    EXPECT_EQ(std::string(d), palm_ + "/Alice Jones");
    free(d);
    // One byte over the 127-byte limit.
    const std::string tooLong(128, 'n');
    for (const char *bad : {"", "tab\there", tooLong.c_str()}) {
        EXPECT_EQ(PalmDesktopAddUser(bad, nullptr), PALM_ERR_INVALID) << bad;
    }

    ASSERT_EQ(PalmDesktopListUsers(&users, &count), PALM_OK);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(users[0].name, "Alice Jones");
    EXPECT_STREQ(users[0].directory, "Alice Jones");
    EXPECT_STREQ(users[2].directory, "a_b_c__2");
    PalmDesktopFreeUsers(users, count);

    d = PalmDesktopGetUserDirectory("a?b:c\xe9");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d), palm_ + "/a_b_c__2");
    free(d);
    EXPECT_EQ(PalmDesktopGetUserDirectory("alice jones"), nullptr);  // exact names

    EXPECT_EQ(PalmDesktopRemoveUser("Nobody", FALSE), PALM_ERR_NOT_FOUND);
    EXPECT_EQ(PalmDesktopRemoveUser("Alice Jones", FALSE), PALM_OK);
    // Removing with FALSE takes the user off the list but keeps the directory; the TRUE case below
    // has to delete it.
    EXPECT_TRUE(isDir(palm_ + "/Alice Jones"));
    EXPECT_EQ(PalmDesktopRemoveUser("a/b:c\xe9", TRUE), PALM_OK);
    EXPECT_FALSE(isDir(palm_ + "/a_b_c_"));
    ASSERT_EQ(PalmDesktopListUsers(&users, &count), PALM_OK);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(users[0].name, "a?b:c\xe9");
    PalmDesktopFreeUsers(users, count);
}

TEST_F(PalmDesktopTest, UsersFileFormRoundTripsAndRejectsOthers) {
    // The absolute directory shows that the file form stores directories as given; it is checked
    // only as a field, not as a path.
    PalmDesktopUser in[] = {{(char *)"Bob", (char *)"Bob"}, {(char *)"Eve", (char *)"/abs/eve"}};
    uint8_t *data = nullptr;
    int32_t len = 0;
    ASSERT_EQ(PalmDesktopEncodeUsers(in, 2, &data, &len), PALM_OK);
    // The 8 header bytes are followed by a 9-byte record for Bob and a 14-byte one for Eve, 31
    // bytes in all.
    const uint8_t expect[] = {0, 'C', 'R', 'V', 'U', 'S', 'R', 1, 0, 3, 'B', 'o', 'b', 3, 'B', 'o', 'b',
                              0, 3, 'E', 'v', 'e', 8, '/', 'a', 'b', 's', '/', 'e', 'v', 'e'};
    ASSERT_EQ(len, (int32_t)sizeof expect);
    EXPECT_EQ(memcmp(data, expect, sizeof expect), 0);
    PalmDesktopUser *out = nullptr;
    int32_t count = 0;
    ASSERT_EQ(PalmDesktopDecodeUsers(data, len, &out, &count), PALM_OK);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(out[1].directory, "/abs/eve");
    PalmDesktopFreeUsers(out, count);
    // Cut anywhere inside a record, or with a wrong header: rejected.
    for (int32_t cut : {3, 9, 12, 16, len - 1}) {
        // 3 ends inside the header, 9 right after a record's 00 byte, 12 inside the name, 16
        // inside the directory and len - 1 one byte short of the last field. A cut at 8 or 17
        // would fall between records and decode as a shorter valid list. Failed calls leave out
        // NULL, so nothing needs freeing.
        EXPECT_EQ(PalmDesktopDecodeUsers(data, cut, &out, &count), PALM_ERR_CORRUPT) << cut;
    }
    data[1] = 'X';
    EXPECT_EQ(PalmDesktopDecodeUsers(data, len, &out, &count), PALM_ERR_CORRUPT);
    free(data);
    PalmDesktopUser bad[] = {{(char *)"ctl\x01", (char *)"d"}};
    EXPECT_EQ(PalmDesktopEncodeUsers(bad, 1, &data, &len), PALM_ERR_INVALID);
}

TEST_F(PalmDesktopTest, InstallWritesTheKeyAndTheLibraryAnswersTheSameUsers) {
    // Installs the built library first, so that the copy in the desktop directory is the one
    // loaded below.
    ASSERT_EQ(PalmDesktopInstall("/opt/corvane/bin/hotsync", CORVANE_INSTAIDE_LIBRARY), PALM_OK);
    RegistryKey *key = nullptr;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, PALM_DESKTOP_KEY, REG_ACCESS_READ, &key), REG_OK);
    char *text = nullptr;
    ASSERT_EQ(RegistryReadText(key, "Path", 259, &text), REG_OK);
    EXPECT_EQ(std::string(text), palm_);
    free(text);
    ASSERT_EQ(RegistryReadText(key, "HotSyncPath", 259, &text), REG_OK);
    EXPECT_STREQ(text, "/opt/corvane/bin/hotsync");
    free(text);
    RegistryCloseKey(key);

    std::string lib = palm_ + "/" + PALM_USER_LIBRARY_NAME;
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto count = (GetUserCountFn)dlsym(h, "PltGetUserCount");
    auto getUser = (GetUserFn)dlsym(h, "PltGetUser");
    auto getDir = (GetUserDirectoryFn)dlsym(h, "PltGetUserDirectory");
    ASSERT_TRUE(count && getUser && getDir);
    EXPECT_EQ(dlsym(h, "PalmDesktopAddUser"), nullptr);  // nothing else exported
    // A count of 0 is also what the library returns when it cannot read the file, so the later
    // count of 2 is what proves it reads the right one.
    EXPECT_EQ(count(), 0);

    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    ASSERT_EQ(PalmDesktopAddUser("Smithsonian", nullptr), PALM_OK);
    EXPECT_EQ(count(), 2);  // seen at once, no reload
    char buf[260];
    int16_t size = sizeof buf;
    ASSERT_EQ(getUser(1, buf, &size), 0);
    EXPECT_STREQ(buf, "Smithsonian");
    EXPECT_EQ(size, 11);
    // size is the buffer's capacity on entry and the text length on return, so it must be set
    // again before each call. Capacity 5 leaves 4 characters and the terminating NUL: "Smit".
    size = 5;
    ASSERT_EQ(getUser(1, buf, &size), 0);
    EXPECT_STREQ(buf, "Smit");
    EXPECT_EQ(size, 4);
    size = sizeof buf;
    EXPECT_EQ(getUser(2, buf, &size), -1);
    // The buffer held "Smit" before, so this shows that a failed call clears it.
    EXPECT_STREQ(buf, "");
    int32_t dsize = sizeof buf;
    ASSERT_EQ(getDir("Jones", buf, &dsize), 0);
    // The library returns the directory as stored, relative to the desktop directory, unlike
    // PalmDesktopAddUser, which gives the full path.
    EXPECT_STREQ(buf, "Jones");
    dsize = sizeof buf;
    EXPECT_EQ(getDir("jones", buf, &dsize), -1);

    ASSERT_EQ(PalmDesktopRemoveUser("Jones", TRUE), PALM_OK);
    EXPECT_EQ(count(), 1);
    dlclose(h);
}

// Both children read, extend and rewrite the same list. If the lock did not span the whole update,
// one child could overwrite the other's additions and the final count would fall below 50.
TEST_F(PalmDesktopTest, TwoProcessesAddingAtOnceKeepBothLists) {
    const int kUsers = 25;
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            int bad = 0;
            for (int i = 0; i < kUsers; ++i) {
                // The process number in the name keeps the two sets apart, so PALM_ERR_EXISTS
                // would count as a failure.
                std::string name = "user" + std::to_string(p) + "-" + std::to_string(i);
                if (PalmDesktopAddUser(name.c_str(), nullptr) != PALM_OK) bad++;
            }
            // _exit ends the child without running the test program's exit handlers or returning
            // into the test framework. At most 25 failures fit in the 8-bit exit status.
            _exit(bad);
        }
    }
    for (pid_t pid : pids) {
        int st = 0;
        // Both children must have finished before the list is counted.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    PalmDesktopUser *users = nullptr;
    int32_t count = 0;
    ASSERT_EQ(PalmDesktopListUsers(&users, &count), PALM_OK);
    EXPECT_EQ(count, 2 * kUsers);
    PalmDesktopFreeUsers(users, count);
}

}  // namespace
