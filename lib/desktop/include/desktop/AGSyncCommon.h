/*
** Installation settings read from the product key: string constants by
** index, the integer constant, per-server-type display settings with the
** "Default" fallback, the progress animation frames, and small helpers
** shared by both programs.
*/
#ifndef CORVANE_AGSYNCCOMMON_H
#define CORVANE_AGSYNCCOMMON_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"

AG_BEGIN_DECLS

/* Indexes of AGSyncCommonGetStringConstant (part of the interface). */
#define AG_RAPI_SERVER_DLL_NAME 0
#define AG_RAPI_SERVER_NAME 1
#define AG_LOCATION_CONFIGURATION 2
#define AG_MOBILE_LINK_LOCATION 3
#define AG_PREFERENCES_FILENAME 4
#define AG_SYNCHRONIZED_PREFERENCES_FILENAME 5
#define AG_MAL_SUBDIRECTORY_NAME 6
#define AG_EXTENSION_DLL_PATH 7
#define AG_EXTENSION_DLL_NAME 8
#define AG_HELP_URL 9
#define AG_STRING_CONSTANT_COUNT 10

/* Indexes of the per-server-type settings. */
#define AG_SERVER_TYPE_PROGRESS_BITMAP_FILENAME 0 /* string */
#define AG_SERVER_TYPE_DISPLAY_ICON 1             /* string */
#define AG_SERVER_TYPE_PROGRESS_FRAME_COUNT 0     /* integer */

/* The server type whose key serves every type without one. */
#define AG_DEFAULT_SERVER_TYPE_KEY "Default"

/* Value name of a string constant (NULL for an index outside 0-9). */
AG_EXPORT const char *AGSyncCommonStringConstantName(int32_t index);

/* A new copy of "Security DLL", or NULL. */
AG_EXPORT char *GetSecurityDllName(void);

/* A new copy of "Home" (the installation directory), or NULL when it is
** missing or empty. Both programs give it to the proxy script evaluator
** as the directory of its support script. */
AG_EXPORT char *AGSyncCommonGetHome(void);

/* A new copy of the string constant: char * when wide is 0, wchar_t *
** (converted from the stored 8-bit text) otherwise. NULL when the key or
** value is missing, the stored size is 0 or out of memory. Always
** terminated. */
AG_EXPORT void *AGSyncCommonGetStringConstant(int32_t index, AGBool wide);
/* The integer constant (index 0: the product key's default value); 0 when
** missing. */
AG_EXPORT int32_t AGSyncCommonGetIntegerConstant(int32_t index);

/* Per-server-type settings from "Software\\Corvane\\Servers\\<type>", else
** "...\\Servers\\Default"; a NULL type means "Default". */
AG_EXPORT char *AGSyncCommonGetStringForServerType(const char *serverType, int32_t index);
AG_EXPORT int32_t AGSyncCommonGetIntegerForServerType(const char *serverType, int32_t index);

/* The progress animation frames of a server type as an AGArray of bitmap
** handles (QImage *, NULL for a frame that failed to load), exactly
** "Number of Progress Bitmap Frames" elements in frame order; empty when
** there are none or no valid pattern. NULL only when out of memory. These
** two live in the corvane_desktop_graphics library (Qt). */
AG_EXPORT AGArray *AGSyncCommonLoadGraphics(void *ignored, const char *serverType);
AG_EXPORT void AGSyncCommonFreeGraphics(AGArray *bitmaps);

/* Checks a frame file name pattern: exactly one integer conversion (flags,
** width and precision allowed) and otherwise only "%%". Patterns that fail
** are treated as missing. */
AG_EXPORT AGBool AGSyncCommonIsFramePattern(const char *pattern);

/* "host:port" with the port as a signed 16-bit number. */
AG_EXPORT char *AGSyncCommonMakeUniqueServerString(const char *hostName, int32_t port);

AG_END_DECLS

#endif /* CORVANE_AGSYNCCOMMON_H */
