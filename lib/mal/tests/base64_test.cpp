// Base64: RFC 4648 vectors both ways, the lenient decoding rules
// (skipped characters, the first '=' ends the data), buffer sizes past
// 256 bytes and bad input.
#include "mal/AGBase64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string encode(const std::string &data)
{
    char *t = AGBase64Encode(reinterpret_cast<const uint8_t *>(data.data()),
                             static_cast<int32_t>(data.size()));
    EXPECT_NE(t, nullptr);
    std::string s = t ? t : "";
    AGBase64EncodedBufferFree(t);
    return s;
}

// Decodes and checks the closing NUL the buffer promises.
std::string decode(const char *text)
{
    int32_t n = -7;
    uint8_t *b = AGBase64Decode(text, &n);
    EXPECT_NE(b, nullptr) << text;
    if (!b)
        return "<null>";
    EXPECT_GE(n, 0);
    EXPECT_EQ(b[n], 0) << text;
    std::string s(reinterpret_cast<char *>(b), static_cast<size_t>(n));
    free(b);
    return s;
}

TEST(Base64, Rfc4648Vectors)
{
    const struct { const char *plain, *encoded; } v[] = {
        {"f", "Zg=="},     {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto &c : v) {
        EXPECT_EQ(encode(c.plain), c.encoded);
        EXPECT_EQ(decode(c.encoded), c.plain);
    }
    EXPECT_EQ(decode(""), "");
}

TEST(Base64, LengthZeroEncodesTheText)
{
    char *t = AGBase64Encode(reinterpret_cast<const uint8_t *>("user:pass"), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "dXNlcjpwYXNz");
    free(t);
    t = AGBase64Encode(reinterpret_cast<const uint8_t *>(""), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    free(t);
}

TEST(Base64, DecodingRules)
{
    const struct { const char *text; std::string plain; } cases[] = {
        {"Zm9v YmFy", "foobar"},            // space skipped
        {"Zm9v\r\nYmFy\n", "foobar"},       // line breaks skipped
        {"Z*m-9.v", "foo"},                 // any non-alphabet character skipped
        {"Zm8=Zm9v", "fo"},                 // first '=' ends decoding
        {"Zg==Zm9vYmFy", "f"},
        {"Zm9v=", "foo"},                   // nothing pending at '='
        {"=Zm9v", ""},
        {"Zm9vY=", "foo"},                  // one value pending holds no byte
        {"Zm9vYmE", "fooba"},               // unpadded: the whole bytes pending
        {"Zm9vYg", "foob"},
        {"////", "\xff\xff\xff"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", std::string(3, '\0')},     // NUL bytes are data, counted
    };
    for (auto &c : cases)
        EXPECT_EQ(decode(c.text), c.plain) << '"' << c.text << '"';
}

TEST(Base64, RoundTripAcrossBufferSteps)
{
    // Lengths around the decoder's 256-byte steps and every byte value.
    for (size_t len : {1u, 2u, 3u, 254u, 255u, 256u, 257u, 511u, 512u, 513u, 3000u}) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; ++i)
            data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        std::string enc = encode(data);
        EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(enc.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(decode(enc.c_str()), data) << len;
    }
}

TEST(Base64, BadInput)
{
    EXPECT_EQ(AGBase64Encode(nullptr, 5), nullptr);
    EXPECT_EQ(AGBase64Encode(reinterpret_cast<const uint8_t *>("abc"), -1), nullptr);
    int32_t n = 99;
    EXPECT_EQ(AGBase64Decode(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0);
    // The output length pointer is optional.
    uint8_t *b = AGBase64Decode("Zm9v", nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(b), "foo");
    free(b);
    // Text made only of skipped characters gives an empty result.
    EXPECT_EQ(decode("\x01\x80\xff !!"), "");
}

} // namespace
