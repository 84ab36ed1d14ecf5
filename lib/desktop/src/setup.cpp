/*
** The set-up step: installation values of the product key and the Palm
** desktop stand-in for the current user.
*/
#include "files/RegularFile.h"
#include "desktop/CorvaneSetup.h"

#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "files/ExclusiveFile.h"
#include "palmdesktop/PalmDesktop.h"
#include "registry/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#ifndef CORVANE_HELP_SITE
// Prepares an installation for the current user: it settles the home directory, copies the
// optional script and plug-in there, writes the registry values and finally sets up the Palm
// desktop. Files and directories come before the registry, so a failed copy leaves the stored
// values as they were. Nothing is rolled back: a later failure keeps what earlier steps did.
// Failures in the install step go through failWith, which returns -1 and hands over a message.
#define CORVANE_HELP_SITE "http://www.corvane.com/help"
#endif

namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

// The first non-empty source wins. The program's own variable is used as it stands, while the
// others get a suffix: XDG_DATA_HOME=/d gives "/d/corvane", and HOME=/h alone gives
// "/h/.local/share/corvane". With none set the result is empty.
std::string baseDir(const char *var, const char *xdgVar, const char *homeSuffix) {
    std::string d = envOr(var);
    if (!d.empty()) return d;
    std::string xdg = envOr(xdgVar);
    if (!xdg.empty()) return xdg + "/corvane";
    std::string home = envOr("HOME");
    return home.empty() ? std::string() : home + homeSuffix;
}

bool makeDirs(const std::string &dir) {
    if (dir.empty()) return false;
    // Each prefix is created in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
    // leading slash, which would give an empty name.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file, so the final path is checked to be a directory.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A bare name or a file directly under "/" gives an empty string, which makeDirs refuses.
std::string parentOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The source is read to its end before the target is replaced, so a read error leaves an existing
// target untouched.
bool copyInto(const std::string &from, const std::string &to, int mode = 0644) {
    FILE *f = RegularFileOpenStream(from.c_str(), -1);
    if (!f) return false;
    std::vector<char> buf;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart and has to be
    // asked before fclose.
    bool err = ferror(f) != 0;
    fclose(f);
    if (err) return false;
    return AtomicFileReplace(to.c_str(), buf.data(), (int64_t)buf.size(), mode) == 0;
}

// The message is a copy that the caller frees.
int32_t failWith(char **error, const std::string &msg) {
    if (error) *error = strdup(msg.c_str());
    return -1;
}

}  // namespace

