/*
** The device list behind a "User:" combo box: the placeholder when there
** is no current device, then one Palm profile per HotSync user.
*/
#include "desktop/AGDeviceList.h"

#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGPath.h"
#include "desktop/AGSyncCommon.h"
#include "desktop_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

using desktop::KeyGuard;

namespace {

// Keeps a combo box and an array of device profiles in step, then turns the user's choice back
// into the stored current device. BuildDeviceList fills both so that row i of the box shows
// element i of the array, and SelectCurrentDevice and ApplySelectedDevice rely on that match. The
// combo box may be null or lack callbacks, in which case just the array is built. freeEntry is
// registered as the array's release callback, so an appended profile belongs to the array, and
// FreeDeviceList ends its life.
void freeEntry(void *e) { AGVazuraRodeDeviceEntryFree((AGVazuraRodeDeviceEntry *)e); }

/* "%s (Palm device)" with the name put in place of the first "%s"; the
** format comes from the program's string table when it has one. */
std::string rowText(AGDeviceCombo *combo, const char *name) {
    const char *format = nullptr;
    if (combo && combo->loadString) format = combo->loadString(combo->context, AG_STRING_PALM_DEVICE);
    std::string f = format ? format : "%s (Palm device)";
    // The format is searched as plain text rather than handed to printf, so other conversions in a
    // loaded string stay literal. A format without "%s" comes back unchanged, without the name.
    size_t at = f.find("%s");
    if (at != std::string::npos) f.replace(at, 2, name);
    return f;
}

void insertRow(AGDeviceCombo *combo, int32_t row, const char *text) {
    if (combo && combo->insertRow) combo->insertRow(combo->context, row, text);
}

void selectRow(AGDeviceCombo *combo, int32_t row) {
    if (combo && combo->setSelection) combo->setSelection(combo->context, row);
}

}  // namespace

