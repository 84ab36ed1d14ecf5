/*
** corvane-setup: the install/set-up step for the current user. Writes the
** installation values under HKCU\Software\Corvane and sets up the Palm
** desktop stand-in, so that a freshly installed system works. Defaults
** point at this build tree; an installer passes its own paths.
*/
#include "desktop/Autostart.h"
#include "desktop/CorvaneSetup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#ifndef CORVANE_DEFAULT_PROXY_SCRIPT
#define CORVANE_DEFAULT_PROXY_SCRIPT ""
#endif
#ifndef CORVANE_DEFAULT_LINK_PROGRAM
#define CORVANE_DEFAULT_LINK_PROGRAM ""
#endif
#ifndef CORVANE_DEFAULT_HOTSYNC_PROGRAM
#define CORVANE_DEFAULT_HOTSYNC_PROGRAM ""
#endif
#ifndef CORVANE_DEFAULT_SECURITY_PLUGIN
#define CORVANE_DEFAULT_SECURITY_PLUGIN ""
#endif
#ifndef CORVANE_DEFAULT_USBTOGGLE_PROGRAM
#define CORVANE_DEFAULT_USBTOGGLE_PROGRAM ""
#endif
#ifndef CORVANE_DEFAULT_USER_LIBRARY
#define CORVANE_DEFAULT_USER_LIBRARY ""
#endif

static void usage(FILE *out) {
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
            "                          (default %s)\n"
            "  --no-proxy-script       copy no script\n"
            "  --link-program FILE     the CorvaneLink program (\"Mobile Link Location\")\n"
            "                          (default %s)\n"
            "  --hotsync-program FILE  the hotsync program (\"HotSyncPath\")\n"
            "                          (default %s)\n"
            "  --user-library FILE     the user library to install into the Palm desktop\n"
            "                          directory (default %s)\n"
            "  --security-plugin FILE  the network plug-in to install into DIR/plugins; it\n"
            "                          becomes \"Security DLL\" by its bare name\n"
            "                          (default %s, the TLS plug-in)\n"
            "  --security-dll VALUE    \"Security DLL\" as it stands (an absolute path, or a\n"
            "                          file name of DIR/plugins); nothing is copied\n"
            "  --no-security-dll       no network plug-in: the built-in network layer only\n"
            "  --location-file FILE    the location configuration file\n"
            "                          (default $CORVANE_CONFIG_DIR/location.dat)\n"
            "  --progress-frames PATTERN COUNT\n"
            "                          progress animation frames of every server type,\n"
            "                          e.g. /usr/share/corvane/frame%%d.bmp 6\n"
            "  --no-palm               no Palm desktop (\"PalmInstalled\" = 0)\n"
            "  --autostart             also start UsbToggle with the desktop session (an\n"
            "                          entry in $XDG_CONFIG_HOME/autostart)\n"
            "  --usbtoggle-program FILE  the UsbToggle the entry starts\n"
            "                          (default: beside corvane-setup, else %s)\n"
            "  --quiet                 print nothing on success\n"
            "  --help                  show this text\n",
            CORVANE_DEFAULT_PROXY_SCRIPT, CORVANE_DEFAULT_LINK_PROGRAM, CORVANE_DEFAULT_HOTSYNC_PROGRAM,
            CORVANE_DEFAULT_USER_LIBRARY, CORVANE_DEFAULT_SECURITY_PLUGIN, CORVANE_DEFAULT_USBTOGGLE_PROGRAM);
}

// UsbToggle beside this program (an installed tree), else the build's.
static std::string defaultUsbToggle() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, size_t(n));
        dir.erase(dir.rfind('/'));
        std::string beside = dir + "/UsbToggle";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return CORVANE_DEFAULT_USBTOGGLE_PROGRAM;
}

int main(int argc, char **argv) {
    CorvaneSetupOptions o;
    memset(&o, 0, sizeof o);
    o.proxyScript = CORVANE_DEFAULT_PROXY_SCRIPT;
    o.linkProgram = CORVANE_DEFAULT_LINK_PROGRAM;
    o.hotsyncProgram = CORVANE_DEFAULT_HOTSYNC_PROGRAM;
    o.userLibrary = CORVANE_DEFAULT_USER_LIBRARY;
    o.securityPlugin = CORVANE_DEFAULT_SECURITY_PLUGIN;
    bool quiet = false;
    bool autostart = false;
    const char *usbtoggleProgram = nullptr;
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
        } else if (a == "--security-plugin") {
            value(&o.securityPlugin);
        } else if (a == "--no-security-dll") {
            o.securityDll = nullptr;
            o.securityPlugin = "";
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
        } else if (a == "--autostart") {
            autostart = true;
        } else if (a == "--usbtoggle-program") {
            value(&usbtoggleProgram);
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
    if (o.securityPlugin && !*o.securityPlugin) o.securityPlugin = nullptr;
    if (o.securityPlugin && !(o.securityDll && *o.securityDll) && access(o.securityPlugin, R_OK) != 0) {
        fprintf(stderr, "corvane-setup: warning: network plug-in %s not found; none installed (give "
                        "--security-plugin FILE, or build it first)\n", o.securityPlugin);
        o.securityPlugin = nullptr;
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
    if (autostart) {
        std::string program = usbtoggleProgram ? usbtoggleProgram : defaultUsbToggle();
        if (CorvaneAutostartInstall(program.c_str(), &error) != 0) {
            fprintf(stderr, "corvane-setup: %s\n", error ? error : "the autostart entry was not written");
            free(error);
            return 1;
        }
        if (!quiet) {
            char *entry = CorvaneAutostartPath();
            printf("UsbToggle starts with the desktop session (%s)\n", entry ? entry : "?");
            free(entry);
        }
    }
    if (!quiet) {
        char *home = o.home ? strdup(o.home) : CorvaneSetupDefaultHome();
        printf("Corvane is set up; installation directory %s\n", home ? home : "?");
        free(home);
    }
    return 0;
}
