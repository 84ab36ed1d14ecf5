/*
** Device description: what the client tells a server about the handheld
** (the DEVICEINFO command, and the free storage sent in HELLO).
*/
#ifndef CORVANE_AGDEVICEINFO_H
#define CORVANE_AGDEVICEINFO_H

#include "mal/AGTypes.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"

AG_BEGIN_DECLS

typedef struct AGDeviceInfo {
    char *osName;               /* "PALM_OS" for Palm handhelds */
    char *osVersion;
    char *serialNumber;
    int32_t availableBytes;     /* free storage in bytes */
    int32_t screenWidth;
    int32_t screenHeight;
    int32_t colorDepth;         /* bits per pixel */
    char *language;
    char *charSet;
    int32_t platformDataLength;
    uint8_t *platformData;      /* empty for Palm handhelds */
} AGDeviceInfo;

/* A cleared record. Init returns its argument (NULL stays NULL). */
AG_EXPORT AGDeviceInfo *AGDeviceInfoNew(void);
AG_EXPORT AGDeviceInfo *AGDeviceInfoInit(AGDeviceInfo *info);
/* Release every string and the platform data; both accept NULL. */
AG_EXPORT void AGDeviceInfoFinalize(AGDeviceInfo *info);
AG_EXPORT void AGDeviceInfoFree(AGDeviceInfo *info);

/*
** File form: Int32 availableBytes, screenWidth, screenHeight, colorDepth,
** platformDataLength, the platform bytes, then the terminated strings
** osName, osVersion, language, charSet, serialNumber.
** ReadData releases what the record held (zeroed or initialised),
** then reads; 0 or -1 (reader failed). WriteData returns 0, or -1
** when the writer is failed.
*/
AG_EXPORT int32_t AGDeviceInfoReadData(AGDeviceInfo *info, AGReader *r);
AG_EXPORT AGDeviceInfo *AGDeviceInfoNewAndReadData(AGReader *r);
AG_EXPORT int32_t AGDeviceInfoWriteData(const AGDeviceInfo *info, AGWriter *w);

/* Setters take ownership and release the previous value unless it is
** the same pointer. */
AG_EXPORT void AGDeviceInfoSetOSName(AGDeviceInfo *info, char *text);
AG_EXPORT void AGDeviceInfoSetOSVersion(AGDeviceInfo *info, char *text);
AG_EXPORT void AGDeviceInfoSetSerialNumber(AGDeviceInfo *info, char *text);
AG_EXPORT void AGDeviceInfoSetLanguage(AGDeviceInfo *info, char *text);
AG_EXPORT void AGDeviceInfoSetCharSet(AGDeviceInfo *info, char *text);
AG_EXPORT void AGDeviceInfoSetPlatformData(AGDeviceInfo *info, int32_t length,
                                           uint8_t *data);

/* Palm handhelds have no device platform data: these do nothing. */
AG_EXPORT void AGPalmReadDeviceInfoPlatformData(AGReader *r);
AG_EXPORT void AGPalmWriteDeviceInfoPlatformData(AGWriter *w);

AG_END_DECLS

#endif /* CORVANE_AGDEVICEINFO_H */
