/*
** Tests of the registry stand-in: keys and values, bounded text reads,
** concurrent writers in separate processes, and the corvane-reg tool.
*/
#include "registry/Registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises the registry API and the command line tool against a throwaway store, one fresh
// temporary directory per test. SetUp points CORVANE_REGISTRY at a file that does not exist yet;
// the API reads the variable when it opens a key by hive, and the tool and forked children inherit
// it, so all of them meet in the same store. Tests mostly write through one path and check through
// another: a second spelling, a second process, a plain SQLite connection or the tool's output.
// The library's kept connection outlives a test, and the next test's new path makes the library
// drop it.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-reg-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The sub directory is left uncreated on purpose: the first write has to make the parent
        // directories as well as the file, and a test can tell from its absence that reads made
        // nothing.
        store_ = dir_ + "/sub/registry.db";
        // This variable wins over CORVANE_CONFIG_DIR, XDG_CONFIG_HOME and HOME in the library's
        // path search, so the user's own store stays out of the tests. It must be set before the
        // first registry call of the test.
        setenv("CORVANE_REGISTRY", store_.c_str(), 1);
    }
    void TearDown() override {
        // Removing the whole directory also takes the -wal and -shm files that SQLite keeps beside
        // the store.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("CORVANE_REGISTRY");
    }

    // Returns a handle with read and write access that the caller must close. A failure is only
    // recorded, not fatal, and then the result is null.
    RegistryKey *create(const char *path) {
        RegistryKey *k = nullptr;
        EXPECT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, path, &k, nullptr), REG_OK);
        return k;
    }

    // The arguments go through the shell as they are, so callers put key paths in single quotes to
    // keep the backslashes. Error output is merged into the result, and *status is the exit code,
    // or -1 when the tool did not exit normally.
    std::string run(const std::string &args, int *status) {
        std::string cmd = std::string("'") + CORVANE_REG_TOOL + "' " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // Closing comes only after the pipe is read to its end; closing earlier could kill a tool
        // that is still writing and spoil its exit status.
        int st = pclose(p);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }

    std::string dir_, store_;
};

TEST_F(RegistryTest, MissingStoreReadsNothingAndCreatesNothing) {
    RegistryKey *k = nullptr;
    EXPECT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k),
              REG_ERR_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // Deleting is a write, and opening for a write would create the store. RegistryDeleteKey
    // therefore looks for the file first, which is what the access check below confirms.
    EXPECT_EQ(RegistryDeleteKey(HKEY_CURRENT_USER, "Software"), REG_ERR_NOT_FOUND);
    EXPECT_NE(access(store_.c_str(), F_OK), 0);
}

TEST_F(RegistryTest, CorruptStoreFailsCleanly) {
    // SQLite opens a file lazily, so random bytes are accepted by the open itself and rejected
    // only by the first query. The library runs such a probe while opening, which turns the damage
    // into an error instead of a missing key.
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/sub' && head -c 8192 /dev/urandom > '" + store_ + "'").c_str()), 0);
    RegistryKey *k = nullptr;
    EXPECT_NE(RegistryOpenKey(HKEY_CURRENT_USER, "Software", REG_ACCESS_READ, &k), REG_OK);
    EXPECT_EQ(k, nullptr);
    // A write goes through the same probe before it tries to make the schema, so the damaged file
    // is not taken for an empty store. The handle is set to null before anything can fail.
    EXPECT_NE(RegistryCreateKey(HKEY_CURRENT_USER, "Software", &k, nullptr), REG_OK);
    EXPECT_EQ(k, nullptr);
}

