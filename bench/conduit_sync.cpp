/*
** A whole HotSync that delivers 5,000 records (about 20 MB) into a
** handheld: `hotsync` runs the CorvaneSync conduit against the reference
** MAL server on loopback. Beside it, curl fetches the same reply bytes
** from the same server (a ping whose reply the scenario makes identical to
** the synchronisation's), so the figure is the conduit's cost over plain
** HTTP transfer of the same data. Prints both times and their ratio.
**
** The programs are taken from the build tree this benchmark lives in.
*/
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One name serves the user list, the server entry, the sync command and the handheld's directory,
// so they must agree. Its space needs no quoting, since it travels as a single argv element.
const char *const kUser = "Bench User";

// State shared by set-up, benchmarks and clean-up. The defaults matter to finish(): server stays
// -1 until the fork and root stays empty until the directory exists, so a set-up that stopped
// early is cleaned only as far as it got.
struct Setup {
    std::string root, build, hotsync, conduit, setup, addserver, scenario, request, handheld;
    pid_t server = -1;
    int port = 0;
    bool ok = false;
    double syncSeconds = 0, curlSeconds = 0;
    int syncRuns = 0, curlRuns = 0;
};

Setup g;

// Runs a program to its end with both output streams discarded. Gives its exit code, 127 when it
// could not be executed, or -1 when a signal ended it.
int runQuiet(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // The pointers borrow the strings in args, which outlive the exec. execvp needs the
        // closing null and searches PATH for a bare name such as curl.
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool prepare() {
    // The build tree is two levels above the running binary: /b/bench/conduit_sync gives /b.
    fs::path self = fs::read_symlink("/proc/self/exe");
    g.build = self.parent_path().parent_path().string();
    g.hotsync = g.build + "/host/hotsync";
    g.conduit = g.build + "/conduit/libCorvaneSync.so";
    g.setup = g.build + "/lib/desktop/corvane-setup";
    g.addserver = g.build + "/conduit/corvane-addserver";
    for (const std::string &f : {g.hotsync, g.conduit, g.setup, g.addserver})
        if (!fs::exists(f)) {
            std::fprintf(stderr, "conduit_sync: %s is missing (build the tree first)\n", f.c_str());
            return false;
        }
    char pattern[] = "/tmp/corvane-bench-sync-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    g.root = pattern;
    // Children inherit these variables, so they are set before the first program is started; they
    // keep the run's files under the temporary root.
    setenv("CORVANE_CONFIG_DIR", (g.root + "/config").c_str(), 1);
    setenv("CORVANE_REGISTRY", (g.root + "/config/registry.db").c_str(), 1);
    setenv("CORVANE_KEY_FILE", (g.root + "/config/protect.key").c_str(), 1);
    setenv("CORVANE_DATA_DIR", (g.root + "/data").c_str(), 1);
    setenv("CORVANE_PALM_DIR", (g.root + "/data/palm").c_str(), 1);
    setenv("CORVANE_HANDHELD_DIR", (g.root + "/data/handhelds").c_str(), 1);
    setenv("CORVANE_RUNTIME_DIR", (g.root + "/run").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g.root + "/xdg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(g.root + "/config");
    fs::create_directories(g.root + "/run");
    fs::create_directories(g.root + "/xdg");
    // create_directories leaves the mode to the umask, so both runtime directories are narrowed to
    // their owner here.
    chmod((g.root + "/run").c_str(), 0700);
    chmod((g.root + "/xdg").c_str(), 0700);
    g.handheld = g.root + "/data/handhelds/" + kUser;

    // 5,000 records of 4,000 bytes; the ping reply carries the same commands.
    std::string databases = R"([{"name": "Bulk", "creator": "CRVN", "type": "DATA", "sendRecordsMode": 1,
        "generate": {"count": 5000, "size": 4000, "mod": 1, "firstId": 1}}])";
    g.scenario = g.root + "/scenario.json";
    // The temporary stream closes at the end of the statement, so the scenario is on disk before
    // the server starts.
    std::ofstream(g.scenario) << R"({"goodbye": null, "databases": )" << databases
                              << R"(, "ping": {"goodbye": null, "databases": )" << databases << "}}";
    g.request = g.root + "/ping.bin";
    const unsigned char ping[] = {0xDA, 0x7E, 0x01, 0x00, 0x13, 0x00, 0x00, 0x00};
    // Written by length, because a text write would stop at the first zero byte, the fourth.
    std::ofstream(g.request, std::ios::binary).write(reinterpret_cast<const char *>(ping), sizeof ping);

    if (runQuiet({g.setup, "--quiet"}) != 0 || runQuiet({g.hotsync, "users", "add", kUser}) != 0 ||
        runQuiet({g.hotsync, "conduits", "register", g.conduit}) != 0)
        return false;

    int out[2];
    if (pipe(out) != 0) return false;
    g.server = fork();
    if (g.server == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/malserver/malserver.py";
        execlp("python3", "python3", script.c_str(), "--scenario", g.scenario.c_str(), "--port-range",
               "28950-28989", (char *)nullptr);
        _exit(127);
    }
    // With the parent's copy of the write end closed, a server that dies before printing its line
    // gives end of file, and the loop below ends instead of blocking.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    char host[64];
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "LISTEN %63s %u", host, &port) != 2) return false;
    g.port = (int)port;
    // Comes last because the port is known only once the server has reported it.
    return runQuiet({g.addserver, "--user", kUser, "--host", "127.0.0.1", "--port",
                     std::to_string(g.port), "--name", "Bench"}) == 0;
}

