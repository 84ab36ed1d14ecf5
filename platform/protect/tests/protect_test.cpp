/*
** Tests of password protection at rest: sealing and opening, the key
** file's location, creation mode and race-free creation, and clean
** rejection of texts sealed under another key or damaged.
*/
#include "protect/AGProtect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises the sealing functions against real key files on disk, giving each test a fresh
// temporary directory and pointing the environment variables that decide the key's location into
// it. The library keeps its cached key, last problem and unopened texts for the whole process, so
// tests run together share that state. They stay independent because the cache and the record of
// unopened texts go by key path: a text left sealed in one test doesn't stop the next from
// creating its key. SetUp clears the stronger overrides again, since TearDown only deletes the
// directory.
class ProtectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane-protect-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        unsetenv("CORVANE_KEY_FILE");
        unsetenv("XDG_CONFIG_HOME");
        setenv("CORVANE_CONFIG_DIR", (dir + "/config").c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Takes ownership of a malloc'd result and frees it. NULL becomes "<null>", so a failed call
    // can't pass for an empty password in a comparison.
    static std::string take(char *s)
    {
        std::string out = s ? s : "<null>";
        free(s);
        return out;
    }
    std::string dir;
};

TEST_F(ProtectTest, RoundTripCreatesPrivateKeyFile)
{
    const char *key = "/config/protect.key";
    struct stat st;
    ASSERT_NE(stat((dir + key).c_str(), &st), 0);

    char *sealed = AGProtectText("s3cret pass");
    ASSERT_NE(sealed, nullptr);
    EXPECT_TRUE(AGProtectIsProtected(sealed));
    EXPECT_EQ(strstr(sealed, "s3cret"), nullptr);
    EXPECT_EQ(take(AGUnprotectText(sealed)), "s3cret pass");

    ASSERT_EQ(stat((dir + key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 32 is crypto_secretbox_KEYBYTES, the only size the loader accepts.
    EXPECT_EQ(st.st_size, 32);

    /* Two seals of the same text differ (fresh nonce) and both open. */
    char *again = AGProtectText("s3cret pass");
    EXPECT_STRNE(sealed, again);
    EXPECT_EQ(take(AGUnprotectText(again)), "s3cret pass");
    free(again);
    free(sealed);

    // An empty password still seals to a full box, 24 nonce bytes plus 16 MAC bytes, so it must
    // come back as "" and not as a failure.
    char *empty = AGProtectText("");
    EXPECT_EQ(take(AGUnprotectText(empty)), "");
    free(empty);
}

TEST_F(ProtectTest, KeyFileLocationPrecedence)
{
    EXPECT_EQ(take(AGProtectKeyFilePath()), dir + "/config/protect.key");
    // Each step changes one variable and expects the path to move. CORVANE_CONFIG_DIR has to go
    // first because it outranks XDG_CONFIG_HOME.
    unsetenv("CORVANE_CONFIG_DIR");
    EXPECT_EQ(take(AGProtectKeyFilePath()),
              dir + "/home/.config/corvane/protect.key");
    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    EXPECT_EQ(take(AGProtectKeyFilePath()), dir + "/xdg/corvane/protect.key");
    setenv("CORVANE_KEY_FILE", (dir + "/k/my.key").c_str(), 1);
    EXPECT_EQ(take(AGProtectKeyFilePath()), dir + "/k/my.key");

    /* The redirected key file is created where it is asked for. */
    free(AGProtectText("x"));
    struct stat st;
    // The directory k did not exist before, so this also shows that sealing creates missing
    // parents.
    EXPECT_EQ(stat((dir + "/k/my.key").c_str(), &st), 0);
}

TEST_F(ProtectTest, OtherKeyAndDamagedTextsOpenAsNothing)
{
    char *sealed = AGProtectText("hunter2");
    ASSERT_NE(sealed, nullptr);
    std::string text = sealed;
    free(sealed);

    const std::string marker = AG_PROTECT_MARKER;
    std::string flipped = text;
    // The first 32 Base64 characters hold the 24-byte nonce, so character 10 alters the nonce. The
    // text still decodes to full length and only the MAC check can reject it.
    flipped[marker.size() + 10] = flipped[marker.size() + 10] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        flipped,                                  /* tampered */
        text.substr(0, text.size() - 4),          /* truncated */
        marker,                                   /* marker only */
        marker + "!!!!",                          /* not Base64 */
        marker + "AAAA",                          /* shorter than a box */
        "aHVudGVyMg==",                           /* plain Base64 */
    };
    // The cases stop at different checks. "hunter2" makes a 47-byte box in 64 characters; cut to
    // 60 it decodes to 45 bytes, still above the 40-byte minimum, and fails authentication. "AAAA"
    // gives 3 bytes and is refused before the key is read.
    for (const std::string &c : cases)
        EXPECT_EQ(AGUnprotectText(c.c_str()), nullptr) << c;
    EXPECT_EQ(AGUnprotectText(nullptr), nullptr);
    EXPECT_EQ(AGProtectText(nullptr), nullptr);

    /* Another user's key: a different key file. */
    setenv("CORVANE_KEY_FILE", (dir + "/other.key").c_str(), 1);
    // Nothing exists at this path and opening never creates a key, so the text stays sealed.
    EXPECT_EQ(AGUnprotectText(text.c_str()), nullptr);
    unsetenv("CORVANE_KEY_FILE");
    EXPECT_EQ(take(AGUnprotectText(text.c_str())), "hunter2");
}

TEST_F(ProtectTest, DamagedKeyFileIsLeftAlone)
{
    std::string key = dir + "/bad.key";
    {
        std::ofstream f(key);
        f << "short";
    }
    setenv("CORVANE_KEY_FILE", key.c_str(), 1);
    // Only a missing key file leads to creation; a wrong size ends the attempt at once, leaving
    // the 5 bytes in place.
    EXPECT_EQ(AGProtectText("pw"), nullptr);
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
}

TEST_F(ProtectTest, ConcurrentFirstUseAgreesOnOneKey)
{
    /* Several processes race to create the key; every text any of them
    ** sealed must open with the key that remains. */
    constexpr int kChildren = 8;
    int fds[kChildren][2];
    pid_t pids[kChildren];
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_EQ(pipe(fds[i]), 0);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            close(fds[i][0]);
            char *s = AGProtectText("shared");
            if (s && write(fds[i][1], s, strlen(s)) < 0)
                _exit(2);
            // _exit keeps the child from running the test program's exit handlers or flushing
            // output buffers inherited from the parent.
            _exit(s ? 0 : 1);
        }
        // Closed before the next fork, so no later child inherits this write end. Otherwise the
        // read loop below would not see end of file until those children had exited too.
        close(fds[i][1]);
    }
    std::set<std::string> opened;
    for (int i = 0; i < kChildren; ++i) {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[i][0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(fds[i][0]);
        int status = 0;
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        opened.insert(take(AGUnprotectText(text.c_str())));
    }
    // The set collapses equal results, so a single text sealed under a losing key would add
    // "<null>" and break the comparison.
    EXPECT_EQ(opened, std::set<std::string>{"shared"});

    /* No temporary files stay behind. */
    std::string cmd = "test $(ls -A '" + dir + "/config' | wc -l) -eq 1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace

/* Every way the key file can be unusable: the sealed text stays unopened,
** the reason names the key file, no new key replaces it while sealed
** texts are waiting for it, and the right key opens the text again. */
TEST_F(ProtectTest, UnusableKeyKeepsSealedTextsOpenable)
{
    char *sealed = AGProtectText("hunter2");
    ASSERT_NE(sealed, nullptr);
    const std::string text = sealed;
    free(sealed);
    const std::string key = dir + "/config/protect.key";
    std::string right;
    {
        std::ifstream in(key, std::ios::binary);
        right.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(right.size(), 32u);

    // The key's place may hold a file, link, FIFO or directory, so both unlink and rmdir are tried
    // and a failure of either is ignored. The mode is set with chmod afterwards because the umask
    // could strip bits from the one given to open.
    auto putKey = [&](const std::string &bytes, mode_t mode) {
        unlink(key.c_str());
        rmdir(key.c_str());
        int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        ASSERT_EQ(chmod(key.c_str(), mode), 0);
    };
    std::string flipped = right;
    // One changed bit keeps the size and mode valid, so the key loads normally and the mismatch
    // shows only when the text is opened.
    flipped[3] ^= 0x01;
    const struct {
        const char *name;
        std::function<void()> make;
        int problem;
    } cases[] = {
        {"missing", [&] { unlink(key.c_str()); }, AG_PROTECT_KEY_MISSING},
        {"empty", [&] { putKey("", 0600); }, AG_PROTECT_KEY_DAMAGED},
        {"cut", [&] { putKey(right.substr(0, 16), 0600); }, AG_PROTECT_KEY_DAMAGED},
        {"longer", [&] { putKey(right + "x", 0600); }, AG_PROTECT_KEY_DAMAGED},
        {"another key", [&] { putKey(flipped, 0600); }, AG_PROTECT_KEY_WRONG},
        {"readable by others", [&] { putKey(right, 0644); }, AG_PROTECT_KEY_INSECURE},
        {"readable by the group", [&] { putKey(right, 0640); }, AG_PROTECT_KEY_INSECURE},
        {"a directory", [&] { unlink(key.c_str()); mkdir(key.c_str(), 0700); }, AG_PROTECT_KEY_UNREADABLE},
        {"a FIFO", [&] { unlink(key.c_str()); mkfifo(key.c_str(), 0600); }, AG_PROTECT_KEY_UNREADABLE},
        {"/dev/zero", [&] { unlink(key.c_str()); symlink("/dev/zero", key.c_str()); }, AG_PROTECT_KEY_UNREADABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        struct stat before;
        // lstat looks at the link itself, so the /dev/zero case compares the symlink and not the
        // device behind it.
        bool existed = lstat(key.c_str(), &before) == 0;
        // This must come before the AGProtectText call below: the failed opening records the key
        // path, and that record is what prevents a new key in the "missing" case.
        EXPECT_EQ(AGUnprotectText(text.c_str()), nullptr);
        EXPECT_EQ(AGProtectKeyProblem(), c.problem);
        std::string why = take(AGProtectDescribeKeyProblem());
        EXPECT_NE(why.find(key), std::string::npos) << why;
        /* No key is made behind the user's back, and a present one is
        ** left as it is. */
        char *other = AGProtectText("new");
        // A wrong key is still a well-formed key file, so sealing with it can succeed; the other
        // cases leave no usable key.
        if (c.problem != AG_PROTECT_KEY_WRONG) {
            EXPECT_EQ(other, nullptr);
        }
        free(other);
        struct stat after;
        EXPECT_EQ(lstat(key.c_str(), &after) == 0, existed);
        if (existed) {
            // An unchanged inode shows that the entry was not swapped for a new file.
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        unlink(key.c_str());
        rmdir(key.c_str());
        putKey(right, 0600);
        EXPECT_EQ(take(AGUnprotectText(text.c_str())), "hunter2");
    }
    // The count only grows; opening the text successfully later does not lower it.
    EXPECT_GT(AGProtectUnopenedCount(), 0);
}
