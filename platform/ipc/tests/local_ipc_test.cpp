/*
** Tests of the local conversations: conversations with a server in another
** process, refusals, status words and terminations; the single-instance
** hand-over, also after a first instance was killed; the runtime directory
** checks; peers that send garbage, oversized frames, floods or nothing at
** all while good clients are still served; credentials of other users;
** callbacks that run nested event loops.
*/
#include "ipc/LocalIpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process running ipc_test_peer, its stdout read line by line.
class Peer {
public:
    explicit Peer(const std::vector<std::string> &args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(IPC_TEST_PEER));
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(IPC_TEST_PEER, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // The next line, or "<timeout>" / "<eof>".
    std::string line(std::chrono::milliseconds timeout = 10s) {
        auto end = Clock::now() + timeout;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                return "<timeout>";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[8192];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status, or -1 when the peer did not end in time (it is then
    // killed) or was killed by a signal.
    int wait(std::chrono::milliseconds timeout = 10s) {
        auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    void killHard() {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class LocalIpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-ipc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        runtime_ = base_ + "/run";
        setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + base_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Endpoint files carry the name in lower case.
    std::string socketPath(std::string name) {
        for (char &ch : name)
            ch = char(tolower(static_cast<unsigned char>(ch)));
        return runtime_ + "/" + name + ".sock";
    }
    bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    // A raw connection to an endpoint, for peers that do not speak properly.
    int rawConnect(const std::string &name) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = socketPath(name);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect " << path << ": " << strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }
    static void sendBytes(int fd, const std::vector<uint8_t> &bytes) {
        // The server may close while this is still sending; that is fine.
        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // True when the server closes the connection within the timeout.
    static bool closedByServer(int fd, std::chrono::milliseconds timeout = 5s) {
        auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }
    static std::vector<uint8_t> frameOf(const IpcMessage &m) {
        std::vector<uint8_t> out(IPC_FRAME_HEADER + IPC_FRAME_MAX);
        int32_t n = IpcFrameEncode(&m, out.data(), out.size());
        out.resize(n > 0 ? n : 0);
        return out;
    }
    static std::vector<uint8_t> frameOf(int32_t type, const char *first = "", const char *second = "") {
        auto m = std::make_unique<IpcMessage>();
        memset(m.get(), 0, sizeof *m);
        m->type = type;
        strcpy(m->first, first);
        strcpy(m->second, second);
        return frameOf(*m);
    }

    std::string base_, runtime_;
};

// Drives an in-process server until pred holds or the timeout passes.
template <typename Pred>
bool pumpUntil(IpcServer *server, Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= end)
            return false;
        if (IpcServerProcess(server, 20) < 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Conversations with a server in another process.

TEST_F(LocalIpcTest, ConversationAcrossProcessesCarriesStatusWords) {
    Peer server({"serve", "MAL.Server"});
    ASSERT_EQ(server.line(), "ready");

    int32_t error = 99;
    IpcConversation *sub = IpcInitiate("MAL.Server", "Subscription", 5000, &error);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(error, IPC_OK);
    EXPECT_STREQ(IpcConversationTopic(sub), "Subscription");
    EXPECT_EQ(server.line(), "initiate MAL.Server|Subscription");

    // No topic: the server chose "XML" and says so.
    IpcConversation *xml = IpcInitiate("MAL.Server", nullptr, 5000, &error);
    ASSERT_NE(xml, nullptr);
    EXPECT_STREQ(IpcConversationTopic(xml), "XML");
    EXPECT_EQ(server.line(), "initiate MAL.Server|");

    const std::string longCrv = std::string(IPC_TEXT_MAX - 4, 'p') + ".crv";
    struct Case {
        IpcConversation *conversation;
        const char *topic;
        std::string command;
        int32_t status;
    } cases[] = {
        {sub, "Subscription", "/home/u/Downloads/news.sub", IPC_ACK_POSITIVE},
        {sub, "Subscription", "/home/u/Downloads/notes.txt", 0},
        {sub, "Subscription", "", 0},
        {xml, "XML", "/home/u/server.crv", IPC_ACK_POSITIVE},
        {xml, "XML", "status=0x4000", IPC_ACK_BUSY},
        {xml, "XML", "status=0x80a5", IPC_ACK_POSITIVE | 0xa5},
        {xml, "XML", "status=0xffff", 0xffff},
        {sub, "Subscription", longCrv, IPC_ACK_POSITIVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.substr(0, 40));
        EXPECT_EQ(IpcExecute(c.conversation, c.command.c_str(), 5000), c.status);
        EXPECT_EQ(server.line(), std::string("execute ") + c.topic + "|" + c.command);
    }

    // Terminating one conversation leaves the other usable.
    IpcTerminate(sub, 5000);
    EXPECT_EQ(server.line(), "terminate Subscription");
    EXPECT_EQ(IpcExecute(xml, "again.crv", 5000), IPC_ACK_POSITIVE);
    EXPECT_EQ(server.line(), "execute XML|again.crv");
    IpcTerminate(xml, 5000);
    EXPECT_EQ(server.line(), "terminate XML");

    // A command too long for a frame is refused before anything is sent.
    IpcConversation *third = IpcInitiate("MAL.Server", "XML", 5000, &error);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(server.line(), "initiate MAL.Server|XML");
    std::string tooLong(IPC_TEXT_MAX + 1, 'x');
    EXPECT_EQ(IpcExecute(third, tooLong.c_str(), 5000), IPC_BAD_NAME);
    EXPECT_EQ(IpcExecute(third, nullptr, 5000), IPC_BAD_NAME);
    EXPECT_EQ(IpcExecute(third, "b.sub", 5000), IPC_ACK_POSITIVE);
    EXPECT_EQ(server.line(), "execute XML|b.sub");
    IpcTerminate(third, 5000);
    EXPECT_EQ(server.line(), "terminate XML");
}

TEST_F(LocalIpcTest, InitiatesForUnknownApplicationsAndTopicsAreRefused) {
    int32_t error = 0;
    // Nobody serves anything yet.
    EXPECT_EQ(IpcInitiate("MAL.Server", "XML", 2000, &error), nullptr);
    EXPECT_EQ(error, IPC_NOBODY);

    Peer server({"serve", "MAL.Server"});
    ASSERT_EQ(server.line(), "ready");
    const char *unserved[] = {"Other.Server", "", "../run/MAL.Server", "MAL.Server/x"};
    for (const char *application : unserved) {
        SCOPED_TRACE(application);
        error = 0;
        EXPECT_EQ(IpcInitiate(application, "XML", 2000, &error), nullptr);
        EXPECT_EQ(error, IPC_NOBODY);
    }
    // The server sees these and refuses them; no conversation, so no
    // terminate either.
    for (const char *topic : {"System", "xml", "Subscription "}) {
        SCOPED_TRACE(topic);
        error = 0;
        EXPECT_EQ(IpcInitiate("MAL.Server", topic, 2000, &error), nullptr);
        EXPECT_EQ(error, IPC_NOBODY);
        EXPECT_EQ(server.line(), std::string("initiate MAL.Server|") + topic);
    }
    std::string longTopic(IPC_NAME_MAX + 1, 't');
    EXPECT_EQ(IpcInitiate("MAL.Server", longTopic.c_str(), 2000, &error), nullptr);
    EXPECT_EQ(error, IPC_BAD_NAME);

    IpcConversation *ok = IpcInitiate("MAL.Server", "Subscription", 2000, &error);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(server.line(), "initiate MAL.Server|Subscription");
    IpcTerminate(ok, 2000);
    EXPECT_EQ(server.line(), "terminate Subscription");
}

// A leading "*" is the server's business: it acknowledges, then ends, and
// the endpoint goes with it.
TEST_F(LocalIpcTest, ServerEndingAfterItsAcknowledgementLeavesNoEndpoint) {
    Peer server({"serve", "MAL.Server"});
    ASSERT_EQ(server.line(), "ready");
    IpcConversation *c = IpcInitiate("MAL.Server", "Subscription", 5000, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(server.line(), "initiate MAL.Server|Subscription");
    EXPECT_EQ(IpcExecute(c, "*/home/u/offer.subs", 5000), IPC_ACK_POSITIVE);
    EXPECT_EQ(server.line(), "execute Subscription|*/home/u/offer.subs");
    EXPECT_EQ(server.line(), "terminate Subscription");
    EXPECT_EQ(server.line(), "ended");
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(IpcExecute(c, "late.sub", 2000), IPC_LOST);
    EXPECT_EQ(IpcExecute(c, "later.sub", 2000), IPC_LOST);
    IpcTerminate(c, 2000);
    EXPECT_FALSE(exists(socketPath("MAL.Server")));
    int32_t error = 0;
    EXPECT_EQ(IpcInitiate("MAL.Server", "XML", 2000, &error), nullptr);
    EXPECT_EQ(error, IPC_NOBODY);
}

// A client that vanishes without terminating still ends its conversation
// on the server side.
TEST_F(LocalIpcTest, VanishedClientEndsItsConversation) {
    Peer server({"serve", "MAL.Server"});
    ASSERT_EQ(server.line(), "ready");
    int fd = rawConnect("MAL.Server");
    ASSERT_GE(fd, 0);
    sendBytes(fd, frameOf(IPC_MSG_INITIATE, "MAL.Server", "Subscription"));
    EXPECT_EQ(server.line(), "initiate MAL.Server|Subscription");
    sendBytes(fd, frameOf(IPC_MSG_EXECUTE, "x.sub"));
    EXPECT_EQ(server.line(), "execute Subscription|x.sub");
    close(fd);
    EXPECT_EQ(server.line(), "terminate Subscription");
}

// ---------------------------------------------------------------------------
// Single instance.

TEST_F(LocalIpcTest, SecondInstanceHandsOverItsCommandLine) {
    Peer first({"instance", "CorvaneLink", ""});
    ASSERT_EQ(first.line(), "first");
    for (const char *commandLine : {"/home/u/Downloads/Offer One.crv", "-dde", "", "x -activesync y"}) {
        SCOPED_TRACE(commandLine);
        Peer second({"instance", "CorvaneLink", commandLine});
        EXPECT_EQ(second.line(), "handed");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(first.line(), std::string("handover ") + commandLine);
    }
    // Straight from this process too.
    EXPECT_EQ(IpcHandOver("CorvaneLink", "quit", 5000), IPC_OK);
    EXPECT_EQ(first.line(), "handover quit");
    EXPECT_EQ(first.line(), "ended");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(IpcHandOver("CorvaneLink", "nobody home", 1000), IPC_NOBODY);
}

// A killed first instance leaves its socket file behind but not its claim:
// the next start becomes the first instance, and hand-overs reach it.
TEST_F(LocalIpcTest, KilledFirstInstanceDoesNotBlockTheNext) {
    {
        Peer crashed({"instance", "CorvaneLink", ""});
        ASSERT_EQ(crashed.line(), "first");
        crashed.killHard();
    }
    ASSERT_TRUE(exists(socketPath("CorvaneLink"))) << "a killed server leaves its socket file";
    EXPECT_EQ(IpcHandOver("CorvaneLink", "lost", 1000), IPC_NOBODY);

    auto start = Clock::now();
    Peer next({"instance", "CorvaneLink", "after.crv"});
    ASSERT_EQ(next.line(), "first");
    EXPECT_LT(Clock::now() - start, 4s) << "the stale socket must not be waited out";
    Peer second({"instance", "CorvaneLink", "/tmp/doc.sub"});
    EXPECT_EQ(second.line(), "handed");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(next.line(), "handover /tmp/doc.sub");
    EXPECT_EQ(IpcHandOver("CorvaneLink", "quit", 5000), IPC_OK);
    EXPECT_EQ(next.line(), "handover quit");
    EXPECT_EQ(next.wait(), 0);
}

// Of several starts at the same moment exactly one becomes the first
// instance and every other one hands over to it.
TEST_F(LocalIpcTest, SimultaneousStartsElectOneFirstInstance) {
    constexpr int kStarts = 8;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kStarts; i++)
        peers.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"instance", "CorvaneLink", "doc" + std::to_string(i)}));
    int firstIndex = -1;
    std::set<std::string> handedBy;
    for (int i = 0; i < kStarts; i++) {
        std::string l = peers[i]->line();
        if (l == "first") {
            EXPECT_EQ(firstIndex, -1) << "two first instances";
            firstIndex = i;
        } else {
            EXPECT_EQ(l, "handed") << "start " << i;
            EXPECT_EQ(peers[i]->wait(), 0);
            handedBy.insert("doc" + std::to_string(i));
        }
    }
    ASSERT_NE(firstIndex, -1);
    std::set<std::string> received;
    for (int i = 0; i < kStarts - 1; i++) {
        std::string l = peers[firstIndex]->line();
        ASSERT_EQ(l.rfind("handover ", 0), 0u) << l;
        received.insert(l.substr(9));
    }
    EXPECT_EQ(received, handedBy);
}

// In one process: the name is held until the server is freed.
TEST_F(LocalIpcTest, EndpointNameIsHeldUntilTheServerIsFreed) {
    int32_t error = 0;
    IpcServer *a = IpcServerNew("Solo", nullptr, &error);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(error, IPC_OK);
    EXPECT_EQ(IpcServerNew("Solo", nullptr, &error), nullptr);
    EXPECT_EQ(error, IPC_IN_USE);
    IpcServer *claimed = reinterpret_cast<IpcServer *>(1);
    std::atomic<int32_t> result{99};
    std::thread t([&] { result = IpcClaimOrHandOver("Solo", "cmd", nullptr, 5000, &claimed); });
    ASSERT_TRUE(pumpUntil(a, [&] { return result != 99; }));
    t.join();
    EXPECT_EQ(result, IPC_HANDED_OVER);
    EXPECT_EQ(claimed, nullptr);
    IpcServerFree(a);
    EXPECT_FALSE(exists(socketPath("Solo")));
    IpcServer *b = nullptr;
    EXPECT_EQ(IpcClaimOrHandOver("Solo", "cmd", nullptr, 1000, &b), IPC_FIRST_INSTANCE);
    ASSERT_NE(b, nullptr);
    IpcServerFree(b);
}

TEST_F(LocalIpcTest, BadEndpointNamesAreRefused) {
    const std::string tooLong(IPC_ENDPOINT_MAX + 1, 'n');
    for (const char *name : {"", ".hidden", "..", "a/b", "/abs", tooLong.c_str()}) {
        SCOPED_TRACE(name);
        int32_t error = 0;
        EXPECT_EQ(IpcServerNew(name, nullptr, &error), nullptr);
        EXPECT_EQ(error, IPC_BAD_NAME);
        EXPECT_EQ(IpcHandOver(name, "x", 100), IPC_BAD_NAME);
    }
    int32_t error = 0;
    EXPECT_EQ(IpcServerNew(nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, IPC_BAD_NAME);
    IpcServer *out = nullptr;
    EXPECT_EQ(IpcClaimOrHandOver("ok", std::string(IPC_TEXT_MAX + 1, 'c').c_str(), nullptr, 100, &out),
              IPC_BAD_NAME);
    EXPECT_EQ(out, nullptr);

    // A runtime directory so deep that the socket path would not fit.
    std::string deep = base_ + "/" + std::string(90, 'd');
    setenv("CORVANE_RUNTIME_DIR", deep.c_str(), 1);
    EXPECT_EQ(IpcServerNew("MAL.Server", nullptr, &error), nullptr);
    EXPECT_EQ(error, IPC_BAD_NAME);
    EXPECT_EQ(IpcHandOver("MAL.Server", "x", 100), IPC_NOBODY);
}

// ---------------------------------------------------------------------------
// The runtime directory.

TEST_F(LocalIpcTest, RuntimeDirectoryIsCreatedPrivate) {
    umask(022);
    char dir[512];
    ASSERT_EQ(IpcRuntimeDir(dir, sizeof dir), IPC_OK);
    EXPECT_EQ(std::string(dir), runtime_);
    struct stat st;
    ASSERT_EQ(lstat(runtime_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    IpcServer *s = IpcServerNew("MAL.Server", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(lstat(socketPath("MAL.Server").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    IpcServerFree(s);

    char small[8];
    errno = 0;
    EXPECT_EQ(IpcRuntimeDir(small, sizeof small), IPC_FAILED);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Without the variable: $XDG_RUNTIME_DIR/corvane.
    std::string xdg = base_ + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    std::string saved = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    bool hadXdg = getenv("XDG_RUNTIME_DIR") != nullptr;
    unsetenv("CORVANE_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    EXPECT_EQ(IpcRuntimeDir(dir, sizeof dir), IPC_OK);
    EXPECT_EQ(std::string(dir), xdg + "/corvane");
    if (hadXdg)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(LocalIpcTest, UnsafeRuntimeDirectoryIsRefused) {
    std::string good = base_ + "/good";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string path;
    };
    std::vector<Case> cases;
    for (mode_t mode : {0755, 0750, 0711, 0701, 0770, 0707, 0740}) {
        std::string p = base_ + "/mode" + std::to_string(mode);
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
        cases.push_back({"group or other permissions", p});
    }
    std::string link = base_ + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    cases.push_back({"a symbolic link", link});
    std::string file = base_ + "/file";
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    cases.push_back({"a plain file", file});
    if (geteuid() == 0) {
        std::string foreign = base_ + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", foreign});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.path);
        setenv("CORVANE_RUNTIME_DIR", c.path.c_str(), 1);
        char dir[512];
        EXPECT_EQ(IpcRuntimeDir(dir, sizeof dir), IPC_UNSAFE_DIR);
        int32_t error = 0;
        EXPECT_EQ(IpcServerNew("MAL.Server", nullptr, &error), nullptr);
        EXPECT_EQ(error, IPC_UNSAFE_DIR);
        EXPECT_EQ(IpcInitiate("MAL.Server", "XML", 100, &error), nullptr);
        EXPECT_EQ(error, IPC_UNSAFE_DIR);
        EXPECT_EQ(IpcHandOver("MAL.Server", "x", 100), IPC_UNSAFE_DIR);
        IpcServer *out = nullptr;
        EXPECT_EQ(IpcClaimOrHandOver("CorvaneLink", "x", nullptr, 100, &out), IPC_UNSAFE_DIR);
        struct stat st;
        if (lstat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_FALSE(exists(c.path + "/mal.server.sock"));
        }
    }
    // A missing parent is a failure, not a silent fallback elsewhere.
    setenv("CORVANE_RUNTIME_DIR", (base_ + "/no/such/parent").c_str(), 1);
    int32_t error = 0;
    EXPECT_EQ(IpcServerNew("MAL.Server", nullptr, &error), nullptr);
    EXPECT_EQ(error, IPC_FAILED);
}

// ---------------------------------------------------------------------------
// Bad peers.

// Garbage, oversized lengths and out-of-order messages get their sender
// dropped; peers that stall in mid-frame are simply left waiting; and all
// the while a good client is served.
TEST_F(LocalIpcTest, BadPeersAreDroppedWhileGoodClientsAreServed) {
    Peer server({"serve", "MAL.Server"});
    ASSERT_EQ(server.line(), "ready");

    int stalledHeader = rawConnect("MAL.Server");
    sendBytes(stalledHeader, {0, 0, 0x01});
    int stalledPayload = rawConnect("MAL.Server");
    sendBytes(stalledPayload, {0, 0, 0x10, 0x00, IPC_MSG_EXECUTE, 0x0f, 0xfd, 'a', 'b'});

    std::vector<uint8_t> noise(300);
    uint32_t x = 12345;
    for (auto &b : noise)
        b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff};
    huge.resize(200000, 'A');
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"huge length and a flood behind it", huge},
        {"length one past the bound", {0, 0, (IPC_FRAME_MAX + 1) >> 8, (IPC_FRAME_MAX + 1) & 0xff}},
        {"zero length", {0, 0, 0, 0}},
        {"noise", noise},
        {"unknown type", {0, 0, 0, 1, 0x77}},
        {"execute before initiate", frameOf(IPC_MSG_EXECUTE, "x.sub")},
        {"terminate before initiate", frameOf(IPC_MSG_TERMINATE)},
        {"a server's message", frameOf(IPC_MSG_INITIATE_ACK, "MAL.Server", "XML")},
        {"a server's acknowledgement", frameOf(IPC_MSG_ACK)},
    };
    int32_t error = 0;
    IpcConversation *good = IpcInitiate("MAL.Server", "Subscription", 5000, &error);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(server.line(), "initiate MAL.Server|Subscription");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = rawConnect("MAL.Server");
        ASSERT_GE(fd, 0);
        sendBytes(fd, c.bytes);
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
        EXPECT_EQ(IpcExecute(good, "between.sub", 5000), IPC_ACK_POSITIVE);
        EXPECT_EQ(server.line(), "execute Subscription|between.sub");
    }

    // Breaking the protocol inside a conversation ends that conversation.
    int fd = rawConnect("MAL.Server");
    sendBytes(fd, frameOf(IPC_MSG_INITIATE, "MAL.Server", "XML"));
    EXPECT_EQ(server.line(), "initiate MAL.Server|XML");
    sendBytes(fd, frameOf(IPC_MSG_INITIATE, "MAL.Server", "XML"));
    EXPECT_EQ(server.line(), "terminate XML");
    EXPECT_TRUE(closedByServer(fd));
    close(fd);

    // The stalled peers are still connected, and the good client is served.
    for (int stalled : {stalledHeader, stalledPayload}) {
        pollfd p{stalled, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0) << "a stalled peer was answered or dropped";
    }
    EXPECT_EQ(IpcExecute(good, "/home/u/last.sub", 5000), IPC_ACK_POSITIVE);
    EXPECT_EQ(server.line(), "execute Subscription|/home/u/last.sub");
    IpcTerminate(good, 5000);
    EXPECT_EQ(server.line(), "terminate Subscription");
    close(stalledHeader);
    close(stalledPayload);
}

uint16_t countExecute(void *ctx, void *, const char *, const char *) {
    ++*static_cast<int *>(ctx);
    return IPC_ACK_POSITIVE;
}
int32_t acceptInitiate(void *, const char *, char *, void **) { return 1; }

// A peer that sends requests without ever reading the answers is dropped
// once its unread answers pile up; the server does not block on it.
TEST_F(LocalIpcTest, PeerThatNeverReadsIsDropped) {
    int executes = 0;
    IpcServerCallbacks cb = {&executes, acceptInitiate, countExecute, nullptr, nullptr};
    IpcServer *s = IpcServerNew("Flood", &cb, nullptr);
    ASSERT_NE(s, nullptr);
    int fd = rawConnect("Flood");
    ASSERT_GE(fd, 0);
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        sendBytes(fd, frameOf(IPC_MSG_INITIATE, "Flood", "XML"));
        std::vector<uint8_t> burst, one = frameOf(IPC_MSG_EXECUTE, "x");
        for (int i = 0; i < 1000; i++)
            burst.insert(burst.end(), one.begin(), one.end());
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        for (int round = 0; round < 200; round++)
            if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0)
                break;
        senderDone = true;
    });
    EXPECT_TRUE(pumpUntil(s, [&] { return senderDone.load(); }, 60s));
    sender.join();
    EXPECT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == 0; }));
    close(fd);
    // Served for a while (the socket buffers and the bounded queue), then
    // dropped long before the last request.
    printf("flood: %d requests served before the drop\n", executes);
    EXPECT_GT(executes, 1000);
    EXPECT_LT(executes, 200000);

    std::atomic<int32_t> status{-100};
    std::thread client([&] {
        IpcConversation *c = IpcInitiate("Flood", "XML", 5000, nullptr);
        status = c ? IpcExecute(c, "fine", 5000) : -99;
        IpcTerminate(c, 5000);
    });
    EXPECT_TRUE(pumpUntil(s, [&] { return status != -100; }));
    client.join();
    EXPECT_EQ(status, IPC_ACK_POSITIVE);
    IpcServerFree(s);
}

struct Recorder {
    std::atomic<int> initiates{0}, executes{0}, terminates{0}, handovers{0};
    void *lastConversation = nullptr;
};

int32_t recordInitiate(void *ctx, const char *, char *, void **conversation) {
    auto *r = static_cast<Recorder *>(ctx);
    r->initiates++;
    *conversation = r;
    return 1;
}
uint16_t recordExecute(void *ctx, void *conversation, const char *, const char *) {
    auto *r = static_cast<Recorder *>(ctx);
    r->executes++;
    return conversation == r ? IPC_ACK_POSITIVE : 0;
}
void recordTerminate(void *ctx, void *conversation, const char *) {
    auto *r = static_cast<Recorder *>(ctx);
    r->terminates++;
    r->lastConversation = conversation;
}
void recordHandover(void *ctx, const char *) { static_cast<Recorder *>(ctx)->handovers++; }

// Only the same user may talk to a server: another user's connection is
// closed before any callback sees it. Needs root to act as another user.
TEST_F(LocalIpcTest, OtherUsersAreShutOut) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Recorder rec;
    IpcServerCallbacks cb = {&rec, recordInitiate, recordExecute, recordTerminate, recordHandover};
    IpcServer *s = IpcServerNew("Guarded", &cb, nullptr);
    ASSERT_NE(s, nullptr);
    // Open the way in, so that only the credential check stands between.
    ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(runtime_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socketPath("Guarded").c_str(), 0666), 0);
    std::string path = socketPath("Guarded");
    std::vector<uint8_t> initiate = frameOf(IPC_MSG_INITIATE, "Guarded", "XML");
    std::vector<uint8_t> handover = frameOf(IPC_MSG_HANDOVER, "intruder");
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int results = 0;
        for (const auto *msg : {&initiate, &handover}) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                _exit(11); // the test would prove nothing
            (void)!send(fd, msg->data(), msg->size(), MSG_NOSIGNAL);
            char buf[64];
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                results++;
            close(fd);
        }
        _exit(results == 2 ? 0 : 12);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_TRUE(pumpUntil(s, [&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: connect, 12: was answered";
    EXPECT_EQ(rec.initiates, 0);
    EXPECT_EQ(rec.handovers, 0);

    // The same user is still served (once the directory is private again,
    // as the client insists).
    ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
    std::atomic<int32_t> result{99};
    std::thread t([&] { result = IpcHandOver("Guarded", "mine", 5000); });
    EXPECT_TRUE(pumpUntil(s, [&] { return result != 99; }));
    t.join();
    EXPECT_EQ(result, IPC_OK);
    EXPECT_EQ(rec.handovers, 1);
    IpcServerFree(s);
}

// The client checks the server as well: a socket served by another user
// is nobody to it, and it sends that impostor nothing. Needs root.
TEST_F(LocalIpcTest, ServerOfAnotherUserIsNobody) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to serve as another user";
    char dir[512];
    ASSERT_EQ(IpcRuntimeDir(dir, sizeof dir), IPC_OK);
    ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(runtime_.c_str(), 0733), 0);
    std::string path = socketPath("MAL.Server");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
            _exit(11);
        (void)!write(ready[1], "r", 1);
        alarm(20);
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0)
            _exit(12);
        char buf[64];
        ssize_t n = read(conn, buf, sizeof buf);
        _exit(n == 0 ? 0 : 13);
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1) << "the foreign server did not start";
    close(ready[0]);
    ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
    int32_t error = 0;
    EXPECT_EQ(IpcInitiate("MAL.Server", "Subscription", 5000, &error), nullptr);
    EXPECT_EQ(error, IPC_NOBODY);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: bind, 12: accept, 13: was sent bytes";
}

