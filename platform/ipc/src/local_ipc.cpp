/*
** Local conversations over Unix-domain stream sockets in the user's
** runtime directory: the server (an epoll set behind one descriptor, driven
** one step at a time by the caller's event loop), the blocking client, and
** the single-instance claim built on the server's name lock.
**
** Every connection is keyed by a number that is never reused, and the
** epoll set carries that number rather than a pointer: a callback may run
** a nested event loop that serves, and drops, other connections while the
** outer step still holds events for them. A connection whose callback is
** running is taken out of the epoll set until the callback returns.
*/
#include "ipc/LocalIpc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxPendingOutput = 64 * 1024;
constexpr int kBacklog = 16;
// A connection that has not said who it is (initiate or hand-over) within
// this time is closed, so idle connections cannot use up the places.
constexpr int32_t kDefaultIdleMs = 5000;
// The epoll key of the idle timer; connection keys count up from 1.
constexpr uint64_t kTimerKey = UINT64_MAX;

using Clock = std::chrono::steady_clock;

int32_t runtimeDir(std::string *out) {
    std::string dir;
    const char *env = getenv("CORVANE_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (env && *env)
        dir = env;
    else if (xdg && *xdg)
        dir = std::string(xdg) + "/corvane";
    else
        dir = "/tmp/corvane-" + std::to_string(geteuid());
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits we need; never more than 0700.
        if (chmod(dir.c_str(), 0700) != 0)
            return IPC_FAILED;
    } else if (errno != EEXIST) {
        return IPC_FAILED;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return IPC_FAILED;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return IPC_UNSAFE_DIR;
    *out = dir;
    return IPC_OK;
}

bool validName(const char *name) {
    if (!name || !*name || name[0] == '.')
        return false;
    size_t n = strnlen(name, IPC_ENDPOINT_MAX + 1);
    return n <= IPC_ENDPOINT_MAX && !memchr(name, '/', n);
}

// The file names of endpoint name: names match without regard to case, as
// the system's atoms do, so the files carry the name in lower case.
std::string endpointFile(const std::string &dir, const char *name, const char *suffix) {
    std::string file(name);
    for (char &ch : file)
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
    return dir + "/" + file + suffix;
}

bool validText(const char *text, size_t max) {
    return text && strnlen(text, max + 1) <= max;
}

bool fillAddress(const std::string &path, sockaddr_un *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peerIsUs(int fd) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == geteuid();
}

std::string encode(const IpcMessage &m) {
    uint8_t frame[IPC_FRAME_HEADER + IPC_FRAME_MAX];
    int32_t n = IpcFrameEncode(&m, frame, sizeof frame);
    return n > 0 ? std::string(reinterpret_cast<char *>(frame), n) : std::string();
}

IpcMessage *newMessage(int32_t type) {
    auto *m = static_cast<IpcMessage *>(calloc(1, sizeof(IpcMessage)));
    if (m)
        m->type = type;
    return m;
}

void copyText(char *dst, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// ---- Server ----

enum class ConnState { Fresh, Talking, Closing };

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    ConnState state = ConnState::Fresh;
    bool accepted = false;   // terminate is owed to the application
    bool inCallback = false;
    bool registered = false;
    Clock::time_point since; // when it was accepted
    void *conversation = nullptr;
    char topic[IPC_NAME_MAX + 1] = {};
    std::string out;
    IpcFrameReader reader;
};

} // namespace

struct IpcServer {
    int epoll = -1;
    int listener = -1;
    int lock = -1;
    int timer = -1;
    int32_t idleMs = kDefaultIdleMs;
    std::string socketPath;
    IpcServerCallbacks callbacks{};
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    uint64_t nextId = 1; // 0 is the listener
    IpcMessage scratch;  // the message being dispatched at the outermost level
};

