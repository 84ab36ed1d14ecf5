// The hotsync program end to end: users seen by the Palm desktop stand-in,
// conduit registration, synchronisation with the test conduit (call order,
// actions, log), failing, crashing and hanging conduits, the handheld
// commands, usage errors, and the listening mode with the control calls.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "handheld/Handheld.h"
#include "hotsync/HotSyncControl.h"
#ifdef CORVANE_HAVE_REGISTRY
#include "registry/Registry.h"
#endif

namespace fs = std::filesystem;
using namespace corvane::handheld;

namespace {

// code is the exit code, or 128 plus the signal number for a program that was killed; out holds
// standard output and standard error together.
struct Result {
    int code;
    std::string out;
};

// A missing file gives an empty string, not an error, so a search in it simply finds nothing.
// Binary mode keeps database files comparable byte by byte.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the program without waiting. Output and errors both go to outFd, and the environment is
// inherited, which is how the variables set by the tests reach it. The caller closes its own outFd
// and has to wait for the returned pid.
pid_t spawn(const std::vector<std::string> &args, int outFd, const char *program = HOTSYNC_PROGRAM) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        std::vector<char *> argv;
        std::string self = "hotsync";
        argv.push_back(self.data());
        // execv wants writable strings, so the arguments are copied first. The pointers in argv
        // refer into copy, which must not change after this loop.
        std::vector<std::string> copy = args;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        // Reached only when execv failed. _exit keeps the forked child from running the test
        // program's exit handlers and flushing its copied buffers; 127 is none of the codes the
        // tests expect.
        _exit(127);
    }
    return pid;
}

// The test conduit crashes on purpose: under AddressSanitizer its SEGV
// must stay a signal the host sees, not become a report and exit code 1.
void letConduitsCrash() {
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The settings are added behind existing ones, so "detect_leaks=0" becomes
    // "detect_leaks=0:handle_segv=0:..." and keeps its effect.
    std::string options = asan != nullptr ? asan : "";
    options += std::string(options.empty() ? "" : ":") + "handle_segv=0:handle_sigbus=0:handle_abort=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// Runs the program to its end. The write end of the pipe is closed here before reading, as
// otherwise the read would never see the end of the output. Everything is read before waitpid,
// because a program that fills the pipe would block and never exit.
Result hotsync(const std::vector<std::string> &args, const char *program = HOTSYNC_PROGRAM) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = spawn(args, p[1], program);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code of 2 stays 2, while a death by signal 11 becomes 139, so a crash of the host
    // cannot pass for one of its own exit codes.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The exit code is the expected one; otherwise the failure shows the output.
::testing::AssertionResult exitsWith(const Result &r, int code) {
    if (r.code == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit code " << r.code << " (expected " << code << "), output:\n" << r.out;
}

// Each test works in a temporary directory of its own, and the program finds it only through the
// environment set here. SetUp clears the test conduit's mode and configure choice, but not
// HOTSYNC_TEST_MODE2 or the XDG variables, so a test that sets those has to remove them itself.
class HotSyncCli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-hotsync-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The runtime directory "run" is named in the environment below but not created, so tests
        // that need it beforehand make it with the permissions they want.
        for (const char *d : {"config", "data", "palm", "handhelds"}) fs::create_directories(root + "/" + d);
        ::setenv("CORVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        ::setenv("CORVANE_DATA_DIR", (root + "/data").c_str(), 1);
        ::setenv("CORVANE_PALM_DIR", (root + "/palm").c_str(), 1);
        ::setenv("CORVANE_HANDHELD_DIR", (root + "/handhelds").c_str(), 1);
        ::setenv("CORVANE_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::unsetenv("CORVANE_REGISTRY");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The file does not exist until the conduit is first called, so its absence proves that no
        // call was made.
        trace = root + "/trace.txt";
        ::setenv("HOTSYNC_TEST_TRACE", trace.c_str(), 1);
        ::unsetenv("HOTSYNC_TEST_MODE");
        ::unsetenv("HOTSYNC_TEST_CONFIGURE");
    }
    void TearDown() override { fs::remove_all(root); }

    // Gives a test one user, whose ROM version and free storage are checked later, and one
    // registered conduit. The trace is removed at the end, so that calls made while registering do
    // not mix with those of the test.
    void addUserAndConduit() {
        Result r = hotsync({"users", "add", "Alice", "--rom", "4.1", "--free", "123456"});
        ASSERT_EQ(r.code, 0) << r.out;
        r = hotsync({"conduits", "register", HOTSYNC_TEST_CONDUIT});
        ASSERT_EQ(r.code, 0) << r.out;
        fs::remove(trace);
    }
    // The entry-point lines of the trace, in order.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(readFile(trace));
        // The prefix "Get" covers three of the five entry points. What follows " action" is cut
        // off, so "ConfigureConduit action=0 duration=1" becomes "ConfigureConduit", while
        // "GetConduitInfo 1" has no such part and stays whole.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("Get", 0) == 0 || l.rfind("OpenConduit", 0) == 0 || l.rfind("ConfigureConduit", 0) == 0)
                out.push_back(l.substr(0, l.find(" action")));
        return out;
    }
    std::string handheld() { return root + "/handhelds/Alice"; }
    // Runs hotsync with a library preloaded into it.
    Result hotsyncPreloading(const char *library, const std::vector<std::string> &args) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        std::string saved = asan != nullptr ? asan : "";
        // The sanitizer runtime would refuse a library preloaded before it.
        ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        ::setenv("LD_PRELOAD", library, 1);
        // LD_PRELOAD takes effect when a program starts, so it is set just around this call: the
        // running test is unaffected, and later runs do not inherit it.
        Result r = hotsync(args);
        ::unsetenv("LD_PRELOAD");
        // A variable that was unset is removed again, since an empty one would not be the same
        // state.
        if (asan != nullptr)
            ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
        return r;
    }

    std::string root, trace;
};

}  // namespace

