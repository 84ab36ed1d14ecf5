/*
** Shared pieces of the network end-to-end tests of a HotSync: a private
** desktop per test (every location in a temporary directory), programs run
** with their output captured, the reference MAL server on a free port of
** 29000-29899, proxy daemons and other peers on ports of 30000-30799
** claimed with lock files (tests run in parallel), a closed port of
** 30900-30999, the location record written with the desktop layer, and
** readers for the handheld's database files, the saved server lists and
** the server's record file.
*/
#ifndef CORVANE_TESTS_SYNC_NETWORK_E2E_SUPPORT_H
#define CORVANE_TESTS_SYNC_NETWORK_E2E_SUPPORT_H

#include <gtest/gtest.h>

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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/AGConfigFiles.h"
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGSyncCommon.h"
#include "handheld/Handheld.h"
#include "handheld/PalmDatabase.h"
#include "mal/AGArray.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"

namespace syncnet {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char *const kUser = "Net User";
const char *const kServerPorts = "29000-29899";
constexpr int kPeerPortLow = 30000, kPeerPortHigh = 30799;
constexpr int kClosedPortLow = 30900, kClosedPortHigh = 30999;

struct Result {
    int code = -1;
    std::string output;
};

// Runs a program with standard output and error captured together.
inline Result run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                  const std::string &input = "", int timeoutSeconds = 180) {
    Result result;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) result.output += "[stdin failed]\n";
    close(in[1]);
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

inline bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/* Ports claimed with lock files held for the life of the test, so that two
** tests running at once never start peers on one port, and a port taken as
** closed stays closed. */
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
            if (portFree(port) && claim(port)) {
                if (portFree(port)) return port;
            }
        }
        return 0;
    }

private:
    std::vector<int> fds_;
};

/* A peer process in the foreground, its output in a log file; stopped on
** destruction. */
class Peer {
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { stop(); }

    bool start(const std::vector<std::string> &args, const std::string &log) {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            std::vector<char *> argv;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0;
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
};

/* Starts a daemon on a claimed free port of the peers' range: writes its
** configuration for the port, starts it, waits until the port accepts. */
inline int startDaemon(PortClaims &claims, Peer &peer, const std::vector<std::string> &args,
                       const std::string &log, const std::function<void(int)> &writeConfig) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        int port = claims.claimFree(kPeerPortLow, kPeerPortHigh);
        if (port == 0) return 0;
        writeConfig(port);
        if (!peer.start(args, log)) return 0;
        for (int i = 0; i < 400; ++i) {
            if (accepting(port)) return port;
            if (!peer.running()) break;
            usleep(25000);
        }
        peer.stop();
    }
    return 0;
}

inline bool installed(const char *program) { return program[0] == '/' && fs::exists(program); }

// One request the reference server received (from its record file).
struct Request {
    std::string target;
    std::string via;            // the Via header, "" when absent
    std::string authorization;  // "<assigned>" or ""
    std::string logon;
    std::string cookieHex;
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
            ids += [str(i) for i in c.get("ids") or []]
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

inline std::vector<std::string> splitOn(const std::string &text, char separator) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) out.push_back(part);
    if (!text.empty() && text.back() == separator) out.push_back("");
    return out;
}

class MalServer {
public:
    MalServer() = default;
    MalServer(const MalServer &) = delete;
    MalServer &operator=(const MalServer &) = delete;
    ~MalServer() { stop(); }

    bool start(const std::string &dir, const std::string &scenario) {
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
            execl(PYTHON3_PROGRAM, PYTHON3_PROGRAM, "-B", script.c_str(), "--scenario", scenarioPath.c_str(),
                  "--port-range", kServerPorts, "--record", (dir + "/requests.jsonl").c_str(), (char *)nullptr);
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

/* A private desktop: corvane-setup, one HotSync user with a handheld, the
** conduit registered with hotsync. */
class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-syncnet-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        const std::map<std::string, std::string> env = {
            {"CORVANE_CONFIG_DIR", root_ + "/config"},      {"CORVANE_REGISTRY", root_ + "/config/registry.db"},
            {"CORVANE_KEY_FILE", root_ + "/config/protect.key"}, {"CORVANE_DATA_DIR", root_ + "/data"},
            {"CORVANE_PALM_DIR", root_ + "/data/palm"},     {"CORVANE_HANDHELD_DIR", root_ + "/data/handhelds"},
            {"CORVANE_RUNTIME_DIR", root_ + "/run"},        {"XDG_RUNTIME_DIR", root_ + "/xdg"},
            {"XDG_CONFIG_HOME", root_ + "/home/.config"},   {"XDG_DATA_HOME", root_ + "/home/.local/share"},
            {"HOME", root_ + "/home"},                      {"QT_QPA_PLATFORM", "offscreen"},
            {"CORVANE_WINDOWS_TIME_SCALE", "100"}};
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "CORVANE_HOME", "CORVANE_SYNC_SINGLE_THREAD",
                                 "CORVANE_TEST_PLUGIN_TRACE", "http_proxy", "https_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        for (const char *d : {"/config", "/run", "/xdg", "/home"}) fs::create_directories(root_ + d);
        chmod((root_ + "/run").c_str(), 0700);
        chmod((root_ + "/xdg").c_str(), 0700);
        setUpDesktop({});
        Result r = run({HOTSYNC_PROGRAM, "users", "add", kUser});
        ASSERT_EQ(r.code, 0) << r.output;
        r = run({HOTSYNC_PROGRAM, "conduits", "register", CONDUIT_LIBRARY});
        ASSERT_EQ(r.code, 0) << r.output;
    }

