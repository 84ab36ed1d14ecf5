/*
** UdevDeviceSource: libudev's monitor for USB devices and tty nodes, and an
** enumeration of the tty nodes below a USB device with the driver that
** serves each.
*/
#include "UdevDeviceSource.h"

#include <QSocketNotifier>
#include <QTimer>

#include <libudev.h>

namespace usbtoggle {

namespace {

// Interfaces share the subsystem "usb" with whole devices, so the devtype has to match as well.
// Either value can be missing, which counts as no.
bool isUsbDevice(struct udev_device *d) {
    const char *subsystem = udev_device_get_subsystem(d);
    const char *type = udev_device_get_devtype(d);
    return subsystem != nullptr && type != nullptr && qstrcmp(subsystem, "usb") == 0 &&
           qstrcmp(type, "usb_device") == 0;
}

// The syspath becomes the key that waiting_ and serialPorts() work with. A PRODUCT of
// "67b/2303/300" gives "USB\VID_067B&PID_2303&REV_0300"; a missing one gives an empty id.
UsbDevice describe(struct udev_device *d) {
    return {QString::fromLocal8Bit(udev_device_get_syspath(d)),
            usbHardwareIdFromProduct(QString::fromLatin1(udev_device_get_property_value(d, "PRODUCT")))};
}

// The driver of a tty node: the nearest one bound on the way up to its USB
// device (the usb-serial port for ttyUSB, the interface for ttyACM).
QString driverOf(struct udev_device *tty) {
    // Parents belong to the device they were reached from and must not be unreferenced here. The
    // USB device is the last one asked, so hubs above it have no say.
    for (struct udev_device *d = tty; d != nullptr; d = udev_device_get_parent(d)) {
        if (const char *driver = udev_device_get_driver(d)) return QString::fromLocal8Bit(driver);
        if (isUsbDevice(d)) break;
    }
    if (const char *driver = udev_device_get_property_value(tty, "ID_USB_DRIVER")) return QString::fromLocal8Bit(driver);
    return {};
}

}  // namespace

// udev_new() can fail; the methods that need udev_ check it, and start() then returns false.
UdevDeviceSource::UdevDeviceSource(QObject *parent, int settleMs)
    : DeviceSource(parent), udev_(udev_new()), settleMs_(settleMs) {}

UdevDeviceSource::~UdevDeviceSource() {
    for (Waiting &w : waiting_) delete w.timer;
    // The notifier watches the monitor's descriptor, so it goes before the monitor that closes it.
    delete notifier_;
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
}

bool UdevDeviceSource::start() {
    if (monitor_ != nullptr) return true;
    if (udev_ == nullptr) return false;
    // The "udev" source delivers events after the udev daemon has handled them, with nodes and
    // properties in place; "kernel" would deliver them earlier.
    struct udev_monitor *monitor = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor == nullptr) return false;
    // The filters are added before receiving is enabled, so that they are in force from the first
    // event.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        udev_monitor_unref(monitor);
        return false;
    }
    // Set once everything has worked: after a failure monitor_ is still null and start() can be
    // tried again.
    monitor_ = monitor;
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, &UdevDeviceSource::readEvents);
    return true;
}

void UdevDeviceSource::readEvents() {
    // One wake-up may stand for several events, so the queue is read until it is empty. Each
    // device is ours to release, and handle() keeps copies of its strings, not the device.
    while (struct udev_device *d = udev_monitor_receive_device(monitor_)) {
        handle(d);
        udev_device_unref(d);
    }
}

