/*
** The host's persistent state: conduit registrations, per-user actions,
** locations and the HotSync log files (see HostState.h).
*/
#include "HostState.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/RegularFile.h"
#include "handheld/Handheld.h"
#include "hotsync/Conduit.h"

namespace corvane::hotsync {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers test just
// empty(). An empty CORVANE_DATA_DIR therefore falls through to the next choice in location().
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

// $own when set, else $xdg/corvane, else $HOME followed by underHome.
std::string location(const char *own, const char *xdg, const char *underHome) {
    std::string dir = env(own);
    if (!dir.empty()) return dir;
    std::string base = env(xdg);
    // The subdirectory is added to the XDG base here, while underHome already carries it. With
    // XDG_CONFIG_HOME=/x, configDirectory() gives /x/corvane and hostConfigDirectory()
    // /x/corvane/hotsync.
    if (!base.empty()) return base + "/corvane";
    return env("HOME") + underHome;
}

std::string dataDirectory() {
    return location("CORVANE_DATA_DIR", "XDG_DATA_HOME", "/.local/share/corvane");
}

// Fields are tab-separated; tabs, line breaks and backslashes inside them
// are escaped.
std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        // The backslash has to be escaped as well: otherwise a field holding a real backslash
        // followed by "t" would come back from unescape() as a tab.
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing after it to decode and is kept as it stands, so
        // the read of s[++i] below stays inside the string.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        // An unknown escape stands for the character itself, which is also how a doubled backslash
        // turns back into one.
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The line is cut before its fields are unescaped, so an escaped tab inside a field does not count
// as a separator. getline() yields nothing after a final tab: a line whose last field is empty
// comes out one field short and fails the field counts in parseState().
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(unescape(field));
    return fields;
}

// Base 0 takes decimal, hexadecimal and octal: "0x10" gives 16 and "010" gives 8. errno is cleared
// first because strtoll() sets it on overflow but does not reset it on success, and the check of
// *end refuses trailing text such as "12x".
bool toInt(const std::string &s, long long &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

std::string statePath() { return hostConfigDirectory() + "/state.tsv"; }

// A state file holds a few lines per conduit and user.
constexpr int64_t kMaxStateSize = 4 << 20;

}  // namespace

std::string configDirectory() {
    return location("CORVANE_CONFIG_DIR", "XDG_CONFIG_HOME", "/.config/corvane");
}

std::string hostConfigDirectory() { return configDirectory() + "/hotsync"; }

std::string handheldRoot() {
    std::string dir = env("CORVANE_HANDHELD_DIR");
    return dir.empty() ? dataDirectory() + "/handhelds" : dir;
}

// The directory takes the user's database file name without its last four characters, the length
// of a suffix such as ".pdb". This relies on databaseFileName() ending the name with a suffix of
// that length.
std::string handheldDirectoryFor(const std::string &user) {
    std::string file = handheld::databaseFileName(user, false);
    return handheldRoot() + "/" + file.substr(0, file.size() - 4);
}

// The pointer leads into the conduits vector, so it holds only while the state lives and that
// vector is not changed. Null means the name is not registered.
const ConduitRegistration *HostState::conduit(const std::string &name) const {
    for (const ConduitRegistration &c : conduits)
        if (c.name == name) return &c;
    return nullptr;
}

// Hands out a changeable entry, for editing in place inside a StateTransaction; the change reaches
// the disk with commit(). Adding to or erasing from actions can leave the pointer dangling.
ActionChoice *HostState::choice(const std::string &user, const std::string &conduit) {
    for (ActionChoice &a : actions)
        if (a.user == user && a.conduit == conduit) return &a;
    return nullptr;
}

// A pending one-time choice wins over the permanent one, and the conduit's own default counts only
// when the user has no entry. Reading does not use the one-time choice up: cmdSync() clears it
// after the conduit has run.
int32_t HostState::effectiveAction(const std::string &user, const ConduitRegistration &conduit) const {
    for (const ActionChoice &a : actions)
        if (a.user == user && a.conduit == conduit.name) return a.once ? *a.once : a.permanent;
    return conduit.defaultAction;
}

static bool parseState(std::istream &in, HostState &state, std::string &error) {
    state = HostState();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split(line);
        long long a = 0, b = 0;
        // On disk the order is name, version, default action, path, while the structure takes the
        // path second; commit() must keep writing the order read here.
        if (f.size() == 5 && f[0] == "conduit" && toInt(f[2], a) && toInt(f[3], b)) {
            state.conduits.push_back({f[1], f[4], uint32_t(a), int32_t(b)});
        } else if (f.size() == 5 && f[0] == "action" && toInt(f[3], a)) {
            ActionChoice c{f[1], f[2], int32_t(a), std::nullopt};
            if (f[4] != "-") {
                if (!toInt(f[4], b)) return error = "line " + std::to_string(number) + " is damaged", false;
                c.once = int32_t(b);
            }
            state.actions.push_back(c);
        } else {
            error = "line " + std::to_string(number) + " is damaged";
            return false;
        }
    }
    return true;
}

// What a state file written by commit() always starts with; its header
// line ends with the number of entries.
static const char kStateHeader[] = "# hotsync: ";
static const char kStateCount[] = "; entries: ";

