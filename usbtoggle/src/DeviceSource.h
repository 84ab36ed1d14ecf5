/*
** The seam between UsbToggle and the machine's USB devices: a device
** source announces USB devices as they arrive and leave and lists the
** serial ports (tty nodes with the driver behind each) a device created.
** UdevDeviceSource is the one for the running system; the tests have their
** own.
*/
#ifndef USBTOGGLE_DEVICESOURCE_H
#define USBTOGGLE_DEVICESOURCE_H

#include <QList>
#include <QObject>
#include <QString>

namespace usbtoggle {

struct UsbDevice {
    QString key;         // identifies the device while it is present (its sysfs path)
    QString hardwareId;  // "USB\\VID_067B&PID_2303&REV_0300"; empty when unknown
};

struct SerialPortNode {
    QString node;    // device node, "/dev/ttyUSB0"
    QString driver;  // kernel driver of the port, "pl2303"
};

class DeviceSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DeviceSource() override = default;

    // Starts watching; false when no notifications can be had (the program
    // then stays in the tray without switching).
    virtual bool start() = 0;
    // The serial ports the device created, in a stable order.
    virtual QList<SerialPortNode> serialPorts(const UsbDevice &device) const = 0;
    // Announces the devices that are plugged in already (coldplug), as
    // arrivals; called once after start().
    virtual void announcePresent() {}

signals:
    void usbDeviceArrived(const usbtoggle::UsbDevice &device);
    void usbDeviceRemoved(const usbtoggle::UsbDevice &device);
};

// The hardware ID of a USB device from its vendor, product and release
// numbers: "USB\\VID_%04X&PID_%04X&REV_%04X".
QString usbHardwareId(unsigned vendor, unsigned product, unsigned release);
// The same from the kernel's PRODUCT value ("67b/2303/300", hexadecimal);
// empty when the text is not of that form.
QString usbHardwareIdFromProduct(const QString &product);

}  // namespace usbtoggle

#endif  // USBTOGGLE_DEVICESOURCE_H
