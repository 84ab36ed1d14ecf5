// The file association of CorvaneLink: the desktop entry, the MIME package
// and their installation into the user's data directory.
#include "desktop/DesktopFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds the desktop entry and MIME package texts and installs them under a user's data directory.
// CorvaneInstallDesktopFiles first asks CorvaneDesktopFilesSystemWide whether there is anything to
// do, then picks the data directory, creates the two subdirectories, writes both files and finally
// runs the refresh tools. Helpers that can fail return false through fail(), which stores one
// malloc'd message for the caller to free. The refresh comes last because the tools scan the files
// just written.
extern char **environ;

namespace {

// Kept equal to desktop/CorvaneLink.desktop and desktop/corvane.xml (a test
// compares them).
const char kEntryHead[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Version=1.0\n"
    "Name=CorvaneLink\n"
    "GenericName=Handheld Content Servers\n"
    "Comment=Choose the servers your Palm handheld gets its web content from, and take server "
    "descriptions and subscriptions from web sites\n"
    "Exec=";
// Follows the program directly, so the leading space is what separates it from the %f argument. %f
// passes a single file per launch.
const char kEntryTail[] =
    " %f\n"
    "Icon=corvanelink\n"
    "Terminal=false\n"
    "Categories=Utility;\n"
    "MimeType=application/x-corvane-server;application/x-corvane-subscription;\n";

// Weight 60 ranks these patterns above those left at the default weight of 50, so another type
// that claims the same extension does not win by default.
const char kMimePackage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-corvane-server\">\n"
    "    <comment>CorvaneLink server description</comment>\n"
    "    <sub-class-of type=\"application/xml\"/>\n"
    "    <glob pattern=\"*.crv\" weight=\"60\"/>\n"
    "  </mime-type>\n"
    "  <mime-type type=\"application/x-corvane-subscription\">\n"
    "    <comment>CorvaneLink subscription</comment>\n"
    "    <sub-class-of type=\"text/plain\"/>\n"
    "    <glob pattern=\"*.sub\" weight=\"60\"/>\n"
    "    <glob pattern=\"*.subs\" weight=\"60\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// A program path as the Exec key takes it: quoted when it holds anything
// but plain characters, with the characters quoting reserves escaped, and
// "%" doubled (field codes).
std::string execArgument(const char *program) {
    // NULL and "" both fall back to the bare name, which holds only plain characters and so stays
    // unquoted.
    std::string p = program && *program ? program : "CorvaneLink";
    bool plain = true;
    for (char c : p)
        if (!(isalnum(static_cast<unsigned char>(c)) || strchr("/._-+", c))) plain = false;
    std::string out;
    if (plain) return p;
    out += '"';
    // The result for each character is what stands in the file: a dollar sign becomes \\$, a
    // backslash becomes four, and "50%" comes out as "50%%" inside the quotes. Unquoted paths
    // never get here, so a path with any of these characters is always quoted.
    for (char c : p) {
        // Quoting escapes these with a backslash, and the file's own escape
        // rule doubles every backslash.
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += std::string("\\\\") + c;
        else if (c == '%') out += "%%";
        else out += c;
    }
    out += '"';
    return out;
}

// Always returns false, so a bool helper can report and leave in one statement. The message is
// malloc'd and overwrites the pointer without freeing an earlier one.
bool fail(char **error, const std::string &message) {
    if (error) *error = strdup(message.c_str());
    return false;
}

bool makeDirectories(const std::string &path, char **error) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        // Searching from at + 1 steps over the leading slash: "/home/u" gives "/home" first. When
        // no slash is left, at becomes npos and substr yields the whole path, so the last
        // component is created before the loop ends.
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(error, "cannot create " + partial + ": " + strerror(errno) +
                                   "; check the permissions of your data directory");
    }
    return true;
}

