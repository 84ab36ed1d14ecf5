/*
** hotsync: the HotSync host. It keeps the desktop's HotSync users (with the
** Palm desktop's user file and registry key), registers conduit libraries,
** synchronises a user's handheld with every registered conduit, lets a
** conduit change its HotSync action, works with handheld directories, and
** in its listening mode holds the connection port and answers the control
** calls of port switchers.
**
** Every command prints what it did; errors go to stderr with exit code 1,
** bad usage with exit code 2 (see HostState.h).
*/
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ConduitRunner.h"
#include "corvane/CommandLine.h"
#include "corvane/InstallLayout.h"
#include "files/RegularFile.h"
#include "ControlChannel.h"
#include "HostState.h"
#include "Listener.h"
#include "handheld/Handheld.h"
#include "hotsync/Conduit.h"
#include "hotsync/HotSyncControl.h"
#include "hotsync/HotSyncLog.h"

#ifdef CORVANE_HAVE_PALMDESKTOP
#include "palmdesktop/PalmDesktop.h"
#endif
#ifdef CORVANE_HAVE_REGISTRY
#include "registry/Registry.h"
#endif

using namespace corvane;
using namespace corvane::hotsync;

namespace {

// What the command line gave the chosen command (each command binds the
// options it takes).
struct Args {
    // One vector serves whichever command runs, since a run has a single command. What the words
    // mean is settled by that command, which also checks how many there are.
    std::vector<std::string> words;  // the arguments in order
    // An empty optional means "not given", which differs from an empty value: initHandheld()
    // leaves a stored setting alone in the first case. Numbers and versions stay text so that the
    // command can answer a bad one with a usage error.
    std::optional<std::string> rom, free, user, product, dir, file, timeout, handheld, action, lines, port;
    bool deleteFiles = false, replace = false, once = false, asDefault = false;
};

// The command being run, for its usage in error messages.
const CLI::App *currentCommand = nullptr;

// Needs currentCommand to be set, which main() does after parsing and before it runs an action.
// Commands return this value directly as their exit code.
int usage(const std::string &message) { return corvane::cli::usageError(*currentCommand, message); }

// Returns the failure code so that a caller can print and leave in one statement, "return
// fail(...)".
int fail(const std::string &message) {
    std::fprintf(stderr, "hotsync: %s\n", message.c_str());
    return kExitFailed;
}

// A leading minus is refused up front because strtoull() accepts "-1" and wraps it to the largest
// value. Unlike toInt() for the state file, this reads decimal only, so "010" is 10. The limit is
// inclusive: with max 86400, "86400" passes and "86401" does not. value may have been overwritten
// even when the result is false.
bool parseNumber(const std::string &text, unsigned long long max, unsigned long long &value) {
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value <= max;
}

// The low byte is the minor version and the rest the major one, both printed in decimal: 0x0102
// gives "1.2" and 0x0110 gives "1.16".
std::string versionText(uint32_t v) { return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF); }

// Fills a fixed-size field: a longer text is cut to size - 1 bytes without an error, and the field
// is terminated in either case. size must be the size of the array, not of a pointer to it.
void copyText(char *dest, size_t size, const std::string &text) { std::snprintf(dest, size, "%s", text.c_str()); }

// ---- users ----

struct DesktopUser {
    // cmdSync() hands both forms of the directory to a conduit: relative becomes localName and
    // directory becomes pathName.
    std::string name;
    std::string relative;  // in users.dat
    std::string directory;  // full path
};

#ifdef CORVANE_HAVE_PALMDESKTOP
std::string palmError(int32_t code) {
    switch (code) {
    case PALM_ERR_INVALID: return "not a valid user name (1 to 127 bytes, no control characters)";
    case PALM_ERR_EXISTS: return "a user of that name exists";
    case PALM_ERR_NOT_FOUND: return "no such user";
    case PALM_ERR_IO: return "the Palm desktop directory could not be written";
    case PALM_ERR_CORRUPT: return "\"users.dat\" is damaged";
    case PALM_ERR_NO_MEMORY: return "out of memory";
    }
    // A code without a text of its own is still shown by its number, so an error is not lost from
    // the message.
    return "error " + std::to_string(code);
}

// Copies the library's user array into strings of its own and then releases it, so the results do
// not depend on library memory. Entries are appended to out without clearing it; the callers here
// pass an empty vector.
bool listUsers(std::vector<DesktopUser> &out, std::string &error) {
    PalmDesktopUser *users = nullptr;
    int32_t count = 0;
    int32_t r = PalmDesktopListUsers(&users, &count);
    if (r != PALM_OK) {
        error = "cannot read the HotSync users: " + palmError(r);
        return false;
    }
    char *desktop = PalmDesktopGetDirectory();
    for (int32_t i = 0; i < count; ++i) {
        DesktopUser u{users[i].name, users[i].directory, ""};
        char *full = PalmDesktopGetUserDirectory(users[i].name);
        // When the library gives no full path, it is put together from the desktop directory and
        // the relative name. If both are null the directory stays empty, but the user is still
        // listed.
        u.directory = full != nullptr ? full : (desktop != nullptr ? std::string(desktop) + "/" + u.relative : "");
        std::free(full);
        out.push_back(u);
    }
    std::free(desktop);
    PalmDesktopFreeUsers(users, count);
    return true;
}
#else
// Same signature as the real function, so the callers compile unchanged in both kinds of build and
// report this message at run time.
bool listUsers(std::vector<DesktopUser> &, std::string &error) {
    error = "this build has no Palm desktop stand-in";
    return false;
}
#endif

// Names are compared byte for byte, so upper and lower case differ. user is assigned only on
// success; on failure error tells an unreadable user list from an unknown name.
bool findUser(const std::string &name, DesktopUser &user, std::string &error) {
    std::vector<DesktopUser> users;
    if (!listUsers(users, error)) return false;
    for (const DesktopUser &u : users) {
        if (u.name == name) {
            user = u;
            return true;
        }
    }
    error = "no HotSync user \"" + name + "\" (see \"hotsync users list\")";
    return false;
}

