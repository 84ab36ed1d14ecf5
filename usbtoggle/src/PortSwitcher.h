/*
** The switching rules: when the cradle arrives, the HotSync host is moved to
** the cradle's serial port (if the host runs, is ready and is not in the
** middle of a synchronisation); when the cradle is removed, the host's
** previous port is put back. Every failed step ends the handling quietly
** and leaves the host as it was.
**
** The cradle is recognised by its hardware identifier ("VID_067B&PID_2303")
** inside the upper-cased hardware ID of an arriving device; its port is the
** first serial port of that device whose driver name contains the driver
** match.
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
    QString hardwareId = QStringLiteral(USBTOGGLE_CRADLE_HARDWARE_ID);
    QString driverMatch = QStringLiteral(USBTOGGLE_DRIVER_MATCH);
};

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
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_PORTSWITCHER_H
