/*
** The TLS plug-in loaded and called as the conduit calls it (NetGetCtxSize,
** NetInit with a context of that size, NetPreSyncHook after each exchange
** is started and once more without a transport, NetClose), driving real
** exchanges of the client processor against the reference server over
** HTTPS: a verified exchange, the plain functions for a server that is not
** secure, a failing certificate whose reason reaches the diagnostics echo
** of the program that loaded the plug-in, and a CA file preference that
** cannot be read.
*/
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "corvane_test_support.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"
#include "registry/Registry.h"

namespace {

using namespace corvane_test;

typedef int32_t (*CtxSizeFunc)(void);
typedef int32_t (*InitFunc)(AGNet *);
typedef int32_t (*CloseFunc)(AGNet *);
typedef int32_t (*HookFunc)(AGNet *, AGServerConfig *, AGLocationConfig *, AGSyncProcessor *, AGBool);

std::string g_echo;

void collectEcho(void *, const char *text) { g_echo += text; }

class TlsPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-tlsplugin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        usePrivateDesktop(root_);
        library_ = dlopen(TLS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        size_ = reinterpret_cast<CtxSizeFunc>(dlsym(library_, "NetGetCtxSize"));
        init_ = reinterpret_cast<InitFunc>(dlsym(library_, "NetInit"));
        close_ = reinterpret_cast<CloseFunc>(dlsym(library_, "NetClose"));
        hook_ = reinterpret_cast<HookFunc>(dlsym(library_, "NetPreSyncHook"));
        ASSERT_TRUE(size_ && init_ && close_ && hook_);
        std::string pki = root_ + "/pki";
        fs::create_directories(pki);
        const std::string ec = "ec_paramgen_curve:prime256v1";
        std::ofstream(pki + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                                       pki + "/ca.key", "-out", pki + "/ca.pem", "-days", "2", "-subj", "/CN=Unit CA",
                                       "-addext", "basicConstraints=critical,CA:TRUE"},
              {"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", pki + "/leaf.key", "-out",
               pki + "/leaf.csr", "-subj", "/CN=127.0.0.1"},
              {"openssl", "x509", "-req", "-in", pki + "/leaf.csr", "-CA", pki + "/ca.pem", "-CAkey", pki + "/ca.key",
               "-CAcreateserial", "-days", "2", "-extfile", pki + "/leaf.ext", "-out", pki + "/leaf.pem"}}) {
            Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.output;
        }
        caFile_ = pki + "/ca.pem";
        tlsArgs_ = {"--tls-cert", pki + "/leaf.pem", "--tls-key", pki + "/leaf.key"};
        g_echo.clear();
        AGSetDiagnosticsEcho(collectEcho, nullptr);
    }

    void TearDown() override {
        AGSetDiagnosticsEcho(nullptr, nullptr);
        if (library_ != nullptr) dlclose(library_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void setCaFile(const std::string &path) {
        RegistryKey *key = nullptr;
        ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr), REG_OK);
        EXPECT_EQ(RegistryWriteText(key, "Secure CA File", path.c_str()), REG_OK);
        RegistryCloseKey(key);
    }

    struct Outcome {
        int32_t result;
        int32_t errorCode;
    };

    // One exchange with the server on port through the plug-in's context,
    // with the hook calls the conduit makes around it.
    Outcome exchange(AGNet *net, int port, bool secure) {
        AGServerConfig *server = AGServerConfigNew();
        server->hostname = strdup("127.0.0.1");
        server->port = (int16_t)port;
        server->secureConnection = secure ? 1 : 0;
        AGCommandProcessor *commands = AGCommandProcessorNew(server);
        AGClientCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.performCommandContext = commands;
        callbacks.performCommand = AGCommandProcessorGetPerformFunc(commands);
        AGClientProcessor *client = AGClientProcessorNew(server, nullptr, nullptr, &callbacks, 1, net);
        AGClientProcessorSync(client);
        hook_(net, server, nullptr, &client->transport, server->secureConnection);
        Outcome out{STEP_CONTINUE, 0};
        auto end = Clock::now() + std::chrono::seconds(30);
        while (out.result == STEP_CONTINUE && Clock::now() < end) out.result = AGClientProcessorProcess(client);
        out.errorCode = client->errorCode;
        AGClientProcessorFree(client);
        hook_(net, server, nullptr, nullptr, server->secureConnection);
        AGCommandProcessorFree(commands);
        AGServerConfigFree(server);
        return out;
    }

    std::string root_, caFile_;
    std::vector<std::string> tlsArgs_;
    void *library_ = nullptr;
    CtxSizeFunc size_ = nullptr;
    InitFunc init_ = nullptr;
    CloseFunc close_ = nullptr;
    HookFunc hook_ = nullptr;
};

