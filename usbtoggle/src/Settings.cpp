/*
** The cradle settings file and the USB id form shared with the command line.
*/
#include "Settings.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <cstdlib>

namespace usbtoggle {

// Locates the settings file and lays its values over the CradleSettings passed in. A key the file
// lacks leaves its field as it was, so earlier defaults survive. Keys are applied in the order
// driver, usb-id, port-index, and a bad value ends the reading with the keys before it already
// stored.
QString settingsPath() {
    QString dir = qEnvironmentVariable("CORVANE_CONFIG_DIR");
    if (dir.isEmpty()) {
        QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (config.isEmpty()) config = qEnvironmentVariable("HOME") + QStringLiteral("/.config");
        dir = config + QStringLiteral("/corvane");
    }
    return dir + QStringLiteral("/UsbToggle.conf");
}

bool usbIdToHardwareId(const QString &usbId, QString *hardwareId) {
    if (usbId.isEmpty()) {
        // With an empty identifier PortSwitcher::isCradle goes by the driver match alone.
        hardwareId->clear();
        return true;
    }
    // Upper-casing gives the form usbHardwareId builds: 067b:2303 becomes VID_067B&PID_2303, found
    // inside USB\VID_067B&PID_2303&REV_0300.
    static const QRegularExpression form(QStringLiteral("^([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})$"));
    QRegularExpressionMatch m = form.match(usbId);
    if (!m.hasMatch()) return false;
    *hardwareId = QStringLiteral("VID_%1&PID_%2").arg(m.captured(1).toUpper(), m.captured(2).toUpper());
    return true;
}

bool readSettingsFile(const QString &path, CradleSettings *settings, QString *error) {
    if (!QFileInfo(path).isFile()) return true;  // no file: the defaults
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        *error = QStringLiteral("%1 cannot be read; fix or remove it").arg(path);
        return false;
    }
    file.beginGroup(QStringLiteral("cradle"));
    if (file.contains(QStringLiteral("driver"))) settings->driverMatch = file.value(QStringLiteral("driver")).toString();
    if (file.contains(QStringLiteral("usb-id")) &&
        !usbIdToHardwareId(file.value(QStringLiteral("usb-id")).toString(), &settings->hardwareId)) {
        *error = QStringLiteral("%1: usb-id must look like 0830:0060 (as lsusb shows it)").arg(path);
        return false;
    }
    if (file.contains(QStringLiteral("port-index"))) {
        bool ok = false;
        int index = file.value(QStringLiteral("port-index")).toInt(&ok);
        // There is no upper bound here: an index of 2 on a device with two matching ports makes
        // cradlePort return an empty name, and no switch happens.
        if (!ok || index < -1) {
            *error = QStringLiteral("%1: port-index must be -1 (the driver's rule) or 0 and up").arg(path);
            return false;
        }
        settings->portIndex = index;
    }
    return true;
}

}  // namespace usbtoggle
