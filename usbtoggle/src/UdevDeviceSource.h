/*
** The device source of the running system: USB devices and their serial
** ports as udev reports them.
**
** A USB device is announced once it has a serial port to offer and its
** ports have settled: a driver may be bound only after the device itself
** was reported, and a handheld's two ports appear one after the other, so
** the announcement waits until no tty node of the device has appeared for
** a short while (settleMs). Devices that never get a serial port are not
** announced; every removal of a USB device is.
*/
#ifndef USBTOGGLE_UDEVDEVICESOURCE_H
#define USBTOGGLE_UDEVDEVICESOURCE_H

#include <QHash>

#include "DeviceSource.h"

struct udev;
struct udev_device;
struct udev_monitor;
class QSocketNotifier;
class QTimer;

namespace usbtoggle {

class UdevDeviceSource final : public DeviceSource {
    Q_OBJECT
public:
    explicit UdevDeviceSource(QObject *parent = nullptr, int settleMs = 400);
    ~UdevDeviceSource() override;

    bool start() override;
    QList<SerialPortNode> serialPorts(const UsbDevice &device) const override;
    void announcePresent() override;

private:
    void readEvents();
    void handle(struct udev_device *device);
    void settle(const UsbDevice &device);
    void settled(const QString &key);

    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    QSocketNotifier *notifier_ = nullptr;
    int settleMs_;
    struct Waiting {
        UsbDevice device;
        QTimer *timer = nullptr;  // running while its ports settle
    };
    QHash<QString, Waiting> waiting_;  // arrived USB devices not announced yet
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_UDEVDEVICESOURCE_H