TEST_F(RegistryTest, KeysAndValuesRoundTripCaseInsensitively) {
    AGBool created = FALSE;
    RegistryKey *k = nullptr;
    // All four levels are inserted in one transaction, and created becomes true as soon as one
    // part of the path had to be added.
    ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane\\Servers\\Default", &k, &created),
              REG_OK);
    EXPECT_TRUE(created);
    const uint8_t bin[] = {1, 0, 0, 0, 9};
    EXPECT_EQ(RegistrySetValue(k, "Blob", REG_BINARY, bin, 5), REG_OK);
    EXPECT_EQ(RegistryWriteText(k, nullptr, "default text"), REG_OK);
    EXPECT_EQ(RegistryWriteDword(k, "Count", 3), REG_OK);
    RegistryCloseKey(k);

    // Every part is found under NOCASE collation, so nothing is inserted and created is reset to
    // false.
    ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "software\\CORVANE\\servers\\default", &k, &created),
              REG_OK);
    EXPECT_FALSE(created);
    RegistryCloseKey(k);

    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "SOFTWARE\\corvane\\Servers\\DEFAULT", REG_ACCESS_READ, &k),
              REG_OK);
    int32_t type = 0, size = 0;
    // Without a data buffer the query reports only type and length, which lets a caller size its
    // buffer first.
    EXPECT_EQ(RegistryQueryValue(k, "blob", &type, nullptr, &size), REG_OK);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 5);
    uint8_t small[4];
    size = 4;
    // Four bytes offered for a five byte value: nothing is copied, and size changes from the
    // capacity to the length needed.
    EXPECT_EQ(RegistryQueryValue(k, "BLOB", &type, small, &size), REG_ERR_MORE_DATA);
    EXPECT_EQ(size, 5);
    uint8_t buf[8] = {};
    size = 8;
    EXPECT_EQ(RegistryQueryValue(k, "Blob", &type, buf, &size), REG_OK);
    EXPECT_EQ(memcmp(buf, bin, 5), 0);
    char *text = nullptr;
    // An empty name and a null name mean the same default value, so this reads what was written
    // with nullptr above.
    EXPECT_EQ(RegistryReadText(k, "", 260, &text), REG_OK);
    EXPECT_STREQ(text, "default text");
    free(text);
    // A read-only key refuses writes.
    EXPECT_EQ(RegistryWriteDword(k, "Count", 4), REG_ERR_ACCESS);

    // Enumeration is sorted, the default value first.
    char *name = nullptr;
    ASSERT_EQ(RegistryEnumValue(k, 0, &name, &type, nullptr, nullptr), REG_OK);
    EXPECT_STREQ(name, "");
    free(name);
    ASSERT_EQ(RegistryEnumValue(k, 1, &name, nullptr, nullptr, nullptr), REG_OK);
    EXPECT_STREQ(name, "Blob");
    free(name);
    // The key holds three values, in the order default, Blob, Count at indexes 0 to 2, so index 3
    // is the first past the end.
    EXPECT_EQ(RegistryEnumValue(k, 3, &name, nullptr, nullptr, nullptr), REG_ERR_NO_MORE_ITEMS);
    RegistryCloseKey(k);

    // Deleting a key removes its subtree; the parent stays.
    EXPECT_EQ(RegistryDeleteKey(HKEY_CURRENT_USER, "Software\\Corvane\\Servers"), REG_OK);
    EXPECT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane\\Servers\\Default", REG_ACCESS_READ, &k),
              REG_ERR_NOT_FOUND);
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k), REG_OK);
    // Servers was the only subkey of Corvane, so its removal leaves nothing to enumerate.
    EXPECT_EQ(RegistryEnumKey(k, 0, &name), REG_ERR_NO_MORE_ITEMS);
    RegistryCloseKey(k);
    // Hives are separate trees.
    EXPECT_EQ(RegistryOpenKey(HKEY_LOCAL_MACHINE, "Software\\Corvane", REG_ACCESS_READ, &k), REG_ERR_NOT_FOUND);
    // An empty path means the hive itself, which must stay because its row is a fixed root of the
    // tree; the refusal comes before the store is opened.
    EXPECT_EQ(RegistryDeleteKey(HKEY_CURRENT_USER, ""), REG_ERR_ACCESS);
}

