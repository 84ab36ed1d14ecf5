/*
** The switching rules against a HotSync host stand-in that can be put in
** any state: which devices count as the cradle and which of their ports is
** used, the gates before a switch, the calls of a switch and of the
** restore, a port that is already right, and failures on the way.
*/
#include "usbtoggle_fixture.h"

#include <QSignalSpy>

using namespace usbtoggle;
using namespace usbtoggle::test;

namespace {

class Switcher : public TempEnvironment {
protected:
    TestDeviceSource devices;
    FakeControl control;
    PortSwitcher switcher{devices, control, cradleSettings()};
};

TEST_F(Switcher, CradleArrivalSwitchesAndRemovalRestores) {
    QSignalSpy changes(&switcher, &PortSwitcher::switchedChanged);
    UsbDevice cradle = devices.plugCradle("/dev/ttyUSB0");
    EXPECT_EQ(control.takeCalls(), switchCalls("/dev/ttyUSB0"));
    EXPECT_TRUE(switcher.switched());
    EXPECT_FALSE(switcher.portWasAlreadyRight());
    EXPECT_EQ(switcher.savedPort(), QByteArray("/dev/ttyS0"));
    EXPECT_EQ(control.port, QByteArray("/dev/ttyUSB0"));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_TRUE(changes.at(0).at(0).toBool());

    devices.unplug(cradle);
    EXPECT_EQ(control.takeCalls(), (QStringList{"106 0", "80 /dev/ttyS0", "106 1"}));
    EXPECT_FALSE(switcher.switched());
    EXPECT_EQ(control.port, QByteArray("/dev/ttyS0"));
    ASSERT_EQ(changes.size(), 2);
    EXPECT_FALSE(changes.at(1).at(0).toBool());
}

TEST_F(Switcher, OnlyTheCradleCounts) {
    struct Case {
        const char *hardwareId;
        bool cradle;
    } cases[] = {
        {kCradleId, true},
        {"usb\\vid_067b&pid_2303&rev_0300", true},  // the hardware ID is compared upper-cased
        {kOtherId, false},
        {"USB\\VID_067B&PID_2304&REV_0300", false},
        {"USB\\VID_167B&PID_2303", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hardwareId);
        FakeControl host;
        TestDeviceSource source;
        PortSwitcher s(source, host, cradleSettings());
        source.plug("/sys/devices/usb1/1-2", c.hardwareId, {{"/dev/ttyUSB3", "pl2303"}});
        EXPECT_EQ(s.switched(), c.cradle);
        EXPECT_EQ(host.port, QByteArray(c.cradle ? "/dev/ttyUSB3" : "/dev/ttyS0"));
        if (!c.cradle) {
            EXPECT_TRUE(host.calls.isEmpty()) << host.calls.join(", ").toStdString();
        }
    }
}

TEST_F(Switcher, ThePortIsTheFirstOneOfTheCradlesDriver) {
    struct Case {
        const char *what;
        QList<SerialPortNode> ports;
        const char *chosen;  // nullptr: the arrival is dropped before the host is asked
    } cases[] = {
        {"one port", {{"/dev/ttyUSB0", "pl2303"}}, "/dev/ttyUSB0"},
        {"other driver first", {{"/dev/ttyUSB0", "ftdi_sio"}, {"/dev/ttyUSB1", "pl2303"}}, "/dev/ttyUSB1"},
        {"two of the driver", {{"/dev/ttyUSB4", "pl2303"}, {"/dev/ttyUSB5", "pl2303"}}, "/dev/ttyUSB4"},
        {"driver name contains the match", {{"/dev/ttyUSB2", "pl2303x"}}, "/dev/ttyUSB2"},
        {"no port of the driver", {{"/dev/ttyACM0", "cdc_acm"}}, nullptr},
        {"port without a node", {{"", "pl2303"}}, nullptr},
        {"no ports at all", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeControl host;
        TestDeviceSource source;
        PortSwitcher s(source, host, cradleSettings());
        source.plug("/sys/devices/usb1/1-1", kCradleId, c.ports);
        if (c.chosen == nullptr) {
            EXPECT_FALSE(s.switched());
            EXPECT_TRUE(host.calls.isEmpty()) << host.calls.join(", ").toStdString();
        } else {
            EXPECT_TRUE(s.switched());
            EXPECT_EQ(host.calls, switchCalls(c.chosen));
        }
    }
}

TEST_F(Switcher, AnEmptyDriverMatchTakesAnyDriver) {
    FakeControl host;
    TestDeviceSource source;
    PortSwitcher s(source, host, {QStringLiteral("VID_067B&PID_2303"), QString()});
    source.plug("/sys/devices/usb1/1-1", kCradleId, {{"/dev/ttyACM0", "cdc_acm"}});
    EXPECT_EQ(host.port, QByteArray("/dev/ttyACM0"));
}

TEST_F(Switcher, TheHostMustRunBeReadyAndNotBeSynchronising) {
    struct Case {
        const char *what;
        void (*set)(FakeControl &);
        QStringList calls;  // what was asked before giving up; empty: the switch happens
    } cases[] = {
        {"running call fails", [](FakeControl &h) { h.runningResult = 1; }, {"107"}},
        {"no host runs", [](FakeControl &h) { h.running = 0; }, {"107"}},
        {"host not ready", [](FakeControl &h) { h.readyResult = 1; }, {"107", "101"}},
        {"state call fails", [](FakeControl &h) { h.stateResult = 1; }, {"107", "101", "100"}},
        {"synchronising", [](FakeControl &h) { h.state = 1; }, {"107", "101", "100"}},
        {"suspended", [](FakeControl &h) { h.state = 2; }, {}},
        {"waiting for its port", [](FakeControl &h) { h.state = 3; }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeControl host;
        c.set(host);
        TestDeviceSource source;
        PortSwitcher s(source, host, cradleSettings());
        source.plugCradle("/dev/ttyUSB0");
        if (c.calls.isEmpty()) {
            EXPECT_TRUE(s.switched());
            EXPECT_EQ(host.calls, switchCalls("/dev/ttyUSB0"));
        } else {
            EXPECT_FALSE(s.switched());
            EXPECT_EQ(host.calls, c.calls);
            EXPECT_EQ(host.port, QByteArray("/dev/ttyS0"));
        }
    }
}

TEST_F(Switcher, APortThatIsAlreadyRightIsNeitherWrittenNorRestored) {
    for (const char *current : {"/dev/ttyUSB0", "ttyUSB0"}) {
        SCOPED_TRACE(current);
        FakeControl host;
        host.port = current;
        TestDeviceSource source;
        PortSwitcher s(source, host, cradleSettings());
        UsbDevice cradle = source.plugCradle("/dev/ttyUSB0");
        EXPECT_EQ(host.takeCalls(), (QStringList{"107", "101", "100", "81", "106 0", "106 1"}));
        EXPECT_TRUE(s.switched());
        EXPECT_TRUE(s.portWasAlreadyRight());

        source.unplug(cradle);
        EXPECT_TRUE(host.calls.isEmpty()) << host.calls.join(", ").toStdString();
        EXPECT_FALSE(s.switched());
        EXPECT_FALSE(s.portWasAlreadyRight());
        EXPECT_EQ(host.port, QByteArray(current));
    }
}

TEST_F(Switcher, RemovalsThatAreNotTheSwitchedCradleChangeNothing) {
    // Not switched: even the cradle's removal asks nothing.
    UsbDevice cradle{"/sys/devices/usb1/1-1", kCradleId};
    devices.unplug(cradle);
    EXPECT_TRUE(control.calls.isEmpty());

    // Switched: another device leaving changes nothing.
    cradle = devices.plugCradle();
    control.takeCalls();
    devices.unplug(UsbDevice{"/sys/devices/usb1/1-3", kOtherId});
    devices.unplug(UsbDevice{"/sys/devices/usb1/1-4", ""});
    EXPECT_TRUE(control.calls.isEmpty());
    EXPECT_TRUE(switcher.switched());
    EXPECT_EQ(control.port, QByteArray("/dev/ttyUSB0"));
}

TEST_F(Switcher, SwitchingOffIgnoresArrivalsAndRemovals) {
    switcher.setSwitchingEnabled(false);
    UsbDevice cradle = devices.plugCradle();
    EXPECT_TRUE(control.calls.isEmpty());
    EXPECT_FALSE(switcher.switched());

    switcher.setSwitchingEnabled(true);
    cradle = devices.plugCradle();
    ASSERT_TRUE(switcher.switched());
    control.takeCalls();
    switcher.setSwitchingEnabled(false);
    devices.unplug(cradle);
    EXPECT_TRUE(control.calls.isEmpty());
    EXPECT_TRUE(switcher.switched());
}

// The current port cannot be read: there would be nothing to put back.
TEST_F(Switcher, AnUnreadablePortStopsTheSwitch) {
    control.getPortResult = 4;
    devices.plugCradle();
    EXPECT_EQ(control.calls, (QStringList{"107", "101", "100", "81"}));
    EXPECT_FALSE(switcher.switched());
}

// The host refuses the cradle's port: it listens again on its own and
// nothing counts as switched.
TEST_F(Switcher, ARefusedPortLeavesTheHostListeningUnswitched) {
    control.setPortResult = 2;
    devices.plugCradle("/dev/ttyUSB0");
    EXPECT_EQ(control.calls, switchCalls("/dev/ttyUSB0"));
    EXPECT_FALSE(switcher.switched());
    EXPECT_EQ(control.port, QByteArray("/dev/ttyS0"));
}

// A second cradle while switched keeps the host's own port as the one to
// restore; only the removal of the cradle switched to puts it back, so
// pulling a second cable of the same chip leaves a working cradle alone.
TEST_F(Switcher, OnlyTheSwitchedCradlesRemovalRestores) {
    UsbDevice first = devices.plugCradle("/dev/ttyUSB0");
    control.takeCalls();
    UsbDevice second = devices.plug("/sys/devices/usb1/1-2", kCradleId, {{"/dev/ttyUSB1", "pl2303"}});
    EXPECT_TRUE(control.takeCalls().isEmpty());
    EXPECT_EQ(switcher.savedPort(), QByteArray("/dev/ttyS0"));
    EXPECT_EQ(switcher.switchedDevice(), first.key);

    devices.unplug(second);
    EXPECT_TRUE(control.takeCalls().isEmpty());
    EXPECT_TRUE(switcher.switched());
    EXPECT_EQ(control.port, QByteArray("/dev/ttyUSB0"));

    devices.unplug(first);
    EXPECT_EQ(control.port, QByteArray("/dev/ttyS0"));
    EXPECT_FALSE(switcher.switched());
}

// The port among the driver's ports: the second for visor (HotSync runs on
// it), the first for others, in the kernel's numbering; a set index wins.
TEST_F(Switcher, ThePortFollowsTheDriversRule) {
    struct Case {
        const char *what;
        CradleSettings settings;
        QList<SerialPortNode> ports;
        const char *chosen;  // nullptr: no switch
    } cases[] = {
        {"visor: the second of two", {"", "visor", -1}, {{"/dev/ttyUSB0", "visor"}, {"/dev/ttyUSB1", "visor"}}, "/dev/ttyUSB1"},
        {"visor: numbered order, not listed order", {"", "visor", -1},
         {{"/dev/ttyUSB10", "visor"}, {"/dev/ttyUSB9", "visor"}}, "/dev/ttyUSB10"},
        {"visor: a single port", {"", "visor", -1}, {{"/dev/ttyUSB3", "visor"}}, "/dev/ttyUSB3"},
        {"other driver: the first", {"", "pl2303", -1}, {{"/dev/ttyUSB5", "pl2303"}, {"/dev/ttyUSB4", "pl2303"}}, "/dev/ttyUSB4"},
        {"index set", {"", "visor", 0}, {{"/dev/ttyUSB0", "visor"}, {"/dev/ttyUSB1", "visor"}}, "/dev/ttyUSB0"},
        {"index beyond the ports", {"", "visor", 2}, {{"/dev/ttyUSB0", "visor"}, {"/dev/ttyUSB1", "visor"}}, nullptr},
        {"default settings: a PL2303 cable is no cradle", {}, {{"/dev/ttyUSB0", "pl2303"}}, nullptr},
        {"default settings: a visor handheld is", {}, {{"/dev/ttyUSB0", "visor"}, {"/dev/ttyUSB1", "visor"}}, "/dev/ttyUSB1"},
        {"id set and not matching", {"VID_0830&PID_0061", "visor", -1}, {{"/dev/ttyUSB0", "visor"}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeControl host;
        TestDeviceSource source;
        PortSwitcher s(source, host, c.settings);
        source.plug("/sys/devices/usb1/1-1", "USB\\VID_0830&PID_0060&REV_0100", c.ports);
        EXPECT_EQ(s.switched(), c.chosen != nullptr);
        if (c.chosen) {
            EXPECT_EQ(host.calls, switchCalls(c.chosen));
        }
    }
}

// restore() is Exit's and the signals' way out: the port comes back once.
TEST_F(Switcher, RestorePutsThePortBackOnce) {
    devices.plugCradle("/dev/ttyUSB0");
    control.takeCalls();
    switcher.restore();
    EXPECT_EQ(control.takeCalls(), (QStringList{"106 0", "80 /dev/ttyS0", "106 1"}));
    EXPECT_FALSE(switcher.switched());
    switcher.restore();
    EXPECT_TRUE(control.takeCalls().isEmpty());
}

}  // namespace