namespace {

void setInterest(IpcServer *s, Connection *c) {
    if (c->inCallback) {
        if (c->registered)
            epoll_ctl(s->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        c->registered = false;
        return;
    }
    epoll_event ev{};
    ev.data.u64 = c->id;
    ev.events = (c->state == ConnState::Closing ? 0u : uint32_t(EPOLLIN)) |
                (c->out.empty() ? 0u : uint32_t(EPOLLOUT));
    epoll_ctl(s->epoll, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev);
    c->registered = true;
}

void endConversation(IpcServer *s, Connection *c) {
    if (!c->accepted)
        return;
    c->accepted = false;
    if (s->callbacks.terminate) {
        c->inCallback = true;
        setInterest(s, c);
        s->callbacks.terminate(s->callbacks.context, c->conversation, c->topic);
        c->inCallback = false;
    }
}

// Ends the connection; c is gone afterwards.
void drop(IpcServer *s, Connection *c) {
    endConversation(s, c);
    if (c->registered)
        epoll_ctl(s->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    s->connections.erase(c->id);
}

// Writes what can be written now. Returns false when the connection broke.
bool flush(Connection *c) {
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            return false;
        }
    }
    return true;
}

// Queues a reply. Returns false when the peer must be dropped: a peer that
// keeps asking without reading the answers is not buffered for forever.
bool reply(Connection *c, const IpcMessage &m) {
    std::string frame = encode(m);
    if (frame.empty() || c->out.size() + frame.size() > kMaxPendingOutput)
        return false;
    c->out += frame;
    return flush(c);
}

// Runs a callback with the connection out of the epoll set.
template <typename F> void inCallback(IpcServer *s, Connection *c, F f) {
    c->inCallback = true;
    setInterest(s, c);
    f();
    c->inCallback = false;
}

// Handles one message. Returns false when the connection must be dropped.
bool dispatch(IpcServer *s, Connection *c, const IpcMessage &m) {
    const IpcServerCallbacks &cb = s->callbacks;
    if (c->state == ConnState::Closing)
        return true; // the peer is answered and goes; late input is ignored
    if (c->state == ConnState::Fresh && m.type == IPC_MSG_INITIATE) {
        char topic[IPC_NAME_MAX + 1];
        copyText(topic, m.second, IPC_NAME_MAX);
        int32_t accepted = 0;
        void *conversation = nullptr;
        if (cb.initiate)
            inCallback(s, c, [&] {
                accepted = cb.initiate(cb.context, m.first, topic, &conversation);
            });
        topic[IPC_NAME_MAX] = 0;
        IpcMessage *answer = newMessage(accepted ? IPC_MSG_INITIATE_ACK : IPC_MSG_INITIATE_REFUSED);
        if (!answer)
            return false;
        if (accepted) {
            c->accepted = true;
            c->conversation = conversation;
            copyText(c->topic, topic, IPC_NAME_MAX);
            c->state = ConnState::Talking;
            copyText(answer->first, m.first, IPC_NAME_MAX);
            copyText(answer->second, c->topic, IPC_NAME_MAX);
        } else {
            c->state = ConnState::Closing;
        }
        bool ok = reply(c, *answer);
        free(answer);
        return ok;
    }
    if (c->state == ConnState::Fresh && m.type == IPC_MSG_HANDOVER) {
        IpcMessage *ack = newMessage(IPC_MSG_HANDOVER_ACK);
        bool ok = ack && reply(c, *ack);
        free(ack);
        c->state = ConnState::Closing;
        if (ok && cb.handover)
            inCallback(s, c, [&] { cb.handover(cb.context, m.first); });
        return ok;
    }
    if (c->state == ConnState::Talking && m.type == IPC_MSG_EXECUTE) {
        uint16_t status = 0;
        if (cb.execute)
            inCallback(s, c, [&] {
                status = cb.execute(cb.context, c->conversation, c->topic, m.first);
            });
        IpcMessage *ack = newMessage(IPC_MSG_ACK);
        if (!ack)
            return false;
        ack->status = status;
        bool ok = reply(c, *ack);
        free(ack);
        return ok;
    }
    if (c->state == ConnState::Talking && m.type == IPC_MSG_TERMINATE) {
        IpcMessage *bye = newMessage(IPC_MSG_TERMINATE);
        bool ok = bye && reply(c, *bye);
        free(bye);
        c->state = ConnState::Closing;
        endConversation(s, c);
        return ok;
    }
    return false; // out of order, or a message only a server sends
}

// Reads and dispatches what the peer sent. Returns false when dropped.
bool serveInput(IpcServer *s, Connection *c) {
    // A message lives on the heap when dispatched from a nested step, so
    // that nesting does not pile up stack frames of several kilobytes.
    std::unique_ptr<IpcMessage, void (*)(void *)> own(nullptr, free);
    IpcMessage *m = &s->scratch;
    static thread_local int depth = 0;
    if (depth > 0) {
        own.reset(static_cast<IpcMessage *>(malloc(sizeof(IpcMessage))));
        if (!own)
            return false;
        m = own.get();
    }
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } guard;

