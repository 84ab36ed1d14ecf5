/*
** Both sides of a conduit call in a child process (see ConduitRunner.h).
**
** Messages on the channel: one type byte, a 32-bit length, the payload.
** Host to child: 'Q' (the request). Child to host: 'L' log entry
** (activity, text), 'P' progress text, 'I' the conduit's information, 'R'
** the call's results, 'E' a failure before the call (load errors).
*/
#include "ConduitRunner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <system_error>
#include <thread>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ControlChannel.h"
#include "HotSyncGui.h"
#include "corvane/InstallLayout.h"
#include "hotsync/HotSyncHost.h"
#include "hotsync/HotSyncLog.h"

namespace corvane::hotsync {

namespace {

constexpr uint32_t kMaxMessage = 1u << 20;

bool writeAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool sendMessage(int fd, char type, const std::string &payload) {
    uint32_t length = uint32_t(payload.size());
    char head[5];
    head[0] = type;
    std::memcpy(head + 1, &length, 4);
    return writeAll(fd, head, 5) && writeAll(fd, payload.data(), payload.size());
}

// Reads exactly size bytes before the deadline (none: wait). 0 ok, 1 end of
// stream, 2 time-out, 3 error.
int readAll(int fd, void *data, size_t size, std::chrono::steady_clock::time_point *deadline) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        int wait = -1;
        if (deadline != nullptr) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 2;
            wait = int(left.count());
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 3;
        if (r == 0) return 2;
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 3;
        if (n == 0) return 1;
        p += n;
        size -= size_t(n);
    }
    return 0;
}

int readMessage(int fd, char &type, std::string &payload, std::chrono::steady_clock::time_point *deadline) {
    char head[5];
    int r = readAll(fd, head, 5, deadline);
    if (r != 0) return r;
    type = head[0];
    uint32_t length;
    std::memcpy(&length, head + 1, 4);
    if (length > kMaxMessage) return 3;
    payload.assign(length, '\0');
    return length == 0 ? 0 : readAll(fd, payload.data(), length, deadline);
}

template <typename T> void append(std::string &s, const T &v) { s.append(reinterpret_cast<const char *>(&v), sizeof v); }
template <typename T> bool take(const std::string &s, size_t &at, T &v) {
    if (at + sizeof v > s.size()) return false;
    std::memcpy(&v, s.data() + at, sizeof v);
    at += sizeof v;
    return true;
}
void appendText(std::string &s, const std::string &text) {
    append(s, uint32_t(text.size()));
    s += text;
}
bool takeText(const std::string &s, size_t &at, std::string &text) {
    uint32_t n;
    if (!take(s, at, n) || at + n > s.size()) return false;
    text.assign(s, at, n);
    at += n;
    return true;
}

// ---- child side ----

int g_channel = -1;

// The host asks for a cancel with SIGINT (so does Ctrl-C in a terminal).
void onChildInterrupt(int) { HotSyncHostCancel(); }

// ---- host side: interrupts ----

volatile sig_atomic_t g_interrupt = 0;
volatile sig_atomic_t g_runningChild = 0;

void onHostInterrupt(int signal) {
    bool first = g_interrupt == 0;
    if (first) g_interrupt = signal;
    pid_t child = pid_t(g_runningChild);
    if (child > 0) ::kill(child, first ? SIGINT : SIGKILL);
}

void childLog(void *, const char *text, int32_t activity) {
    std::string payload;
    append(payload, activity);
    payload += text != nullptr ? text : "";
    sendMessage(g_channel, 'L', payload);
}

int32_t childProgress(const char *text) {
    sendMessage(g_channel, 'P', text != nullptr ? text : "");
    return 0;
}

int childFail(const std::string &why) {
    sendMessage(g_channel, 'E', why);
    return 3;
}

