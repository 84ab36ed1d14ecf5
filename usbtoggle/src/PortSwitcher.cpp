/*
** PortSwitcher: the cradle's arrival and removal and what they do to the
** HotSync host's port.
*/
#include "PortSwitcher.h"

#include "ConnectionControl.h"
#include "hotsync/HotSyncControl.h"

namespace usbtoggle {

namespace {

constexpr int32_t kPortBufferSize = HOTSYNC_PORT_NAME_SIZE;  // the saved port holds at most 16 bytes

// A bare port name means the node below /dev, so "ttyUSB0" and
// "/dev/ttyUSB0" are the same port.
QByteArray devicePath(const QByteArray &port) { return port.startsWith('/') ? port : "/dev/" + port; }

}  // namespace

PortSwitcher::PortSwitcher(DeviceSource &devices, ConnectionControl &control, CradleSettings settings,
                           QObject *parent)
    : QObject(parent), devices_(devices), control_(control), settings_(std::move(settings)) {
    connect(&devices_, &DeviceSource::usbDeviceArrived, this, &PortSwitcher::deviceArrived);
    connect(&devices_, &DeviceSource::usbDeviceRemoved, this, &PortSwitcher::deviceRemoved);
}

bool PortSwitcher::isCradle(const UsbDevice &device) const {
    return !settings_.hardwareId.isEmpty() && device.hardwareId.toUpper().contains(settings_.hardwareId.toUpper());
}

QByteArray PortSwitcher::cradlePort(const UsbDevice &device) const {
    for (const SerialPortNode &port : devices_.serialPorts(device))
        if (!port.node.isEmpty() && port.driver.contains(settings_.driverMatch)) return port.node.toLocal8Bit();
    return {};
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
    setSwitched(true);
}

void PortSwitcher::deviceRemoved(const UsbDevice &device) {
    if (!enabled_ || !switched_ || !isCradle(device)) return;
    setSwitched(false);
    if (alreadyRight_) {
        alreadyRight_ = false;
        return;
    }
    changePort(savedPort_);
}

}  // namespace usbtoggle