    void TearDown() override {
        servers_.clear();
        if (std::getenv("SYNCNET_KEEP") != nullptr) return;  // for looking at a failure
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void setUpDesktop(const std::vector<std::string> &extra) {
        std::vector<std::string> args{SETUP_PROGRAM, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.output;
    }

    MalServer &startServer(const std::string &scenario) {
        std::string dir = root_ + "/server" + std::to_string(servers_.size());
        servers_.push_back(std::make_unique<MalServer>());
        EXPECT_TRUE(servers_.back()->start(dir, scenario)) << readFile(dir + "/malserver.err");
        return *servers_.back();
    }

    // Adds a server with corvane-addserver; extra options as the tool takes them.
    void addServer(const std::string &host, int port, const std::string &name,
                   const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{ADDSERVER_PROGRAM, "--user", kUser, "--host", host,
                                      "--port", std::to_string(port), "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.output;
    }

    // A port nothing listens on for the life of the test.
    int closedPort() {
        int port = claims_.claimFree(kClosedPortLow, kClosedPortHigh);
        EXPECT_NE(port, 0);
        return port;
    }

    Result sync(const std::map<std::string, std::string> &env = {}) {
        return run({HOTSYNC_PROGRAM, "sync", kUser, "now"}, env);
    }

    std::string handheldDir() const { return root_ + "/data/handhelds/" + kUser; }

    bool database(const std::string &name, corvane::handheld::Database &db) const {
        std::string error;
        std::string path = corvane::handheld::findDatabaseFile(handheldDir(), name, error);
        return !path.empty() && corvane::handheld::readDatabaseFile(path, db, error);
    }

    // Puts a database file into the handheld, as a HotSync of the
    // handheld's own applications would have left it.
    void putDatabase(const corvane::handheld::Database &db) {
        std::string error;
        std::string path = handheldDir() + "/" + corvane::handheld::databaseFileName(db.name, db.isResource());
        ASSERT_TRUE(corvane::handheld::writeFileAtomically(path, corvane::handheld::serializeDatabase(db), error))
            << error;
    }

    std::string malDirectory() const {
        AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
        char *mal = AGDesktopInfoPalmGetMALDirectory(info, kUser);
        AGDesktopInfoPalmFree(info);
        std::string out = mal ? mal : "";
        free(mal);
        return out;
    }

    std::string listPath(bool synchronized) const {
        return malDirectory() + (synchronized ? "/servers-synced.dat" : "/servers.dat");
    }

    // The saved server list of one file; freed by the caller.
    AGUserConfig *savedList(bool synchronized) const {
        return AGReadUserConfigFromDisk(listPath(synchronized).c_str());
    }

    static AGServerConfig *serverOn(AGUserConfig *list, int port) {
        for (int32_t i = 0; list && i < AGUserConfigCount(list); ++i) {
            AGServerConfig *s = AGUserConfigGetServerByIndex(list, i);
            if (s && s->port == port) return s;
        }
        return nullptr;
    }

    std::string locationPath() const {
        char *path = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
        std::string out = path ? path : "";
        free(path);
        return out;
    }

    // Writes the desktop's location (proxy) record.
    void writeLocation(const std::function<void(AGLocationConfig *)> &fill) {
        std::string path = locationPath();
        ASSERT_FALSE(path.empty());
        AGLocationConfig *location = AGLocationConfigNew();
        location->source = AG_LOCATION_SOURCE_USER;
        location->proxyExceptions = AGArrayNew(0, 1);
        fill(location);
        AGWriteLocationConfigToDisk(path.c_str(), location);
        AGLocationConfigFree(location);
        ASSERT_TRUE(fs::exists(path));
    }

    AGLocationConfig *readLocation() const { return AGReadLocationConfigFromDisk(locationPath().c_str()); }

    // tinyproxy, optionally asking for Basic credentials "proxyuser"/"proxypass".
    int startTinyproxy(Peer &peer, bool basicAuth) {
        std::string conf = root_ + "/tinyproxy.conf";
        return startDaemon(claims_, peer, {TINYPROXY_PROGRAM, "-d", "-c", conf}, root_ + "/tinyproxy.log",
                           [&](int port) {
                               std::ofstream f(conf);
                               f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                 << "Allow 127.0.0.1\nLogLevel Info\n";
                               if (basicAuth) f << "BasicAuth proxyuser proxypass\n";
                           });
    }

    int startDante(Peer &peer) {
        std::string conf = root_ + "/danted.conf";
        std::string log = root_ + "/danted.log";
        return startDaemon(claims_, peer, {DANTED_PROGRAM, "-f", conf, "-p", root_ + "/danted.pid"},
                           root_ + "/danted.err", [&](int port) {
                               std::ofstream f(conf);
                               f << "logoutput: " << log << "\ninternal: 127.0.0.1 port = " << port
                                 << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
                               if (geteuid() == 0) f << "user.privileged: root\nuser.unprivileged: nobody\n";
                               f << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                 << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                                 << "  log: connect\n}\n"
                                 << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n";
                           });
    }

    static std::string text(const std::vector<uint8_t> &data) {
        std::string s(data.begin(), data.end());
        if (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }

    static const corvane::handheld::Record *record(const corvane::handheld::Database &db, uint32_t id) {
        for (const auto &r : db.records)
            if (r.uniqueId == id) return &r;
        return nullptr;
    }

    std::string root_;
    PortClaims claims_;  // outlives the peers of the tests
    std::vector<std::unique_ptr<MalServer>> servers_;
};

}  // namespace syncnet

#endif  // CORVANE_TESTS_SYNC_NETWORK_E2E_SUPPORT_H