    for (int reads = 0; reads < 16; reads++) {
        uint8_t *where;
        size_t room = IpcFrameReaderSpace(&c->reader, &where);
        if (room == 0)
            return false;
        ssize_t n = recv(c->fd, where, room, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        IpcFrameReaderCommit(&c->reader, static_cast<size_t>(n));
        for (;;) {
            int32_t r = IpcFrameReaderNext(&c->reader, m);
            if (r < 0)
                return false;
            if (r == 0)
                break;
            if (!dispatch(s, c, *m))
                return false;
            if (c->state == ConnState::Closing)
                return true;
        }
    }
    return true; // more may be waiting; the next step reads on
}

void acceptAll(IpcServer *s) {
    for (;;) {
        int fd = accept4(s->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!peerIsUs(fd) || s->connections.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = s->nextId++;
        c->fd = fd;
        c->since = Clock::now();
        IpcFrameReaderInit(&c->reader);
        Connection *raw = c.get();
        s->connections[raw->id] = std::move(c);
        setInterest(s, raw);
    }
}

void serveEvent(IpcServer *s, uint64_t id, uint32_t events) {
    auto it = s->connections.find(id);
    if (it == s->connections.end() || it->second->inCallback)
        return; // dropped by a nested step, or its callback is running
    Connection *c = it->second.get();
    if (events & EPOLLOUT) {
        if (!flush(c)) {
            drop(s, c);
            return;
        }
    }
    if (c->state != ConnState::Closing && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        if (!serveInput(s, c)) {
            drop(s, c);
            return;
        }
    }
    if (c->state == ConnState::Closing && c->out.empty()) {
        drop(s, c);
        return;
    }
    if ((events & (EPOLLHUP | EPOLLERR)) && c->state == ConnState::Closing) {
        drop(s, c);
        return;
    }
    setInterest(s, c);
}

// Closes the connections that stayed silent past the idle time, and sets
// the timer for the next one that may.
void sweepIdle(IpcServer *s) {
    auto now = Clock::now();
    auto idle = std::chrono::milliseconds(s->idleMs);
    std::vector<uint64_t> silent;
    Clock::time_point next = Clock::time_point::max();
    for (auto &entry : s->connections) {
        Connection *c = entry.second.get();
        if (c->state != ConnState::Fresh || c->inCallback)
            continue;
        char byte;
        // Input the server has not read yet (it was busy) is not silence;
        // a first message begun but never finished is.
        bool spoke = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        if (now - c->since >= idle && !spoke)
            silent.push_back(entry.first);
        else if (!spoke)
            next = std::min(next, c->since + idle);
    }
    for (uint64_t id : silent) {
        auto it = s->connections.find(id);
        if (it != s->connections.end())
            drop(s, it->second.get());
    }
    itimerspec due{};  // all zero: the timer is off
    if (next != Clock::time_point::max()) {
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
        if (wait < 1000000)
            wait = 1000000;
        due.it_value.tv_sec = time_t(wait / 1000000000);
        due.it_value.tv_nsec = long(wait % 1000000000);
    }
    timerfd_settime(s->timer, 0, &due, nullptr);
}

} // namespace

extern "C" {

int32_t IpcRuntimeDir(char *buffer, uint32_t size) {
    std::string dir;
    int32_t r = runtimeDir(&dir);
    if (r != IPC_OK)
        return r;
    if (!buffer || dir.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return IPC_FAILED;
    }
    memcpy(buffer, dir.c_str(), dir.size() + 1);
    return IPC_OK;
}

IpcServer *IpcServerNew(const char *name, const IpcServerCallbacks *callbacks, int32_t *error) {
    int32_t dummy;
    int32_t &err = error ? *error : dummy;
    err = IPC_FAILED;
    if (!validName(name)) {
        err = IPC_BAD_NAME;
        return nullptr;
    }
    std::string dir;
    int32_t r = runtimeDir(&dir);
    if (r != IPC_OK) {
        err = r;
        return nullptr;
    }
    auto s = std::make_unique<IpcServer>();
    if (callbacks)
        s->callbacks = *callbacks;
    s->socketPath = endpointFile(dir, name, ".sock");
    sockaddr_un addr;
    // The socket is bound under a private name and renamed into place, so a
    // client never meets a bound socket that is not yet listening.
    std::string temp = dir + "/.bind-" + std::to_string(getpid()) + "-" +
                       std::to_string(reinterpret_cast<uintptr_t>(s.get()) & 0xffffff);
    if (!fillAddress(s->socketPath, &addr) || !fillAddress(temp, &addr)) {
        err = IPC_BAD_NAME;
        return nullptr;
    }

    std::string lockPath = endpointFile(dir, name, ".lock");
    s->lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s->lock < 0)
        return nullptr;
    if (flock(s->lock, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(s->lock);
        if (e == EWOULDBLOCK)
            err = IPC_IN_USE;
        errno = e;
        return nullptr;
    }

    auto fail = [&](IpcServer *srv) -> IpcServer * {
        int e = errno;
        if (srv->listener >= 0)
            close(srv->listener);
        if (srv->epoll >= 0)
            close(srv->epoll);
        unlink(temp.c_str());
        close(srv->lock);
        errno = e;
        return nullptr;
    };
    s->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->listener < 0)
        return fail(s.get());
    unlink(temp.c_str());
    if (bind(s->listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(temp.c_str(), 0600) != 0 || listen(s->listener, kBacklog) != 0)
        return fail(s.get());
    // Holding the lock, any socket file already there is a dead server's.
    if (rename(temp.c_str(), s->socketPath.c_str()) != 0)
        return fail(s.get());
    s->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (s->epoll < 0) {
        unlink(s->socketPath.c_str());
        return fail(s.get());
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->listener, &ev) != 0) {
        unlink(s->socketPath.c_str());
        return fail(s.get());
    }
    s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ev.data.u64 = kTimerKey;
    if (s->timer < 0 || epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->timer, &ev) != 0) {
        if (s->timer >= 0)
            close(s->timer);
        unlink(s->socketPath.c_str());
        return fail(s.get());
    }
    err = IPC_OK;
    return s.release();
}

