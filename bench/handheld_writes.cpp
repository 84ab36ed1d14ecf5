// Record writes into one handheld database through the sync interface, then
// the close that writes the database back: 1,000 and 10,000 records. The
// store loads a database on open and writes it once on close, so the time
// grows linearly; the ratio of the two sizes' times is printed (about 10).
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "handheld/Handheld.h"
#include "hotsync/HotSyncHost.h"
#include "hotsync/SyncInterface.h"

namespace {

// Mean seconds of a run, by record count. The library may call the benchmark repeatedly while it
// settles the iteration count; a later call overwrites the earlier mean.
std::map<int64_t, double> g_secondsPerRun;

void WriteRecordsThenClose(benchmark::State &state) {
    char tmpl[] = "/tmp/corvane-bench-handheld-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string dir = tmpl;
    std::string error;
    corvane::handheld::DeviceDescription device;
    device.user = "Bench";
    corvane::handheld::writeDeviceDescription(dir, device, error);
    HotSyncHostSetup setup = {dir.c_str(), nullptr, nullptr};
    if (HotSyncHostBegin(&setup, nullptr, 0) != HOTSYNC_OK) {
        state.SkipWithError("no host session");
        return;
    }
    HotSyncConduitHandle conduit = 0;
    HotSyncRegisterConduit(&conduit);
    const int64_t records = state.range(0);
    uint8_t payload[128];
    std::memset(payload, 'r', sizeof payload);
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        HotSyncCreateDatabaseRecord create = {};
        std::snprintf(create.name, sizeof create.name, "Bench");
        if (HotSyncCreateDatabase(&create) != HOTSYNC_OK) {
            state.SkipWithError("create failed");
            // Leaves the loop rather than the function, so the session is still ended and the
            // directory removed.
            break;
        }
        // Keeps the first error only. The loop goes on after it, so the close below is reached
        // either way.
        int32_t failed = HOTSYNC_OK;
        for (int64_t i = 0; i < records; ++i) {
            // Zeroed for each write, so nothing left from the previous call carries over.
            HotSyncRawRecord raw = {};
            raw.dbHandle = create.dbHandle;
            raw.recordSize = sizeof payload;
            raw.buffer = payload;
            int32_t r = HotSyncWriteRecord(&raw);
            if (r != HOTSYNC_OK && failed == HOTSYNC_OK) failed = r;
        }
        // Inside the timed span, since the cost of writing the database back belongs to the
        // figure.
        int32_t closed = HotSyncCloseDatabase(create.dbHandle);
        // Times of writes that did not happen would mean nothing.
        if (failed != HOTSYNC_OK || closed != HOTSYNC_OK) {
            state.SkipWithError("a record write or the close failed");
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        state.PauseTiming();
        // Frees the name for the next iteration's create, outside both clocks.
        HotSyncDeleteDatabase("Bench", 0);
        state.ResumeTiming();
    }
    // A call with no completed run stores nothing, which main() takes as no result.
    if (runs > 0) g_secondsPerRun[records] = total / runs;
    state.SetItemsProcessed(state.iterations() * records);
    HotSyncUnregisterConduit(conduit);
    HotSyncHostEnd(nullptr);
    std::filesystem::remove_all(dir);
}

// main() looks the results up by these two counts, so a change here must be made there too.
BENCHMARK(WriteRecordsThenClose)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto small = g_secondsPerRun.find(1000), large = g_secondsPerRun.find(10000);
    // find() adds no empty entries, so a size left out by a filter suppresses the report. The last
    // test guards the division: 2 ms and 21 ms give a ratio of 10.50.
    if (small != g_secondsPerRun.end() && large != g_secondsPerRun.end() && small->second > 0) {
        std::printf("1,000 writes then close: %.3f ms\n10,000 writes then close: %.3f ms\n", small->second * 1e3,
                    large->second * 1e3);
        std::printf("ratio 10,000 / 1,000: %.2f (linear is 10; at most about 12 expected)\n",
                    large->second / small->second);
    }
    return 0;
}
