/*
** Nothing lost, nothing hung. Each test damages what a user's desktop
** holds (server lists, the key file, the registry store, the host's files,
** handheld files), kills a process, cuts a reply or slows a client, and
** checks that every program returns within its time-out with a message
** that names the problem and an exit code that says it failed, and that
** the user's servers and passwords are still there afterwards.
*/
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "mal/AGBase64.h"
#include "mal/AGDigest.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGUserConfig.h"

namespace {

using namespace corvane_test;
using corvane::handheld::Database;

const char *const kUser = "Robust User";
const char *const kServerPorts = "31000-31299";
const char *const kPasswordA = "alpha-Secret-4711";
const char *const kPasswordB = "beta-Secret-0815";

// How a file is damaged. "directory", "FIFO" and "/dev/zero" replace it.
const char *const kKinds[] = {"cut", "empty", "random", "directory", "FIFO", "/dev/zero"};

void damage(const std::string &path, const std::string &kind) {
    std::string bytes = readFile(path);
    std::error_code ignored;
    fs::remove_all(path, ignored);
    if (kind == "cut") {
        // Halfway, moved off a line break: a cut that lands between two
        // lines of a text file leaves a shorter file of whole lines, which
        // no reader can tell from one written that way.
        size_t at = bytes.size() / 2;
        while (at > 1 && bytes[at - 1] == '\n') --at;
        std::ofstream(path, std::ios::binary) << bytes.substr(0, at);
    } else if (kind == "last line dropped") {
        // A cut exactly at a line break.
        size_t at = bytes.size() > 1 ? bytes.rfind('\n', bytes.size() - 2) : std::string::npos;
        ASSERT_NE(at, std::string::npos) << path << " holds a single line";
        std::ofstream(path, std::ios::binary) << bytes.substr(0, at + 1);
    } else if (kind == "empty") {
        std::ofstream(path, std::ios::binary).flush();
    } else if (kind == "random") {
        std::mt19937 rng(7);
        std::string noise(std::max<size_t>(bytes.size(), 64), '\0');
        for (char &c : noise) c = char(rng());
        std::ofstream(path, std::ios::binary) << noise;
    } else if (kind == "directory") {
        fs::create_directory(path);
    } else if (kind == "FIFO") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "/dev/zero") {
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
    }
}

void restore(const std::string &path, const std::string &bytes, mode_t mode = 0600) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
}

bool finished(const Result &r) { return r.output.find("[timed out]") == std::string::npos; }

std::string base64(const std::string &clear) {
    char *b = AGBase64Encode(reinterpret_cast<const uint8_t *>(clear.data()), int32_t(clear.size()));
    std::string out = b ? b : "";
    free(b);
    return out;
}

// Files in dir whose names start with prefix.
std::vector<std::string> filesStartingWith(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// The conduit child of a hotsync process, or 0.
pid_t conduitChildOf(pid_t parent) {
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
        if (readFile(e.path().string() + "/comm") == "hotsync-conduit\n" ||
            readFile(e.path().string() + "/cmdline").find("__conduit-call") != std::string::npos)
            return pid_t(std::atol(name.c_str()));
    }
    return 0;
}

// A process that has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