TEST_F(HotSyncCli, AUserAddedWithHotSyncAppearsToThePalmDesktop) {
    Result r = hotsync({"users", "add", "Alice"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Exit code 1 is for a request that was understood but refused; usage errors give 2.
    EXPECT_EQ(hotsync({"users", "add", "Alice"}).code, 1) << "the name is taken";
    std::string users = readFile(root + "/palm/users.dat");
    // The byte 5 is the length of "Alice". The literal is in two pieces because "\x05Alice" would
    // take the A as another hex digit.
    EXPECT_TRUE(contains(users, "\x05" "Alice")) << "users.dat lists the user";
    EXPECT_TRUE(fs::is_directory(root + "/palm/Alice"));
    EXPECT_TRUE(fs::exists(handheld() + "/device.conf"));

    // The user library installed in the desktop directory answers too.
    void *lib = ::dlopen((root + "/palm/libinstaide.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto count = reinterpret_cast<int32_t (*)()>(::dlsym(lib, "PltGetUserCount"));
    ASSERT_NE(count, nullptr);
    // One, because the second attempt to add Alice was refused.
    EXPECT_EQ(count(), 1);
    ::dlclose(lib);

#ifdef CORVANE_HAVE_REGISTRY
    // The Palm desktop key and the installation flag the desktop layer reads.
    RegistryKey *key = nullptr;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\U.S. Robotics\\Pilot Desktop\\Core", REG_ACCESS_READ, &key),
              REG_OK);
    char *path = nullptr;
    ASSERT_EQ(RegistryReadText(key, "Path", 259, &path), REG_OK);
    // Both sides are resolved first, so a symbolic link on the way to the temporary directory does
    // not make equal paths differ.
    EXPECT_EQ(fs::canonical(path), fs::canonical(root + "/palm"));
    // RegistryReadText hands over an allocated string, which the caller frees.
    std::free(path);
    RegistryCloseKey(key);
    uint32_t installed = 0;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &key), REG_OK);
    EXPECT_EQ(RegistryReadDword(key, "PalmInstalled", &installed), REG_OK);
    EXPECT_EQ(installed, 1u);
    RegistryCloseKey(key);
#endif
    r = hotsync({"users", "list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out, "Alice")) << r.out;
    r = hotsync({"users", "remove", "Alice"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(contains(readFile(root + "/palm/users.dat"), "Alice"));
    EXPECT_TRUE(fs::exists(handheld() + "/device.conf")) << "data stays unless asked";
    EXPECT_EQ(hotsync({"users", "remove", "Alice"}).code, 1);
}

TEST_F(HotSyncCli, SyncCallsTheConduitInOrderAndKeepsTheLog) {
    addUserAndConduit();
    Result r = hotsync({"sync", "Alice", "now"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The host asks for name, version and the three kinds of information before it opens the
    // conduit. The list is compared as a whole, so an extra or repeated call fails as well.
    std::vector<std::string> expected = {"GetConduitName", "GetConduitVersion", "GetConduitInfo 0",
                                         "GetConduitInfo 1", "GetConduitInfo 2", "OpenConduit"};
    EXPECT_EQ(calls(), expected);
    std::string t = readFile(trace);
    // The conduit writes "FAIL" for each check that went wrong on its side; the whole trace is
    // then shown as the message.
    EXPECT_FALSE(contains(t, "FAIL")) << t;
    EXPECT_TRUE(contains(t, "host=hotsync")) << t;
    EXPECT_TRUE(contains(t, "properties action=0 user=Alice")) << t;
    // The user was added with "--rom 4.1": the 4 is in the highest byte and the 1 in the next,
    // which gives 0x04010000.
    EXPECT_TRUE(contains(t, "rom=0x04010000")) << t;
    EXPECT_TRUE(contains(t, "free=123456")) << t;
    EXPECT_TRUE(contains(r.out, "[HostTest] started")) << r.out;
    EXPECT_TRUE(contains(r.out, "[HostTest] completed: HostTest")) << r.out;

    std::string log = readFile(root + "/palm/Alice/HotSync.log");
    EXPECT_TRUE(contains(log, "[HostTest] completed: HostTest")) << log;
    Result shown = hotsync({"log", "Alice"});
    EXPECT_EQ(shown.code, 0);
    EXPECT_TRUE(contains(shown.out, "synchronisation finished: 1 conduit(s), 0 failed")) << shown.out;

    // The conduit's database is a real Palm database file.
    Database db;
    std::string error;
    ASSERT_TRUE(readDatabaseFile(handheld() + "/HostTestDB.pdb", db, error)) << error;
    // The conduit leaves alpha, BETA and dirty: gamma was deleted, and the record marked deleted
    // was purged.
    EXPECT_EQ(db.records.size(), 3u);
    // A second run works on the same handheld.
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
}

// The host process of a HotSync loads no Qt (its start would cost every
// HotSync again); the conduit's child has it, for the conduit's windows.
TEST_F(HotSyncCli, OnlyTheConduitProcessLoadsQt) {
    addUserAndConduit();
    Result r = hotsync({"sync", "Alice"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string t = readFile(trace);
    // The conduit writes this line itself, from the memory maps of its parent and of its own
    // process.
    EXPECT_TRUE(contains(t, "qt host=no child=yes")) << t;

    // A hotsync without its window support beside it (or installed with
    // the private libraries) fails the conduit and says what to do.
    std::string lone = root + "/bin/hotsync";
    fs::create_directories(root + "/bin");
    // Only the program is copied, so the new directory lacks the window support library that the
    // next run looks for.
    fs::copy_file(HOTSYNC_PROGRAM, lone);
    r = hotsync({"sync", "Alice"}, lone.c_str());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "HostTest the window support libcorvane_hotsync_gui.so is missing (reinstall Corvane)"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "1 conduit(s), 1 failed")) << r.out;
}

// The conduit child is a fork of the host; a host with a second thread
// (which a fork would leave half copied) re-executes itself instead, and
// the HotSync works the same.
TEST_F(HotSyncCli, TheConduitChildIsAForkUnlessTheHostRunsOtherThreads) {
    addUserAndConduit();
    Result r = hotsync({"sync", "Alice"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string t = readFile(trace);
    // The line break is part of the search: the trace would have " re-executed" before it if the
    // child had started the program anew.
    EXPECT_TRUE(contains(t, "process hotsync-conduit\n")) << t;
    // The conduit never closes this stream, so its text is there only if the child ended through a
    // normal exit.
    EXPECT_EQ(readFile(trace + ".stream"), "left open\n") << "the conduit's open stream was flushed";

    // Only the trace is removed. The ".stream" file stays, and so holds two lines after the second
    // run.
    fs::remove(trace);
    // The preloaded library gives the host a second thread, which is the case where it must not
    // simply fork.
    r = hotsyncPreloading(HOTSYNC_SECOND_THREAD, {"sync", "Alice"});
    ASSERT_EQ(r.code, 0) << r.out;
    t = readFile(trace);
    EXPECT_TRUE(contains(t, " re-executed\n")) << t;
    EXPECT_EQ(readFile(trace + ".stream"), "left open\nleft open\n");
    EXPECT_TRUE(contains(t, "qt host=no child=yes")) << t;
    EXPECT_TRUE(contains(r.out, "1 conduit(s), 0 failed")) << r.out;
}

// Without QT_QPA_PLATFORM and XDG_RUNTIME_DIR the child sets both, before
// its font thread starts (the preloaded library aborts a process that
// changes its environment while it runs another thread).
TEST_F(HotSyncCli, TheChildCompletesItsEnvironmentBeforeItStartsAThread) {
    addUserAndConduit();
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("XDG_RUNTIME_DIR");
    // The preloaded library aborts on a change of the environment that comes too late, so a clean
    // exit is already the main check.
    Result r = hotsyncPreloading(HOTSYNC_LONE_SETENV, {"sync", "Alice"});
    EXPECT_TRUE(exitsWith(r, 0));
    // Shows that the conduit ran to its end with all its checks passed, and that the exit code is
    // not 0 just because it was skipped.
    EXPECT_TRUE(contains(readFile(trace), "checks failed=0")) << readFile(trace);
}

TEST_F(HotSyncCli, TheActionChosenInConfigureIsHonoured) {
    addUserAndConduit();
    ::setenv("HOTSYNC_TEST_CONFIGURE", "6 2", 1);  // do nothing, next synchronisation only
    // The user is left out here; the trace below shows that Alice, the only one, was taken.
    Result r = hotsync({"configure", "HostTest"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "do nothing, for the next synchronisation only")) << r.out;
    std::vector<std::string> expected = {"GetConduitName", "GetConduitVersion", "GetConduitInfo 0",
                                         "GetConduitInfo 1", "GetConduitInfo 2", "ConfigureConduit"};
    // Configuring asks the same five questions as a synchronisation, but ends in ConfigureConduit
    // and never opens the conduit.
    EXPECT_EQ(calls(), expected);
    // Traced before the conduit changes the record, so these are the values the host starts from:
    // action 0 and duration 1.
    EXPECT_TRUE(contains(readFile(trace), "ConfigureConduit action=0 duration=1 user=Alice"));

    ::unsetenv("HOTSYNC_TEST_CONFIGURE");
    // The trace is appended to, so it is removed before each run whose lines are to be checked
    // alone.
    fs::remove(trace);
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
    EXPECT_TRUE(contains(readFile(trace), "action do-nothing")) << "applied once";
    fs::remove(trace);
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
    EXPECT_TRUE(contains(readFile(trace), "properties action=0")) << "then back to the default";

    ::setenv("HOTSYNC_TEST_CONFIGURE", "6 1", 1);  // do nothing, as the default
    ASSERT_EQ(hotsync({"configure", "HostTest", "--user", "Alice"}).code, 0);
    ::unsetenv("HOTSYNC_TEST_CONFIGURE");
    // Two runs are needed: a choice for one synchronisation only would pass the first and fail the
    // second.
    for (int i = 0; i < 2; ++i) {
        fs::remove(trace);
        EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
        EXPECT_TRUE(contains(readFile(trace), "action do-nothing")) << "permanent, run " << i;
    }
    // Without a choice (Cancel) nothing changes.
    r = hotsync({"configure", "HostTest"});
    // The configure variable is unset by now, so the conduit leaves the record alone and the
    // earlier choice has to stand.
    EXPECT_TRUE(contains(r.out, "unchanged (do nothing)")) << r.out;
    EXPECT_TRUE(contains(hotsync({"conduits", "list"}).out, "user \"Alice\": do nothing"));
}

// --action sets the choice without the conduit's window (no display needed).
TEST_F(HotSyncCli, ConfigureWithActionNeedsNoWindow) {
    addUserAndConduit();
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // With no display and no Qt platform set there can be no window, so this has to fail and name
    // the option that works without one.
    Result r = hotsync({"configure", "HostTest"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "--action synchronize|nothing")) << r.out;

    r = hotsync({"configure", "HostTest", "--action", "nothing", "--once"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "do nothing, for the next synchronisation only")) << r.out;
    // The trace was last removed in addUserAndConduit(), so this covers the failed attempt above
    // as well as the one with --action.
    EXPECT_TRUE(calls().empty()) << "the conduit is not asked";
    // The first run uses up the choice made with --once; the second, after the trace is removed,
    // has to show action 0 again.
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
    EXPECT_TRUE(contains(readFile(trace), "action do-nothing")) << "applied once";
    fs::remove(trace);
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
    EXPECT_TRUE(contains(readFile(trace), "properties action=0")) << "then back to the default";

    r = hotsync({"configure", "HostTest", "--action", "nothing", "--default"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(hotsync({"conduits", "list"}).out, "user \"Alice\": do nothing"));
    // Neither --once nor --default is given, and the answer shows that the choice is then kept as
    // the default.
    r = hotsync({"configure", "HostTest", "--action", "synchronize"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "synchronize, as the default")) << r.out;

    // An unknown word, --once without an action, and two durations at once are all usage errors,
    // so they give 2 and not the 1 of the failed attempt above.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"configure", "HostTest", "--action", "sometimes"},
             {"configure", "HostTest", "--once"},
             {"configure", "HostTest", "--action", "nothing", "--once", "--default"}}) {
        Result u = hotsync(bad);
        EXPECT_EQ(u.code, 2) << bad.back() << u.out;
    }
}

// Only a character device is a port; the store keeps what was there.
TEST_F(HotSyncCli, PortSetRefusesWhatIsNotASerialDevice) {
    std::string before = hotsync({"port"}).out;
    // One path exists but is a directory, the other does not exist; both are refused with exit
    // code 1, and the message names the path.
    for (const char *port : {"/dev/shm", "/dev/nosuchtty"}) {
        Result r = hotsync({"port", "set", port});
        EXPECT_EQ(r.code, 1) << port << r.out;
        EXPECT_TRUE(contains(r.out, port)) << r.out;
    }
    EXPECT_TRUE(contains(hotsync({"port", "set", "/dev/shm"}).out, "not a character device"));
    // The whole output is compared, so a refused port may not have changed anything that the
    // command shows.
    EXPECT_EQ(hotsync({"port"}).out, before);
    // /dev/null is a character device found on any Linux system, so the accepting case needs no
    // serial hardware.
    Result r = hotsync({"port", "set", "/dev/null"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(hotsync({"port"}).out, "/dev/null"));
}

TEST_F(HotSyncCli, FailingCrashingAndHangingConduitsLeaveTheHostAndTheHandheldIntact) {
    addUserAndConduit();
    // A database the crashing conduit writes into without closing.
    {
        // The block ends the life of db before the program is run, so the test no longer holds the
        // database open while the conduit works on it.
        OpenDatabase db;
        std::string error;
        ASSERT_EQ(db.create(handheld(), "CrashDB", 0, 0, 0, 0, error), StoreResult::Ok);
        uint32_t id = 0;
        const uint8_t text[] = {'o', 'l', 'd'};
        ASSERT_EQ(db.writeRecord(id, 0, text, 3), StoreResult::Ok);
        ASSERT_EQ(db.save(error), StoreResult::Ok);
    }
    // Taken after the save and before the crash; the later comparisons are against these exact
    // bytes.
    std::string before = readFile(handheld() + "/CrashDB.pdb");

    ::setenv("HOTSYNC_TEST_MODE", "crash", 1);
    letConduitsCrash();
    Result r = hotsync({"sync", "Alice"});
    EXPECT_EQ(r.code, 1) << r.out;
    // Signal 11 is SIGSEGV, which the conduit raises. It is reported as a signal only because
    // letConduitsCrash() keeps AddressSanitizer from catching it.
    EXPECT_TRUE(contains(r.out, "HostTest crashed (signal 11")) << r.out;
    EXPECT_TRUE(contains(r.out, "synchronisation finished: 1 conduit(s), 1 failed")) << r.out;
    // The conduit wrote 100 records and died without closing the database, so none of them may
    // have reached the file.
    EXPECT_EQ(readFile(handheld() + "/CrashDB.pdb"), before);
    std::string log = readFile(root + "/palm/Alice/HotSync.log");
    EXPECT_TRUE(contains(log, "message: about to crash")) << "entries before the crash are kept";
    EXPECT_TRUE(contains(log, "HostTest crashed"));

    ::setenv("HOTSYNC_TEST_MODE", "fail", 1);
    r = hotsync({"sync", "Alice"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "message: HostTest could not reach its server")) << r.out;
    EXPECT_TRUE(contains(r.out, "[HostTest] failed: HostTest")) << r.out;
    // The host's own line about the result, beside the two entries that the conduit logged itself.
    EXPECT_TRUE(contains(r.out, "HostTest reported a failure (0x4001)")) << r.out;

    ::setenv("HOTSYNC_TEST_MODE", "hang", 1);
    auto start = std::chrono::steady_clock::now();
    r = hotsync({"sync", "Alice", "--timeout", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "did not finish within 1 seconds")) << r.out;
    // The limit is far above the timeout of one second, so a slow machine does not fail the test,
    // yet a host that waits for the conduit for ever does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The host still works on the handheld afterwards.
    ::unsetenv("HOTSYNC_TEST_MODE");
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
    // The normal run works on databases of its own, so CrashDB must still be what it was before
    // the crash.
    EXPECT_EQ(readFile(handheld() + "/CrashDB.pdb"), before);
}

TEST_F(HotSyncCli, AfterACrashingConduitTheNextOneStillRuns) {
    addUserAndConduit();
    // The copy has the same code, but its file name makes it call itself HostTest2 and take its
    // mode from HOTSYNC_TEST_MODE2.
    fs::copy_file(HOTSYNC_TEST_CONDUIT, root + "/second_conduit.so");
    ASSERT_EQ(hotsync({"conduits", "register", root + "/second_conduit.so"}).code, 0);
    ::setenv("HOTSYNC_TEST_MODE", "crash", 1);
    letConduitsCrash();
    ::setenv("HOTSYNC_TEST_MODE2", "exercise", 1);
    // HOTSYNC_TEST_MODE2 is removed right after this run because SetUp does not clear it for later
    // tests.
    Result r = hotsync({"sync", "Alice"});
    ::unsetenv("HOTSYNC_TEST_MODE2");
    EXPECT_EQ(r.code, 1);
    size_t crashed = r.out.find("HostTest crashed");
    size_t second = r.out.find("[HostTest2] completed: HostTest2");
    ASSERT_NE(crashed, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    // The positions in the output show that the second conduit finished after the crash and not
    // before it.
    EXPECT_LT(crashed, second);
    EXPECT_TRUE(contains(r.out, "2 conduit(s), 1 failed")) << r.out;
    // The first conduit crashes before it makes any check, so a "FAIL" here could only come from
    // the second one.
    EXPECT_FALSE(contains(readFile(trace), "FAIL")) << readFile(trace);
}

TEST_F(HotSyncCli, OneSynchronisationAtATime) {
    addUserAndConduit();
    fs::create_directories(root + "/run");
    // The program refuses a runtime directory that others can enter, so the one made here is
    // limited to its owner.
    fs::permissions(root + "/run", fs::perms::owner_all);
    int lock = ::open((root + "/run/hotsync-sync.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The lock belongs to the opened file and stands for a running synchronisation; closing the
    // descriptor below releases it, and the next run then succeeds.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Result r = hotsync({"sync", "Alice"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "another HotSync is running")) << r.out;
    // The lock has to be taken before the first question to a conduit, not just before it is
    // opened.
    EXPECT_FALSE(fs::exists(trace)) << "no conduit was called";
    ::close(lock);
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Alice"}), 0));
}

TEST_F(HotSyncCli, HandheldImportExportDumpAndRefusals) {
    ASSERT_EQ(hotsync({"handheld", "init", "--dir", root + "/hh", "--user", "Bob", "--rom", "3.5"}).code, 0);
    Database d;
    d.name = "Notes/2024";  // a name that is no file name
    d.type = 0x44415441;
    d.creator = 0x4E4F5445;
    // The attribute byte holds the dirty mark and, in its low bits, category 2; the dump below
    // shows both.
    d.records.push_back({kRecDirty | 2, 10, {'h', 'e', 'l', 'l', 'o'}});
    // These bytes are not text, so the dump has to show them as hex.
    d.records.push_back({0, 11, {0x00, 0x01, 0xFE}});
    std::vector<uint8_t> bytes = serializeDatabase(d);
    std::string error;
    ASSERT_TRUE(writeFileAtomically(root + "/notes.pdb", bytes, error));
    // The header of a Palm database takes 78 bytes and each record entry 8, so two records need 94
    // bytes before any data. Cutting at 90 ends the file inside the second entry.
    ASSERT_TRUE(writeFileAtomically(root + "/bad.pdb", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 90), error));

    Result r = hotsync({"handheld", "import", "--dir", root + "/hh", root + "/notes.pdb", root + "/bad.pdb"});
    // One refused file makes the exit code 1, but the good one beside it is still imported, as the
    // next lines check.
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "bad.pdb refused: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "imported \"Notes/2024\" (2 records)")) << r.out;
    // The slash is stored as %2F, so the name stays one file in the directory, while the commands
    // go on using the name as written.
    EXPECT_TRUE(fs::exists(root + "/hh/Notes%2F2024.pdb"));
    EXPECT_EQ(hotsync({"handheld", "import", "--dir", root + "/hh", root + "/notes.pdb"}).code, 1) << "exists";
    EXPECT_EQ(hotsync({"handheld", "import", "--dir", root + "/hh", root + "/notes.pdb", "--replace"}).code, 0);
    {
        // A replacement that cannot be written (file size limit) leaves the
        // database it was to replace as it was.
        Database big = d;
        // One record of 4096 bytes makes the file larger than the limit of 1024 bytes set below.
        big.records.push_back({0, 12, std::vector<uint8_t>(4096, 'x')});
        ASSERT_TRUE(writeFileAtomically(root + "/big.pdb", serializeDatabase(big), error));
        std::string before = readFile(root + "/hh/Notes%2F2024.pdb");
        std::string hh = root + "/hh", file = root + "/big.pdb";
        // spawn() cannot be used here: the limit has to be set between fork and exec, so that it
        // binds the program but not the test.
        pid_t pid = ::fork();
        if (pid == 0) {
            // With SIGXFSZ ignored, which lasts across exec, a write beyond the limit fails with
            // an error instead of killing the program, so the program's own handling of a failed
            // write is what gets tested.
            struct rlimit limit = {1024, 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
            ::execl(HOTSYNC_PROGRAM, "hotsync", "handheld", "import", "--dir", hh.c_str(), file.c_str(), "--replace",
                    static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A normal exit is required first, since a program killed by the limit would not have
        // handled the failed write.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(readFile(root + "/hh/Notes%2F2024.pdb"), before);
    }

    r = hotsync({"handheld", "inspect", "--dir", root + "/hh"});
    EXPECT_EQ(r.code, 0);
    // DATA and NOTE are the type and creator set above as numbers; of the two records only the
    // first has the dirty mark.
    EXPECT_TRUE(contains(r.out, "\"Notes/2024\"  record DATA/NOTE, 2 records, 1 modified")) << r.out;
    EXPECT_TRUE(contains(r.out, "ROM version: 3.5")) << r.out;
    r = hotsync({"handheld", "dump", "--dir", root + "/hh", "Notes/2024"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out, "[0] id 10, category 2, dirty 5 bytes")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"hello\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "00 01 FE")) << r.out;

    ASSERT_EQ(hotsync({"handheld", "export", "--dir", root + "/hh", "Notes/2024", root + "/out.pdb"}).code, 0);
    // Importing and exporting again has to give back the same bytes, including ids, attributes and
    // the original name.
    EXPECT_EQ(readFile(root + "/out.pdb"), readFile(root + "/notes.pdb"));
    r = hotsync({"handheld", "dump", "--file", root + "/bad.pdb"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "not a valid Palm database")) << r.out;
    EXPECT_EQ(hotsync({"handheld", "delete", "--dir", root + "/hh", "Notes/2024"}).code, 0);
    EXPECT_EQ(hotsync({"handheld", "delete", "--dir", root + "/hh", "Notes/2024"}).code, 1);
    EXPECT_EQ(hotsync({"handheld", "inspect", "--dir", root + "/nothing"}).code, 1);
}

TEST_F(HotSyncCli, UsageErrorsAndHelp) {
    // The cases cover missing, unknown and surplus words as well as bad values. Most paths in them
    // do not exist, because the command line has to be refused before anything is opened.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"bogus"},
        {"users"},
        {"users", "add"},
        {"users", "frobnicate"},
        {"conduits", "register"},
        {"sync"},
        {"sync", "Alice", "--timeout"},
        {"sync", "Alice", "--timeout", "soon"},
        {"sync", "Alice", "--colour"},
        {"handheld", "dump"},
        {"handheld", "init", "--dir", "/tmp/x", "extra"},
        {"handheld", "init", "--dir", root + "/new", "--rom", "9.9.9"},
        {"handheld", "frobnicate", "--dir", root + "/none"},
        {"handheld", "export", "--dir", root + "/none", "OnlyOne"},
        {"users", "add", "Bob", "--rom", "junk"},
        {"users", "add", "Bob", "--free", "lots"},
        {"port", "set", "../etc/passwd"},
        {"port", "set", "/dev/a-very-long-port-name"},
        {"listen", "--port", "no spaces"},
    };
    for (const auto &args : bad) {
        // Each case must give 2: a 1 would mean that the command was accepted and failed only
        // while running.
        Result r = hotsync(args);
        std::string joined;
        for (const std::string &a : args) joined += a + " ";
        EXPECT_EQ(r.code, 2) << joined << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Usage: hotsync")) << joined;
    }
    for (const char *command : {"users", "conduits", "sync", "configure", "handheld", "log", "port", "status", "listen"}) {
        Result r = hotsync({command, "--help"});
        EXPECT_EQ(r.code, 0) << command;
        EXPECT_TRUE(contains(r.out, std::string("Usage: hotsync ") + command)) << command << r.out;
    }
    EXPECT_EQ(hotsync({"--help"}).code, 0);
    Result version = hotsync({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(contains(version.out, "hotsync 1.")) << version.out;
    // The list above tried to add Bob twice, with a bad ROM version and a bad storage size;
    // neither may leave a user behind.
    EXPECT_FALSE(contains(hotsync({"users", "list"}).out, "Bob")) << "a refused add adds nobody";
    // The command line is correct here and only the user is unknown, hence 1 instead of 2.
    EXPECT_TRUE(exitsWith(hotsync({"sync", "Nobody"}), 1));
    EXPECT_EQ(hotsync({"conduits", "register", root + "/missing.so"}).code, 1);
    // This file exists but is a program, not a library that can be loaded as a conduit, unlike the
    // missing file above.
    Result r = hotsync({"conduits", "register", "/bin/true"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "cannot load")) << r.out;
}

// Each usage error names what is wrong and the command whose help to read,
// and is exit code 2 whatever part of the parser found it.
TEST_F(HotSyncCli, UsageErrorsNameTheProblemAndTheCommand) {
    // says has to follow "hotsync: " directly, so even a fragment such as "--rom" pins the start
    // of the message. command is the deepest command that was recognised: "users frobnicate"
    // points to "hotsync users", but "users list extra" to "hotsync users list".
    struct Case {
        std::vector<std::string> args;
        const char *says;
        const char *command;  // in "Run "... --help""
    };
    const std::vector<Case> cases = {
        {{"bogus"}, "unknown command: bogus", "hotsync"},
        {{"--colour"}, "unknown option --colour", "hotsync"},
        {{"users"}, "users needs add, list or remove", "hotsync users"},
        {{"users", "frobnicate"}, "unknown users command: frobnicate", "hotsync users"},
        {{"users", "list", "extra"}, "unexpected argument extra", "hotsync users list"},
        {{"users", "add", "Bob", "--rom", "3.5", "--rom", "4.1"}, "--rom", "hotsync users add"},
        {{"users", "remove"}, "users remove needs exactly one NAME", "hotsync users remove"},
        {{"conduits", "list", "--bogus"}, "unknown option --bogus", "hotsync conduits list"},
        {{"conduits", "remove", "A", "B"}, "conduits remove needs exactly one NAME", "hotsync conduits remove"},
        {{"sync", "Alice", "--timeout"}, "--timeout", "hotsync sync"},
        {{"sync", "Alice", "later"}, "sync needs a USER", "hotsync sync"},
        {{"sync", "--version"}, "unknown option --version", "hotsync sync"},
        {{"configure"}, "configure needs exactly one CONDUIT", "hotsync configure"},
        {{"handheld"}, "handheld needs a command", "hotsync handheld"},
        {{"handheld", "dump", "--file", "f.pdb", "extra"}, "dump --file takes no other arguments",
         "hotsync handheld dump"},
        {{"handheld", "import", "--dir", "/tmp/x"}, "import needs at least one FILE", "hotsync handheld import"},
        {{"handheld", "inspect", "--replace", "--dir", "/tmp/x"}, "unknown option --replace",
         "hotsync handheld inspect"},
        {{"log"}, "log needs one USER", "hotsync log"},
        {{"log", "Alice", "--lines", "-3"}, "", "hotsync log"},
        {{"port", "foo"}, "unknown port command: foo", "hotsync port"},
        {{"port", "set"}, "port set needs one PORT", "hotsync port set"},
        {{"status", "now"}, "unexpected argument now", "hotsync status"},
        {{"listen", "extra"}, "unexpected argument extra", "hotsync listen"},
    };
    for (const Case &c : cases) {
        Result r = hotsync(c.args);
        std::string joined;
        for (const std::string &a : c.args) joined += a + " ";
        EXPECT_EQ(r.code, 2) << joined << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, std::string("hotsync: ") + c.says)) << joined << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, std::string("Usage: ") + c.command)) << joined << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, std::string("Run \"") + c.command + " --help\"")) << joined << "\n" << r.out;
    }
    // Adding a user would have put files into this directory, so its being empty shows that the
    // refused commands did nothing.
    EXPECT_TRUE(fs::is_empty(root + "/palm")) << "no usage error changed anything";
}

// Help at every level lists what that level takes; "help" is --help.
TEST_F(HotSyncCli, HelpListsTheCommandsAndOptionsOfEachLevel) {
    Result r = hotsync({"help"});
    EXPECT_EQ(r.code, 0);
    // Searching for the line break, two spaces and a following space finds the command's own entry
    // in the list and not the same word inside some description.
    for (const char *command : {"users", "conduits", "sync", "configure", "handheld", "log", "port", "status", "listen"})
        EXPECT_TRUE(contains(r.out, std::string("\n  ") + command + " ")) << command << r.out;
    // This is the word the host passes when it re-executes itself for a conduit; it is not a
    // command for users, so the help leaves it out.
    EXPECT_FALSE(contains(r.out, "__conduit-call"));
    r = hotsync({"users", "add", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out, "Usage: hotsync users add NAME")) << r.out;
    EXPECT_TRUE(contains(r.out, "--rom VERSION")) << r.out;
    r = hotsync({"handheld", "import", "--help"});
    EXPECT_TRUE(contains(r.out, "--replace")) << r.out;
    EXPECT_TRUE(contains(r.out, "--dir DIR")) << r.out;
    r = hotsync({"sync", "--help"});
    // These are the exit codes after an interruption: 128 plus 2 for SIGINT and 128 plus 15 for
    // SIGTERM.
    EXPECT_TRUE(contains(r.out, "130 or 143")) << r.out;
}

// After a command, words are its arguments even when they spell the name
// of a command.
TEST_F(HotSyncCli, ArgumentsThatSpellACommandAreArguments) {
    // The user is called "sync" on purpose, and the log command below has to take the same word as
    // a user again.
    Result r = hotsync({"users", "add", "sync"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "added HotSync user \"sync\"")) << r.out;
    r = hotsync({"handheld", "init", "--dir", root + "/hh", "--user", "list"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "user: list")) << r.out;
    // The 2 belongs to --lines, which leaves "sync" as the one USER. A user without a log yet is
    // no error, so the exit code is 0.
    r = hotsync({"log", "--lines", "2", "sync"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "no HotSync log for \"sync\" yet")) << r.out;
}

TEST_F(HotSyncCli, ListeningHostAnswersTheControlCalls) {
    // Two pseudo-terminals stand for the serial port and the cradle's port.
    int master1 = ::posix_openpt(O_RDWR | O_NOCTTY), master2 = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master1, 0);
    ASSERT_GE(master2, 0);
    // Each call returns 0 when it succeeds, so the combined value is 0 only if all four did.
    ASSERT_EQ(::grantpt(master1) | ::unlockpt(master1) | ::grantpt(master2) | ::unlockpt(master2), 0);
    // ptsname returns a buffer that the next call overwrites, so each name is copied into a string
    // at once.
    std::string port1 = ::ptsname(master1), port2 = ::ptsname(master2);
    ASSERT_LT(port2.size(), size_t(HOTSYNC_PORT_NAME_SIZE));

    // Set to a value that is neither answer, so a call that reports success without storing
    // anything is noticed.
    int32_t running = -1;
    EXPECT_EQ(HotSyncIsRunning(0, &running), HOTSYNC_CONTROL_OK);
    EXPECT_EQ(running, 0);
    // Asked before any listener is started; the same call has to succeed once one is running.
    EXPECT_EQ(HotSyncCheckReady(), HOTSYNC_CONTROL_ERR_NOT_RUNNING);
    char buf[HOTSYNC_PORT_NAME_SIZE];
    int32_t len = sizeof buf;
    ASSERT_EQ(HotSyncGetPort(0, buf, &len), HOTSYNC_CONTROL_OK);
    EXPECT_STREQ(buf, HOTSYNC_DEFAULT_PORT);

    std::string output = root + "/listen.out";
    // The output goes to a file and not through hotsync(), which would wait for the program to
    // end. The file can also be read while the listener runs, for the failure messages.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t listener = spawn({"listen", "--port", port1}, out);
    ::close(out);
    // Whatever fails below, the listener does not outlive the test.
    struct Reaper {
        // A reference, so that setting listener to 0 after the regular wait below turns the
        // cleanup off. Otherwise it would signal a pid that may by then belong to another process.
        pid_t &pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{listener};
    // Asks up to 100 times with 50 ms between, about five seconds at most, and returns as soon as
    // the condition holds. The last call decides, so a change during the final pause still counts.
    auto waitFor = [&](auto condition) {
        for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return condition();
    };
    // A change in the listener shows up with some delay, so the state is polled; s starts at -1 so
    // that an answer left unset never matches.
    auto stateIs = [&](int32_t want) {
        return waitFor([&] {
            int32_t s = -1;
            return HotSyncGetState(&s) == HOTSYNC_CONTROL_OK && s == want;
        });
    };
    ASSERT_TRUE(waitFor([&] { return HotSyncIsRunning(0, &running) == 0 && running == 1; })) << readFile(output);
    EXPECT_EQ(HotSyncCheckReady(), HOTSYNC_CONTROL_OK);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_LISTENING)) << readFile(output);
    // The running listener has to keep the place, and the second one ends at once instead of
    // waiting for it.
    EXPECT_EQ(hotsync({"listen"}).code, 1) << "one listener per user";

    // The switcher's sequence: suspend, change the port, resume.
    ASSERT_EQ(HotSyncSetListening(0, 0), HOTSYNC_CONTROL_OK);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_SUSPENDED));
    ASSERT_EQ(HotSyncSetPort(0, port2.c_str()), HOTSYNC_CONTROL_OK);
    // A new port is taken over without being opened; only the resume that follows makes the host
    // listen on it.
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_SUSPENDED)) << "a suspended host stays suspended";
    ASSERT_EQ(HotSyncSetListening(0, 1), HOTSYNC_CONTROL_OK);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_LISTENING));
    // len is both input and output, so it is set to the buffer's size again before the call.
    len = sizeof buf;
    ASSERT_EQ(HotSyncGetPort(0, buf, &len), HOTSYNC_CONTROL_OK);
    EXPECT_EQ(std::string(buf), port2);
    EXPECT_EQ(len, int32_t(port2.size()));
    len = 4;
    // With a buffer too small, len returns the size needed with the terminator, while success
    // gives the length without it: for "/dev/pts/5" that is 11 against 10.
    EXPECT_EQ(HotSyncGetPort(0, buf, &len), HOTSYNC_CONTROL_ERR_TOO_SMALL);
    EXPECT_EQ(len, int32_t(port2.size()) + 1);
    EXPECT_EQ(HotSyncSetPort(0, "../../etc"), HOTSYNC_CONTROL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(HotSyncSetListening(0, 7), HOTSYNC_CONTROL_ERR_BAD_ARGUMENT);

    // A synchronisation in progress is reported as such.
    int lock = ::open((root + "/run/hotsync-sync.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The test holds the lock file of a synchronisation itself, so the listener sees one in
    // progress without any conduit running.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    int32_t now = -1;
    EXPECT_EQ(HotSyncGetState(&now), HOTSYNC_CONTROL_OK);
    // Asked once and without polling: the answer has to come from the lock at the time of the
    // call, not from the listener's last round.
    EXPECT_EQ(now, HOTSYNC_STATE_SYNCING) << "the first answer after the start already says so";
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_SYNCING));
    EXPECT_TRUE(contains(hotsync({"status"}).out, "state: synchronising"));
    ::close(lock);
    // Closing the descriptor released the lock, so the listener must go back to its port on its
    // own.
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_LISTENING));

    // A port that is not there: waiting, and saying so.
    ASSERT_EQ(HotSyncSetPort(0, "/dev/nonexist9"), HOTSYNC_CONTROL_OK);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_NO_PORT));

    ::kill(listener, SIGTERM);
    int status = 0;
    ::waitpid(listener, &status, 0);
    // The process has been waited for, so the cleanup object must no longer touch its pid.
    listener = 0;
    // SIGTERM is an orderly stop: the listener has to exit with 0 itself and not die from the
    // signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(HotSyncIsRunning(0, &running), HOTSYNC_CONTROL_OK);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(HotSyncSetListening(0, 1), HOTSYNC_CONTROL_ERR_NOT_RUNNING);
    // Read after the listener has ended, so its last lines are in the file too.
    std::string shown = readFile(output);
    EXPECT_TRUE(contains(shown, "listening on " + port1)) << shown;
    EXPECT_TRUE(contains(shown, "listening suspended, port released")) << shown;
    EXPECT_TRUE(contains(shown, "listening on " + port2)) << shown;
    EXPECT_TRUE(contains(shown, "synchronisation running")) << shown;
    EXPECT_TRUE(contains(shown, "port /dev/nonexist9 cannot be opened")) << shown;
    EXPECT_TRUE(contains(shown, "stopped")) << shown;
    ::close(master1);
    ::close(master2);
}