extern "C" {

// The caller frees the result, which is null when no base directory can be found.
char *CorvaneSetupDefaultHome(void) {
    std::string data = baseDir("CORVANE_DATA_DIR", "XDG_DATA_HOME", "/.local/share/corvane");
    return data.empty() ? nullptr : strdup((data + "/home").c_str());
}

int32_t CorvaneSetupInstall(const CorvaneSetupOptions *options, char **error) {
    if (error) *error = nullptr;
    CorvaneSetupOptions none;
    // Null options behave like a zeroed structure: no paths given and the Palm set-up on.
    memset(&none, 0, sizeof none);
    const CorvaneSetupOptions &o = options ? *options : none;

    std::string home;
    if (o.home && *o.home) {
        home = o.home;
    } else {
        char *h = CorvaneSetupDefaultHome();
        if (h) home = h;
        free(h);
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();  // "Home" has no trailing separator
    if (home.empty()) return failWith(error, "no installation directory (set CORVANE_DATA_DIR or HOME)");
    if (!makeDirs(home)) return failWith(error, "cannot create the installation directory " + home);
    // makeDirs also accepts a directory that already existed, and that one may be read-only.
    if (access(home.c_str(), W_OK) != 0) {
        return failWith(error, "the installation directory " + home + " is not writable");
    }
    // The target name is fixed, whatever the source file is called.
    if (o.proxyScript && !copyInto(o.proxyScript, home + "/nsProxyAutoConfig.js")) {
        return failWith(error, std::string("cannot copy the proxy support script ") + o.proxyScript);
    }

    // The network plug-in goes into the plug-in directory, where the conduit
    // resolves a bare "Security DLL" name.
    std::string pluginName;
    // An explicit securityDll takes precedence, and the plug-in file is then not copied at all.
    if (!(o.securityDll && *o.securityDll) && o.securityPlugin && *o.securityPlugin) {
        std::string from = o.securityPlugin;
        // "/tmp/net.so" gives "net.so"; a path ending in a slash gives an empty name, which is
        // refused below.
        size_t slash = from.rfind('/');
        pluginName = slash == std::string::npos ? from : from.substr(slash + 1);
        if (pluginName.empty() || pluginName == "." || pluginName == "..")
            return failWith(error, "the network plug-in " + from + " is not a library file");
        if (!makeDirs(home + "/plugins")) return failWith(error, "cannot create the plug-in directory " + home + "/plugins");
        // The plug-in is installed with mode 0755 in place of copyInto's default 0644.
        if (!copyInto(from, home + "/plugins/" + pluginName, 0755))
            return failWith(error, "cannot copy the network plug-in " + from + " into " + home + "/plugins");
    }

    std::string location;
    if (o.locationFile && *o.locationFile) {
        location = o.locationFile;
    } else {
        std::string config = baseDir("CORVANE_CONFIG_DIR", "XDG_CONFIG_HOME", "/.config/corvane");
        if (config.empty()) return failWith(error, "no configuration directory (set CORVANE_CONFIG_DIR or HOME)");
        location = config + "/location.dat";
    }
    if (!makeDirs(parentOf(location))) return failWith(error, "cannot create the directory of " + location);

    std::string link = o.linkProgram && *o.linkProgram ? o.linkProgram : home + "/CorvaneLink";
    // The order must match the name table behind AGSyncCommonStringConstantName, since entry i is
    // stored under name i. The entries borrow from location, link and home, so those strings must
    // not change before the loop below has run.
    const char *constants[AG_STRING_CONSTANT_COUNT] = {
        "",                                        // RAPI Server DLL Name: no Windows CE here
        "",                                        // RAPI Server Name
        location.c_str(),                          // Location Configuration
        link.c_str(),                              // Mobile Link Location
        CORVANE_PREFERENCES_FILENAME,              // Preferences Filename
        CORVANE_SYNCHRONIZED_PREFERENCES_FILENAME, // Synchronized Preferences Filename
        CORVANE_MAL_SUBDIRECTORY_NAME,             // MAL Subdirectory Name
        home.c_str(),                              // Extension DLL Path
        "",                                        // Extension DLL Name
        CORVANE_HELP_SITE,                         // Help URL
    };

    RegistryKey *key = nullptr;
    if (RegistryCreateKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, &key, nullptr) != REG_OK) {
        return failWith(error, "cannot write the registry store");
    }
    // ok chains the writes: after the first failure the rest are skipped, but the key is still
    // closed.
    bool ok = RegistryWriteText(key, AG_HOME_VALUE, home.c_str()) == REG_OK;
    for (int32_t i = 0; ok && i < AG_STRING_CONSTANT_COUNT; ++i) {
        ok = RegistryWriteText(key, AGSyncCommonStringConstantName(i), constants[i]) == REG_OK;
    }
    ok = ok && RegistryWriteDword(key, AG_PALM_INSTALLED_VALUE, o.noPalm ? 0 : 1) == REG_OK;
    ok = ok && RegistryWriteDword(key, AG_CE_INSTALLED_VALUE, 0) == REG_OK;
    // A first set-up starts with "Every Sync", the recommended frequency, so
    // the main dialog shows a choice; a frequency the user chose stays.
    uint32_t frequency = 0;
    if (ok && RegistryReadDword(key, AG_SYNC_FREQ_VALUE, &frequency) != REG_OK)
        ok = RegistryWriteDword(key, AG_SYNC_FREQ_VALUE, 0) == REG_OK;
    if (ok) {
        if (o.securityDll && *o.securityDll) {
            ok = RegistryWriteText(key, AG_SECURITY_DLL_VALUE, o.securityDll) == REG_OK;
        } else if (!pluginName.empty()) {
            // Just the bare name is stored; AGNetPluginResolvePath later completes it with the
            // home directory and "plugins".
            ok = RegistryWriteText(key, AG_SECURITY_DLL_VALUE, pluginName.c_str()) == REG_OK;
        } else {
            // Running set-up again without a plug-in removes the earlier name, and a value that
            // was already absent counts as success.
            int32_t rc = RegistryDeleteValue(key, AG_SECURITY_DLL_VALUE);
            ok = rc == REG_OK || rc == REG_ERR_NOT_FOUND;
        }
    }
    RegistryCloseKey(key);
    if (!ok) return failWith(error, "cannot write the installation values");

    if (o.progressPattern) {
        // The pattern is checked after the installation values are written, so a bad one fails the
        // call but leaves those values in place.
        if (!AGSyncCommonIsFramePattern(o.progressPattern)) {
            return failWith(error, "the progress frame pattern needs exactly one integer conversion such as %d");
        }
        // This is the key that openServerTypeKey falls back to, so these settings serve server
        // types that have no key of their own.
        std::string path = std::string(AG_PRODUCT_KEY) + "\\Servers\\" + AG_DEFAULT_SERVER_TYPE_KEY;
        if (RegistryCreateKey(HKEY_CURRENT_USER, path.c_str(), &key, nullptr) != REG_OK) {
            return failWith(error, "cannot write the server-type key");
        }
        ok = RegistryWriteText(key, "Progress Bitmap Filename", o.progressPattern) == REG_OK &&
             RegistryWriteDword(key, "Number of Progress Bitmap Frames", (uint32_t)o.progressFrames) == REG_OK;
        RegistryCloseKey(key);
        if (!ok) return failWith(error, "cannot write the server-type key");
    }

    if (!o.noPalm && PalmDesktopInstall(o.hotsyncProgram, o.userLibrary) != PALM_OK) {
        return failWith(error, "cannot set up the Palm desktop directory");
    }
    return 0;
}

}  // extern "C"
