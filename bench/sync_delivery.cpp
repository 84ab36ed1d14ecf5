// A HotSync end to end (`hotsync sync`: its conduit child, the CorvaneSync
// conduit, the exchange, the handheld database written back) with an empty
// reply and with one of 5,000 records of 4,000 bytes (about 20 MB), the
// latter into a new database and again over the database it wrote, beside
// libcurl fetching the same 20 MB reply from the same server and `dd
// conv=fsync` writing as many bytes as the handheld database file holds,
// in the same run. Each HotSync's peak memory is the largest resident set
// of the hotsync process and its conduit child (bench/peers/peak_memory).
//
// The five run in rounds, one after the other, so that all see the same
// load of the machine; every figure is the median of its runs. The summary
// gives the fixed cost (the empty reply), the cost per MB against curl's
// transfer plus dd's write and fsync, the memory the payload adds, and the
// goal of each.
//
// The reference server makes each reply once; a static peer then serves it
// to every HotSync and to curl alike (bench_support::StaticReply), so the
// figures measure the clients, not how fast the reference server composes.
//
// Runs in a private desktop under /tmp (every location redirected), with
// the servers on loopback ports of 29900-29999. The build tree is found
// from this program's own path (<build>/bench/bench_sync_delivery).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "handheld/Handheld.h"
#include "handheld/PalmDatabase.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using corvane_test::Clock;

constexpr int kRecords = 5000;
constexpr int kRecordSize = 4000;
const char *const kUser = "Bench User";
const char *const kEmptyUser = "Empty User";

using bench_support::runProgram;

struct Measured {
    int code = -1;
    double seconds = 0;
    long maxRssKiB = 0;  // of the program and its descendants
};