std::string selfPath() {
    char buf[PATH_MAX];
    // readlink() does not terminate its result. One byte of the buffer is held back for the zero
    // written at buf[n] below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

// The user library to install into the desktop directory: where the
// installation keeps it, else where the build left it (relative paths).
std::string userLibraryPath() {
#ifndef CORVANE_INSTAIDE_BUILD_PATH
#define CORVANE_INSTAIDE_BUILD_PATH ""
#endif
    return layout::findFromExecutable(
        {CORVANE_LAYOUT_BIN_TO_PKGLIB "/" CORVANE_USER_LIBRARY_FILE, CORVANE_INSTAIDE_BUILD_PATH});
}

// Serves both "users add" and "handheld init": it starts from the stored description, or from the
// defaults when none can be read, lays the given options over it and writes it back. An option
// that is absent keeps its value, so "init ann --rom 4.1" on an existing handheld changes the ROM
// version and leaves the free storage as it was.
bool initHandheld(const std::string &dir, const std::optional<std::string> &user, const std::optional<std::string> &rom,
                  const std::optional<std::string> &free, const std::optional<std::string> &product, bool &created,
                  std::string &error) {
    handheld::DeviceDescription device;
    std::string ignored;
    // created really says that no description could be read, so it is also true for a directory
    // that exists without one. The reason is dropped, because here it leads to a new description
    // and not to an error.
    created = !handheld::readDeviceDescription(dir, device, ignored);
    if (created) device = handheld::DeviceDescription();
    if (user) device.user = *user;
    if (rom && !handheld::parseRomVersion(*rom, device.romVersion)) {
        error = "not a ROM version: " + *rom + " (for example 3.5 or 0x03050000)";
        return false;
    }
    unsigned long long bytes = 0;
    if (free) {
        // The limit is the largest value that fits the 32-bit freeStorage field, so the cast below
        // loses nothing.
        if (!parseNumber(*free, 0xFFFFFFFFull, bytes)) {
            error = "not a number of bytes: " + *free;
            return false;
        }
        device.freeStorage = uint32_t(bytes);
    }
    // A longer product text is shortened to 127 bytes without a message: one of 130 bytes loses
    // its last three.
    if (product) device.productId = product->substr(0, 127);
    // The directory has to exist before the description is written into it; when it cannot be
    // made, the write is not tried and error holds the first problem.
    return handheld::ensureDirectory(dir, error) && handheld::writeDeviceDescription(dir, device, error);
}

// Checks --rom and --free before anything is changed, so a bad value is a
// usage error that leaves no half-made user or handheld behind.
bool checkDeviceOptions(const std::optional<std::string> &rom, const std::optional<std::string> &free,
                        std::string &error) {
    // Both values are parsed into locals and dropped, since only the verdict matters here.
    // initHandheld() parses them again, so a change to the accepted forms or limits has to be made
    // in both places.
    uint32_t version = 0;
    unsigned long long bytes = 0;
    if (rom && !handheld::parseRomVersion(*rom, version)) {
        error = "not a ROM version: " + *rom + " (for example 3.5 or 0x03050000)";
        return false;
    }
    if (free && !parseNumber(*free, 0xFFFFFFFFull, bytes)) {
        error = "not a number of bytes: " + *free;
        return false;
    }
    return true;
}

int cmdUsers(const std::string &sub, const Args &a) {
    const std::vector<std::string> &args = a.words;
    std::string error;
    if (sub == "list") {
        std::vector<DesktopUser> users;
        if (!listUsers(users, error)) return fail(error);
        if (users.empty()) std::printf("no HotSync users\n");
        for (const DesktopUser &u : users) {
            std::string hh = handheldDirectoryFor(u.name);
            // Looks for the description file and not just for the directory, so a directory
            // without one is shown as "(none)".
            bool has = ::access((hh + "/" + handheld::kDeviceFileName).c_str(), F_OK) == 0;
            std::printf("%s\n  directory: %s\n  handheld:  %s%s\n", u.name.c_str(), u.directory.c_str(), hh.c_str(),
                        has ? "" : " (none)");
        }
        return kExitOk;
    }
#ifdef CORVANE_HAVE_PALMDESKTOP
    if (sub == "add") {
        const std::optional<std::string> &rom = a.rom, &free = a.free;
        if (args.size() != 1) return usage("users add needs exactly one NAME");
        // Has to come before PalmDesktopInstall(), which already changes things on disk.
        if (!checkDeviceOptions(rom, free, error)) return usage(error);
        const std::string &name = args[0];
        std::string self = selfPath();
        std::string library = userLibraryPath();
        // A path that could not be found out is passed as a null pointer rather than as an empty
        // string.
        int32_t r = PalmDesktopInstall(self.empty() ? nullptr : self.c_str(), library.empty() ? nullptr : library.c_str());
        if (r != PALM_OK) return fail("cannot set up the Palm desktop: " + palmError(r));
#ifdef CORVANE_HAVE_REGISTRY
        // The installation flag the desktop layer reads before listing the
        // HotSync users as devices.
        RegistryKey *key = nullptr;
        r = RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr);
        // The value is written only if the key could be created, so r keeps the first failure. The
        // result of closing the key is not taken into r, and the message below reports what went
        // wrong before it.
        if (r == REG_OK) r = RegistryWriteDword(key, "PalmInstalled", 1);
        RegistryCloseKey(key);
        if (r != REG_OK) return fail("cannot record the Palm desktop in the registry (error " + std::to_string(r) + ")");
#endif
        char *dir = nullptr;
        r = PalmDesktopAddUser(name.c_str(), &dir);
        // The path is copied into a string before the library's buffer is freed. dir starts as
        // null, so both lines also work when the call fails without setting it.
        std::string userDir = dir != nullptr ? dir : "";
        std::free(dir);
        if (r != PALM_OK) return fail("cannot add user \"" + name + "\": " + palmError(r));
        std::string hh = handheldDirectoryFor(name);
        bool created = false;
        // The user exists by now and is not taken back when this step fails, which is why the
        // message says that it was added. No product is passed, so a product id already stored in
        // a kept handheld survives.
        if (!initHandheld(hh, name, rom, free, std::nullopt, created, error))
            return fail("user \"" + name + "\" added, but its handheld could not be made: " + error);
        // "(kept)" marks a handheld whose description was already there, for example after "users
        // remove" without --delete-files. Its databases are not touched, and its description now
        // names this user.
        std::printf("added HotSync user \"%s\"\n  directory: %s\n  handheld:  %s%s\n", name.c_str(), userDir.c_str(),
                    hh.c_str(), created ? "" : " (kept)");
        return kExitOk;
    }
    if (sub == "remove") {
        bool deleteFiles = a.deleteFiles;
        if (args.size() != 1) return usage("users remove needs exactly one NAME");
        const std::string &name = args[0];
        // The desktop entry goes first: if that fails, the command ends with the handheld and the
        // stored choices still in place.
        int32_t r = PalmDesktopRemoveUser(name.c_str(), deleteFiles ? 1 : 0);
        if (r != PALM_OK) return fail("cannot remove user \"" + name + "\": " + palmError(r));
        std::string hh = handheldDirectoryFor(name);
        if (deleteFiles) {
            std::error_code ec;
            std::filesystem::remove_all(hh, ec);
        }
        StateTransaction t;
        if (t.begin(error)) {
            // Choices are stored by user name, so one left behind would apply to a later user of
            // the same name.
            std::erase_if(t.state.actions, [&](const ActionChoice &a) { return a.user == name; });
            t.commit(error);
        }
        std::printf("removed HotSync user \"%s\"%s\n", name.c_str(),
                    deleteFiles ? " and its files" : "; its directory and handheld stay on disk");
        return kExitOk;
    }
#else
    if (sub == "add" || sub == "remove") return fail("this build has no Palm desktop stand-in");
#endif
    return usage("unknown users command: " + sub);
}

// ---- conduits ----

std::string describeInfo(const ConduitInfo &i) {
    return "\"" + i.name + "\" version " + versionText(i.version) + ", default action " + actionName(i.defaultAction);
}

int cmdConduits(const std::string &sub, const Args &a) {
    const std::vector<std::string> &args = a.words;
    std::string error;
    if (sub == "register") {
        if (args.size() != 1) return usage("conduits register needs exactly one LIBRARY");
        char real[PATH_MAX];
        // The absolute path is what gets stored, since later synchronisations may start in another
        // working directory, where a relative path would lead elsewhere. The buffer of PATH_MAX
        // bytes is the size realpath() asks for.
        if (::realpath(args[0].c_str(), real) == nullptr) return fail(args[0] + ": " + std::strerror(errno));
        ConduitRequest request;
        request.call = ConduitCall::Info;
        request.library = real;
        // Asking for the information runs the library's code, so it gets 30 seconds. The call is
        // made before the transaction begins: a slow library does not keep other commands waiting
        // for the state lock.
        request.timeoutSeconds = 30;
        ConduitOutcome out = runConduit(request, nullptr, nullptr);
        // Two things must hold: the call came back with an answer, and the answer carries the
        // information. Without a name there would be no key to register the conduit under, so that
        // is checked next.
        if (!out.answered || !out.haveInfo) return fail("cannot register " + std::string(real) + ": " + out.failure);
        if (out.info.name.empty()) return fail(std::string(real) + " gives no conduit name");
        StateTransaction t;
        if (!t.begin(error)) return fail(error);
        bool replaced = false;
        for (ConduitRegistration &c : t.state.conduits) {
            if (c.name == out.info.name) {
                // An existing registration is overwritten in its place, so the conduit keeps its
                // position in the order cmdSync() runs them. The users' choices refer to it by
                // name and stay valid.
                c = {out.info.name, real, out.info.version, out.info.defaultAction};
                replaced = true;
            }
        }
        if (!replaced) t.state.conduits.push_back({out.info.name, real, out.info.version, out.info.defaultAction});
        if (!t.commit(error)) return fail(error);
        std::printf("%s conduit %s\n  library: %s\n", replaced ? "re-registered" : "registered",
                    describeInfo(out.info).c_str(), real);
        return kExitOk;
    }
    if (sub == "list") {
        HostState state;
        if (!loadState(state, error)) return fail(error);
        if (state.conduits.empty()) std::printf("no conduits registered\n");
        for (const ConduitRegistration &c : state.conduits) {
            std::printf("%s  version %s, default action %s\n  library: %s\n", c.name.c_str(), versionText(c.version).c_str(),
                        actionName(c.defaultAction).c_str(), c.path.c_str());
            for (const ActionChoice &a : state.actions) {
                // Choices are stored in one list for all conduits, so each conduit picks out its
                // own by name.
                if (a.conduit != c.name) continue;
                // The pointer from c_str() belongs to a temporary string that lives until the end
                // of the whole printf() call, which is long enough. Moving it into a variable of
                // type const char * would leave it dangling.
                std::printf("  user \"%s\": %s%s\n", a.user.c_str(), actionName(a.permanent).c_str(),
                            a.once ? (", next synchronisation only: " + actionName(*a.once)).c_str() : "");
            }
        }
        return kExitOk;
    }
    if (sub == "remove") {
        if (args.size() != 1) return usage("conduits remove needs exactly one NAME");
        StateTransaction t;
        if (!t.begin(error)) return fail(error);
        // The size before erasing tells afterwards whether anything matched. An unknown name
        // returns without commit(), so the state file is not rewritten.
        size_t before = t.state.conduits.size();
        std::erase_if(t.state.conduits, [&](const ConduitRegistration &c) { return c.name == args[0]; });
        if (t.state.conduits.size() == before) return fail("no conduit \"" + args[0] + "\" is registered");
        // The choices go together with the conduit. Otherwise a conduit registered later under the
        // same name would start with the actions chosen for this one.
        std::erase_if(t.state.actions, [&](const ActionChoice &a) { return a.conduit == args[0]; });
        if (!t.commit(error)) return fail(error);
        std::printf("removed conduit \"%s\"\n", args[0].c_str());
        return kExitOk;
    }
    return usage("unknown conduits command: " + sub);
}

