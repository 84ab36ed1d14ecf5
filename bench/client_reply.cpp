/*
** Benchmark: one exchange whose reply carries RECORD commands of 4 KiB,
** about 2, 20 and 60 MB of them, performed by the client processor in the
** direct, the collecting and the threaded mode (a receiving thread and a
** dispatcher, as the conduit runs it), beside libcurl fetching the same
** reply from the same server in the same run. The reference server makes
** each reply once; a small static peer (peers/static_reply.c) then serves
** those bytes to all of them, so the figures measure the clients and not
** the time the reference server takes to compose a reply.
**
** The four run in rounds, one after the other in an order that turns from
** round to round, so all see the same load of the machine. Every figure
** is the median of its runs (wall time; the process's CPU time beside
** it). The summary gives each mode's ratio to curl at each
** size (the goals against curl are set for the 20 MB reply), the
** threaded mode's 60 MB time over its 20 MB time (from pairs of the two
** run back to back), and the goal of each.
*/
#include "bench_support.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGNet.h"
#include "mal/AGProtocol.h"
#include "mal/AGServerConfig.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecordSize = 4096;
struct Size {
    const char *name;
    int records;
};
const Size kSizes[] = {{"2MB", 500}, {"20MB", 5000}, {"60MB", 15000}};
/* The reply the goals against curl are set for; the other sizes show how
** the ratios change with the size. */
const char *const kGoalSize = "20MB";

struct Peer {
    corvane_test::MalServer server;
    bench_support::StaticReply replying;
    int port = 0;
    bool ok = false;
};
std::string g_root;
std::map<std::string, std::unique_ptr<Peer>> g_peers;

Peer *peerFor(const Size &size)
{
    auto &slot = g_peers[size.name];
    if (slot)
        return slot->ok ? slot.get() : nullptr;
    slot = std::make_unique<Peer>();
    std::string scenario = "{\"databases\": [{\"name\": \"Bench\", \"generate\": {\"count\": " +
                           std::to_string(size.records) + ", \"size\": " +
                           std::to_string(kRecordSize) + ", \"mod\": 2}}]}";
    std::string dir = g_root + "/" + size.name;
    if (!slot->server.start(dir, scenario, "23000-23999"))
        return nullptr;
    slot->ok = slot->replying.start(slot->server.port(), dir, 23000, 23999);
    slot->server.stop();
    slot->port = slot->replying.port;
    return slot->ok ? slot.get() : nullptr;
}

/* Wall and CPU seconds of every run, by benchmark name. */
struct Times {
    std::vector<double> wall, cpu;
};
std::map<std::string, Times> g_times;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long g_records = 0;

int32_t countRecord(void *, int32_t *, int32_t *, int32_t, int32_t, int32_t length,
                    const uint8_t *data, int32_t, const uint8_t *)
{
    if (length == kRecordSize && data != nullptr)
        ++g_records;
    return STEP_CONTINUE;
}

enum class Mode { Direct, Collecting, Threaded };

struct Receiving {
    AGClientProcessor *client;
    int32_t result;
};

void *receiveMain(void *argument)
{
    auto *r = static_cast<Receiving *>(argument);
    AGClientProcessor *p = r->client;
    do
        r->result = AGClientProcessorProcess(p);
    while (r->result == STEP_CONTINUE);
    pthread_mutex_lock(p->commandLock);
    p->receiveDone = 1;
    pthread_mutex_unlock(p->commandLock);
    return nullptr;
}

void idle(AGClientProcessor *) {}

/* One exchange in the mode; STEP_DONE when it ended normally. */
int32_t exchange(AGClientProcessor *client, Mode mode)
{
    if (mode != Mode::Threaded) {
        AGClientProcessorSetBufferServerCommands(client, mode == Mode::Collecting ? TRUE : FALSE);
        AGClientProcessorSync(client);
        int32_t r;
        do
            r = AGClientProcessorProcess(client);
        while (r == STEP_CONTINUE);
        return r;
    }
    AGBufferWriter *shared = AGBufferWriterNew(1024);
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_t thread{};
    client->sharedCommands = shared;
    client->commandLock = &lock;
    client->dispatchOffset = client->receivedSize = client->receiveDone = 0;
    client->receiveThread = &thread;
    AGClientProcessorSync(client);
    Receiving receiving{client, STEP_ERROR};
    int32_t cancel = 0;
    if (pthread_create(&thread, nullptr, receiveMain, &receiving) != 0)
        return STEP_ERROR;
    AGClientProcessorBeginCommandDispatcher(client, idle, &cancel);
    pthread_join(thread, nullptr);
    client->receiveThread = nullptr;
    client->commandLock = nullptr;
    client->sharedCommands = nullptr;
    AGBufferWriterFree(shared);
    pthread_mutex_destroy(&lock);
    return receiving.result;
}

