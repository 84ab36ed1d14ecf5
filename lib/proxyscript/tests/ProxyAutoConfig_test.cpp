/*
** Tests of EvaluateProxyAutoConfig: real-world-shaped scripts served over
** HTTP and from files, failing and hostile scripts, argument escaping, the
** result limit, isolation between evaluations and the "Home" seam.
*/
#include "PacTestSupport.h"
#include "ProxyScriptInternal.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace pactest;

namespace {

const char *kCorporate = R"JS(
// Typical corporate script.
function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".corp.example"))
        return "DIRECT";
    if (shExpMatch(host, "*.internal.*"))
        return "PROXY intra.corp.example:8080";
    if (isInNet(host, "10.0.0.0", "255.0.0.0") ||
        isInNet(host, "192.168.17.0", "255.255.255.0"))
        return "DIRECT";
    return "PROXY cache.corp.example:3128; DIRECT";
}
)JS";

const char *kNested = R"JS(
var sites = ["sync.partner.example", "mal.partner.example"];
function FindProxyForURL(url, host) {
    if (isResolvable(host)) {
        if (isInNet(host, "172.16.0.0", "255.240.0.0")) {
            if (dnsResolve(host) == "172.16.0.1")
                return "SOCKS gateway.example:1080";
            return "DIRECT";
        }
        return "PROXY numeric.example:8000";
    } else {
        for (var i = 0; i < sites.length; i++)
            if (localHostOrDomainIs(host, sites[i]))
                return "PROXY partner-proxy.example:8080";
        if (dnsDomainLevels(host) > 3)
            return "PROXY deep.example:8080";
        if (myIpAddress() == "127.0.0.1" && shExpMatch(url, "*.example"))
            return "PROXY default.example:80";
    }
    return "DIRECT";
}
)JS";

struct Case {
    const char *script;
    const char *host;
    // The complete answer text, including any "; DIRECT" fallback: the evaluator passes the
    // script's string on and does not pick an entry from it.
    const char *expected;
};

const Case kRealWorld[] = {
    {kCorporate, "intranet", "DIRECT"},
    {kCorporate, "www.corp.example", "DIRECT"},
    {kCorporate, "WWW.Corp.Example", "DIRECT"},
    {kCorporate, "wiki.internal.net", "PROXY intra.corp.example:8080"},
    {kCorporate, "10.20.30.40", "DIRECT"},
    {kCorporate, "192.168.17.9", "DIRECT"},
    {kCorporate, "192.168.18.9", "PROXY cache.corp.example:3128; DIRECT"},
    {kCorporate, "sync.example.com", "PROXY cache.corp.example:3128; DIRECT"},
    {kNested, "172.16.0.1", "SOCKS gateway.example:1080"},
    {kNested, "172.31.255.2", "DIRECT"},
    {kNested, "172.32.0.1", "PROXY numeric.example:8000"},
    {kNested, "sync", "PROXY partner-proxy.example:8080"},
    {kNested, "mal.partner.example", "PROXY partner-proxy.example:8080"},
    {kNested, "a.b.c.d.example", "PROXY deep.example:8080"},
    {kNested, "www.example", "PROXY default.example:80"},
    {kNested, "www.example.org", "DIRECT"},
};

