/*
** The install/set-up step: writes the installation values a fresh system
** needs for the current user. Under HKEY_CURRENT_USER "Software\\Corvane":
** "Home" (the installation directory, created writable, holding a copy of
** the proxy support script), the ten string constants, "PalmInstalled",
** "CEInstalled", optionally "Security DLL" (with its plug-in copied into
** "<Home>/plugins") and the "Default" server-type
** progress frames. It also sets up the Palm desktop stand-in (directory,
** "users.dat", its registry key and user library). Running it again
** rewrites the same values; the user's own preferences are left alone.
*/
#ifndef CORVANE_CORVANESETUP_H
#define CORVANE_CORVANESETUP_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Every field may be NULL (or 0) for the default. */
typedef struct CorvaneSetupOptions {
    const char *home;            /* default $CORVANE_DATA_DIR/home */
    const char *proxyScript;     /* nsProxyAutoConfig.js to copy into home; NULL: none */
    const char *linkProgram;     /* "Mobile Link Location"; NULL: "<home>/CorvaneLink" */
    const char *hotsyncProgram;  /* "HotSyncPath" of the Palm desktop key; NULL: not written */
    const char *userLibrary;     /* user library copied into the Palm desktop directory */
    const char *securityDll;     /* "Security DLL"; NULL: the value is removed */
    const char *locationFile;    /* default $CORVANE_CONFIG_DIR/location.dat */
    const char *progressPattern; /* "Progress Bitmap Filename" of "Default"; NULL: not written */
    int32_t progressFrames;      /* "Number of Progress Bitmap Frames" with the pattern */
    AGBool noPalm;               /* nonzero: "PalmInstalled" = 0 and no Palm desktop set-up */
    const char *securityPlugin;  /* a network plug-in library copied into <home>/plugins; "Security
                                    DLL" becomes its bare file name. securityDll, when given, wins */
} CorvaneSetupOptions;

/* Values written, for callers that report them. */
#define CORVANE_PREFERENCES_FILENAME "servers.dat"
#define CORVANE_SYNCHRONIZED_PREFERENCES_FILENAME "servers-synced.dat"
#define CORVANE_MAL_SUBDIRECTORY_NAME "MAL"

/* Returns 0 on success; otherwise -1 and, when error is not NULL, a
** malloc'd message saying what failed. */
AG_EXPORT int32_t CorvaneSetupInstall(const CorvaneSetupOptions *options, char **error);

/* The default installation directory (malloc'd), NULL when no location. */
AG_EXPORT char *CorvaneSetupDefaultHome(void);

AG_END_DECLS

#endif /* CORVANE_CORVANESETUP_H */
