/*
** Hardware IDs of USB devices as the udev device source builds them from
** the kernel's PRODUCT value, and what it answers for a device that is
** not there.
*/
#include "usbtoggle_fixture.h"

#include "UdevDeviceSource.h"

using namespace usbtoggle;

namespace {

TEST(DeviceSource, HardwareIdFromTheKernelsProductValue) {
    struct Case {
        const char *product, *hardwareId;
    } cases[] = {
        {"67b/2303/300", "USB\\VID_067B&PID_2303&REV_0300"},
        {"830/60/100", "USB\\VID_0830&PID_0060&REV_0100"},
        {"ffff/ffff/ffff", "USB\\VID_FFFF&PID_FFFF&REV_FFFF"},
        {"0/0/0", "USB\\VID_0000&PID_0000&REV_0000"},
        {"67b/2303", ""},
        {"67b/2303/300/1", ""},
        {"67g/2303/300", ""},
        {"10000/1/1", ""},
        {"//", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        EXPECT_EQ(usbHardwareIdFromProduct(QString::fromLatin1(c.product)).toStdString(), c.hardwareId);
    }
}

TEST(DeviceSource, ADeviceThatIsGoneHasNoPorts) {
    UdevDeviceSource source;
    EXPECT_TRUE(source.serialPorts({"/sys/devices/no-such-device", "USB\\VID_067B&PID_2303"}).isEmpty());
    EXPECT_TRUE(source.serialPorts({"", ""}).isEmpty());
}

}  // namespace
