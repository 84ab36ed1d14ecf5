/*
** HotSync users and their directories. The enumerator binds the Palm
** desktop user library at run time (found through the Palm desktop key's
** "Path", then "HotSyncPath"); without it, it scans "users.dat" in the
** desktop directory for (name, directory) pairs.
*/
#ifndef CORVANE_AGDESKTOPINFOPALM_H
#define CORVANE_AGDESKTOPINFOPALM_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"

AG_BEGIN_DECLS

/* The Palm desktop settings (under HKEY_CURRENT_USER). */
#define AG_PALM_DESKTOP_KEY "Software\\U.S. Robotics\\Pilot Desktop\\Core"
/* File name of the user library (the Linux build of "instaide.dll"). */
#define AG_PALM_USER_LIBRARY "libinstaide.so"

typedef int32_t (*AGPltGetUserCountFunc)(void);
typedef int32_t (*AGPltGetUserFunc)(uint32_t index, char *buffer, int16_t *size);
typedef int32_t (*AGPltGetUserDirectoryFunc)(const char *name, char *buffer, int32_t *size);

/* One scanned user. */
typedef struct AGDesktopInfoPalmUser {
    char *name;
    char *directory; /* relative to the desktop path, or absolute */
} AGDesktopInfoPalmUser;

typedef struct AGDesktopInfoPalm {
    void *library;                              /* the loaded user library, or NULL */
    AGPltGetUserCountFunc getUserCount;         /* "PltGetUserCount" or NULL */
    AGPltGetUserFunc getUser;                   /* "PltGetUser" or NULL */
    AGPltGetUserDirectoryFunc getUserDirectory; /* "PltGetUserDirectory" or NULL */
    AGArray *userList; /* AGDesktopInfoPalmUser *, only when no library loaded */
} AGDesktopInfoPalm;

AG_EXPORT AGDesktopInfoPalm *AGDesktopInfoPalmNew(void);
AG_EXPORT void AGDesktopInfoPalmFree(AGDesktopInfoPalm *info);
AG_EXPORT int32_t AGDesktopInfoPalmGetUserCount(AGDesktopInfoPalm *info);
/* length: buffer size in, text length out. */
AG_EXPORT void AGDesktopInfoPalmGetUsername(AGDesktopInfoPalm *info, int32_t index, char *buffer,
                                            int16_t *length);
/* buffer holds AG_MAX_PATH (260) bytes; length: its size in, the result's
** length out. The result is the desktop path joined with the user's
** directory (the desktop path and a '/' when the user is not found);
** empty, length 0, when the joined path would not fit. */
AG_EXPORT void AGDesktopInfoPalmGetUserDirectory(AGDesktopInfoPalm *info, const char *userName,
                                                 char *buffer, int32_t *length);

/* The MAL directory of a HotSync user (user directory plus "MAL
** Subdirectory Name"), created when missing; a new string, NULL when the
** user has no directory or the path would not fit. What the conduit
** stores as the current device. */
AG_EXPORT char *AGDesktopInfoPalmGetMALDirectory(AGDesktopInfoPalm *info, const char *userName);

/* The "users.dat" scan: an AGArray of AGDesktopInfoPalmUser * pairs in
** file order (the array frees them), NULL when out of memory. */
AG_EXPORT AGArray *AGDesktopInfoPalmScanUsers(const uint8_t *data, int64_t length);
AG_EXPORT void AGDesktopInfoPalmUserFree(void *user);

AG_END_DECLS

#endif /* CORVANE_AGDESKTOPINFOPALM_H */