// GoogleTest builds a new fixture for each test, so each one has its own Home, script directory,
// server and script counter. The Home provider and the limits are set through free functions and
// outlive the fixture, so SetUp and TearDown both put them into a known state.
class ProxyAutoConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on a
        // usable Home and a listening server.
        ASSERT_FALSE(home_.path().empty());
        fs::copy_file(CORVANE_PROXYSCRIPT_SUPPORT, home_.path() / PROXY_AUTO_CONFIG_SUPPORT_SCRIPT);
        // The provider reads this string whenever it is called, so the string must name the new
        // directory before the first evaluation.
        testHome() = home_.path().string();
        ProxyScriptSetHomeProvider(testHomeProvider);
        // The arguments are a time in milliseconds and a memory size in bytes. Zero selects the
        // default limit, not "no limit": DefaultTimeLimitEndsAnEndlessLoop runs under these zeros
        // and expects the script to be ended.
        ProxyScriptSetLimits(0, 0);
        ASSERT_NE(server_.port(), 0);
    }
    void TearDown() override
    {
        // This runs before home_ is removed, so later tests do not inherit a provider that names a
        // deleted directory.
        ProxyScriptSetHomeProvider(nullptr);
        ProxyScriptSetLimits(0, 0);
    }

    /* Serves text over HTTP and returns its URL. */
    std::string serve(const std::string &text)
    {
        // A new path for each script keeps the URLs returned earlier valid, so a test can hold
        // several scripts at once.
        std::string path = "/s" + std::to_string(++count_) + ".pac";
        server_.set(path, text);
        return server_.url(path);
    }
    std::string file(const std::string &text)
    {
        fs::path path = scripts_.path() / ("s" + std::to_string(++count_) + ".pac");
        writeFile(path, text);
        return "file://" + path.string();
    }
    /* A script whose FindProxyForURL returns the expression expr. */
    static std::string returning(const std::string &expr)
    {
        // The expression is pasted in as source text, so string answers need their own quotes:
        // returning("'DIRECT'") returns a text, while returning("host") returns the argument.
        return "function FindProxyForURL(url, host) { return " + expr + "; }\n";
    }

    TempDir home_;
    TempDir scripts_;
    HttpServer server_;
    int count_ = 0;
};

TEST_F(ProxyAutoConfigTest, RealWorldScriptsOverHttpAndFromFiles)
{
    for (const Case &c : kRealWorld) {
        // Starting from -1 makes the later check for 0 prove that the evaluator's return value
        // really arrived.
        int rc = -1;
        EXPECT_EQ(evaluate(serve(c.script), c.host, nullptr, &rc), c.expected) << "http " << c.host;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(evaluate(file(c.script), c.host), c.expected) << "file " << c.host;
    }
    // File evaluations never reach the server, so this is the request of the last HTTP download in
    // the loop.
    EXPECT_NE(server_.lastRequest().find("User-Agent: CorvaneLink"), std::string::npos);
}

TEST_F(ProxyAutoConfigTest, ArgumentsReachTheScriptAsTheirExactText)
{
    std::string url = serve(returning("url + '|' + host"));
    // With no second text, or an empty one, the first serves as both url and host. With two texts
    // the first is the url and the second the host.
    EXPECT_EQ(evaluate(url, "sync.example.com"), "sync.example.com|sync.example.com");
    EXPECT_EQ(evaluate(url, "sync.example.com", ""), "sync.example.com|sync.example.com");
    EXPECT_EQ(evaluate(url, "http://sync.example.com/sync", "sync.example.com"),
              "http://sync.example.com/sync|sync.example.com");

    /* Texts that would break out of a string literal stay data. */
    const char *hostile[] = {
        "a\"+(function(){return 'PWNED'})()+\"",
        "a\\\"); throw 1; (\"",
        "back\\slash\\",
        "line\nbreak\r\x01\x7f",
        "\xe2\x80\xa8sep",   /* U+2028, valid UTF-8 */
        "caf\xc3\xa9",
    };
    // The script hands the host back unchanged, so a wrong or missing escape shows in the answer.
    // Pasted unescaped between double quotes, the first text would close the literal, run its
    // function and yield "aPWNED".
    std::string echo = serve(returning("host"));
    for (const char *h : hostile)
        EXPECT_EQ(evaluate(echo, h), h) << h;
    /* Bytes that are not UTF-8 arrive as the Latin-1 characters they name. */
    EXPECT_EQ(evaluate(serve(returning("String(host.charCodeAt(3))")), "caf\xe9"), "233");
}