template <typename F> bool eventually(F condition, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class Robustness : public DesktopFixture {
protected:
    Robustness()
        : DesktopFixture({"corvane-robust", "ROBUST_KEEP", kUser, kServerPorts, 31300, 31399, 31490, 31499}) {}

    void addServer(int port, const std::string &name, const char *password) {
        AGServerConfig *s = AGServerConfigNew();
        s->hostname = strdup("127.0.0.1");
        s->port = int16_t(port);
        s->friendlyName = strdup(name.c_str());
        s->username = strdup("robust");
        s->readTimeout = readTimeout_;
        AGServerConfigChangePassword(s, password);
        std::string path = listPath(false);
        AddServerToFile(s, path.c_str());
        ASSERT_TRUE(ServerInFile(path.c_str(), "127.0.0.1", int16_t(port)));
    }

    // Two servers with passwords, synchronised once: both lists written.
    void setUpTwoServers(const std::string &scenario = "{}") {
        MalServer &a = startServer(scenario);
        MalServer &b = startServer("{}");
        portA_ = a.port();
        portB_ = b.port();
        addServer(portA_, "Server A", kPasswordA);
        addServer(portB_, "Server B", kPasswordB);
        Result r = sync();
        ASSERT_EQ(r.code, 0) << r.output;
        ASSERT_TRUE(fs::exists(listPath(true)));
    }

    // Both servers are in the list file, their passwords open with the key.
    void expectServersKept(bool synchronized, const std::string &context) {
        SCOPED_TRACE(context + (synchronized ? ": synchronised copy" : ": desktop list"));
        AGUserConfig *list = savedList(synchronized);
        ASSERT_NE(list, nullptr);
        AGServerConfig *a = serverOn(list, portA_), *b = serverOn(list, portB_);
        EXPECT_EQ(AGUserConfigCount(list), 2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(a->password, base64(kPasswordA).c_str());
        EXPECT_STREQ(b->password, base64(kPasswordB).c_str());
        AGUserConfigFree(list);
    }

    // `hotsync sync` started in the background; its pid.
    pid_t startSync(bool coreDumps = false) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            int log = open((root_ + "/background-sync.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 1);
            dup2(log, 2);
            if (coreDumps) {
                struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
                setrlimit(RLIMIT_CORE, &unlimited);
            }
            if (chdir(root_.c_str()) != 0) _exit(126);
            execl(HOTSYNC_PROGRAM, HOTSYNC_PROGRAM, "sync", kUser, "now", (char *)nullptr);
            _exit(127);
        }
        return pid;
    }

    int portA_ = 0, portB_ = 0;
    int32_t readTimeout_ = 0;  // seconds; 0: the transport's default
};

/* A damaged desktop list or synchronised copy is set aside with a time
** stamp and never written back over the other; the good copy serves, the
** run says so and fails, and afterwards both files hold both servers with
** their passwords. */
TEST_F(Robustness, DamagedServerListsAreSetAsideAndTheGoodCopyServes) {
    setUpTwoServers();
    const std::string desktop = listPath(false), synced = listPath(true);
    const std::string goodDesktop = readFile(desktop), goodSynced = readFile(synced);
    for (bool damageSynced : {false, true}) {
        for (const char *kind : kKinds) {
            std::string context = std::string(kind) + (damageSynced ? " synchronised copy" : " desktop list");
            SCOPED_TRACE(context);
            restore(desktop, goodDesktop);
            restore(synced, goodSynced);
            const std::string &target = damageSynced ? synced : desktop;
            damage(target, kind);
            Result r = run({HOTSYNC_PROGRAM, "sync", kUser, "now"}, {}, root_, 60);
            ASSERT_TRUE(finished(r)) << r.output;
            EXPECT_EQ(r.code, 1) << r.output;
            EXPECT_NE(r.output.find("The server list " + target + " is damaged"), std::string::npos) << r.output;
            std::string name = fs::path(target).filename().string();
            std::vector<std::string> aside = filesStartingWith(malDirectory(), name + ".damaged-");
            EXPECT_EQ(aside.size(), 1u) << r.output;
            expectServersKept(false, context);
            expectServersKept(true, context);
            for (const std::string &p : aside) fs::remove_all(p);
        }
    }
}

/* Every way the key file can be unusable: the HotSync fails and says why,
** makes no new key, keeps every sealed password as it was, and the right
** key opens them all again. */
TEST_F(Robustness, UnusableKeyFileNeverErasesSavedPasswords) {
    setUpTwoServers();
    const std::string key = root_ + "/config/protect.key";
    const std::string goodKey = readFile(key);
    const std::string goodDesktop = readFile(listPath(false)), goodSynced = readFile(listPath(true));
    const struct {
        const char *name;
        std::function<void()> make;
        const char *why;
    } cases[] = {
        {"missing", [&] { fs::remove(key); }, "is missing"},
        {"cut", [&] { damage(key, "cut"); }, "is damaged"},
        {"empty", [&] { damage(key, "empty"); }, "is damaged"},
        {"another key", [&] { restore(key, std::string(32, 'k')); }, "not the key they were saved with"},
        {"readable by others", [&] { chmod(key.c_str(), 0644); }, "may be read by other users"},
        {"a directory", [&] { damage(key, "directory"); }, "cannot be read"},
        {"a FIFO", [&] { damage(key, "FIFO"); }, "cannot be read"},
        {"/dev/zero", [&] { damage(key, "/dev/zero"); }, "cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restore(key, goodKey);
        restore(listPath(false), goodDesktop);
        restore(listPath(true), goodSynced);
        c.make();
        struct stat before;
        bool existed = lstat(key.c_str(), &before) == 0;
        Result r = run({HOTSYNC_PROGRAM, "sync", kUser, "now"}, {}, root_, 60);
        ASSERT_TRUE(finished(r)) << r.output;
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("The saved passwords cannot be opened: the key file " + key), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(c.why), std::string::npos) << r.output;
        struct stat after;
        EXPECT_EQ(lstat(key.c_str(), &after) == 0, existed) << "a key file was made or removed";
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        restore(key, goodKey);
        expectServersKept(false, c.name);
        expectServersKept(true, c.name);
    }
    // With the right key back the HotSync runs as before.
    Result r = sync();
    EXPECT_EQ(r.code, 0) << r.output;
    expectServersKept(false, "after");
}

/* Special and damaged files in every other place a program reads: each
** program returns within its time-out, names the file, fails, and leaves
** the file as it found it. */
TEST_F(Robustness, DamagedAndSpecialFilesGiveClearErrorsWithoutHanging) {
    setUpTwoServers();
    Database news;
    news.name = "NewsDB";
    news.type = 0x44415441;
    news.creator = 0x4352564E;
    news.records.push_back({0, 1, {'o', 'l', 'd', 0}});
    putDatabase(news);
    const std::string state = root_ + "/config/hotsync/state.tsv";
    const std::string registry = root_ + "/config/registry.db";
    const std::string users = root_ + "/data/palm/users.dat";
    const std::string device = handheldDir() + "/device.conf";
    const std::string pdb = handheldDir() + "/NewsDB.pdb";
    const std::vector<std::string> sync = {HOTSYNC_PROGRAM, "sync", kUser, "now"};
    const std::vector<std::string> inspect = {HOTSYNC_PROGRAM, "handheld", "inspect", kUser};
    const std::vector<std::string> dump = {HOTSYNC_PROGRAM, "handheld", "dump", kUser, "NewsDB"};
    const std::vector<std::string> listUsers = {HOTSYNC_PROGRAM, "users", "list"};
    const std::vector<std::string> listServers = {ADDSERVER_PROGRAM, "--user", kUser, "--list"};
    const std::vector<std::string> query = {REG_PROGRAM, "query", "HKCU\\Software\\Corvane"};
    const struct {
        std::string file;
        std::vector<std::vector<std::string>> commands;
        std::string message;
        std::vector<std::string> kinds;
    } cases[] = {
        {state, {sync}, "state.tsv", {"cut", "last line dropped", "empty", "random", "directory", "FIFO", "/dev/zero"}},
        {registry, {sync, listServers, query}, "registry store " + registry,
         {"cut", "random", "directory", "FIFO", "/dev/zero"}},
        {users, {listUsers, sync}, "users.dat", {"directory", "FIFO", "/dev/zero"}},
        // A cut or empty description leaves defaults: nothing is lost.
        {device, {sync, inspect}, "device.conf", {"random", "directory", "FIFO", "/dev/zero"}},
        {pdb, {inspect, dump}, "NewsDB.pdb", {"cut", "empty", "random", "directory", "FIFO", "/dev/zero"}},
        {listPath(false), {listServers}, "servers.dat", {"FIFO", "/dev/zero", "directory"}},
    };
    for (const auto &c : cases) {
        const std::string good = readFile(c.file);
        struct stat original;
        ASSERT_EQ(stat(c.file.c_str(), &original), 0) << c.file;
        for (const std::string &kind : c.kinds) {
            for (const auto &command : c.commands) {
                SCOPED_TRACE(c.file + " " + kind + ": " + command[0] + " " + command[1]);
                damage(c.file, kind);
                struct stat damaged;
                ASSERT_EQ(lstat(c.file.c_str(), &damaged), 0);
                Result r = run(command, {}, root_, 30);
                ASSERT_TRUE(finished(r)) << r.output;
                EXPECT_NE(r.code, 0) << r.output;
                EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
                // The damaged file is left for the user to look at.
                struct stat left;
                EXPECT_EQ(lstat(c.file.c_str(), &left), 0);
                EXPECT_EQ(left.st_ino, damaged.st_ino);
                restore(c.file, good, original.st_mode & 07777);
            }
        }
    }
    // A state file of an earlier version carries no entry count in its
    // header: it still reads.
    {
        std::string good = readFile(state);
        size_t header = good.find('\n');
        ASSERT_NE(header, std::string::npos);
        std::string legacy = "# hotsync: registered conduits and the HotSync action of each user" + good.substr(header);
        restore(state, legacy);
        Result listed = run({HOTSYNC_PROGRAM, "conduits", "list"}, {}, root_, 30);
        EXPECT_EQ(listed.code, 0) << listed.output;
        EXPECT_NE(listed.output.find("CorvaneSync"), std::string::npos) << listed.output;
        restore(state, good);
    }
    // A missing conduit registry is no success either.
    fs::remove(state);
    Result r = run(sync, {}, root_, 30);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("no conduits are registered"), std::string::npos) << r.output;
    // A store created by the programs is private whatever the umask.
    fs::remove(registry);
    struct stat st;
    mode_t old = umask(022);
    Result setup = run({SETUP_PROGRAM, "--quiet"});
    umask(old);
    ASSERT_EQ(setup.code, 0) << setup.output;
    ASSERT_EQ(stat(registry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

/* Killing `hotsync sync` alone while a server stalls: the conduit child
** ends with it, and the next HotSync is not refused. */
TEST_F(Robustness, KillingTheHostEndsItsConduitChild) {
    readTimeout_ = 120;  // the stall outlasts the test: only the host's death can end the child
    setUpTwoServers(R"({"exchanges": [{}, {"stallBeforeReply": 60}]})");
    pid_t host = startSync();
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] { return (child = conduitChildOf(host)) != 0; }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the stalled exchange
    // The child, a fork of the host, holds none of the host's descriptors:
    // not the lock that keeps other HotSyncs out, which must go with the host.
    std::string held;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
        std::error_code ignored;
        held += fs::read_symlink(fd.path(), ignored).string() + "\n";
    }
    EXPECT_EQ(held.find("hotsync-sync.lock"), std::string::npos) << held;
    EXPECT_NE(held.find("socket:"), std::string::npos) << held;
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return ended(child); }, 10)) << "the conduit child outlived its host";
    Result r = run({HOTSYNC_PROGRAM, "sync", kUser, "now"}, {}, root_, 60);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("in use"), std::string::npos) << r.output;
    expectServersKept(false, "after the kill");
}

