/*
** Profiles of the Mozilla-family browsers of this desktop, listed in the
** profiles.ini of each browser's folder below the home directory.
**
** The profile chosen is the one the first installation section names as
** its default, else the profile marked Default=1, else the first profile;
** the first of these whose directory exists wins. The file is read up to
** a fixed size, one line at a time.
*/
#include "browser_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kIniLimit = 1 << 20;

/* Browser folders that hold a profiles.ini, in the order they are tried. */
const char *const kProfileFolders[] = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
    ".mozilla/seamonkey",
};

struct Profile {
    std::string path;
    int relative = -1; /* -1 when the file does not say */
    bool isDefault = false;
};

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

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
    FILE *f = fopen((folder + "/profiles.ini").c_str(), "r");
    if (!f)
        return result;

    std::vector<Profile> profiles;
    std::string installDefault;
    enum { Other, Install, ProfileSection } section = Other;
    std::string line;
    size_t total = 0;
    int c = 0;
    while (c != EOF && total < kIniLimit) {
        line.clear();
        while ((c = getc(f)) != EOF && c != '\n' && total < kIniLimit) {
            ++total;
            if (line.size() < 4096)
                line.push_back(char(c));
        }
        ++total;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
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
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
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
    fclose(f);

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

bool findMozillaProfileDirectory(char *buffer, size_t size) {
    std::string home = homeDirectory();
    if (home.empty() || size == 0)
        return false;
    for (const char *folder : kProfileFolders)
        for (const std::string &dir : candidates(home + "/" + folder))
            if (dir.size() < size && isDirectory(dir)) {
                memcpy(buffer, dir.c_str(), dir.size() + 1);
                return true;
            }
    return false;
}

} // namespace browserproxy
