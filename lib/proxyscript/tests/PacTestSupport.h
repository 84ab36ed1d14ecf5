/*
** Test fixtures of the proxy script evaluator: a temporary "Home" holding
** the support script, scripts written to files, and a small loopback HTTP
** server that serves scripts (whole, cut short, or with an error status).
*/
#ifndef CORVANE_PROXYSCRIPT_TEST_SUPPORT_H
#define CORVANE_PROXYSCRIPT_TEST_SUPPORT_H

#include "proxyscript/ProxyAutoConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace pactest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file, so a wrong
    // path shows up only in the text comparison that follows.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path &path, const std::string &text)
{
    // Truncating lets a test replace an earlier script at the same path. The stream closes on
    // return, so the whole text is in the file before an evaluation reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/* A private directory removed at the end of the test. */
class TempDir {
public:
    TempDir()
    {
        // mkdtemp() overwrites the X's in place, so it needs this writable string. On failure it
        // returns null and the path stays empty, which ProxyAutoConfigTest::SetUp checks.
        std::string pattern = (fs::temp_directory_path() / "corvane-pac-XXXXXX").string();
        char *made = mkdtemp(pattern.data());
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        // The error_code overload reports trouble without throwing, which a destructor must not
        // do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

/* "Home" seam for the tests: the provider hands out this directory. */
inline std::string &testHome()
{
    static std::string home;
    return home;
}
inline char *testHomeProvider()
{
    // Each call hands out a fresh heap copy, so a caller that frees its Home string leaves
    // testHome() intact.
    return strdup(testHome().c_str());
}

/* One response of the server. */
struct Reply {
    int status = 200;
    std::string body;
    bool cut = false; /* announce the full length, send half, close */
    std::string location; /* a Location header, for redirections */
};

/* A loopback HTTP/1.0 server on a port of the 25000-25999 range. */
class HttpServer {
public:
    HttpServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Starting from the process id keeps test processes that run side by side from all trying
        // the same port first. Process 12345 starts at 25345.
        int start = 25000 + static_cast<int>(getpid() % 1000);
        for (int i = 0; i < 1000 && port_ == 0; i++) {
            // The search wraps inside the range: from a start of 25345, step 700 gives (345 + 700)
            // % 1000 = 45, so port 25045. If no bind succeeds, port_ stays 0, and the fixture
            // tests for that.
            int port = 25000 + (start - 25000 + i) % 1000;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                port_ = port;
        }
        // The thread starts in the constructor body, when all members it uses already exist, and
        // after listen(), so a client may connect as soon as the constructor returns.
        if (port_ != 0 && listen(listener_, 16) == 0)
            thread_ = std::thread([this] { serve(); });
    }

    ~HttpServer()
    {
        stop_ = true;
        // On Linux this wakes an accept() that is blocked in serve(), which then leaves its loop.
        // The join must come before the members are destroyed, because serve() still uses the lock
        // and the reply map.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable())
            thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void set(const std::string &path, Reply reply)
    {
        std::lock_guard<std::mutex> g(lock_);
        replies_[path] = std::move(reply);
    }
    void set(const std::string &path, const std::string &body)
    {
        Reply r;
        r.body = body;
        set(path, r);
    }

    /* The last request's header lines. */
    std::string lastRequest()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lastRequest_;
    }

private:
    void serve()
    {
        // Connections are answered one after another. Clients that arrive meanwhile wait in the
        // listen queue.
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                break;
            std::string request;
            char buf[4096];
            // The header may arrive in several pieces, so reading goes on until the blank line
            // that ends it, or until the client closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string path;
            // The path lies between the first two spaces: "GET /s1.pac HTTP/1.1" gives "/s1.pac".
            size_t sp = request.find(' ');
            if (sp != std::string::npos)
                path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            Reply reply;
            {
                // The reply is copied under the lock and sent after it is released, so a slow
                // client does not block set() or lastRequest().
                std::lock_guard<std::mutex> g(lock_);
                lastRequest_ = request;
                auto it = replies_.find(path);
                if (it != replies_.end())
                    reply = it->second;
                else
                    reply.status = 404;
            }
            std::string out = "HTTP/1.0 " + std::to_string(reply.status) + " X\r\n" +
                              "Content-Type: application/x-ns-proxy-autoconfig\r\n" +
                              "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            if (!reply.location.empty())
                out += "Location: " + reply.location + "\r\n";
            out += "\r\n";
            out += reply.cut ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
            size_t sent = 0;
            while (sent < out.size()) {
                // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // client that has gone away into an error return instead of a SIGPIPE that would
                // end the test process.
                ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, Reply> replies_;
    std::string lastRequest_;
};

/* Runs the evaluator; returns the result text, or "<untouched>" when the
** buffer was not written. */
inline std::string evaluate(const std::string &url, const char *host, const char *second = nullptr,
                            int *rc = nullptr)
{
    char result[PROXY_AUTO_CONFIG_RESULT_SIZE + 16];
    // The fill byte marks a buffer nobody wrote to. It is also the letter 'Z', so scripts used
    // with this helper must not answer with a text that begins with it.
    std::memset(result, 0x5A, sizeof result);
    int r = EvaluateProxyAutoConfig(url.c_str(), result, host, second);
    if (rc != nullptr)
        *rc = r;
    if (static_cast<unsigned char>(result[0]) == 0x5A)
        return "<untouched>";
    // Only the promised size is searched, so a terminator that lands in the 16 spare bytes counts
    // as missing.
    if (std::memchr(result, 0, PROXY_AUTO_CONFIG_RESULT_SIZE) == nullptr)
        return "<unterminated>";
    return result;
}

} // namespace pactest

#endif