void IpcServerFree(IpcServer *server) {
    if (!server)
        return;
    while (!server->connections.empty())
        drop(server, server->connections.begin()->second.get());
    unlink(server->socketPath.c_str());
    close(server->listener);
    close(server->timer);
    close(server->epoll);
    close(server->lock); // releases the name last
    delete server;
}

int IpcServerFd(const IpcServer *server) { return server ? server->epoll : -1; }

void IpcServerSetIdleTimeout(IpcServer *server, int32_t timeoutMs) {
    if (!server)
        return;
    server->idleMs = timeoutMs > 0 ? timeoutMs : kDefaultIdleMs;
    sweepIdle(server);
}

int32_t IpcServerConnectionCount(const IpcServer *server) {
    return server ? static_cast<int32_t>(server->connections.size()) : 0;
}

int32_t IpcServerProcess(IpcServer *server, int32_t timeoutMs) {
    if (!server)
        return IPC_FAILED;
    epoll_event events[32];
    int n = epoll_wait(server->epoll, events, 32, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : IPC_FAILED;
    bool sweep = false;
    for (int i = 0; i < n; i++) {
        if (events[i].data.u64 == 0) {
            acceptAll(server);
            sweep = true;
        } else if (events[i].data.u64 == kTimerKey) {
            uint64_t expirations;
            (void)!read(server->timer, &expirations, sizeof expirations);
            sweep = true;
        } else {
            serveEvent(server, events[i].data.u64, events[i].events);
        }
    }
    if (sweep)
        sweepIdle(server);
    return n;
}

} // extern "C"