// Runs a program with its output appended to log; its time and the peak
// memory of it and every process it waited for. The program is started
// through the small peak_memory program: an exec keeps the resident set of
// the process that made it as the high-water mark, which from this
// benchmark would be the benchmark's own.
Measured measure(const std::vector<std::string> &programArgs, const std::string &log, bool memory = false) {
    Measured m;
    std::string rssFile = log + ".rss";
    std::vector<std::string> args = programArgs;
    if (memory) args.insert(args.begin(), {PEAK_MEMORY_PROGRAM, rssFile});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv = corvane_test::argvOf(args);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return m;
    }
    int status = 0;
    pid_t waited = waitpid(pid, &status, 0);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (waited == pid && WIFEXITED(status)) m.code = WEXITSTATUS(status);
    if (memory) {
        std::ifstream in(rssFile);
        if (!(in >> m.maxRssKiB)) m.code = -1;
    }
    return m;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Bench {
    bool ready = false;
    std::string error;
    std::string root, build, log;
    corvane_test::MalServer server, emptyServer;
    bench_support::StaticReply reply, emptyReply;
    long handheldBytes = 0, replyBytes = 0, emptyReplyBytes = 0, curlBytes = 0;
    std::map<std::string, std::vector<double>> seconds, memory;

    ~Bench() {
        server.stop();
        emptyServer.stop();
        if (!root.empty()) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }

    std::string hotsync() const { return build + "/host/hotsync"; }
    std::string setup() const { return build + "/lib/desktop/corvane-setup"; }
    std::string conduit() const { return build + "/conduit/libCorvaneSync.so"; }
    std::string addserver() const { return build + "/conduit/corvane-addserver"; }

    bool fail(const std::string &why) {
        error = why + " (see " + log + ")";
        return false;
    }

    bool setUp() {
        build = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
        for (const std::string &program : {hotsync(), setup(), conduit(), addserver()})
            if (!fs::exists(program)) {
                error = program + " is missing (build the tree first)";
                return false;
            }
        char pattern[] = "/tmp/corvane-bench-sync-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary directory";
            return false;
        }
        root = pattern;
        log = root + "/bench.log";
        corvane_test::usePrivateDesktop(root);

        if (runProgram({setup(), "--quiet"}, log) != 0) return fail("corvane-setup failed");
        if (runProgram({hotsync(), "conduits", "register", conduit()}, log) != 0)
            return fail("registering the conduit failed");
        for (const char *user : {kUser, kEmptyUser})
            if (runProgram({hotsync(), "users", "add", user}, log) != 0) return fail("hotsync users add failed");

        // Configured for modified records only: the handheld sends nothing
        // back, so both sides move the same bytes.
        std::string scenario = R"({"databases": [{"name": "Delivery", "creator": "CRVN", "type": "DATA",
            "sendRecordsMode": 1, "generate": {"count": )" +
                               std::to_string(kRecords) + R"(, "size": )" + std::to_string(kRecordSize) +
                               R"(, "mod": 2, "firstId": 1}}]})";
        if (!server.start(root + "/server", scenario, "29900-29999")) return fail("the MAL server did not start");
        if (!emptyServer.start(root + "/empty-server", "{}", "29900-29999"))
            return fail("the second MAL server did not start");
        if (!reply.start(server.port(), root + "/server", 29900, 29999) ||
            !emptyReply.start(emptyServer.port(), root + "/empty-server", 29900, 29999))
            return fail("the static reply peers did not start");
        server.stop();
        emptyServer.stop();
        if (runProgram({addserver(), "--user", kUser, "--host", "127.0.0.1", "--port", std::to_string(reply.port),
                        "--name", "Bench"},
                       log) != 0 ||
            runProgram({addserver(), "--user", kEmptyUser, "--host", "127.0.0.1", "--port",
                        std::to_string(emptyReply.port), "--name", "Empty"},
                       log) != 0)
            return fail("corvane-addserver failed");
        ready = true;
        return true;
    }

    std::string handheldDir(const char *user) const { return root + "/data/handhelds/" + user; }

    // again: over the database the last HotSync wrote (the handheld opens
    // and rewrites it), else into a new one.
    bool hotsyncOnce(const char *user, bool full, bool again = false) {
        std::string missing;
        if (!again)
            runProgram({hotsync(), "handheld", "delete", user, "Delivery"}, log + ".delete");
        else if (corvane::handheld::findDatabaseFile(handheldDir(user), "Delivery", missing).empty() &&
                 runProgram({hotsync(), "sync", user, "now"}, log) != 0)
            return false;
        Measured m = measure({hotsync(), "sync", user, "now"}, log, true);
        if (m.code != 0) return false;
        std::string name = again ? "HotSync/20MB again" : full ? "HotSync/20MB" : "HotSync/empty";
        seconds[name].push_back(m.seconds);
        memory[name].push_back(double(m.maxRssKiB) * 1024);
        if (!full) return true;
        // Count only runs that delivered every record.
        corvane::handheld::Database db;
        std::string why;
        std::string path = corvane::handheld::findDatabaseFile(handheldDir(user), "Delivery", why);
        bool delivered = !path.empty() && corvane::handheld::readDatabaseFile(path, db, why) &&
                         db.records.size() == (size_t)kRecords && db.records.back().data.size() == (size_t)kRecordSize;
        std::error_code ignored;
        if (delivered) handheldBytes = (long)fs::file_size(path, ignored);
        return delivered;
    }

    // The ping stream: a synchronisation exchange the server answers with
    // the scenario's reply, as it does the conduit's.
    bool curlOnce() {
        std::string url = "http://127.0.0.1:" + std::to_string(reply.port) + "/sync";
        long received = 0;
        auto start = Clock::now();
        bool ok = bench_support::curlPostPing(url, &received);
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok || received <= 0) return false;
        curlBytes = received;
        seconds["curl/20MB"].push_back(t);
        return true;
    }

    // dd writing as many bytes as the delivered database file, with fsync,
    // into the file system of the handhelds.
    bool ddOnce() {
        long bytes = handheldBytes > 0 ? handheldBytes : (long)kRecords * kRecordSize;
        std::string out = root + "/data/handhelds/dd.out";
        Measured m = measure({"/bin/dd", "if=/dev/zero", "of=" + out, "bs=" + std::to_string(bytes), "count=1",
                              "iflag=fullblock", "conv=fsync", "status=none"},
                             log);
        std::error_code ignored;
        fs::remove(out, ignored);
        if (m.code != 0) return false;
        seconds["dd/20MB"].push_back(m.seconds);
        return true;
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

// One round per iteration; the order turns from round to round.
void Rounds(benchmark::State &state) {
    Bench &b = bench();
    if (!b.ready) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 5; ++k) {
            int which = (round + k) % 5;
            bool ok = which == 0   ? b.hotsyncOnce(kEmptyUser, false)
                      : which == 1 ? b.hotsyncOnce(kUser, true)
                      : which == 2 ? b.curlOnce()
                      : which == 3 ? b.ddOnce()
                                   : b.hotsyncOnce(kUser, true, true);
            if (!ok) {
                static const char *const what[] = {"the empty HotSync failed",
                                                   "the HotSync did not deliver every record", "curl failed",
                                                   "dd failed",
                                                   "the HotSync over the existing database did not deliver every record"};
                state.SkipWithError(what[which]);
                return;
            }
        }
        ++round;
    }
    b.replyBytes = b.reply.bodyBytes;
    b.emptyReplyBytes = b.emptyReply.bodyBytes;
}

