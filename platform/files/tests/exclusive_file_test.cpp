/*
** Tests of the exclusive, crash-safe file opens: the update protocol's
** positions and truncation, exclusion against a second open in this and in
** another process, and writers killed mid-write.
*/
#include "files/ExclusiveFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the exclusive file calls on real files and checks what they leave on disk. Each test gets
// its own directory, with path_ naming the file under test; put and get go around the lock, so
// they show what a reader outside the protocol would see. A handle lives from an open to one
// commit or close, either of which frees it and drops its lock. Tests that need a second process
// fork one, and the child ends by _exit or a kill, so it does not run on into the remaining tests.
class ExclusiveFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-files-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/servers.dat";
    }
    // The whole directory goes, because releasing a handle leaves its ".lock" file behind.
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Rewrites the file in place, so an existing file keeps its inode and permissions. The stream
    // is a temporary, closed at the end of the statement, so the content is there for the next
    // open.
    void put(const std::string &content) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    // A missing file also reads as "", so tests that must tell the two apart use exists().
    std::string get() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists() { return access(path_.c_str(), F_OK) == 0; }

    std::string dir_, path_;
};

// A failed open says why in errno, whichever step failed.
TEST_F(ExclusiveFileTest, AFailedOpenSetsErrno) {
    errno = 0;
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_READ), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The lock file is opened before the file itself, so the missing directory already stops the
    // open there.
    EXPECT_EQ(ExclusiveFileOpen((dir_ + "/no/such/dir/x").c_str(), EXCLUSIVE_UPDATE_CREATE), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(ExclusiveFileOpen("", EXCLUSIVE_READ), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The mode is checked before the lock file is touched; 0x7F lies above the highest mode.
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), 0x7F), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A directory in the file's place is neither read nor replaced.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    errno = 0;
    // The two modes find the directory differently. Reading opens it, which succeeds, and then
    // refuses it as not regular (EINVAL); writing does not open the old file but asks stat, which
    // gives EISDIR.
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_READ), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_WRITE), nullptr);
    EXPECT_EQ(errno, EISDIR);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ExclusiveFileTest, ModesOnAMissingFile) {
    // These opens fail after the lock was taken, so a ".lock" file appears although path_ itself
    // does not.
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_READ), nullptr);
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE), nullptr);
    EXPECT_EQ(ExclusiveFileOpen("", EXCLUSIVE_READ), nullptr);
    EXPECT_EQ(ExclusiveFileOpen((dir_ + "/no/such/dir/x").c_str(), EXCLUSIVE_UPDATE_CREATE), nullptr);
    EXPECT_FALSE(exists());

    // The second update try creates the file empty; writing through its
    // handle leaves exactly the written bytes.
    ExclusiveFile *f = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(exists());
    EXPECT_EQ(get(), "");
    char c;
    EXPECT_EQ(ExclusiveFileRead(f, &c, 1), 0);
    ExclusiveFileRewind(f);
    EXPECT_EQ(ExclusiveFileWrite(f, "record", 6), 6);
    EXPECT_EQ(get(), "");  // nothing visible before the commit
    EXPECT_EQ(ExclusiveFileCommit(f), 0);
    EXPECT_EQ(get(), "record");
    EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);

    // A new file is private to the user.
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The new content is the original up to the position, then what is written. With 3 of 10 bytes
// read, writing "ab" first copies "012" and gives "012ab"; the rest is dropped. With 4 read and
// nothing written, the commit itself copies "0123". With all 10 read it returns without touching
// the file.
TEST_F(ExclusiveFileTest, CommitTruncatesAtThePosition) {
    struct Case {
        const char *name;
        int readBytes;
        bool rewind;
        const char *write;
        const char *expect;
    } cases[] = {
        {"shorter record after rewind", 10, true, "new", "new"},
        {"nothing written keeps what was read", 4, false, nullptr, "0123"},
        {"nothing written, all read: unchanged", 10, false, nullptr, "0123456789"},
        {"write continues at the read position", 3, false, "ab", "012ab"},
    };
    for (const Case &c : cases) {
        put("0123456789");
        // 0640 differs from the 0600 that the temporary file is created with, so the check below
        // shows that the mode was carried over.
        chmod(path_.c_str(), 0640);
        ExclusiveFile *f = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE);
        ASSERT_NE(f, nullptr) << c.name;
        char buf[16];
        EXPECT_EQ(ExclusiveFileRead(f, buf, c.readBytes), c.readBytes) << c.name;
        if (c.rewind) ExclusiveFileRewind(f);
        if (c.write) {
            EXPECT_EQ(ExclusiveFileWrite(f, c.write, (int32_t)strlen(c.write)), (int32_t)strlen(c.write));
        }
        EXPECT_EQ(ExclusiveFileCommit(f), 0) << c.name;
        EXPECT_EQ(get(), c.expect) << c.name;
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;  // mode survives the rename
    }

    // A plain write starts empty; a closed (uncommitted) handle changes nothing.
    put("old content");
    ExclusiveFile *f = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ExclusiveFileWrite(f, "xyz", 3), 3);
    ExclusiveFileClose(f);
    EXPECT_EQ(get(), "old content");
    // A zero length makes no write call at all; in write mode the commit begins the empty content
    // itself.
    EXPECT_EQ(ExclusiveFileReplace(path_.c_str(), "", 0, 0), 0);
    EXPECT_EQ(get(), "");
}

