/*
** One UsbToggle per user: the lock in the runtime directory, the program
** that ends at once when another instance runs, and the priority it asks
** for and carries on without.
*/
#include "usbtoggle_fixture.h"

#include "Priority.h"
#include "SingleInstance.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <iterator>
#include <thread>
#include <vector>

using namespace usbtoggle;
using namespace usbtoggle::test;

namespace {

namespace fs = std::filesystem;

// In a child, before anything else: no way to real-time scheduling or a
// lower nice value, whoever runs the tests.
void giveUpPriorityRights() {
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // gone after exec, even for root
    // Version 3 carries 64 capability bits in two 32-bit parts, hence the array of two. Pid 0
    // means the calling process.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
        for (auto &d : data) {
            // Dropping the bit from the bounding set touches what exec can grant; these three sets
            // decide what this process holds now and passes on.
            d.effective &= ~(1u << CAP_SYS_NICE);
            d.permitted &= ~(1u << CAP_SYS_NICE);
            d.inheritable &= ~(1u << CAP_SYS_NICE);
        }
        ::syscall(SYS_capset, &header, data);
    }
    // These two limits let a process without the capability raise its priority. With the hard
    // limit at 0 as well, it cannot lift them again by itself.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    ::setrlimit(RLIMIT_NICE, &none);
}

// Starts UsbToggle with args (default --no-tray: the offscreen platform has
// no tray), its output into outputPath (or nowhere).
pid_t startProgram(std::vector<std::string> args = {"--no-tray"}, const std::string &outputPath = "/dev/null") {
    // Returns at once, while the program is still starting; callers wait for the lock or for the
    // exit code.
    pid_t pid = ::fork();
    if (pid == 0) {
        giveUpPriorityRights();
        // Truncated on each start, so the file holds the output of this run alone.
        int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // execv() wants writable strings and a closing null. args is passed by value, so its
        // strings are the function's own and live until the exec.
        std::vector<char *> argv{const_cast<char *>("UsbToggle")};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(USBTOGGLE_PROGRAM, argv.data());
        _exit(127);
    }
    return pid;
}

