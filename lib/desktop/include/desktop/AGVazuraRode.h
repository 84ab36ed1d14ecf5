/*
** The desktop preferences kept in the registry under HKEY_CURRENT_USER
** "Software\\Corvane": the AGVazuraRode record (wizard or expert mode) and
** the current device profile shared by CorvaneLink and CorvaneSync.
**
** Every call opens the product key itself and closes it before returning;
** nothing is cached. Failures end in the documented defaults: a record with
** useWizards = 1, no current device, a dropped write. Only writing the
** record creates the product key.
*/
#ifndef CORVANE_AGVAZURARODE_H
#define CORVANE_AGVAZURARODE_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* The product key (under HKEY_CURRENT_USER) and its values. */
#define AG_PRODUCT_KEY "Software\\Corvane"
#define AG_PREFERENCES_VALUE "CorvaneLink Preferences"
#define AG_CURRENT_DEVICE_TYPE_VALUE "Current Device Type"
#define AG_CURRENT_PALM_NAME_VALUE "Current Palm Device Name"
#define AG_CURRENT_PALM_PATH_VALUE "Current Palm Device Path"
#define AG_CURRENT_CE_NAME_VALUE "Current CE Device Name"
#define AG_CURRENT_CE_PATH_VALUE "Current CE Device Path"
#define AG_SYNC_FREQ_VALUE "SyncFreq"
#define AG_LAST_SYNC_VALUE "LastSync"
#define AG_PALM_INSTALLED_VALUE "PalmInstalled"
#define AG_CE_INSTALLED_VALUE "CEInstalled"
#define AG_SECURITY_DLL_VALUE "Security DLL"
#define AG_HOME_VALUE "Home"

/* Device types. */
#define AG_DEVICE_NONE 0
#define AG_DEVICE_PALM 1
#define AG_DEVICE_CE 2

/* Longest text the store reads back from one value; longer data are cut. */
#define AG_REGISTRY_TEXT_MAX 32767

typedef struct AGVazuraRode {
    int32_t useWizards; /* nonzero: wizards; zero: single dialogs (expert mode) */
} AGVazuraRode;

typedef struct AGVazuraRodeDeviceEntry {
    char *name;   /* the profile's user name (HotSync user name); may be NULL */
    int32_t type; /* AG_DEVICE_NONE, AG_DEVICE_PALM, other positive: Windows CE */
    char *path;   /* full path of the profile's MAL directory; may be NULL */
} AGVazuraRodeDeviceEntry;

/* Sets useWizards to 0 (also exported as AGVazuraRodeFinalize). */
AG_EXPORT AGVazuraRode *AGVazuraRodeInit(AGVazuraRode *record);
AG_EXPORT AGVazuraRode *AGVazuraRodeFinalize(AGVazuraRode *record);
/* Sets useWizards to 1. */
AG_EXPORT AGVazuraRode *AGVazuraRodeInitWithDefaults(AGVazuraRode *record);
AG_EXPORT AGVazuraRode *AGVazuraRodeNew(void);
AG_EXPORT void AGVazuraRodeFree(AGVazuraRode *record);
/* The stored record, or the defaults when it cannot be read (missing,
** longer than 4 bytes); shorter data fill the low-order bytes. NULL only
** when out of memory. */
AG_EXPORT AGVazuraRode *AGVazuraRodeNewAndReadFromRegistry(void);
/* Stores the 4 bytes (little-endian) as REG_BINARY, creating the product
** key when missing. */
AG_EXPORT void AGVazuraRodeWriteToRegistry(AGVazuraRode *record);
AG_EXPORT int32_t AGVazuraRodeGetUseWizards(void);
AG_EXPORT void AGVazuraRodeSetUseWizards(int32_t flag);

/* A new entry owning both texts (either may be NULL); NULL when out of
** memory (the texts are then freed). */
AG_EXPORT AGVazuraRodeDeviceEntry *AGVazuraRodeDeviceEntryNew(char *name, int32_t type, char *path);
AG_EXPORT void AGVazuraRodeDeviceEntryFree(AGVazuraRodeDeviceEntry *entry);

/* The current device, or NULL (type 0 or negative or missing, or a missing
** name or path). */
AG_EXPORT AGVazuraRodeDeviceEntry *AGVazuraRodeGetCurrentDevice(void);
/* Stores entry as the current device when the product key exists: the
** type, then (type not 0) the name and path under the Palm names for type 1
** and the CE names otherwise. NULL stores type 0 and keeps the texts. */
AG_EXPORT void AGVazuraRodeSetCurrentDevice(const AGVazuraRodeDeviceEntry *entry);

AG_END_DECLS

#endif /* CORVANE_AGVAZURARODE_H */
