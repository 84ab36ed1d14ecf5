/*
** What the delivery benchmarks share: running a tool with its output kept
** in a log, and libcurl posting the MAL ping stream (the stream header and
** END) that the reference server answers with its scenario's reply, as it
** answers a client's exchange, and a peer that serves that reply once
** recorded.
*/
#ifndef CORVANE_BENCH_SUPPORT_H
#define CORVANE_BENCH_SUPPORT_H

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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

// The reply_server peer (bench/peers/reply_server.c) serving one recorded
// reply to every POST; stopped on destruction.
class ReplyServer {
public:
    ReplyServer() = default;
    ReplyServer(const ReplyServer &) = delete;
    ReplyServer &operator=(const ReplyServer &) = delete;
    ~ReplyServer() { stop(); }

    // Records what the reference server at url answers to the ping stream
    // into bodyFile and serves it; false when either step fails.
    bool start(const std::string &url, const std::string &bodyFile) {
        std::string body;
        long received = 0;
        if (!curlPostPing(url, &received, &body) || body.empty()) return false;
        std::ofstream(bodyFile, std::ios::binary) << body;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execl(REPLY_SERVER_PROGRAM, REPLY_SERVER_PROGRAM, bodyFile.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        struct pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        unsigned port = 0;
        if (std::sscanf(line.c_str(), "LISTEN %*s %u", &port) != 1) return false;
        port_ = int(port);
        bytes_ = long(body.size());
        return true;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    long bytes() const { return bytes_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    long bytes_ = 0;
};

}  // namespace bench_support

#endif  // CORVANE_BENCH_SUPPORT_H