TEST_F(ProxyAutoConfigTest, FailuresLeaveTheResultUntouched)
{
    // All the scripts are registered while this array is built, so every URL is ready before the
    // loop below starts.
    struct Failure {
        const char *what;
        std::string url;
    } failures[] = {
        {"throws", serve("function FindProxyForURL(u, h) { throw new Error('no'); }")},
        {"returns nothing", serve("function FindProxyForURL(u, h) { }")},
        {"returns undefined explicitly", serve(returning("undefined"))},
        {"syntax error", serve("function FindProxyForURL(u, h) { return 'DIRECT' ")},
        {"no FindProxyForURL", serve("var x = 1;")},
        {"empty script", serve("")},
        {"toString throws", serve(returning("{toString: function() { throw 1; }}"))},
        {"cut in transfer", [&] {
             /* The connection ends before the announced length; what
             ** arrived would run on its own. */
             Reply r;
             // The script is 60 bytes, the comment behind it brings the body to 3064, and the
             // server sends 1532. The cut therefore falls inside the dots, and the part that
             // arrives is a complete script that would answer. Only the length check can reject
             // it.
             r.body = returning("'PROXY p:1'") + "// " + std::string(3000, '.') + "\n";
             r.cut = true;
             server_.set("/cut.pac", r);
             return server_.url("/cut.pac");
         }()},
        {"server error", [&] {
             Reply r;
             r.status = 500;
             // The error page is itself a script that would answer, so the evaluation has to fail
             // on the status and not on the content.
             r.body = returning("'PROXY from-error-page:1'");
             server_.set("/err.pac", r);
             return server_.url("/err.pac");
         }()},
        {"not found", server_.url("/missing.pac")},
        {"missing file", "file://" + (scripts_.path() / "none.pac").string()},
        {"unreachable", "http://127.0.0.1:1/x.pac"},
        {"unsupported scheme", "ftp://127.0.0.1:21/x.pac"},
        {"malformed url", "::not a url::"},
        {"empty url", ""},
    };
    for (const Failure &f : failures) {
        int rc = -1;
        EXPECT_EQ(evaluate(f.url, "sync.example.com", nullptr, &rc), "<untouched>") << f.what;
        // The return value is 0 here just as it is after a success. Callers can recognise a
        // failure only by the buffer, so they must prepare it before the call.
        EXPECT_EQ(rc, 0) << f.what;
    }
    // evaluate() takes the URL as a std::string and cannot pass null, so this calls the evaluator
    // directly. The buffer starts out zeroed and must still be empty afterwards.
    char result[PROXY_AUTO_CONFIG_RESULT_SIZE] = {0};
    EXPECT_EQ(EvaluateProxyAutoConfig(nullptr, result, "h", nullptr), 0);
    EXPECT_EQ(result[0], '\0');
    // A null host does not prevent the evaluation, unlike a null URL. The temporary string lives
    // until the end of the full expression, so its c_str() stays valid during the call.
    EXPECT_EQ(EvaluateProxyAutoConfig(serve(returning("'DIRECT'")).c_str(), result, nullptr, nullptr), 0);
    EXPECT_STREQ(result, "DIRECT");
}

TEST_F(ProxyAutoConfigTest, TopLevelThrowAfterDefiningStillAnswers)
{
    // Function declarations take effect before the first statement runs, so FindProxyForURL exists
    // although the load ends in an exception. A syntax error differs: then nothing is defined, and
    // there is no answer.
    EXPECT_EQ(evaluate(serve(returning("'DIRECT'") + "throw new Error('late');"), "h"), "DIRECT");
}