// ---- sync ----

std::string activityLabel(int32_t activity) {
    switch (activity) {
    case HOTSYNC_LOG_STARTED: return "started";
    case HOTSYNC_LOG_OK: return "completed";
    case HOTSYNC_LOG_FAILED: return "failed";
    case HOTSYNC_LOG_MESSAGE: return "message";
    }
    // Unknown activity codes are logged by number, so a conduit using a code of its own still
    // leaves a readable entry.
    return "activity " + std::to_string(activity);
}

// Sends each line to the terminal and to the user's log file. The file is opened anew by
// appendLog() for every line, so what was logged stays in it even if this process ends early.
class RunLog {
public:
    explicit RunLog(std::string path) : path_(std::move(path)) {}
    void line(const std::string &who, const std::string &what) {
        std::string text = what;
        // Line breaks in a conduit's text become blanks: an entry must stay one line, since "log
        // --lines N" counts lines, and a text must not be able to pass for further entries.
        for (char &c : text)
            if (c == '\n' || c == '\r') c = ' ';
        std::string l = localTime(true) + "  [" + who + "] " + text + "\n";
        std::fputs(l.c_str(), stdout);
        std::fflush(stdout);
        std::string error;
        // A log that cannot be written does not stop the synchronisation. The complaint is printed
        // once, but later lines are still tried, so the log continues if the trouble goes away.
        if (!appendLog(path_, l, error) && !warned_) {
            std::fprintf(stderr, "hotsync: the HotSync log cannot be kept: %s\n", error.c_str());
            warned_ = true;
        }
    }
    void entry(const std::string &who, const std::string &text, int32_t activity) {
        // An entry without text shows the activity label alone, with no dangling colon:
        // "completed" rather than "completed: ".
        line(who, activityLabel(activity) + (text.empty() ? "" : ": " + text));
    }

private:
    std::string path_;
    bool warned_ = false;
};

