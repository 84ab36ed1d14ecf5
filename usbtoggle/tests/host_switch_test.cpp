/*
** The switcher against a real `hotsync listen`: two pseudo-terminals stand
** for the desktop's serial port and the cradle's port, the cradle arrives
** and leaves through the test device source, and the host's own report
** and stored port show what happened.
*/
#include "usbtoggle_fixture.h"

#include "hotsync/HotSyncControl.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace usbtoggle;
using namespace usbtoggle::test;

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

template <typename Condition>
bool waitFor(Condition condition) {
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return condition();
}

std::string storedPort() {
    char buf[HOTSYNC_PORT_NAME_SIZE] = {};
    int32_t len = sizeof buf;
    return HotSyncGetPort(0, buf, &len) == HOTSYNC_CONTROL_OK ? buf : "(unreadable)";
}

bool stateIs(int32_t want) {
    return waitFor([&] {
        int32_t s = -1;
        return HotSyncGetState(&s) == HOTSYNC_CONTROL_OK && s == want;
    });
}

struct Terminal {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Terminal() {
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) path = ::ptsname(master);
    }
    ~Terminal() {
        if (master >= 0) ::close(master);
    }
    std::string path;
};

class HostSwitch : public TempEnvironment {
protected:
    void SetUp() override {
        TempEnvironment::SetUp();
        ASSERT_FALSE(own.path.empty());
        ASSERT_FALSE(cradle.path.empty());
        ASSERT_LT(cradle.path.size(), size_t(HOTSYNC_PORT_NAME_SIZE));
        output = root + "/listen.out";
    }
    void TearDown() override {
        stopHost();
        TempEnvironment::TearDown();
    }

    void startHost(const std::string &port) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        listener = ::fork();
        if (listener == 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(HOTSYNC_PROGRAM, "hotsync", "listen", "--port", port.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(out);
        ASSERT_GT(listener, 0);
        int32_t running = 0;
        ASSERT_TRUE(waitFor([&] { return HotSyncIsRunning(0, &running) == 0 && running == 1; })) << readFile(output);
        ASSERT_TRUE(stateIs(HOTSYNC_STATE_LISTENING)) << readFile(output);
    }
    void stopHost() {
        if (listener <= 0) return;
        ::kill(listener, SIGTERM);
        ::waitpid(listener, nullptr, 0);
        listener = 0;
    }
    bool hostSays(const std::string &line, size_t times = 1) {
        return waitFor([&] { return count(readFile(output), line) >= times; });
    }
    UsbDevice plugCradle() { return devices.plugCradle(QString::fromStdString(cradle.path)); }

    Terminal own, cradle;
    std::string output;
    pid_t listener = 0;
    TestDeviceSource devices;
    HostConnectionControl control;
    PortSwitcher switcher{devices, control, cradleSettings()};
};

TEST_F(HostSwitch, TheCradleMovesTheHostAndItsRemovalMovesItBack) {
    startHost(own.path);
    UsbDevice device = plugCradle();
    ASSERT_TRUE(switcher.switched());
    EXPECT_EQ(storedPort(), cradle.path);
    EXPECT_EQ(switcher.savedPort().toStdString(), own.path);
    EXPECT_TRUE(hostSays("listening suspended, port released")) << readFile(output);
    EXPECT_TRUE(hostSays("listening on " + cradle.path)) << readFile(output);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_LISTENING));

    devices.unplug(device);
    EXPECT_FALSE(switcher.switched());
    EXPECT_EQ(storedPort(), own.path);
    EXPECT_TRUE(hostSays("listening suspended, port released", 2)) << readFile(output);
    EXPECT_TRUE(hostSays("listening on " + own.path, 2)) << readFile(output);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_LISTENING));
}

TEST_F(HostSwitch, WithoutARunningHostNothingChanges) {
    plugCradle();
    EXPECT_FALSE(switcher.switched());
    EXPECT_EQ(storedPort(), HOTSYNC_DEFAULT_PORT);
}

TEST_F(HostSwitch, ASynchronisingHostIsLeftAlone) {
    startHost(own.path);
    int lock = ::open((root + "/run/hotsync-sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    UsbDevice device = plugCradle();
    EXPECT_FALSE(switcher.switched());
    EXPECT_EQ(storedPort(), own.path);
    EXPECT_EQ(count(readFile(output), "listening suspended"), 0u) << readFile(output);

    // Once the synchronisation is over, the next arrival switches.
    ::close(lock);
    ASSERT_TRUE(stateIs(HOTSYNC_STATE_LISTENING));
    devices.unplug(device);
    plugCradle();
    EXPECT_TRUE(switcher.switched());
    EXPECT_EQ(storedPort(), cradle.path);
}

TEST_F(HostSwitch, AHostAlreadyOnTheCradlesPortKeepsIt) {
    startHost(cradle.path);
    UsbDevice device = plugCradle();
    EXPECT_TRUE(switcher.switched());
    EXPECT_TRUE(switcher.portWasAlreadyRight());
    devices.unplug(device);
    EXPECT_FALSE(switcher.switched());
    EXPECT_EQ(storedPort(), cradle.path);
    EXPECT_TRUE(stateIs(HOTSYNC_STATE_LISTENING));
}

}  // namespace
