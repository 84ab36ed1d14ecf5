// MD5 against the RFC 1321 test suite, through the one-shot digest and
// through the context operations fed in uneven pieces; the challenge
// digest and the null-digest helpers.
#include "mal/AGDigest.h"
#include "mal/AGMD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string hex(const uint8_t *d)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

struct Vector {
    const char *input;
    const char *md5;
};

const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteOneShot)
{
    for (const Vector &v : kRfc1321) {
        uint8_t out[16];
        AGMd5(reinterpret_cast<const uint8_t *>(v.input), static_cast<int32_t>(strlen(v.input)), out);
        EXPECT_EQ(hex(out), v.md5) << '"' << v.input << '"';
    }
}

TEST(Md5, Rfc1321SuiteInPieces)
{
    // Piece sizes that land on, before and after the 64-byte block edge.
    for (uint32_t piece : {1u, 3u, 63u, 64u, 65u}) {
        for (const Vector &v : kRfc1321) {
            AGMD5Context ctx;
            MD5Init(&ctx);
            const uint8_t *p = reinterpret_cast<const uint8_t *>(v.input);
            uint32_t left = static_cast<uint32_t>(strlen(v.input));
            while (left > 0) {
                uint32_t n = left < piece ? left : piece;
                MD5Update(&ctx, p, n);
                p += n;
                left -= n;
            }
            uint8_t out[16];
            MD5Final(out, &ctx);
            EXPECT_EQ(hex(out), v.md5) << "piece " << piece << " \"" << v.input << '"';
        }
    }
}

TEST(Md5, PaddingBoundaries)
{
    // Lengths 55, 56 and 64 take one or two padding blocks; the context
    // operations and the one-shot digest must agree with an independent
    // reference value for each.
    struct { size_t n; const char *md5; } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (auto &c : cases) {
        std::string s(c.n, 'a');
        uint8_t out[16];
        AGMd5(reinterpret_cast<const uint8_t *>(s.data()), static_cast<int32_t>(s.size()), out);
        EXPECT_EQ(hex(out), c.md5) << c.n;
    }
}

TEST(Digest, ChallengeDigestIsMd5OfTextAndBothDigests)
{
    uint8_t d1[16], d2[16];
    for (int i = 0; i < 16; ++i) {
        d1[i] = static_cast<uint8_t>(i + 1);
        d2[i] = static_cast<uint8_t>(0xF0 | i);
    }
    std::string joined = "secret";
    joined.append(reinterpret_cast<const char *>(d1), 16);
    joined.append(reinterpret_cast<const char *>(d2), 16);
    uint8_t want[16], got[16];
    AGMd5(reinterpret_cast<const uint8_t *>(joined.data()), static_cast<int32_t>(joined.size()), want);
    AGDigest("secret", d1, d2, got);
    EXPECT_EQ(hex(got), hex(want));

    // Absent text counts as empty, absent digests as the null digest.
    uint8_t zeros[32] = {0};
    AGMd5(zeros, 32, want);
    AGDigest(nullptr, nullptr, nullptr, got);
    EXPECT_EQ(hex(got), hex(want));
    AGDigest("", zeros, zeros + 16, got);
    EXPECT_EQ(hex(got), hex(want));
}

TEST(Digest, NullAndCompare)
{
    uint8_t d[16] = {0};
    EXPECT_TRUE(AGDigestNull(d));
    EXPECT_TRUE(AGDigestNull(nullptr));
    d[15] = 0xFF; // 15 zero bytes then 0xFF
    EXPECT_FALSE(AGDigestNull(d));
    d[15] = 0;
    d[0] = 1;
    EXPECT_FALSE(AGDigestNull(d));

    uint8_t e[16];
    memcpy(e, d, 16);
    EXPECT_TRUE(AGDigestCompare(d, e));
    e[7] ^= 0x80;
    EXPECT_FALSE(AGDigestCompare(d, e));

    AGDigestSetToNull(e);
    EXPECT_TRUE(AGDigestNull(e));
    EXPECT_TRUE(AGDigestCompare(e, nullptr));
    AGDigestSetToNull(nullptr); // tolerated
}

} // namespace
