/*
** What the UsbToggle tests share: a device source whose devices the test
** plugs in and pulls out, a HotSync host stand-in that answers the control
** calls as told and records them, and a fixture that points every Corvane
** location and HOME at a fresh temporary directory.
*/
#ifndef USBTOGGLE_TESTS_FIXTURE_H
#define USBTOGGLE_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <QApplication>
#include <QHash>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "ConnectionControl.h"
#include "DeviceSource.h"
#include "PortSwitcher.h"

namespace usbtoggle::test {

constexpr const char *kCradleId = "USB\\VID_067B&PID_2303&REV_0300";
constexpr const char *kOtherId = "USB\\VID_046D&PID_C52B&REV_1201";

inline CradleSettings cradleSettings() { return {QStringLiteral("VID_067B&PID_2303"), QStringLiteral("pl2303")}; }

class TestDeviceSource final : public DeviceSource {
public:
    bool start() override { return true; }
    QList<SerialPortNode> serialPorts(const UsbDevice &device) const override { return ports_.value(device.key); }

    UsbDevice plug(const QString &key, const QString &hardwareId, const QList<SerialPortNode> &ports) {
        UsbDevice device{key, hardwareId};
        ports_.insert(key, ports);
        emit usbDeviceArrived(device);
        return device;
    }
    UsbDevice plugCradle(const QString &node = QStringLiteral("/dev/ttyUSB0")) {
        return plug(QStringLiteral("/sys/devices/usb1/1-1"), QLatin1String(kCradleId), {{node, QStringLiteral("pl2303")}});
    }
    void unplug(const UsbDevice &device) {
        ports_.remove(device.key);
        emit usbDeviceRemoved(device);
    }

private:
    QHash<QString, QList<SerialPortNode>> ports_;
};

// Answers as configured; every call lands in calls ("107", "80 /dev/ttyUSB0", "106 1").
class FakeControl final : public ConnectionControl {
public:
    QStringList calls;
    QByteArray port = "/dev/ttyS0";
    int32_t getPortResult = 0, setPortResult = 0;
    int32_t runningResult = 0, running = 1;
    int32_t readyResult = 0;
    int32_t stateResult = 0, state = 0;

    int32_t getPort(char *buffer, int32_t *length) override {
        calls << QStringLiteral("81");
        if (getPortResult != 0) return getPortResult;
        if (port.size() + 1 > *length) return 3;
        std::memcpy(buffer, port.constData(), size_t(port.size()) + 1);
        *length = int32_t(port.size());
        return 0;
    }
    int32_t setPort(const char *p) override {
        calls << QStringLiteral("80 ") + QString::fromLatin1(p);
        if (setPortResult == 0) port = p;
        return setPortResult;
    }
    int32_t isRunning(int32_t *r) override {
        calls << QStringLiteral("107");
        *r = running;
        return runningResult;
    }
    int32_t checkReady() override {
        calls << QStringLiteral("101");
        return readyResult;
    }
    int32_t getState(int32_t *s) override {
        calls << QStringLiteral("100");
        *s = state;
        return stateResult;
    }
    int32_t setListening(int32_t listen) override {
        calls << QStringLiteral("106 %1").arg(listen);
        return 0;
    }
    QStringList takeCalls() {
        QStringList out = calls;
        calls.clear();
        return out;
    }
};

// The gate and the switch of a successful arrival, in order.
inline QStringList switchCalls(const QString &to) {
    return {"107", "101", "100", "81", "106 0", "80 " + to, "106 1"};
}

class TempEnvironment : public ::testing::Test {
protected:
    // The environment is in place before a derived fixture's members are
    // made (the application object among them: Qt takes its runtime
    // directory from it, else it leaves a shared /tmp/runtime-USER behind).
    TempEnvironment() { prepare(); }

    void SetUp() override { ASSERT_TRUE(prepared_) << "no temporary directory"; }

    void prepare() {
        char tmpl[] = "/tmp/corvane-usbtoggle-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        root = tmpl;
        for (const char *d : {"config", "data", "home"}) std::filesystem::create_directories(root + "/" + d);
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("CORVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        ::setenv("CORVANE_DATA_DIR", (root + "/data").c_str(), 1);
        ::setenv("CORVANE_PALM_DIR", (root + "/data/palm").c_str(), 1);
        ::setenv("CORVANE_HANDHELD_DIR", (root + "/data/handhelds").c_str(), 1);
        ::setenv("CORVANE_RUNTIME_DIR", (root + "/run").c_str(), 1);
        std::filesystem::create_directory(root + "/xdg-run");
        std::filesystem::permissions(root + "/xdg-run", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root + "/xdg-run").c_str(), 1);
        ::unsetenv("CORVANE_REGISTRY");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        prepared_ = true;
    }
    void TearDown() override {
        if (!root.empty()) std::filesystem::remove_all(root);
    }

    // The one application object of the test process (widgets need it).
    static QApplication &application() {
        static int argc = 1;
        static char name[] = "usbtoggle_test";
        static char *argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static QApplication *app = new QApplication(argc, argv);
        return *app;
    }

    std::string root;
    bool prepared_ = false;
};

}  // namespace usbtoggle::test

#endif  // USBTOGGLE_TESTS_FIXTURE_H
