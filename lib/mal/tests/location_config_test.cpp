/*
** Tests of the location configuration: golden file forms (versions 1
** and 0), round trip and copy, damaged files, and the proxy password's
** protection at rest.
*/
#include "protect/AGProtect.h"
#include "mal/AGLocationConfig.h"

#include "records_test_util.h"

using namespace records_test;

namespace {

// Copies the list into strings so that two configurations can be compared by value and order. A
// missing list and an empty one both give an empty vector, so tests that care about the difference
// check the pointer themselves.
std::vector<std::string> exceptions(const AGLocationConfig *c)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < AGArrayCount(c->proxyExceptions); ++i)
        out.push_back(str(static_cast<const char *>(AGArrayElementAt(c->proxyExceptions, i))));
    return out;
}

void addException(AGLocationConfig *c, const char *host)
{
    // A new configuration has no list, so the first exception creates it. The host is stored as
    // its own heap copy, which goes away with the configuration.
    if (!c->proxyExceptions)
        c->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    AGArrayAppend(c->proxyExceptions, text(host));
}

Bytes writeLocation(const AGLocationConfig *c)
{
    return written([&](AGWriter *w) { AGLocationConfigWriteData(c, w); });
}

// Returns a configuration that the caller frees, also when reading failed; the reader state is
// passed out for callers that ask for it.
AGLocationConfig *readLocation(const Bytes &b, int32_t *state = nullptr)
{
    AGLocationConfig *c = nullptr;
    int32_t st = readFrom(b, [&](AGReader *r) { c = AGLocationConfigNewAndReadData(r); });
    if (state)
        *state = st;
    return c;
}

void expectSame(const AGLocationConfig *a, const AGLocationConfig *b)
{
    EXPECT_EQ(a->source, b->source);
    EXPECT_EQ(a->useHttpProxy, b->useHttpProxy);
    EXPECT_EQ(str(a->httpProxyHost), str(b->httpProxyHost));
    EXPECT_EQ(a->httpProxyPort, b->httpProxyPort);
    EXPECT_EQ(a->useProxyAuthentication, b->useProxyAuthentication);
    EXPECT_EQ(str(a->proxyUsername), str(b->proxyUsername));
    EXPECT_EQ(str(a->proxyPassword), str(b->proxyPassword));
    EXPECT_EQ(a->useSocksProxy, b->useSocksProxy);
    EXPECT_EQ(str(a->socksProxyHost), str(b->socksProxyHost));
    EXPECT_EQ(a->socksProxyPort, b->socksProxyPort);
    EXPECT_EQ(str(a->secureProxyHost), str(b->secureProxyHost));
    EXPECT_EQ(a->secureProxyPort, b->secureProxyPort);
    EXPECT_EQ(str(a->autoConfigUrl), str(b->autoConfigUrl));
    EXPECT_EQ(exceptions(a), exceptions(b));
    EXPECT_EQ(a->reservedFlag, b->reservedFlag);
}

/* Every saved field but the password (sealed with a fresh nonce). */
AGLocationConfig *fullLocation()
{
    AGLocationConfig *c = AGLocationConfigNew();
    c->source = AG_LOCATION_SOURCE_USER;
    c->useHttpProxy = TRUE;
    // Strings are assigned straight into the fields, which loses nothing because a new record
    // holds null there. On a record already in use this would leak the old string.
    c->httpProxyHost = text("p");
    c->httpProxyPort = 3000;
    c->useSocksProxy = TRUE;
    c->socksProxyHost = text("s");
    c->socksProxyPort = 1080;
    addException(c, "a");
    addException(c, "b");
    c->reservedFlag = TRUE;
    c->secureProxyHost = text("x");
    c->secureProxyPort = 443;
    return c;
}

// Ports take two bytes, high byte first: 0B B8 is 3000, 04 38 is 1080, 01 BB is 443. Other tests
// cut and splice by offset: 9 is the empty password, 15 the exclusion count, 20 the reservedFlag,
// and the last four of the 26 bytes are the secure proxy. A change to this layout has to be
// carried over to them.
const Bytes kGolden = {
    0x01, 0x02, 0x01, 0x70, 0x00, 0x0B, 0xB8, /* version, source, HTTP proxy */
    0x00, 0x00, 0x00,                         /* no authentication */
    0x01, 0x73, 0x00, 0x04, 0x38,             /* SOCKS proxy */
    0x02, 0x61, 0x00, 0x62, 0x00,             /* two exclusions */
    0x01, 0x00,                               /* reservedFlag, no script */
    0x78, 0x00, 0x01, 0xBB,                   /* secure proxy */
};