// Whether libssl is mapped into this process (the test program does not
// link it).
bool openSslMapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/libssl.so") != std::string::npos;
}

// Plain exchanges leave OpenSSL unloaded; the first secure one loads it.
// First in this file, so a run of the whole program also starts without it.
TEST_F(TlsPlugin, LoadsTheTlsLibraryOnlyForASecureExchange) {
    ASSERT_FALSE(openSslMapped()) << "the plug-in or the test program links libssl";
    setCaFile(caFile_);
    MalServer secure, plain;
    ASSERT_TRUE(secure.start(root_ + "/secure", R"({"name": "secure"})", "29000-29899", tlsArgs_));
    ASSERT_TRUE(plain.start(root_ + "/plain", R"({"name": "plain"})", "29000-29899"));
    AGNet *net = static_cast<AGNet *>(calloc(1, (size_t)size_()));
    ASSERT_EQ(init_(net), 0);
    EXPECT_EQ(exchange(net, plain.port(), false).result, STEP_DONE);
    EXPECT_FALSE(openSslMapped());
    Outcome ok = exchange(net, secure.port(), true);
    EXPECT_EQ(ok.result, STEP_DONE) << ok.errorCode << "\n" << g_echo;
    EXPECT_TRUE(openSslMapped());
    EXPECT_EQ(close_(net), 0);
    free(net);
}

TEST_F(TlsPlugin, ServesSecureAndPlainExchangesAndEchoesWhyOneFails) {
    setCaFile(caFile_);
    MalServer secure, plain;
    ASSERT_TRUE(secure.start(root_ + "/secure", R"({"name": "secure"})", "29000-29899", tlsArgs_));
    ASSERT_TRUE(plain.start(root_ + "/plain", R"({"name": "plain"})", "29000-29899"));

    int32_t size = size_();
    ASSERT_GE(size, (int32_t)sizeof(AGNet));
    AGNet *net = static_cast<AGNet *>(calloc(1, (size_t)size));
    ASSERT_EQ(init_(net), 0);

    Outcome ok = exchange(net, secure.port(), true);
    EXPECT_EQ(ok.result, STEP_DONE) << ok.errorCode << "\n" << g_echo;
    EXPECT_EQ(secure.requests().size(), 1u);
    EXPECT_NE(g_echo.find("*** Secure connection to 127.0.0.1:" + std::to_string(secure.port()) + ": TLSv1."),
              std::string::npos)
        << g_echo;

    // A server that is not secure gets the plain socket functions.
    g_echo.clear();
    Outcome clear = exchange(net, plain.port(), false);
    EXPECT_EQ(clear.result, STEP_DONE) << clear.errorCode;
    EXPECT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(g_echo.find("Secure connection"), std::string::npos) << g_echo;

    // Secure against a plain server (which waits for a request that never
    // comes): the connection error once the connect time-out runs out, and
    // its reason.
    Outcome refused = exchange(net, plain.port(), true);
    EXPECT_EQ(refused.result, STEP_ERROR);
    EXPECT_EQ(refused.errorCode, 5455);
    EXPECT_NE(g_echo.find("*** Secure connection to 127.0.0.1:" + std::to_string(plain.port()) + " failed: "),
              std::string::npos)
        << g_echo;
    EXPECT_EQ(plain.requests().size(), 1u) << "no request reaches a server that was not verified";
    EXPECT_EQ(close_(net), 0);
    free(net);

    // Without the CA file the test CA is an unknown issuer.
    setCaFile("");
    g_echo.clear();
    net = static_cast<AGNet *>(calloc(1, (size_t)size));
    ASSERT_EQ(init_(net), 0);
    Outcome unknown = exchange(net, secure.port(), true);
    EXPECT_EQ(unknown.errorCode, 5455);
    EXPECT_NE(g_echo.find("failed: the server's certificate has an unknown issuer"), std::string::npos) << g_echo;
    EXPECT_EQ(close_(net), 0);
    free(net);

    // A CA file that cannot be read fails the secure exchange and says so.
    setCaFile(root_ + "/missing-ca.pem");
    g_echo.clear();
    net = static_cast<AGNet *>(calloc(1, (size_t)size));
    ASSERT_EQ(init_(net), 0);
    Outcome noCa = exchange(net, secure.port(), true);
    EXPECT_EQ(noCa.errorCode, 5455);
    EXPECT_NE(g_echo.find("the CA file \"" + root_ + "/missing-ca.pem\" of the \"Secure CA File\" preference cannot be read"),
              std::string::npos)
        << g_echo;
    EXPECT_EQ(secure.requests().size(), 1u);
    EXPECT_EQ(close_(net), 0);
    free(net);
}

}  // namespace