// Reading the font configuration and the font list (fontconfig parses
// some fifty XML files and maps its caches) takes several milliseconds, and
// the first window waits for it. It starts on a thread of its own before Qt
// is loaded, so it runs beside the loading instead of after it; Qt then
// finds the configuration and the caches ready. Without fontconfig nothing
// happens: Qt reads them itself as before.
class FontConfigWarmUp {
public:
    void start() {
        void *library = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        using Init = int (*)();
        using PatternCreate = void *(*)();
        using ObjectSetBuild = void *(*)(const char *, ...);
        using FontList = void *(*)(void *, void *, void *);
        using Destroy = void (*)(void *);
        auto init = reinterpret_cast<Init>(::dlsym(library, "FcInit"));
        auto pattern = reinterpret_cast<PatternCreate>(::dlsym(library, "FcPatternCreate"));
        auto objects = reinterpret_cast<ObjectSetBuild>(::dlsym(library, "FcObjectSetBuild"));
        auto list = reinterpret_cast<FontList>(::dlsym(library, "FcFontList"));
        auto destroyPattern = reinterpret_cast<Destroy>(::dlsym(library, "FcPatternDestroy"));
        auto destroyObjects = reinterpret_cast<Destroy>(::dlsym(library, "FcObjectSetDestroy"));
        auto destroySet = reinterpret_cast<Destroy>(::dlsym(library, "FcFontSetDestroy"));
        if (!init || !pattern || !objects || !list || !destroyPattern || !destroyObjects || !destroySet) return;
        // A new thread starts on its creator's processor, and on an idle
        // machine the scheduler may leave it there, taking turns with the
        // loading it is meant to run beside: it moves off that processor.
        int loader = ::sched_getcpu();
        try {
            thread_ = std::thread([=] {
                cpu_set_t allowed;
                if (loader >= 0 && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1) {
                    CPU_CLR(loader, &allowed);
                    (void)::sched_setaffinity(0, sizeof allowed, &allowed);
                }
                if (!init()) return;
                void *p = pattern();
                void *o = objects("family", "file", "style", static_cast<char *>(nullptr));
                if (p && o) {
                    if (void *set = list(nullptr, p, o)) destroySet(set);
                }
                if (o) destroyObjects(o);
                if (p) destroyPattern(p);
            });
        } catch (const std::system_error &) {
        }
    }
    ~FontConfigWarmUp() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The child's application object, made by the window support module and
// ended with the call.
class GuiApplication {
public:
    ~GuiApplication() {
        if (application_ != nullptr) end_(application_);
    }

    bool start(std::string &error) {
        std::string path = layout::findFromExecutable(
            {CORVANE_LAYOUT_BIN_TO_PKGLIB "/" HOTSYNC_GUI_MODULE_FILE, HOTSYNC_GUI_MODULE_FILE});
        if (path.empty()) {
            error = "the window support " HOTSYNC_GUI_MODULE_FILE " is missing (reinstall Corvane)";
            return false;
        }
        void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char *e = ::dlerror();
            error = "cannot load " + path + ": " + (e != nullptr ? e : "unknown error") + " (reinstall Corvane)";
            return false;
        }
        auto start = reinterpret_cast<HotSyncGuiStartFunction>(::dlsym(module, "HotSyncGuiStart"));
        end_ = reinterpret_cast<HotSyncGuiEndFunction>(::dlsym(module, "HotSyncGuiEnd"));
        if (start == nullptr || end_ == nullptr) {
            error = path + " is not Corvane's window support (reinstall Corvane)";
            return false;
        }
        application_ = start();
        return true;
    }

private:
    HotSyncGuiEndFunction end_ = nullptr;
    void *application_ = nullptr;
};

}  // namespace

// The child ends with the host: killed with it, it must not go on holding
// the handheld with nobody to report to. The death signal is set again after
// exec (where it is kept, but cheap to repeat) and checked after it is set:
// a host that died just before has already handed the child to another
// parent.
static bool bindToParent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    return parent <= 1 || ::getppid() == parent;
}

// The threads of this process (0: unknown).
static int threadCount() {
    int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // After the command's closing parenthesis: state, then sixteen numbers
    // before the thread count.
    const char *at = std::strrchr(text, ')');
    if (at == nullptr) return 0;
    int field = 2;
    for (++at; *at != '\0' && field < 20; ++at)
        if (*at == ' ') ++field;
    return field == 20 ? std::atoi(at) : 0;
}

