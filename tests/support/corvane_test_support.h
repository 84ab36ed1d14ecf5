/*
** Pieces shared by the cross-component tests and the benchmarks: programs
** run with their output captured, a private desktop (every location under
** one temporary directory), loopback ports claimed with lock files (tests
** run in parallel), peer processes (the scripted HTTP server, tinyproxy,
** dante, a web server) and the reference MAL server with a scenario and a
** summary of the requests it received. Every caller passes its own port
** ranges; nothing here picks one.
**
** The programs come from the target corvane_test_support (PYTHON3_PROGRAM,
** TINYPROXY_PROGRAM, DANTED_PROGRAM); without it python3 is looked up on
** PATH. CORVANE_SOURCE_DIR locates the reference server.
*/
#ifndef CORVANE_TESTS_SUPPORT_CORVANE_TEST_SUPPORT_H
#define CORVANE_TESTS_SUPPORT_CORVANE_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef PYTHON3_PROGRAM
#define PYTHON3_PROGRAM "python3"
#endif

namespace corvane_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Result {
    int code = -1;
    std::string output;
};

inline std::vector<char *> argvOf(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Runs a program (a path, or a name looked up on PATH) with standard output
// and error captured together, standard input empty, in `directory` when
// one is given; killed after timeoutSeconds.
inline Result run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                  const std::string &directory = "", int timeoutSeconds = 180) {
    Result result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        std::vector<char *> argv = argvOf(args);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[8192];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.output += "\n[timed out]\n";
            break;
        }
        struct pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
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

// The parts of text between separators; "" gives none.
inline std::vector<std::string> splitOn(const std::string &text, char separator) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) out.push_back(part);
    if (text.back() == separator) out.push_back("");
    return out;
}

// A program found at configure time: an absolute path that exists.
inline bool installed(const char *program) { return program[0] == '/' && fs::exists(program); }

/* A private desktop under root: every location the programs use (and HOME)
** redirected there, windows off screen with their countdowns sped up, no
** display and no proxy from the environment. Sets this process's
** environment, which the programs it runs inherit. */
inline void usePrivateDesktop(const std::string &root) {
    const std::pair<const char *, std::string> env[] = {
        {"CORVANE_CONFIG_DIR", root + "/config"},        {"CORVANE_REGISTRY", root + "/config/registry.db"},
        {"CORVANE_KEY_FILE", root + "/config/protect.key"}, {"CORVANE_DATA_DIR", root + "/data"},
        {"CORVANE_PALM_DIR", root + "/data/palm"},       {"CORVANE_HANDHELD_DIR", root + "/data/handhelds"},
        {"CORVANE_RUNTIME_DIR", root + "/run"},          {"XDG_RUNTIME_DIR", root + "/xdg"},
        {"XDG_CONFIG_HOME", root + "/home/.config"},     {"XDG_DATA_HOME", root + "/home/.local/share"},
        {"HOME", root + "/home"},                        {"QT_QPA_PLATFORM", "offscreen"},
        {"CORVANE_WINDOWS_TIME_SCALE", "100"}};
    for (const auto &e : env) setenv(e.first, e.second.c_str(), 1);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "CORVANE_HOME", "CORVANE_SYNC_SINGLE_THREAD",
                             "CORVANE_TEST_PLUGIN_TRACE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    for (const char *d : {"/config", "/run", "/xdg", "/home"}) fs::create_directories(root + d);
    chmod((root + "/run").c_str(), 0700);
    chmod((root + "/xdg").c_str(), 0700);
}

/* ---- loopback ports ---- */

// A TCP socket bound to (connectToIt false) or connected to a loopback port:
// whether that worked. The socket is closed again.
inline bool onLoopback(int port, bool connectToIt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sockaddr *address = reinterpret_cast<sockaddr *>(&a);
    bool ok = (connectToIt ? connect(fd, address, sizeof a) : bind(fd, address, sizeof a)) == 0;
    close(fd);
    return ok;
}

// Nothing is bound to the port.
inline bool portFree(int port) { return onLoopback(port, false); }

// Something accepts connections on the port.
inline bool accepting(int port) { return onLoopback(port, true); }

/* Ports claimed with lock files held for the life of the test, so that two
** tests running at once never start peers on one port (and take each
** other's peer for their own), and a port taken as closed stays closed. */
class PortClaims {
public:
    PortClaims() = default;
    PortClaims(const PortClaims &) = delete;
    PortClaims &operator=(const PortClaims &) = delete;
    ~PortClaims() {
        for (int fd : fds_) close(fd);
    }