std::string contents(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether some process holds the instance lock.
bool lockHeld(const std::string &path) {
    // A lock by flock() belongs to the open file, not to the process, so a fresh descriptor meets
    // the conflict even when this test process is the holder. A lock obtained here is dropped
    // again by the close.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Other errors than EWOULDBLOCK do not count as held.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

template <typename Condition>
bool waitFor(Condition condition, int ms = 10000) {
    // 10000 ms make 500 looks 20 ms apart. The condition is asked again after the loop, so it must
    // give the same answer twice.
    for (int i = 0; i < ms / 20 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
}

// Exit code of pid within the time, -1 when it is still running.
int exitCode(pid_t pid, int ms) {
    int status = 0;
    bool ended = false;
    // waitpid() reports a child's end a single time and fails afterwards. The flag keeps the first
    // success, since waitFor() asks again after its loop.
    waitFor([&] { return ended = ended || ::waitpid(pid, &status, WNOHANG) == pid; }, ms);
    if (!ended) return -1;
    // A death by signal is told apart as shells do it: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends and reaps its program when the scope closes, also when a failed ASSERT leaves the test
// early. A test that has reaped the pid itself must set it to 0, as the number may be in use
// again.
struct Reaper {
    pid_t pid = 0;
    ~Reaper() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
    }
};

class Instance : public TempEnvironment {
protected:
    std::string lockPath() const { return root + "/run/DIDUrore.lock"; }
};

TEST_F(Instance, TheLockAdmitsOneInstance) {
    // On the heap, so that the holder can be destroyed halfway through the test.
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(first->acquire(), SingleInstance::Result::First);
    struct stat st;
    // acquire() had to create this directory; the mask leaves out the file type bits of st_mode.
    ASSERT_EQ(::stat((root + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(lockPath()));

    SingleInstance second;
    EXPECT_EQ(second.acquire(), SingleInstance::Result::AlreadyRunning);
    pid_t other = ::fork();
    // The child reports through its exit code, as a failed EXPECT in it would not reach the
    // parent. _exit() keeps it from running the remaining tests.
    if (other == 0) {
        SingleInstance elsewhere;
        _exit(elsewhere.acquire() == SingleInstance::Result::AlreadyRunning ? 0 : 1);
    }
    // Has to come before the reset below: the child inherited the first lock's descriptor, and the
    // lock lasts until both copies are closed.
    EXPECT_EQ(exitCode(other, 10000), 0) << "another process is refused too";

    first.reset();
    // Also shows that an object that was refused can try again.
    EXPECT_EQ(second.acquire(), SingleInstance::Result::First) << "the lock goes with its holder";
}

TEST_F(Instance, TheLockLivesInTheRuntimeDirectory) {
    ::unsetenv("CORVANE_RUNTIME_DIR");
    // With the variable gone, the next choice applies: "corvane" below XDG_RUNTIME_DIR.
    SingleInstance instance;
    ASSERT_EQ(instance.acquire(), SingleInstance::Result::First);
    EXPECT_TRUE(lockHeld(root + "/xdg-run/corvane/DIDUrore.lock"));
}

TEST_F(Instance, AnUnsafeRuntimeDirectoryIsRefused) {
    // Each entry builds one kind of directory that acquire() has to refuse. The link's target is
    // private to the owner, so the link itself is the one reason left.
    struct Case {
        const char *what;
        void (*make)(const std::string &dir);
    } cases[] = {
        {"others may enter", [](const std::string &dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
         }},
        {"not a directory", [](const std::string &dir) { std::ofstream(dir) << "x"; }},
        {"a link to a directory", [](const std::string &dir) {
             fs::create_directories(dir + "-target");
             fs::permissions(dir + "-target", fs::perms::owner_all);
             fs::create_directory_symlink(dir + "-target", dir);
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new name per case, run0 to run2, so nothing left by one case affects the next.
        std::string dir = root + "/run" + std::to_string(n++);
        c.make(dir);
        ::setenv("CORVANE_RUNTIME_DIR", dir.c_str(), 1);
        SingleInstance instance;
        QString error;
        EXPECT_EQ(instance.acquire(&error), SingleInstance::Result::Failed);
        EXPECT_TRUE(error.contains(QString::fromStdString(dir))) << error.toStdString();
    }
}

TEST_F(Instance, ASecondStartEndsAtOnce) {
    Reaper first{startProgram()};
    // The program starts in its own time; without this wait the second one could get the lock
    // first.
    ASSERT_TRUE(waitFor([&] { return lockHeld(lockPath()); })) << "the first instance takes the lock";
    // Without the right to raise its priority it carries on at normal priority.
    EXPECT_EQ(::sched_getscheduler(first.pid) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);

    Reaper second{startProgram({"--no-tray"}, root + "/second.out")};
    EXPECT_EQ(exitCode(second.pid, 10000), 0);
    // exitCode() has reaped it, so the Reaper must not signal that number any more.
    second.pid = 0;
    EXPECT_NE(contents(root + "/second.out").find("UsbToggle already runs"), std::string::npos)
        << contents(root + "/second.out");
    // With WNOHANG, 0 means the child exists and has not ended.
    EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0) << "the first instance still runs";
    EXPECT_TRUE(lockHeld(lockPath()));

    // stop() returns after the process is gone, so the lock can be checked at once, without
    // polling.
    first.stop();
    EXPECT_FALSE(lockHeld(lockPath()));
    Reaper third{startProgram()};
    EXPECT_TRUE(waitFor([&] { return lockHeld(lockPath()); })) << "a new start after the first ended runs";
    EXPECT_EQ(::waitpid(third.pid, nullptr, WNOHANG), 0);
}

TEST_F(Instance, APriorityRaiseThatIsNotAllowedIsLeftOut) {
    // Done in a child, so the test process keeps its own rights and limits.
    pid_t child = ::fork();
    if (child == 0) {
        giveUpPriorityRights();
        Priority p = raisePriority();
        // Both are checked because priority can be raised in two ways: by the scheduling class or
        // by the nice value.
        bool normal = ::sched_getscheduler(0) == SCHED_OTHER && ::getpriority(PRIO_PROCESS, 0) == 0;
        _exit(p == Priority::Normal && normal ? 0 : 1);
    }
    EXPECT_EQ(exitCode(child, 10000), 0);
}

TEST_F(Instance, RealTimeSchedulingWhenAllowed) {
    // 1 is the lowest SCHED_RR priority, enough to learn whether the class is allowed. If not, the
    // child ends with 77, which the parent turns into a skipped test.
    struct sched_param probe = {1};
    pid_t child = ::fork();
    if (child == 0) {
        // Only where this user may have real-time scheduling at all.
        if (::sched_setscheduler(0, SCHED_RR, &probe) != 0) _exit(77);
        // Back to ordinary scheduling, so that what is measured afterwards is the work of
        // raisePriority() and not of the probe.
        struct sched_param normal = {0};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        Priority p = raisePriority();
        struct sched_param got = {};
        ::sched_getparam(0, &got);
        // The highest the limit grants, never above the cap (and never 99).
        struct rlimit limit;
        ::getrlimit(RLIMIT_RTPRIO, &limit);
        int want = kMaxRealTimePriority;
        // The smaller of cap and limit: a limit of 5 below the cap gives 5. No limit, or a limit
        // of 0, which does not bind a process with CAP_SYS_NICE, leaves the cap.
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= 1 && limit.rlim_cur < rlim_t(want))
            want = int(limit.rlim_cur);
        // The policy comes back with the reset flag joined to it, so this also demands that
        // children start at normal priority.
        bool rt = ::sched_getscheduler(0) == (SCHED_RR | SCHED_RESET_ON_FORK) && got.sched_priority == want &&
                  want < ::sched_get_priority_max(SCHED_RR);
        _exit(p == Priority::RealTime && rt ? 0 : 1);
    }
    int code = exitCode(child, 10000);
    if (code == 77) GTEST_SKIP() << "real-time scheduling is not permitted here";
    EXPECT_EQ(code, 0);
}

// What the command line answers, each without a display: the program ends
// at once with the code scripts rely on and says what to do.
TEST_F(Instance, CommandLineAndMissingTray) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // With both display variables unset, a QApplication on "xcb" cannot start, so those cases pass
    // only if the program answers before creating one. "offscreen" starts but has no tray, which
    // leads to code 3.
    struct Case {
        std::vector<std::string> args;
        const char *platform;
        int code;
        const char *says;
    } cases[] = {
        {{"--version"}, "xcb", 0, "UsbToggle 1."},
        {{"--help"}, "xcb", 0, "--port-index"},
        {{"--bogus"}, "xcb", 2, "Run \"UsbToggle --help\""},
        {{"--usb-id", "0830"}, "xcb", 2, "--usb-id must look like 0830:0060"},
        {{"--driver", ""}, "xcb", 2, "give a driver or a USB id"},
        {{}, "offscreen", 3, "needs a system tray"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
        ::setenv("QT_QPA_PLATFORM", c.platform, 1);
        std::string out = root + "/out.txt";
        pid_t pid = startProgram(c.args, out);
        // The output is read after the program has ended, so it is complete.
        EXPECT_EQ(exitCode(pid, 10000), c.code) << contents(out);
        EXPECT_NE(contents(out).find(c.says), std::string::npos) << contents(out);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The cradle settings file, read before the command line overrides it.
TEST_F(Instance, TheSettingsFileIsChecked) {
    // The temporary stream closes at the end of the statement, so the file is written before the
    // program starts.
    std::ofstream(root + "/config/UsbToggle.conf") << "[cradle]\nusb-id=nonsense\n";
    std::string out = root + "/out.txt";
    pid_t pid = startProgram({"--no-tray"}, out);
    // No option replaces the bad id, so the file alone must end the program with the usage code 2.
    EXPECT_EQ(exitCode(pid, 10000), 2);
    EXPECT_NE(contents(out).find("UsbToggle.conf: usb-id must look like"), std::string::npos) << contents(out);
}

}  // namespace
