/*
** `hotsync listen`: holds the connection port and answers the control calls
** of port switchers over the control socket, printing every change of
** state. The port is opened (and locked, so two hosts never share it) while
** listening; suspending releases it, resuming reads the stored port again.
** A port that cannot be opened is retried every two seconds.
*/
#include "Listener.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "ControlChannel.h"
#include "HostState.h"
#include "hotsync/HotSyncControl.h"

namespace corvane::hotsync {

namespace {

int g_signalPipe[2] = {-1, -1};

// A control request is one short line; a client gets this long to send it.
constexpr auto kClientTimeout = std::chrono::seconds(2);
constexpr size_t kMaxClients = 512;
constexpr int kPollMs = 250;

void onSignal(int) {
    char c = 1;
    ssize_t ignored = ::write(g_signalPipe[1], &c, 1);
    (void)ignored;
}

void say(const std::string &text) {
    std::printf("%s hotsync: %s\n", localTime(false).c_str(), text.c_str());
    std::fflush(stdout);
}

class Listener {
public:
    int run();

private:
    void openPort();
    void closePort();
    int32_t state() const;
    void announceState();
    std::string handle(const std::string &request);
    bool serve(struct Client &client);

    int portFd_ = -1;
    std::string port_;
    bool suspended_ = false;
    bool syncing_ = false;
    std::string portProblem_;
    int32_t lastState_ = -1;
};

void Listener::openPort() {
    closePort();
    port_ = storedPort();
    std::string path = portDevicePath(port_);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::string problem;
    if (fd < 0) {
        problem = std::strerror(errno);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = "held by another program";
        ::close(fd);
        fd = -1;
    }
    portFd_ = fd;
    if (fd < 0 && problem != portProblem_) say("port " + port_ + " cannot be opened: " + problem + "; retrying");
    portProblem_ = fd < 0 ? problem : "";
}

void Listener::closePort() {
    if (portFd_ >= 0) ::close(portFd_);
    portFd_ = -1;
}

int32_t Listener::state() const {
    if (syncing_) return HOTSYNC_STATE_SYNCING;
    if (suspended_) return HOTSYNC_STATE_SUSPENDED;
    return portFd_ >= 0 ? HOTSYNC_STATE_LISTENING : HOTSYNC_STATE_NO_PORT;
}

void Listener::announceState() {
    int32_t s = state();
    if (s == lastState_) return;
    if (lastState_ == HOTSYNC_STATE_SYNCING) say("synchronisation finished");
    switch (s) {
    case HOTSYNC_STATE_LISTENING: say("listening on " + port_); break;
    case HOTSYNC_STATE_SYNCING: say("synchronisation running"); break;
    case HOTSYNC_STATE_SUSPENDED: say("listening suspended, port released"); break;
    case HOTSYNC_STATE_NO_PORT: say("waiting for port " + port_); break;
    }
    lastState_ = s;
}

std::string Listener::handle(const std::string &request) {
    if (request == kRequestPing || request == kRequestReady) return "OK";
    if (request == kRequestState) {
        // Looked at now, not at the last poll: a switcher must not move the
        // port under a synchronisation that has just started.
        syncing_ = synchronisationRunning();
        return "OK " + std::to_string(state());
    }
    if (request == kRequestListenOff) {
        suspended_ = true;
        closePort();
        return "OK";
    }
    if (request == kRequestListenOn) {
        suspended_ = false;
        portProblem_.clear();
        openPort();
        return "OK";
    }
    if (request == kRequestPortChanged) {
        if (!suspended_ && storedPort() != port_) {
            portProblem_.clear();
            openPort();
            lastState_ = -1;  // show the new port
        }
        return "OK";
    }
    return "ERR unknown request";
}

// A control client: its request so far and the moment it must be complete.
struct Client {
    int fd = -1;
    std::string line;
    std::chrono::steady_clock::time_point deadline;
};

// Reads what a client sent; true when the client is done with (answered,
// gone or misbehaving) and is to be closed.
bool Listener::serve(Client &c) {
    char buf[128];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        if (n == 0) return true;
        c.line.append(buf, size_t(n));
        size_t nl = c.line.find('\n');
        if (nl != std::string::npos) {
            c.line.resize(nl);
            std::string reply = handle(c.line) + "\n";
            // A few bytes into an empty socket buffer: this does not block.
            ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return true;
        }
        if (c.line.size() >= 256) return true;
    }
}

int Listener::run() {
    std::string dir, error;
    if (!ensureRuntimeDirectory(dir, error)) {
        std::fprintf(stderr, "hotsync: %s\n", error.c_str());
        return kExitFailed;
    }
    std::string path = dir + "/" + kControlSocketName;
    std::string reply;
    if (controlRequest(kRequestPing, reply)) {
        std::fprintf(stderr, "hotsync: another \"hotsync listen\" is already running (%s)\n", path.c_str());
        return kExitFailed;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "hotsync: runtime directory path too long for a socket: %s\n", path.c_str());
        return kExitFailed;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // stale: nobody answered on it
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(server, 128) != 0) {
        std::fprintf(stderr, "hotsync: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        if (server >= 0) ::close(server);
        return kExitFailed;
    }
    ::chmod(path.c_str(), 0600);

    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitFailed;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    say("control socket " + path);
    openPort();
    announceState();
    // Clients are served side by side, each with its own time-out, so one
    // that sends slowly, or many that send nothing, never keep the others
    // (a status query, a port switcher) from an answer.
    std::vector<Client> clients;
    auto lastTry = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<struct pollfd> fds = {{server, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        int r = ::poll(fds.data(), nfds_t(fds.size()), kPollMs);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[1].revents & POLLIN)) break;
        auto now = std::chrono::steady_clock::now();
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            bool done = now >= c.deadline;
            if (!done && r > 0 && fds[i + 2].revents != 0) done = serve(c);
            if (done)
                ::close(c.fd);
            else
                kept.push_back(std::move(c));
        }
        clients.swap(kept);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                struct ucred cred = {};
                socklen_t len = sizeof cred;
                bool own = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
                if (!own) {
                    ::close(fd);
                    continue;
                }
                // Past the limit the longest waiting client makes room.
                if (clients.size() >= kMaxClients) {
                    ::close(clients.front().fd);
                    clients.erase(clients.begin());
                }
                clients.push_back({fd, std::string(), now + kClientTimeout});
            }
        }
        syncing_ = synchronisationRunning();
        if (!suspended_ && portFd_ < 0 && now - lastTry >= std::chrono::seconds(2)) {
            openPort();
            lastTry = now;
        }
        announceState();
    }
    for (const Client &c : clients) ::close(c.fd);
    closePort();
    ::close(server);
    ::unlink(path.c_str());
    say("stopped");
    return kExitOk;
}

}  // namespace

int runListener() {
    Listener listener;
    return listener.run();
}

}  // namespace corvane::hotsync
