/*
** The desktop layer's access to the registry stand-in: one open per call.
*/
#include "desktop_internal.h"

#include "desktop/AGVazuraRode.h"

#include <cstdlib>

namespace desktop {

// Opens current-user keys and reads single values from them. Both readers take a null key as a
// missing value, so the result of openKey can be passed on unchecked; a key that was opened must
// be closed by the caller.
RegistryKey *openKey(const char *path, bool write) {
    RegistryKey *key = nullptr;
    int32_t access = write ? (REG_ACCESS_READ | REG_ACCESS_WRITE) : REG_ACCESS_READ;
    if (RegistryOpenKey(HKEY_CURRENT_USER, path, access, &key) != REG_OK) return nullptr;
    return key;
}

char *readText(RegistryKey *key, const char *name, int32_t *storedSize) {
    if (!key) return nullptr;
    if (storedSize) {
        *storedSize = 0;
        // With no buffer, the query asks just for the size.
        if (RegistryQueryValue(key, name, nullptr, nullptr, storedSize) != REG_OK) return nullptr;
    }
    char *text = nullptr;
    if (RegistryReadText(key, name, AG_REGISTRY_TEXT_MAX, &text) != REG_OK) return nullptr;
    return text;
}

bool readDword(RegistryKey *key, const char *name, uint32_t *value) {
    return key && RegistryReadDword(key, name, value) == REG_OK;
}

}  // namespace desktop
