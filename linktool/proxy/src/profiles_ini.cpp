/*
** Profiles of the Mozilla-family browsers of this desktop, listed in the
** profiles.ini of each browser's folder below the home directory.
**
** In each folder the profile chosen is the one the first installation
** section names as its default, else the profile marked Default=1, else the
** first profile; the first of these whose directory exists wins. The file
** is read up to a fixed size, one line at a time.
**
** Firefox may be installed several ways at once (the distribution's
** package, Snap, Flatpak; newer versions keep their profiles in the XDG
** configuration folder), and an old installation leaves a stale profile
** behind. The one in use wins: the installation the desktop's default
** browser names, else the profile whose prefs.js the browser wrote last.
** Other Mozilla-family browsers (SeaMonkey) come after Firefox.
*/
#include "browser_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Install { Package, Snap, Flatpak, Other };

/* Firefox folders below the home directory that hold a profiles.ini. */
const struct {
    const char *folder;
    Install install;
} kFirefoxFolders[] = {
    {".mozilla/firefox", Install::Package},
    {"snap/firefox/common/.mozilla/firefox", Install::Snap},
    {".var/app/org.mozilla.firefox/.mozilla/firefox", Install::Flatpak},
    {".var/app/org.mozilla.firefox/config/mozilla/firefox", Install::Flatpak},
};

/* Folders of the other Mozilla-family browsers, tried after Firefox. */
const char *const kOtherFolders[] = {
    ".mozilla/seamonkey",
};

/* The installation a desktop entry starts ("firefox_firefox.desktop" is
** the Snap's, "org.mozilla.firefox.desktop" the Flatpak's). */
Install installOf(const std::string &entry) {
    std::string name;
    for (char c : entry)
        name.push_back(char(tolower((unsigned char)c)));
    if (name.find("firefox") == std::string::npos)
        return Install::Other;
    if (name.rfind("firefox_", 0) == 0)
        return Install::Snap;
    if (name.rfind("org.mozilla.", 0) == 0)
        return Install::Flatpak;
    return Install::Package;
}

/* When the profile's prefs.js was written; -1 when it has none. */
long long prefsTime(const std::string &dir) {
    struct stat st;
    if (stat((dir + "/prefs.js").c_str(), &st) != 0)
        return -1;
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

struct Profile {
    std::string path;
    int relative = -1; /* -1 when the file does not say */
    bool isDefault = false;
};

bool sameKey(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool startsWith(const std::string &s, const char *prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDirectory() {
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home ? home : "";
}

/* The candidate directories of one profiles.ini, best first. */
std::vector<std::string> candidates(const std::string &folder) {
    std::vector<std::string> result;
    std::vector<std::string> lines;
    if (!browserproxy::readIniLines(folder + "/profiles.ini", &lines))
        return result;

    std::vector<Profile> profiles;
    std::string installDefault;
    enum { Other, Install, ProfileSection } section = Other;
    for (const std::string &t : lines) {
        if (t[0] == '[') {
            size_t close = t.find(']');
            std::string name =
                t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (startsWith(name, "Install"))
                section = Install;
            else if (startsWith(name, "Profile")) {
                section = ProfileSection;
                profiles.emplace_back();
            } else
                section = Other;
            continue;
        }
        std::string key, value;
        if (!browserproxy::splitIniEntry(t, &key, &value))
            continue;
        if (section == Install && sameKey(key, "Default") && installDefault.empty())
            installDefault = value;
        else if (section == ProfileSection) {
            Profile &p = profiles.back();
            if (sameKey(key, "Path"))
                p.path = value;
            else if (sameKey(key, "IsRelative"))
                p.relative = value == "1";
            else if (sameKey(key, "Default"))
                p.isDefault = value == "1";
        }
    }

    auto resolve = [&](const std::string &path, int relative) {
        if (path.empty())
            return;
        bool isRelative = relative == -1 ? path[0] != '/' : relative == 1;
        result.push_back(isRelative ? folder + "/" + path : path);
    };
    if (!installDefault.empty()) {
        int relative = -1;
        for (const Profile &p : profiles)
            if (p.path == installDefault)
                relative = p.relative;
        resolve(installDefault, relative);
    }
    for (const Profile &p : profiles)
        if (p.isDefault)
            resolve(p.path, p.relative);
    if (!profiles.empty())
        resolve(profiles.front().path, profiles.front().relative);
    return result;
}

} // namespace

namespace browserproxy {

bool findMozillaProfileDirectory(char *buffer, size_t size, const std::string &defaultBrowser) {
    std::string home = homeDirectory();
    if (home.empty() || size == 0)
        return false;
    auto best = [&](const std::string &folder) -> std::string {
        for (const std::string &dir : candidates(folder))
            if (dir.size() < size && isDirectory(dir))
                return dir;
        return "";
    };
    auto take = [&](const std::string &dir) {
        memcpy(buffer, dir.c_str(), dir.size() + 1);
        return true;
    };

    std::vector<std::pair<std::string, Install>> firefox;
    std::string xdg;
    if (const char *config = getenv("XDG_CONFIG_HOME"); config && *config == '/')
        xdg = std::string(config) + "/mozilla/firefox";
    else
        xdg = home + "/.config/mozilla/firefox";
    firefox.emplace_back(best(xdg), Install::Package);
    for (const auto &entry : kFirefoxFolders)
        firefox.emplace_back(best(home + "/" + entry.folder), entry.install);

    /* The installation the desktop starts, when it has a profile. */
    Install wanted = installOf(defaultBrowser);
    if (wanted != Install::Other) {
        const std::string *chosen = nullptr;
        for (const auto &[dir, install] : firefox)
            if (!dir.empty() && install == wanted &&
                (!chosen || prefsTime(dir) > prefsTime(*chosen)))
                chosen = &dir;
        if (chosen)
            return take(*chosen);
    }
    /* Else the profile written last; the first folder on a tie. */
    const std::string *newest = nullptr;
    for (const auto &[dir, install] : firefox)
        if (!dir.empty() && (!newest || prefsTime(dir) > prefsTime(*newest)))
            newest = &dir;
    if (newest)
        return take(*newest);
    for (const char *folder : kOtherFolders) {
        std::string dir = best(home + "/" + folder);
        if (!dir.empty())
            return take(dir);
    }
    return false;
}

} // namespace browserproxy
