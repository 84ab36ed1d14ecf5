/*
** The switching rules: when the cradle arrives, the HotSync host is moved to
** the cradle's serial port (if the host runs, is ready and is not in the
** middle of a synchronisation); when the cradle is removed, the host's
** previous port is put back. Every failed step ends the handling quietly
** and leaves the host as it was.
**
** The cradle is a USB device with a serial port whose driver name contains
** the driver match ("visor", the kernel's driver for HotSync cradles and
** handhelds), and, when a hardware identifier is set ("VID_0830&PID_0060"),
** whose upper-cased hardware ID contains it. Its port is chosen among the
** ports of that driver, in node order, by the driver's rule: visor gives
** each handheld two ports and HotSync runs on the second; any other driver
** the first. A port index set in the settings overrides the rule.
**
** Only the removal of the very device that was switched to (the same key)
** puts the port back: another cable with the same chip leaves it alone.
*/
#ifndef USBTOGGLE_PORTSWITCHER_H
#define USBTOGGLE_PORTSWITCHER_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include "DeviceSource.h"

namespace usbtoggle {

class ConnectionControl;

struct CradleSettings {
    QString hardwareId = QStringLiteral(USBTOGGLE_CRADLE_HARDWARE_ID);  // empty: any device
    QString driverMatch = QStringLiteral(USBTOGGLE_DRIVER_MATCH);       // empty: any driver
    int portIndex = -1;  // among the driver's ports; -1: the driver's rule
};

// The index of the HotSync port among count ports of driver.
int hotSyncPortIndex(const QString &driver, int count);

class PortSwitcher : public QObject {
    Q_OBJECT
public:
    // Listens to the device source's arrivals and removals.
    PortSwitcher(DeviceSource &devices, ConnectionControl &control, CradleSettings settings = {},
                 QObject *parent = nullptr);

    bool switchingEnabled() const { return enabled_; }
    void setSwitchingEnabled(bool enabled) { enabled_ = enabled; }
    // The host's port was taken over for the cradle.
    bool switched() const { return switched_; }
    // At the last switch the host already used the cradle's port.
    bool portWasAlreadyRight() const { return alreadyRight_; }
    // The host's port before the last switch.
    QByteArray savedPort() const { return savedPort_; }
    // The port switched to and the key of its device, while switched.
    QByteArray switchedPort() const { return switchedPort_; }
    QString switchedDevice() const { return switchedKey_; }
    // Puts the host's port back as the cradle's removal would (UsbToggle
    // ends); nothing when not switched.
    void restore();

public slots:
    void deviceArrived(const usbtoggle::UsbDevice &device);
    void deviceRemoved(const usbtoggle::UsbDevice &device);

signals:
    void switchedChanged(bool switched);

private:
    bool isCradle(const UsbDevice &device) const;
    QByteArray cradlePort(const UsbDevice &device) const;
    bool hostAllowsSwitching();
    bool changePort(const QByteArray &port);
    void setSwitched(bool switched);

    DeviceSource &devices_;
    ConnectionControl &control_;
    CradleSettings settings_;
    bool enabled_ = true;
    bool switched_ = false;
    bool alreadyRight_ = false;
    QByteArray savedPort_;
    QByteArray switchedPort_;
    QString switchedKey_;
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_PORTSWITCHER_H
