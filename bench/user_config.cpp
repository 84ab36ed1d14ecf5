/*
** Benchmark of the server list as CorvaneSync handles it: read the
** agreed, device and desktop copies from their file forms, merge them
** (AGUserConfigSynchronize) and write the result, for 100 and for 1,000
** servers with 20 database configurations each. The cost should grow
** linearly: the program prints both times and their ratio (10 would be
** exactly linear).
*/
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGUserConfig.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the list in memory and returns its file form. The benchmark reads all three copies from
// these same bytes, so the build isn't part of the measured time.
Bytes serverList(int servers)
{
    AGUserConfig *c = AGUserConfigNew();
    for (int i = 0; i < servers; ++i) {
        AGServerConfig *s = AGServerConfigNew();
        std::string host = "server" + std::to_string(i) + ".example.com";
        s->hostname = strdup(host.c_str());
        // Ports run from 8000 to 8999 and then repeat, which keeps them within int16_t; the host
        // name is what tells the servers apart.
        s->port = int16_t(8000 + i % 1000);
        s->username = strdup("user");
        s->friendlyName = strdup(host.c_str());
        s->serverUri = strdup("/sync");
        AGServerConfigChangePassword(s, "password");
        s->cookieLength = 32;
        // The allocation must be as long as cookieLength says.
        s->cookie = static_cast<uint8_t *>(calloc(1, 32));
        for (int d = 0; d < 20; ++d) {
            std::string db = "Database" + std::to_string(d);
            // The 11 bytes here match the platform length passed to AGDBConfigNew below.
            uint8_t *platform = static_cast<uint8_t *>(calloc(1, 11));
            AGDBConfig *dbc = AGDBConfigNew(strdup(db.c_str()), 1, 1, 11, platform,
                                            nullptr);
            AGDBConfigAppendNewId(dbc, 1000 + d, 2000 + d);
            AGServerConfigAddDBConfig(s, dbc);
        }
        AGUserConfigAddServer(c, s);
    }
    AGBufferWriter *w = AGBufferWriterNew(1024);
    AGUserConfigWriteData(c, &w->writer);
    // Copies the bytes out, because the writer that holds them is freed next.
    Bytes out(w->data, w->data + w->size);
    AGBufferWriterFree(w);
    AGUserConfigFree(c);
    return out;
}

// The reader lives only for this call and reads straight from b. The caller owns the returned list
// and must free it.
AGUserConfig *readList(const Bytes &b)
{
    AGBufferReader r;
    AGBufferReaderInit(&r, b.data(), int32_t(b.size()));
    return AGUserConfigNewAndReadData(&r.reader);
}

// Agreed, device and desktop are equal, so the merge has no change to apply and must keep every
// server. Parsing, merging, writing and freeing all lie within the timed loop.
void BM_ReadMergeWrite(benchmark::State &state)
{
    const int servers = int(state.range(0));
    const Bytes file = serverList(servers);
    for (auto _ : state) {
        AGUserConfig *agreed = readList(file);
        AGUserConfig *device = readList(file);
        AGUserConfig *desktop = readList(file);
        AGUserConfig *merged = AGUserConfigSynchronize(agreed, device, desktop);
        AGBufferWriter *w = AGBufferWriterNew(int32_t(file.size()));
        AGUserConfigWriteData(merged, &w->writer);
        // Guards against timing a merge that drops data: the count must be exact, while the size
        // need only reach half of the input, as the two forms aren't required to match byte for
        // byte.
        if (AGUserConfigCount(merged) != servers || w->size < int32_t(file.size()) / 2)
            state.SkipWithError("merge lost servers");
        benchmark::DoNotOptimize(w->data);
        AGBufferWriterFree(w);
        // The merged list is freed apart from its three inputs, each of which was read into a list
        // of its own.
        AGUserConfigFree(merged);
        AGUserConfigFree(desktop);
        AGUserConfigFree(device);
        AGUserConfigFree(agreed);
    }
    state.SetItemsProcessed(state.iterations() * servers);
    state.counters["file_bytes"] = double(file.size());
}
BENCHMARK(BM_ReadMergeWrite)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

/* Prints as the console does and keeps the time of each size. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Keeps only the plain, successful runs; aggregates such as a mean over repetitions are
        // left out. The time is per iteration in the unit of the benchmark, here milliseconds.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv)
{
    /* The passwords are sealed under a key of the benchmark's own. */
    char dir[] = "/tmp/corvane-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string key = std::string(dir) + "/protect.key";
    // Has to be set before the benchmarks run, since serverList already sets passwords.
    setenv("CORVANE_KEY_FILE", key.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The keys are the function name and its argument, so they must follow any change to the
    // registration. If a filter leaves one size out, no ratio is printed. Times of 2 ms and 20 ms
    // give 10.00.
    auto small = reporter.times.find("BM_ReadMergeWrite/100");
    auto large = reporter.times.find("BM_ReadMergeWrite/1000");
    if (small != reporter.times.end() && large != reporter.times.end() &&
        small->second > 0)
        printf("read+merge+write: 100 servers %.3f ms, 1000 servers %.3f ms, "
               "ratio %.2f (linear: 10)\n",
               small->second, large->second, large->second / small->second);
    // The key file goes first, because rmdir removes only an empty directory.
    unlink(key.c_str());
    rmdir(dir);
    return 0;
}