// A commit of the content the file already holds leaves the file in place
// (same inode, no temporary left); any other content, even of the same
// size, replaces it. Both the update and the write modes.
TEST_F(ExclusiveFileTest, CommitOfUnchangedContentKeepsTheFile) {
    // "servers v1" and "servers v2" are both 10 bytes, so only the byte comparison tells them
    // apart; the 19-byte text already fails on size.
    struct Case {
        int32_t mode;
        std::string content;
        bool replaced;
    } cases[] = {
        {EXCLUSIVE_UPDATE, "servers v1", false},
        {EXCLUSIVE_WRITE, "servers v1", false},
        {EXCLUSIVE_UPDATE, "servers v2", true},
        {EXCLUSIVE_WRITE, "servers v2", true},
        {EXCLUSIVE_WRITE, "servers v1 and more", true},
        {EXCLUSIVE_UPDATE, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content + " mode " + std::to_string(c.mode));
        put("servers v1");
        ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
        struct stat before, after;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        ExclusiveFile *f = ExclusiveFileOpen(path_.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        if (c.content.empty()) {
            // A write of 0 bytes still begins new content, and at position 0 nothing is copied
            // from the original, so the commit stores an empty file.
            ASSERT_EQ(ExclusiveFileWrite(f, "", 0), 0);
        } else {
            ASSERT_EQ(ExclusiveFileWrite(f, c.content.data(), (int32_t)c.content.size()), (int32_t)c.content.size());
        }
        ASSERT_EQ(ExclusiveFileCommit(f), 0);
        EXPECT_EQ(get(), c.content);
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        // The replacement is created while the old file still exists, so the two cannot share an
        // inode number.
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);
    }
}

// Small new content stays in memory until the commit: an unchanged file is
// kept without any temporary file (here "<path>.new" cannot be created at
// all), while changed content still goes through it.
TEST_F(ExclusiveFileTest, UnchangedSmallContentNeedsNoTemporaryFile) {
    put("servers v1");
    // A directory of that name makes the open of the temporary file for writing fail.
    ASSERT_EQ(mkdir((path_ + ".new").c_str(), 0700), 0);
    struct Case {
        int32_t mode;
        const char *content;
        int32_t commit;
    } cases[] = {
        {EXCLUSIVE_UPDATE, "servers v1", 0},
        {EXCLUSIVE_WRITE, "servers v1", 0},
        {EXCLUSIVE_UPDATE, "servers v2", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.content) + " mode " + std::to_string(c.mode));
        ExclusiveFile *f = ExclusiveFileOpen(path_.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ExclusiveFileWrite(f, c.content, (int32_t)strlen(c.content)), (int32_t)strlen(c.content));
        EXPECT_EQ(ExclusiveFileCommit(f), c.commit);
        // The failing commit gives up before the rename, so the old content stays in all three
        // cases.
        EXPECT_EQ(get(), "servers v1");
    }
    ASSERT_EQ(rmdir((path_ + ".new").c_str()), 0);
}

TEST_F(ExclusiveFileTest, AtomicReplaceWithoutALock) {
    put("old");
    // The temporary file starts out private to the user; 0755 is set on it before the rename, so
    // the name path_ never shows the new bytes with other permissions.
    ASSERT_EQ(AtomicFileReplace(path_.c_str(), "library bytes", 13, 0755), 0);
    EXPECT_EQ(get(), "library bytes");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(access((path_ + ".lock").c_str(), F_OK), 0);
    EXPECT_EQ(AtomicFileReplace((dir_ + "/missing/x").c_str(), "x", 1, 0644), -1);
    std::string listing;
    // ls -A lists dot files too, so a single name in the output rules out both a lock file and a
    // temporary.
    FILE *p = popen(("ls -A '" + dir_ + "'").c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, p)) listing += buf;
    pclose(p);
    EXPECT_EQ(listing, "servers.dat\n");  // no temporary left behind
}