// The conduit child ends without tearing Qt down, but not without closing
// the registry store: its last checkpoint folds the write-ahead log, where
// the run's settings went, into the store.
TEST_F(Robustness, AHotSyncLeavesTheRegistryStoreCheckpointed) {
    setUpTwoServers();
    // Starting the HotSync closes this process's own connection to the
    // store (at the fork), so the conduit child's is the last one.
    Result r = run({HOTSYNC_PROGRAM, "sync", kUser, "now"}, {}, root_, 60);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string registry = root_ + "/config/registry.db";
    EXPECT_TRUE(fs::exists(registry));
    EXPECT_FALSE(fs::exists(registry + "-wal")) << "the store was left with an open write-ahead log";
    r = run({REG_PROGRAM, "query", "HKCU\\Software\\Corvane"}, {}, root_);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("LastSync"), std::string::npos) << r.output;
}

/* A reply cut in the middle of a database: the database keeps its old
** records, one the server closed before the cut has the new ones. */
TEST_F(Robustness, ReplyCutInsideADatabaseLeavesItAsItWas) {
    MalServer &server = startServer(R"({"closeAfterBytes": 60000, "databases": [
        {"name": "Kept", "creator": "CRVN", "type": "DATA", "records": [{"id": 7, "mod": 2, "text": "new"}]},
        {"name": "NewsDB", "creator": "CRVN", "type": "DATA",
         "generate": {"count": 1000, "size": 100, "mod": 1, "firstId": 1}}]})");
    Database news;
    news.name = "NewsDB";
    news.type = 0x44415441;
    news.creator = 0x4352564E;
    for (uint32_t id = 1; id <= 1000; ++id) news.records.push_back({0, id, {'o', 'l', 'd', 0}});
    putDatabase(news);
    addServer(server.port(), "Cut", kPasswordA);
    Result r = run({HOTSYNC_PROGRAM, "sync", kUser, "now"}, {}, root_, 60);
    ASSERT_TRUE(finished(r)) << r.output;
    EXPECT_NE(r.output.find("failed while a handheld database was being changed"), std::string::npos) << r.output;
    Database after;
    ASSERT_TRUE(database("NewsDB", after));
    ASSERT_EQ(after.records.size(), 1000u);
    size_t old = 0;
    for (const auto &rec : after.records) old += text(rec.data) == "old";
    EXPECT_EQ(old, 1000u);
    Database kept;
    ASSERT_TRUE(database("Kept", kept));
    ASSERT_EQ(kept.records.size(), 1u);
    EXPECT_EQ(text(kept.records[0].data), "new");
}