BENCHMARK(Rounds)->Iterations(7)->Unit(benchmark::kMillisecond);

const char *verdict(double value, double goal) { return value <= goal ? "meets" : "MISSES"; }

void summary(Bench &b) {
    double empty = median(b.seconds["HotSync/empty"]) * 1e3, full = median(b.seconds["HotSync/20MB"]) * 1e3;
    double curl = median(b.seconds["curl/20MB"]) * 1e3, dd = median(b.seconds["dd/20MB"]) * 1e3;
    double memEmpty = median(b.memory["HotSync/empty"]) / 1e6, memFull = median(b.memory["HotSync/20MB"]) / 1e6;
    double again = median(b.seconds["HotSync/20MB again"]) * 1e3, memAgain = median(b.memory["HotSync/20MB again"]) / 1e6;
    double mb = b.replyBytes / 1e6;
    double payload = double(kRecords) * kRecordSize / 1e6;
    std::printf("\nHotSync, empty reply (%ld bytes):       %8.1f ms  peak memory %6.1f MB\n", b.emptyReplyBytes, empty,
                memEmpty);
    std::printf("HotSync, %d records (%ld reply bytes): %8.1f ms  peak memory %6.1f MB\n", kRecords, b.replyBytes,
                full, memFull);
    std::printf("the same over the database it wrote:          %8.1f ms  peak memory %6.1f MB\n", again, memAgain);
    std::printf("curl fetching the same reply (%ld bytes):      %8.1f ms\n", b.curlBytes, curl);
    std::printf("dd conv=fsync of the database file (%ld bytes): %8.1f ms\n", b.handheldBytes, dd);
    if (b.replyBytes != b.curlBytes)
        std::printf("warning: the two replies differ in size; the ratio compares unlike work\n");
    std::printf("\nfixed cost (empty reply): %.1f ms  goal at most 50 ms: %s\n", empty, verdict(empty, 50));
    double perMb = mb > 0 ? (full - empty) / mb : 0, budget = mb > 0 ? (curl + dd) / mb : 0;
    double ratio = budget > 0 ? perMb / budget : 0;
    std::printf("cost per MB: %.2f ms against curl + dd %.2f ms: ratio %.2f  goal at most 1.5: %s\n", perMb, budget,
                ratio, verdict(ratio, 1.5));
    double extra = memFull - memEmpty;
    std::printf("memory beyond the empty reply: %.1f MB for %.1f MB of records: %.2f copies  goal at most 1.0: %s\n",
                extra, payload, extra / payload, verdict(extra / payload, 1.0));
    double extraAgain = memAgain - memEmpty;
    std::printf("the same over the database it wrote: %.1f MB: %.2f copies  goal at most 1.0: %s\n", extraAgain,
                extraAgain / payload, verdict(extraAgain / payload, 1.0));
}

}  // namespace

int main(int argc, char **argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench &b = bench();
    if (!b.ready) std::fprintf(stderr, "sync_delivery: set-up failed: %s\n", b.error.c_str());
    else summary(b);
    curl_global_cleanup();
    return b.ready ? 0 : 1;
}
