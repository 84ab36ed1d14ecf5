/*
** The AGVazuraRode preferences record and the current device profile,
** stored under the product key.
*/
#include "desktop/AGVazuraRode.h"

#include "desktop_internal.h"

#include <cstdlib>
#include <cstring>

using desktop::KeyGuard;

extern "C" {

// Stores two things under the product key: a record with the wizard flag, and the profile of the
// current device. Reading gives heap objects that the caller releases with the matching Free
// function, while the setters write straight back to the registry. Missing data is no error: the
// flag then counts as 1 and the current device as null. Palm and other devices keep their name and
// path under separate values, so storing one kind leaves the texts of the other in place.
AGVazuraRode *AGVazuraRodeInit(AGVazuraRode *record) {
    if (record) record->useWizards = 0;
    return record;
}

AGVazuraRode *AGVazuraRodeFinalize(AGVazuraRode *record) { return AGVazuraRodeInit(record); }

AGVazuraRode *AGVazuraRodeInitWithDefaults(AGVazuraRode *record) {
    if (record) record->useWizards = 1;
    return record;
}

AGVazuraRode *AGVazuraRodeNew(void) {
    AGVazuraRode *r = (AGVazuraRode *)malloc(sizeof(AGVazuraRode));
    return AGVazuraRodeInit(r);
}

void AGVazuraRodeFree(AGVazuraRode *record) {
    if (!record) return;
    AGVazuraRodeFinalize(record);
    free(record);
}

AGVazuraRode *AGVazuraRodeNewAndReadFromRegistry(void) {
    AGVazuraRode *r = (AGVazuraRode *)calloc(1, sizeof(AGVazuraRode));
    if (!r) return nullptr;
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    uint8_t buf[4] = {0, 0, 0, 0};
    int32_t size = 4;
    // A missing key and a failed query both end in the defaults, so the flag is 1 here and not the
    // 0 that AGVazuraRodeInit sets.
    if (!key.key || RegistryQueryValue(key.key, AG_PREFERENCES_VALUE, nullptr, buf, &size) != REG_OK) {
        return AGVazuraRodeInitWithDefaults(r);
    }
    // The lowest byte comes first whatever the host's byte order: 01 00 00 00 reads as 1.
    // AGVazuraRodeWriteToRegistry must keep the same order.
    r->useWizards = (int32_t)((uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 |
                              (uint32_t)buf[3] << 24);
    return r;
}

void AGVazuraRodeWriteToRegistry(AGVazuraRode *record) {
    if (!record) return;
    RegistryKey *key = nullptr;
    // Unlike openKey, this creates the key, so the first write works before any set-up. A failure
    // is not reported.
    if (RegistryCreateKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, &key, nullptr) != REG_OK) return;
    KeyGuard guard{key};
    uint32_t v = (uint32_t)record->useWizards;
    uint8_t buf[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    RegistrySetValue(key, AG_PREFERENCES_VALUE, REG_BINARY, buf, 4);
}

int32_t AGVazuraRodeGetUseWizards(void) {
    AGVazuraRode *r = AGVazuraRodeNewAndReadFromRegistry();
    // Without memory for the record the answer is the default, 1.
    if (!r) return 1;
    int32_t v = r->useWizards;
    AGVazuraRodeFree(r);
    return v;
}

void AGVazuraRodeSetUseWizards(int32_t flag) {
    AGVazuraRode *r = AGVazuraRodeNewAndReadFromRegistry();
    if (!r) return;
    r->useWizards = flag;
    AGVazuraRodeWriteToRegistry(r);
    AGVazuraRodeFree(r);
}

// Takes over name and path even when it fails, so the caller must not free them afterwards. Both
// must come from malloc or strdup, because AGVazuraRodeDeviceEntryFree passes them to free.
AGVazuraRodeDeviceEntry *AGVazuraRodeDeviceEntryNew(char *name, int32_t type, char *path) {
    AGVazuraRodeDeviceEntry *e = (AGVazuraRodeDeviceEntry *)malloc(sizeof(AGVazuraRodeDeviceEntry));
    if (!e) {
        free(name);
        free(path);
        return nullptr;
    }
    e->name = name;
    e->type = type;
    e->path = path;
    return e;
}

void AGVazuraRodeDeviceEntryFree(AGVazuraRodeDeviceEntry *entry) {
    if (!entry) return;
    free(entry->name);
    free(entry->path);
    free(entry);
}

AGVazuraRodeDeviceEntry *AGVazuraRodeGetCurrentDevice(void) {
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    if (!key.key) return nullptr;
    uint32_t raw = 0xFFFFFFFFu;  // a missing type counts as -1
    desktop::readDword(key.key, AG_CURRENT_DEVICE_TYPE_VALUE, &raw);
    int32_t type = (int32_t)raw;
    if (type == AG_DEVICE_NONE) return nullptr;
    // Any type other than Palm uses the CE values.
    bool palm = type == AG_DEVICE_PALM;
    char *name = desktop::readText(key.key, palm ? AG_CURRENT_PALM_NAME_VALUE : AG_CURRENT_CE_NAME_VALUE);
    char *path = desktop::readText(key.key, palm ? AG_CURRENT_PALM_PATH_VALUE : AG_CURRENT_CE_PATH_VALUE);
    // A profile needs both texts and a non-negative type; if one text is missing, the other is
    // freed here.
    if (!name || !path || type < 0) {
        free(name);
        free(path);
        return nullptr;
    }
    return AGVazuraRodeDeviceEntryNew(name, type, path);
}

void AGVazuraRodeSetCurrentDevice(const AGVazuraRodeDeviceEntry *entry) {
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, true)};
    if (!key.key) return;
    int32_t type = entry ? entry->type : AG_DEVICE_NONE;
    RegistryWriteDword(key.key, AG_CURRENT_DEVICE_TYPE_VALUE, (uint32_t)type);
    // entry may be null at this point, so its texts must not be touched. The old texts stay
    // stored, but AGVazuraRodeGetCurrentDevice stops at the type before reading them.
    if (type == AG_DEVICE_NONE) return;
    bool palm = type == AG_DEVICE_PALM;
    struct {
        const char *value;
        const char *text;
    } texts[] = {
        {palm ? AG_CURRENT_PALM_NAME_VALUE : AG_CURRENT_CE_NAME_VALUE, entry->name},
        {palm ? AG_CURRENT_PALM_PATH_VALUE : AG_CURRENT_CE_PATH_VALUE, entry->path},
    };
    for (const auto &t : texts) {
        if (t.text) {
            RegistryWriteText(key.key, t.value, t.text);
        } else {
            // A null text is written as an empty value, so the previous device's text does not
            // remain beside the new type.
            RegistrySetValue(key.key, t.value, REG_SZ, nullptr, 0);
        }
    }
}

}  // extern "C"