// Writing what is stored already commits no change (another connection's
// data version stays); any difference in data, type or the spelling of the
// name is written.
TEST_F(RegistryTest, RewritingTheStoredValueChangesNothing) {
    RegistryKey *k = create("Software\\Corvane");
    ASSERT_NE(k, nullptr);
    const uint8_t four[] = {3, 0, 0, 0};
    ASSERT_EQ(RegistryWriteDword(k, "Count", 3), REG_OK);
    ASSERT_EQ(RegistryWriteText(k, "Name", "palm"), REG_OK);
    // Null data is accepted only with size 0. The value is stored as an empty blob and still
    // counts as present.
    ASSERT_EQ(RegistrySetValue(k, "Empty", REG_SZ, nullptr, 0), REG_OK);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // SQLite's data_version changes for a connection when a different connection commits a change,
    // and its numbers compare only within one connection. That is why the other connection stays
    // open for the whole test. Failure gives -1, which the check on the first reading catches.
    auto version = [&] {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(other, "PRAGMA data_version", -1, &st, nullptr);
        long v = sqlite3_step(st) == SQLITE_ROW ? long(sqlite3_column_int64(st, 0)) : -1;
        sqlite3_finalize(st);
        return v;
    };
    long before = version();
    ASSERT_GE(before, 0);
    EXPECT_EQ(RegistryWriteDword(k, "Count", 3), REG_OK);
    EXPECT_EQ(RegistryWriteText(k, "Name", "palm"), REG_OK);
    EXPECT_EQ(RegistrySetValue(k, "Empty", REG_SZ, nullptr, 0), REG_OK);
    // The three rewrites still ran their transactions, but RegistrySetValue found name, type, size
    // and bytes equal and returned before the INSERT, so the commits changed no page.
    EXPECT_EQ(version(), before) << "an unchanged value was written again";

    // The entries build on each other, so their order matters. The first changes Count from 3 to
    // 4, the second keeps those bytes and changes only the type, the third changes only the
    // spelling of Name (5 bytes with the terminator), and the last grows Empty from 0 to 1 byte.
    struct Change {
        const char *name;
        int32_t type;
        const uint8_t *data;
        int32_t size;
    } changes[] = {{"Count", REG_DWORD, (const uint8_t *)"\4\0\0\0", 4},
                   {"Count", REG_BINARY, (const uint8_t *)"\4\0\0\0", 4},
                   {"NAME", REG_SZ, (const uint8_t *)"palm", 5},
                   {"Empty", REG_SZ, four, 1}};
    for (const Change &c : changes) {
        // The version is read again for each entry, since the write before it has already moved
        // the number.
        long was = version();
        EXPECT_EQ(RegistrySetValue(k, c.name, c.type, c.data, c.size), REG_OK) << c.name;
        EXPECT_NE(version(), was) << c.name << " type " << c.type;
        int32_t type = 0, size = 8;
        uint8_t got[8] = {};
        EXPECT_EQ(RegistryQueryValue(k, c.name, &type, got, &size), REG_OK);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(memcmp(got, c.data, (size_t)c.size), 0) << c.name;
    }
    char *name = nullptr;
    // Case-insensitive order gives Count, Empty, NAME, so index 2 is the respelled value. The
    // replace took over the old row, so there is no second entry for Name.
    ASSERT_EQ(RegistryEnumValue(k, 2, &name, nullptr, nullptr, nullptr), REG_OK);
    EXPECT_STREQ(name, "NAME") << "the new spelling is kept";
    free(name);
    sqlite3_close(other);
    RegistryCloseKey(k);
}

TEST_F(RegistryTest, WritesToAKeyRemovedMeanwhileFail) {
    RegistryKey *k = create("Software\\Gone");
    ASSERT_EQ(RegistryDeleteKey(HKEY_CURRENT_USER, "Software\\Gone"), REG_OK);
    // The handle holds only the store path and the row id, so it does not notice the deletion. The
    // write looks the key up again inside its own transaction; without that, it would leave a
    // value belonging to no key.
    EXPECT_EQ(RegistryWriteDword(k, "x", 1), REG_ERR_NOT_FOUND);
    uint32_t v = 0;
    EXPECT_EQ(RegistryReadDword(k, "x", &v), REG_ERR_NOT_FOUND);
    // Closing frees only memory and does not touch the store, so it is still due after the key is
    // gone.
    RegistryCloseKey(k);
}