extern "C" {

// The entry gets its own copies of the name and path. The result is null when the combined path
// does not fit or memory runs out.
AGVazuraRodeDeviceEntry *NewDeviceProfile(const char *userName, int32_t type, const char *userDirectory) {
    char path[AG_MAX_PATH];
    path[0] = '\0';
    if (userDirectory) {
        // A directory that does not fit gives no profile, not one pointing
        // at the bare subdirectory name or at the user directory itself.
        if (strlen(userDirectory) >= AG_MAX_PATH) return nullptr;
        strcpy(path, userDirectory);
    }
    char *sub = (char *)AGSyncCommonGetStringConstant(AG_MAL_SUBDIRECTORY_NAME, FALSE);
    // When the subdirectory name is not stored, sub is null and the path stays the user directory.
    bool fits = !sub || PathAppend(path, sub);
    free(sub);
    if (!fits) return nullptr;
    // The placeholder passes an empty directory, so its path is a bare relative name; creating it
    // would leave a directory in the working directory.
    if (type != AG_DEVICE_NONE) mkdir(path, 0700);  // an existing directory is fine
    char *name = strdup(userName ? userName : "");
    char *p = strdup(path);
    if (!name || !p) {
        free(name);
        free(p);
        return nullptr;
    }
    // Both strings pass to the new entry here, and they are freed for us if it cannot be
    // allocated.
    return AGVazuraRodeDeviceEntryNew(name, type, p);
}

AGBool IsPlatformInstalled(int32_t which) {
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    // The preset 0 makes a missing key or value count as not installed.
    uint32_t v = 0;
    desktop::readDword(key.key, which ? AG_PALM_INSTALLED_VALUE : AG_CE_INSTALLED_VALUE, &v);
    return v != 0 ? TRUE : FALSE;
}

AGArray *BuildDeviceList(AGDeviceCombo *combo, AGBool *currentFound) {
    if (currentFound) *currentFound = FALSE;
    AGArray *list = AGArrayNew(0, 0);
    if (!list) return nullptr;
    AGArraySetCallbacks(list, nullptr, nullptr, freeEntry);
    if (combo && combo->reset) combo->reset(combo->context);
    if (combo && combo->show) combo->show(combo->context);
    AGVazuraRodeDeviceEntry *current = AGVazuraRodeGetCurrentDevice();
    if (!current) {
        // Type AG_DEVICE_NONE with an empty name is exactly what SelectCurrentDevice looks for
        // when there is no current device.
        AGVazuraRodeDeviceEntry *placeholder = NewDeviceProfile("", AG_DEVICE_NONE, "");
        // The row is inserted just when its profile exists, or later rows would be off by one.
        if (placeholder) {
            insertRow(combo, 0, AG_SELECT_DEVICE_TEXT);
            AGArrayAppend(list, placeholder);
        }
    }
    AGVazuraRodeDeviceEntryFree(current);
    if (IsPlatformInstalled(1)) AddPalmUsers(combo, list);
    // This comes after all appends, since it searches the finished list.
    AGBool found = SelectCurrentDevice(combo, list);
    if (currentFound) *currentFound = found;
    return list;
}

void AddPalmUsers(AGDeviceCombo *combo, AGArray *list) {
    if (!list) return;
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    if (!info) return;
    int32_t count = AGDesktopInfoPalmGetUserCount(info);
    for (int32_t i = 0; i < count; ++i) {
        char name[AG_MAX_PATH];
        int16_t nameLength = AG_MAX_PATH;
        name[0] = '\0';
        AGDesktopInfoPalmGetUsername(info, i, name, &nameLength);
        name[AG_MAX_PATH - 1] = '\0';
        // A user without a name or directory gets neither a row nor an element.
        if (!name[0]) continue;
        char dir[AG_MAX_PATH];
        int32_t dirLength = AG_MAX_PATH;
        dir[0] = '\0';
        AGDesktopInfoPalmGetUserDirectory(info, name, dir, &dirLength);
        if (!dir[0]) continue;
        AGVazuraRodeDeviceEntry *e = NewDeviceProfile(name, AG_DEVICE_PALM, dir);
        if (!e) continue;
        // The count before the append is the index the entry is about to get: with the placeholder
        // at 0, the first user goes to row 1.
        insertRow(combo, AGArrayCount(list), rowText(combo, name).c_str());
        AGArrayAppend(list, e);
    }
    AGDesktopInfoPalmFree(info);
}

AGBool SelectCurrentDevice(AGDeviceCombo *combo, AGArray *list) {
    AGVazuraRodeDeviceEntry *current = AGVazuraRodeGetCurrentDevice();
    const char *name = current ? (current->name ? current->name : "") : "";
    int32_t type = current ? current->type : AG_DEVICE_NONE;
    AGBool result = FALSE;
    // A current device that is not in the list leaves row 0 selected and the result FALSE.
    int32_t row = 0;
    for (int32_t i = 0; i < AGArrayCount(list); ++i) {
        const AGVazuraRodeDeviceEntry *e = (const AGVazuraRodeDeviceEntry *)AGArrayElementAt(list, i);
        // The path is not compared, so a device whose directory moved still matches.
        if (e && e->type == type && strcmp(e->name ? e->name : "", name) == 0) {
            row = i;
            result = type != AG_DEVICE_NONE ? TRUE : FALSE;
            break;
        }
    }
    selectRow(combo, row);
    AGVazuraRodeDeviceEntryFree(current);
    return result;
}

AGBool ApplySelectedDevice(AGDeviceCombo *combo, AGArray *list) {
    int32_t row = (combo && combo->getSelection) ? combo->getSelection(combo->context) : -1;
    // No selection, or a row outside the list, is treated as row 0.
    if (row < 0 || row >= AGArrayCount(list)) row = 0;
    const AGVazuraRodeDeviceEntry *e = (const AGVazuraRodeDeviceEntry *)AGArrayElementAt(list, row);
    if (!e) return FALSE;
    // Choosing the placeholder stores AG_DEVICE_NONE, which clears the current device.
    AGVazuraRodeSetCurrentDevice(e);
    return e->type != AG_DEVICE_NONE ? TRUE : FALSE;
}

int32_t CountRealDevices(AGArray *list) {
    int32_t n = 0;
    for (int32_t i = 0; i < AGArrayCount(list); ++i) {
        const AGVazuraRodeDeviceEntry *e = (const AGVazuraRodeDeviceEntry *)AGArrayElementAt(list, i);
        if (e && e->type != AG_DEVICE_NONE) ++n;
    }
    return n;
}

void FreeDeviceList(AGArray *list) { AGArrayFree(list); }

}  // extern "C"
