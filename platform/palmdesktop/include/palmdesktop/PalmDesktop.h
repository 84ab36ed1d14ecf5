/*
** The Palm desktop stand-in: the desktop directory with one directory per
** HotSync user, its "users.dat" user file, the Palm desktop key in the
** registry and the user library that answers the three user entries.
**
** The desktop directory is CORVANE_PALM_DIR, else $CORVANE_DATA_DIR/palm,
** else $XDG_DATA_HOME/corvane/palm, else ~/.local/share/corvane/palm.
** "users.dat" is the one list of users: adding or removing a user here
** rewrites it crash-safely, and both the desktop layer's scan of the file
** and the user library see the change at once.
**
** A user name is 1 to 127 bytes, none below 0x20; names are compared
** exactly (case-sensitive). Each user has a directory below the desktop
** directory, recorded in "users.dat" relative to it.
**
** Every function returns 0 on success and a negative PALM_ERR_ code on
** failure; strings handed out are malloc'd and freed by the caller.
*/
#ifndef CORVANE_PALMDESKTOP_H
#define CORVANE_PALMDESKTOP_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Result codes. */
#define PALM_OK 0
#define PALM_ERR_INVALID (-1)  /* bad argument: empty, too long or control bytes */
#define PALM_ERR_EXISTS (-2)   /* a user of that name already exists */
#define PALM_ERR_NOT_FOUND (-3) /* no user of that name */
#define PALM_ERR_IO (-4)       /* the directory or file could not be written */
#define PALM_ERR_CORRUPT (-5)  /* "users.dat" is not in the form this desktop writes */
#define PALM_ERR_NO_MEMORY (-6)

/* Longest user name and directory name "users.dat" can hold. */
#define PALM_MAX_FIELD 127

/* File name of the user library inside the desktop directory (or beside
** the HotSync program); the desktop layer binds it at run time. */
#define PALM_USER_LIBRARY_NAME "libinstaide.so"

/* Name of the user file inside the desktop directory. */
#define PALM_USERS_FILE_NAME "users.dat"

/* Registry key (under HKEY_CURRENT_USER) of the Palm desktop settings and
** its two values. */
#define PALM_DESKTOP_KEY "Software\\U.S. Robotics\\Pilot Desktop\\Core"
#define PALM_DESKTOP_PATH_VALUE "Path"
#define PALM_DESKTOP_HOTSYNC_PATH_VALUE "HotSyncPath"

/* One HotSync user as listed by PalmDesktopListUsers. */
typedef struct PalmDesktopUser {
    char *name;      /* the HotSync user name */
    char *directory; /* the user directory relative to the desktop directory */
} PalmDesktopUser;

/* The desktop directory (see above), without a trailing '/'; NULL when no
** location can be found (no HOME) or out of memory. Does not create it. */
AG_EXPORT char *PalmDesktopGetDirectory(void);

/* Creates the desktop directory (and its parents) when missing. */
AG_EXPORT int32_t PalmDesktopEnsureDirectory(void);

/* Writes the Palm desktop key: "Path" = the desktop directory and, when
** hotsyncProgram is not NULL, "HotSyncPath" = that program's full path.
** When userLibrary is not NULL, that built user library is copied into the
** desktop directory under PALM_USER_LIBRARY_NAME (crash-safely). Creates
** the desktop directory and an empty "users.dat" when missing. */
AG_EXPORT int32_t PalmDesktopInstall(const char *hotsyncProgram, const char *userLibrary);

/* Adds a HotSync user: makes its user directory and appends it to
** "users.dat". directoryOut, when not NULL, receives the user directory's
** full path. PALM_ERR_EXISTS when the name is taken (directoryOut then
** still receives that user's directory). */
AG_EXPORT int32_t PalmDesktopAddUser(const char *name, char **directoryOut);

/* Removes a HotSync user from "users.dat". With removeDirectory nonzero the
** user directory and everything in it is deleted as well; otherwise it is
** left on disk. */
AG_EXPORT int32_t PalmDesktopRemoveUser(const char *name, AGBool removeDirectory);

/* Lists the users in file order. *users receives an array of *count
** entries (NULL and 0 when there are none, or when "users.dat" is missing);
** free it with PalmDesktopFreeUsers. */
AG_EXPORT int32_t PalmDesktopListUsers(PalmDesktopUser **users, int32_t *count);
AG_EXPORT void PalmDesktopFreeUsers(PalmDesktopUser *users, int32_t count);

/* Full path of the named user's directory, or NULL when there is no such
** user. */
AG_EXPORT char *PalmDesktopGetUserDirectory(const char *name);

/* The "users.dat" form, for the user library and for tests.
**
** The file starts with the 8 bytes 00 'C' 'R' 'V' 'U' 'S' 'R' 01 and holds
** one record per user: a 00 byte, then the name and the directory as text
** fields (one length byte 1..127, then that many bytes of 0x20 or above).
** The 00 bytes keep a byte-by-byte scan for name/directory pairs from ever
** starting inside the header or between records. */
AG_EXPORT int32_t PalmDesktopEncodeUsers(const PalmDesktopUser *users, int32_t count,
                                         uint8_t **data, int32_t *length);
AG_EXPORT int32_t PalmDesktopDecodeUsers(const uint8_t *data, int32_t length,
                                         PalmDesktopUser **users, int32_t *count);

AG_END_DECLS

#endif /* CORVANE_PALMDESKTOP_H */
