/*
** The device list of CorvaneLink: an AGArray of AGVazuraRodeDeviceEntry
** kept in step with the rows of one "User:" combo box (row i shows entry
** i). The combo box is reached through AGDeviceCombo, a callback table the
** configuration program fills; a NULL combo (or NULL slots) just skips the
** display.
*/
#ifndef CORVANE_AGDEVICELIST_H
#define CORVANE_AGDEVICELIST_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"
#include "desktop/AGVazuraRode.h"

AG_BEGIN_DECLS

/* String table ids the rows use. */
#define AG_STRING_PALM_DEVICE 1061 /* "%s (Palm device)" */
#define AG_STRING_CE_DEVICE 1062   /* "%s (Windows CE device)" */
#define AG_SELECT_DEVICE_TEXT "Select a device"

typedef struct AGDeviceCombo {
    void *context;
    void (*reset)(void *context);                                 /* remove every row */
    void (*show)(void *context);                                  /* make the box visible */
    void (*insertRow)(void *context, int32_t row, const char *text);
    void (*setSelection)(void *context, int32_t row);
    int32_t (*getSelection)(void *context);                       /* -1: none */
    /* The string table entry id, or NULL for the built-in text. */
    const char *(*loadString)(void *context, int32_t id);
} AGDeviceCombo;

/* A new entry: name copied, path = userDirectory plus "MAL Subdirectory
** Name"; for a type other than 0 that directory is created. NULL when out
** of memory or when the path would not fit in AG_MAX_PATH bytes. */
AG_EXPORT AGVazuraRodeDeviceEntry *NewDeviceProfile(const char *userName, int32_t type,
                                                    const char *userDirectory);
/* "PalmInstalled" (which != 0) or "CEInstalled" (which == 0) is nonzero. */
AG_EXPORT AGBool IsPlatformInstalled(int32_t which);
/* Fills the combo and returns the list; *currentFound (when not NULL)
** tells whether a real current device was selected. */
AG_EXPORT AGArray *BuildDeviceList(AGDeviceCombo *combo, AGBool *currentFound);
AG_EXPORT void AddPalmUsers(AGDeviceCombo *combo, AGArray *list);
AG_EXPORT AGBool SelectCurrentDevice(AGDeviceCombo *combo, AGArray *list);
AG_EXPORT AGBool ApplySelectedDevice(AGDeviceCombo *combo, AGArray *list);
AG_EXPORT int32_t CountRealDevices(AGArray *list);
AG_EXPORT void FreeDeviceList(AGArray *list);

AG_END_DECLS

#endif /* CORVANE_AGDEVICELIST_H */