// A server that accepted nothing (its program is stuck) costs a client
// no more than its timeout.
TEST_F(LocalIpcTest, ClientGivesUpOnAServerThatDoesNotAnswer) {
    IpcServer *s = IpcServerNew("Stuck", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    auto start = Clock::now();
    int32_t error = 0;
    EXPECT_EQ(IpcInitiate("Stuck", "XML", 300, &error), nullptr);
    EXPECT_EQ(error, IPC_LOST);
    EXPECT_EQ(IpcHandOver("Stuck", "doc.crv", 300), IPC_LOST);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 5s);
    IpcServerFree(s);
}

// Open connections are bounded: past the bound a new one is closed at
// once, and a freed place serves the next client again.
TEST_F(LocalIpcTest, ConnectionsAreBounded) {
    IpcServerCallbacks cb = {nullptr, acceptInitiate, nullptr, nullptr, nullptr};
    IpcServer *s = IpcServerNew("Crowd", &cb, nullptr);
    ASSERT_NE(s, nullptr);
    IpcServerSetIdleTimeout(s, 60000); // the silent connections stay for this test
    std::vector<int> idle;
    // Accepted one by one: a blocking connect waits while the backlog is full.
    for (int i = 0; i < 64; i++) {
        idle.push_back(rawConnect("Crowd"));
        ASSERT_GE(idle.back(), 0);
        ASSERT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == i + 1; }));
    }
    int extra = rawConnect("Crowd");
    ASSERT_GE(extra, 0);
    std::atomic<bool> closed{false};
    std::thread watcher([&] { closed = closedByServer(extra); });
    EXPECT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == 64 && closed; }, 6s));
    watcher.join();
    EXPECT_TRUE(closed);
    close(extra);
    close(idle.back());
    idle.pop_back();
    ASSERT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == 63; }));
    std::atomic<int32_t> status{-100};
    std::thread client([&] {
        IpcConversation *c = IpcInitiate("Crowd", "XML", 5000, nullptr);
        status = c ? IpcExecute(c, "x", 5000) : -99;
        IpcTerminate(c, 5000);
    });
    EXPECT_TRUE(pumpUntil(s, [&] { return status != -100; }));
    client.join();
    EXPECT_EQ(status, 0) << "served; no execute callback answers negative";
    for (int fd : idle)
        close(fd);
    IpcServerFree(s);
}