// What an exec would have done for a forked child: caught signals back to
// their defaults, and the host's close-on-exec descriptors (its locks, its
// log, its control socket) closed, so that the child holds nothing of the
// host's but the channel.
static void leaveHostBehind(int channel) {
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction old = {};
        if (::sigaction(number, nullptr, &old) != 0) continue;
        bool caught = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (caught) ::signal(number, SIG_DFL);
    }
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(fds);
        while (struct dirent *e = ::readdir(fds)) {
            char *end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd < 3 || fd == own || fd == channel) continue;
            int flags = ::fcntl(int(fd), F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::close(int(fd));
        }
        ::closedir(fds);
    }
    ::prctl(PR_SET_NAME, "hotsync-conduit");
}

static int runChild(int channel, pid_t parent);

int conduitChildMain(int argc, char **argv) {
    if (argc < 3) return 2;
    int channel = std::atoi(argv[2]);
    if (channel < 3) return 2;
    return runChild(channel, argc > 3 ? pid_t(std::atol(argv[3])) : 0);
}

static int runChild(int channel, pid_t parent) {
    g_channel = channel;
    ::fcntl(g_channel, F_SETFD, FD_CLOEXEC);
    struct sigaction cancel = {};
    cancel.sa_handler = onChildInterrupt;
    cancel.sa_flags = SA_RESTART;
    sigemptyset(&cancel.sa_mask);
    ::sigaction(SIGINT, &cancel, nullptr);
    ::sigaction(SIGTERM, &cancel, nullptr);
    if (!bindToParent(parent)) return 2;
    // The child holds the server and proxy passwords in clear while it
    // synchronises: no core dump of it and no tracing by other programs of
    // the user, as key-holding programs do.
    ::prctl(PR_SET_DUMPABLE, 0);
    // Tools that may still take a dump (root with gcore) honour the dump
    // filter: only the ELF headers, no memory of the process.
    if (int f = ::open("/proc/self/coredump_filter", O_WRONLY | O_CLOEXEC); f >= 0) {
        (void)!::write(f, "0x10", 4);
        ::close(f);
    }

    char type = 0;
    std::string payload;
    if (readMessage(g_channel, type, payload, nullptr) != 0 || type != 'Q') return 2;
    size_t at = 0;
    uint8_t call = 0;
    ConduitRequest request;
    if (!take(payload, at, call) || !takeText(payload, at, request.library) ||
        !takeText(payload, at, request.handheldDir) || !take(payload, at, request.properties) ||
        !take(payload, at, request.preferences))
        return 2;
    request.call = ConduitCall(call);

    // Entry points that may show windows get an application object. The
    // platform list ends in offscreen, so a display that cannot be reached
    // (a stale DISPLAY) falls back instead of ending the conduit.
    GuiApplication app;
    FontConfigWarmUp fonts;  // ended (joined) before the application is
    if (request.call != ConduitCall::Info) {
        // The environment is complete before the font thread starts: a
        // setenv that grows the environment frees the array that a getenv
        // on another thread may be reading.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            const char *platforms = "offscreen";
            if (std::getenv("WAYLAND_DISPLAY") != nullptr)
                platforms = "wayland;xcb;offscreen";
            else if (std::getenv("DISPLAY") != nullptr)
                platforms = "xcb;offscreen";
            ::setenv("QT_QPA_PLATFORM", platforms, 1);
        }
        // Qt wants a private runtime directory; ours is one.
        std::string runtime, ignored;
        if (std::getenv("XDG_RUNTIME_DIR") == nullptr && ensureRuntimeDirectory(runtime, ignored))
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        fonts.start();
        std::string why;
        if (!app.start(why)) return childFail(why);
    }

    bool session = false;
    if (request.call == ConduitCall::Sync) {
        HotSyncHostSetup setup = {request.handheldDir.c_str(), childLog, nullptr};
        char why[512] = {};
        if (HotSyncHostBegin(&setup, why, sizeof why) != HOTSYNC_OK) return childFail(why);
        session = true;
    }

    void *lib = ::dlopen(request.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *e = ::dlerror();
        return childFail(std::string("cannot load ") + request.library + ": " + (e != nullptr ? e : "unknown error"));
    }
    auto getName = reinterpret_cast<HotSyncGetConduitNameFunction>(::dlsym(lib, "GetConduitName"));
    auto getVersion = reinterpret_cast<HotSyncGetConduitVersionFunction>(::dlsym(lib, "GetConduitVersion"));
    auto getInfo = reinterpret_cast<HotSyncGetConduitInfoFunction>(::dlsym(lib, "GetConduitInfo"));
    auto open = reinterpret_cast<HotSyncOpenConduitFunction>(::dlsym(lib, "OpenConduit"));
    auto configure = reinterpret_cast<HotSyncConfigureConduitFunction>(::dlsym(lib, "ConfigureConduit"));
    std::string missing;
    if (getName == nullptr) missing += " GetConduitName";
    if (getVersion == nullptr) missing += " GetConduitVersion";
    if (getInfo == nullptr) missing += " GetConduitInfo";
    if (open == nullptr) missing += " OpenConduit";
    if (configure == nullptr) missing += " ConfigureConduit";
    if (!missing.empty()) return childFail(request.library + " is not a conduit: it lacks" + missing);

    // Name, version, then the three kinds of information, in this order.
    ConduitInfo info;
    char name[257] = {};
    getName(name, 256);
    name[256] = '\0';
    info.name = name;
    info.version = getVersion();
    HotSyncInfoRequest host = {};
    host.version = 1;
    host.size = sizeof host;
    host.hostVersion = HOTSYNC_HOST_VERSION;
    std::strcpy(host.hostName, "hotsync");
    uint32_t out = 0, size = sizeof out;
    info.hostInfoResult = getInfo(HOTSYNC_INFO_HOST, &host, &out, &size);
    out = 0;
    size = sizeof out;
    info.toolkitResult = getInfo(HOTSYNC_INFO_TOOLKIT_VERSION, nullptr, &out, &size);
    info.toolkitVersion = out;
    out = 0;
    size = sizeof out;
    info.actionResult = getInfo(HOTSYNC_INFO_DEFAULT_ACTION, nullptr, &out, &size);
    info.defaultAction = info.actionResult == 0 ? int32_t(out) : HOTSYNC_ACTION_SYNCHRONIZE;
    std::string infoPayload;
    appendText(infoPayload, info.name);
    append(infoPayload, info.version);
    append(infoPayload, info.hostInfoResult);
    append(infoPayload, info.toolkitResult);
    append(infoPayload, info.toolkitVersion);
    append(infoPayload, info.actionResult);
    append(infoPayload, info.defaultAction);
    sendMessage(g_channel, 'I', infoPayload);

    int32_t result = 0, leftOpen = 0, writeBack = 0;
    if (request.call == ConduitCall::Sync) {
        result = open(childProgress, &request.properties);
        writeBack = HotSyncHostEnd(&leftOpen);
        session = false;
    } else if (request.call == ConduitCall::Configure) {
        result = configure(&request.preferences);
    }
    if (session) HotSyncHostEnd(nullptr);
    std::string results;
    append(results, result);
    append(results, leftOpen);
    append(results, writeBack);
    append(results, request.preferences);
    sendMessage(g_channel, 'R', results);
    // The conduit stays loaded: some libraries do not survive being unloaded.