TEST_F(RegistryTest, TextReadsAreTerminatedAndBounded) {
    RegistryKey *k = create("Software\\Corvane");
    const uint8_t unterminated[] = {'a', 'b', 'c'};
    // Three bytes without a terminator. RegistryReadText allocates one zeroed byte more than it
    // copies, so the result ends properly whatever was stored.
    ASSERT_EQ(RegistrySetValue(k, "NoNul", REG_SZ, unterminated, 3), REG_OK);
    std::string big(100000, 'x');
    ASSERT_EQ(RegistrySetValue(k, "Big", REG_SZ, (const uint8_t *)big.data(), (int32_t)big.size()), REG_OK);
    ASSERT_EQ(RegistrySetValue(k, "Empty", REG_SZ, nullptr, 0), REG_OK);
    const uint8_t inner[] = {'h', 'i', 0, 'x', 'y'};
    ASSERT_EQ(RegistrySetValue(k, "Inner", REG_BINARY, inner, 5), REG_OK);

    char *t = nullptr;
    ASSERT_EQ(RegistryReadText(k, "NoNul", 260, &t), REG_OK);
    EXPECT_STREQ(t, "abc");
    free(t);
    // Of 100000 bytes, 259 are kept and the buffer is 260 bytes: the limit counts characters
    // without the terminator, and cutting is not an error.
    ASSERT_EQ(RegistryReadText(k, "Big", 259, &t), REG_OK);
    EXPECT_EQ(strlen(t), 259u);
    free(t);
    ASSERT_EQ(RegistryReadText(k, "Empty", 260, &t), REG_OK);
    EXPECT_STREQ(t, "");
    free(t);
    // All five bytes are copied, but a C string ends at the stored zero, so only "hi" is seen. The
    // binary type does not matter, because the text read ignores the type.
    ASSERT_EQ(RegistryReadText(k, "Inner", 260, &t), REG_OK);
    EXPECT_STREQ(t, "hi");
    free(t);
    EXPECT_EQ(RegistryReadText(k, "Missing", 260, &t), REG_ERR_NOT_FOUND);
    EXPECT_EQ(t, nullptr);
    RegistryCloseKey(k);
}

TEST_F(RegistryTest, DwordReadsKeepTheUnstoredHighBytes) {
    RegistryKey *k = create("Software\\Corvane");
    const uint8_t two[] = {0x34, 0x12};
    const uint8_t eight[8] = {1};
    ASSERT_EQ(RegistrySetValue(k, "Short", REG_BINARY, two, 2), REG_OK);
    ASSERT_EQ(RegistrySetValue(k, "Long", REG_BINARY, eight, 8), REG_OK);
    ASSERT_EQ(RegistryWriteDword(k, "Full", 0xA1B2C3D4u), REG_OK);
    // Stored bytes replace the low bytes of the caller's variable and the rest keep the preset.
    // The bytes 34 12 over 0xFFFFFFFF give 0xFFFF1234. Eight bytes are refused before the variable
    // is touched, so 7 stays, and a missing value leaves the preset too, so it can serve as a
    // default.
    struct {
        const char *name;
        uint32_t preset;
        int32_t rc;
        uint32_t expect;
    } cases[] = {
        {"Short", 0, REG_OK, 0x1234},
        {"Short", 0xFFFFFFFFu, REG_OK, 0xFFFF1234u},
        {"Long", 7, REG_ERR_MORE_DATA, 7},
        {"Full", 0, REG_OK, 0xA1B2C3D4u},
        {"Missing", 0xFFFFFFFFu, REG_ERR_NOT_FOUND, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        uint32_t v = c.preset;
        EXPECT_EQ(RegistryReadDword(k, c.name, &v), c.rc) << c.name;
        EXPECT_EQ(v, c.expect) << c.name << " preset " << c.preset;
    }
    RegistryCloseKey(k);
}

TEST_F(RegistryTest, KeyNamesParse) {
    RegistryHive hive;
    const char *path;
    ASSERT_EQ(RegistryParseKeyName("HKCU\\Software\\Corvane", &hive, &path), REG_OK);
    EXPECT_EQ(hive, HKEY_CURRENT_USER);
    EXPECT_STREQ(path, "Software\\Corvane");
    // With no backslash after the hive, path points at the terminating zero of the argument, hence
    // the empty string. It points into the caller's text and must not be freed.
    ASSERT_EQ(RegistryParseKeyName("hkey_local_machine", &hive, &path), REG_OK);
    EXPECT_EQ(hive, HKEY_LOCAL_MACHINE);
    EXPECT_STREQ(path, "");
    // HKCU matches as a prefix, but the next character is neither the end nor a backslash, so the
    // name is refused.
    EXPECT_EQ(RegistryParseKeyName("HKCUX\\Software", &hive, &path), REG_ERR_INVALID);
    EXPECT_EQ(RegistryParseKeyName("Software", &hive, &path), REG_ERR_INVALID);
    std::string longPart(300, 'k');
    RegistryKey *k = nullptr;
    // The length limit applies to a single path part and is checked while splitting, before the
    // store is opened or created.
    EXPECT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, longPart.c_str(), &k, nullptr), REG_ERR_INVALID);
}

