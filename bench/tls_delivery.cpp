// A HotSync that delivers 5,000 records of 4,000 bytes (about 20 MB) from
// the reference MAL server serving HTTPS into a handheld, through the TLS
// network plug-in, beside `curl --cacert` fetching the same reply over TLS
// from the same server in the same run. The HotSync is the whole `hotsync
// sync` program (its conduit child, the CorvaneSync conduit with the
// plug-in, the TLS handshake and exchange, the handheld database written
// back); curl is a program too and only moves the reply. Both times and
// their ratio are printed at the end.
//
// The test CA and the server's certificate are made with the openssl
// command line; the CA file reaches the plug-in through the "Secure CA
// File" preference. Runs in a private desktop under /tmp (every location
// redirected), with the server on a loopback port of 29900-29999. The
// build tree is found from this program's own path
// (<build>/bench/bench_tls_delivery).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "handheld/Handheld.h"
#include "handheld/PalmDatabase.h"
#include "registry/Registry.h"

namespace {

namespace fs = std::filesystem;
using corvane_test::Clock;

constexpr int kRecords = 5000;
constexpr int kRecordSize = 4000;
const char *const kUser = "Bench User";

using bench_support::runProgram;

struct Bench {
    bool ready = false;
    std::string error;
    std::string root, build, log;
    corvane_test::MalServer server;
    // Seconds per run and reply bytes of each side.
    double hotsyncSeconds = 0, curlSeconds = 0;
    long hotsyncReplyBytes = 0, curlReplyBytes = 0;

    ~Bench() {
        server.stop();
        if (!root.empty()) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }

    std::string hotsync() const { return build + "/host/hotsync"; }
    std::string setup() const { return build + "/lib/desktop/corvane-setup"; }
    std::string conduit() const { return build + "/conduit/libCorvaneSync.so"; }
    std::string addserver() const { return build + "/conduit/corvane-addserver"; }
    std::string plugin() const { return build + "/netplugin/tls/libcorvane_tls.so"; }
    std::string pki() const { return root + "/pki"; }

    // The test CA and the server's key and certificate (for 127.0.0.1).
    bool makeCertificates() {
        fs::create_directories(pki());
        std::string ec = "ec_paramgen_curve:prime256v1";
        std::ofstream(pki() + "/server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        return runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                           pki() + "/ca.key", "-out", pki() + "/ca.pem", "-days", "2", "-subj", "/CN=Bench CA",
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"},
                          log) == 0 &&
               runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                           pki() + "/server.key", "-out", pki() + "/server.csr", "-subj", "/CN=127.0.0.1"},
                          log) == 0 &&
               runProgram({"openssl", "x509", "-req", "-in", pki() + "/server.csr", "-CA", pki() + "/ca.pem",
                           "-CAkey", pki() + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                           pki() + "/server.ext", "-out", pki() + "/server.pem"},
                          log) == 0;
    }

    bool fail(const std::string &why) {
        error = why + " (see " + log + ")";
        return false;
    }

    bool setUp() {
        build = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
        for (const std::string &program : {hotsync(), setup(), conduit(), addserver(), plugin()})
            if (!fs::exists(program)) {
                error = program + " is missing (build the tree first)";
                return false;
            }
        char pattern[] = "/tmp/corvane-bench-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary directory";
            return false;
        }
        root = pattern;
        log = root + "/bench.log";
        corvane_test::usePrivateDesktop(root);

        if (runProgram({setup(), "--quiet", "--security-plugin", plugin()}, log) != 0)
            return fail("corvane-setup failed");
        if (!makeCertificates()) return fail("openssl could not make the test certificates");
        RegistryKey *key = nullptr;
        if (RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr) != REG_OK ||
            RegistryWriteText(key, "Secure CA File", (pki() + "/ca.pem").c_str()) != REG_OK)
            return fail("the \"Secure CA File\" preference cannot be written");
        RegistryCloseKey(key);
        if (runProgram({hotsync(), "users", "add", kUser}, log) != 0) return fail("hotsync users add failed");
        if (runProgram({hotsync(), "conduits", "register", conduit()}, log) != 0)
            return fail("registering the conduit failed");

        // Configured for modified records only: the handheld sends nothing
        // back, so both sides move the same bytes.
        std::string scenario = R"({"databases": [{"name": "Delivery", "creator": "CRVN", "type": "DATA",
            "sendRecordsMode": 1, "generate": {"count": )" +
                               std::to_string(kRecords) + R"(, "size": )" + std::to_string(kRecordSize) +
                               R"(, "mod": 2, "firstId": 1}}]})";
        if (!server.start(root + "/server", scenario, "29900-29999",
                          {"--tls-cert", pki() + "/server.pem", "--tls-key", pki() + "/server.key"}))
            return fail("the MAL server did not start");
        if (runProgram({addserver(), "--user", kUser, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                        "--name", "Bench", "--secure"},
                       log) != 0)
            return fail("corvane-addserver failed");
        ready = true;
        return true;
    }

    std::string handheldDir() const { return root + "/data/handhelds/" + kUser; }

    // The reply size of the server's latest request (its record file).
    long lastReplyBytes() const {
        std::vector<corvane_test::Request> requests = server.requests();
        return requests.empty() ? -1 : requests.back().replyBytes;
    }
};

