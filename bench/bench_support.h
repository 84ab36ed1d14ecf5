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

// What a transfer received: its length, and its bytes when kept.
struct Received {
    long length = 0;
    std::string *bytes = nullptr;
};

inline size_t receiveBytes(char *data, size_t size, size_t count, void *sink) {
    auto *r = static_cast<Received *>(sink);
    r->length += static_cast<long>(size * count);
    if (r->bytes != nullptr) r->bytes->append(data, size * count);
    return size * count;
}

// POSTs the ping stream to url; true for an HTTP 200 reply, whose length
// goes to *received and, when body is given, its bytes to *body.
inline bool curlPostPing(const std::string &url, long *received, std::string *body = nullptr) {
    static const char request[] = "\xDA\x7E\x01\x00\x00\x00";
    Received sink{0, body};
    *received = 0;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-mal-client-data");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 6L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    *received = sink.length;
    return rc == CURLE_OK && status == 200;
}

// The reply a server gives the ping stream, with the HTTP header it is
// served with; empty on failure.
inline std::string fetchReply(int port, long *bodyBytes) {
    std::string body;
    long received = 0;
    if (!curlPostPing("http://127.0.0.1:" + std::to_string(port) + "/sync", &received, &body)) return std::string();
    *bodyBytes = received;
    return "HTTP/1.0 200 OK\r\nContent-Type: application/x-mal-server-data\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The reference server composes every reply anew, in Python, and its time
// would be the clients' figures. A static peer (peers/static_reply.c)
// serves the reply the reference server made once, to every client alike.
struct StaticReply {
    corvane_test::PortClaims claims;
    corvane_test::Peer peer;
    int port = 0;
    long bodyBytes = 0;

    // Takes the reply of the server on serverPort; files go to dir. The
    // port is taken from [low, high].
    bool start(int serverPort, const std::string &dir, int low, int high) {
        std::string reply = fetchReply(serverPort, &bodyBytes);
        std::string file = dir + "/static-reply";
        if (reply.empty() || !(std::ofstream(file, std::ios::binary) << reply)) return false;
        port = corvane_test::startDaemon(
            claims, peer, low, high,
            [&](int p) { return std::vector<std::string>{STATIC_REPLY_PROGRAM, std::to_string(p), file}; },
            dir + "/static-reply.log");
        return port != 0;
    }
};

}  // namespace bench_support

#endif  // CORVANE_BENCH_SUPPORT_H
