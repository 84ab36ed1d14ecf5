/*
** The HotSync control client (HotSyncControl.h) and the pieces of the
** control channel it shares with `hotsync listen` (ControlChannel.h).
*/
#include "ControlChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "hotsync/HotSyncControl.h"

#ifdef CORVANE_HAVE_REGISTRY
#include "registry/Registry.h"
#endif

namespace corvane::hotsync {

namespace {

#ifdef CORVANE_HAVE_REGISTRY
constexpr const char *kPortKey = "Software\\U.S. Robotics\\Pilot Desktop\\HotSync";
constexpr const char *kPortValue = "Port";
#endif

// An unset variable and an empty one both come back as "", so callers need a single empty() test
// before trying their next choice.
std::string envOr(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

#ifndef CORVANE_HAVE_REGISTRY
// The first variable with a value wins. CORVANE_CONFIG_DIR is taken as it stands, while the other
// two get a corvane subdirectory appended. With none of them set the result is empty, which
// portFile() passes on.
std::string configDirectory() {
    std::string dir = envOr("CORVANE_CONFIG_DIR");
    if (!dir.empty()) return dir;
    std::string xdg = envOr("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg + "/corvane";
    std::string home = envOr("HOME");
    return home.empty() ? "" : home + "/.config/corvane";
}

std::string portFile() {
    std::string dir = configDirectory();
    return dir.empty() ? "" : dir + "/hotsync/port";
}
#endif

bool checkDirectory(const std::string &dir, std::string &error) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test below even when
    // it points to a suitable directory.
    if (::lstat(dir.c_str(), &st) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // The mask 077 covers every group and other permission bit: 0750 leaves 050 and is refused,
    // 0700 leaves 0 and passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = dir + ": must be a directory of this user that nobody else can enter (mode 0700)";
        return false;
    }
    return true;
}

// Creates each parent in turn, then the whole path: "/a/b" gives "/a" at the slash in position 2,
// then find returns npos and substr yields all of "/a/b". Existing entries are skipped through
// EEXIST.
bool mkdirs(const std::string &dir, mode_t mode) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string runtimeDirectory() {
    std::string dir = envOr("CORVANE_RUNTIME_DIR");
    if (!dir.empty()) return dir;
    std::string xdg = envOr("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg + "/corvane";
    return "/tmp/corvane-" + std::to_string(::getuid());
}

// Parents are made only when the plain mkdir reports ENOENT. A directory that already existed
// still has to pass checkDirectory, since mkdir says nothing about its owner or mode.
bool ensureRuntimeDirectory(std::string &dir, std::string &error) {
    dir = runtimeDirectory();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT || !mkdirs(dir, 0700)) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return checkDirectory(dir, error);
}

// Unlike ensureRuntimeDirectory this creates nothing, so merely asking for a listener or a lock
// leaves no directory behind.
bool runtimeDirectoryUsable(std::string &dir) {
    dir = runtimeDirectory();
    std::string ignored;
    return checkDirectory(dir, ignored);
}

// Sends one line and takes the answer up to its first newline, which is stripped. False covers
// every way of getting no complete answer, from an unusable directory to a time-out; reply is
// meaningful only when true is returned.
bool controlRequest(const std::string &request, std::string &reply) {
    std::string dir;
    if (!runtimeDirectoryUsable(dir)) return false;
    std::string path = dir + "/" + kControlSocketName;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The three seconds bound each blocking send or receive separately, not the exchange as a
    // whole.
    struct timeval tv = {3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    std::string line = request + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // program that called this library.
    if (ok) ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    reply.clear();
    while (ok) {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, size_t(n));
        // A stream may deliver the line in pieces, so reading goes on until a newline shows up.
        // The size limit stops a peer that never sends one.
        if (reply.find('\n') != std::string::npos || reply.size() > 4096) break;
    }
    ::close(fd);
    size_t nl = reply.find('\n');
    // A time-out or early end of stream leaves ok true, so the absent newline is what marks the
    // reply as incomplete.
    if (!ok || nl == std::string::npos) return false;
    reply.resize(nl);
    return true;
}

// Accepts a bare device name or an absolute path: "ttyUSB0" and "/dev/ttyUSB0" pass, "pts/3" fails
// because it has a slash but does not start with one. Control characters are barred, so a name
// always fits on one line of the port file.
bool validPortName(const std::string &port) {
    if (port.empty() || port.size() >= HOTSYNC_PORT_NAME_SIZE) return false;
    for (unsigned char c : port)
        if (c <= 0x20 || c >= 0x7F) return false;
    if (port.find("..") != std::string::npos) return false;
    if (port.find('/') != std::string::npos && port[0] != '/') return false;
    return port != "/";
}

std::string portDevicePath(const std::string &port) { return port[0] == '/' ? port : "/dev/" + port; }

// What was stored is validated again, and a missing, unreadable or invalid entry gives the default
// port.
std::string storedPort() {
#ifdef CORVANE_HAVE_REGISTRY
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, kPortKey, REG_ACCESS_READ, &key) == REG_OK) {
        char *text = nullptr;
        int32_t r = RegistryReadText(key, kPortValue, HOTSYNC_PORT_NAME_SIZE, &text);
        RegistryCloseKey(key);
        std::string port = r == REG_OK && text != nullptr ? text : "";
        std::free(text);
        if (validPortName(port)) return port;
    }
#else
    std::string path = portFile();
    if (FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "re")) {
        char buf[64] = {};
        bool got = std::fgets(buf, sizeof buf, f) != nullptr;
        std::fclose(f);
        std::string port = got ? buf : "";
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
        if (validPortName(port)) return port;
    }
#endif
    return HOTSYNC_DEFAULT_PORT;
}