TEST(LocationConfig, GoldenFormRoundTripAndCopy)
{
    AGLocationConfig *c = fullLocation();
    EXPECT_EQ(writeLocation(c), kGolden);

    // Starts at a value that is not 0, so the check below passes only if the reader state was
    // really stored.
    int32_t state = -5;
    AGLocationConfig *back = readLocation(kGolden, &state);
    EXPECT_EQ(state, 0);
    expectSame(c, back);
    AGLocationConfigFree(back);

    /* Everything set, in order; useAuthorizationHeader is not saved but
    ** copied. */
    addException(c, "c.example");
    c->useProxyAuthentication = TRUE;
    c->proxyUsername = text("me");
    c->proxyPassword = text("pw");
    c->autoConfigUrl = text("http://wpad/proxy.pac");
    c->useAuthorizationHeader = TRUE;
    back = readLocation(writeLocation(c));
    expectSame(c, back);
    EXPECT_EQ(exceptions(back), (std::vector<std::string>{"a", "b", "c.example"}));
    EXPECT_FALSE(back->useAuthorizationHeader);

    AGLocationConfigCopy(back, c); /* releases what back held */
    expectSame(c, back);
    EXPECT_TRUE(back->useAuthorizationHeader);
    // Differing pointers show that strings and list elements were duplicated. Both records are
    // freed at the end, so a shared pointer would be released twice.
    EXPECT_NE(back->proxyPassword, c->proxyPassword);
    EXPECT_NE(AGArrayElementAt(back->proxyExceptions, 0),
              AGArrayElementAt(c->proxyExceptions, 0));
    AGLocationConfigCopy(nullptr, c);
    AGLocationConfigCopy(back, nullptr);
    AGLocationConfigFree(back);
    AGLocationConfigFree(c);
}

TEST(LocationConfig, NewRecordAndVersionZero)
{
    AGLocationConfig *c = AGLocationConfigNew();
    AGLocationConfig zero = {};
    // Compares the whole record with zeros, so a field given any other default in
    // AGLocationConfigNew fails here. That includes the exception list, which is null in a new
    // record but comes back from a file as an empty list.
    EXPECT_EQ(0, memcmp(c, &zero, sizeof zero));
    const Bytes golden = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00};
    EXPECT_EQ(writeLocation(c), golden);
    AGLocationConfig *back = readLocation(golden);
    ASSERT_NE(back->proxyExceptions, nullptr); /* empty, not absent */
    EXPECT_EQ(AGArrayCount(back->proxyExceptions), 0);
    AGLocationConfigFree(back);
    AGLocationConfigFree(c);

    /* Version 0 ends after the script address: no secure proxy. */
    Bytes v0(kGolden.begin(), kGolden.end() - 4);
    // The version byte decides whether a secure proxy is expected. The same 22 bytes marked as
    // version 1 count as truncated, which the prefix loop in DamagedFiles covers.
    v0[0] = 0x00;
    int32_t state = -5;
    back = readLocation(v0, &state);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(back->secureProxyHost, nullptr);
    EXPECT_EQ(back->secureProxyPort, 0);
    EXPECT_STREQ(back->socksProxyHost, "s");
    EXPECT_TRUE(back->reservedFlag);
    AGLocationConfigFree(back);

    EXPECT_EQ(AGLocationConfigInit(nullptr), nullptr);
    AGLocationConfigFree(nullptr);
    EXPECT_STREQ(AGLocationConfigSourceName(AG_LOCATION_SOURCE_IE), "Internet Explorer");
    EXPECT_STREQ(AGLocationConfigSourceName(2), "user supplied");
    // An unknown source gives null rather than a placeholder text, so callers have to check before
    // printing it.
    EXPECT_EQ(AGLocationConfigSourceName(6), nullptr);
}

