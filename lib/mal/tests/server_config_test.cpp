/*
** Tests of the server configuration record: defaults, golden file forms
** (versions 1 and 0), round trips, damaged files, the database
** configuration list, validity, password states and their protection
** at rest, the resets and the three-way merge rules.
*/
#include "protect/AGProtect.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSecret.h"
#include "mal/AGBase64.h"
#include "mal/AGDigest.h"

#include "records_test_util.h"

#include <cstdint>

using namespace records_test;

namespace {

AGServerConfig *readServer(const Bytes &bytes, int32_t *state = nullptr)
{
    AGServerConfig *s = nullptr;
    int32_t st = readFrom(bytes, [&](AGReader *r) { s = AGServerConfigNewAndReadData(r); });
    if (state)
        *state = st;
    return s;
}

Bytes writeServer(const AGServerConfig *s)
{
    return written([&](AGWriter *w) { AGServerConfigWriteData(s, w); });
}

std::string base64(const char *clear)
{
    char *e = AGBase64Encode(reinterpret_cast<const uint8_t *>(clear), 0);
    std::string out = e;
    free(e);
    return out;
}

/* A record with every saved field set (no password: its file form is
** sealed with a fresh nonce, so it is checked apart). */
AGServerConfig *fullServer()
{
    AGServerConfig *s = AGServerConfigNew();
    s->uid = 3;
    s->status = 0x0102;
    s->hostname = text("h");
    s->port = 80;
    s->username = text("u");
    s->friendlyName = text("F");
    s->serverUri = text("/s");
    s->cookieLength = 2;
    s->cookie = bytesOf({0xAB, 0xCD});
    AGArray *ids = AGArrayNew(AG_ELEMENTS_PLAIN, 2);
    AGArrayAppend(ids, reinterpret_cast<void *>(intptr_t(7)));
    AGArrayAppend(ids, reinterpret_cast<void *>(intptr_t(8)));
    AGServerConfigAddDBConfig(s, AGDBConfigNew(text("DB"), 1, TRUE, 3,
                                               bytesOf({1, 2, 3}), ids));
    s->sendDeviceInfo = TRUE;
    s->connectTimeout = 300;
    s->readTimeout = 5;
    s->secureConnection = TRUE;
    return s;
}

const Bytes kFullGolden = {
    0x00, 0x01,             /* version */
    0x00, 0x00, 0x00, 0x03, /* uid */
    0x01, 0x02,             /* status */
    0x68, 0x00,             /* hostname */
    0x00, 0x50,             /* port */
    0x75, 0x00,             /* username */
    0x00,                   /* password */
    0x00,                   /* no digest */
    0x00,                   /* no nonce */
    0x00,                   /* disabled */
    0x46, 0x00,             /* friendlyName */
    0x00, 0x00,             /* userUrl, description */
    0x2F, 0x73, 0x00,       /* serverUri */
    0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD, /* cookie */
    0x00, 0x00, 0x00, 0x01, /* one database configuration */
    0x44, 0x42, 0x00, 0x01, 0x01, 0x03, 0x01, 0x02, 0x03,
    0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08,
    0x01,                   /* sendDeviceInfo */
    0x02,                   /* hashPassword */
    0xFE, 0x01, 0x2C,       /* connectTimeout 300 */
    0x00, 0x05,             /* write, read timeouts */
    0x01,                   /* secureConnection */
    0x00,                   /* serverConfigFlag */
};

TEST(ServerConfig, NewRecordDefaults)
{
    AGServerConfig *s = AGServerConfigNew();
    EXPECT_EQ(s->hashPassword, AG_HASH_PASSWORD_UNKNOWN);
    EXPECT_STREQ(s->serverType, "ZezozEr");
    AGServerConfig zero = {};
    zero.hashPassword = s->hashPassword;
    zero.serverType = s->serverType;
    EXPECT_EQ(0, memcmp(&zero, s, sizeof zero));
    AGServerConfigFree(s);
    AGServerConfigFree(nullptr);
}

TEST(ServerConfig, GoldenFileForms)
{
    AGServerConfig *s = fullServer();
    EXPECT_EQ(writeServer(s), kFullGolden);
    AGServerConfigFree(s);

    /* Digest and nonce present: 10 then 16 bytes, twice. */
    s = AGServerConfigNew();
    for (int i = 0; i < 16; ++i) {
        s->passwordDigest[i] = uint8_t(i + 1);
        s->nonce[i] = uint8_t(0xF0 + i);
    }
    Bytes golden = {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (int i = 0; i < 16; ++i)
        golden.push_back(uint8_t(i + 1));
    golden.push_back(0x10);
    for (int i = 0; i < 16; ++i)
        golden.push_back(uint8_t(0xF0 + i));
    golden.insert(golden.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(writeServer(s), golden);
    AGServerConfigFree(s);
}

TEST(ServerConfig, ReadingGoldenFormsAndVersionZero)
{
    int32_t state = 0;
    AGServerConfig *s = readServer(kFullGolden, &state);
    EXPECT_EQ(state, 0);
    AGServerConfig *expect = fullServer();
    expectSameServer(expect, s);
    AGServerConfigFree(s);

    /* serverType is not saved: a record read has the default. */
    free(expect->serverType);
    expect->serverType = text("Other");
    expect->serverConfigFlag = TRUE;
    s = readServer(writeServer(expect));
    EXPECT_STREQ(s->serverType, "ZezozEr");
    EXPECT_TRUE(s->serverConfigFlag);
    AGServerConfigFree(s);

    /* Version 0 ends after secureConnection and leaves the flag false;
    ** the byte after it is not consumed. Other non-zero bytes in the
    ** flag items count as set. */
    Bytes v0 = writeServer(expect);
    v0[1] = 0x00;
    v0[17] = 0x07; /* disabled */
    v0.back() = 0x5A;
    AGBufferReader *r = AGBufferReaderNew(v0.data(), int32_t(v0.size()));
    s = AGServerConfigNewAndReadData(&r->reader);
    EXPECT_EQ(r->reader.errorState, 0);
    EXPECT_EQ(AGBufferReaderRemaining(r), 1);
    EXPECT_FALSE(s->serverConfigFlag);
    EXPECT_TRUE(s->secureConnection);
    EXPECT_TRUE(s->disabled);
    AGBufferReaderFree(r);
    AGServerConfigFree(s);
    AGServerConfigFree(expect);
}

TEST(ServerConfig, CopyAndRoundTripKeepEveryField)
{
    AGServerConfig *s = fullServer();
    AGServerConfigChangePassword(s, "pw");
    s->disabled = TRUE;
    s->description = text("d");
    s->userUrl = text("http://x/");
    s->passwordDigest[3] = 9;
    s->nonce[15] = 1;
    s->hashPassword = AG_HASH_PASSWORD_NO;
    s->writeTimeout = 70000;
    s->port = -2;

    AGServerConfig *dup = AGServerConfigDup(s);
    expectSameServer(s, dup);
    EXPECT_NE(dup->hostname, s->hostname);
    EXPECT_NE(dup->cookie, s->cookie);
    EXPECT_NE(AGArrayElementAt(dup->dbConfigs, 0), AGArrayElementAt(s->dbConfigs, 0));
    AGServerConfigFree(dup);

    AGServerConfig *back = readServer(writeServer(s));
    expectSameServer(s, back);
    AGServerConfigFree(back);
    AGServerConfigFree(s);
}

/*
** Largest single allocation asked of the heap while a damaged file is
** read: a size taken from an announced count or length would show here.
** Outside the sanitizer builds the test program puts itself in front of
** the C library's allocator to watch the requests.
*/
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWatchingAllocations = false;
size_t largestAllocation = 0;
#else
constexpr bool kWatchingAllocations = true;
size_t largestAllocation = 0;
} // namespace
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n)
{
    if (n > largestAllocation)
        largestAllocation = n;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    if (n * size > largestAllocation)
        largestAllocation = n * size;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    if (n > largestAllocation)
        largestAllocation = n;
    return __libc_realloc(p, n);
}
}
namespace {
#endif

TEST(ServerConfig, DamagedFilesGiveFailureValues)
{
    /* Every truncation of a full record reads without fault, fails the
    ** reader, and never holds a block it did not read whole. */
    AGServerConfig *full = fullServer();
    Bytes bytes = writeServer(full);
    for (size_t n = 0; n < bytes.size(); ++n) {
        int32_t state = 0;
        AGServerConfig *s = readServer(Bytes(bytes.begin(), bytes.begin() + long(n)), &state);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(state, 0) << n;
        EXPECT_FALSE(s->serverConfigFlag);
        EXPECT_EQ(s->cookie != nullptr, s->cookieLength == 2) << n;
        AGServerConfigFree(s);
    }
    AGServerConfigFree(full);

    /* Cut just after the uid: strings absent, numbers all ones, flags
    ** false. */
    AGServerConfig *s = readServer(Bytes(kFullGolden.begin(), kFullGolden.begin() + 6));
    EXPECT_EQ(s->uid, 3);
    EXPECT_EQ(s->status, 0xFFFF);
    EXPECT_EQ(s->hostname, nullptr);
    EXPECT_EQ(s->port, -1);
    EXPECT_EQ(s->connectTimeout, -1);
    EXPECT_FALSE(s->disabled);
    EXPECT_FALSE(s->sendDeviceInfo);
    EXPECT_TRUE(AGDigestNull(s->nonce));
    EXPECT_EQ(s->dbConfigs, nullptr);
    AGServerConfigFree(s);

    /* 2^31-1 database configurations announced, one present; then a
    ** cookie of 2^31-1 bytes announced in a short file. */
    largestAllocation = 0;
    Bytes b(kFullGolden.begin(), kFullGolden.begin() + 31);
    b.insert(b.end(), {0x7F, 0xFF, 0xFF, 0xFF});
    b.insert(b.end(), kFullGolden.begin() + 35, kFullGolden.begin() + 53);
    int32_t state = 0;
    s = readServer(b, &state);
    EXPECT_NE(state, 0);
    ASSERT_EQ(AGArrayCount(s->dbConfigs), 1);
    EXPECT_STREQ(static_cast<AGDBConfig *>(AGArrayElementAt(s->dbConfigs, 0))->dbName, "DB");
    AGServerConfigFree(s);

    Bytes c(kFullGolden.begin(), kFullGolden.begin() + 25);
    c.insert(c.end(), {0x7F, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD});
    s = readServer(c, &state);
    EXPECT_NE(state, 0);
    EXPECT_EQ(s->cookie, nullptr);
    EXPECT_EQ(s->cookieLength, 0);
    EXPECT_STREQ(s->serverUri, "/s");
    AGServerConfigFree(s);

    /* The same through a reader that is not over memory (a file, a
    ** socket): the block grows only as bytes arrive. */
    struct Source {
        const Bytes *bytes;
        size_t at;
    } src = {&c, 0};
    auto readOne = [](void *ctx, void *dst, int32_t length) -> int32_t {
        Source *s = static_cast<Source *>(ctx);
        if (s->at >= s->bytes->size() || length <= 0)
            return 0;
        *static_cast<uint8_t *>(dst) = (*s->bytes)[s->at++];
        return 1;
    };
    AGReader *streamReader = AGReaderNew(&src, readOne);
    s = AGServerConfigNewAndReadData(streamReader);
    EXPECT_NE(streamReader->errorState, 0);
    EXPECT_EQ(s->cookie, nullptr);
    EXPECT_STREQ(s->serverUri, "/s");
    AGServerConfigFree(s);
    AGReaderFree(streamReader);

    /* And a whole record through it. */
    src = {&kFullGolden, 0};
    streamReader = AGReaderNew(&src, readOne);
    s = AGServerConfigNewAndReadData(streamReader);
    EXPECT_EQ(streamReader->errorState, 0);
    EXPECT_EQ(block(s->cookie, s->cookieLength), "\xAB\xCD");
    AGServerConfigFree(s);
    AGReaderFree(streamReader);

    if (kWatchingAllocations) {
        /* The watch must have seen the reads' own allocations, or the
        ** bound below would hold for nothing. */
        EXPECT_GT(largestAllocation, size_t(0));
        EXPECT_LT(largestAllocation, size_t(1) << 18);
    }
}

TEST(ServerConfig, DatabaseConfigurationList)
{
    AGServerConfig *s = AGServerConfigNew();
    EXPECT_EQ(AGServerConfigGetDBConfigNamed(s, "A"), nullptr);
    AGServerConfigAddDBConfig(s, AGDBConfigNew(text("A"), 0, FALSE, 0, nullptr, nullptr));
    AGServerConfigAddDBConfig(s, AGDBConfigNew(text("B"), 0, FALSE, 0, nullptr, nullptr));
    AGDBConfig *a2 = AGDBConfigNew(text("A"), 1, FALSE, 0, nullptr, nullptr);
    AGServerConfigAddDBConfig(s, a2);
    ASSERT_EQ(AGArrayCount(s->dbConfigs), 2);
    EXPECT_STREQ(static_cast<AGDBConfig *>(AGArrayElementAt(s->dbConfigs, 0))->dbName, "B");
    EXPECT_EQ(AGArrayElementAt(s->dbConfigs, 1), a2); /* replaced, moved to the end */
    EXPECT_EQ(AGServerConfigGetDBConfigNamed(s, "A"), a2);
    EXPECT_EQ(AGServerConfigGetDBConfigNamed(s, "a"), nullptr); /* case-sensitive */
    EXPECT_EQ(AGServerConfigGetDBConfigNamed(s, nullptr), nullptr);

    /* Adding the record already listed only moves it. */
    AGServerConfigAddDBConfig(s, static_cast<AGDBConfig *>(AGArrayElementAt(s->dbConfigs, 0)));
    EXPECT_STREQ(static_cast<AGDBConfig *>(AGArrayElementAt(s->dbConfigs, 1))->dbName, "B");
    ASSERT_EQ(AGArrayCount(s->dbConfigs), 2);

    AGServerConfig *other = AGServerConfigNew();
    AGServerConfigDupDBConfigArray(other, s);
    ASSERT_EQ(AGArrayCount(other->dbConfigs), 2);
    EXPECT_NE(AGArrayElementAt(other->dbConfigs, 0), AGArrayElementAt(s->dbConfigs, 0));

    AGDBConfig *taken = AGServerConfigDeleteDBConfigNamed(s, "A");
    EXPECT_EQ(taken, a2);
    EXPECT_EQ(AGArrayCount(s->dbConfigs), 1);
    EXPECT_EQ(AGServerConfigDeleteDBConfigNamed(s, "A"), nullptr);
    AGDBConfigFree(taken);

    AGServerConfigFreeDBConfigArray(s);
    EXPECT_EQ(s->dbConfigs, nullptr);
    AGServerConfigDupDBConfigArray(other, s); /* source without a list */
    ASSERT_NE(other->dbConfigs, nullptr);
    EXPECT_EQ(AGArrayCount(other->dbConfigs), 0);
    AGServerConfigFree(other);
    AGServerConfigFree(s);
}

TEST(ServerConfig, Validity)
{
    const struct {
        const char *friendly, *host, *user;
        int16_t port;
        bool valid;
    } cases[] = {
        {"F", "h", "u", 1, true},        {"F", "h", "u", 32767, true},
        {"F", "h", "u", int16_t(32768), false}, {"F", "h", "u", 0, false},
        {"", "h", "u", 80, false},       {nullptr, "h", "u", 80, false},
        {"F", "", "u", 80, false},       {"F", "h", nullptr, 80, false},
    };
    for (const auto &c : cases) {
        AGServerConfig *s = AGServerConfigNew();
        s->friendlyName = c.friendly ? text(c.friendly) : nullptr;
        s->hostname = c.host ? text(c.host) : nullptr;
        s->username = c.user ? text(c.user) : nullptr;
        s->port = c.port;
        EXPECT_EQ(AGServerConfigIsValid(s) != 0, c.valid)
            << str(c.friendly) << "/" << str(c.host) << "/" << c.port;
        AGServerConfigFree(s);
    }
    EXPECT_FALSE(AGServerConfigIsValid(nullptr));
}

TEST(ServerConfig, PasswordStates)
{
    uint8_t md5pw[16];
    AGMd5(reinterpret_cast<const uint8_t *>("pw"), 2, md5pw);

    /* State 2 to 0 keeps the text; then to 1 replaces it by its digest;
    ** state 1 is final. */
    AGServerConfig *s = AGServerConfigNew();
    AGServerConfigChangePassword(s, "pw");
    EXPECT_EQ(str(s->password), base64("pw"));
    EXPECT_TRUE(AGDigestNull(s->passwordDigest));
    AGServerConfigChangeHashPasswordState(s, AG_HASH_PASSWORD_NO);
    EXPECT_EQ(s->hashPassword, 0);
    EXPECT_EQ(str(s->password), base64("pw"));
    AGServerConfigChangeHashPasswordState(s, AG_HASH_PASSWORD_UNKNOWN); /* ignored */
    EXPECT_EQ(s->hashPassword, 0);
    AGServerConfigChangeHashPasswordState(s, AG_HASH_PASSWORD_YES);
    EXPECT_EQ(s->hashPassword, 1);
    EXPECT_EQ(s->password, nullptr);
    EXPECT_EQ(0, memcmp(s->passwordDigest, md5pw, 16));
    AGServerConfigChangeHashPasswordState(s, AG_HASH_PASSWORD_NO);
    EXPECT_EQ(s->hashPassword, 1);

    /* In state 1 a new password becomes its digest; an empty one clears
    ** the digest and keeps the state. */
    AGServerConfigChangePassword(s, "new");
    uint8_t md5new[16];
    AGMd5(reinterpret_cast<const uint8_t *>("new"), 3, md5new);
    EXPECT_EQ(0, memcmp(s->passwordDigest, md5new, 16));
    EXPECT_EQ(s->password, nullptr);
    AGServerConfigChangePassword(s, "");
    EXPECT_TRUE(AGDigestNull(s->passwordDigest));
    EXPECT_EQ(s->hashPassword, 1);

    /* Reset returns to state 2; without a password, hashing gives a
    ** null digest. */
    s->passwordDigest[0] = 1;
    AGServerConfigResetHashState(s);
    EXPECT_EQ(s->hashPassword, 2);
    EXPECT_TRUE(AGDigestNull(s->passwordDigest));
    s->passwordDigest[0] = 1;
    AGServerConfigChangeHashPasswordState(s, AG_HASH_PASSWORD_YES);
    EXPECT_TRUE(AGDigestNull(s->passwordDigest));

    /* An absent text clears whatever the state. */
    AGServerConfigResetHashState(s);
    AGServerConfigChangePassword(s, "x");
    AGServerConfigChangePassword(s, nullptr);
    EXPECT_EQ(s->password, nullptr);
    AGServerConfigFree(s);
}

TEST(ServerConfig, Resets)
{
    AGServerConfig *s = fullServer();
    s->nonce[0] = 1;
    s->passwordDigest[0] = 1;
    s->hashPassword = 1;
    AGServerConfigResetStates(s);
    EXPECT_EQ(s->cookie, nullptr);
    EXPECT_EQ(s->cookieLength, 0);
    EXPECT_TRUE(AGDigestNull(s->nonce));
    EXPECT_TRUE(AGDigestNull(s->passwordDigest));
    EXPECT_EQ(s->hashPassword, 2);
    EXPECT_STREQ(s->hostname, "h"); /* the rest stays */
    AGServerConfigFree(s);
}

TEST(ServerConfig, PasswordProtectedAtRest)
{
    const char *clear = "hunter2xyz";
    AGServerConfig *s = fullServer();
    AGServerConfigChangePassword(s, clear);
    Bytes file = writeServer(s);
    EXPECT_FALSE(contains(file, clear));
    EXPECT_FALSE(contains(file, base64(clear)));
    EXPECT_TRUE(contains(file, "$cvp1$"));

    AGServerConfig *back = readServer(file);
    EXPECT_EQ(str(back->password), base64(clear));
    AGServerConfigFree(back);

    /* Another user's key: the password stays sealed, the rest of the
    ** record still reads in step, a write gives back the same bytes, the
    ** hash state does not touch it, and the right key opens it again. */
    std::string own = getenv("CORVANE_KEY_FILE");
    setenv("CORVANE_KEY_FILE", (PrivateLocations::dir + "/other.key").c_str(), 1);
    int32_t state = -5;
    back = readServer(file, &state);
    EXPECT_EQ(state, 0);
    ASSERT_NE(back->password, nullptr);
    EXPECT_TRUE(AGProtectIsProtected(back->password));
    EXPECT_EQ(writeServer(back), file);
    AGServerConfigChangeHashPasswordState(back, AG_HASH_PASSWORD_YES);
    EXPECT_EQ(writeServer(back), file);
    expectSameServer(s, [&] {
        AGSecretFree(back->password);
        back->password = strdup(s->password);
        return back;
    }());
    AGServerConfigFree(back);
    setenv("CORVANE_KEY_FILE", own.c_str(), 1);
    back = readServer(file);
    EXPECT_EQ(str(back->password), base64(clear));
    AGServerConfigFree(back);
    setenv("CORVANE_KEY_FILE", (PrivateLocations::dir + "/other.key").c_str(), 1);

    /* Key unavailable (a damaged key file): the password is left out of
    ** the file rather than stored in clear. */
    std::string bad = PrivateLocations::dir + "/bad.key";
    FILE *f = fopen(bad.c_str(), "w");
    fputs("short", f);
    fclose(f);
    setenv("CORVANE_KEY_FILE", bad.c_str(), 1);
    file = writeServer(s);
    EXPECT_FALSE(contains(file, base64(clear)));
    back = readServer(file);
    EXPECT_EQ(back->password, nullptr);
    EXPECT_STREQ(back->friendlyName, "F");
    AGServerConfigFree(back);
    setenv("CORVANE_KEY_FILE", own.c_str(), 1);
    AGServerConfigFree(s);
}

TEST(ServerConfig, PlainAndDamagedStoredPasswords)
{
    /* Item 7 sits at offset 14 for hostname "h" and username "u". */
    AGServerConfig *s = fullServer();
    Bytes file = writeServer(s);
    ASSERT_EQ(file[14], 0x00);
    const struct { std::string stored; const char *expect; } cases[] = {
        {base64("hunter2"), "aHVudGVyMg=="},  /* plain Base64 of older files */
        /* A damaged protected text is kept as it is, sealed. */
        {"$cvp1$AAAA", "$cvp1$AAAA"},
        {"$cvp1$", "$cvp1$"},
    };
    for (const auto &c : cases) {
        Bytes b = file;
        b.erase(b.begin() + 14);
        b.insert(b.begin() + 14, c.stored.begin(), c.stored.end());
        b.insert(b.begin() + 14 + long(c.stored.size()), 0x00);
        int32_t state = -5;
        AGServerConfig *back = readServer(b, &state);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(str(back->password), str(c.expect)) << c.stored;
        EXPECT_STREQ(back->friendlyName, "F");
        AGServerConfigFree(back);
    }
    AGServerConfigFree(s);
}

TEST(ServerConfig, MergeRuleTables)
{
    const struct { int32_t a, d, k, expect; } scalars[] = {
        {1, 1, 1, 1}, {1, 1, 2, 2}, {1, 3, 1, 3}, {1, 3, 2, 3}, {1, 1, 1, 1}};
    for (auto c : scalars)
        EXPECT_EQ(AGSynchronizeInt32(c.a, c.d, c.k), c.expect);

    const struct { const char *a, *d, *k, *expect; } strings[] = {
        {"a", "a", "a", "a"},
        {"a", "a", "k", "k"},          /* desktop changed */
        {"a", "d", "a", "d"},          /* device changed */
        {"a", "d", "k", "d"},          /* both: device wins */
        {"a", nullptr, nullptr, nullptr},
        {nullptr, "d", "k", "d"},      /* no agreed: device first */
        {nullptr, nullptr, "k", "k"},
        {"a", nullptr, "a", "a"},      /* absent on one side: not propagated */
        {"a", "a", nullptr, "a"},
        {"a", nullptr, "k", "k"},
    };
    for (auto c : strings) {
        char *m = AGSynchronizeString(c.a, c.d, c.k);
        EXPECT_EQ(str(m), str(c.expect))
            << str(c.a) << "," << str(c.d) << "," << str(c.k);
        if (m && (m == c.a || m == c.d || m == c.k))
            ADD_FAILURE() << "result must be a copy";
        free(m);
    }

    uint8_t A[16] = {1}, D[16] = {2}, K[16] = {3}, out[16];
    const struct { const uint8_t *a, *d, *k, *expect; } blocks[] = {
        {A, A, A, A}, {A, A, K, K}, {A, D, A, D}, {A, D, K, D}};
    for (auto c : blocks) {
        AGSynchronizeData16(c.a, c.d, c.k, out);
        EXPECT_EQ(0, memcmp(out, c.expect, 16));
    }
}

TEST(ServerConfig, MergeFieldByField)
{
    AGServerConfig *agreed = fullServer();
    agreed->nonce[0] = 1;
    AGServerConfig *device = AGServerConfigDup(agreed);
    AGServerConfig *desktop = AGServerConfigDup(agreed);

    /* Only the desktop changed the host; both changed the port. */
    free(desktop->hostname);
    desktop->hostname = text("desk");
    desktop->port = 81;
    device->port = 82;
    device->nonce[0] = 2;
    device->status = 9;
    desktop->readTimeout = 30;
    AGServerConfigAddDBConfig(device, AGDBConfigNew(text("X"), 0, FALSE, 0, nullptr, nullptr));
    AGServerConfigAddDBConfig(desktop, AGDBConfigNew(text("Y"), 0, FALSE, 0, nullptr, nullptr));

    AGServerConfig *m = AGServerConfigSynchronize(agreed, device, desktop);
    EXPECT_STREQ(m->hostname, "desk");
    EXPECT_EQ(m->port, 82);
    EXPECT_EQ(m->status, 9);
    EXPECT_EQ(m->readTimeout, 30);
    EXPECT_EQ(m->nonce[0], 2);
    EXPECT_EQ(block(m->cookie, m->cookieLength), "\xAB\xCD"); /* device's cookie */
    ASSERT_EQ(AGArrayCount(m->dbConfigs), 2);                 /* device's list */
    EXPECT_STREQ(static_cast<AGDBConfig *>(AGArrayElementAt(m->dbConfigs, 1))->dbName, "X");
    EXPECT_NE(AGArrayElementAt(m->dbConfigs, 0), AGArrayElementAt(device->dbConfigs, 0));
    AGServerConfigFree(m);

    /* The desktop changed the user: cookie and nonce dropped. */
    free(desktop->username);
    desktop->username = text("someone else");
    m = AGServerConfigSynchronize(agreed, device, desktop);
    EXPECT_STREQ(m->username, "someone else");
    EXPECT_EQ(m->cookie, nullptr);
    EXPECT_EQ(m->cookieLength, 0);
    EXPECT_TRUE(AGDigestNull(m->nonce));
    AGServerConfigFree(m);

    /* A device without a list gives none. */
    AGServerConfigFreeDBConfigArray(device);
    m = AGServerConfigSynchronize(agreed, device, desktop);
    EXPECT_EQ(m->dbConfigs, nullptr);
    AGServerConfigFree(m);

    AGServerConfigFree(agreed);
    AGServerConfigFree(device);
    AGServerConfigFree(desktop);
}

} // namespace