bool storePort(const std::string &port, std::string &error) {
    if (!validPortName(port)) {
        error = "not a port name: \"" + port + "\" (a device such as /dev/ttyUSB0 or ttyUSB0, at most 15 bytes)";
        return false;
    }
#ifdef CORVANE_HAVE_REGISTRY
    RegistryKey *key = nullptr;
    int32_t r = RegistryCreateKey(HKEY_CURRENT_USER, kPortKey, &key, nullptr);
    if (r == REG_OK) r = RegistryWriteText(key, kPortValue, port.c_str());
    RegistryCloseKey(key);
    if (r != REG_OK) {
        error = "the registry store refused the port (error " + std::to_string(r) + ")";
        return false;
    }
    return true;
#else
    std::string path = portFile();
    // portFile() always ends in "/hotsync/port", so cutting at the last slash leaves the directory
    // to create.
    if (path.empty() || !mkdirs(path.substr(0, path.rfind('/')), 0700)) {
        error = "no configuration directory for the port";
        return false;
    }
    // The new text is written and synced under a temporary name, then renamed over the old file,
    // so a reader finds either the old port or the new one, never half a line.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string line = port + "\n";
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) error = path + ": " + std::strerror(errno);
    return ok;
#endif
}

bool synchronisationRunning() {
    std::string dir;
    if (!runtimeDirectoryUsable(dir)) return false;
    int fd = ::open((dir + "/" + kSyncLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A shared lock is refused only while someone holds the exclusive one. If it is granted,
    // closing the descriptor gives it up again at once.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace corvane::hotsync

using namespace corvane::hotsync;

extern "C" {

// *length is the buffer's capacity on entry. For "ttyS0", a capacity of 5 returns TOO_SMALL with
// *length 6, terminator included; a capacity of 6 succeeds with *length 5, terminator excluded.
int32_t HotSyncGetPort(int32_t reserved, char *buffer, int32_t *length) {
    if (buffer == nullptr || length == nullptr || *length <= 0) return HOTSYNC_CONTROL_ERR_BAD_ARGUMENT;
    try {
        std::string port = storedPort();
        if (int32_t(port.size()) + 1 > *length) {
            *length = int32_t(port.size()) + 1;
            return HOTSYNC_CONTROL_ERR_TOO_SMALL;
        }
        std::memcpy(buffer, port.c_str(), port.size() + 1);
        *length = int32_t(port.size());
        return HOTSYNC_CONTROL_OK;
    } catch (...) {
        // C callers cannot handle C++ exceptions, so a failed allocation, for instance, becomes an
        // error code here.
        return HOTSYNC_CONTROL_ERR_FAILED;
    }
}

int32_t HotSyncSetPort(int32_t reserved, const char *port) {
    if (port == nullptr) return HOTSYNC_CONTROL_ERR_BAD_ARGUMENT;
    try {
        // An overlong name is cut at HOTSYNC_PORT_NAME_SIZE bytes, which validPortName still
        // rejects as too long, so no shortened name is ever stored.
        std::string p(port, strnlen(port, HOTSYNC_PORT_NAME_SIZE));
        if (!validPortName(p)) return HOTSYNC_CONTROL_ERR_BAD_ARGUMENT;
        std::string error;
        if (!storePort(p, error)) return HOTSYNC_CONTROL_ERR_FAILED;
        std::string reply;
        controlRequest(kRequestPortChanged, reply);  // no listener: nothing to tell
        return HOTSYNC_CONTROL_OK;
    } catch (...) {
        return HOTSYNC_CONTROL_ERR_FAILED;
    }
}

// No listener is a valid answer here: *running becomes 0 and the call succeeds, whereas
// HotSyncCheckReady reports NOT_RUNNING.
int32_t HotSyncIsRunning(int32_t reserved, int32_t *running) {
    if (running == nullptr) return HOTSYNC_CONTROL_ERR_BAD_ARGUMENT;
    try {
        std::string reply;
        *running = controlRequest(kRequestPing, reply) && reply == "OK" ? 1 : 0;
        return HOTSYNC_CONTROL_OK;
    } catch (...) {
        return HOTSYNC_CONTROL_ERR_FAILED;
    }
}

int32_t HotSyncCheckReady(void) {
    try {
        std::string reply;
        if (!controlRequest(kRequestReady, reply)) return HOTSYNC_CONTROL_ERR_NOT_RUNNING;
        return reply == "OK" ? HOTSYNC_CONTROL_OK : HOTSYNC_CONTROL_ERR_FAILED;
    } catch (...) {
        return HOTSYNC_CONTROL_ERR_FAILED;
    }
}

int32_t HotSyncGetState(int32_t *state) {
    if (state == nullptr) return HOTSYNC_CONTROL_ERR_BAD_ARGUMENT;
    try {
        std::string reply;
        if (!controlRequest(kRequestState, reply)) return HOTSYNC_CONTROL_ERR_NOT_RUNNING;
        // At least one character must follow "OK ", so "OK 2" yields 2 and a bare "OK" fails.
        // *state is left untouched on failure.
        if (reply.size() < 4 || reply.compare(0, 3, "OK ") != 0) return HOTSYNC_CONTROL_ERR_FAILED;
        *state = std::atoi(reply.c_str() + 3);
        return HOTSYNC_CONTROL_OK;
    } catch (...) {
        return HOTSYNC_CONTROL_ERR_FAILED;
    }
}

int32_t HotSyncSetListening(int32_t reserved, int32_t listen) {
    if (listen != 0 && listen != 1) return HOTSYNC_CONTROL_ERR_BAD_ARGUMENT;
    try {
        std::string reply;
        if (!controlRequest(listen ? kRequestListenOn : kRequestListenOff, reply))
            return HOTSYNC_CONTROL_ERR_NOT_RUNNING;
        // NOT_RUNNING means no complete reply came; FAILED means the listener answered with
        // something other than OK.
        return reply == "OK" ? HOTSYNC_CONTROL_OK : HOTSYNC_CONTROL_ERR_FAILED;
    } catch (...) {
        return HOTSYNC_CONTROL_ERR_FAILED;
    }
}

}  // extern "C"
