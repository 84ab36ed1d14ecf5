/*
** corvane-setup: the install/set-up step for the current user. Writes the
** installation values under HKCU\Software\Corvane and sets up the Palm
** desktop stand-in, so that a freshly installed system works. The default
** files are found relative to this program: where an installation puts
** them, else where a build tree keeps them. An installed conduit is
** registered with hotsync as well.
*/
#include "desktop/Autostart.h"
#include "desktop/CorvaneSetup.h"
#include "desktop/DesktopFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "corvane/CommandLine.h"

// Build-tree places, relative to this program's build directory.
#ifndef CORVANE_BUILD_PROXY_SCRIPT
#define CORVANE_BUILD_PROXY_SCRIPT ""
#endif
#ifndef CORVANE_BUILD_LINK_PROGRAM
// Like the other macros here, this is the second candidate in a search made by main, after the
// place an installation uses. A build may define it beforehand.
#define CORVANE_BUILD_LINK_PROGRAM ""
#endif
#ifndef CORVANE_BUILD_HOTSYNC_PROGRAM
#define CORVANE_BUILD_HOTSYNC_PROGRAM ""
#endif
#ifndef CORVANE_BUILD_USER_LIBRARY
#define CORVANE_BUILD_USER_LIBRARY ""
#endif
#ifndef CORVANE_BUILD_SECURITY_PLUGIN
#define CORVANE_BUILD_SECURITY_PLUGIN ""
#endif
#ifndef CORVANE_BUILD_USBTOGGLE_PROGRAM
#define CORVANE_BUILD_USBTOGGLE_PROGRAM ""
#endif

namespace {

using corvane::layout::findFromExecutable;

// Looks in one place and has no build-tree candidate, so an empty result means "not installed".
// The conduit relies on this to stay unregistered when the tool runs from a build tree.
std::string installed(const std::string &relative) {
    return findFromExecutable({relative.c_str()});
}

// "hotsync conduits register LIBRARY", quietly; false with the reason.
bool registerConduit(const std::string &hotsync, const std::string &conduit, std::string &why) {
    // Empties the output buffer before the process is doubled, so the child does not hold a second
    // copy of unwritten text.
    std::fflush(stdout);
    pid_t child = ::fork();
    // The comma expression stores the reason first and then returns false.
    if (child < 0) return why = std::strerror(errno), false;
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        // Only standard output is silenced. Standard error stays open, so messages hotsync writes
        // there still reach the user.
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execl(hotsync.c_str(), "hotsync", "conduits", "register", conduit.c_str(), (char *)nullptr);
        // Reached only if the program could not be started. _exit skips the exit handlers and
        // buffers inherited from the parent, and the parent then reports "hotsync ended with 127".
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; the loop then waits again, since
    // the status is not filled in yet.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // A child killed by a signal has no exit code, so it is shown the way shells do: signal 9
    // becomes 128 + 9 = 137.
    why = "hotsync ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return false;
}

}  // namespace

