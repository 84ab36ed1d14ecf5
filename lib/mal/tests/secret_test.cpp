// Secret memory: guarded blocks left out of core dumps, a release that
// takes any pointer, and the records that keep their secrets there.
#include "mal/AGBase64.h"
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGSecret.h"
#include "mal/AGServerConfig.h"

#include "dontdump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Secret, BlocksOfEverySizeAreGuardedZeroedAndLeftOutOfDumps)
{
    for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(4096), size_t(64 * 1024 - 1),
                        size_t(64 * 1024), size_t(3 * 1024 * 1024 + 7)}) {
        SCOPED_TRACE(size);
        auto *p = static_cast<unsigned char *>(AGSecretAlloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(AGSecretIsGuarded(p));
        EXPECT_TRUE(inDontDumpMemory(p));
        size_t n = size ? size : 1;
        EXPECT_TRUE(inDontDumpMemory(p + n - 1));
        bool zero = true;
        for (size_t i = 0; i < n; ++i)
            zero = zero && p[i] == 0;
        EXPECT_TRUE(zero);
        memset(p, 0xA5, n);
        AGSecretFree(p);
    }
    char *copy = AGSecretDup("open sesame");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "open sesame");
    EXPECT_TRUE(inDontDumpMemory(copy));
    AGSecretFree(copy);
    EXPECT_EQ(AGSecretDup(nullptr), nullptr);
}

// Fields set by callers with strdup, decoder results and plain malloc
// blocks all go through the same release; ASan reports any wrong free.
TEST(Secret, FreeTakesForeignPointers)
{
    AGSecretFree(nullptr);
    char *dup = strdup("caller's copy");
    EXPECT_FALSE(AGSecretIsGuarded(dup));
    AGSecretFree(dup);
    AGSecretFree(malloc(1));
    AGSecretFree(calloc(1000, 3));
    AGSecretFree(AGBase64Encode(reinterpret_cast<const uint8_t *>("pw"), 0));

    // Adopting moves a malloc text into secret memory and releases the old one.
    char *field = strdup("c2VjcmV0");
    AGSecretAdopt(&field);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "c2VjcmV0");
    EXPECT_TRUE(AGSecretIsGuarded(field));
    char *before = field;
    AGSecretAdopt(&field); // already secret: kept
    EXPECT_EQ(field, before);
    AGSecretFree(field);
    char *none = nullptr;
    AGSecretAdopt(&none);
    EXPECT_EQ(none, nullptr);

    // Records release caller-set fields and their own alike.
    AGServerConfig *s = AGServerConfigNew();
    s->password = strdup("eA==");
    AGServerConfig *copied = AGServerConfigDup(s);
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(AGSecretIsGuarded(copied->password));
    AGServerConfigFree(copied);
    AGServerConfigFree(s);
    AGLocationConfig *l = AGLocationConfigNew();
    l->proxyPassword = strdup("pp");
    AGLocationConfigFree(l);
}

// Locked memory is a small budget for users: with none left the blocks
// still come, and core dumps still leave them out.
TEST(Secret, WithoutLockableMemoryBlocksStillComeAndStayOutOfDumps)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0)
            _exit(2);
        bool ok = true;
        for (int i = 0; i < 64 && ok; ++i) {
            char *p = AGSecretDup("a password that cannot be locked");
            ok = p != nullptr && strcmp(p, "a password that cannot be locked") == 0 &&
                 inDontDumpMemory(p);
            AGSecretFree(p);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

AGServerConfig *readBack(AGServerConfig *s)
{
    AGBufferWriter *w = AGBufferWriterNew(0);
    AGServerConfigWriteData(s, &w->writer);
    AGBufferReader *r = AGBufferReaderNew(w->data, w->size);
    AGServerConfig *back = AGServerConfigNew();
    EXPECT_EQ(AGServerConfigReadData(back, &r->reader), 0);
    AGBufferReaderFree(r);
    AGBufferWriterFree(w);
    return back;
}

// Every way a password enters a record ends in secret memory: read from
// the file, set, copied, merged.
TEST(Secret, RecordPasswordsLieInMemoryLeftOutOfDumps)
{
    std::string key = ::testing::TempDir() + "/secret_test_protect.key";
    unlink(key.c_str());
    setenv("CORVANE_KEY_FILE", key.c_str(), 1);

    AGServerConfig *s = AGServerConfigNew();
    s->hostname = strdup("h");
    s->username = strdup("u");
    s->friendlyName = strdup("f");
    s->port = 80;
    s->hashPassword = AG_HASH_PASSWORD_NO;
    AGServerConfigChangePassword(s, "server-pw");
    ASSERT_NE(s->password, nullptr);
    EXPECT_TRUE(inDontDumpMemory(s->password));

    AGServerConfig *back = readBack(s);
    ASSERT_NE(back->password, nullptr);
    EXPECT_STREQ(back->password, s->password);
    EXPECT_TRUE(inDontDumpMemory(back->password));

    AGServerConfig *merged = AGServerConfigSynchronize(s, back, s);
    ASSERT_NE(merged, nullptr);
    EXPECT_TRUE(inDontDumpMemory(merged->password));
    AGServerConfigFree(merged);

    AGServerConfigFree(back);
    AGLocationConfig *l = AGLocationConfigNew();
    l->proxyPassword = strdup("proxy-pw");
    AGBufferWriter *w = AGBufferWriterNew(0);
    AGLocationConfigWriteData(l, &w->writer);
    AGBufferReader *r = AGBufferReaderNew(w->data, w->size);
    AGLocationConfig *lb = AGLocationConfigNew();
    EXPECT_EQ(AGLocationConfigReadData(lb, &r->reader), 0);
    ASSERT_NE(lb->proxyPassword, nullptr);
    EXPECT_STREQ(lb->proxyPassword, "proxy-pw");
    EXPECT_TRUE(inDontDumpMemory(lb->proxyPassword));
    AGLocationConfig *lc = AGLocationConfigNew();
    AGLocationConfigCopy(lc, lb);
    ASSERT_NE(lc->proxyPassword, nullptr);
    EXPECT_TRUE(inDontDumpMemory(lc->proxyPassword));
    AGLocationConfigFree(lc);
    AGLocationConfigFree(lb);
    AGLocationConfigFree(l);
    AGBufferReaderFree(r);
    AGBufferWriterFree(w);
    AGServerConfigFree(s);
    unlink(key.c_str());
    unsetenv("CORVANE_KEY_FILE");
}

} // namespace