TEST_F(ProxyAutoConfigTest, RunawayScriptsAreInterrupted)
{
    // A short budget keeps the test quick: each script below runs until its limit ends it.
    ProxyScriptSetLimits(300, 0);
    // Each script is stuck in a different place: in the call, in the top-level code, in a loop
    // that catches exceptions, in a backtracking regular expression, and in the conversion of the
    // result to text. The time limit has to cover them all, and a script's own catch must not
    // swallow the interruption. Unlike a top-level throw, an interrupted load gives no answer even
    // though FindProxyForURL is already defined.
    const std::string runaway[] = {
        returning("(function() { while (true) {} })()"),
        "while (true) {}\n" + returning("'PROXY p:1'"),
        returning("(function() { for (;;) { try { for (;;) {} } catch (e) {} } })()"),
        returning("/(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac') ? 'x' : 'y'"),
        returning("{toString: function() { for (;;) {} }}"),
    };
    auto start = std::chrono::steady_clock::now();
    for (const std::string &script : runaway)
        EXPECT_EQ(evaluate(serve(script), "h"), "<untouched>") << script;
    /* Against a hang only: five 300 ms budgets, far from the bound. */
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    /* The next evaluation starts afresh. */
    EXPECT_EQ(evaluate(serve(returning("'DIRECT'")), "h"), "DIRECT");
}

TEST_F(ProxyAutoConfigTest, DefaultTimeLimitEndsAnEndlessLoop)
{
    // No limit is set here, so the zeros from SetUp apply and the test lasts as long as the
    // default time limit.
    EXPECT_EQ(evaluate(serve(returning("(function() { while (true) {} })()")), "h"), "<untouched>");
}

TEST_F(ProxyAutoConfigTest, MemoryHungryScriptsAreStopped)
{
    /* A time limit far beyond the test's own time-out: only the memory
    ** bound can end these. */
    ProxyScriptSetLimits(600000, 32u * 1024 * 1024);
    // The scripts use memory in different ways: plain numbers, many small strings, raw buffers of
    // 1 MiB each, one string that doubles, and endless recursion. Thirty-two of the buffers
    // already add up to the 32 MiB limit, so their contents must count towards it, not just the
    // small objects that own them.
    const std::string hungry[] = {
        returning("(function() { var a = []; for (;;) a.push(1.5); })()"),
        returning("(function() { var a = []; for (;;) a.push('x'.repeat(1000) + Math.random()); })()"),
        returning("(function() { var a = []; for (;;) a.push(new ArrayBuffer(1 << 20)); })()"),
        returning("(function() { var s = 'x'; for (;;) s = s + s; })()"),
        returning("(function f() { return f() + 1; })()"),
    };
    for (const std::string &script : hungry)
        EXPECT_EQ(evaluate(serve(script), "h"), "<untouched>") << script;
    // The same limits still apply here, so this shows that running out of memory in one evaluation
    // does not spoil the next.
    EXPECT_EQ(evaluate(serve(returning("'DIRECT'")), "h"), "DIRECT");
}

TEST_F(ProxyAutoConfigTest, DeepRecursionOnASmallThreadStack)
{
    // Ten million nested calls cannot fit: even at one byte each they would exceed the 524,288
    // bytes of the thread's stack. The overflow must become a script failure and not crash the
    // process.
    std::string url = serve(returning("(function f(n) { return n == 0 ? 0 : f(n - 1) + 1; })(1e7)"));
    std::string good = serve(returning("'DIRECT'"));
    // The struct lives on this function's stack and is shared with the thread by pointer, which is
    // valid because the thread is joined before the function returns.
    struct Args {
        std::string url, good, out1, out2;
    } args{url, good, "", ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // std::thread offers no way to choose a stack size, hence the pthread calls.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *p) -> void * {
                      Args *a = static_cast<Args *>(p);
                      a->out1 = evaluate(a->url, "h");
                      // A second evaluation on the same thread shows that it can still run scripts
                      // after the overflow.
                      a->out2 = evaluate(a->good, "h");
                      return nullptr;
                  },
                  &args),
              0);
    // The answers may be read only after the join, since the thread writes them without a lock.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(args.out1, "<untouched>");
    EXPECT_EQ(args.out2, "DIRECT");
}

