/*
** Tests of the support script nsProxyAutoConfig.js: each helper function
** that proxy auto-configuration scripts call, run through the evaluator.
** The date and time helpers run against a fixed clock: the test script
** replaces Date with one that always answers Friday 18 December 2026,
** 10:30:15 GMT.
*/
#include "PacTestSupport.h"

#include <gtest/gtest.h>

using namespace pactest;

namespace {

// A row pairs a JavaScript expression with the text that String() makes of its value, so booleans
// and null are written as words.
struct Case {
    const char *expr;
    const char *expected;
};

const Case kHostHelpers[] = {
    {"isPlainHostName('www')", "true"},
    {"isPlainHostName('www.example.com')", "false"},
    {"dnsDomainIs('www.example.com', '.example.com')", "true"},
    {"dnsDomainIs('WWW.Example.COM', '.example.com')", "true"},
    {"dnsDomainIs('www', '.example.com')", "false"},
    {"dnsDomainIs('www.badexample.com', '.example.com')", "false"},
    {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
    {"localHostOrDomainIs('www', 'www.example.com')", "true"},
    {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
    {"localHostOrDomainIs('home', 'www.example.com')", "false"},
    {"dnsResolve('10.1.2.3')", "10.1.2.3"},
    {"dnsResolve('host.example')", "null"},
    {"dnsResolve('1.2.3')", "null"},
    {"dnsResolve('1.2.3.256')", "null"},
    {"dnsResolve('1.2.3.4.5')", "null"},
    {"dnsResolve('1.2.3.x')", "null"},
    {"isResolvable('192.0.2.1')", "true"},
    {"isResolvable('www.example.com')", "false"},
    {"isInNet('192.168.1.77', '192.168.1.0', '255.255.255.0')", "true"},
    {"isInNet('192.168.2.77', '192.168.1.0', '255.255.255.0')", "false"},
    {"isInNet('10.200.0.1', '10.0.0.0', '255.0.0.0')", "true"},
    {"isInNet('255.255.255.255', '255.255.255.0', '255.255.255.0')", "true"},
    {"isInNet('172.20.1.1', '172.16.0.0', '255.240.0.0')", "true"},
    {"isInNet('172.32.1.1', '172.16.0.0', '255.240.0.0')", "false"},
    {"isInNet('www.example.com', '0.0.0.0', '0.0.0.0')", "false"},
    {"isInNet('10.0.0.1', 'ten', '255.0.0.0')", "false"},
    {"myIpAddress()", "127.0.0.1"},
    {"dnsDomainLevels('www.example.com')", "2"},
    {"dnsDomainLevels('www')", "0"},
    {"shExpMatch('http://home.example.com/x', '*/home.*')", "true"},
    {"shExpMatch('abc', 'a?c')", "true"},
    {"shExpMatch('abc', 'a?')", "false"},
    {"shExpMatch('a.b', 'a.b')", "true"},
    {"shExpMatch('axb', 'a.b')", "false"},
    {"shExpMatch('a+b(c)', 'a+b(c)')", "true"},
    {"shExpMatch('', '*')", "true"},
    {"shExpMatch('abc', '')", "false"},
    {"shExpMatch('abcabd', '*ab?')", "true"},
    {"shExpMatch('mississippi', '*sip*')", "true"},
    {"shExpMatch('mississippi', 'm*s*s*x')", "false"},
    {"shExpMatch('a'.repeat(20000), '*a*a*a*a*a*a*b')", "false"},
    /* A '*' in the text is still matched by a '*' of the pattern as a wildcard. */
    {"shExpMatch('*abc', '*c')", "true"},
    {"shExpMatch('a*b', 'a*')", "true"},
    {"shExpMatch('a*b', 'a*c')", "false"},
};

/* Fri 18 Dec 2026 10:30:15 GMT. */
const Case kDateHelpers[] = {
    {"weekdayRange('FRI', 'GMT')", "true"},
    {"weekdayRange('fri', 'gmt')", "true"},
    {"weekdayRange('THU', 'GMT')", "false"},
    {"weekdayRange('MON', 'THU', 'GMT')", "false"},
    {"weekdayRange('MON', 'FRI', 'GMT')", "true"},
    {"weekdayRange('THU', 'SUN', 'GMT')", "true"},
    {"weekdayRange('SAT', 'MON', 'GMT')", "false"},
    {"weekdayRange('SUN', 'SAT')", "true"},
    {"weekdayRange('XYZ', 'GMT')", "false"},
    {"dateRange(18, 'GMT')", "true"},
    {"dateRange(17, 'GMT')", "false"},
    {"dateRange('DEC', 'GMT')", "true"},
    {"dateRange('JAN', 'GMT')", "false"},
    {"dateRange(2026, 'GMT')", "true"},
    {"dateRange(2025, 'GMT')", "false"},
    {"dateRange(1, 17, 'GMT')", "false"},
    {"dateRange(15, 20, 'GMT')", "true"},
    {"dateRange('NOV', 'FEB', 'GMT')", "true"},
    {"dateRange('JAN', 'NOV', 'GMT')", "false"},
    {"dateRange(1, 'DEC', 31, 'DEC', 'GMT')", "true"},
    {"dateRange(19, 'DEC', 5, 'JAN', 'GMT')", "false"},
    {"dateRange(10, 'DEC', 5, 'JAN', 'GMT')", "true"},
    {"dateRange('DEC', 2026, 'JAN', 2027, 'GMT')", "true"},
    {"dateRange('DEC', 2025, 'JAN', 2026, 'GMT')", "false"},
    {"dateRange(1, 'DEC', 2026, 1, 'JAN', 2027, 'GMT')", "true"},
    {"dateRange(19, 'DEC', 2026, 1, 'JAN', 2027, 'GMT')", "false"},
    {"dateRange(2020, 2030)", "true"},
    {"dateRange(1, 'DEC', 'GMT')", "false"},
    {"dateRange('BOGUS')", "false"},
    {"timeRange(10, 'GMT')", "true"},
    {"timeRange(11, 'GMT')", "false"},
    {"timeRange(9, 11, 'GMT')", "true"},
    {"timeRange(10, 11, 'GMT')", "true"},
    {"timeRange(9, 10, 'GMT')", "false"},
    {"timeRange(22, 11, 'GMT')", "true"},
    {"timeRange(11, 9, 'GMT')", "false"},
    {"timeRange(10, 31, 12, 0, 'GMT')", "false"},
    {"timeRange(10, 30, 10, 30, 'GMT')", "true"},
    {"timeRange(8, 30, 17, 0, 'GMT')", "true"},
    {"timeRange(10, 30, 15, 10, 30, 20, 'GMT')", "true"},
    {"timeRange(10, 30, 16, 10, 30, 20, 'GMT')", "false"},
    {"timeRange(10, 30, 0, 10, 30, 14, 'GMT')", "false"},
    {"timeRange(0, 24)", "true"},
    {"timeRange(1, 2, 3)", "false"},
};

// Each test gets a fresh Home with a copy of the support script, and check() writes its generated
// scripts into the same directory.
class SupportScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy_file(CORVANE_PROXYSCRIPT_SUPPORT, home_.path() / PROXY_AUTO_CONFIG_SUPPORT_SCRIPT);
        // The provider hands out this string, so it is set before check() runs the first
        // evaluation.
        testHome() = home_.path().string();
        ProxyScriptSetHomeProvider(testHomeProvider);
    }
    // The provider outlives the fixture, so it is reset before the directory it names is removed.
    void TearDown() override { ProxyScriptSetHomeProvider(nullptr); }

    /* Evaluates all expressions in one script; the answer joins them. */
    void check(const Case *cases, size_t n, const std::string &prelude)
    {
        /* The answer is at most 259 characters: a few cases per script. */
        const size_t perScript = 8;
        // A table of 44 rows takes six rounds, five with 8 rows and one with the last 4. The
        // condition on n in the inner loop ends the short round.
        for (size_t first = 0; first < n; first += perScript) {
            std::string list, expected;
            for (size_t i = first; i < n && i < first + perScript; i++) {
                // String() is needed because join() turns null into an empty text, and the
                // dnsResolve rows expect the word "null".
                list += (i > first ? ", " : "") + std::string("String(") + cases[i].expr + ")";
                // This is built in the same order and with the same separator as the script's own
                // join, so the two texts match position by position.
                expected += (i > first ? "|" : "") + std::string(cases[i].expected);
            }
            fs::path path = home_.path() / "helpers.pac";
            // The prelude stands before the function and runs while the script loads, so what it
            // replaces is already in place when the helpers are called. The file is overwritten in
            // each round.
            writeFile(path, prelude + "function FindProxyForURL(url, host) { return [" + list +
                                "].join('|'); }\n");
            std::string got = evaluate("file://" + path.string(), "h");
            // One expression that throws leaves the whole round without an answer, so the message
            // names the first row of the round and the fault may lie in any of its rows.
            EXPECT_EQ(got, expected) << "cases from " << cases[first].expr;
        }
    }

    TempDir home_;
};

TEST_F(SupportScriptTest, HostAndAddressHelpers)
{
    // These helpers do not depend on the clock, so no prelude is needed.
    check(kHostHelpers, sizeof kHostHelpers / sizeof kHostHelpers[0], "");
}

TEST_F(SupportScriptTest, DateAndTimeHelpersAgainstAFixedClock)
{
    // JavaScript counts months from 0, so 11 is December. A constructor that returns an object
    // makes "new Date()" yield that object, so every helper gets the fixed moment. The real Date
    // is saved first because the replacement still needs it.
    const char *fixedClock =
        "var RealDate = Date;\n"
        "Date = function() { return new RealDate(RealDate.UTC(2026, 11, 18, 10, 30, 15)); };\n";
    // Rows without 'GMT' use local time and are chosen to hold in any time zone, such as the whole
    // week or hours 0 to 24. Ranges may wrap: 10 December to 5 January and 22 to 11 o'clock both
    // contain the fixed moment. The end of an hour range is excluded, so 9 to 10 fails at 10:30,
    // while the end minute is included, so 10:30 to 10:30 succeeds at 10:30:15.
    check(kDateHelpers, sizeof kDateHelpers / sizeof kDateHelpers[0], fixedClock);
}

} // namespace
