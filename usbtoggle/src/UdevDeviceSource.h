/*
** The device source of the running system: USB devices and their serial
** ports as udev reports them.
**
** A USB device is announced once it has a serial port to offer: at its
** arrival when its tty nodes are already there, else when the first tty
** node below it appears (a driver may be loaded and bound only after the
** device itself was reported). Devices that never get a serial port are
** not announced; every removal of a USB device is.
*/
#ifndef USBTOGGLE_UDEVDEVICESOURCE_H
#define USBTOGGLE_UDEVDEVICESOURCE_H

#include <QSet>

#include "DeviceSource.h"

struct udev;
struct udev_device;
struct udev_monitor;
class QSocketNotifier;

namespace usbtoggle {

class UdevDeviceSource final : public DeviceSource {
    Q_OBJECT
public:
    explicit UdevDeviceSource(QObject *parent = nullptr);
    ~UdevDeviceSource() override;

    bool start() override;
    QList<SerialPortNode> serialPorts(const UsbDevice &device) const override;

private:
    void readEvents();
    void handle(struct udev_device *device);

    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    QSocketNotifier *notifier_ = nullptr;
    QSet<QString> waiting_;  // arrived USB devices without a serial port yet
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_UDEVDEVICESOURCE_H