/* One exchange in the mode, its times kept under name. */
bool modeOnce(const Size &size, Mode mode, const std::string &name)
{
    Peer *peer = peerFor(size);
    if (peer == nullptr)
        return false;
    AGNet net{};
    AGNetInit(&net);
    AGServerConfig *sc = AGServerConfigNew();
    sc->hostname = strdup("127.0.0.1");
    sc->port = static_cast<int16_t>(peer->port);
    sc->username = strdup("bench");
    AGCommandProcessor *cp = AGCommandProcessorNew(sc);
    cp->onRecord = countRecord;
    AGClientCallbacks cb{};
    cb.performCommandContext = cp;
    cb.performCommand = AGCommandProcessorGetPerformFunc(cp);
    g_records = 0;
    double cpu = cpuSeconds();
    auto start = Clock::now();
    AGClientProcessor *client = AGClientProcessorNew(sc, nullptr, nullptr, &cb, TRUE, &net);
    int32_t r = exchange(client, mode);
    AGClientProcessorFree(client);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Times &times = g_times[name];
    times.cpu.push_back(cpuSeconds() - cpu);
    times.wall.push_back(wall);
    AGCommandProcessorFree(cp);
    AGServerConfigFree(sc);
    AGNetClose(&net);
    return r == STEP_DONE && g_records == size.records;
}

/* libcurl posting the ping stream, which the server answers with the
** scenario's reply, as it answers the client processor's HELLO. */
bool curlOnce(const Size &size, const std::string &name)
{
    Peer *peer = peerFor(size);
    if (peer == nullptr)
        return false;
    std::string url = "http://127.0.0.1:" + std::to_string(peer->port) + "/sync";
    long received = 0;
    double cpu = cpuSeconds();
    auto start = Clock::now();
    bool ok = bench_support::curlPostPing(url, &received);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Times &times = g_times[name];
    times.cpu.push_back(cpuSeconds() - cpu);
    times.wall.push_back(wall);
    return ok && received >= static_cast<long>(size.records) * kRecordSize;
}

std::string nameOf(const char *what, const Size &size) { return std::string(what) + "/" + size.name; }

/* One round per iteration: curl and the three modes one after the other,
** the order turning from round to round, so that all four see the same
** load of the machine. */
void runRounds(benchmark::State &state, const Size &size)
{
    static const char *const names[] = {"Curl", "DirectMode", "CollectingMode", "ThreadedMode"};
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            int which = (round + k) % 4;
            std::string name = nameOf(names[which], size);
            bool ok = which == 0 ? curlOnce(size, name) : modeOnce(size, static_cast<Mode>(which - 1), name);
            if (!ok) {
                state.SkipWithError((name + " failed").c_str());
                return;
            }
        }
        ++round;
    }
    state.SetBytesProcessed(state.iterations() * 4 * static_cast<int64_t>(size.records) * kRecordSize);
}

/* The threaded mode's growth with the reply: a 20 MB and a 60 MB exchange
** one right after the other (the order turning), so that each pair sees the
** same load; the rounds above run the sizes minutes apart. */
void runThreadedPairs(benchmark::State &state)
{
    const Size &small = kSizes[1], &large = kSizes[2];
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const Size &size = (round + k) % 2 == 0 ? small : large;
            std::string name = nameOf("ThreadedPair", size);
            if (!modeOnce(size, Mode::Threaded, name)) {
                state.SkipWithError((name + " failed").c_str());
                return;
            }
        }
        ++round;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(small.records + large.records) * kRecordSize);
}

