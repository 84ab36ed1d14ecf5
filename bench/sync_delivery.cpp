// A HotSync that delivers 5,000 records of 4,000 bytes (about 20 MB) from
// the reference MAL server into a handheld, beside libcurl fetching the
// same reply bytes from the same server in the same run. The HotSync is the
// whole `hotsync sync` program (its conduit child, the CorvaneSync conduit,
// the exchange, the handheld database written back); curl only moves the
// reply. Both times and their ratio are printed at the end.
//
// Runs in a private desktop under /tmp (every location redirected), with
// the server on a loopback port of 29900-29999. The build tree is found
// from this program's own path (<build>/bench/bench_sync_delivery).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "handheld/Handheld.h"
#include "handheld/PalmDatabase.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 5000;
constexpr int kRecordSize = 4000;
const char *const kUser = "Bench User";

// Runs a program, output to a log file; its exit code.
int runProgram(const std::vector<std::string> &args, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Bench {
    bool ready = false;
    std::string error;
    std::string root, build, log;
    pid_t server = -1;
    int port = 0;
    // Seconds per run and reply bytes of each side.
    double hotsyncSeconds = 0, curlSeconds = 0;
    long hotsyncReplyBytes = 0, curlReplyBytes = 0;

    ~Bench() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        if (!root.empty()) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }

    std::string hotsync() const { return build + "/host/hotsync"; }

    bool fail(const std::string &why) {
        error = why + " (see " + log + ")";
        return false;
    }

    bool setUp() {
        build = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
        char pattern[] = "/tmp/corvane-bench-sync-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return fail("no temporary directory");
        root = pattern;
        log = root + "/bench.log";
        const std::pair<const char *, std::string> env[] = {
            {"CORVANE_CONFIG_DIR", root + "/config"},     {"CORVANE_REGISTRY", root + "/config/registry.db"},
            {"CORVANE_KEY_FILE", root + "/config/protect.key"}, {"CORVANE_DATA_DIR", root + "/data"},
            {"CORVANE_PALM_DIR", root + "/data/palm"},    {"CORVANE_HANDHELD_DIR", root + "/data/handhelds"},
            {"CORVANE_RUNTIME_DIR", root + "/run"},       {"XDG_RUNTIME_DIR", root + "/xdg"},
            {"HOME", root + "/home"},                     {"QT_QPA_PLATFORM", "offscreen"},
            {"CORVANE_WINDOWS_TIME_SCALE", "100"}};
        for (const auto &e : env) setenv(e.first, e.second.c_str(), 1);
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        for (const char *d : {"/config", "/run", "/xdg", "/home"}) fs::create_directories(root + d);
        chmod((root + "/run").c_str(), 0700);
        chmod((root + "/xdg").c_str(), 0700);

        if (runProgram({build + "/lib/desktop/corvane-setup", "--quiet"}, log) != 0) return fail("corvane-setup failed");
        if (runProgram({hotsync(), "users", "add", kUser}, log) != 0) return fail("hotsync users add failed");
        if (runProgram({hotsync(), "conduits", "register", build + "/conduit/libCorvaneSync.so"}, log) != 0)
            return fail("registering the conduit failed");

        // Configured for modified records only: the handheld sends nothing
        // back, so both sides move the same bytes.
        std::ofstream(root + "/scenario.json")
            << R"({"databases": [{"name": "Delivery", "creator": "CRVN", "type": "DATA", "sendRecordsMode": 1,
                 "generate": {"count": )"
            << kRecords << R"(, "size": )" << kRecordSize << R"(, "mod": 2, "firstId": 1}}]})";
        int out[2];
        if (pipe(out) != 0) return fail("no pipe");
        server = fork();
        if (server == 0) {
            dup2(out[1], 1);
            close(out[0]);
            int err = open((root + "/malserver.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/malserver/malserver.py";
            std::string scenario = root + "/scenario.json", record = root + "/requests.jsonl";
            execlp("python3", "python3", "-B", script.c_str(), "--scenario", scenario.c_str(), "--port-range",
                   "29900-29999", "--record", record.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        struct pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        char host[64];
        if (std::sscanf(line.c_str(), "LISTEN %63s %d", host, &port) != 2) return fail("the MAL server did not start");
        if (runProgram({build + "/conduit/corvane-addserver", "--user", kUser, "--host", "127.0.0.1", "--port",
                        std::to_string(port), "--name", "Bench"},
                       log) != 0)
            return fail("corvane-addserver failed");
        ready = true;
        return true;
    }

    std::string handheldDir() const { return root + "/data/handhelds/" + kUser; }

    // The reply size of the server's latest request (its record file).
    long lastReplyBytes() const {
        std::ifstream in(root + "/requests.jsonl");
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        size_t at = last.find("\"reply\": {\"bytes\": ");
        return at == std::string::npos ? -1 : std::atol(last.c_str() + at + 19);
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
        std::string error, path = corvane::handheld::findDatabaseFile(b.handheldDir(), "Delivery", error);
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
    }
}

size_t countBytes(char *, size_t size, size_t count, void *total) {
    *static_cast<long *>(total) += (long)(size * count);
    return size * count;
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
    static const char request[] = "\xDA\x7E\x01\x00\x00\x00";
    std::string url = "http://127.0.0.1:" + std::to_string(b.port) + "/sync";
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        state.SkipWithError("no curl handle");
        return;
    }
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-mal-client-data");
    long received = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 6L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        received = 0;
        auto start = Clock::now();
        CURLcode rc = curl_easy_perform(curl);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200 || received <= 0) {
            state.SkipWithError("curl did not get the reply");
            break;
        }
        total += seconds;
        ++runs;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (runs > 0) {
        b.curlSeconds = total / runs;
        b.curlReplyBytes = received;
        state.SetBytesProcessed((int64_t)runs * received);
    }
}

BENCHMARK(HotSyncDelivery)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CurlFetchOfTheSameReply)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench &b = bench();
    if (b.hotsyncSeconds > 0 && b.curlSeconds > 0) {
        std::printf("HotSync delivering %d records (%ld reply bytes): %.1f ms\n", kRecords, b.hotsyncReplyBytes,
                    b.hotsyncSeconds * 1e3);
        std::printf("curl fetching the same reply (%ld bytes):        %.1f ms\n", b.curlReplyBytes,
                    b.curlSeconds * 1e3);
        if (b.hotsyncReplyBytes != b.curlReplyBytes)
            std::printf("warning: the two replies differ in size; the ratio compares unlike work\n");
        std::printf("ratio HotSync / curl: %.2f\n", b.hotsyncSeconds / b.curlSeconds);
    }
    curl_global_cleanup();
    return 0;
}