TEST_F(ExclusiveFileTest, SecondOpenInTheSameProcessFailsAtOnce) {
    put("data");
    ExclusiveFile *held = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_READ);
    ASSERT_NE(held, nullptr);
    // Even a reader takes the exclusive lock, so the held read handle shuts out further readers as
    // well as writers.
    for (int mode : {EXCLUSIVE_READ, EXCLUSIVE_UPDATE, EXCLUSIVE_UPDATE_CREATE, EXCLUSIVE_WRITE}) {
        errno = 0;
        EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EWOULDBLOCK) << mode;
    }
    ExclusiveFileClose(held);
    // The ".lock" file still exists here; it is the flock on it that counts, and closing the
    // handle dropped that.
    ExclusiveFile *again = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE);
    EXPECT_NE(again, nullptr);
    ExclusiveFileClose(again);
}

TEST_F(ExclusiveFileTest, AnotherProcessHoldingTheFileMakesOpensFailWithoutWaiting) {
    put("original");
    // The child reports on ready once it has tried to open the file, then keeps its handle until a
    // byte arrives on release. This fixes the order without sleeps.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ExclusiveFile *f = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE);
        char c = f ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) != 1) _exit(3);
        ExclusiveFileClose(f);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_READ), nullptr);
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE), nullptr);
    EXPECT_EQ(ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE_CREATE), nullptr);
    EXPECT_EQ(ExclusiveFileReplace(path_.c_str(), "changed", 7, 0), -1);
    uint8_t *data = nullptr;
    int64_t len = 0;
    // The outputs are cleared before the open, so a failed call leaves nothing to free.
    EXPECT_EQ(ExclusiveFileReadAll(path_.c_str(), 1024, &data, &len, 0), -1);
    EXPECT_EQ(get(), "original");

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int st = 0;
    // The child closes its handle before it exits. Waiting for that exit matters, because the next
    // read does not wait for the lock.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_EQ(ExclusiveFileReadAll(path_.c_str(), 1024, &data, &len, 0), 0);
    EXPECT_EQ(std::string((char *)data, (size_t)len), "original");
    free(data);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A writer killed at a random moment leaves the old or the new content.
TEST_F(ExclusiveFileTest, KilledWriterLeavesOldOrNewContent) {
    // Both contents exceed the 1 MiB kept in memory, so they go to the temporary file and are
    // rewritten even when equal to the file. Different lengths, letters and last bytes make a cut
    // or mixed file match neither.
    std::string a(3 << 20, 'A'), b(2 << 20, 'B');
    a.back() = 'a';
    b.back() = 'b';
    ASSERT_EQ(ExclusiveFileReplace(path_.c_str(), a.data(), (int64_t)a.size(), 0), 0);
    // The fixed seed repeats the delays, though the point each kill hits still depends on
    // scheduling.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) {
                const std::string &s = (i % 2) ? a : b;
                ExclusiveFileReplace(path_.c_str(), s.data(), (int64_t)s.size(), EXCLUSIVE_WAIT);
            }
        }
        // The delay runs from 1 ms to just under 31 ms.
        usleep(1000 + rng() % 30000);
        kill(pid, SIGKILL);
        int st = 0;
        // Once the child is reaped its descriptors are closed and its lock is gone, so the final
        // replace can do without EXCLUSIVE_WAIT.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        std::string now = get();
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": torn file of " << now.size() << " bytes";
    }
    // The stale temporary file of a killed writer does not get in the way.
    EXPECT_EQ(ExclusiveFileReplace(path_.c_str(), "ok", 2, 0), 0);
    EXPECT_EQ(get(), "ok");
}

TEST_F(ExclusiveFileTest, WaitingOpenGetsTheLockWhenReleased) {
    put("x");
    // Fork before taking the lock: a child must not inherit the lock's
    // open file description.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        // The child holds back until the parent has the lock; otherwise it could replace the file
        // first.
        if (read(go[0], &c, 1) != 1) _exit(2);
        int rc = ExclusiveFileReplace(path_.c_str(), "child", 5, EXCLUSIVE_WAIT);
        _exit(rc == 0 ? 0 : 1);
    }
    ExclusiveFile *held = ExclusiveFileOpen(path_.c_str(), EXCLUSIVE_UPDATE);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // Gives the child time to reach the lock. Were it not held off, "child" would show up in the
    // next check; a slow child cannot make that check fail.
    usleep(100000);
    EXPECT_EQ(get(), "x");
    ExclusiveFileClose(held);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(get(), "child");
    close(go[0]);
    close(go[1]);
}

}  // namespace
