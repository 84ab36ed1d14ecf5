/*
** What the delivery benchmarks share: running a tool with its output kept
** in a log, and libcurl posting the MAL ping stream (the stream header and
** END) that the reference server answers with its scenario's reply, as it
** answers a client's exchange.
*/
#ifndef CORVANE_BENCH_SUPPORT_H
#define CORVANE_BENCH_SUPPORT_H

#include <curl/curl.h>

#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/corvane_test_support.h"

namespace bench_support {

// Runs a program, its output appended to a log file; its exit code.
inline int runProgram(const std::vector<std::string> &args, const std::string &log) {
    corvane_test::Result r = corvane_test::run(args);
    std::ofstream(log, std::ios::app) << r.output;
    return r.code;
}

inline size_t countBytes(char *, size_t size, size_t count, void *total) {
    *static_cast<long *>(total) += static_cast<long>(size * count);
    return size * count;
}

// POSTs the ping stream to url; true for an HTTP 200 reply, whose length
// goes to *received.
inline bool curlPostPing(const std::string &url, long *received) {
    static const char request[] = "\xDA\x7E\x01\x00\x00\x00";
    *received = 0;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-mal-client-data");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 6L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, received);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status == 200;
}

}  // namespace bench_support

#endif  // CORVANE_BENCH_SUPPORT_H
