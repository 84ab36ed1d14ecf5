/*
** corvane-setup: the install/set-up step for the current user. Writes the
** installation values under HKCU\Software\Corvane and sets up the Palm
** desktop stand-in, so that a freshly installed system works. An
** installer passes its own paths; the defaults suit both an installed
** system and a build tree (see defaultLinkProgram).
*/
#include "desktop/CorvaneSetup.h"
#include "desktop/DesktopFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#ifndef CORVANE_DEFAULT_PROXY_SCRIPT
#define CORVANE_DEFAULT_PROXY_SCRIPT ""
#endif
#ifndef CORVANE_BUILD_TREE
#define CORVANE_BUILD_TREE ""
#endif
#ifndef CORVANE_BUILT_LINK_PROGRAM
#define CORVANE_BUILT_LINK_PROGRAM ""
#endif
#ifndef CORVANE_INSTALLED_PROXY_SCRIPT
#define CORVANE_INSTALLED_PROXY_SCRIPT "/usr/local/share/corvane/nsProxyAutoConfig.js"
#endif
#ifndef CORVANE_INSTALLED_LINK_PROGRAM
#define CORVANE_INSTALLED_LINK_PROGRAM "/usr/local/bin/CorvaneLink"
#endif
#ifndef CORVANE_DEFAULT_HOTSYNC_PROGRAM
#define CORVANE_DEFAULT_HOTSYNC_PROGRAM ""
#endif
#ifndef CORVANE_DEFAULT_USER_LIBRARY
#define CORVANE_DEFAULT_USER_LIBRARY ""
#endif

