// The conduit loads the proxy script evaluator only when a script is
// evaluated: neither the conduit library nor this test program (linked
// like it) has the JavaScript engine or libcurl loaded before that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "proxyscript/ProxyAutoConfig.h"

namespace {

std::string maps() {
    std::ifstream in("/proc/self/maps");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool loaded(const char *library) { return maps().find(library) != std::string::npos; }

TEST(ProxyScriptLoader, EngineAndCurlLoadOnlyWithTheFirstEvaluation) {
    EXPECT_FALSE(loaded("libmozjs"));
    EXPECT_FALSE(loaded("libcurl"));
    // Setting the provider and the limits loads nothing either.
    ProxyScriptSetHomeProvider(nullptr);
    ProxyScriptSetLimits(0, 0);
    EXPECT_FALSE(loaded("libmozjs"));

    setenv("CORVANE_HOME", CORVANE_BINARY_DIR "/share/corvane", 1);
    char dir[] = "/tmp/corvane-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/proxy.pac";
    std::ofstream(script) << "function FindProxyForURL(url, host) {\n"
                             "  return isPlainHostName(host) ? \"DIRECT\" : \"PROXY p.example:8080\";\n}\n";
    char result[PROXY_AUTO_CONFIG_RESULT_SIZE] = "";
    EXPECT_EQ(EvaluateProxyAutoConfig(("file://" + script).c_str(), result, "http://www.example.com/",
                                      "www.example.com"),
              0);
    EXPECT_STREQ(result, "PROXY p.example:8080");
    // The module lies beside this program, as it lies beside the conduit.
    EXPECT_TRUE(loaded("libCorvaneProxyScript.so"));
    EXPECT_TRUE(loaded("libmozjs"));
    unlink(script.c_str());
    rmdir(dir);
}

}  // namespace