// ---- Client ----

struct IpcConversation {
    int fd = -1;
    bool lost = false;
    char topic[IPC_NAME_MAX + 1] = {};
    IpcFrameReader reader;
    IpcMessage message;
};

namespace {

struct Deadline {
    bool forever;
    Clock::time_point end;
    explicit Deadline(int32_t ms)
        : forever(ms < 0), end(Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms)) {}
    int remaining() const {
        if (forever)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    bool passed() const { return !forever && Clock::now() >= end; }
};

// Connects to the endpoint name. Returns the descriptor or an IPC error.
int connectTo(const char *name, const Deadline &deadline) {
    if (!validName(name))
        return IPC_NOBODY; // no server can carry such a name
    std::string dir;
    int32_t r = runtimeDir(&dir);
    if (r != IPC_OK)
        return r;
    sockaddr_un addr;
    if (!fillAddress(endpointFile(dir, name, ".sock"), &addr))
        return IPC_NOBODY;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return IPC_FAILED;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            if (!peerIsUs(fd)) {
                close(fd);
                return IPC_NOBODY;
            }
            return fd;
        }
        int e = errno;
        close(fd);
        if (e == EAGAIN && !deadline.passed()) {
            // The server's backlog is full; it is busy, not gone.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (e == EAGAIN)
            return IPC_LOST;
        return IPC_NOBODY;
    }
}

bool sendAll(int fd, const std::string &data, const Deadline &deadline) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, deadline.remaining()) <= 0 && deadline.passed())
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool sendMessage(int fd, const IpcMessage &m, const Deadline &deadline) {
    std::string frame = encode(m);
    return !frame.empty() && sendAll(fd, frame, deadline);
}

// Waits for the next message. Returns 1, 0 when the peer closed, -1 on
// garbage, an error or the deadline.
int receive(int fd, IpcFrameReader *reader, IpcMessage *m, const Deadline &deadline) {
    for (;;) {
        int32_t r = IpcFrameReaderNext(reader, m);
        if (r != 0)
            return r > 0 ? 1 : -1;
        uint8_t *where;
        size_t room = IpcFrameReaderSpace(reader, &where);
        if (room == 0)
            return -1;
        ssize_t n = recv(fd, where, room, MSG_DONTWAIT);
        if (n > 0) {
            IpcFrameReaderCommit(reader, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || errno == ECONNRESET)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, deadline.remaining());
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready == 0 && deadline.passed())
            return -1;
    }
}

} // namespace