void UdevDeviceSource::handle(struct udev_device *d) {
    const char *action = udev_device_get_action(d);
    if (action == nullptr) return;
    if (isUsbDevice(d)) {
        UsbDevice device = describe(d);
        if (qstrcmp(action, "add") == 0) {
            // Recorded even without ports and with no timer yet; a tty node that appears later
            // finds its device through this entry.
            waiting_.insert(device.key, {device, nullptr});
            // The nodes may exist by the time this event is read, so they are looked for at once.
            if (!serialPorts(device).isEmpty()) settle(device);
        } else if (qstrcmp(action, "remove") == 0) {
            // Unplugged before it was announced: the timer goes too, so no arrival can follow the
            // removal.
            if (auto it = waiting_.find(device.key); it != waiting_.end()) {
                delete it->timer;
                waiting_.erase(it);
            }
            emit usbDeviceRemoved(device);
        }
        return;
    }
    if (qstrcmp(action, "add") != 0) return;
    // Borrowed from d, so not released here. A tty that hangs on no USB device has no such parent.
    struct udev_device *owner = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    if (owner == nullptr) return;
    // A device that was announced has left waiting_, so a tty node it gains later changes nothing.
    auto it = waiting_.find(QString::fromLocal8Bit(udev_device_get_syspath(owner)));
    if (it != waiting_.end()) settle(it->device);
}

// (Re)starts the device's settle time; its arrival is announced when no
// further port appeared within it.
void UdevDeviceSource::settle(const UsbDevice &device) {
    // Both callers pass a device that is already in waiting_, so this finds its entry and does not
    // create one.
    Waiting &w = waiting_[device.key];
    if (w.timer == nullptr) {
        w.timer = new QTimer(this);  // goes with the source when it never settles
        w.timer->setSingleShot(true);
        QString key = device.key;
        connect(w.timer, &QTimer::timeout, this, [this, key] { settled(key); });
    }
    // Starting a running timer begins its time anew: with 400 ms, ports at 0 and 150 ms lead to an
    // announcement at 550 ms.
    w.timer->start(settleMs_);
}

void UdevDeviceSource::settled(const QString &key) {
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    UsbDevice device = it->device;
    // This runs inside the timer's own timeout signal, so the timer may not be deleted on the
    // spot. The device was copied out because erase() destroys the entry.
    it->timer->deleteLater();
    waiting_.erase(it);
    // Asked again, as the ports may have vanished while they settled.
    if (!serialPorts(device).isEmpty()) emit usbDeviceArrived(device);
}

void UdevDeviceSource::announcePresent() {
    if (udev_ == nullptr) return;
    // Devices are gathered first and announced after the enumeration is released, so receivers run
    // outside the libudev loop. Those still in waiting_ are left to their timer, which would
    // announce them a second time.
    QList<UsbDevice> present;
    struct udev_enumerate *e = udev_enumerate_new(udev_);
    if (e == nullptr) return;
    if (udev_enumerate_add_match_subsystem(e, "usb") >= 0 &&
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device") >= 0 &&
        udev_enumerate_scan_devices(e) >= 0) {
        struct udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            struct udev_device *d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (d == nullptr) continue;
            if (isUsbDevice(d)) present.append(describe(d));
            udev_device_unref(d);
        }
    }
    udev_enumerate_unref(e);
    for (const UsbDevice &device : present)
        if (!waiting_.contains(device.key) && !serialPorts(device).isEmpty()) emit usbDeviceArrived(device);
}

QList<SerialPortNode> UdevDeviceSource::serialPorts(const UsbDevice &device) const {
    QList<SerialPortNode> ports;
    if (udev_ == nullptr || device.key.isEmpty()) return ports;
    struct udev_device *usb = udev_device_new_from_syspath(udev_, device.key.toLocal8Bit().constData());
    if (usb == nullptr) return ports;
    struct udev_enumerate *e = udev_enumerate_new(udev_);
    // The parent match takes in the whole subtree, which is needed because a tty node sits below
    // an interface and not directly below the device. If a step fails, the list stays empty and
    // the releases at the end still run.
    if (e != nullptr && udev_enumerate_add_match_parent(e, usb) >= 0 &&
        udev_enumerate_add_match_subsystem(e, "tty") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        struct udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            struct udev_device *tty = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (tty == nullptr) continue;
            if (const char *node = udev_device_get_devnode(tty))
                ports.append({QString::fromLocal8Bit(node), driverOf(tty)});
            udev_device_unref(tty);
        }
    }
    if (e != nullptr) udev_enumerate_unref(e);
    udev_device_unref(usb);
    return ports;
}

}  // namespace usbtoggle
