/*
** The state of one CorvaneSync run and the operations inside the library:
** the frequency gate and string table used by the entry points, the
** handheld database bridge (client and command-processor callbacks over
** the host's sync interface), and the synchronisation run itself.
**
** One ConduitRunState exists per OpenConduit call. The bridge keeps at
** most one handheld database open (dbHandle); the upload callbacks run on
** the receiving thread of a threaded exchange and the command callbacks
** on the calling thread, never at the same time.
*/
#ifndef CORVANE_CONDUIT_SYNCRUN_H
#define CORVANE_CONDUIT_SYNCRUN_H

#include <stdint.h>
#include <time.h>

#include "hotsync/SyncInterface.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGDBConfig.h"
#include "mal/AGDeviceInfo.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGRecord.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"
#include "mal/AGUserConfig.h"

#define CONDUIT_HIDDEN __attribute__((visibility("hidden")))

AG_BEGIN_DECLS

/* Size of the record buffer shared by every record read. */
#define CONDUIT_RECORD_BUFFER_SIZE 65535

/* Result of opening a database without a name or a run state. */
#define CONDUIT_ERR_NO_DATABASE 0x4017

/* Strings of the library's string table. */
#define IDS_ESTABLISHING_CONNECTION 1
#define IDS_COUNT_FORMAT 3
#define IDS_CONNECTING_TO_SERVER 4
#define IDS_NO_SERVERS 5
#define IDS_PRODUCT_NAME 6
#define IDS_SYNCING_TO 7

/* Network plug-in entries ("Security DLL"). */
typedef int32_t (*ConduitPluginInitFunc)(AGNet *context);
typedef int32_t (*ConduitPluginCloseFunc)(AGNet *context);
typedef int32_t (*ConduitPluginContextSizeFunc)(void);
typedef int32_t (*ConduitPluginSyncHookFunc)(AGNet *context, AGServerConfig *server,
                                             AGLocationConfig *location,
                                             AGSyncProcessor *transport, AGBool secure);

typedef struct ConduitRunState {
    AGDeviceInfo *deviceInfo;
    AGLocationConfig *locationConfig;
    AGUserConfig *userConfig;
    AGServerConfig *currentServer; /* not owned */
    AGClientProcessor *clientProcessor;
    AGClientCallbacks *clientCallbacks;
    AGRecord *uploadRecord;
    AGDBConfig *uploadDbConfig; /* not owned: an entry of currentServer */
    void *progressWindow;
    AGCommandProcessor *commandProcessor;
    int32_t cancelRequested; /* written by the window, read by both threads */
    int32_t resourceDatabase;
    uint8_t dbHandle;
    uint16_t recordIndex;
    HotSyncRawRecord rawRecord;
    uint8_t *recordBuffer;
    uint16_t recordBufferSize;
    void *moduleInstance;
    int32_t pluginLoaded;
    ConduitPluginInitFunc pluginInit;
    ConduitPluginCloseFunc pluginClose;
    ConduitPluginContextSizeFunc pluginContextSize;
    ConduitPluginSyncHookFunc pluginPreSyncHook;
    ConduitPluginSyncHookFunc pluginPostSyncHook;
    /* Set when a cancel stopped an exchange: no further exchange or server. */
    int32_t runCancelled;
    /* Directory of the user's server list files, or NULL. */
    char *malDirectory;
} ConduitRunState;

/* ---- Entry points' helpers ---- */

/* The text of a string-table id, or NULL. Static; never release it. */
CONDUIT_HIDDEN const char *ConduitLoadString(int32_t id);

/* The frequency gate: whether a run is due at `now` with the stored
** "SyncFreq" (`frequency`) and "LastSync" (`lastSync`; `haveLastSync` false
** when it could not be read). Local time decides where a day starts. */
CONDUIT_HIDDEN int ConduitSyncIsDue(uint32_t frequency, int64_t lastSync, int haveLastSync,
                                    time_t now);

/* The library's module handle (recorded when it is loaded). */
CONDUIT_HIDDEN void *ConduitModuleInstance(void);

/* ---- Run state ---- */

/* All zero except the record buffer (65535 bytes) and a cleared callbacks
** record; NULL when any allocation fails. */
CONDUIT_HIDDEN ConduitRunState *ConduitRunStateNew(void);
/* Releases the location record, the server list, the processors, the
** upload record and the buffers; the progress window is destroyed. */
CONDUIT_HIDDEN void ConduitRunStateFree(ConduitRunState *state);

/* ---- Handheld database bridge ---- */

/* Client callbacks (context = the run state). */
CONDUIT_HIDDEN int32_t ConduitOpenDatabase(void *context, AGDBConfig *dbConfig, int32_t *errCode);
CONDUIT_HIDDEN int32_t ConduitNextModifiedRecord(void *context, AGRecord **record,
                                                 int32_t *errCode);
CONDUIT_HIDDEN int32_t ConduitNextRecord(void *context, AGRecord **record, int32_t *errCode);

/* Command-processor callbacks (context = the run state). */
CONDUIT_HIDDEN int32_t ConduitOnOpenDatabase(void *context, int32_t *errCode, const char *dbName);
CONDUIT_HIDDEN int32_t ConduitOnCloseDatabase(void *context, int32_t *errCode);
CONDUIT_HIDDEN int32_t ConduitOnDeleteDatabase(void *context, int32_t *errCode,
                                               const char *dbName);
CONDUIT_HIDDEN int32_t ConduitOnClearMods(void *context, int32_t *errCode);
CONDUIT_HIDDEN int32_t ConduitOnRecord(void *context, int32_t *errCode, int32_t *newRecordId,
                                       int32_t recordId, int32_t modification,
                                       int32_t recordDataLength, const uint8_t *recordData,
                                       int32_t platformDataLength, const uint8_t *platformData);

/* Opens the named database into dbHandle, creating it from the current
** server's configuration when missing and `create` is set; returns the
** open call's result. */
CONDUIT_HIDDEN int32_t ConduitOpenDatabaseByName(ConduitRunState *state, const char *dbName,
                                                 int create);
/* Closes the open database (also when none is open) and forgets it. */
CONDUIT_HIDDEN void ConduitCloseDatabase(ConduitRunState *state);
/* Closes the open handheld database without writing its changes back (an
** exchange that failed while it was open). */
CONDUIT_HIDDEN void ConduitDiscardDatabase(ConduitRunState *state);

/* ---- The run ---- */

/* Fills the device description from the handheld's system and card
** information. */
CONDUIT_HIDDEN void ConduitFillDeviceInfo(AGDeviceInfo *info);

/* The synchronisation run for a HotSync user: 1 success, 0 failure. */
CONDUIT_HIDDEN int32_t ConduitPerformSync(const char *userName);

/* Resolves the "Security DLL" value to the file to load: an absolute path
** as it stands, a bare file name inside the installation's plug-in
** directory ("Home"/plugins); NULL for anything else (a relative path
** with a directory part) or when "Home" is unknown. malloc'd. The same as
** AGNetPluginResolvePath. */
CONDUIT_HIDDEN char *ConduitResolvePluginPath(const char *value, const char *home);

AG_END_DECLS

#endif /* CORVANE_CONDUIT_SYNCRUN_H */
