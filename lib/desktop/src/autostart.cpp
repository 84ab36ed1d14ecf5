/*
** UsbToggle's autostart entry, written by corvane-setup --autostart.
*/
#include "desktop/Autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Installs a per-user desktop entry that starts a given program at login. CorvaneAutostartInstall
// checks the program, gets the target from CorvaneAutostartPath and the text from
// CorvaneAutostartEntry, creates the directories, then writes a temporary file and renames it over
// the target. Both helpers return malloc'd strings, which the installer copies into a std::string
// and frees at once. No state is kept between calls.
char *duplicate(const std::string &text) { return strdup(text.c_str()); }

void fail(char **error, const std::string &message) {
    if (error) *error = duplicate(message);
}

// A path as one argument of Exec: in double quotes, with the characters the
// format reserves inside quotes escaped by a backslash; "%" doubled, since
// Exec reads field codes.
std::string quoteExec(const std::string &path) {
    // Two passes: this one quotes, the later one doubles every backslash. A dollar sign becomes \$
    // and then \\$, while one backslash in the path ends up as four.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    // The desktop entry format escapes backslashes once more as a string.
    std::string escaped;
    for (char c : out + "\"") {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Creates path and its missing parents: for "/a/b" it calls mkdir on "/a", then on "/a/b". A name
// that already exists counts as success, so a repeated run passes. Starting at index 1 skips the
// empty prefix before the leading slash.
bool makeDirectories(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

extern "C" char *CorvaneAutostartPath(void) {
    const char *config = getenv("XDG_CONFIG_HOME");
    std::string dir;
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and HOME is used.
    if (config && *config == '/') {
        dir = config;
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) return nullptr;
        dir = std::string(home) + "/.config";
    }
    // The installed system-wide entry's name, so the user's one replaces it
    // rather than starting UsbToggle a second time.
    return duplicate(dir + "/autostart/corvane-usbtoggle.desktop");
}

extern "C" char *CorvaneAutostartEntry(const char *program) {
    if (!program) return nullptr;
    return duplicate(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=UsbToggle\n"
        "Comment=Switches HotSync to a USB cradle's port while the cradle is plugged in\n"
        "Exec=" + quoteExec(program) + "\n"
        "Icon=corvane-usbtoggle\n"
        "Terminal=false\n"
        "Categories=Utility;\n"
        "X-GNOME-Autostart-enabled=true\n");
}

extern "C" int32_t CorvaneAutostartInstall(const char *program, char **error) {
    if (!program || program[0] != '/') {
        fail(error, "the UsbToggle program must be given as an absolute path");
        return -1;
    }
    if (access(program, X_OK) != 0) {
        fail(error, std::string("UsbToggle is not at ") + program + "; give its path with --usbtoggle-program");
        return -1;
    }
    char *path = CorvaneAutostartPath();
    if (!path) {
        fail(error, "neither XDG_CONFIG_HOME nor HOME is set; set one and run again");
        return -1;
    }
    std::string target = path;
    free(path);
    std::string dir = target.substr(0, target.rfind('/'));
    if (!makeDirectories(dir)) {
        fail(error, "cannot create " + dir + ": " + strerror(errno));
        return -1;
    }
    char *entry = CorvaneAutostartEntry(program);
    std::string text = entry ? entry : "";
    free(entry);
    // The temporary file sits beside the target, hence on the same file system, so the rename
    // replaces an existing entry in one step.
    std::string temporary = target + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
        // The reason is taken before unlink, which may change errno.
        std::string why = strerror(errno);
        unlink(temporary.c_str());
        fail(error, "cannot write " + target + ": " + why);
        return -1;
    }
    return 0;
}