// Checks the user and the handheld first, then takes the synchronisation lock, and only then reads
// the registrations and opens the log. The conduits run one after another in the order of
// registration; a failure is counted and the next one follows.
int cmdSync(const Args &a) {
    std::vector<std::string> args = a.words;
    std::string error;
    const std::optional<std::string> &timeout = a.timeout, &handheldOverride = a.handheld;
    // "now" has its special meaning only as the second of two words, so a user who is called "now"
    // can still be named: "sync now" means that user, and "sync now now" runs them regardless of
    // schedule.
    bool runAlways = args.size() == 2 && args[1] == "now";
    if (runAlways) args.pop_back();
    if (args.size() != 1) return usage("sync needs a USER (and optionally \"now\")");
    // Stays 0 when --timeout is absent, which by the option's help means no limit; "--timeout 0"
    // therefore asks for the same thing. The upper limit of 86400 seconds is one day.
    unsigned long long seconds = 0;
    if (timeout && !parseNumber(*timeout, 86400, seconds)) return usage("not a time-out in seconds: " + *timeout);
    const std::string &name = args[0];

    DesktopUser user;
    if (!findUser(name, user, error)) return fail(error);
    std::string hh = handheldOverride ? *handheldOverride : handheldDirectoryFor(name);
    handheld::DeviceDescription device;
    if (!handheld::readDeviceDescription(hh, device, error))
        return fail("no handheld for \"" + name + "\" at " + hh + " (make one with \"hotsync handheld init\"): " + error);
    // A handheld whose description names no user is accepted for everyone. The test matters above
    // all with --handheld, where the directory does not follow from the user's name.
    if (!device.user.empty() && device.user != name)
        return fail("the handheld at " + hh + " belongs to \"" + device.user + "\", not \"" + name + "\"");

    // One synchronisation at a time; a listening host reports it.
    std::string runtime;
    if (!ensureRuntimeDirectory(runtime, error)) return fail(error);
    // The file is only a carrier for the lock and stays behind afterwards. O_NOFOLLOW refuses a
    // symbolic link in its place, and O_CLOEXEC keeps the descriptor, and with it the lock, from
    // programs started by exec.
    int lock = ::open((runtime + "/" + kSyncLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return fail(runtime + ": " + std::strerror(errno));
    // Does not wait: a second run gives up at once with a message. The returns further down that
    // do not close the descriptor still free the lock, because the process ends with them.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return fail("another HotSync is running; try again when it has finished");
    }

    HostState state;
    // This copy is read once and used for the whole run, without holding the state lock. Conduits
    // registered or removed meanwhile count from the next synchronisation on.
    if (!loadState(state, error)) return fail(error);
    std::string logPath = hotsyncLogPath(user.directory);
    // Must be looked at before the first log line below, which creates the file. No log yet is
    // what marks a user's first synchronisation, and all conduits of this run get the same answer.
    bool firstSync = ::access(logPath.c_str(), F_OK) != 0;
    RunLog log(logPath);
    log.line("HotSync", "synchronisation of \"" + name + "\" started (handheld " + hh + ")");
    // Nothing to run is a failed synchronisation, not a finished one.
    if (state.conduits.empty()) {
        // The lines above have already started the log, so this failed attempt is recorded there
        // too. state.missing separates a registry that was never written from one whose conduits
        // were all removed.
        log.line("HotSync", std::string("no conduits are registered") +
                                (state.missing ? " (there is no conduit registry yet)" : "") +
                                ": register one with \"hotsync conduits register LIBRARY\"");
        ::close(lock);
        return kExitFailed;
    }

    // From here a Ctrl-C or SIGTERM asks the running conduit to cancel.
    installInterruptHandlers();
    int failed = 0, run = 0;
    for (const ConduitRegistration &c : state.conduits) {
        // Tested before each start, so run counts the conduits that were really begun, including
        // one that was then interrupted.
        if (interruptSignal() != 0) break;
        ++run;
        ConduitRequest request;
        request.call = ConduitCall::Sync;
        request.library = c.path;
        request.handheldDir = hh;
        request.timeoutSeconds = int(seconds);
        HotSyncProperties &p = request.properties;
        // The action is passed on and not acted upon here: a conduit set to do nothing is still
        // called and told so.
        p.action = state.effectiveAction(name, c);
        copyText(p.localName, sizeof p.localName, user.relative);
        copyText(p.pathName, sizeof p.pathName, user.directory);
        copyText(p.userName, sizeof p.userName, name);
        copyText(p.handheldPath, sizeof p.handheldPath, hh);
        p.size = sizeof p;
        p.firstSync = firstSync ? 1 : 0;
        p.runAlways = runAlways ? 1 : 0;

        // A conduit may report success and still have logged a failure
        // (a server that could not be synchronised): the HotSync failed.
        bool loggedFailure = false;
        // The callbacks hold references to loggedFailure, log and c, which belong to this turn of
        // the loop. They must not be called once runConduit() has returned.
        ConduitOutcome out = runConduit(
            request,
            [&](const std::string &text, int32_t activity) {
                if (activity == HOTSYNC_LOG_FAILED) loggedFailure = true;
                log.entry(c.name, text, activity);
            },
            [&](const std::string &text) { std::printf("  %s: %s\n", c.name.c_str(), text.c_str()); });

        // A choice for the next synchronisation only is used up now.
        StateTransaction t;
        // Reads the state again under its lock instead of saving the copy from the start, which
        // could undo changes made while the conduit ran. The lock is taken only now, so
        // "configure" is not held up by a long run. The one-time choice goes whatever the outcome:
        // with "synchronize" as permanent and "do nothing" as one-time action, this run passes the
        // second and the next run the first.
        if (t.begin(error)) {
            if (ActionChoice *a = t.state.choice(name, c.name); a != nullptr && a->once) {
                a->once.reset();
                t.commit(error);
            }
        }
        // The cases exclude each other, so a conduit adds at most one to failed. out.result is
        // looked at only when there was an answer, and a logged failure counts only if the conduit
        // itself reported success.
        if (!out.answered) {
            log.line("HotSync", c.name + " " + out.failure);
            ++failed;
        } else if (out.result != HOTSYNC_CONDUIT_OK) {
            char code[16];
            // The cast shows a negative result as its bit pattern, so -1 reads 0xFFFFFFFF. That is
            // ten characters and a terminator, which fits into code.
            std::snprintf(code, sizeof code, "0x%X", unsigned(out.result));
            log.line("HotSync", c.name + " reported a failure (" + code + ")");
            ++failed;
        } else if (loggedFailure) {
            log.line("HotSync", c.name + " finished with errors (see the failures above)");
            ++failed;
        }
        if (out.answered && out.leftOpen > 0)
            log.line("HotSync", c.name + " left " + std::to_string(out.leftOpen) +
                                    " database(s) open; they were closed and written back" +
                                    (out.writeBack != HOTSYNC_OK ? " with errors" : ""));
    }
    int signal = interruptSignal();
    if (signal != 0) {
        // With five conduits and an interrupt during the second, run is 2 and three are reported
        // as not run. run cannot exceed the number of conduits, so the subtraction does not wrap.
        size_t skipped = state.conduits.size() - size_t(run);
        log.line("HotSync", std::string("interrupted by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                ": the running conduit was asked to cancel" +
                                (skipped > 0 ? "; " + std::to_string(skipped) + " conduit(s) not run" : ""));
    }
    log.line("HotSync", "synchronisation " + std::string(signal != 0 ? "interrupted" : "finished") + ": " +
                            std::to_string(run) + " conduit(s), " + std::to_string(failed) + " failed");
    ::close(lock);
    // Follows the shell's convention for a process ended by a signal: SIGINT is 2 and gives 130,
    // SIGTERM is 15 and gives 143. It comes before the count of failures, so an interrupted run is
    // told from a failed one.
    if (signal != 0) return 128 + signal;
    return failed == 0 ? kExitOk : kExitFailed;
}

// ---- configure ----

int keepChoice(const ConduitRegistration &conduit, const std::string &userName, int32_t duration,
               int32_t action);

// Both ways of choosing end in keepChoice(): --action goes there directly, while without it the
// conduit's window is shown and its answer checked first. The option checks come before the state
// is read, so bad usage is reported even when the state file is damaged.
int cmdConfigure(const Args &a) {
    const std::vector<std::string> &args = a.words;
    std::string error;
    const std::optional<std::string> &userName = a.user, &actionText = a.action;
    bool once = a.once, asDefault = a.asDefault;
    if (args.size() != 1) return usage("configure needs exactly one CONDUIT");
    if (once && asDefault) return usage("--once and --default exclude each other");
    if ((once || asDefault) && !actionText) return usage("--once and --default go with --action");
    // The starting value has no effect by itself: chosenAction is used only with --action, and
    // that sets it or ends in a usage error.
    int32_t chosenAction = HOTSYNC_ACTION_SYNCHRONIZE;
    if (actionText) {
        if (*actionText == "synchronize" || *actionText == "synchronise")
            chosenAction = HOTSYNC_ACTION_SYNCHRONIZE;
        else if (*actionText == "nothing" || *actionText == "do-nothing")
            chosenAction = HOTSYNC_ACTION_DO_NOTHING;
        else
            return usage("not an action: \"" + *actionText + "\" (synchronize or nothing)");
    }
    HostState state;
    if (!loadState(state, error)) return fail(error);
    // Points into state, which therefore has to stay alive and unchanged for the rest of the
    // function. keepChoice() works on a state of its own and does not disturb it.
    const ConduitRegistration *conduit = state.conduit(args[0]);
    if (conduit == nullptr) return fail("no conduit \"" + args[0] + "\" is registered (see \"hotsync conduits list\")");
    std::vector<DesktopUser> users;
    if (!listUsers(users, error)) return fail(error);
    DesktopUser user;
    if (userName) {
        if (!findUser(*userName, user, error)) return fail(error);
    } else if (users.size() == 1) {
        // With a single user --user can be left out. With several, guessing could change the wrong
        // person's setting, so the command asks for a name.
        user = users[0];
    } else {
        return usage(users.empty() ? "there are no HotSync users" : "several HotSync users: name one with --user");
    }
    if (actionText) {
        // Chosen on the command line: kept as the conduit's window would.
        int32_t duration = once ? HOTSYNC_DURATION_NEXT_SYNC : HOTSYNC_DURATION_PERMANENT;
        return keepChoice(*conduit, user.name, duration, chosenAction);
    }
    // QT_QPA_PLATFORM counts as a display as well, since with Qt it can select a platform that
    // needs neither X11 nor Wayland, such as "offscreen".
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr)
        return fail("configure shows the conduit's window and needs a display (DISPLAY or WAYLAND_DISPLAY); "
                    "without one, choose with --action synchronize|nothing [--once]");

    // May be null, when the user has not chosen anything for this conduit; the lines below test
    // for that before they use it.
    ActionChoice *existing = state.choice(user.name, conduit->name);
    ConduitRequest request;
    request.call = ConduitCall::Configure;
    request.library = conduit->path;
    HotSyncConduitPreferences &prefs = request.preferences;
    prefs.size = sizeof prefs;
    copyText(prefs.userName, sizeof prefs.userName, user.name);
    copyText(prefs.pathName, sizeof prefs.pathName, user.directory);
    // The window starts with what the next synchronisation would do. For a user with permanent
    // "synchronize" and one-time "do nothing", that is duration "next synchronisation", action "do
    // nothing" and default action "synchronize".
    prefs.duration = existing != nullptr && existing->once ? HOTSYNC_DURATION_NEXT_SYNC : HOTSYNC_DURATION_PERMANENT;
    prefs.action = state.effectiveAction(user.name, *conduit);
    prefs.defaultAction = existing != nullptr ? existing->permanent : conduit->defaultAction;
    ConduitOutcome out = runConduit(request, nullptr, nullptr);
    if (!out.answered) return fail(conduit->name + " " + out.failure);
    const HotSyncConduitPreferences &got = out.preferences;
    // Closing the window without a change returns the values that were passed in. Nothing is
    // written then, so a user without an entry does not get one just by looking.
    if (got.duration == prefs.duration && got.action == prefs.action) {
        std::printf("%s for \"%s\": unchanged (%s)\n", conduit->name.c_str(), user.name.c_str(),
                    actionName(prefs.action).c_str());
        return kExitOk;
    }
    // The values come from the conduit's own code, so they are checked before they reach the state
    // file: one of the two known durations and no negative action.
    if ((got.duration != HOTSYNC_DURATION_PERMANENT && got.duration != HOTSYNC_DURATION_NEXT_SYNC) || got.action < 0)
        return fail(conduit->name + " returned an invalid choice (duration " + std::to_string(got.duration) +
                    ", action " + std::to_string(got.action) + ")");
    return keepChoice(*conduit, user.name, got.duration, got.action);
}

// Keeps a user's choice of action for a conduit: for the next
// synchronisation only, or as the default.
int keepChoice(const ConduitRegistration &conduit, const std::string &userName, int32_t duration,
               int32_t action) {
    std::string error;
    // The state is loaded again under the lock, because the caller's copy may be old by now, above
    // all after a window that stood open for a while.
    StateTransaction t;
    if (!t.begin(error)) return fail(error);
    ActionChoice *a = t.state.choice(userName, conduit.name);
    if (a == nullptr) {
        // A new entry takes the conduit's default as its permanent action. With the default
        // "synchronize" and "--action nothing --once", it holds "synchronize" and a one-time "do
        // nothing", so the user is back at the default after one run.
        t.state.actions.push_back({userName, conduit.name, conduit.defaultAction, std::nullopt});
        // Taken after push_back(), which may move the entries to new memory.
        a = &t.state.actions.back();
    }
    if (duration == HOTSYNC_DURATION_PERMANENT) {
        a->permanent = action;
        // A new permanent choice also drops a pending one-time one, which would otherwise still
        // win at the next synchronisation.
        a->once.reset();
    } else {
        a->once = action;
    }
    if (!t.commit(error)) return fail(error);
    std::printf("%s for \"%s\": %s, %s\n", conduit.name.c_str(), userName.c_str(), actionName(action).c_str(),
                duration == HOTSYNC_DURATION_PERMANENT ? "as the default" : "for the next synchronisation only");
    return kExitOk;
}

// ---- handheld ----

// The handheld a command works on: --dir DIR, else the first argument
// names a HotSync user, whose handheld it is.
bool takeTarget(const Args &a, std::vector<std::string> &args, std::string &dir, std::string &userName,
                std::string &error) {
    // With --dir the words stay as they are and userName stays empty; otherwise the first word is
    // taken out. Either way args then holds just the command's own arguments: "export ann DB
    // out.pdb" and "export --dir d DB out.pdb" both leave DB and out.pdb.
    if (a.dir) {
        dir = *a.dir;
        return true;
    }
    // A word starting with a dash is not taken as a user name; the message then asks for USER or
    // --dir.
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        error = "name a USER or give --dir DIR";
        return false;
    }
    userName = args[0];
    dir = handheldDirectoryFor(userName);
    args.erase(args.begin());
    return true;
}