// Callbacks may run nested event loops (modal dialogs) that serve other
// conversations; the conversation in its callback waits for its answer.
TEST_F(LocalIpcTest, NestedEventLoopsServeOtherConversations) {
    // The outer execute's nested loop runs until the inner conversation
    // has been answered and terminated.
    struct Ctx {
        IpcServer *server = nullptr;
        std::atomic<bool> outerEntered{false}, nestedOk{false};
        std::atomic<int> terminates{0};
    } ctx;
    IpcServerCallbacks cb{};
    cb.context = &ctx;
    cb.initiate = [](void *, const char *, char *, void **) -> int32_t { return 1; };
    cb.execute = [](void *p, void *, const char *, const char *command) -> uint16_t {
        auto *c = static_cast<Ctx *>(p);
        if (strcmp(command, "outer") == 0) {
            c->outerEntered = true;
            c->nestedOk = pumpUntil(c->server, [&] { return c->terminates == 1; });
            return c->nestedOk ? IPC_ACK_POSITIVE | 1 : 0;
        }
        return IPC_ACK_POSITIVE | 2;
    };
    cb.terminate = [](void *p, void *, const char *) { static_cast<Ctx *>(p)->terminates++; };
    ctx.server = IpcServerNew("Nested", &cb, nullptr);
    ASSERT_NE(ctx.server, nullptr);

    std::atomic<int32_t> outerStatus{-100}, innerStatus{-100};
    std::atomic<bool> innerBeforeOuter{false};
    std::thread outer([&] {
        IpcConversation *c = IpcInitiate("Nested", "XML", 5000, nullptr);
        outerStatus = c ? IpcExecute(c, "outer", 20000) : -99;
        IpcTerminate(c, 5000);
    });
    std::thread inner([&] {
        while (!ctx.outerEntered)
            std::this_thread::sleep_for(5ms);
        IpcConversation *c = IpcInitiate("Nested", "Subscription", 5000, nullptr);
        innerStatus = c ? IpcExecute(c, "inner", 5000) : -99;
        innerBeforeOuter = outerStatus == -100;
        IpcTerminate(c, 5000);
    });
    EXPECT_TRUE(pumpUntil(ctx.server, [&] { return outerStatus != -100 && innerStatus != -100; }));
    outer.join();
    inner.join();
    EXPECT_TRUE(ctx.nestedOk);
    EXPECT_EQ(innerStatus, IPC_ACK_POSITIVE | 2);
    EXPECT_EQ(outerStatus, IPC_ACK_POSITIVE | 1);
    EXPECT_TRUE(innerBeforeOuter);
    EXPECT_TRUE(pumpUntil(ctx.server, [&] { return ctx.terminates == 2; }));
    IpcServerFree(ctx.server);
}