// The directory of the running program, or "" when it cannot be told.
static std::string ownDirectory() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    std::string path(buffer, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

static bool isProgram(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether this program runs from the build tree it was built in.
static bool runsFromBuildTree(const std::string &own) {
    std::string tree = CORVANE_BUILD_TREE;
    return !tree.empty() && !own.empty() && (own + "/").compare(0, tree.size() + 1, tree + "/") == 0;
}

// The proxy support script when none is given: the one installed beside
// this program (<prefix>/share/corvane, this program in <prefix>/bin); the
// source tree's when this program runs from its build tree; else the
// install prefix's. "" when none of them exists.
static std::string defaultProxyScript() {
    std::string own = ownDirectory();
    std::string beside = own.empty() ? "" : own + "/../share/corvane/nsProxyAutoConfig.js";
    for (const std::string &candidate :
         {beside, runsFromBuildTree(own) ? std::string(CORVANE_DEFAULT_PROXY_SCRIPT) : std::string(),
          std::string(CORVANE_INSTALLED_PROXY_SCRIPT)})
        if (!candidate.empty() && access(candidate.c_str(), R_OK) == 0) return candidate;
    return "";
}

// "Mobile Link Location" when none is given: the CorvaneLink beside this
// program (an installed system keeps both in one directory); the one of
// the build tree when this program runs from that tree; else the install
// prefix's. *found tells whether that file exists.
static std::string defaultLinkProgram(bool *found) {
    std::string own = ownDirectory();
    std::string beside = own.empty() ? "" : own + "/CorvaneLink";
    bool inTree = runsFromBuildTree(own);
    for (const std::string &candidate :
         {beside, inTree ? std::string(CORVANE_BUILT_LINK_PROGRAM) : std::string(),
          std::string(CORVANE_INSTALLED_LINK_PROGRAM)}) {
        if (isProgram(candidate)) {
            *found = true;
            return candidate;
        }
    }
    *found = false;
    return inTree ? CORVANE_BUILT_LINK_PROGRAM : CORVANE_INSTALLED_LINK_PROGRAM;
}

static void usage(FILE *out) {
    bool found = false;
    std::string link = defaultLinkProgram(&found);
    std::string script = defaultProxyScript();
    fprintf(out,
            "Usage: corvane-setup [options]\n"
            "\n"
            "Writes the Corvane installation values for the current user into the\n"
            "registry store (HKCU\\Software\\Corvane) and sets up the Palm desktop\n"
            "directory, its users.dat, its registry key and user library.\n"
            "Locations follow CORVANE_REGISTRY, CORVANE_CONFIG_DIR, CORVANE_DATA_DIR\n"
            "and CORVANE_PALM_DIR. Safe to run again.\n"
            "\n"
            "Options:\n"
            "  --home DIR              installation directory (\"Home\"); it receives the\n"
            "                          proxy support script and the diagnostics log\n"
            "                          (default $CORVANE_DATA_DIR/home)\n"
            "  --proxy-script FILE     nsProxyAutoConfig.js to copy into DIR\n"
            "                          (default: the installed one; now\n"
            "                          %s)\n"
            "  --no-proxy-script       copy no script\n"
            "  --link-program FILE     the CorvaneLink program (\"Mobile Link Location\")\n"
            "                          (default: CorvaneLink beside corvane-setup, else\n"
            "                          the installed one; now\n"
            "                          %s)\n"
            "  --hotsync-program FILE  the hotsync program (\"HotSyncPath\")\n"
            "                          (default %s)\n"
            "  --user-library FILE     the user library to install into the Palm desktop\n"
            "                          directory (default %s)\n"
            "  --security-dll FILE     the network plug-in (\"Security DLL\"); none by default\n"
            "  --location-file FILE    the location configuration file\n"
            "                          (default $CORVANE_CONFIG_DIR/location.dat)\n"
            "  --progress-frames PATTERN COUNT\n"
            "                          progress animation frames of every server type,\n"
            "                          e.g. /usr/share/corvane/frame%%d.bmp 6\n"
            "  --no-palm               no Palm desktop (\"PalmInstalled\" = 0)\n"
            "  --quiet                 print nothing on success\n"
            "  --help                  show this text\n",
            script.empty() ? "none found" : script.c_str(), link.c_str(), CORVANE_DEFAULT_HOTSYNC_PROGRAM,
            CORVANE_DEFAULT_USER_LIBRARY);
}

int main(int argc, char **argv) {
    CorvaneSetupOptions o;
    memset(&o, 0, sizeof o);
    std::string defaultScript = defaultProxyScript();
    o.proxyScript = defaultScript.empty() ? CORVANE_INSTALLED_PROXY_SCRIPT : defaultScript.c_str();
    o.linkProgram = nullptr;
    o.hotsyncProgram = CORVANE_DEFAULT_HOTSYNC_PROGRAM;
    o.userLibrary = CORVANE_DEFAULT_USER_LIBRARY;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char **out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "corvane-setup: %s needs a value\n", a.c_str());
                exit(2);
            }
            *out = argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--home") {
            value(&o.home);
        } else if (a == "--proxy-script") {
            value(&o.proxyScript);
        } else if (a == "--no-proxy-script") {
            o.proxyScript = "";
        } else if (a == "--link-program") {
            value(&o.linkProgram);
        } else if (a == "--hotsync-program") {
            value(&o.hotsyncProgram);
        } else if (a == "--user-library") {
            value(&o.userLibrary);
        } else if (a == "--security-dll") {
            value(&o.securityDll);
        } else if (a == "--location-file") {
            value(&o.locationFile);
        } else if (a == "--progress-frames") {
            const char *count = nullptr;
            value(&o.progressPattern);
            value(&count);
            char *end = nullptr;
            long n = strtol(count, &end, 10);
            if (!*count || *end || n < 0 || n > 10000) {
                fprintf(stderr, "corvane-setup: frame count must be a number from 0 to 10000\n");
                return 2;
            }
            o.progressFrames = (int32_t)n;
        } else if (a == "--no-palm") {
            o.noPalm = TRUE;
        } else if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else {
            fprintf(stderr, "corvane-setup: unknown option '%s'\nTry 'corvane-setup --help'.\n", a.c_str());
            return 2;
        }
    }
    // Empty defaults (not known at build time) mean "none".
    if (o.proxyScript && !*o.proxyScript) o.proxyScript = nullptr;
    if (o.hotsyncProgram && !*o.hotsyncProgram) o.hotsyncProgram = nullptr;
    if (o.userLibrary && !*o.userLibrary) o.userLibrary = nullptr;
    if (o.linkProgram && !*o.linkProgram) o.linkProgram = nullptr;
    std::string defaultLink;
    if (!o.linkProgram) {
        bool found = false;
        defaultLink = defaultLinkProgram(&found);
        if (!found)
            fprintf(stderr,
                    "corvane-setup: warning: CorvaneLink not found at %s; \"Mobile Link Location\" names it "
                    "all the same. Install CorvaneLink there, or pass --link-program FILE.\n",
                    defaultLink.c_str());
        o.linkProgram = defaultLink.c_str();
    } else if (!isProgram(o.linkProgram)) {
        fprintf(stderr, "corvane-setup: warning: --link-program %s is not an executable file\n", o.linkProgram);
    }
    if (o.proxyScript && access(o.proxyScript, R_OK) != 0) {
        fprintf(stderr, "corvane-setup: warning: proxy support script %s not found; none copied\n", o.proxyScript);
        o.proxyScript = nullptr;
    }
    if (o.userLibrary && access(o.userLibrary, R_OK) != 0) {
        fprintf(stderr, "corvane-setup: warning: user library %s not found; none installed\n", o.userLibrary);
        o.userLibrary = nullptr;
    }
    char *error = nullptr;
    if (CorvaneSetupInstall(&o, &error) != 0) {
        fprintf(stderr, "corvane-setup: %s\n", error ? error : "set-up failed");
        free(error);
        return 1;
    }
    if (CorvaneInstallDesktopFiles(o.linkProgram, nullptr, &error) < 0) fprintf(stderr, "corvane-setup: warning: file association not installed: %s\n", error), free(error);
    if (!quiet) {
        char *home = o.home ? strdup(o.home) : CorvaneSetupDefaultHome();
        printf("Corvane is set up; installation directory %s\n", home ? home : "?");
        free(home);
    }
    return 0;
}