/* One client trickling its request byte by byte and 200 idle ones do not
** keep `hotsync status` from its answer. */
TEST_F(Robustness, SlowControlClientsDoNotSilenceTheListeningHost) {
    Peer listener;
    ASSERT_TRUE(listener.start({HOTSYNC_PROGRAM, "listen"}, root_ + "/listen.log"));
    const std::string socketPath = root_ + "/run/hotsync.sock";
    ASSERT_TRUE(eventually([&] { return run({HOTSYNC_PROGRAM, "status"}).code == 0; }, 20))
        << readFile(root_ + "/listen.log");
    // Non-blocking: a host that stopped accepting must fail the test, not
    // hang it in connect().
    auto connectClient = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i)
        if (int fd = connectClient(); fd >= 0) idle.push_back(fd);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            int fd = connectClient();
            for (int i = 0; fd >= 0 && i < 40 && !stop; ++i) {
                if (send(fd, "S", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fd >= 0) close(fd);
        }
    });
    for (int i = 0; i < 5; ++i) {
        Result r = run({HOTSYNC_PROGRAM, "status"}, {}, "", 30);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output.find("no host is listening"), std::string::npos) << r.output;
    }
    stop = true;
    trickler.join();
    for (int fd : idle) close(fd);
    EXPECT_TRUE(listener.running());
}