bool requireHandheld(const std::string &dir, handheld::DeviceDescription &device, std::string &error) {
    if (handheld::readDeviceDescription(dir, device, error)) return true;
    // The reader's own message goes at the end, behind the directory and the advice, so the exact
    // cause stays visible. The right side is evaluated before the assignment, so error can be used
    // in its own new value.
    error = dir + " is not a handheld (no readable device.conf; see \"hotsync handheld init\"): " + error;
    return false;
}

// Left-over temporary files may be cleared only under the lock, since another process holding it
// could still be writing one. The caller owns the lock object and must keep it until its changes
// are done.
bool lockHandheld(const std::string &dir, handheld::HandheldLock &lock, std::string &error) {
    bool busy = false;
    if (!lock.acquire(dir, busy, error)) return false;
    handheld::removeStaleTemporaries(dir);
    return true;
}

bool readFileBytes(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return error = path + ": " + std::strerror(errno), false;
    // Comes before the file is opened, because opening a FIFO would wait for a writer. The size is
    // checked next, so an oversized file is refused before it is read into memory.
    if (!S_ISREG(st.st_mode)) return error = path + ": not a regular file", false;
    if (size_t(st.st_size) > handheld::kMaxFileSize) return error = path + ": too large for a handheld database", false;
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) return error = path + ": cannot be read", false;
    return true;
}

// "dump" and "init" come first because their needs differ: a dump can do without a handheld, and
// init must work before one exists. The other commands share the target, the argument checks and
// the test that the handheld is there, and what is left at the end is "delete".
int cmdHandheld(const std::string &sub, const Args &a) {
    std::vector<std::string> args = a.words;
    std::string error, dir, userName;

    if (sub == "dump") {
        const std::optional<std::string> &file = a.file;
        handheld::Database db;
        if (file) {
            // --file names the database completely, so a user, a database name or --dir next to it
            // would be ignored; it is refused instead.
            if (!args.empty() || a.dir) return usage("dump --file takes no other arguments");
            if (!handheld::readDatabaseFile(*file, db, error)) return fail(error);
        } else {
            if (!takeTarget(a, args, dir, userName, error)) return usage(error);
            if (args.size() != 1) return usage("dump needs one DATABASE");
            handheld::DeviceDescription device;
            if (!requireHandheld(dir, device, error)) return fail(error);
            std::string path = handheld::findDatabaseFile(dir, args[0], error);
            // An empty path has two causes: error is empty when the database simply is not there,
            // and filled when the search itself failed.
            if (path.empty()) return fail(error.empty() ? "no database \"" + args[0] + "\" in " + dir : error);
            if (!handheld::readDatabaseFile(path, db, error)) return fail(error);
        }
        std::fputs(handheld::dumpDatabase(db).c_str(), stdout);
        return kExitOk;
    }
    if (sub == "init") {
        // A copy and not a reference, unlike the other options, because the USER word may fill it
        // in below.
        std::optional<std::string> user = a.user;
        const std::optional<std::string> &rom = a.rom, &free = a.free, &product = a.product;
        if (!takeTarget(a, args, dir, userName, error)) return usage(error);
        if (!args.empty()) return usage("unexpected argument " + args[0]);
        if (!checkDeviceOptions(rom, free, error)) return usage(error);
        // An explicit --user wins over USER, so a handheld in one user's directory can be given to
        // another. With --dir alone neither is set, and initHandheld() keeps the user already
        // stored.
        if (!user && !userName.empty()) user = userName;
        bool created = false;
        if (!initHandheld(dir, user, rom, free, product, created, error)) return fail(error);
        handheld::DeviceDescription device;
        // Read back from the file, so the lines below show the complete result, with the settings
        // that were kept as well as those just given.
        handheld::readDeviceDescription(dir, device, error);
        std::printf("%s handheld %s\n  user: %s\n  ROM version: %s\n  free storage: %u bytes\n",
                    created ? "created" : "updated", dir.c_str(), device.user.c_str(),
                    handheld::romVersionText(device.romVersion).c_str(), device.freeStorage);
        return kExitOk;
    }
    bool replace = a.replace;
    if (!takeTarget(a, args, dir, userName, error)) return usage(error);
    // Bad usage is told as such before the handheld is looked at.
    if (sub == "inspect" && !args.empty()) return usage("unexpected argument " + args[0]);
    if (sub == "import" && args.empty()) return usage("import needs at least one FILE");
    // The counts checked here are what make args[0] and args[1] valid further down.
    if (sub == "export" && args.size() != 2) return usage("export needs DATABASE and FILE");
    if (sub == "delete" && args.size() != 1) return usage("delete needs one DATABASE");
    // Keeps the end of the function for "delete" alone: without this test an unknown command would
    // fall through and delete a database.
    if (sub != "inspect" && sub != "import" && sub != "export" && sub != "delete")
        return usage("unknown handheld command: " + sub);
    handheld::DeviceDescription device;
    if (!requireHandheld(dir, device, error)) return fail(error);

    if (sub == "inspect") {
        std::printf("handheld %s\n  user: %s\n  ROM version: %s\n  free storage: %u bytes\n  product id: %s\n",
                    dir.c_str(), device.user.c_str(), handheld::romVersionText(device.romVersion).c_str(),
                    device.freeStorage, device.productId.c_str());
        std::vector<handheld::DatabaseEntry> list = handheld::listDatabases(dir);
        std::printf("databases: %zu\n", list.size());
        int damaged = 0;
        for (const handheld::DatabaseEntry &e : list) {
            // For an entry that is not valid, only the file name and the error are used; the
            // header fields below are read for valid ones.
            if (!e.valid) {
                std::printf("  %s: DAMAGED: %s\n", e.fileName.c_str(), e.error.c_str());
                ++damaged;
                continue;
            }
            std::printf("  \"%s\"  %s %s/%s, %zu %s, %zu modified, %zu bytes%s\n", e.header.name.c_str(),
                        e.header.isResource() ? "resource" : "record", handheld::typeCodeText(e.header.type).c_str(),
                        handheld::typeCodeText(e.header.creator).c_str(), e.recordCount,
                        e.header.isResource() ? "resources" : "records", e.modifiedCount, e.fileSize,
                        e.canonical ? "" : ("  (file " + e.fileName + " is not named after it: not reachable)").c_str());
        }
        // A damaged database is a finding scripts must see.
        if (damaged > 0)
            return fail(std::to_string(damaged) + " damaged database file(s); export what can be read, then move "
                        "them aside or delete them with \"hotsync handheld delete\"");
        return kExitOk;
    }
    if (sub == "import") {
        handheld::HandheldLock lock;
        if (!lockHandheld(dir, lock, error)) return fail(error);
        // Each file stands by itself: a refused one is reported and counted, and the rest are
        // still imported. One failure is enough for a failing exit code, even though other files
        // went in.
        int failures = 0;
        for (const std::string &file : args) {
            std::vector<uint8_t> bytes;
            handheld::Database db;
            std::string why;
            // The whole file is parsed before anything is written, so a damaged one does not reach
            // the handheld. What gets stored later is the bytes as read, not a rebuilt copy.
            if (!readFileBytes(file, bytes, why) || !handheld::parseDatabase(bytes.data(), bytes.size(), db, why)) {
                std::fprintf(stderr, "hotsync: %s refused: %s\n", file.c_str(), why.c_str());
                ++failures;
                continue;
            }
            // Asked by name alone: a resource database also blocks a record database of the same
            // name, although their files are named differently.
            bool exists = handheld::databaseExists(dir, db.name);
            if (exists && !replace) {
                std::fprintf(stderr, "hotsync: %s: database \"%s\" exists (use --replace)\n", file.c_str(),
                             db.name.c_str());
                ++failures;
                continue;
            }
            std::string target = dir + "/" + handheld::databaseFileName(db.name, db.isResource());
            if (!handheld::writeFileAtomically(target, bytes, why)) {
                std::fprintf(stderr, "hotsync: %s\n", why.c_str());
                ++failures;
                continue;
            }
            // The new file has taken the old one's place; an old file of
            // the other kind goes only now, so a failed write loses nothing.
            if (exists) ::unlink((dir + "/" + handheld::databaseFileName(db.name, !db.isResource())).c_str());
            std::printf("imported \"%s\" (%zu %s) from %s\n", db.name.c_str(),
                        db.isResource() ? db.resources.size() : db.records.size(),
                        db.isResource() ? "resources" : "records", file.c_str());
        }
        return failures == 0 ? kExitOk : kExitFailed;
    }
    if (sub == "export") {
        // Takes no lock, unlike import and delete, since it only reads the handheld.
        std::string path = handheld::findDatabaseFile(dir, args[0], error);
        if (path.empty()) return fail(error.empty() ? "no database \"" + args[0] + "\" in " + dir : error);
        std::vector<uint8_t> bytes;
        handheld::Database db;
        if (!readFileBytes(path, bytes, error)) return fail(error);
        // The parsed form serves as a check and supplies the name for the message. The target
        // receives the original bytes.
        if (!handheld::parseDatabase(bytes.data(), bytes.size(), db, error)) return fail(path + ": " + error);
        if (!handheld::writeFileAtomically(args[1], bytes, error)) return fail(error);
        std::printf("exported \"%s\" to %s\n", db.name.c_str(), args[1].c_str());
        return kExitOk;
    }
    // delete
    handheld::HandheldLock lock;
    if (!lockHandheld(dir, lock, error)) return fail(error);
    // Results other than Ok all end as a failure, with error as the message; a database that does
    // not exist is thus not taken for a success.
    if (handheld::deleteDatabaseFile(dir, args[0], error) != handheld::StoreResult::Ok) return fail(error);
    std::printf("deleted \"%s\"\n", args[0].c_str());
    return kExitOk;
}