TEST_F(HotSyncCli, AnOpenRuntimeDirectoryIsRefused) {
    fs::create_directories(root + "/run");
    // Group and others may read and enter this directory but not write to it, and even that is
    // enough for the refusal.
    fs::permissions(root + "/run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    Result r = hotsync({"listen"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "nobody else can enter")) << r.out;
}

// Without their own variables the data and configuration directories are
// the XDG ones, and without those they lie under $HOME.
TEST_F(HotSyncCli, DefaultLocationsFollowXdgAndThenHome) {
    const char *savedHome = std::getenv("HOME");
    // Kept as a copy, since the pointer from getenv may no longer be valid once HOME is changed.
    std::string home = savedHome != nullptr ? savedHome : "";
    // SetUp sets these again for the next test; HOME and the XDG variables are not its business,
    // so this test puts them back or removes them itself.
    for (const char *v : {"CORVANE_CONFIG_DIR", "CORVANE_DATA_DIR", "CORVANE_HANDHELD_DIR"}) ::unsetenv(v);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/xdg-data").c_str(), 1);

    Result r = hotsync({"users", "add", "Alice"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::exists(root + "/xdg-data/corvane/handhelds/Alice/device.conf"));
    r = hotsync({"conduits", "register", HOTSYNC_TEST_CONDUIT});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::exists(root + "/xdg-config/corvane/hotsync/state.tsv"));

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // A second name is needed because Alice is already taken: the Palm desktop directory is still
    // the same one.
    r = hotsync({"users", "add", "Bob"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::exists(root + "/home/.local/share/corvane/handhelds/Bob/device.conf"));
    r = hotsync({"conduits", "register", HOTSYNC_TEST_CONDUIT});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::exists(root + "/home/.config/corvane/hotsync/state.tsv"));

    // Restored only if it was set before; the temporary home lies under root and goes with it.
    if (savedHome != nullptr) ::setenv("HOME", home.c_str(), 1);
}
