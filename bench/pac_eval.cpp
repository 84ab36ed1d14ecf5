/*
** Benchmark: one evaluation of a corporate proxy auto-configuration
** script by our evaluator (download from a file: address, support script,
** the script, the call, each in a fresh global), beside pacparser running
** the same script in the same run. Prints both and the ratio.
*/
#include "proxyscript/ProxyAutoConfig.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/bench/data/corporate.pac";
const char *kUrl = "http://www.example.com/index.html";
const char *kHost = "www.example.com";
std::string answer;
long evaluations = 0, unanswered = 0;

void BM_Evaluate(benchmark::State &state) {
    std::string url = "file://" + kScript;
    char result[PROXY_AUTO_CONFIG_RESULT_SIZE];
    for (auto _ : state) {
        result[0] = 0;
        EvaluateProxyAutoConfig(url.c_str(), result, kUrl, kHost);
        benchmark::DoNotOptimize(result);
        ++evaluations;
        unanswered += result[0] == 0;
    }
    answer = result;
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

struct Keep : benchmark::ConsoleReporter {
    double us = 0;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) us = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    // The support script comes from the source tree; the first call starts
    // the engine, which a program does once.
    setenv("CORVANE_HOME", CORVANE_SOURCE_DIR "/lib/proxyscript", 1);
    char warm[PROXY_AUTO_CONFIG_RESULT_SIZE] = "";
    EvaluateProxyAutoConfig(("file://" + kScript).c_str(), warm, kUrl, kHost);

    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    benchmark::Shutdown();

    double ours = keep.us / 1000.0;
    printf("\nproxy script %s\n", kScript.c_str());
    printf("our evaluator: %8.3f ms  answer \"%s\"\n", ours, answer.c_str());
    // A failed evaluation is quick: a run with any is no measure of speed.
    printf("               %ld evaluations, %ld without an answer\n", evaluations, unanswered);
#ifdef PACPARSER_PEER
    std::string command = std::string("'") + PACPARSER_PEER + "' '" + kScript + "' '" + kUrl + "' '" + kHost + "' 200";
    FILE *peer = popen(command.c_str(), "r");
    double theirs = 0;
    char line[600] = "";
    if (peer && fgets(line, sizeof line, peer)) theirs = atof(line);
    if (peer) pclose(peer);
    if (theirs > 0) {
        line[strcspn(line, "\n")] = 0;
        const char *said = strchr(line, ' ');
        printf("pacparser:     %8.3f ms  answer \"%s\"\n", theirs, said ? said + 1 : "");
        printf("ratio to pacparser %.2f (goal: at most 1.00)%s\n", ours / theirs,
               unanswered > 0 ? "  NOT VALID: evaluations failed" : "");
    } else {
        printf("pacparser: did not run\n");
    }
#else
    printf("pacparser: not built (install libpacparser-dev)\n");
#endif
    return 0;
}