// ---- log, port, status, listen ----

int cmdLog(const Args &a) {
    const std::vector<std::string> &args = a.words;
    std::string error;
    const std::optional<std::string> &lines = a.lines;
    if (args.size() != 1) return usage("log needs one USER");
    unsigned long long n = 0;
    if (lines && !parseNumber(*lines, 1000000, n)) return usage("not a number of lines: " + *lines);
    DesktopUser user;
    if (!findUser(args[0], user, error)) return fail(error);
    const std::string logPath = hotsyncLogPath(user.directory);
    // Has to come before the stream is opened: a FIFO in the log's place would block the open
    // until something writes to it.
    if (RegularFileIsSpecial(logPath.c_str()))
        return fail(logPath + " " + RegularFileErrorText(EINVAL) + "; move it aside, the next HotSync starts a new log");
    std::ifstream in(logPath);
    // A missing log is normal before the first synchronisation, so the command succeeds.
    if (!in) {
        std::printf("no HotSync log for \"%s\" yet\n", args[0].c_str());
        return kExitOk;
    }
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) all.push_back(l);
    size_t from = lines && n < all.size() ? all.size() - n : 0;
    for (size_t i = from; i < all.size(); ++i) std::printf("%s\n", all[i].c_str());
    return kExitOk;
}

// A port must be a character device this user may open; a refusal is
// usually a missing membership of the dialout group.
bool checkPortDevice(const std::string &path, std::string &error) {
    // stat() follows symbolic links, so a link to a serial device passes as the device it leads
    // to.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno) + " (name a serial port that exists, such as /dev/ttyS0; "
                "a USB cradle's port appears when it is plugged in)";
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = path + " is not a character device (a serial port such as /dev/ttyS0 or /dev/ttyUSB0)";
        return false;
    }
    // A trial open, closed again at once. O_NONBLOCK keeps it from waiting for a carrier signal on
    // the line, and O_NOCTTY keeps the port from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Only a lack of permission is refused. Other errors, such as a port that is busy at the
    // moment, may pass by themselves, and the listening host tries again.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        error = path + ": permission denied; add yourself to the group that owns it (usually \"dialout\": "
                "sudo adduser $USER dialout, then log in again)";
        return false;
    }
    if (fd >= 0) ::close(fd);
    return true;
}

int cmdPort(const std::string &sub, const Args &a) {
    const std::vector<std::string> &args = a.words;
    // An empty sub stands for plain "hotsync port", which shows the port; the only other value
    // main() passes is "set".
    if (sub.empty()) {
        char buf[HOTSYNC_PORT_NAME_SIZE];
        int32_t len = sizeof buf;
        if (HotSyncGetPort(0, buf, &len) != HOTSYNC_CONTROL_OK) return fail("cannot read the port");
        std::printf("%s\n", buf);
        return kExitOk;
    }
    if (args.size() != 1) return usage("port set needs one PORT");
    const std::string &port = args[0];
    // The name is checked before a path is made from it, the device before the port is stored. A
    // refused port thus leaves the stored one as it was.
    if (!validPortName(port)) return usage("not a port name: \"" + port + "\"");
    std::string error;
    if (!checkPortDevice(portDevicePath(port), error)) return fail(error);
    if (HotSyncSetPort(0, port.c_str()) != HOTSYNC_CONTROL_OK) return fail("the port could not be stored");
    std::printf("port set to %s\n", port.c_str());
    return kExitOk;
}

int cmdStatus() {
    char port[HOTSYNC_PORT_NAME_SIZE] = {};
    int32_t len = sizeof port;
    HotSyncGetPort(0, port, &len);
    // The starting values are the answers for "not known": if a call fails without setting them,
    // the host counts as not running and the state prints as "unknown".
    int32_t running = 0, state = -1;
    HotSyncIsRunning(0, &running);
    if (!running) {
        std::printf("no host is listening\nport: %s\n", port);
        // Having no host is an answer and not an error message, but the exit code lets a script
        // test for it.
        return kExitFailed;
    }
    HotSyncGetState(&state);
    // Indexed by the state number, so the order must follow the values of the HOTSYNC_STATE
    // constants. The range test below guards the array against a number outside it.
    const char *names[] = {"listening", "synchronising", "suspended", "waiting for the port"};
    std::printf("host: listening mode running\nstate: %s\nport: %s\n",
                state >= 0 && state <= 3 ? names[state] : "unknown", port);
    return kExitOk;
}

int cmdListen(const Args &a) {
    std::string error;
    const std::optional<std::string> &port = a.port;
    // The port is stored first because the listener reads the stored port when it opens it. The
    // device itself is not tested as in "port set": the listener retries a port that cannot be
    // opened, so it may appear later.
    if (port) {
        if (!validPortName(*port)) return usage("not a port name: \"" + *port + "\"");
        if (!storePort(*port, error)) return fail(error);
    }
    return runListener();
}


// ---- the command line ----

const char *kDescription =
    "The HotSync host: keeps the HotSync users, runs the registered conduits\n"
    "against a user's handheld, and holds the connection port.";

const char *kFooter =
    "Run \"hotsync COMMAND --help\" for the details of a command.\n"
    "Locations: CORVANE_CONFIG_DIR, CORVANE_PALM_DIR, CORVANE_HANDHELD_DIR,\n"
    "CORVANE_RUNTIME_DIR (see docs/environment.md).\n"
    "Exit codes: 0 success, 1 failure, 2 bad usage.";