// Two processes write disjoint values into the same key, each also
// rewriting one shared value and reading its own back; nothing is lost.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNoValue) {
    const int kPerProcess = 150;
    // The key is made before the forks, so the children only have to open it.
    RegistryCloseKey(create("Software\\Corvane"));
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        // The library's fork handlers close the kept connection before the fork, because a SQLite
        // connection must not be carried into a child. Parent and children then open their own.
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            // A failed expectation in the child would be recorded only in the child's copy of the
            // test state, so failures are counted and passed on through the exit code.
            int bad = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                RegistryKey *k = nullptr;
                if (RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_WRITE | REG_ACCESS_READ, &k) !=
                    REG_OK) {
                    bad++;
                    continue;
                }
                char name[32];
                snprintf(name, sizeof name, "p%d-%d", p, i);
                if (RegistryWriteDword(k, name, (uint32_t)i) != REG_OK) bad++;
                // Both processes fight over this one value. It ends as the final write of one of
                // them, 149 from process 0 or 1149 from process 1.
                if (RegistryWriteDword(k, "Shared", (uint32_t)(p * 1000 + i)) != REG_OK) bad++;
                uint32_t back = 0xFFFFFFFFu;
                if (RegistryReadDword(k, name, &back) != REG_OK || back != (uint32_t)i) bad++;
                RegistryCloseKey(k);
            }
            // _exit skips the exit handlers and keeps the child from returning into the test
            // framework, where its TearDown would delete the store under the other process.
            _exit(bad ? 1 : 0);
        }
    }
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    RegistryKey *k = nullptr;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k), REG_OK);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kPerProcess; ++i) {
            char name[32];
            snprintf(name, sizeof name, "p%d-%d", p, i);
            // The preset lies outside the written range 0 to 149, so a read that stored nothing
            // could not pass for a match.
            uint32_t v = 0xFFFFFFFFu;
            ASSERT_EQ(RegistryReadDword(k, name, &v), REG_OK) << name;
            EXPECT_EQ(v, (uint32_t)i);
        }
    }
    uint32_t shared = 0;
    ASSERT_EQ(RegistryReadDword(k, "Shared", &shared), REG_OK);
    EXPECT_TRUE(shared == kPerProcess - 1 || shared == 1000 + kPerProcess - 1) << shared;
    RegistryCloseKey(k);
}

