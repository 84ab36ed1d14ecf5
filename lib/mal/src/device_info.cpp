/*
** Device descriptions: life cycle, setters and file form. Palm
** handhelds carry no device platform data.
*/
#include "mal/AGDeviceInfo.h"

#include "records_internal.h"

using namespace corvane_records;

namespace {

// The field takes over text and frees the string it replaces. Passing the pointer already held
// changes nothing, and passing null clears the field.
void replaceText(char **field, char *text)
{
    if (*field != text)
        free(*field);
    *field = text;
}

} // namespace

extern "C" {

// Clears the struct without freeing anything, so it is meant for raw memory. On a filled struct,
// use AGDeviceInfoFinalize or the old strings leak.
AGDeviceInfo *AGDeviceInfoInit(AGDeviceInfo *info)
{
    if (info)
        memset(info, 0, sizeof *info);
    return info;
}

AGDeviceInfo *AGDeviceInfoNew(void)
{
    return static_cast<AGDeviceInfo *>(calloc(1, sizeof(AGDeviceInfo)));
}

void AGDeviceInfoFinalize(AGDeviceInfo *info)
{
    if (!info)
        return;
    free(info->osName);
    free(info->osVersion);
    free(info->serialNumber);
    free(info->language);
    free(info->charSet);
    free(info->platformData);
    // Leaves no dangling pointers, so the struct can be filled again by AGDeviceInfoReadData or
    // the setters.
    memset(info, 0, sizeof *info);
}

void AGDeviceInfoFree(AGDeviceInfo *info)
{
    AGDeviceInfoFinalize(info);
    free(info);
}

// The order must mirror AGDeviceInfoWriteData, with the serial number last. A failure returns -1
// but keeps the fields already read, which the owner still has to finalize.
int32_t AGDeviceInfoReadData(AGDeviceInfo *info, AGReader *r)
{
    if (!info || !r)
        return -1;
    AGDeviceInfoFinalize(info);
    info->availableBytes = AGReadInt32(r);
    info->screenWidth = AGReadInt32(r);
    info->screenHeight = AGReadInt32(r);
    info->colorDepth = AGReadInt32(r);
    int32_t length = AGReadInt32(r);
    // A length from a failed read is not used; 0 bytes are requested instead.
    info->platformData = readBlock(r, failed(r) ? 0 : length);
    // The length is kept only when a block was obtained, so a null pointer is paired with 0.
    info->platformDataLength = info->platformData ? length : 0;
    info->osName = AGReadCString(r);
    info->osVersion = AGReadCString(r);
    info->language = AGReadCString(r);
    info->charSet = AGReadCString(r);
    info->serialNumber = AGReadCString(r);
    return failed(r) ? -1 : 0;
}

// Returns null only when allocation fails; after a failed read the partly filled object is
// returned.
AGDeviceInfo *AGDeviceInfoNewAndReadData(AGReader *r)
{
    AGDeviceInfo *info = AGDeviceInfoNew();
    if (info)
        AGDeviceInfoReadData(info, r);
    return info;
}

int32_t AGDeviceInfoWriteData(const AGDeviceInfo *info, AGWriter *w)
{
    if (!info || !w)
        return -1;
    // Settled before writing because the length precedes the bytes: a null block with a stored
    // length of 12 is written as 0 with no bytes after it.
    int32_t length = info->platformData && info->platformDataLength > 0
                         ? info->platformDataLength : 0;
    AGWriteInt32(w, info->availableBytes);
    AGWriteInt32(w, info->screenWidth);
    AGWriteInt32(w, info->screenHeight);
    AGWriteInt32(w, info->colorDepth);
    AGWriteInt32(w, length);
    if (length > 0)
        AGWriteBytes(w, info->platformData, length);
    AGWriteCString(w, info->osName);
    AGWriteCString(w, info->osVersion);
    AGWriteCString(w, info->language);
    AGWriteCString(w, info->charSet);
    AGWriteCString(w, info->serialNumber);
    return writerResult(w);
}

void AGDeviceInfoSetOSName(AGDeviceInfo *info, char *text)
{
    if (info)
        replaceText(&info->osName, text);
}

void AGDeviceInfoSetOSVersion(AGDeviceInfo *info, char *text)
{
    if (info)
        replaceText(&info->osVersion, text);
}

void AGDeviceInfoSetSerialNumber(AGDeviceInfo *info, char *text)
{
    if (info)
        replaceText(&info->serialNumber, text);
}

void AGDeviceInfoSetLanguage(AGDeviceInfo *info, char *text)
{
    if (info)
        replaceText(&info->language, text);
}

void AGDeviceInfoSetCharSet(AGDeviceInfo *info, char *text)
{
    if (info)
        replaceText(&info->charSet, text);
}

// Takes ownership of data. The old block is freed unless it is the same pointer, and null data or
// a negative length is stored as length 0.
void AGDeviceInfoSetPlatformData(AGDeviceInfo *info, int32_t length, uint8_t *data)
{
    if (!info)
        return;
    if (info->platformData != data)
        free(info->platformData);
    info->platformData = data;
    info->platformDataLength = data && length > 0 ? length : 0;
}

// Consumes nothing, so the reader's position stays where it was, in step with the writer below,
// which emits nothing.
void AGPalmReadDeviceInfoPlatformData(AGReader *r) {}

void AGPalmWriteDeviceInfoPlatformData(AGWriter *w) {}

} // extern "C"