TEST_F(ProxyAutoConfigTest, LongScriptsAreReadWholeUpToTheLimit)
{
    /* The answer depends on the part after the first 4096 bytes. */
    std::string padding = "/* " + std::string(200000, '-') + " */\n";
    // The answer needs a variable from before the 200,000 characters of padding and one from after
    // them, so a script read only in part cannot produce it.
    std::string longScript = "var first = 'PROXY long.example';\n" + padding +
                             "var second = ':8080';\n" + returning("first + second");
    EXPECT_EQ(evaluate(serve(longScript), "h"), "PROXY long.example:8080");
    EXPECT_EQ(evaluate(file(longScript), "h"), "PROXY long.example:8080");

    // The padding alone is as long as the limit, so the comment marks and the function push the
    // script over it.
    std::string tooLong = "/* " + std::string(PROXY_AUTO_CONFIG_MAX_SCRIPT, '-') + " */\n" +
                          returning("'PROXY p:1'");
    EXPECT_EQ(evaluate(serve(tooLong), "h"), "<untouched>");
    EXPECT_EQ(evaluate(file(tooLong), "h"), "<untouched>");
}

TEST_F(ProxyAutoConfigTest, ResultIsCutTo259Characters)
{
    std::string r = evaluate(serve(returning("'PROXY ' + 'a'.repeat(1000)")), "h");
    // "PROXY " takes 6 characters, which leaves 253 of the 259 for the rest.
    EXPECT_EQ(r, "PROXY " + std::string(253, 'a'));
    // An answer of exactly the greatest length comes through whole.
    EXPECT_EQ(evaluate(serve(returning("'x'.repeat(259)")), "h"), std::string(259, 'x'));
    /* A cut never splits a character: 258 bytes then a two-byte one. */
    EXPECT_EQ(evaluate(serve(returning("'y'.repeat(258) + '\\u00e9'")), "h"), std::string(258, 'y'));
    // An empty answer is still an answer: the terminator is written, so evaluate() returns "" and
    // not "<untouched>".
    EXPECT_EQ(evaluate(serve(returning("''")), "h"), "");
    // Values that are not strings are converted to text, null included. Only undefined counts as
    // no answer, as FailuresLeaveTheResultUntouched shows.
    EXPECT_EQ(evaluate(serve(returning("null")), "h"), "null");
    EXPECT_EQ(evaluate(serve(returning("42")), "h"), "42");
}

TEST_F(ProxyAutoConfigTest, OverlongCallExpressionIsNotEvaluated)
{
    std::string echo = serve(returning("'DIRECT'"));
    EXPECT_EQ(evaluate(echo, std::string(253, 'h').c_str()), "DIRECT");
    // The host stands in the call twice, as url and as host: 2 * 253 = 506 characters still fit, 2
    // * 600 = 1200 do not. The script ignores its arguments, so the length alone decides, and an
    // overlong call is refused, not shortened.
    EXPECT_EQ(evaluate(echo, std::string(600, 'h').c_str()), "<untouched>");
    EXPECT_GT(proxyscript::buildCallExpression(std::string(600, 'h').c_str(), nullptr).size(), 1023u);
}

TEST_F(ProxyAutoConfigTest, NothingSurvivesAnEvaluation)
{
    // The first answer proves that the global was really set. The second script must then see
    // neither that global nor the property added to Object.prototype, so each evaluation needs its
    // own set of standard objects.
    EXPECT_EQ(evaluate(serve("var leaked = 'PROXY old:1'; Object.prototype.sneaky = 1;\n" +
                             returning("leaked")),
                       "h"),
              "PROXY old:1");
    EXPECT_EQ(evaluate(serve(returning("typeof leaked + ',' + typeof ({}).sneaky")), "h"),
              "undefined,undefined");
}

TEST_F(ProxyAutoConfigTest, EvaluationAfterEvaluationKeepsAnswering)
{
    // Every call leaves a global behind for the collector; with a small
    // heap the calls soon outnumber what the heap holds, and each must
    // still answer.
    ProxyScriptSetLimits(0, 16u * 1024 * 1024);
    // Each call builds 200 strings, so the 600 calls make 120,000 in all. The answer contains
    // parts.length, which shows that the loop ran to its end.
    std::string url = file(R"(function FindProxyForURL(url, host) {
        var parts = [];
        for (var i = 0; i < 200; i++) parts.push(host + i);
        return shExpMatch(host, "*.example.com") ? "PROXY p:" + parts.length : "DIRECT";
    })");
    int answered = 0;
    // The comparison binds tighter than "+=", so each correct answer adds 1 and the total is
    // checked once at the end.
    for (int i = 0; i < 600; ++i)
        answered += evaluate(url, "www.example.com") == "PROXY p:200";
    EXPECT_EQ(answered, 600);
}

