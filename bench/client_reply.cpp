/*
** Benchmark: one exchange whose reply carries 5,000 RECORD commands of
** 4 KiB (about 20 MB), performed by the client processor in the direct
** and in the collecting mode, beside curl fetching the same reply bytes
** from the same reference server in the same run. Prints the times and
** the ratios to curl.
*/
#include "mal/AGBufferWriter.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGNet.h"
#include "mal/AGProtocol.h"
#include "mal/AGServerConfig.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern char **environ;

namespace {

constexpr int kRecords = 5000;
constexpr int kRecordSize = 4096;

struct Peer {
    pid_t pid = -1;
    int out = -1;
    int port = 0;
    std::string requestFile;

    bool start()
    {
        std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/malserver/malserver.py";
        std::string scenario = "{\"databases\": [{\"name\": \"Bench\", \"generate\": {\"count\": " +
                               std::to_string(kRecords) + ", \"size\": " +
                               std::to_string(kRecordSize) + ", \"mod\": 2}}]}";
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", "-B", script.c_str(), "--scenario-json", scenario.c_str(),
                   "--port-range", "23000-23999", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        std::string line;
        char c;
        pollfd pfd{out, POLLIN, 0};
        while (poll(&pfd, 1, 30000) == 1 && read(out, &c, 1) == 1 && c != '\n')
            line += c;
        if (sscanf(line.c_str(), "LISTEN %*s %d", &port) != 1)
            return false;

        // The request curl posts: stream header, HELLO, END.
        AGBufferWriter *w = AGBufferWriterNew(64);
        AGWriteMAGIC(&w->writer);
        AGWriteMAJORVERSION(&w->writer, 1);
        AGWriteMINORVERSION(&w->writer, 0);
        AGWriteHELLO2(&w->writer, "bench", nullptr, nullptr, 0, 0, nullptr, 0);
        AGWriteEND(&w->writer);
        char templ[] = "/tmp/corvane-bench-XXXXXX";
        int fd = mkstemp(templ);
        requestFile = templ;
        bool ok = fd >= 0 && write(fd, w->data, static_cast<size_t>(w->size)) == w->size;
        if (fd >= 0)
            close(fd);
        AGBufferWriterFree(w);
        return ok;
    }
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
        if (!requestFile.empty())
            unlink(requestFile.c_str());
    }
};

Peer *g_peer = nullptr;
long g_records = 0;

int32_t countRecord(void *, int32_t *, int32_t *, int32_t, int32_t, int32_t length,
                    const uint8_t *data, int32_t, const uint8_t *)
{
    if (length == kRecordSize && data != nullptr)
        ++g_records;
    return STEP_CONTINUE;
}

void runExchange(benchmark::State &state, bool collecting)
{
    AGNet net{};
    AGNetInit(&net);
    for (auto _ : state) {
        AGServerConfig *sc = AGServerConfigNew();
        sc->hostname = strdup("127.0.0.1");
        sc->port = static_cast<int16_t>(g_peer->port);
        sc->username = strdup("bench");
        AGCommandProcessor *cp = AGCommandProcessorNew(sc);
        cp->onRecord = countRecord;
        AGClientCallbacks cb{};
        cb.performCommandContext = cp;
        cb.performCommand = AGCommandProcessorGetPerformFunc(cp);
        AGClientProcessor *client = AGClientProcessorNew(sc, nullptr, nullptr, &cb, TRUE, &net);
        AGClientProcessorSetBufferServerCommands(client, collecting ? TRUE : FALSE);
        g_records = 0;
        AGClientProcessorSync(client);
        int32_t r;
        do
            r = AGClientProcessorProcess(client);
        while (r == STEP_CONTINUE);
        if (r != STEP_DONE || g_records != kRecords)
            state.SkipWithError("exchange failed");
        AGClientProcessorFree(client);
        AGCommandProcessorFree(cp);
        AGServerConfigFree(sc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecords) * kRecordSize);
}

void BM_DirectMode(benchmark::State &state) { runExchange(state, false); }
void BM_CollectingMode(benchmark::State &state) { runExchange(state, true); }

void BM_Curl(benchmark::State &state)
{
    std::string url = "http://127.0.0.1:" + std::to_string(g_peer->port) + "/sync";
    std::string data = "@" + g_peer->requestFile;
    for (auto _ : state) {
        const char *argv[] = {"curl", "-s", "-f", "-o", "/dev/null", "-H",
                              "Content-Type: application/x-mal-client-data", "--data-binary",
                              data.c_str(), url.c_str(), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char *const *>(argv),
                         environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecords) * kRecordSize);
}

BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DirectMode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CollectingMode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/* Keeps the real time of each run for the ratios. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (!run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Peer peer;
    if (!peer.start()) {
        fprintf(stderr, "client_reply: the reference MAL server did not start\n");
        return 1;
    }
    g_peer = &peer;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto find = [&](const char *prefix) {
        for (auto &t : reporter.times)
            if (t.first.rfind(prefix, 0) == 0)
                return t.second;
        return 0.0;
    };
    double curl = find("BM_Curl"), direct = find("BM_DirectMode"), collecting = find("BM_CollectingMode");
    printf("\nreply of %d RECORD commands of %d bytes (%.1f MB)\n", kRecords, kRecordSize,
           kRecords * static_cast<double>(kRecordSize) / 1e6);
    printf("curl:            %8.1f ms\n", curl);
    printf("direct mode:     %8.1f ms  ratio to curl %.2f\n", direct, curl > 0 ? direct / curl : 0.0);
    printf("collecting mode: %8.1f ms  ratio to curl %.2f\n", collecting,
           curl > 0 ? collecting / curl : 0.0);
    benchmark::Shutdown();
    return 0;
}