void registerAll()
{
    for (const Size &size : kSizes)
        benchmark::RegisterBenchmark(nameOf("Rounds", size).c_str(),
                                     [size](benchmark::State &s) { runRounds(s, size); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(size.records > 5000 ? 11 : size.records > 500 ? 25 : 41);
    benchmark::RegisterBenchmark("ThreadedPairs/20MB+60MB", runThreadedPairs)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(21);
}

double wallOf(const std::string &name) { return median(g_times[name].wall) * 1e3; }
double cpuOf(const std::string &name) { return median(g_times[name].cpu) * 1e3; }

/* "min-max" of the wall times, for the noise of a shared machine. */
std::string rangeOf(const std::string &name)
{
    const std::vector<double> &v = g_times[name].wall;
    if (v.empty())
        return "-";
    char text[64];
    snprintf(text, sizeof text, "%.0f-%.0f", *std::min_element(v.begin(), v.end()) * 1e3,
             *std::max_element(v.begin(), v.end()) * 1e3);
    return text;
}

const char *verdict(double ratio, double goal) { return ratio > 0 && ratio <= goal ? "meets" : "MISSES"; }

void summary()
{
    printf("\nreplies of RECORD commands of %d bytes made by the reference server, served by a static "
           "peer; median wall time (range of the runs, median CPU time of this process); the goals "
           "against curl are set for the %s reply\n",
           kRecordSize, kGoalSize);
    for (const Size &size : kSizes) {
        double curl = wallOf(nameOf("Curl", size));
        printf("\n%s (%d records, %.1f MB)\n", size.name, size.records,
               size.records * static_cast<double>(kRecordSize) / 1e6);
        printf("  curl:            %8.1f ms (%s, CPU %6.1f ms)\n", curl, rangeOf(nameOf("Curl", size)).c_str(),
               cpuOf(nameOf("Curl", size)));
        struct {
            const char *what, *label;
            double goal;
        } modes[] = {{"DirectMode", "direct mode:    ", 1.1},
                     {"CollectingMode", "collecting mode:", 1.5},
                     {"ThreadedMode", "threaded mode:  ", 0}};
        for (auto &m : modes) {
            double t = wallOf(nameOf(m.what, size));
            double ratio = curl > 0 ? t / curl : 0;
            if (m.goal > 0 && std::strcmp(size.name, kGoalSize) == 0)
                printf("  %s %8.1f ms (%s, CPU %6.1f ms)  ratio to curl %.2f  goal at most %.1f: %s\n",
                       m.label, t, rangeOf(nameOf(m.what, size)).c_str(), cpuOf(nameOf(m.what, size)),
                       ratio, m.goal, verdict(ratio, m.goal));
            else
                printf("  %s %8.1f ms (%s, CPU %6.1f ms)  ratio to curl %.2f\n", m.label, t,
                       rangeOf(nameOf(m.what, size)).c_str(), cpuOf(nameOf(m.what, size)), ratio);
        }
    }
    double t20 = wallOf("ThreadedMode/20MB"), t60 = wallOf("ThreadedMode/60MB");
    double c20 = wallOf("Curl/20MB"), c60 = wallOf("Curl/60MB");
    // The goal is read from the pairs: the median of their ratios.
    const std::vector<double> &p20 = g_times["ThreadedPair/20MB"].wall, &p60 = g_times["ThreadedPair/60MB"].wall;
    std::vector<double> ratios;
    for (size_t i = 0; i < p20.size() && i < p60.size(); ++i)
        if (p20[i] > 0)
            ratios.push_back(p60[i] / p20[i]);
    double ratio = ratios.empty() ? 0 : median(ratios);
    printf("\nthreaded mode, 60 MB over 20 MB: %.2f, the median of %zu pairs run back to back (%.1f ms / %.1f ms; "
           "the rounds above: %.1f ms / %.1f ms = %.2f, curl's own %.2f; the bytes: 3.00)  goal at most 3.3: %s\n",
           ratio, ratios.size(), wallOf("ThreadedPair/60MB"), wallOf("ThreadedPair/20MB"), t60, t20,
           t20 > 0 ? t60 / t20 : 0.0, c20 > 0 ? c60 / c20 : 0.0, verdict(ratio, 3.3));
}

} // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    char pattern[] = "/tmp/corvane-bench-reply-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fprintf(stderr, "client_reply: no temporary directory\n");
        return 1;
    }
    g_root = pattern;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    g_peers.clear();
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
    curl_global_cleanup();
    return 0;
}
