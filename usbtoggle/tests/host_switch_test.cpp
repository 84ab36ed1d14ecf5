/*
** The switcher against a real `hotsync listen`: two pseudo-terminals stand
** for the desktop's serial port and the cradle's port, the cradle arrives
** and leaves through the test device source, and the host's own report
** and stored port show what happened.
*/
#include "host_fixture.h"

using namespace usbtoggle;
using namespace usbtoggle::test;

namespace {

class HostSwitch : public HostFixture {
protected:
    UsbDevice plugCradle() { return devices.plugCradle(QString::fromStdString(cradle.path)); }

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
