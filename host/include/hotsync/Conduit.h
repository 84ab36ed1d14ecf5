/*
** What a conduit shared library exports for `hotsync`, and the records the
** host hands to it.
**
** `hotsync` loads a registered conduit and asks it, in this order, for its
** name (GetConduitName), its version (GetConduitVersion) and its
** information (GetConduitInfo, kinds 0, 1 and 2). For a synchronisation it
** then calls OpenConduit once with the sync properties; to change what the
** next synchronisations do it calls ConfigureConduit with the conduit
** preferences, and keeps the action chosen there: for the next
** synchronisation only, or as the default until it is changed again.
**
** Each call runs in a child process of the host, so a conduit that
** crashes or hangs cannot take the host or other conduits down. Entry
** points that may show windows run with a QApplication in place (on the
** offscreen platform when there is no display).
*/
#ifndef CORVANE_HOTSYNC_CONDUIT_H
#define CORVANE_HOTSYNC_CONDUIT_H

#include "hotsync/SyncInterface.h"

HOTSYNC_BEGIN_DECLS

/* Actions (sync properties `action`, preferences `action`). */
#define HOTSYNC_ACTION_SYNCHRONIZE 0
#define HOTSYNC_ACTION_DO_NOTHING 6

/* How long a choice made in ConfigureConduit holds (`duration`). */
#define HOTSYNC_DURATION_PERMANENT 1
#define HOTSYNC_DURATION_NEXT_SYNC 2

/* OpenConduit results: 0 success, anything else failure. */
#define HOTSYNC_CONDUIT_OK 0
#define HOTSYNC_CONDUIT_FAILED 0x4001

/* GetConduitInfo kinds, and its result codes. */
#define HOTSYNC_INFO_HOST 0            /* input: HotSyncInfoRequest; nothing written */
#define HOTSYNC_INFO_TOOLKIT_VERSION 1 /* output: 32-bit toolkit version */
#define HOTSYNC_INFO_DEFAULT_ACTION 2  /* output: 32-bit default action */
#define HOTSYNC_INFO_ERR_UNKNOWN_KIND 0x1070
#define HOTSYNC_INFO_ERR_NO_OUTPUT 0x1071
#define HOTSYNC_INFO_ERR_SIZE 0x1073
#define HOTSYNC_INFO_ERR_NO_INPUT 0x1074
#define HOTSYNC_INFO_ERR_BAD_INPUT 0x1075
#define HOTSYNC_INFO_ERR_NO_SIZE 0x1077

#define HOTSYNC_HOST_VERSION 0x0100

#pragma pack(push, 1)

/* Input of GetConduitInfo kind 0: the host describes itself. */
typedef struct HotSyncInfoRequest {
    uint32_t version;     /*  0: 1 */
    uint32_t size;        /*  4: 80, the size of this record */
    uint32_t hostVersion; /*  8: HOTSYNC_HOST_VERSION */
    char hostName[68];    /* 12: "hotsync" */
} HotSyncInfoRequest;

/* Argument of OpenConduit. */
typedef struct HotSyncProperties {
    int32_t action;          /*    0: HOTSYNC_ACTION_ value */
    char localName[256];     /*    4: the user directory's name in the desktop directory */
    char pathName[256];      /*  260: the user directory's full path */
    char userName[256];      /*  516: the HotSync user of the handheld */
    char handheldPath[1024]; /*  772: the handheld's directory */
    uint32_t size;           /* 1796: sizeof(HotSyncProperties) */
    uint32_t firstSync;      /* 1800: 1 when this handheld has never synchronised */
    uint32_t runAlways;      /* 1804: 1 when the user asked for a run even when the conduit's
                                own schedule says it is not due ("hotsync sync USER now") */
} HotSyncProperties;

/* Argument of ConfigureConduit. The conduit sets duration and action when
** the user accepts; a conduit that leaves them as they were changes
** nothing. */
typedef struct HotSyncConduitPreferences {
    uint32_t size;          /*   0: sizeof(HotSyncConduitPreferences) */
    char userName[256];     /*   4: the HotSync user the choice is for */
    char pathName[256];     /* 260: that user's directory */
    int32_t duration;       /* 516: HOTSYNC_DURATION_ value */
    int32_t action;         /* 520: HOTSYNC_ACTION_ value now in effect */
    int32_t defaultAction;  /* 524: the action set as default */
} HotSyncConduitPreferences;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(HotSyncInfoRequest) == 80, "info request layout");
static_assert(offsetof(HotSyncProperties, action) == 0, "sync properties layout");
static_assert(offsetof(HotSyncProperties, userName) == 516, "sync properties layout");
static_assert(offsetof(HotSyncConduitPreferences, duration) == 516, "preferences layout");
static_assert(offsetof(HotSyncConduitPreferences, action) == 520, "preferences layout");
#endif

/* The host's progress function; conduits may ignore it. */
typedef int32_t (*HotSyncProgressFunction)(const char *text);

/* The entry points, as the host looks them up by name. */
typedef int32_t (*HotSyncGetConduitNameFunction)(char *buffer, uint16_t size);
typedef uint32_t (*HotSyncGetConduitVersionFunction)(void);
typedef int32_t (*HotSyncGetConduitInfoFunction)(int32_t kind, void *input, void *output,
                                                 uint32_t *outputSize);
typedef int32_t (*HotSyncOpenConduitFunction)(HotSyncProgressFunction progress,
                                              HotSyncProperties *properties);
typedef int32_t (*HotSyncConfigureConduitFunction)(HotSyncConduitPreferences *preferences);

#define HOTSYNC_CONDUIT_EXPORT __attribute__((visibility("default")))

/* A conduit defines these five (all are required). */
HOTSYNC_CONDUIT_EXPORT int32_t GetConduitName(char *buffer, uint16_t size);
HOTSYNC_CONDUIT_EXPORT uint32_t GetConduitVersion(void);
HOTSYNC_CONDUIT_EXPORT int32_t GetConduitInfo(int32_t kind, void *input, void *output,
                                              uint32_t *outputSize);
HOTSYNC_CONDUIT_EXPORT int32_t OpenConduit(HotSyncProgressFunction progress,
                                           HotSyncProperties *properties);
HOTSYNC_CONDUIT_EXPORT int32_t ConfigureConduit(HotSyncConduitPreferences *preferences);

HOTSYNC_END_DECLS

#endif /* CORVANE_HOTSYNC_CONDUIT_H */
