/*
** User configuration: the server list kept for one handheld user, the
** unit saved to disk. Besides the agreed list (deviceServers) it keeps
** the servers added and removed on the desktop since the last merge, so
** that AGUserConfigSynchronize can merge an agreed, a device-side and a
** desktop copy. A server's identity for lookups is its hostname (exact)
** with its port.
*/
#ifndef CORVANE_AGUSERCONFIG_H
#define CORVANE_AGUSERCONFIG_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"
#include "mal/AGServerConfig.h"

AG_BEGIN_DECLS

/* Create modes of the lookups. */
#define AG_USERCONFIG_FIND          0 /* only look up */
#define AG_USERCONFIG_CREATE        1 /* create when missing */
#define AG_USERCONFIG_CREATE_NO_UID 2 /* create when missing, uid 0 */

#define AG_USERCONFIG_VERSION 1

typedef struct AGUserConfig {
    AGBool dirty;                  /* changed since last read or write */
    int32_t nextUID;               /* next server uid to hand out */
    AGBool resetCookies;           /* merging resets cookies and nonces */
    AGArray *deviceServers;        /* AGServerConfig *, callback type 4 */
    AGArray *desktopServers;       /* added on the desktop, or NULL */
    AGArray *desktopDeletedServers;/* removed on the desktop, or NULL */
} AGUserConfig;

/* Enumeration state: allocated by the first AGUserConfigEnumerate call,
** released by the call that reaches the end. A caller that stops early
** releases it with free(). */
typedef struct AGUserConfigEnumerateState {
    int32_t devicePosition;  /* -1 once deviceServers is finished */
    int32_t desktopPosition; /* -1 once desktopServers is finished */
} AGUserConfigEnumerateState;

/* dirty set, nextUID 1, an empty deviceServers. Init accepts NULL. */
AG_EXPORT AGUserConfig *AGUserConfigNew(void);
AG_EXPORT AGUserConfig *AGUserConfigInit(AGUserConfig *config);
/* Release every server and list; both accept NULL. */
AG_EXPORT void AGUserConfigFinalize(AGUserConfig *config);
AG_EXPORT void AGUserConfigFree(AGUserConfig *config);
/* Deep copy into dst, which is zeroed or initialised: what it held is
** released first. Returns dst. */
AG_EXPORT AGUserConfig *AGUserConfigCopy(AGUserConfig *dst,
                                         const AGUserConfig *src);
AG_EXPORT AGUserConfig *AGUserConfigDup(const AGUserConfig *src);

/* Adding: a NULL server is replaced by a new one; a uid of 0 takes
** nextUID; a uid taken in deviceServers or the target list is raised
** past it. The list owns the server. Returns its uid, 0 on failure. */
AG_EXPORT int32_t AGUserConfigAddServer(AGUserConfig *config,
                                        AGServerConfig *server);
AG_EXPORT int32_t AGUserConfigAddServerToDevice(AGUserConfig *config,
                                                AGServerConfig *server);
AG_EXPORT int32_t AGUserConfigAddServerToDesktop(AGUserConfig *config,
                                                 AGServerConfig *server);

/* Lookups (last entry to first). createMode AG_USERCONFIG_...; a
** created server goes to deviceServers and is returned. */
AG_EXPORT AGServerConfig *AGUserConfigGetServerByNameAndPort(
    AGUserConfig *config, const char *hostname, int16_t port,
    int32_t createMode);
AG_EXPORT AGServerConfig *AGUserConfigGetServerByName(AGUserConfig *config,
                                                      const char *hostname,
                                                      int32_t createMode);
AG_EXPORT AGServerConfig *AGUserConfigGetServerByUID(AGUserConfig *config,
                                                     int32_t uid,
                                                     int32_t createMode);
AG_EXPORT AGServerConfig *AGUserConfigGetServerByIndex(const AGUserConfig *config,
                                                       int32_t index);
AG_EXPORT int32_t AGUserConfigCount(const AGUserConfig *config);

/* The user's effective list: deviceServers not deleted on the desktop,
** then desktopServers. *state starts NULL; NULL result at the end. */
AG_EXPORT AGServerConfig *AGUserConfigEnumerate(const AGUserConfig *config,
                                                AGUserConfigEnumerateState **state);

/* Takes the record out of deviceServers without releasing it. */
AG_EXPORT void AGUserConfigRemoveServer(AGUserConfig *config,
                                        AGServerConfig *server);
/* Desktop removal: a desktop-added server is released; a device server
** moves to desktopDeletedServers. */
AG_EXPORT void AGUserConfigRemoveServerFromDesktop(AGUserConfig *config,
                                                   const char *hostname,
                                                   int16_t port);
/* Removes and releases the matching server of deviceServers. */
AG_EXPORT void AGUserConfigRemoveServerFromDevice(AGUserConfig *config,
                                                  const char *hostname,
                                                  int16_t port);

/*
** File form: compact version (1), compact nextUID, the three lists
** (compact count, then server records), Boolean resetCookies (version
** 1). ReadData releases what the configuration held (it must be zeroed
** or initialised), then reads; InitAndReadData treats the storage as
** uninitialised and releases nothing. Both always create the three
** lists and clear dirty, and stop adding servers at the first failed
** read. They return 0, or -1 when the reader failed. WriteData clears
** dirty when the whole form was written; 0, or -1 (writer failed, dirty
** kept).
*/
AG_EXPORT int32_t AGUserConfigReadData(AGUserConfig *config, AGReader *r);
AG_EXPORT int32_t AGUserConfigInitAndReadData(AGUserConfig *config,
                                              AGReader *r);
AG_EXPORT AGUserConfig *AGUserConfigNewAndReadData(AGReader *r);
AG_EXPORT int32_t AGUserConfigWriteData(AGUserConfig *config, AGWriter *w);

/* Three-way merge; each argument may be NULL. Returns a new
** configuration (NULL when none could be made). */
AG_EXPORT AGUserConfig *AGUserConfigSynchronize(const AGUserConfig *agreed,
                                                const AGUserConfig *device,
                                                const AGUserConfig *desktop);

/* Resets the cookie of every server that enumeration yields. */
AG_EXPORT void AGUserConfigResetCookies(AGUserConfig *config);

AG_END_DECLS

#endif /* CORVANE_AGUSERCONFIG_H */
