/*
** Helpers shared by the desktop layer's sources: opening the product key
** for one call, bounded text reads and 32-bit reads of registry values.
*/
#ifndef CORVANE_DESKTOP_INTERNAL_H
#define CORVANE_DESKTOP_INTERNAL_H

#include "registry/Registry.h"

namespace desktop {

/* Opens HKEY_CURRENT_USER\path for reading or writing (never creates it);
** NULL when it does not exist. */
RegistryKey *openKey(const char *path, bool write);

/* A new terminated copy of a text value, cut at AG_REGISTRY_TEXT_MAX
** bytes; NULL when missing. *storedSize (when given) receives the stored
** size. */
char *readText(RegistryKey *key, const char *name, int32_t *storedSize = nullptr);

/* Reads a 32-bit value over *value (a 4-byte buffer preset by the caller);
** false when missing or larger than 4 bytes. */
bool readDword(RegistryKey *key, const char *name, uint32_t *value);

struct KeyGuard {
    RegistryKey *key;
    ~KeyGuard() { RegistryCloseKey(key); }
};

}  // namespace desktop

#endif
