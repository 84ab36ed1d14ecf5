/*
** UdevDeviceSource against recorded device trees (umockdev): a visor
** handheld whose two tty nodes appear after its USB device, a PL2303 cable
** beside it, coldplug, a tty node that arrives late; each carried through
** the switcher to a real `hotsync listen`, whose ports are the testbed's
** pseudo-terminals. The program starts itself again under
** umockdev-wrapper, whose preload library also covers the children: the
** host and the UsbToggle program.
*/
// glib before Qt, whose "signals" macro glib's headers would trip over.
#include <umockdev.h>

#include "host_fixture.h"

#include "UdevDeviceSource.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstring>
#include <iterator>
#include <set>

using namespace usbtoggle;
using namespace usbtoggle::test;

namespace {

// Before anything else: into the mock environment, with the same arguments.
const bool inMockEnvironment = [] {
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) return true;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args{UMOCKDEV_WRAPPER};
    for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) args.push_back(all.c_str() + at);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The wrapper's preload library comes before the sanitizer's runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan != nullptr ? asan : "");
    options += std::string(options.empty() ? "" : ":") + "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    ::execv(UMOCKDEV_WRAPPER, argv.data());
    return false;  // no wrapper: the tests fail on the check in SetUp
}();

// Serves Qt events until condition holds or ms pass.
template <typename Condition>
bool settleUntil(Condition condition, int ms = 5000) {
    for (int i = 0; i < ms / 10 && !condition(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return condition();
}

class Udev : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_NE(testbed, nullptr);
        ASSERT_TRUE(inMockEnvironment && umockdev_in_mock_environment()) << "umockdev-wrapper did not start";
    }
    void TearDown() override {
        HostFixture::TearDown();
        g_object_unref(testbed);
    }

    bool add(const std::string &record) {
        GError *error = nullptr;
        bool ok = umockdev_testbed_add_from_string(testbed, record.c_str(), &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return ok;
    }
    void uevent(const std::string &syspath, const char *action) {
        umockdev_testbed_uevent(testbed, ("/sys" + syspath).c_str(), action);
    }

    // The sysfs shape the kernel gives a USB serial adapter: the device,
    // its interface bound to the driver, the usb-serial port and its tty
    // node. The USB device alone, announced when event.
    std::string usbDevice(const std::string &name, const char *product, bool event) {
        std::string path = "/devices/pci0000:00/0000:00:14.0/usb1/" + name;
        add("P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: PRODUCT=" + product + "\n\n");
        if (event) uevent(path, "add");
        return path;
    }
    // One serial port of driver below the device, its tty node announced.
    void serialPort(const std::string &usb, const std::string &driver, const std::string &node, bool event) {
        std::string intf = usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
        std::string port = intf + "/" + node;
        std::string tty = port + "/tty/" + node;
        std::string record;
        if (interfaces.insert(intf).second)  // a handheld's two ports share one interface
            record = "P: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=" + driver +
                     "\nL: driver=../../../../../bus/usb/drivers/" + driver + "\n\n";
        add(record + "P: " + port +
            "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=" + driver +
            "\nL: driver=../../../../../../bus/usb-serial/drivers/" + driver + "\n\n" + "P: " + tty +
            "\nN: " + node + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + node + "\n\n");
        if (event) uevent(tty, "add");
    }
    void unplug(const std::string &usb) {
        uevent(usb, "remove");
        umockdev_testbed_remove_device(testbed, ("/sys" + usb).c_str());
    }
    // A visor handheld: the device, then its two ports a moment apart.
    std::string plugHandheld(const std::string &name, bool events = true) {
        std::string usb = usbDevice(name, "830/60/100", events);
        serialPort(usb, "visor", "ttyUSB0", events);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        serialPort(usb, "visor", "ttyUSB1", events);
        return usb;
    }

    QApplication &app = application();
    UMockdevTestbed *testbed = umockdev_testbed_new();
    std::set<std::string> interfaces;
};

struct Watch {
    UdevDeviceSource source{nullptr, 200};
    HostConnectionControl control;
    PortSwitcher switcher{source, control};  // the built-in defaults: the visor driver
    QSignalSpy arrivals{&source, &DeviceSource::usbDeviceArrived};
};

TEST_F(Udev, AHandheldSwitchesToItsSecondPortAndItsRemovalBack) {
    startHost(own.path);
    Watch w;
    ASSERT_TRUE(w.source.start());

    std::string usb = plugHandheld("1-2");
    ASSERT_TRUE(settleUntil([&] { return w.switcher.switched(); })) << readFile(output);
    EXPECT_EQ(w.arrivals.size(), 1) << "announced once, after both ports appeared";
    EXPECT_EQ(storedPort(), "/dev/ttyUSB1");
    EXPECT_TRUE(hostSays("listening on /dev/ttyUSB1")) << readFile(output);
    EXPECT_EQ(w.switcher.switchedDevice().toStdString(), "/sys" + usb);

    unplug(usb);
    ASSERT_TRUE(settleUntil([&] { return !w.switcher.switched(); }));
    EXPECT_EQ(storedPort(), own.path);
    EXPECT_TRUE(hostSays("listening on " + own.path, 2)) << readFile(output);
}

TEST_F(Udev, APl2303CableBesideTheCradleChangesNothing) {
    startHost(own.path);
    Watch w;
    ASSERT_TRUE(w.source.start());
    std::string cradle = plugHandheld("1-2");
    ASSERT_TRUE(settleUntil([&] { return w.switcher.switched(); })) << readFile(output);

    std::string cable = usbDevice("1-3", "67b/2303/300", true);
    serialPort(cable, "pl2303", "ttyUSB2", true);
    settleUntil([&] { return w.arrivals.size() == 2; }, 1500);
    EXPECT_EQ(storedPort(), "/dev/ttyUSB1") << "a GPS mouse or console cable does not take the port";
    unplug(cable);
    settleUntil([] { return false; }, 500);
    EXPECT_TRUE(w.switcher.switched()) << "pulling the cable leaves the cradle switched";
    EXPECT_EQ(storedPort(), "/dev/ttyUSB1");

    unplug(cradle);
    ASSERT_TRUE(settleUntil([&] { return !w.switcher.switched(); }));
    EXPECT_EQ(storedPort(), own.path);
}

TEST_F(Udev, ACradlePluggedInBeforeTheStartSwitchesAtOnce) {
    plugHandheld("1-4", false);
    startHost(own.path);
    Watch w;
    ASSERT_TRUE(w.source.start());
    w.source.announcePresent();
    EXPECT_TRUE(w.switcher.switched());
    EXPECT_EQ(storedPort(), "/dev/ttyUSB1");
}

TEST_F(Udev, ATtyNodeThatArrivesLateIsWaitedFor) {
    startHost(own.path);
    Watch w;
    ASSERT_TRUE(w.source.start());
    std::string usb = usbDevice("1-5", "830/60/100", true);
    settleUntil([] { return false; }, 600);  // longer than the settle time: no port yet
    EXPECT_EQ(w.arrivals.size(), 0);
    EXPECT_EQ(storedPort(), own.path);

    serialPort(usb, "visor", "ttyUSB0", true);
    serialPort(usb, "visor", "ttyUSB1", true);
    ASSERT_TRUE(settleUntil([&] { return w.switcher.switched(); })) << readFile(output);
    EXPECT_EQ(storedPort(), "/dev/ttyUSB1");
}

// The program itself: a cradle present at its start is switched to, and
// SIGTERM puts the host's port back before it ends.
TEST_F(Udev, SigtermWhileSwitchedRestoresThePort) {
    plugHandheld("1-6", false);
    startHost(own.path);
    std::string log = root + "/usbtoggle.out";
    // Opened before the fork: this process runs threads, and umockdev's
    // open() takes a lock another thread may hold at the fork, which the
    // child would wait for for ever.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_t program = ::fork();
    if (program == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(USBTOGGLE_PROGRAM, "UsbToggle", "--no-tray", static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(out);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(waitFor([&] { return storedPort() == "/dev/ttyUSB1"; })) << readFile(log) << readFile(output);

    ::kill(program, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
    EXPECT_EQ(storedPort(), own.path);
    EXPECT_TRUE(hostSays("listening on " + own.path, 2)) << readFile(output);
}

}  // namespace
