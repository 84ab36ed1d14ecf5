/*
** Hardware IDs of USB devices in the form the cradle identifier is looked
** up in.
*/
#include "DeviceSource.h"

#include <QStringList>

namespace usbtoggle {

QString usbHardwareId(unsigned vendor, unsigned product, unsigned release) {
    return QStringLiteral("USB\\VID_%1&PID_%2&REV_%3")
        .arg(vendor & 0xFFFF, 4, 16, QLatin1Char('0'))
        .arg(product & 0xFFFF, 4, 16, QLatin1Char('0'))
        .arg(release & 0xFFFF, 4, 16, QLatin1Char('0'))
        .toUpper();
}

QString usbHardwareIdFromProduct(const QString &product) {
    QStringList parts = product.split(QLatin1Char('/'));
    if (parts.size() != 3) return {};
    unsigned numbers[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toUInt(&ok, 16);
        if (!ok || parts[i].size() > 4) return {};
    }
    return usbHardwareId(numbers[0], numbers[1], numbers[2]);
}

}  // namespace usbtoggle