// Shown by "hotsync users --help". main() gives add, list and remove descriptions of their own
// with the same facts, so a change here has to be made there too.
const char *kUsersHelp =
    "add     makes NAME a HotSync user of the Palm desktop (its directory and\n"
    "        \"users.dat\" entry) and gives it a handheld directory, whose device\n"
    "        description gets the ROM version (default 3.5) and free storage.\n"
    "list    shows every user with its user directory and handheld.\n"
    "remove  takes NAME off the user list; its directories stay on disk unless\n"
    "        --delete-files is given.";

const char *kConduitsHelp =
    "register  loads the conduit shared library, asks it for its name, version\n"
    "          and information, and runs it at every HotSync from then on\n"
    "          (registering a name again replaces the library).\n"
    "list      shows the registered conduits and the actions users chose.\n"
    "remove    stops running the conduit named NAME.";

const char *kSyncHelp =
    "Synchronises USER's handheld: every registered conduit is called in turn\n"
    "with the action chosen for it (see \"hotsync configure\"). The log\n"
    "entries are shown as they arrive and kept in the HotSync log (\"hotsync\n"
    "log USER\"). A conduit that fails, crashes or runs past the time-out is\n"
    "reported and the next one follows; databases it did not close keep their\n"
    "previous contents. Ctrl-C (SIGINT) or SIGTERM asks the running conduit to\n"
    "cancel, logs \"interrupted\" and runs no further conduit; a second one\n"
    "stops the conduit at once.\n"
    "\n"
    "now  run even when a conduit's own schedule (the synchronisation\n"
    "     frequency) says it is not due";

// These numbers must agree with the returns of cmdSync(): 128 plus the signal number makes 130 and
// 143.
const char *kSyncFooter =
    "Exit codes: 0 every conduit succeeded (a run skipped as not due counts\n"
    "as success), 1 a conduit failed or logged a failure (a server that could\n"
    "not be synchronised), 2 bad usage, 130 or 143 interrupted by SIGINT or\n"
    "SIGTERM.";

const char *kConfigureHelp =
    "Changes the HotSync action of CONDUIT for USER (the only user when there\n"
    "is one) and keeps it: for the next synchronisation only, or as the\n"
    "default until it is changed again.\n"
    "\n"
    "Without --action the conduit's own window (\"Change HotSync Action\") asks;\n"
    "it needs a display (DISPLAY or WAYLAND_DISPLAY).";

const char *kHandheldHelp =
    "A handheld is a directory of Palm database files (.pdb, .prc) and its\n"
    "device description \"device.conf\". USER names the handheld of that HotSync\n"
    "user (in CORVANE_HANDHELD_DIR); --dir names a handheld directory.";

const char *kPortHelp =
    "Shows or sets the connection port the host listens on: a device path\n"
    "(/dev/ttyUSB0) or a device name below /dev (ttyUSB0), at most 15 bytes.\n"
    "The port must be a serial (character) device this user may open (usually\n"
    "a member of the \"dialout\" group). A listening host moves to a new port\n"
    "at once.";

const char *kListenHelp =
    "Holds the connection port (after storing PORT when given) and answers the\n"
    "control calls of port switchers over a socket in CORVANE_RUNTIME_DIR:\n"
    "whether the host runs, its state, and suspending and resuming listening\n"
    "around a port change. Every change of state is printed. Stops on Ctrl-C.";

// An option with a value, kept as given (checked by the command).
CLI::Option *valueOption(CLI::App *app, const std::string &name, std::optional<std::string> &target,
                         const std::string &type, const std::string &help) {
    // The callback runs during parsing and writes through a reference, so target must outlive the
    // parser; main() declares its Args before the App. If the option is absent the callback does
    // not run and the optional stays empty.
    return app->add_option_function<std::string>(name, [&target](const std::string &v) { target = v; }, help)
        ->type_name(type);
}

// The arguments of a command, in order; their names and forms are in its
// usage lines.
void words(CLI::App *app, Args &a, const std::string &name, const std::string &help) {
    // Commands share the one vector a.words, which works because a single command is parsed per
    // run.
    app->add_option(name, a.words, help)->type_name("");
}

