/*
** Helpers of the conduit's end-to-end tests: running a program with its
** output captured, and the reference MAL server started with a scenario on
** a free loopback port of the tests' range, with a summary of the requests
** it received.
*/
#ifndef CORVANE_TESTS_CONDUIT_E2E_SUPPORT_H
#define CORVANE_TESTS_CONDUIT_E2E_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

const char *const kUser = "E2E User";
const char *const kPortRange = "27100-28499";
// Proxies of the tests: 28500-28899.
const int kProxyPortLow = 28500;
const int kProxyPortHigh = 28899;
// Nothing listens here: servers of the tests use kPortRange only.
const int kClosedPort = 28990;

struct Result {
    int code = -1;
    std::string output;
};

// Runs a program with standard output and error captured together.
inline Result run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
           const std::string &directory = "", int timeoutSeconds = 180) {
    Result result;
    int pipefd[2];
    if (pipe(pipefd) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[4096];
    for (;;) {
        struct pollfd p{pipefd[0], POLLIN, 0};
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.output += "\n[timed out]\n";
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipefd[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, (size_t)n);
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline std::string hexOf(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One request the server received, as the summary script prints it.
struct Request {
    std::string logon;
    std::string cookie;
    std::vector<std::string> commands;
    std::vector<long> newIds;
    std::string target;  // the request target as sent
    std::string device;  // DEVICEINFO osName/osVersion, HELLO availableBytes, DEVICEINFO WxH/colorDepth; or "-"
};

// Summarises the server's record file: one line per request.
const char *const kSummaryScript = R"(
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    cmds = [c.get("name", "?").replace("AG_", "").replace("_CMD", "") for c in r.get("commands") or []]
    cookie = "-"
    ids = []
    for c in r.get("commands") or []:
        if c.get("name") == "AG_HELLO_CMD" and c.get("cookieHex"):
            cookie = c["cookieHex"]
        if c.get("name") == "AG_NEWIDS_CMD":
            ids += [str(i) for i in c.get("ids") or c.get("newIds") or []]
    logon = (r.get("logon") or {}).get("result") or "-"
    device = "-"
    available = [c.get("availableBytes") for c in r.get("commands") or [] if c.get("name") == "AG_HELLO_CMD"]
    for c in r.get("commands") or []:
        if c.get("name") == "AG_DEVICEINFO_CMD":
            device = "%s/%s/%s/%sx%s/%s" % (c.get("osName"), c.get("osVersion"), available[0] if available else None,
                                           c.get("screenWidth"), c.get("screenHeight"), c.get("colorDepth"))
    print("REQ", logon, cookie, ",".join(cmds) or "-", ",".join(ids) or "-", r.get("target") or "-", device)
)";

class MalServer {
public:
    ~MalServer() { stop(); }

    bool start(const std::string &dir, const std::string &scenario) {
        scenarioPath_ = dir + "/scenario.json";
        recordPath_ = dir + "/requests.jsonl";
        std::ofstream(scenarioPath_) << scenario;
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            int err = open((dir + "/malserver.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/malserver/malserver.py";
            execl(PYTHON3_PROGRAM, PYTHON3_PROGRAM, script.c_str(), "--scenario", scenarioPath_.c_str(),
                  "--port-range", kPortRange, "--record", recordPath_.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        struct pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 15000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        unsigned port = 0;
        char host[64];
        if (std::sscanf(line.c_str(), "LISTEN %63s %u", host, &port) != 2) return false;
        port_ = (int)port;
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

    std::vector<Request> requests() const {
        std::vector<Request> out;
        std::string script = fs::path(recordPath_).parent_path().string() + "/summary.py";
        std::ofstream(script) << kSummaryScript;
        Result r = run({PYTHON3_PROGRAM, script, recordPath_});
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string tag, logon, cookie, commands, ids, target, device;
            if (!(fields >> tag >> logon >> cookie >> commands >> ids >> target >> device) || tag != "REQ")
                continue;
            Request q;
            q.logon = logon;
            q.cookie = cookie == "-" ? "" : cookie;
            q.target = target;
            q.device = device;
            std::istringstream cs(commands);
            for (std::string part; std::getline(cs, part, ',');)
                if (part != "-") q.commands.push_back(part);
            std::istringstream is(ids);
            for (std::string part; std::getline(is, part, ',');)
                if (part != "-") q.newIds.push_back(std::stol(part));
            out.push_back(q);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string scenarioPath_;
    std::string recordPath_;
};


inline bool acceptingOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A proxy daemon (tinyproxy, danted) in the foreground on a free port of
// the proxies' range; writeConfig writes its configuration for a port.
class Daemon {
public:
    ~Daemon() { stop(); }

    int start(const std::vector<std::string> &args, const std::string &errLog,
              const std::function<void(int)> &writeConfig) {
        std::mt19937 random(std::random_device{}());
        int span = kProxyPortHigh - kProxyPortLow + 1;
        int first = (int)(random() % (unsigned)span);
        for (int k = 0; k < 20; ++k) {
            int port = kProxyPortLow + (first + k * 37) % span;
            if (!portFree(port)) continue;
            writeConfig(port);
            pid_ = fork();
            if (pid_ == 0) {
                int err = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (err >= 0) {
                    dup2(err, 1);
                    dup2(err, 2);
                }
                std::vector<char *> argv;
                for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);
                execv(argv[0], argv.data());
                _exit(127);
            }
            for (int i = 0; i < 200; ++i) {
                if (acceptingOn(port)) return port;
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(25000);
            }
            stop();
        }
        return 0;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace e2e

#endif  // CORVANE_TESTS_CONDUIT_E2E_SUPPORT_H