TEST(LocationConfig, DamagedFiles)
{
    // Tries every proper prefix, from no bytes to 25 of the 26. Each has to fail the reader and
    // still yield a configuration with a list, and whatever exclusions were kept have to be the
    // leading ones.
    for (size_t n = 0; n < kGolden.size(); ++n) {
        int32_t state = 0;
        AGLocationConfig *c = readLocation(Bytes(kGolden.begin(), kGolden.begin() + long(n)),
                                           &state);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(state, 0) << n;
        ASSERT_NE(c->proxyExceptions, nullptr);
        std::vector<std::string> e = exceptions(c);
        EXPECT_LE(e.size(), 2u);
        if (!e.empty()) {
            EXPECT_EQ(e[0], "a");
        }
        AGLocationConfigFree(c);
    }

    /* 2^31-1 exclusions announced, two present. */
    Bytes huge(kGolden.begin(), kGolden.begin() + 15);
    // Replaces everything from offset 15 on with a count of FF 7F FF FF FF and two terminated
    // names. The data ends there, so the fields after the list keep their empty values.
    huge.insert(huge.end(), {0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x61, 0x00, 0x62, 0x00});
    int32_t state = 0;
    AGLocationConfig *c = readLocation(huge, &state);
    EXPECT_NE(state, 0);
    EXPECT_EQ(exceptions(c), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(c->reservedFlag);
    EXPECT_EQ(c->secureProxyHost, nullptr);
    AGLocationConfigFree(c);

    /* A negative count announces no exclusions; the rest still reads. */
    Bytes negative(kGolden.begin(), kGolden.begin() + 15);
    // The count is -1 here. Copying resumes at offset 20, behind the original count and its two
    // names, so reservedFlag is the next byte read.
    negative.insert(negative.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    negative.insert(negative.end(), kGolden.begin() + 20, kGolden.end());
    c = readLocation(negative, &state);
    EXPECT_EQ(state, 0);
    ASSERT_NE(c->proxyExceptions, nullptr);
    EXPECT_EQ(AGArrayCount(c->proxyExceptions), 0);
    EXPECT_TRUE(c->reservedFlag);
    EXPECT_STREQ(c->secureProxyHost, "x");
    AGLocationConfigFree(c);
}

TEST(LocationConfig, ProxyPasswordProtectedAtRest)
{
    AGLocationConfig *c = fullLocation();
    c->proxyPassword = text("pr0xy-secret");
    Bytes file = writeLocation(c);
    EXPECT_FALSE(contains(file, "pr0xy-secret"));
    AGLocationConfig *back = readLocation(file);
    EXPECT_STREQ(back->proxyPassword, "pr0xy-secret");
    AGLocationConfigFree(back);

    /* Sealed under another key: the sealed text is kept as it is and
    ** written back byte for byte, the record still in step; with the
    ** right key back it opens again. */
    std::string own = getenv("CORVANE_KEY_FILE");
    setenv("CORVANE_KEY_FILE", (PrivateLocations::dir + "/other.key").c_str(), 1);
    int32_t state = -5;
    back = readLocation(file, &state);
    EXPECT_EQ(state, 0);
    ASSERT_NE(back->proxyPassword, nullptr);
    EXPECT_TRUE(AGProtectIsProtected(back->proxyPassword));
    EXPECT_STREQ(back->secureProxyHost, "x");
    // Sealing uses a fresh nonce, so identical bytes mean that an already sealed password is
    // passed through and not sealed a second time. A load and save without the right key therefore
    // does not destroy it.
    EXPECT_EQ(writeLocation(back), file);
    AGLocationConfigFree(back);
    setenv("CORVANE_KEY_FILE", own.c_str(), 1);
    back = readLocation(file);
    EXPECT_STREQ(back->proxyPassword, "pr0xy-secret");
    AGLocationConfigFree(back);

    /* A plain text saved by an older version is accepted. Item 8 is at
    ** offset 9 when the user name is absent. */
    Bytes plain = kGolden;
    // Guards the hard-coded offset. The old text goes in front of this 00, which then serves as
    // its terminator, and the correct secure port further on shows that the following fields are
    // still read in step.
    ASSERT_EQ(plain[9], 0x00);
    const std::string old = "oldpass";
    plain.insert(plain.begin() + 9, old.begin(), old.end());
    back = readLocation(plain, &state);
    EXPECT_EQ(state, 0);
    EXPECT_STREQ(back->proxyPassword, "oldpass");
    EXPECT_EQ(back->secureProxyPort, 443);
    AGLocationConfigFree(back);
    AGLocationConfigFree(c);
}

} // namespace