/* The conduit child holds the passwords in clear while it synchronises: it
** is not dumpable, so neither a core of a crash nor gcore can carry them
** out. */
TEST_F(Robustness, ConduitChildLeavesNoPasswordInACoreDump) {
    readTimeout_ = 120;
    setUpTwoServers(R"({"exchanges": [{}, {"stallBeforeReply": 60}]})");
    pid_t host = startSync(true);
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] { return (child = conduitChildOf(host)) != 0; }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::string proc = "/proc/" + std::to_string(child);
    // A process that is not dumpable belongs to root in /proc: its memory
    // and environment are closed to the user's other programs.
    // (root passes over that, so this is checked for other users only).
    const bool root = geteuid() == 0;
    if (!root) {
        struct stat st;
        ASSERT_EQ(stat(proc.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the conduit child is dumpable";
        EXPECT_NE(access((proc + "/mem").c_str(), R_OK), 0);
    }

    bool anyCore = false;
    auto expectNoPassword = [&](const std::string &path) {
        std::string core = readFile(path);
        if (core.empty()) return;
        anyCore = true;
        for (const std::string &secret : {std::string(kPasswordA), std::string(kPasswordB), base64(kPasswordA),
                                          base64(kPasswordB)})
            EXPECT_EQ(core.find(secret), std::string::npos) << path << " holds a password";
    };
    // gcore attaches with ptrace, which the dumpable flag refuses to the
    // user's other programs but not to root; then the dump filter keeps the
    // process's memory out.
    if (!installed(GDB_PROGRAM)) std::printf("gdb is not installed: gcore is not tried\n");
    if (installed(GDB_PROGRAM)) {
        run({GDB_PROGRAM, "-q", "-batch", "-nx", "-p", std::to_string(child), "-ex",
             "gcore " + root_ + "/gcore.out", "-ex", "detach"},
            {}, root_, 60);
        expectNoPassword(root_ + "/gcore.out");
    }
    kill(child, SIGSEGV);
    waitpid(host, nullptr, 0);
    std::string pattern = readFile("/proc/sys/kernel/core_pattern");
    for (const auto &e : fs::directory_iterator(root_))
        if (e.path().filename().string().rfind("core", 0) == 0) expectNoPassword(e.path().string());
    if (!anyCore)
        std::printf("no core was written (the child is not dumpable; core pattern \"%s\")\n",
                    pattern.substr(0, pattern.find('\n')).c_str());
}

/* With the usual dump settings (dumpable, default dump filter), a process
** that has read a server list and a location file and sent its HELLO
** through a proxy with credentials keeps the passwords and the Basic
** credentials in memory a core dump leaves out; the rest of its heap is
** in the core. */
TEST(SecretMemory, ComposedHelloLeavesNoSecretInACoreDumpWithTheUsualDumpSettings) {
    if (!installed(GDB_PROGRAM)) GTEST_SKIP() << "gdb is not installed: gcore cannot be tried";
#ifdef __SANITIZE_ADDRESS__
    // The core of a sanitized process is mostly the sanitizer's own memory
    // (tens of GiB, minutes to write); the library tests check the
    // MADV_DONTDUMP flag of every secret under the sanitizers.
    GTEST_SKIP() << "not under AddressSanitizer: its core would be tens of GiB";
#endif
    std::string dir = ::testing::TempDir() + "/corvane-secret-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string marker = "marker-host-5c1e.invalid";
    const std::string proxyPassword = "gamma-Proxy-2342";
    setenv("CORVANE_KEY_FILE", (dir + "/protect.key").c_str(), 1);

    AGUserConfig *user = AGUserConfigNew();
    AGServerConfig *s = AGServerConfigNew();
    s->hostname = strdup(marker.c_str());
    s->port = 80;
    s->friendlyName = strdup("Dump");
    s->username = strdup("dumpuser");
    s->hashPassword = AG_HASH_PASSWORD_NO;
    AGServerConfigChangePassword(s, kPasswordA);
    ASSERT_NE(AGUserConfigAddServer(user, s), 0);
    // A server that takes hashed passwords keeps only the digest, which
    // logs in as well as the password does.
    AGServerConfig *hashed = AGServerConfigNew();
    hashed->hostname = strdup("hashed.invalid");
    hashed->port = 80;
    hashed->friendlyName = strdup("Hashed");
    hashed->username = strdup("dumpuser");
    hashed->hashPassword = AG_HASH_PASSWORD_YES;
    AGServerConfigChangePassword(hashed, kPasswordB);
    uint8_t digestB[16];
    AGMd5(reinterpret_cast<const uint8_t *>(kPasswordB), int32_t(std::strlen(kPasswordB)), digestB);
    ASSERT_EQ(std::memcmp(hashed->passwordDigest, digestB, 16), 0);
    ASSERT_NE(AGUserConfigAddServer(user, hashed), 0);
    AGWriteUserConfigToDisk((dir + "/servers.dat").c_str(), user);
    AGUserConfigFree(user);
    AGLocationConfig *l = AGLocationConfigNew();
    l->useHttpProxy = TRUE;
    l->httpProxyHost = strdup("127.0.0.1");
    l->httpProxyPort = 1;
    l->useProxyAuthentication = TRUE;
    l->proxyUsername = strdup("proxyuser");
    l->proxyPassword = strdup(proxyPassword.c_str());
    AGWriteLocationConfigToDisk((dir + "/location.dat").c_str(), l);
    AGLocationConfigFree(l);
    // The HELLO of a clear-password server carries the password's first 16 bytes.
    const std::vector<std::string> secrets = {std::string(kPasswordA).substr(0, 16), base64(kPasswordA),
                                              proxyPassword, base64("proxyuser:" + proxyPassword)};
    for (const char *file : {"/servers.dat", "/location.dat"})
        for (const std::string &secret : secrets)
            ASSERT_EQ(readFile(dir + file).find(secret), std::string::npos) << file << " holds a secret";

    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(SECRET_HOLDER_PROGRAM, SECRET_HOLDER_PROGRAM, (dir + "/servers.dat").c_str(),
              (dir + "/location.dat").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    unsetenv("CORVANE_KEY_FILE");
    std::string said;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (said.find("ready\n") == std::string::npos && Clock::now() < deadline) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, size_t(n));
    }
    EXPECT_NE(said.find("ready\n"), std::string::npos) << "the holder did not compose its request: " << said;
    if (said.find("ready\n") != std::string::npos) {
        // The holder keeps the dump settings every process starts with.
        std::string filter = readFile("/proc/" + std::to_string(holder) + "/coredump_filter");
        EXPECT_NE(std::strtoul(filter.c_str(), nullptr, 16) & 0x1, 0u) << "anonymous memory is not dumped";
        Result r = run({GDB_PROGRAM, "-q", "-batch", "-nx", "-p", std::to_string(holder), "-ex",
                        "gcore " + dir + "/holder.core", "-ex", "detach"},
                       {}, dir, 60);
        std::error_code sizeError;
        auto coreSize = fs::file_size(dir + "/holder.core", sizeError);
        EXPECT_TRUE(sizeError || coreSize < (1u << 30)) << "the core is " << coreSize << " bytes";
        std::string core = !sizeError && coreSize < (1u << 30) ? readFile(dir + "/holder.core") : "";
        if (core.empty()) {
            // Without root, the system's ptrace policy may refuse the attach.
            std::printf("gcore wrote no core (uid %d): %s\n", int(geteuid()), r.output.c_str());
            if (geteuid() == 0) ADD_FAILURE() << "gcore as root wrote no core: " << r.output;
        } else {
            EXPECT_NE(core.find(marker), std::string::npos) << "the core lacks the process's heap";
            for (const std::string &secret : secrets)
                EXPECT_EQ(core.find(secret), std::string::npos) << "the core holds \"" << secret << "\"";
            EXPECT_EQ(core.find(std::string(reinterpret_cast<const char *>(digestB), 16)), std::string::npos)
                << "the core holds the hashed server's password digest";
        }
    }
    close(in[1]);
    close(out[0]);
    int status = 0;
    auto waitEnd = Clock::now() + std::chrono::seconds(10);
    while (waitpid(holder, &status, WNOHANG) == 0 && Clock::now() < waitEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(holder, &status, WNOHANG) == 0) {
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