// Freeing a server ends its open conversations: the application hears the
// terminate with its own conversation pointer, the client hears nothing more.
TEST_F(LocalIpcTest, FreeingTheServerEndsOpenConversations) {
    Recorder rec;
    IpcServerCallbacks cb = {&rec, recordInitiate, recordExecute, recordTerminate, recordHandover};
    IpcServer *s = IpcServerNew("Closing", &cb, nullptr);
    ASSERT_NE(s, nullptr);
    std::atomic<IpcConversation *> conv{nullptr};
    std::atomic<int32_t> first{-100};
    std::thread t([&] {
        IpcConversation *c = IpcInitiate("Closing", "XML", 5000, nullptr);
        first = c ? IpcExecute(c, "one", 5000) : -99;
        conv = c;
    });
    EXPECT_TRUE(pumpUntil(s, [&] { return first != -100; }));
    t.join();
    EXPECT_EQ(first, IPC_ACK_POSITIVE) << "the conversation pointer reaches execute";
    ASSERT_NE(conv.load(), nullptr);
    IpcServerFree(s);
    EXPECT_EQ(rec.terminates, 1);
    EXPECT_EQ(rec.lastConversation, &rec);
    EXPECT_EQ(IpcExecute(conv, "two", 2000), IPC_LOST);
    IpcTerminate(conv, 2000);
    EXPECT_EQ(rec.executes, 1);
}