// Also runs after a failed set-up. The server is reaped before its directory is removed.
void finish() {
    if (g.server > 0) {
        kill(g.server, SIGTERM);
        waitpid(g.server, nullptr, 0);
    }
    std::error_code ec;
    if (!g.root.empty()) fs::remove_all(g.root, ec);
}

void BM_HotSyncDelivers5000Records(benchmark::State &state) {
    if (!g.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        // Removing the delivered database is kept off the clock, and makes each run create it
        // again.
        state.PauseTiming();
        std::error_code ec;
        fs::remove(g.handheld + "/Bulk.pdb", ec);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        int code = runQuiet({g.hotsync, "sync", kUser, "now"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (code != 0) {
            state.SkipWithError("hotsync sync failed");
            return;
        }
        // Only successful runs reach the sums, so the mean in main() is not lowered by quick
        // failures.
        g.syncSeconds += seconds;
        ++g.syncRuns;
    }
    std::error_code ec;
    state.counters["handheld_bytes"] = (double)fs::file_size(g.handheld + "/Bulk.pdb", ec);
}

void BM_CurlFetchesTheSameReply(benchmark::State &state) {
    if (!g.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(g.port) + "/sync";
    std::string body = g.root + "/reply.bin";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // curl runs as a separate process, so its start-up is counted as hotsync's is. With -f an
        // HTTP error status becomes a non-zero exit code, and --data-binary sends the file
        // unaltered.
        int code = runQuiet({"curl", "-s", "-f", "-o", body, "-H", "Content-Type: application/x-mal",
                             "--data-binary", "@" + g.request, url});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (code != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        g.curlSeconds += seconds;
        ++g.curlRuns;
    }
    std::error_code ec;
    state.counters["reply_bytes"] = (double)fs::file_size(body, ec);
}

// The work happens in child processes, so real time is reported; this process's CPU time would
// show almost none of it.
BENCHMARK(BM_HotSyncDelivers5000Records)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlFetchesTheSameReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    g.ok = prepare();
    // A failed set-up does not end the program here: the benchmarks report themselves skipped, and
    // finish() still removes what was made.
    if (!g.ok) std::fprintf(stderr, "conduit_sync: set-up failed\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter or a failure can leave either count at zero, which would divide by zero.
    // Three syncs in 1.5 s and three fetches in 0.3 s print 500.0 ms, 100.0 ms and ratio 5.00.
    if (g.syncRuns > 0 && g.curlRuns > 0) {
        double sync = g.syncSeconds / g.syncRuns, curl = g.curlSeconds / g.curlRuns;
        std::printf("HotSync of 5,000 records: %.1f ms; curl, same reply bytes: %.1f ms; ratio %.2f\n",
                    sync * 1000, curl * 1000, sync / curl);
    }
    finish();
    // The exit code reflects set-up alone; a benchmark skipped by an error does not change it.
    return g.ok ? 0 : 1;
}