    bool claim(int port) {
        mkdir("/tmp/corvane-test-ports", 01777);
        std::string path = "/tmp/corvane-test-ports/" + std::to_string(port) + ".lock";
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return false;
        }
        fds_.push_back(fd);
        return true;
    }

    // A free port of [low, high], claimed; 0 when none is left.
    int claimFree(int low, int high) {
        std::mt19937 random(std::random_device{}());
        int span = high - low + 1;
        int first = (int)(random() % (unsigned)span);
        for (int k = 0; k < span; ++k) {
            int port = low + (first + k) % span;
            if (portFree(port) && claim(port) && portFree(port)) return port;
        }
        return 0;
    }

private:
    std::vector<int> fds_;
};

/* ---- peer processes ---- */

/* A peer process: its standard input a pipe held until it is stopped (the
** scripted server ends when it closes), standard output appended to a log
** file or captured for readLine, standard error appended to the log.
** Stopped on destruction. */
class Peer {
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { stop(); }

    bool start(const std::vector<std::string> &args, const std::string &log, bool captureStdout = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(captureStdout || fd < 0 ? out[1] : fd, 1);
            if (fd >= 0) dup2(fd, 2);
            std::vector<char *> argv = argvOf(args);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        return pid_ > 0;
    }

    // One line of the captured standard output, waiting at most timeoutMs.
    std::string readLine(int timeoutMs) {
        std::string line;
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            struct pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (read(stdout_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
        stdin_ = stdout_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 150; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

/* Starts a daemon on a claimed free port of [low, high]: makes its
** arguments and writes its configuration for the port, starts it and waits
** until the port accepts. The port, or 0. */
inline int startDaemon(PortClaims &claims, Peer &peer, int low, int high,
                       const std::function<std::vector<std::string>(int port)> &prepare, const std::string &log) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        int port = claims.claimFree(low, high);
        if (port == 0) return 0;
        if (!peer.start(prepare(port), log)) return 0;
        for (int i = 0; i < 400; ++i) {
            if (accepting(port)) return port;
            if (!peer.running()) break;
            usleep(25000);
        }
        peer.stop();
    }
    return 0;
}

#ifdef TINYPROXY_PROGRAM
/* tinyproxy in the foreground on a port of [low, high], its configuration
** dir/tinyproxy.conf and its log dir/tinyproxy.log; basicAuth "user
** password" makes it ask for those credentials. The port, or 0. */
inline int startTinyproxy(PortClaims &claims, Peer &peer, const std::string &dir, int low, int high,
                          const std::string &basicAuth = "") {
    std::string conf = dir + "/tinyproxy.conf";
    return startDaemon(
        claims, peer, low, high,
        [&](int port) {
            std::ofstream f(conf);
            f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
              << "Allow 127.0.0.1\nLogLevel Info\n";
            if (!basicAuth.empty()) f << "BasicAuth " << basicAuth << "\n";
            return std::vector<std::string>{TINYPROXY_PROGRAM, "-d", "-c", conf};
        },
        dir + "/tinyproxy.log");
}
#endif

#ifdef DANTED_PROGRAM
/* dante in the foreground serving SOCKS on a port of [low, high] to and
** from loopback, each connect logged: configuration dir/danted.conf, log
** dir/danted.log, its own output dir/danted.err, pid file dir/danted.pid
** (not the system's). firstRules go before the rule that passes. The
** port, or 0. */
inline int startDante(PortClaims &claims, Peer &peer, const std::string &dir, int low, int high,
                      const std::string &firstRules = "") {
    std::string conf = dir + "/danted.conf";
    return startDaemon(
        claims, peer, low, high,
        [&](int port) {
            std::ofstream f(conf);
            f << "logoutput: " << dir << "/danted.log\ninternal: 127.0.0.1 port = " << port
              << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
            if (geteuid() == 0) f << "user.privileged: root\nuser.unprivileged: nobody\n";
            f << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
              << firstRules << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
              << "  log: connect\n}\n"
              << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n";
            return std::vector<std::string>{DANTED_PROGRAM, "-f", conf, "-p", dir + "/danted.pid"};
        },
        dir + "/danted.err");
}
#endif

/* ---- the reference MAL server ---- */

// One request the reference server received (from its record file).
struct Request {
    std::string target;
    std::string via;            // the Via header, "" when absent
    std::string authorization;  // "<assigned>" or ""
    std::string logon;          // the log-on result, "" without one
    std::string cookieHex;      // of HELLO, "" without one
    long replyBytes = 0;
    std::vector<std::string> commands;  // names without AG_ and _CMD
    std::vector<std::string> records;   // uploaded RECORDs: "id:mod:text"
    std::vector<long> newIds;
    std::string availableBytes;  // of HELLO
    std::string deviceInfo;      // DEVICEINFO "osName|osVersion|colorDepth|width|height|serial", or ""
};

// Prints one line per request: tab-separated fields, lists joined by \x1f.
const char *const kRecordSummary = R"(
import json, sys
def clean(s):
    return str(s).replace("\t", " ").replace("\n", " ").replace("\x1f", " ")
for line in open(sys.argv[1], encoding="latin-1"):
    r = json.loads(line)
    h = r.get("headers") or {}
    names, recs, ids, cookie, available, device = [], [], [], "", "", ""
    for c in r.get("commands") or []:
        n = (c.get("name") or "?").replace("AG_", "").replace("_CMD", "")
        names.append(n)
        if n == "HELLO" and c.get("cookieHex"):
            cookie = c["cookieHex"]
        if n == "RECORD":
            data = bytes.fromhex(c.get("dataHex") or "").decode("latin-1")
            recs.append("%s:%s:%s" % (c.get("recordId"), c.get("modification"), data.rstrip("\0")))
        if n == "NEWIDS":
            ids += [str(i) for i in c.get("ids") or c.get("newIds") or []]
        if n == "HELLO":
            available = str(c.get("availableBytes"))
        if n == "DEVICEINFO":
            device = "|".join("" if c.get(k) is None else str(c.get(k)) for k in ("osName", "osVersion", "colorDepth", "screenWidth",
                                                      "screenHeight", "serialNumber"))
    fields = [r.get("target") or "", h.get("via") or "", h.get("authorization") or "",
              (r.get("logon") or {}).get("result") or "", cookie, (r.get("reply") or {}).get("bytes") or 0,
              "\x1f".join(names), "\x1f".join(clean(x) for x in recs), "\x1f".join(ids),
              available, device]
    print("\t".join(clean(f) if i < 6 else f for i, f in enumerate(fields)))
)";

/* The reference MAL server with a scenario, on a free port of portRange
** ("low-high"), in dir: dir/scenario.json, its record file
** dir/requests.jsonl, its standard error dir/malserver.err. Stopped on
** destruction. */
class MalServer {
public:
    MalServer() = default;
    MalServer(const MalServer &) = delete;
    MalServer &operator=(const MalServer &) = delete;
    ~MalServer() { stop(); }