bool loadState(HostState &state, std::string &error) {
    state = HostState();
    char *data = nullptr;
    int64_t length = 0;
    const std::string path = statePath();
    const std::string remedy = "; move it aside and register the conduits again with \"hotsync conduits register LIBRARY\"";
    if (RegularFileReadAll(path.c_str(), kMaxStateSize, &data, &length) != 0) {
        // Only a file that does not exist counts as a fresh start. If another read error passed as
        // an empty state, the next commit() would replace registrations that merely could not be
        // read.
        if (errno == ENOENT) {
            state.missing = true;
            return true;  // nothing registered yet
        }
        error = path + " " + RegularFileErrorText(errno) + remedy;
        return false;
    }
    std::string text(data, size_t(length));
    std::free(data);
    // Every state file this program writes starts with its header and ends
    // with a line break: anything else was cut or overwritten.
    if (text.compare(0, sizeof kStateHeader - 1, kStateHeader) != 0 || text.back() != '\n' ||
        text.find('\0') != std::string::npos) {
        // Emptiness is tested first because back() must not be called on an empty string. The
        // condition above is covered too: the header comparison already fails for an empty text,
        // so its back() is not reached.
        error = path + " is damaged (" + (text.empty() ? "empty" : text.back() != '\n' ? "cut short" : "not a state file") +
                ")" + remedy;
        return false;
    }
    std::istringstream in(text);
    if (!parseState(in, state, error)) {
        error = path + ": " + error + remedy;
        return false;
    }
    // The header counts the entries, so that a file cut at a line break
    // does not read as a shorter valid one (files of earlier versions
    // carry no count).
    std::string header = text.substr(0, text.find('\n'));
    size_t count = header.rfind(kStateCount);
    if (count != std::string::npos) {
        long long expected = -1;
        // sizeof counts the terminating zero, hence the minus one. A header ending in "; entries:
        // 3" fits two conduits and one action; with one of those lines lost the sum is 2 and the
        // file is refused.
        if (!toInt(header.substr(count + sizeof kStateCount - 1), expected) ||
            size_t(expected) != state.conduits.size() + state.actions.size()) {
            error = path + " is damaged (it ends early or its header is damaged)" + remedy;
            state = HostState();
            return false;
        }
    }
    return true;
}

// Closing the descriptor gives up the lock, so the transaction excludes other writers from begin()
// until it goes out of scope, whether or not commit() was called.
StateTransaction::~StateTransaction() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

// The lock is taken before the state is read, so that reading, changing and writing form one step
// and no other transaction's change is lost. It waits for a current holder. The lock sits on a
// file of its own because commit() puts a new state.tsv in place, and a lock on the old file would
// no longer exclude anyone.
bool StateTransaction::begin(std::string &error) {
    if (!handheld::ensureDirectory(hostConfigDirectory(), error)) return false;
    std::string lock = hostConfigDirectory() + "/.lock";
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
        error = lock + ": " + std::strerror(errno);
        return false;
    }
    return loadState(state, error);
}

// Writes the whole state anew, with the entry count that loadState() compares. The lock stays held
// afterwards, until the destructor runs.
bool StateTransaction::commit(std::string &error) {
    std::string text = std::string(kStateHeader) + "registered conduits and the HotSync action of each user" +
                       kStateCount + std::to_string(state.conduits.size() + state.actions.size()) + "\n";
    for (const ConduitRegistration &c : state.conduits)
        text += "conduit\t" + escape(c.name) + "\t" + std::to_string(c.version) + "\t" +
                std::to_string(c.defaultAction) + "\t" + escape(c.path) + "\n";
    for (const ActionChoice &a : state.actions)
        text += "action\t" + escape(a.user) + "\t" + escape(a.conduit) + "\t" + std::to_string(a.permanent) + "\t" +
                (a.once ? std::to_string(*a.once) : "-") + "\n";
    return handheld::writeFileAtomically(statePath(), std::vector<uint8_t>(text.begin(), text.end()), error);
}

std::string hotsyncLogPath(const std::string &userDirectory) { return userDirectory + "/HotSync.log"; }

bool appendLog(const std::string &path, const std::string &lines, std::string &error) {
    // Non-blocking and regular files only: a FIFO without a reader in the
    // log's place would hold up the synchronisation.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " " + RegularFileErrorText(EINVAL);
        return false;
    }
    // All lines go out in a single write() on an O_APPEND descriptor, so each call lands at the
    // current end of the file. A partial write counts as a failure.
    bool ok = ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    if (!ok) error = path + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

std::string actionName(int32_t action) {
    switch (action) {
    case HOTSYNC_ACTION_SYNCHRONIZE: return "synchronize";
    case HOTSYNC_ACTION_DO_NOTHING: return "do nothing";
    default: return "action " + std::to_string(action);
    }
}

std::string localTime(bool withDate) {
    std::time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // The longer form, such as "2024-01-31 12:00:00", takes 19 characters and the terminator, so
    // 32 bytes suffice.
    char buf[32];
    std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tmv);
    return buf;
}

}  // namespace corvane::hotsync