#if !defined(__SANITIZE_ADDRESS__)
    // Everything the call changed is written; what is left is tearing down
    // the windows, Qt (which joins its painting threads) and the libraries,
    // which the host would wait for. The child ends here instead; the
    // registry store's quick-exit handlers still close it, with the
    // checkpoint that makes its changes durable. A conduit's work is done
    // when its entry point returns: open C streams are flushed, static
    // destructors do not run. (Sanitizer builds tear everything down
    // first, so that the leak check sees the whole child.)
    std::fflush(nullptr);  // the conduit's own C streams too
    std::quick_exit(0);
#else
    return 0;
#endif
}

// ---- host side ----

void installInterruptHandlers() {
    struct sigaction action = {};
    action.sa_handler = onHostInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() { return int(g_interrupt); }

ConduitOutcome runConduit(const ConduitRequest &request, const LogFunction &log, const ProgressFunction &progress) {
    ConduitOutcome outcome;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        outcome.failure = std::string("cannot create the conduit channel: ") + std::strerror(errno);
        return outcome;
    }
    // Every stream is flushed, so a forked child, which flushes all streams
    // as it ends, writes nothing of the host's a second time.
    std::fflush(nullptr);
    const pid_t host = ::getpid();
    // A host with one thread (as hotsync is) forks the child without
    // re-executing itself: the child starts with the libraries loaded and
    // saves an exec. With other threads only an exec is safe.
    const bool forkOnly = threadCount() == 1;
    pid_t child = ::fork();
    if (child < 0) {
        outcome.failure = std::string("cannot start the conduit process: ") + std::strerror(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return outcome;
    }
    if (child == 0) {
        ::close(pair[0]);
        if (!bindToParent(host)) _exit(127);
        if (forkOnly) {
            // The child never returns into the host's code nor runs the
            // host's exit handlers and destructors: it ends with quick_exit,
            // which closes the registry store.
            leaveHostBehind(pair[1]);
            int code = runChild(pair[1], host);
#if defined(__SANITIZE_ADDRESS__)
            __lsan_do_leak_check();  // quick_exit skips the one at exit
#endif
            std::fflush(nullptr);
            std::quick_exit(code);
        }
        int fd = ::fcntl(pair[1], F_DUPFD, 3);  // above stdio, without close-on-exec
        std::string number = std::to_string(fd);
        std::string parent = std::to_string(host);
        char self[] = "hotsync";
        char sub[] = "__conduit-call";
        char *args[] = {self, sub, number.data(), parent.data(), nullptr};
        ::execv("/proc/self/exe", args);
        _exit(127);
    }
    ::close(pair[1]);
    int fd = pair[0];
    g_runningChild = child;
    // A signal that came while the child started is passed on now.
    if (g_interrupt != 0) ::kill(child, SIGINT);

    std::string q;
    append(q, uint8_t(request.call));
    appendText(q, request.library);
    appendText(q, request.handheldDir);
    append(q, request.properties);
    append(q, request.preferences);
    sendMessage(fd, 'Q', q);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    bool timedOut = false;
    std::string childError;
    for (;;) {
        char type = 0;
        std::string payload;
        int r = readMessage(fd, type, payload, request.timeoutSeconds > 0 ? &deadline : nullptr);
        if (r == 2) {
            timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        if (r != 0) break;
        size_t at = 0;
        if (type == 'L') {
            int32_t activity = 0;
            if (take(payload, at, activity) && log) log(payload.substr(at), activity);
        } else if (type == 'P') {
            if (progress) progress(payload);
        } else if (type == 'E') {
            childError = payload;
        } else if (type == 'I') {
            ConduitInfo &i = outcome.info;
            outcome.haveInfo = takeText(payload, at, i.name) && take(payload, at, i.version) &&
                               take(payload, at, i.hostInfoResult) && take(payload, at, i.toolkitResult) &&
                               take(payload, at, i.toolkitVersion) && take(payload, at, i.actionResult) &&
                               take(payload, at, i.defaultAction);
        } else if (type == 'R') {
            outcome.answered = take(payload, at, outcome.result) && take(payload, at, outcome.leftOpen) &&
                               take(payload, at, outcome.writeBack) && take(payload, at, outcome.preferences);
        }
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_runningChild = 0;
    if (timedOut) {
        outcome.answered = false;
        outcome.failure = "did not finish within " + std::to_string(request.timeoutSeconds) + " seconds and was stopped";
    } else if (!outcome.answered) {
        if (!childError.empty()) {
            outcome.failure = childError;
        } else if (WIFSIGNALED(status)) {
            int sig = WTERMSIG(status);
            outcome.failure = "crashed (signal " + std::to_string(sig) + ", " + strsignal(sig) + ")";
        } else {
            outcome.failure = "ended with exit code " + std::to_string(WEXITSTATUS(status)) + " without answering";
        }
    }
    return outcome;
}

}  // namespace corvane::hotsync
