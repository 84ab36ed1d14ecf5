/*
** UsbToggle's cradle settings: the built-in default (the visor driver's
** handhelds), then the file $CORVANE_CONFIG_DIR/UsbToggle.conf, then the
** command line, each overriding what came before.
**
**   [cradle]
**   driver=visor          part of the serial port's driver name
**   usb-id=0830:0060      vendor:product as lsusb shows them; empty: any
**   port-index=1          which of the driver's ports; -1: the driver's rule
*/
#ifndef USBTOGGLE_SETTINGS_H
#define USBTOGGLE_SETTINGS_H

#include <QString>

#include "PortSwitcher.h"

namespace usbtoggle {

// The settings file's path.
QString settingsPath();
// "0830:0060" as the hardware identifier "VID_0830&PID_0060"; empty for an
// empty text; false for anything else.
bool usbIdToHardwareId(const QString &usbId, QString *hardwareId);
// Reads the file into settings; false with *error when a value is bad.
bool readSettingsFile(const QString &path, CradleSettings *settings, QString *error);

}  // namespace usbtoggle

#endif  // USBTOGGLE_SETTINGS_H