TEST_F(ProxyAutoConfigTest, ScriptsSeeOnlyStandardClassesAndTheHelpers)
{
    // typeof gives "undefined" for an unknown name where a plain use would throw. shExpMatch comes
    // last as a control: it shows that the helpers were loaded and the other names are really
    // absent.
    EXPECT_EQ(evaluate(serve(returning("[typeof load, typeof print, typeof os, typeof require, "
                                       "typeof XMLHttpRequest, typeof shExpMatch].join()")),
                       "h"),
              "undefined,undefined,undefined,undefined,undefined,function");
}

TEST_F(ProxyAutoConfigTest, WithoutTheSupportScriptNothingIsEvaluated)
{
    // This script calls no helper, so the failures below come from the state of the support script
    // alone. The same URL is used throughout while the file in Home changes, so each evaluation
    // has to read that file again.
    std::string url = serve(returning("'DIRECT'"));
    fs::remove(home_.path() / PROXY_AUTO_CONFIG_SUPPORT_SCRIPT);
    EXPECT_EQ(evaluate(url, "h"), "<untouched>");
    writeFile(home_.path() / PROXY_AUTO_CONFIG_SUPPORT_SCRIPT, "function broken( {");
    // A support script that does not compile counts the same as a missing one.
    EXPECT_EQ(evaluate(url, "h"), "<untouched>");
    /* A support script that throws while running still lets scripts run. */
    writeFile(home_.path() / PROXY_AUTO_CONFIG_SUPPORT_SCRIPT, "throw 1;");
    EXPECT_EQ(evaluate(url, "h"), "DIRECT");
}

TEST_F(ProxyAutoConfigTest, DownloadNeverGoesThroughAProxy)
{
    /* A proxy that does not exist: a download through it would fail. */
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    // Programs differ in which spelling of these variables they honour, so both are set.
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    setenv("all_proxy", "http://127.0.0.1:1", 1);
    EXPECT_EQ(evaluate(serve(returning("'DIRECT'")), "h"), "DIRECT");
    // The environment belongs to the whole process, so the variables must go before the next test
    // runs.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
}

TEST_F(ProxyAutoConfigTest, RedirectsAreFollowedOnlyToTheWeb)
{
    Reply toWeb;
    toWeb.status = 302;
    // The target is an absolute URL on the same server, so following the redirect makes a second
    // request there.
    toWeb.location = serve(returning("'PROXY moved:8080'"));
    server_.set("/old.pac", toWeb);
    EXPECT_EQ(evaluate(server_.url("/old.pac"), "h"), "PROXY moved:8080");

    /* A web server cannot make the evaluator read a local file. */
    Reply toFile;
    toFile.status = 302;
    // The file exists and holds a script that would answer, so "<untouched>" can only mean that
    // the redirect was refused, not that its target was missing.
    toFile.location = file(returning("'PROXY local:1'"));
    server_.set("/local.pac", toFile);
    EXPECT_EQ(evaluate(server_.url("/local.pac"), "h"), "<untouched>");
}