CLI::App *command(CLI::App &parent, const std::string &name, const std::string &summary, const std::string &usage,
                  const std::string &description = "", const std::string &footer = "") {
    CLI::App *sub = parent.add_subcommand(name, summary)->group("Commands");
    corvane::cli::setUsage(*sub, usage);
    // The summary shows in the parent's list, the description in the help.
    std::string details = description.empty() ? summary : description;
    // Needs a summary or description that is not empty, since details[0] is written. The cast is
    // there because toupper() is undefined for negative char values.
    details[0] = char(std::toupper(static_cast<unsigned char>(details[0])));
    // A one-line text gets a full stop, so the summary "show the users" alone would read "Show the
    // users."; a text of several lines is left as written.
    if (details.back() != '.' && details.find('\n') == std::string::npos) details += '.';
    corvane::cli::setDetails(*sub, details);
    sub->footer(footer);
    return sub;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before the parser is set up, so a process started with this word goes straight to
    // conduitChildMain() with its arguments untouched. The word is not among the commands and does
    // not appear in the help.
    if (argc >= 2 && std::strcmp(argv[1], "__conduit-call") == 0) return conduitChildMain(argc, argv);

    // The option callbacks and the actions below refer to this object, so it must live until the
    // chosen action has returned.
    Args a;
    CLI::App app(kDescription, "hotsync");
    corvane::cli::setUp(app);
    corvane::cli::setUsage(app, "hotsync COMMAND [ARGUMENTS]");
    app.footer(kFooter);
    // One command, then its own subcommand: words after it are arguments,
    // even when they spell another command's name.
    app.require_subcommand(0, 1);
    // Each command and the action it runs.
    std::map<const CLI::App *, std::function<int()>> actions;
    // Commands that stand for their subcommands alone, with what to say.
    std::map<const CLI::App *, std::string> needsSub;

    CLI::App *users = command(app, "users", "manage the HotSync users",
                              "hotsync users add NAME [--rom VERSION] [--free BYTES]\n"
                              "hotsync users list\n"
                              "hotsync users remove NAME [--delete-files]",
                              "Manages the HotSync users.\n\n" + std::string(kUsersHelp));
    // "hotsync users" alone parses without an error but has no entry in actions; this text is then
    // shown as a usage error.
    needsSub[users] = "users needs add, list or remove";
    {
        CLI::App *add = command(*users, "add", "add a user with a handheld",
                                "hotsync users add NAME [--rom VERSION] [--free BYTES]",
                                "Makes NAME a HotSync user of the Palm desktop (its directory and\n"
                                "\"users.dat\" entry) and gives it a handheld directory, whose device\n"
                                "description gets the ROM version (default 3.5) and free storage.");
        words(add, a, "NAME", "the user's name");
        valueOption(add, "--rom", a.rom, "VERSION", "the handheld's ROM version (3.5, 4.1 or 0x04010000)");
        valueOption(add, "--free", a.free, "BYTES", "the handheld's free storage");
        // Captures by reference on purpose: the lambda is made before parsing, and a copy of a
        // taken now would still be empty when it runs.
        actions[add] = [&] { return cmdUsers("add", a); };
        CLI::App *list = command(*users, "list", "show the users", "hotsync users list",
                                 "Shows every user with its user directory and handheld.");
        actions[list] = [&] { return cmdUsers("list", a); };
        CLI::App *remove = command(*users, "remove", "remove a user", "hotsync users remove NAME [--delete-files]",
                                   "Takes NAME off the user list; its directories stay on disk unless\n"
                                   "--delete-files is given.");
        words(remove, a, "NAME", "the user's name");
        remove->add_flag("--delete-files", a.deleteFiles, "also delete its directory and handheld");
        actions[remove] = [&] { return cmdUsers("remove", a); };
    }

    CLI::App *conduits = command(app, "conduits", "manage the conduits run at each HotSync",
                                 "hotsync conduits register LIBRARY\n"
                                 "hotsync conduits list\n"
                                 "hotsync conduits remove NAME",
                                 "Manages the conduits run at each HotSync.\n\n" + std::string(kConduitsHelp));
    needsSub[conduits] = "conduits needs register, list or remove";
    {
        CLI::App *reg = command(*conduits, "register", "register a conduit library",
                                "hotsync conduits register LIBRARY",
                                "Loads the conduit shared library, asks it for its name, version and\n"
                                "information, and runs it at every HotSync from then on (registering a\n"
                                "name again replaces the library).");
        words(reg, a, "LIBRARY", "the conduit's shared library");
        actions[reg] = [&] { return cmdConduits("register", a); };
        CLI::App *list = command(*conduits, "list", "show the conduits", "hotsync conduits list",
                                 "Shows the registered conduits and the actions users chose.");
        actions[list] = [&] { return cmdConduits("list", a); };
        CLI::App *remove = command(*conduits, "remove", "stop running a conduit", "hotsync conduits remove NAME",
                                   "Stops running the conduit named NAME.");
        words(remove, a, "NAME", "the conduit's name");
        actions[remove] = [&] { return cmdConduits("remove", a); };
    }

    CLI::App *sync = command(app, "sync", "synchronise USER's handheld",
                             "hotsync sync USER [now] [--timeout SECONDS] [--handheld DIR]", kSyncHelp, kSyncFooter);
    words(sync, a, "USER", "the HotSync user, then optionally \"now\"");
    valueOption(sync, "--timeout", a.timeout, "SECONDS", "stop a conduit that runs longer (default: no limit)");
    valueOption(sync, "--handheld", a.handheld, "DIR", "use this handheld directory instead of USER's");
    actions[sync] = [&] { return cmdSync(a); };

    CLI::App *configure = command(app, "configure", "change the HotSync action of a conduit",
                                  "hotsync configure CONDUIT [--user USER]\n"
                                  "hotsync configure CONDUIT [--user USER] --action synchronize|nothing\n"
                                  "                  [--once | --default]",
                                  kConfigureHelp);
    words(configure, a, "CONDUIT", "the conduit's name");
    valueOption(configure, "--user", a.user, "USER", "the HotSync user (needed when there are several)");
    valueOption(configure, "--action", a.action, "ACTION", "synchronize or nothing, set without a window");
    configure->add_flag("--once", a.once, "for the next synchronisation only");
    configure->add_flag("--default", a.asDefault, "as the default (the choice when neither is given)");
    actions[configure] = [&] { return cmdConfigure(a); };

    CLI::App *handheld = command(app, "handheld", "work with a handheld's databases",
                                 "hotsync handheld init (USER | --dir DIR) [--user NAME] [--rom VERSION]\n"
                                 "                      [--free BYTES] [--product TEXT]\n"
                                 "hotsync handheld inspect (USER | --dir DIR)\n"
                                 "hotsync handheld dump (USER | --dir DIR) DATABASE\n"
                                 "hotsync handheld dump --file FILE\n"
                                 "hotsync handheld import (USER | --dir DIR) FILE... [--replace]\n"
                                 "hotsync handheld export (USER | --dir DIR) DATABASE FILE\n"
                                 "hotsync handheld delete (USER | --dir DIR) DATABASE",
                                 "Works with a handheld's databases.\n\n" + std::string(kHandheldHelp));
    needsSub[handheld] = "handheld needs a command";
    {
        // Gives the handheld commands their common parts: the shared help text, the words, --dir
        // and the action. It returns the command so that options of its own can be added.
        auto sub = [&](const std::string &name, const std::string &summary, const std::string &usage,
                       const std::string &arguments) {
            std::string details = summary + ".\n\n" + kHandheldHelp;
            details[0] = char(std::toupper(static_cast<unsigned char>(details[0])));
            CLI::App *s = command(*handheld, name, summary, usage, details);
            words(s, a, "ARGUMENTS", arguments);
            valueOption(s, "--dir", a.dir, "DIR", "the handheld directory (instead of USER)");
            // name is captured by value because the parameter is gone once this helper returns,
            // while a lives in main() and must be seen as it is after parsing.
            actions[s] = [&a, name] { return cmdHandheld(name, a); };
            return s;
        };
        CLI::App *init = sub("init", "create the handheld or change its device description",
                             "hotsync handheld init (USER | --dir DIR) [--user NAME] [--rom VERSION]\n"
                             "                      [--free BYTES] [--product TEXT]",
                             "USER");
        valueOption(init, "--user", a.user, "NAME", "the user the handheld belongs to (default USER)");
        valueOption(init, "--rom", a.rom, "VERSION", "the ROM version (3.5, 4.1 or 0x04010000)");
        valueOption(init, "--free", a.free, "BYTES", "the free storage");
        valueOption(init, "--product", a.product, "TEXT", "the product id");
        sub("inspect", "show the device description and every database", "hotsync handheld inspect (USER | --dir DIR)",
            "USER");
        CLI::App *dump = sub("dump", "show a database: header, records, attributes, text or hex",
                             "hotsync handheld dump (USER | --dir DIR) DATABASE\n"
                             "hotsync handheld dump --file FILE",
                             "USER, then DATABASE");
        valueOption(dump, "--file", a.file, "FILE", "a database file to show (no handheld needed)");
        CLI::App *import = sub("import", "copy checked .pdb/.prc files in (damaged files are refused)",
                               "hotsync handheld import (USER | --dir DIR) FILE... [--replace]", "USER, then FILE...");
        import->add_flag("--replace", a.replace, "replace databases of the same name");
        sub("export", "write a database out as a .pdb/.prc file",
            "hotsync handheld export (USER | --dir DIR) DATABASE FILE", "USER, then DATABASE and FILE");
        sub("delete", "delete a database", "hotsync handheld delete (USER | --dir DIR) DATABASE",
            "USER, then DATABASE");
    }

    CLI::App *log = command(app, "log", "show USER's HotSync log", "hotsync log USER [--lines N]",
                            "Shows the HotSync log of USER (the last N lines, default all).");
    words(log, a, "USER", "the HotSync user");
    valueOption(log, "--lines", a.lines, "N", "show the last N lines only");
    actions[log] = [&] { return cmdLog(a); };

    CLI::App *port = command(app, "port", "show or set the connection port",
                             "hotsync port\n"
                             "hotsync port set PORT",
                             kPortHelp);
    // The parent command does something by itself, showing the port, so it has an action here and
    // no entry in needsSub.
    actions[port] = [&] { return cmdPort("", a); };
    {
        CLI::App *set = command(*port, "set", "set the connection port", "hotsync port set PORT", kPortHelp);
        words(set, a, "PORT", "a device path or a device name below /dev");
        actions[set] = [&] { return cmdPort("set", a); };
    }

    CLI::App *status = command(app, "status", "ask the listening host for its state", "hotsync status",
                               "Shows whether a host is listening, its state and the connection port.\n"
                               "Exit code 1 when no host is listening.");
    actions[status] = [] { return cmdStatus(); };

    CLI::App *listen = command(app, "listen", "hold the port and answer control calls", "hotsync listen [--port PORT]",
                               kListenHelp);
    valueOption(listen, "--port", a.port, "PORT", "store this port first");
    actions[listen] = [&] { return cmdListen(a); };

    // "hotsync help" is "hotsync --help".
    CLI::App *help = app.add_subcommand("help", "")->group("")->allow_extras();
    auto mainHelp = [&app] { return app.get_formatter()->make_help(&app, "hotsync", CLI::AppFormatMode::Normal); };
    // Help that was asked for goes to stdout with success, whereas a call without a command prints
    // the same text to stderr as bad usage.
    actions[help] = [&] { return std::fputs(mainHelp().c_str(), stdout), kExitOk; };

    // A negative result means there is a command to run; zero or more is an exit code with which
    // the program ends here.
    if (int code = corvane::cli::parse(app, argc, argv); code >= 0) return code;
    const CLI::App *chosen = corvane::cli::chosen(&app);
    // Must be set before the first use of usage(), which follows a few lines below.
    currentCommand = chosen;
    if (chosen == &app) {
        std::fputs(mainHelp().c_str(), stderr);
        return kExitUsage;
    }
    if (auto it = needsSub.find(chosen); it != needsSub.end()) return usage(it->second);
    try {
        // Commands with subcommands have been sorted out above, so at() finds an action for the
        // rest. Should an entry be forgotten, at() throws, and like other standard exceptions this
        // ends as a message and exit code 1 instead of an abort.
        return actions.at(chosen)();
    } catch (const std::exception &e) {
        return fail(std::string("unexpected failure: ") + e.what());
    }
}