// The process keeps its connection between calls: what another process
// writes meanwhile is seen at once, and a store removed or replaced under
// it is not read through the old connection.
TEST_F(RegistryTest, KeptConnectionSeesOtherProcessesAndReplacedStores) {
    RegistryKey *k = create("Software\\Corvane");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(RegistryWriteDword(k, "Mine", 1), REG_OK);
    int st = 0;
    run("add 'HKCU\\Software\\Corvane' /v Theirs /t REG_DWORD /d 7", &st);
    ASSERT_EQ(st, 0);
    uint32_t v = 0;
    // Each call is a transaction of its own, so the kept connection holds no old snapshot that
    // could hide the tool's value.
    EXPECT_EQ(RegistryReadDword(k, "Theirs", &v), REG_OK);
    EXPECT_EQ(v, 7u);
    RegistryCloseKey(k);

    // Removed: nothing is found, and nothing is created by reading.
    ASSERT_EQ(system(("rm -f '" + store_ + "' '" + store_ + "-wal' '" + store_ + "-shm'").c_str()), 0);
    k = nullptr;
    // The library checks the path with stat on every open; finding no file, it closes the kept
    // connection, which would otherwise still read the deleted file.
    EXPECT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k), REG_ERR_NOT_FOUND);
    EXPECT_NE(access(store_.c_str(), F_OK), 0);

    // Replaced by a store another process made: its values, not the old ones.
    run("add 'HKCU\\Software\\Corvane' /v Theirs /t REG_DWORD /d 9", &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k), REG_OK);
    // Mine existed only in the removed store, so finding it here would mean that the old
    // connection was still in use.
    EXPECT_EQ(RegistryReadDword(k, "Mine", &v), REG_ERR_NOT_FOUND);
    EXPECT_EQ(RegistryReadDword(k, "Theirs", &v), REG_OK);
    EXPECT_EQ(v, 9u);
    RegistryCloseKey(k);

    // A child forked while the connection is open writes through its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RegistryKey *c = nullptr;
        int ok = RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &c, nullptr) == REG_OK &&
                 RegistryWriteDword(c, "Child", 3) == REG_OK;
        RegistryCloseKey(c);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The fork closed the parent's connection, so this call opens the store anew and sees what the
    // child committed.
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k), REG_OK);
    EXPECT_EQ(RegistryReadDword(k, "Child", &v), REG_OK);
    EXPECT_EQ(v, 3u);
    RegistryCloseKey(k);
}

TEST_F(RegistryTest, ToolAddsQueriesExportsImportsAndDeletes) {
    int st = 0;
    std::string out = run("--help", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Usage: corvane-reg"), std::string::npos);

    run("add 'HKCU\\Software\\Corvane' /v Home /d '/opt/corvane \"x\"'", &st);
    EXPECT_EQ(st, 0);
    run("add 'HKCU\\Software\\Corvane' /v SyncFreq /t REG_DWORD /d 0x2", &st);
    EXPECT_EQ(st, 0);
    // Switches are accepted with a dash as well as a slash, and binary data is given as pairs of
    // hex digits, here the bytes 1, 0, 0, 0.
    run("add 'HKCU\\Software\\Corvane' -v 'CorvaneLink Preferences' -t REG_BINARY -d 01000000", &st);
    EXPECT_EQ(st, 0);
    run("add 'HKCU\\Software\\Corvane\\Servers\\Default' /ve /d dflt", &st);
    EXPECT_EQ(st, 0);
    run("add 'HKCU\\Software\\Corvane' /v Bad /t REG_DWORD /d nine", &st);
    // Exit code 2 stands for bad usage, such as data that is not a number; a key or value that is
    // not found gives 1, as checked further down.
    EXPECT_EQ(st, 2);

    out = run("query 'HKCU\\Software\\Corvane' /v syncfreq", &st);
    EXPECT_EQ(st, 0);
    // The query asked for syncfreq, but the output shows the spelling that was stored.
    EXPECT_NE(out.find("SyncFreq    REG_DWORD    0x2"), std::string::npos) << out;
    out = run("query 'HKCU\\Software\\Corvane' /s", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Home    REG_SZ    /opt/corvane \"x\""), std::string::npos) << out;
    EXPECT_NE(out.find("HKEY_CURRENT_USER\\Software\\Corvane\\Servers\\Default"), std::string::npos) << out;
    EXPECT_NE(out.find("(Default)    REG_SZ    dflt"), std::string::npos) << out;

    RegistryKey *k = nullptr;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ | REG_ACCESS_WRITE, &k),
              REG_OK);
    const uint8_t qword[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegistrySetValue(k, "Big", 11, qword, 8), REG_OK);  // a type without a name of its own
    RegistryCloseKey(k);

    std::string file = dir_ + "/export.reg";
    run("export 'HKCU\\Software\\Corvane' '" + file + "'", &st);
    EXPECT_EQ(st, 0);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string exported = ss.str();
    EXPECT_NE(exported.find("\"Home\"=\"/opt/corvane \\\"x\\\"\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"SyncFreq\"=dword:00000002"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"CorvaneLink Preferences\"=hex:01,00,00,00"), std::string::npos) << exported;
    // A type without a keyword is exported by its number in hex, so 11 becomes b. The import below
    // has to turn it back into 11.
    EXPECT_NE(exported.find("\"Big\"=hex(b):01,02,03,04,05,06,07,08"), std::string::npos) << exported;

    // The whole key is removed first, so what is read after the import can come only from the
    // exported file.
    run("delete 'HKCU\\Software\\Corvane' /f", &st);
    EXPECT_EQ(st, 0);
    run("query 'HKCU\\Software\\Corvane'", &st);
    EXPECT_EQ(st, 1);
    run("import '" + file + "'", &st);
    EXPECT_EQ(st, 0);

    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &k), REG_OK);
    char *t = nullptr;
    ASSERT_EQ(RegistryReadText(k, "Home", 260, &t), REG_OK);
    EXPECT_STREQ(t, "/opt/corvane \"x\"");
    free(t);
    uint8_t prefs[4] = {};
    int32_t size = 4, type = 0;
    ASSERT_EQ(RegistryQueryValue(k, "CorvaneLink Preferences", &type, prefs, &size), REG_OK);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(prefs[0], 1);
    uint8_t big[8] = {};
    size = 8;
    ASSERT_EQ(RegistryQueryValue(k, "Big", &type, big, &size), REG_OK);
    EXPECT_EQ(type, 11);
    EXPECT_EQ(memcmp(big, qword, 8), 0);
    RegistryCloseKey(k);

    run("delete 'HKCU\\Software\\Corvane' /v Home", &st);
    EXPECT_EQ(st, 0);
    run("query 'HKCU\\Software\\Corvane' /v Home", &st);
    EXPECT_EQ(st, 1);
    run("frobnicate", &st);
    EXPECT_EQ(st, 2);
}