TEST_F(ProxyAutoConfigTest, EvaluationsFromSeveralThreadsDoNotMix)
{
    std::vector<std::thread> threads;
    // One slot per evaluation is allocated up front, and each thread writes only its own: thread
    // 2, round 1 uses slot 2 * 3 + 1 = 7. The vector never grows while the threads run, so no lock
    // is needed.
    std::vector<std::string> answers(4 * 3);
    std::string url = serve(returning("'PROXY ' + host + ':80'"));
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; i++) {
                std::string host = "h" + std::to_string(t) + "-" + std::to_string(i);
                answers[t * 3 + i] = evaluate(url, host.c_str());
            }
        });
    for (std::thread &t : threads)
        t.join();
    // Each answer must contain the host its own thread passed, so a mix-up between evaluations
    // shows as a wrong name.
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(answers[t * 3 + i], "PROXY h" + std::to_string(t) + "-" + std::to_string(i) + ":80");
}

TEST_F(ProxyAutoConfigTest, Latin1ScriptsAreAccepted)
{
    /* "\xe9" alone is not UTF-8: the script is read as Latin-1. */
    EXPECT_EQ(evaluate(serve("// caf\xe9\n" + returning("'DIRECT'")), "h"), "DIRECT");
    // The single byte must become a single character, which makes four in all. Dropping it would
    // give 3.
    EXPECT_EQ(evaluate(serve(returning("'caf\xe9'.length")), "h"), "4");
}

TEST(ProxyScriptHome, DefaultProviderAndSeam)
{
    // Null puts the default provider back, which looks at CORVANE_HOME first.
    ProxyScriptSetHomeProvider(nullptr);
    setenv("CORVANE_HOME", "/opt/corvane-home", 1);
    char *home = ProxyScriptGetHome();
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, "/opt/corvane-home");
    // The returned string belongs to the caller, who has to free it.
    free(home);

    // An empty variable counts like an unset one: both lead to the installed Home.
    setenv("CORVANE_HOME", "", 1);
    home = ProxyScriptGetHome();
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, ProxyScriptInstalledHome());
    free(home);
    unsetenv("CORVANE_HOME");
    home = ProxyScriptGetHome();
    EXPECT_STREQ(home, ProxyScriptInstalledHome());
    free(home);

    // A null from a provider is passed on as it is. Neither the environment nor the installed Home
    // steps in.
    ProxyScriptSetHomeProvider([]() -> char * { return nullptr; });
    EXPECT_EQ(ProxyScriptGetHome(), nullptr);
    ProxyScriptSetHomeProvider(nullptr);
}

TEST(ProxyScriptHome, EnvironmentHomeIsUsedForTheSupportScript)
{
    // This suite has no fixture, so the test prepares its own Home and undoes every process-wide
    // change itself.
    TempDir home;
    fs::copy_file(CORVANE_PROXYSCRIPT_SUPPORT, home.path() / PROXY_AUTO_CONFIG_SUPPORT_SCRIPT);
    TempDir scripts;
    writeFile(scripts.path() / "a.pac",
              "function FindProxyForURL(u, h) { return isPlainHostName(h) ? 'DIRECT' : 'PROXY p:1'; }");
    std::string url = "file://" + (scripts.path() / "a.pac").string();
    ProxyScriptSetHomeProvider(nullptr);
    setenv("CORVANE_HOME", home.path().c_str(), 1);
    // The script needs isPlainHostName(), so "DIRECT" proves that the support script was found
    // through the environment variable.
    EXPECT_EQ(evaluate(url, "intranet"), "DIRECT");
    /* Provider wins over the environment. An absent or empty Home finds no
    ** support script, not even one in the current directory. */
    fs::path cwd = fs::current_path();
    // The current directory now holds a good support script. If an empty Home led to a relative
    // path, that file would be found and the evaluations below would answer.
    fs::current_path(home.path());
    ProxyScriptSetHomeProvider([]() -> char * { return nullptr; });
    EXPECT_EQ(evaluate(url, "intranet"), "<untouched>");
    ProxyScriptSetHomeProvider([]() -> char * { return strdup(""); });
    EXPECT_EQ(evaluate(url, "intranet"), "<untouched>");
    // The working directory is shared by the whole process and is about to be deleted with home,
    // so it is restored first.
    fs::current_path(cwd);
    ProxyScriptSetHomeProvider(nullptr);
    unsetenv("CORVANE_HOME");
}

} // namespace
