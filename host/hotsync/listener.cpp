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

#include "ControlChannel.h"
#include "HostState.h"
#include "hotsync/HotSyncControl.h"

namespace corvane::hotsync {

namespace {

int g_signalPipe[2] = {-1, -1};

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
    void serve(int client);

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

void Listener::serve(int client) {
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    struct timeval tv = {2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[128];
    while (line.find('\n') == std::string::npos && line.size() < 256) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.append(buf, size_t(n));
    }
    size_t nl = line.find('\n');
    if (nl == std::string::npos) return;
    line.resize(nl);
    std::string reply = handle(line) + "\n";
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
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
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(server, 8) != 0) {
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
    auto lastTry = std::chrono::steady_clock::now();
    for (;;) {
        struct pollfd fds[2] = {{server, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        int r = ::poll(fds, 2, 500);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[1].revents & POLLIN)) break;
        if (r > 0 && (fds[0].revents & POLLIN)) {
            int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve(client);
                ::close(client);
            }
        }
        syncing_ = synchronisationRunning();
        auto now = std::chrono::steady_clock::now();
        if (!suspended_ && portFd_ < 0 && now - lastTry >= std::chrono::seconds(2)) {
            openPort();
            lastTry = now;
        }
        announceState();
    }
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