// Finds the default files, lets the command line replace them, then installs, adds the autostart
// entry, registers the conduit and adds the desktop files, in that order. The installation values
// come first, and a failure in a later step returns an error without undoing what the earlier
// steps wrote.
int main(int argc, char **argv) {
    // Installed first, then the build tree.
    std::string proxyScript =
        findFromExecutable({CORVANE_LAYOUT_BIN_TO_DATA "/nsProxyAutoConfig.js", CORVANE_BUILD_PROXY_SCRIPT});
    std::string hotsyncProgram = findFromExecutable({"hotsync", CORVANE_BUILD_HOTSYNC_PROGRAM});
    std::string userLibrary = findFromExecutable(
        {CORVANE_LAYOUT_BIN_TO_PKGLIB "/" CORVANE_USER_LIBRARY_FILE, CORVANE_BUILD_USER_LIBRARY});
    std::string securityPlugin = findFromExecutable(
        {CORVANE_LAYOUT_BIN_TO_PKGLIB "/plugins/libcorvane_tls.so", CORVANE_BUILD_SECURITY_PLUGIN});
    std::string usbtoggleProgram = findFromExecutable({"UsbToggle", CORVANE_BUILD_USBTOGGLE_PROGRAM});
    std::string linkProgram = findFromExecutable({"CorvaneLink", CORVANE_BUILD_LINK_PROGRAM});
    // This path is kept even when no such file exists, so that "Mobile Link Location" already
    // names the place where an installation will put the program. The other defaults stay empty
    // when nothing is found.
    if (linkProgram.empty()) linkProgram = corvane::layout::executableDirectory() + "/CorvaneLink";
    // Only an installed conduit is registered on its own; a build tree's
    // tests register what they mean to run.
    std::string conduit = installed(CORVANE_LAYOUT_BIN_TO_PKGLIB "/" CORVANE_CONDUIT_FILE);

    std::string home, securityDll, locationFile, progressPattern;
    int progressFrames = 0;
    bool noProxyScript = false, noPalm = false, quiet = false, noConduit = false, noSecurity = false,
         autostart = false;
    std::vector<std::string> frames;

    CLI::App app("Writes the Corvane installation values for the current user into the\n"
                 "registry store (HKCU\\Software\\Corvane), sets up the Palm desktop\n"
                 "directory, its users.dat, its registry key and user library, and\n"
                 "registers the installed CorvaneSync conduit with hotsync. Locations\n"
                 "follow CORVANE_REGISTRY, CORVANE_CONFIG_DIR, CORVANE_DATA_DIR and\n"
                 "CORVANE_PALM_DIR. Safe to run again: the user's preferences stay.",
                 "corvane-setup");
    corvane::cli::setUp(app);
    // The options are bound to the local variables, so a default found above stays in force unless
    // the command line overwrites it. The default_str texts further down show these defaults in
    // the help.
    app.add_option("--home", home,
                   "installation directory (\"Home\"); it receives the proxy support script and the "
                   "diagnostics log (default $CORVANE_DATA_DIR/home)")
        ->type_name("DIR");
    // The option is kept in a variable so that --no-proxy-script can exclude it; giving both is
    // then a parse error.
    auto *scriptOption = app.add_option("--proxy-script", proxyScript, "nsProxyAutoConfig.js to copy into DIR")
                             ->type_name("FILE")
                             ->default_str(proxyScript.empty() ? "none found" : proxyScript);
    app.add_flag("--no-proxy-script", noProxyScript, "copy no script")->excludes(scriptOption);
    app.add_option("--link-program", linkProgram, "the CorvaneLink program (\"Mobile Link Location\")")
        ->type_name("FILE")
        ->default_str(linkProgram);
    app.add_option("--hotsync-program", hotsyncProgram, "the hotsync program (\"HotSyncPath\")")
        ->type_name("FILE")
        ->default_str(hotsyncProgram.empty() ? "none found" : hotsyncProgram);
    app.add_option("--user-library", userLibrary, "the user library to install into the Palm desktop directory")
        ->type_name("FILE")
        ->default_str(userLibrary.empty() ? "none found" : userLibrary);
    app.add_option("--conduit", conduit, "the CorvaneSync conduit to register with hotsync")
        ->type_name("FILE")
        ->default_str(conduit.empty() ? "none installed" : conduit);
    app.add_flag("--no-conduit", noConduit, "register no conduit");
    auto *pluginOption =
        app.add_option("--security-plugin", securityPlugin,
                       "the network plug-in to install into DIR/plugins; it becomes \"Security DLL\" by its "
                       "bare name (default: the TLS plug-in)")
            ->type_name("FILE")
            ->default_str(securityPlugin.empty() ? "none found" : securityPlugin);
    auto *dllOption = app.add_option("--security-dll", securityDll,
                                     "\"Security DLL\" as it stands (an absolute path, or a file name of "
                                     "DIR/plugins); nothing is copied")
                          ->type_name("VALUE");
    // The exclusion concerns options given on the command line, not defaults. A plug-in found
    // above is still in securityPlugin when this flag is set, which is why the flag is tested
    // again when the options are filled in.
    app.add_flag("--no-security-dll", noSecurity, "no network plug-in: the built-in network layer only")
        ->excludes(pluginOption)
        ->excludes(dllOption);
    app.add_option("--location-file", locationFile,
                   "the location configuration file (default $CORVANE_CONFIG_DIR/location.dat)")
        ->type_name("FILE");
    // The option needs both values, so a list that is not empty has a pattern at index 0 and a
    // count at index 1.
    app.add_option("--progress-frames", frames,
                   "progress animation frames of every server type, e.g. /usr/share/corvane/frame%d.bmp 6")
        ->expected(2)
        ->type_name("PATTERN COUNT");
    app.add_flag("--no-palm", noPalm, "no Palm desktop (\"PalmInstalled\" = 0)");
    app.add_flag("--autostart", autostart,
                 "also start UsbToggle with the desktop session (an entry in $XDG_CONFIG_HOME/autostart)");
    app.add_option("--usbtoggle-program", usbtoggleProgram, "the UsbToggle the entry starts")
        ->type_name("FILE")
        ->default_str(usbtoggleProgram.empty() ? "none found" : usbtoggleProgram);
    app.add_flag("-q,--quiet", quiet, "print nothing on success");
    // A result of 0 or more is the exit code to end with; a negative one means that the set-up
    // goes on.
    if (int code = corvane::cli::parse(app, argc, argv); code >= 0) return code;

    if (!frames.empty()) {
        progressPattern = frames[0];
        char *end = nullptr;
        // The whole text must be a number: "6x" stops at the x and is refused. The empty text
        // needs its own test, because there the end pointer already stands on the NUL. A number
        // too large for long becomes LONG_MAX and fails the upper limit, so the later narrowing to
        // int loses nothing.
        long n = std::strtol(frames[1].c_str(), &end, 10);
        if (frames[1].empty() || *end || n < 0 || n > 10000) {
            return corvane::cli::usageError(app, "the frame count must be a number from 0 to 10000");
        }
        progressFrames = int(n);
    }

    // The structure only borrows its texts: the pointers lead into the strings above, which must
    // stay alive and unchanged until the last use of o near the end of main. Zeroing it first
    // leaves fields not set below as null or 0.
    CorvaneSetupOptions o;
    std::memset(&o, 0, sizeof o);
    // Turns an empty string into null, meaning "not given". The parameter has to be a reference,
    // since a copy would be destroyed on return and leave the pointer dangling.
    auto optional = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    o.home = optional(home);
    o.proxyScript = noProxyScript ? nullptr : optional(proxyScript);
    o.linkProgram = optional(linkProgram);
    o.hotsyncProgram = optional(hotsyncProgram);
    o.userLibrary = optional(userLibrary);
    o.securityDll = noSecurity ? nullptr : optional(securityDll);
    o.securityPlugin = noSecurity ? nullptr : optional(securityPlugin);
    o.locationFile = optional(locationFile);
    o.progressPattern = optional(progressPattern);
    o.progressFrames = progressFrames;
    o.noPalm = noPalm ? TRUE : FALSE;
    // A missing plug-in is reported and dropped before the installer sees it, so the set-up still
    // succeeds without one. The test is skipped when --security-dll gives a value, because the
    // plug-in is not needed then.
    if (o.securityPlugin && !(o.securityDll && *o.securityDll) && access(o.securityPlugin, R_OK) != 0) {
        std::fprintf(stderr, "corvane-setup: warning: network plug-in %s not found; none installed (give "
                             "--security-plugin FILE, or build it first)\n", o.securityPlugin);
        o.securityPlugin = nullptr;
    }
    // The script is treated likewise: an unreadable file costs a warning, not the whole set-up.
    if (o.proxyScript && access(o.proxyScript, R_OK) != 0) {
        std::fprintf(stderr, "corvane-setup: warning: proxy support script %s not found; none copied\n", o.proxyScript);
        o.proxyScript = nullptr;
    }
    if (o.userLibrary && access(o.userLibrary, R_OK) != 0) {
        std::fprintf(stderr, "corvane-setup: warning: user library %s not found; none installed\n", o.userLibrary);
        o.userLibrary = nullptr;
    }
    char *error = nullptr;
    // Problems found by the installer itself end here with the general failure code. A frame
    // pattern such as /f/%s.bmp passes the checks above and fails with 1, while a bad count is a
    // usage error and gives 2. The message is allocated for the caller, who frees it.
    if (CorvaneSetupInstall(&o, &error) != 0) {
        std::fprintf(stderr, "corvane-setup: %s\n", error ? error : "set-up failed");
        free(error);
        return corvane::cli::kExitFailed;
    }
    if (autostart) {
        // The entry was asked for explicitly, so a missing program is an error here and not a
        // warning.
        if (usbtoggleProgram.empty()) {
            std::fprintf(stderr, "corvane-setup: no UsbToggle found for the autostart entry; "
                                 "name it with --usbtoggle-program FILE\n");
            return corvane::cli::kExitFailed;
        }
        if (CorvaneAutostartInstall(usbtoggleProgram.c_str(), &error) != 0) {
            std::fprintf(stderr, "corvane-setup: %s\n", error ? error : "the autostart entry was not written");
            free(error);
            return corvane::cli::kExitFailed;
        }
        if (!quiet) {
            char *entry = CorvaneAutostartPath();
            std::printf("UsbToggle starts with the desktop session (%s)\n", entry ? entry : "?");
            free(entry);
        }
    }
    bool registered = false;
    // With no conduit installed and none named, registration is passed over silently. Once there
    // is a conduit, a missing hotsync or a failed registration ends the program with an error.
    if (!noConduit && !conduit.empty()) {
        std::string why;
        if (hotsyncProgram.empty()) {
            std::fprintf(stderr, "corvane-setup: no hotsync program found to register %s with; "
                                 "run \"hotsync conduits register %s\" yourself\n", conduit.c_str(), conduit.c_str());
            return corvane::cli::kExitFailed;
        }
        if (!registerConduit(hotsyncProgram, conduit, why)) {
            std::fprintf(stderr, "corvane-setup: the conduit %s could not be registered (%s); "
                                 "run \"hotsync conduits register %s\" to see why\n",
                         conduit.c_str(), why.c_str(), conduit.c_str());
            return corvane::cli::kExitFailed;
        }
        registered = true;
    }
    // A failure here is only a warning, and the program still ends with success. The comma joins
    // printing and freeing into the single statement of the if.
    if (CorvaneInstallDesktopFiles(o.linkProgram, nullptr, &error) < 0) fprintf(stderr, "corvane-setup: warning: file association not installed: %s\n", error), free(error);
    if (!quiet) {
        // The given directory is duplicated so that both branches yield allocated memory and one
        // free serves for either.
        char *dir = o.home ? strdup(o.home) : CorvaneSetupDefaultHome();
        std::printf("Corvane is set up; installation directory %s\n", dir ? dir : "?");
        if (registered) std::printf("CorvaneSync conduit registered with hotsync: %s\n", conduit.c_str());
        free(dir);
    }
    return corvane::cli::kExitOk;
}
