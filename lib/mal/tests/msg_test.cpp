// Status texts: every number of the table, the shared 401 text, numbers
// without text, and the help-site address at the end of error texts.
#include "mal/AGMsg.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

const std::map<int32_t, std::string> kExpected = {
    {5450, "Starting"},
    {5451, "Retrying"},
    {5452, "Looking up server"},
    {5453, "Error (5453): Corvane was unable to resolve the server name. Please try again later, or visit"},
    {5454, "Connecting"},
    {5455, "Error (5455): Corvane was unable to connect to the server. Please try again later, or visit"},
    {5456, "Canceling"},
    {5457, "Disconnecting"},
    {5458, "Error (5458): The server unexpectedly closed the connection. Please try again later, or visit"},
    {5459, "Error (5459): An unknown network error has occurred. Please try again later, or visit"},
    {5460, "Sending data"},
    {5461, "Error (5461): Corvane was unable to send data to the server. Please try again later, or visit"},
    {5463, "Error (5463): Corvane encountered an error reading from the server. Please try again later, or visit"},
    {5470, "Error (5470): Corvane was unable to resolve the server name. Please try again later, or visit"},
    {5471, "Error (5471): The server did not respond to the connect request. Please try again later, or visit"},
    {5472, "Error (5472): Corvane was unable to connect to the proxy server. Please try again later, or visit"},
    {5477, "Error (5477): Corvane encountered an error resolving the proxy host. Please try again later, or visit"},
    {5478, "Error (5478): Corvane encountered an error resolving the proxy server. Please try again later, or visit"},
    {5479, "Error (5479): Corvane encountered an error with the proxy authentication. Please try again later, or visit"},
    {5480, "Error (5480): The version of the client is incompatible with the current version of the server. Please try again later, or visit"},
    {5481, "Error (5481): The server is experiencing problems at this time. Please try again later, or visit"},
    {5482, "Error (5482): Corvane encountered an error reading from the device. Please try again later, or visit"},
    {5483, "Error (5483): Corvane appears to be corrupt. Please try again later, or visit"},
};

TEST(StatusText, EveryNumberAroundTheTable)
{
    const std::string site = AGHelpSiteAddress();
    for (int32_t n = 5400; n <= 5500; ++n) {
        SCOPED_TRACE(n);
        const char *text = AGGetMsg(n);
        auto it = kExpected.find(n == AG_ERR_HTTP_AUTH ? AG_ERR_PROXY_AUTH : n);
        if (it == kExpected.end()) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        std::string want = it->second;
        if (want.rfind("Error (", 0) == 0)
            want += " " + site;
        EXPECT_EQ(std::string(text), want);
    }
}

TEST(StatusText, SpecialNumbers)
{
    ASSERT_NE(AGGetMsg(AG_ERR_HTTP_AUTH), nullptr);
    EXPECT_EQ(std::string(AGGetMsg(AG_ERR_HTTP_AUTH)).rfind("Error (5479):", 0), 0u);
    EXPECT_EQ(AGGetMsg(AG_ERR_HTTP_AUTH), AGGetMsg(AG_ERR_PROXY_AUTH));
    for (int32_t n : {0, -1, 5449, 5462, 5464, 5469, 5473, 5474, 5475, 5476, 5485, INT32_MIN, INT32_MAX})
        EXPECT_EQ(AGGetMsg(n), nullptr) << n;
    // The text is static: the same pointer every time.
    EXPECT_EQ(AGGetMsg(5453), AGGetMsg(5453));
}

TEST(StatusText, HelpSiteIsAWebAddress)
{
    std::string site = AGHelpSiteAddress();
    EXPECT_TRUE(site.rfind("http://", 0) == 0 || site.rfind("https://", 0) == 0) << site;
    EXPECT_EQ(site.find(' '), std::string::npos);
}

} // namespace