Bench &bench() {
    static Bench b;
    static bool tried = false;
    if (!tried) {
        tried = true;
        b.setUp();
    }
    return b;
}

void HotSyncDelivery(benchmark::State &state) {
    Bench &b = bench();
    if (!b.ready) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    double total = 0;
    int runs = 0;
    std::string path;
    for (auto _ : state) {
        state.PauseTiming();
        runProgram({b.hotsync(), "handheld", "delete", kUser, "Delivery"}, b.log + ".delete");
        state.ResumeTiming();
        auto start = Clock::now();
        int code = runProgram({b.hotsync(), "sync", kUser, "now"}, b.log);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        // Count only runs that delivered every record.
        corvane::handheld::Database db;
        std::string error;
        path = corvane::handheld::findDatabaseFile(b.handheldDir(), "Delivery", error);
        bool delivered = code == 0 && !path.empty() && corvane::handheld::readDatabaseFile(path, db, error) &&
                         db.records.size() == (size_t)kRecords && db.records.back().data.size() == (size_t)kRecordSize;
        state.ResumeTiming();
        if (!delivered) {
            state.SkipWithError("the HotSync did not deliver every record");
            break;
        }
        total += seconds;
        ++runs;
    }
    if (runs > 0) {
        b.hotsyncSeconds = total / runs;
        b.hotsyncReplyBytes = b.lastReplyBytes();
        state.SetBytesProcessed((int64_t)runs * b.hotsyncReplyBytes);
        std::error_code ignored;
        state.counters["handheld_bytes"] = (double)fs::file_size(path, ignored);
        state.counters["reply_bytes"] = (double)b.hotsyncReplyBytes;
    }
}

void CurlFetchOfTheSameReply(benchmark::State &state) {
    Bench &b = bench();
    if (!b.ready) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    // The stream header and END (code 0, length 0): a synchronisation
    // exchange the server answers with the scenario's reply, as it does
    // the conduit's.
    std::string requestFile = b.root + "/request.bin";
    std::ofstream(requestFile, std::ios::binary).write("\xDA\x7E\x01\x00\x00\x00", 6);
    std::string url = "https://127.0.0.1:" + std::to_string(b.server.port()) + "/sync";
    double total = 0;
    int runs = 0;
    long received = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        corvane_test::Result r = corvane_test::run(
            {"curl", "-s", "--noproxy", "*", "--cacert", b.pki() + "/ca.pem", "-H",
             "Content-Type: application/x-mal-client-data", "--data-binary", "@" + requestFile, "-o", "/dev/null",
             "-w", "%{http_code} %{size_download}", url});
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long status = 0;
        received = 0;
        if (std::sscanf(r.output.c_str(), "%ld %ld", &status, &received) != 2 || r.code != 0 || status != 200 ||
            received <= 0) {
            state.SkipWithError(("curl did not get the reply: " + r.output).c_str());
            break;
        }
        total += seconds;
        ++runs;
    }
    if (runs > 0) {
        b.curlSeconds = total / runs;
        b.curlReplyBytes = received;
        state.SetBytesProcessed((int64_t)runs * received);
        state.counters["reply_bytes"] = (double)received;
    }
}

BENCHMARK(HotSyncDelivery)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CurlFetchOfTheSameReply)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench &b = bench();
    if (!b.ready) std::fprintf(stderr, "tls_delivery: set-up failed: %s\n", b.error.c_str());
    if (b.hotsyncSeconds > 0 && b.curlSeconds > 0) {
        std::printf("HotSync over TLS delivering %d records (%ld reply bytes): %.1f ms\n", kRecords, b.hotsyncReplyBytes,
                    b.hotsyncSeconds * 1e3);
        std::printf("curl --cacert fetching the same reply over TLS (%ld bytes):   %.1f ms\n", b.curlReplyBytes,
                    b.curlSeconds * 1e3);
        if (b.hotsyncReplyBytes != b.curlReplyBytes)
            std::printf("warning: the two replies differ in size; the ratio compares unlike work\n");
        std::printf("ratio HotSync over TLS / curl over TLS: %.2f\n", b.hotsyncSeconds / b.curlSeconds);
    }
    return b.ready ? 0 : 1;
}
