// Throughput of the wire layer on a stream of 10,000 RECORD commands of
// 1 KiB each: encoding into a reused buffer writer, decoding with the
// command framing and AGReadRECORD, and a plain memcpy of the same bytes
// as the ceiling. Each reports bytes per second over the stream size.
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGProtocol.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRecords = 10000;
constexpr int kRecordSize = 1024;

// Fills the record with the low byte of i * 31 + 7: i = 8 gives 255 and i = 9 gives 286 - 256 =
// 30. The pattern repeats every 256 bytes.
std::vector<uint8_t> recordData() {
    std::vector<uint8_t> data(kRecordSize);
    for (int i = 0; i < kRecordSize; i++)
        data[i] = (uint8_t)(i * 31 + 7);
    return data;
}

// The order is fixed: magic, major and minor version, the records, END. BM_DecodeRecords reads the
// stream back in the same order.
void writeStream(AGWriter *w, const std::vector<uint8_t> &data) {
    AGWriteMAGIC(w);
    AGWriteMAJORVERSION(w, AG_PROTOCOL_MAJOR_VERSION);
    AGWriteMINORVERSION(w, AG_PROTOCOL_MINOR_VERSION);
    // Record ids run from 65536 to 75535, so none occurs twice. Each record has no platform data,
    // hence the length 0 and the null pointer.
    for (int i = 0; i < kRecords; i++)
        AGWriteRECORD(w, 0x10000 + i, 1, kRecordSize, data.data(), 0, nullptr);
    AGWriteEND(w);
}

std::vector<uint8_t> encodedStream() {
    std::vector<uint8_t> data = recordData();
    AGBufferWriter w;
    AGBufferWriterInit(&w, 1024);
    writeStream(&w.writer, data);
    // The copy must be made before Finalize, which ends the use of the writer's buffer.
    std::vector<uint8_t> out(w.data, w.data + w.size);
    AGBufferWriterFinalize(&w);
    return out;
}

void report(benchmark::State &state, size_t streamBytes) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)streamBytes);
    // kIsRate divides the total by the elapsed time, so this is megabytes of 1e6 bytes per second,
    // while stream_bytes below is a plain number.
    state.counters["MB"] = benchmark::Counter(
        (double)state.iterations() * (double)streamBytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["records"] =
        benchmark::Counter((double)state.iterations() * kRecords, benchmark::Counter::kIsRate);
    state.counters["stream_bytes"] = (double)streamBytes;
}

void BM_EncodeRecords(benchmark::State &state) {
    std::vector<uint8_t> data = recordData();
    AGBufferWriter w;
    AGBufferWriterInit(&w, 1024);
    size_t size = 0;
    for (auto _ : state) {
        // Starts again at the beginning; without it each pass would append another stream to the
        // last.
        AGBufferWriterReset(&w);
        writeStream(&w.writer, data);
        size = (size_t)w.size;
        // Together with ClobberMemory this makes the compiler treat the written bytes as used, so
        // it can't drop the stores.
        benchmark::DoNotOptimize(w.data);
        benchmark::ClobberMemory();
    }
    if (w.writer.errorState != 0)
        state.SkipWithError("encoding failed");
    AGBufferWriterFinalize(&w);
    report(state, size);
}

void BM_DecodeRecords(benchmark::State &state) {
    std::vector<uint8_t> stream = encodedStream();
    int64_t decoded = 0;
    for (auto _ : state) {
        AGBufferReader r;
        AGBufferReaderInit(&r, stream.data(), (int32_t)stream.size());
        // The three header fields must be consumed first, as the command frames begin right after
        // them.
        uint16_t magic;
        uint8_t major, minor;
        AGReadMAGIC(&r.reader, &magic);
        AGReadMAJORVERSION(&r.reader, &major);
        AGReadMINORVERSION(&r.reader, &minor);
        AGBufferReader body;
        int32_t code;
        // Each frame yields a command code and a reader limited to that command's body. The loop
        // stops at the first code that isn't RECORD, and only END counts as a proper finish.
        while ((code = AGReadCommandFrame(&r, &body, nullptr)) == AG_RECORD_CMD) {
            int32_t id, mod, dataLength, platformLength;
            uint8_t *data = nullptr, *platform = nullptr;
            AGReadRECORD(&body.reader, &id, &mod, &dataLength, &data, &platformLength, &platform);
            benchmark::DoNotOptimize(data);
            // Both buffers are released for each record, so the cost of allocating them is part of
            // the decoding time. A pointer still null is harmless to free.
            free(data);
            free(platform);
            decoded++;
        }
        if (code != AG_END_CMD)
            state.SkipWithError("decoding failed");
    }
    // Every iteration must have decoded all 10,000 records: 3 iterations need 30,000.
    if (decoded != (int64_t)state.iterations() * kRecords)
        state.SkipWithError("record count mismatch");
    report(state, stream.size());
}

void BM_MemcpyBaseline(benchmark::State &state) {
    std::vector<uint8_t> stream = encodedStream();
    // Allocated before the loop, so only the copying is timed.
    std::vector<uint8_t> copy(stream.size());
    for (auto _ : state) {
        memcpy(copy.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    report(state, stream.size());
}

} // namespace

BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

// The stock main is enough, because each benchmark prepares its own data before its timed loop.
BENCHMARK_MAIN();