// The server's descriptor tells an event loop when there is work, and a
// step with nothing pending returns at once.
TEST_F(LocalIpcTest, ServerDescriptorSignalsPendingWork) {
    IpcServer *s = IpcServerNew("Polled", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    pollfd p{IpcServerFd(s), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    auto start = Clock::now();
    EXPECT_EQ(IpcServerProcess(s, 0), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    int fd = rawConnect("Polled");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_GT(IpcServerProcess(s, 0), 0);
    EXPECT_EQ(IpcServerConnectionCount(s), 1);
    // No initiate callback: every conversation is refused.
    sendBytes(fd, frameOf(IPC_MSG_INITIATE, "Polled", "XML"));
    EXPECT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == 0; }));
    close(fd);
    IpcServerFree(s);
}

} // namespace

namespace {

struct HandOvers {
    std::vector<std::string> lines;
};
void recordHandOver(void *context, const char *commandLine) {
    static_cast<HandOvers *>(context)->lines.push_back(commandLine);
}

} // namespace

// Endpoint names match without regard to case, as the system's atoms do.
TEST_F(LocalIpcTest, NamesMatchWithoutRegardToCase) {
    HandOvers got;
    IpcServerCallbacks cb = {&got, acceptInitiate, nullptr, nullptr, recordHandOver};
    IpcServer *s = IpcServerNew("MAL.Server", &cb, nullptr);
    ASSERT_NE(s, nullptr);
    int32_t error = 0;
    EXPECT_EQ(IpcServerNew("mal.SERVER", nullptr, &error), nullptr);
    EXPECT_EQ(error, IPC_IN_USE);
    std::atomic<int32_t> topicOk{-1}, handed{-100};
    std::thread client([&] {
        IpcConversation *c = IpcInitiate("mal.server", "", 5000, nullptr);
        topicOk = c != nullptr;
        IpcTerminate(c, 5000);
        handed = IpcHandOver("MAL.SERVER", "doc.crv", 5000);
    });
    EXPECT_TRUE(pumpUntil(s, [&] { return handed != -100 && !got.lines.empty(); }));
    client.join();
    EXPECT_EQ(topicOk, 1);
    EXPECT_EQ(handed, IPC_OK);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "doc.crv");
    IpcServerFree(s);
}

