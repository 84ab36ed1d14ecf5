/*
** PortSwitcher: the cradle's arrival and removal and what they do to the
** HotSync host's port.
*/
#include "PortSwitcher.h"

#include <algorithm>
#include <utility>

#include "ConnectionControl.h"
#include "hotsync/HotSyncControl.h"

namespace usbtoggle {

namespace {

constexpr int32_t kPortBufferSize = HOTSYNC_PORT_NAME_SIZE;  // the saved port holds at most 16 bytes

// A bare port name means the node below /dev, so "ttyUSB0" and
// "/dev/ttyUSB0" are the same port.
QByteArray devicePath(const QByteArray &port) { return port.startsWith('/') ? port : "/dev/" + port; }

// Nodes in the order the kernel numbered them: ttyUSB2 before ttyUSB10.
bool nodeBefore(const SerialPortNode &a, const SerialPortNode &b) {
    auto split = [](const QString &node) {
        int digits = int(node.size());
        while (digits > 0 && node.at(digits - 1).isDigit()) --digits;
        return std::make_pair(node.left(digits), node.mid(digits).toLongLong());
    };
    return split(a.node) < split(b.node);
}

}  // namespace

PortSwitcher::PortSwitcher(DeviceSource &devices, ConnectionControl &control, CradleSettings settings,
                           QObject *parent)
    : QObject(parent), devices_(devices), control_(control), settings_(std::move(settings)) {
    connect(&devices_, &DeviceSource::usbDeviceArrived, this, &PortSwitcher::deviceArrived);
    connect(&devices_, &DeviceSource::usbDeviceRemoved, this, &PortSwitcher::deviceRemoved);
}

int hotSyncPortIndex(const QString &driver, int count) {
    return driver.contains(QLatin1String("visor")) && count >= 2 ? 1 : 0;
}

bool PortSwitcher::isCradle(const UsbDevice &device) const {
    if (settings_.hardwareId.isEmpty()) return !settings_.driverMatch.isEmpty();
    return device.hardwareId.toUpper().contains(settings_.hardwareId.toUpper());
}

QByteArray PortSwitcher::cradlePort(const UsbDevice &device) const {
    QList<SerialPortNode> ports;
    for (const SerialPortNode &port : devices_.serialPorts(device))
        if (!port.node.isEmpty() && port.driver.contains(settings_.driverMatch)) ports.append(port);
    if (ports.isEmpty()) return {};
    std::stable_sort(ports.begin(), ports.end(), nodeBefore);
    int index = settings_.portIndex >= 0 ? settings_.portIndex
                                         : hotSyncPortIndex(ports.first().driver, int(ports.size()));
    return index < ports.size() ? ports.at(index).node.toLocal8Bit() : QByteArray();
}

bool PortSwitcher::hostAllowsSwitching() {
    int32_t running = 0;
    if (control_.isRunning(&running) != 0 || running == 0) return false;
    if (control_.checkReady() != 0) return false;
    int32_t state = 1;
    return control_.getState(&state) == 0 && state != 1;
}

// The host lets go of its port, takes the new one and listens again; the
// listening comes back even when the new port was refused.
bool PortSwitcher::changePort(const QByteArray &port) {
    control_.setListening(0);
    bool stored = control_.setPort(port.constData()) == 0;
    control_.setListening(1);
    return stored;
}

void PortSwitcher::setSwitched(bool switched) {
    switched_ = switched;
    emit switchedChanged(switched);
}

void PortSwitcher::deviceArrived(const UsbDevice &device) {
    // A second cradle while switched would overwrite the saved port with the
    // first cradle's, and the host's own port would never come back.
    if (!enabled_ || switched_ || !isCradle(device)) return;
    QByteArray port = cradlePort(device);
    if (port.isEmpty() || !hostAllowsSwitching()) return;

    char current[kPortBufferSize] = {};
    int32_t length = kPortBufferSize;
    if (control_.getPort(current, &length) != 0) return;  // nothing to put back later
    QByteArray saved(current, int(qstrnlen(current, kPortBufferSize)));
    bool alreadyRight = devicePath(saved) == devicePath(port);

    if (alreadyRight) {
        control_.setListening(0);
        control_.setListening(1);
    } else if (!changePort(port)) {
        return;
    }
    savedPort_ = saved;
    alreadyRight_ = alreadyRight;
    switchedPort_ = port;
    switchedKey_ = device.key;
    setSwitched(true);
}

void PortSwitcher::deviceRemoved(const UsbDevice &device) {
    if (!enabled_ || !switched_ || device.key != switchedKey_) return;
    restore();
}

void PortSwitcher::restore() {
    if (!switched_) return;
    switchedPort_.clear();
    switchedKey_.clear();
    setSwitched(false);
    if (alreadyRight_) {
        alreadyRight_ = false;
        return;
    }
    changePort(savedPort_);
}

}  // namespace usbtoggle