extern "C" {

IpcConversation *IpcInitiate(const char *application, const char *topic, int32_t timeoutMs,
                             int32_t *error) {
    int32_t dummy;
    int32_t &err = error ? *error : dummy;
    if (!topic)
        topic = "";
    if (!validText(application, IPC_NAME_MAX) || !validText(topic, IPC_NAME_MAX)) {
        err = IPC_BAD_NAME;
        return nullptr;
    }
    Deadline deadline(timeoutMs);
    int fd = connectTo(application, deadline);
    if (fd < 0) {
        err = fd;
        return nullptr;
    }
    auto *c = new IpcConversation;
    c->fd = fd;
    IpcFrameReaderInit(&c->reader);
    IpcMessage &m = c->message;
    memset(&m, 0, sizeof m);
    m.type = IPC_MSG_INITIATE;
    copyText(m.first, application, IPC_NAME_MAX);
    copyText(m.second, topic, IPC_NAME_MAX);
    int got = sendMessage(fd, m, deadline) ? receive(fd, &c->reader, &m, deadline) : -1;
    if (got == 1 && m.type == IPC_MSG_INITIATE_ACK) {
        copyText(c->topic, m.second, IPC_NAME_MAX);
        err = IPC_OK;
        return c;
    }
    err = (got == 0 || (got == 1 && m.type == IPC_MSG_INITIATE_REFUSED)) ? IPC_NOBODY : IPC_LOST;
    close(fd);
    delete c;
    return nullptr;
}

const char *IpcConversationTopic(const IpcConversation *conversation) {
    return conversation ? conversation->topic : "";
}

int32_t IpcExecute(IpcConversation *c, const char *command, int32_t timeoutMs) {
    if (!c)
        return IPC_LOST;
    if (!validText(command, IPC_TEXT_MAX))
        return IPC_BAD_NAME;
    if (c->lost)
        return IPC_LOST;
    Deadline deadline(timeoutMs);
    IpcMessage &m = c->message;
    m.type = IPC_MSG_EXECUTE;
    copyText(m.first, command, IPC_TEXT_MAX);
    if (sendMessage(c->fd, m, deadline) && receive(c->fd, &c->reader, &m, deadline) == 1 &&
        m.type == IPC_MSG_ACK)
        return m.status;
    c->lost = true;
    return IPC_LOST;
}

void IpcTerminate(IpcConversation *c, int32_t timeoutMs) {
    if (!c)
        return;
    if (!c->lost) {
        Deadline deadline(timeoutMs);
        IpcMessage &m = c->message;
        m.type = IPC_MSG_TERMINATE;
        if (sendMessage(c->fd, m, deadline))
            receive(c->fd, &c->reader, &m, deadline); // the server's TERMINATE, or its close
    }
    close(c->fd);
    delete c;
}

int32_t IpcHandOver(const char *name, const char *commandLine, int32_t timeoutMs) {
    if (!validName(name) || !validText(commandLine, IPC_TEXT_MAX))
        return IPC_BAD_NAME;
    Deadline deadline(timeoutMs);
    int fd = connectTo(name, deadline);
    if (fd < 0)
        return fd;
    IpcFrameReader *reader = static_cast<IpcFrameReader *>(malloc(sizeof(IpcFrameReader)));
    IpcMessage *m = newMessage(IPC_MSG_HANDOVER);
    int32_t result = IPC_FAILED;
    if (reader && m) {
        IpcFrameReaderInit(reader);
        copyText(m->first, commandLine, IPC_TEXT_MAX);
        result = IPC_LOST;
        bool sent = sendMessage(fd, *m, deadline);
        int got = sent ? receive(fd, reader, m, deadline) : -1;
        if (got == 1 && m->type == IPC_MSG_HANDOVER_ACK)
            result = IPC_OK;
        else if (got == 0 || (!sent && !deadline.passed()))
            // The instance went away without taking the command line (it
            // was ending): nobody serves the name any more.
            result = IPC_NOBODY;
    }
    free(reader);
    free(m);
    close(fd);
    return result;
}

int32_t IpcClaimOrHandOver(const char *name, const char *commandLine,
                           const IpcServerCallbacks *callbacks, int32_t timeoutMs,
                           IpcServer **server) {
    if (server)
        *server = nullptr;
    if (!server || !validName(name) || !validText(commandLine, IPC_TEXT_MAX))
        return IPC_BAD_NAME;
    Deadline deadline(timeoutMs);
    for (;;) {
        int32_t err = IPC_FAILED;
        IpcServer *s = IpcServerNew(name, callbacks, &err);
        if (s) {
            *server = s;
            return IPC_FIRST_INSTANCE;
        }
        if (err != IPC_IN_USE)
            return err;
        int32_t r = IpcHandOver(name, commandLine, deadline.remaining());
        if (r == IPC_OK)
            return IPC_HANDED_OVER;
        // IPC_NOBODY while the name is held: the first instance has the
        // lock but no socket yet, or is going away. Ask again shortly.
        if (r != IPC_NOBODY)
            return r;
        if (deadline.passed())
            return IPC_NOBODY;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // extern "C"