// Connections that never speak are closed after the idle time, so they
// cannot lock out hand-overs; a conversation in progress is not.
TEST_F(LocalIpcTest, SilentConnectionsAreClosed) {
    HandOvers got;
    IpcServerCallbacks cb = {&got, acceptInitiate, nullptr, nullptr, recordHandOver};
    IpcServer *s = IpcServerNew("CorvaneLink", &cb, nullptr);
    ASSERT_NE(s, nullptr);
    IpcServerSetIdleTimeout(s, 300);

    std::atomic<int32_t> talking{-100};
    std::atomic<bool> slept{false};
    std::thread conversation([&] {
        IpcConversation *c = IpcInitiate("CorvaneLink", "XML", 5000, nullptr);
        while (!slept)
            std::this_thread::sleep_for(10ms);
        talking = c ? IpcExecute(c, "x", 5000) : -99;
        IpcTerminate(c, 5000);
    });
    std::vector<int> silent;
    auto initiate = frameOf(IPC_MSG_INITIATE, "CorvaneLink", "XML");
    for (int i = 0; i < 63; i++) {
        silent.push_back(rawConnect("CorvaneLink"));
        ASSERT_GE(silent.back(), 0);
        // Some begin their initiate and never finish it.
        if (i % 2) sendBytes(silent.back(), std::vector<uint8_t>(initiate.begin(), initiate.begin() + 6));
        ASSERT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) >= i + 1; }));
    }
    ASSERT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == 64; }));
    // Every place is taken; the silent ones go after the idle time.
    auto start = Clock::now();
    EXPECT_TRUE(pumpUntil(s, [&] { return IpcServerConnectionCount(s) == 1; }, 5s));
    EXPECT_GE(Clock::now() - start, 100ms);
    for (int fd : silent) {
        EXPECT_TRUE(closedByServer(fd, 1s));
        close(fd);
    }
    slept = true;
    std::atomic<int32_t> handed{-100};
    std::thread second([&] { handed = IpcHandOver("CorvaneLink", "later.crv", 5000); });
    EXPECT_TRUE(pumpUntil(s, [&] { return handed != -100 && talking != -100; }));
    second.join();
    conversation.join();
    EXPECT_EQ(handed, IPC_OK);
    EXPECT_EQ(talking, 0) << "the conversation outlived the idle time";
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "later.crv");
    IpcServerFree(s);
}

// A hand-over that reaches an instance as it ends (connected, then the
// instance goes without answering) is tried again: the start becomes the
// first instance instead of losing its command line.
TEST_F(LocalIpcTest, HandOverRacingAnEndingInstanceIsRetried) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        IpcServer *ending = IpcServerNew("CorvaneLink", nullptr, nullptr);
        ASSERT_NE(ending, nullptr);
        std::atomic<int32_t> result{-100};
        IpcServer *next = nullptr;
        std::thread second([&] {
            result = IpcClaimOrHandOver("CorvaneLink", "doc.crv", nullptr, 5000, &next);
        });
        // The second start is connected and waiting for its receipt when
        // the first instance goes; round 2 lets it be accepted first.
        std::this_thread::sleep_for(100ms);
        if (round == 2)
            IpcServerProcess(ending, 0);
        IpcServerFree(ending);
        second.join();
        EXPECT_EQ(result, IPC_FIRST_INSTANCE);
        EXPECT_NE(next, nullptr);
        IpcServerFree(next);
    }
}