// The registry tool's switches in every written form: a value that starts
// with '/' or '-' stays a value, a path stays an argument, each command
// takes only its own switches.
TEST_F(RegistryTest, ToolSwitchesKeepTheirRegistryToolForms) {
    int st = 0;
    const std::string key = "'HKCU\\Software\\Corvane'";
    // The data begins with a slash like a switch, but it follows /D and is therefore taken as the
    // value.
    run("add " + key + " /V 'Secure CA File' /D /etc/corvane/ca.pem", &st);
    EXPECT_EQ(st, 0);
    run("add " + key + " -v Dash -d -x /F", &st);
    EXPECT_EQ(st, 0);
    run("add " + key + " --v Long --t REG_DWORD --d 7", &st);
    EXPECT_EQ(st, 0);
    std::string out = run("query " + key + " /S", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Secure CA File    REG_SZ    /etc/corvane/ca.pem"), std::string::npos) << out;
    EXPECT_NE(out.find("Dash    REG_SZ    -x"), std::string::npos) << out;
    EXPECT_NE(out.find("Long    REG_DWORD    0x7"), std::string::npos) << out;
    out = run("query " + key + " -VE", &st);
    EXPECT_EQ(st, 1) << out;  // no default value: not found, not bad usage

    const std::string file = dir_ + "/-dash.reg";
    // The double dash ends the switches, so the file path, which begins with a slash, is read as
    // an argument.
    run("export -- " + key + " '" + file + "'", &st);
    EXPECT_EQ(st, 0);
    run("delete " + key + " /f", &st);
    EXPECT_EQ(st, 0);
    run("import -- '" + file + "'", &st);
    EXPECT_EQ(st, 0);
    out = run("query " + key + " /v dash", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Dash    REG_SZ    -x"), std::string::npos) << out;

    // Each entry pairs a wrong command line with the start of the message it must give. The loop
    // also requires exit code 2 and the hint at --help.
    const struct {
        std::string args, says;
    } bad[] = {
        {"query " + key + " /v", "/v"},
        {"query " + key + " /v Dash /ve", "/v and /ve exclude each other"},
        {"query " + key + " /t REG_SZ", "unknown option /t"},
        {"add " + key + " /s", "unknown option /s"},
        {"delete " + key + " /va /v Dash", "/va excludes"},
        {"query " + key + " extra", "unexpected argument"},
        {"export " + key + " a b", "unexpected argument"},
        {"query " + key + " -x", "unknown option -x"},
        {"query", "a key name is needed"},
        {"", "no command given"},
    };
    for (const auto &c : bad) {
        out = run(c.args, &st);
        EXPECT_EQ(st, 2) << c.args << "\n" << out;
        EXPECT_NE(out.find("corvane-reg: " + c.says), std::string::npos) << c.args << "\n" << out;
        EXPECT_NE(out.find("--help\" for the usage"), std::string::npos) << c.args << "\n" << out;
    }
    // The quotes keep the shell from treating the question mark as a file name pattern.
    out = run("add " + key + " '/?'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Usage: corvane-reg add KEY"), std::string::npos) << out;
    EXPECT_NE(out.find("/d DATA"), std::string::npos) << out;
    out = run("--version", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out.rfind("corvane-reg ", 0), 0u) << out;
    // One of the wrong lines was a delete naming Dash, so finding Dash here shows that the
    // arguments are checked before the store is changed.
    out = run("query " + key + " /v Dash", &st);
    EXPECT_EQ(st, 0) << "no usage error changed the store: " << out;
}

TEST_F(RegistryTest, ToolWalksSubkeysAndClearsAllValues) {
    int st = 0;
    run("add 'HKCU\\A' /v one /d 1", &st);
    ASSERT_EQ(st, 0);
    run("add 'HKCU\\A\\B' /ve /d dflt", &st);
    ASSERT_EQ(st, 0);
    run("add 'HKCU\\A\\B\\C' /v x /d y", &st);
    ASSERT_EQ(st, 0);

    // Without /s the subkeys are named but their values are not shown.
    std::string out = run("query 'HKCU\\A'", &st);
    EXPECT_EQ(st, 0);
    // The whole output is compared, so it also proves that the deeper key C is not listed: only
    // direct subkeys are named.
    EXPECT_EQ(out, "HKEY_CURRENT_USER\\A\n    one    REG_SZ    1\n\nHKEY_CURRENT_USER\\A\\B\n") << out;

    // Export walks every level, each key after its parent.
    out = run("export 'HKCU\\A'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\A]\n\"one\"=\"1\"\n\n"
              "[HKEY_CURRENT_USER\\A\\B]\n@=\"dflt\"\n\n"
              "[HKEY_CURRENT_USER\\A\\B\\C]\n\"x\"=\"y\"\n\n")
        << out;

    // /va removes the values of the key itself and keeps its subkeys.
    run("add 'HKCU\\A' /v two /t REG_DWORD /d 2", &st);
    ASSERT_EQ(st, 0);
    run("delete 'HKCU\\A' /va", &st);
    EXPECT_EQ(st, 0);
    RegistryKey *k = nullptr;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "A", REG_ACCESS_READ, &k), REG_OK);
    char *name = nullptr;
    EXPECT_EQ(RegistryEnumValue(k, 0, &name, nullptr, nullptr, nullptr), REG_ERR_NO_MORE_ITEMS);
    RegistryCloseKey(k);
    // The value two levels down must survive, since /va clears one key and does not descend.
    out = run("query 'HKCU\\A\\B\\C' /v x", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("x    REG_SZ    y"), std::string::npos) << out;

    // A missing key is a failure, and nothing is written.
    out = run("export 'HKCU\\Nope'", &st);
    EXPECT_EQ(st, 1);
    // Output and errors arrive in one string, so equality also shows that no file header was
    // printed before the key was found missing.
    EXPECT_EQ(out, "corvane-reg: the key or value was not found\n");
}

}  // namespace
