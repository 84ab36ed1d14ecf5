/*
** Tests of ProxyAutoConfigParseAnswer: which proxy a FindProxyForURL
** answer names for the sync transport.
*/
#include "proxyscript/ProxyAutoConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Case {
    const char *answer;
    int kind;
    const char *host;
    int port;
};

const Case kCases[] = {
    {"PROXY cache:3128; DIRECT", PROXY_ANSWER_HTTP, "cache", 3128},
    {"PROXY h:8080;DIRECT", PROXY_ANSWER_HTTP, "h", 8080},
    {"PROXY proxy.corp.example:80", PROXY_ANSWER_HTTP, "proxy.corp.example", 80},
    {"SOCKS gw:1080", PROXY_ANSWER_SOCKS, "gw", 1080},
    {"DIRECT; SOCKS gw:1080", PROXY_ANSWER_SOCKS, "gw", 1080},
    /* PROXY wins over SOCKS wherever it stands. */
    {"SOCKS gw:1080; PROXY cache:3128", PROXY_ANSWER_HTTP, "cache", 3128},
    {"DIRECT", PROXY_ANSWER_NONE, nullptr, 0},
    {"", PROXY_ANSWER_NONE, nullptr, 0},
    /* Entries without ':' before their end are ignored. */
    {"PROXY cache", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY cache; DIRECT", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY cache; SOCKS gw:1080", PROXY_ANSWER_SOCKS, "gw", 1080},
    {"PROXY cache; PROXY backup:8080", PROXY_ANSWER_HTTP, "backup", 8080},
    {"PROXY a; DIRECT; PROXY b:1", PROXY_ANSWER_HTTP, "b", 1},
    {"SOCKS gw", PROXY_ANSWER_NONE, nullptr, 0},
    /* Unusable hosts and ports. */
    {"PROXY :8080", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY h:", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY h:0", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY h:65535", PROXY_ANSWER_HTTP, "h", 65535},
    {"PROXY h:65536", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY h:99999999999999999999", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY h:x80", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY h:80x", PROXY_ANSWER_HTTP, "h", 80},
    /* The keyword at the very end, or with nothing but the separator. */
    {"PROXY", PROXY_ANSWER_NONE, nullptr, 0},
    {"PROXY ", PROXY_ANSWER_NONE, nullptr, 0},
    {"xPROXY", PROXY_ANSWER_NONE, nullptr, 0},
    /* The host runs from one character after the keyword. */
    {"PROXY  two:81", PROXY_ANSWER_HTTP, " two", 81},
    /* IPv6 literals are not proxies the network layer can reach. */
    {"PROXY [::1]:8080", PROXY_ANSWER_NONE, nullptr, 0},
};

TEST(ProxyAnswer, Table)
{
    for (const Case &c : kCases) {
        char *host = reinterpret_cast<char *>(1);
        int port = -1;
        int kind = ProxyAutoConfigParseAnswer(c.answer, &host, &port);
        std::string what = std::string("answer '") + c.answer + "'";
        EXPECT_EQ(kind, c.kind) << what;
        EXPECT_EQ(port, c.port) << what;
        if (c.host == nullptr) {
            EXPECT_EQ(host, nullptr) << what;
        } else {
            ASSERT_NE(host, nullptr) << what;
            EXPECT_STREQ(host, c.host) << what;
        }
        std::free(host);
    }
}

TEST(ProxyAnswer, NullArguments)
{
    char *host = reinterpret_cast<char *>(1);
    int port = -1;
    EXPECT_EQ(ProxyAutoConfigParseAnswer(nullptr, &host, &port), PROXY_ANSWER_NONE);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, 0);
    /* The caller may ask only for the kind. */
    EXPECT_EQ(ProxyAutoConfigParseAnswer("PROXY h:1", nullptr, nullptr), PROXY_ANSWER_HTTP);
}

} // namespace