// Writes text to path through a temporary file renamed into place.
bool writeFile(const std::string &path, const std::string &text, char **error) {
    // The process id keeps two processes installing at once from writing to the same temporary
    // file. Being in the target's directory, it can be renamed without crossing file systems.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    // write may take only part of the text, so done moves on by what was accepted. An interrupted
    // call is repeated from the same place.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            unlink(temporary.c_str());
            return fail(error, "cannot write " + path + ": " + strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    // The order matters: the data is flushed before the rename, so the final name is not given to
    // content that has yet to reach the disk.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved because unlink may overwrite errno before the message is built.
        int e = errno;
        unlink(temporary.c_str());
        return fail(error, "cannot write " + path + ": " + strerror(e));
    }
    return true;
}

// Runs a refresh tool when it is installed (its output is not wanted).
void runTool(const char *tool, const std::string &directory) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv needs a writable char pointer, which the const reference cannot give; this copy lives
    // until the child has been waited for.
    std::string dir = directory;
    char *argv[] = {const_cast<char *>(tool), dir.data(), nullptr};
    pid_t pid;
    // The tool is looked up on PATH. One that cannot be started is passed over, and the exit
    // status is not examined, so a refresh problem does not turn the installation into a failure.
    if (posix_spawnp(&pid, tool, &actions, nullptr, argv, environ) == 0) {
        int status;
        // Waiting reaps the child and keeps the two refreshes one after the other; a signal during
        // the wait only restarts it.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

bool exists(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory of that
    // name does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" {

char *CorvaneDesktopEntry(const char *linkProgram) {
    std::string text = std::string(kEntryHead) + execArgument(linkProgram) + kEntryTail;
    return strdup(text.c_str());
}

const char *CorvaneMimePackage(void) { return kMimePackage; }

AGBool CorvaneDesktopFilesSystemWide(void) {
    const char *dirs = getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Both files must be in the same data directory; an entry in one and a package in another
        // do not count. Empty items, as in "/a::/b", are skipped, since they would otherwise name
        // paths from the root.
        if (!dir.empty() && exists(dir + "/applications/" CORVANE_DESKTOP_ENTRY_NAME) &&
            exists(dir + "/mime/packages/" CORVANE_MIME_PACKAGE_NAME))
            return TRUE;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return FALSE;
}

int32_t CorvaneInstallDesktopFiles(const char *linkProgram, const char *dataHome, char **error) {
    // Cleared first, so the caller can test or free it after any result.
    if (error) *error = nullptr;
    if (CorvaneDesktopFilesSystemWide()) return 1;
    std::string home;
    // A directory given by the caller is used as it is, while the two environment variables count
    // only when they are absolute.
    if (dataHome && *dataHome) {
        home = dataHome;
    } else if (const char *x = getenv("XDG_DATA_HOME"); x && *x == '/') {
        home = x;
    } else if (const char *h = getenv("HOME"); h && *h == '/') {
        home = std::string(h) + "/.local/share";
    } else {
        fail(error, "no data directory: set HOME or XDG_DATA_HOME");
        return -1;
    }
    char *entry = CorvaneDesktopEntry(linkProgram);
    if (!entry) {
        fail(error, "out of memory");
        return -1;
    }
    std::string entryText = entry;
    free(entry);
    // The chain stops at the first failure, so at most one message is allocated. Whatever was
    // created before it stays, and a later run goes over it again.
    bool ok = makeDirectories(home + "/applications", error) &&
              makeDirectories(home + "/mime/packages", error) &&
              writeFile(home + "/applications/" CORVANE_DESKTOP_ENTRY_NAME, entryText, error) &&
              writeFile(home + "/mime/packages/" CORVANE_MIME_PACKAGE_NAME, kMimePackage, error);
    if (!ok) return -1;
    // This tool takes the mime directory itself, the parent of "packages", not the directory the
    // file was written to.
    runTool("update-mime-database", home + "/mime");
    runTool("update-desktop-database", home + "/applications");
    return 0;
}

}  // extern "C"