    // extraArgs go to the server after the others (e.g. --tls-cert FILE).
    bool start(const std::string &dir, const std::string &scenario, const std::string &portRange,
               const std::vector<std::string> &extraArgs = {}) {
        dir_ = dir;
        fs::create_directories(dir);
        std::string scenarioPath = dir + "/scenario.json";
        std::ofstream(scenarioPath) << scenario;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int err = open((dir + "/malserver.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/malserver/malserver.py";
            std::string record = recordPath();
            std::vector<std::string> args{PYTHON3_PROGRAM, "-B",        script,       "--scenario", scenarioPath,
                                          "--port-range",  portRange, "--record", record};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            std::vector<char *> argv = argvOf(args);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        struct pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        char host[64];
        unsigned port = 0;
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
    std::string recordPath() const { return dir_ + "/requests.jsonl"; }
    std::string errors() const { return readFile(dir_ + "/malserver.err"); }

    std::vector<Request> requests() const {
        std::string script = dir_ + "/summary.py";
        std::ofstream(script) << kRecordSummary;
        Result r = run({PYTHON3_PROGRAM, "-B", script, recordPath()});
        std::vector<Request> out;
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f = splitOn(line, '\t');
            while (f.size() < 11) f.push_back("");
            Request q;
            q.target = f[0];
            q.via = f[1];
            q.authorization = f[2];
            q.logon = f[3];
            q.cookieHex = f[4];
            q.replyBytes = std::atol(f[5].c_str());
            q.commands = splitOn(f[6], '\x1f');
            q.records = splitOn(f[7], '\x1f');
            for (const std::string &id : splitOn(f[8], '\x1f')) q.newIds.push_back(std::atol(id.c_str()));
            q.availableBytes = f[9];
            q.deviceInfo = f[10];
            out.push_back(q);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_CORVANE_TEST_SUPPORT_H
