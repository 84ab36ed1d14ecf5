/*
** The host side of libcorvane_synchost.so: a process becomes the host of
** one handheld by beginning a session, then loads conduits whose sync
** interface and log calls reach that session. `hotsync` does this in the
** child process that runs a conduit; tests of a conduit can do it in their
** own process.
**
** A session locks the handheld directory (one session per handheld at a
** time, across processes), opens databases on demand and writes every
** changed database back when it is closed; ending the session closes, and
** so writes back, whatever the conduit left open.
*/
#ifndef CORVANE_HOTSYNC_HOTSYNCHOST_H
#define CORVANE_HOTSYNC_HOTSYNCHOST_H

#include "hotsync/SyncInterface.h"

HOTSYNC_BEGIN_DECLS

/* Receives every log entry of the session, in order, on the calling
** conduit's thread; it must not call back into the sync interface. */
typedef void (*HotSyncLogSink)(void *context, const char *text, int32_t activity);

typedef struct HotSyncHostSetup {
    const char *handheldDir; /* the handheld's directory (must exist) */
    HotSyncLogSink logSink;  /* NULL: entries are dropped */
    void *logContext;
} HotSyncHostSetup;

/* Begins the session. HOTSYNC_ERR_BUSY when another session holds the
** handheld, HOTSYNC_ERR_NOT_FOUND when the directory or its device
** description is missing, HOTSYNC_ERR_FAILED (already in a session, or
** I/O). error (may be NULL) receives a readable reason. */
HOTSYNC_API int32_t HotSyncHostBegin(const HotSyncHostSetup *setup, char *error,
                                     size_t errorSize);
/* Ends the session: closes every open database (writing back changes) and
** releases the handheld. *leftOpen (may be NULL) receives how many
** databases the conduits had left open. Returns the first failure of
** those write-backs, else HOTSYNC_OK. */
HOTSYNC_API int32_t HotSyncHostEnd(int32_t *leftOpen);
/* Asks the conduit to cancel: sets the watched cancel flag (see
** HotSyncWatchCancel), or the next one watched. Safe in a signal handler. */
HOTSYNC_API void HotSyncHostCancel(void);
/* Whether a conduit is registered at the moment (1) or not (0). */
HOTSYNC_API int32_t HotSyncHostConduitRegistered(void);

HOTSYNC_END_DECLS

#endif /* CORVANE_HOTSYNC_HOTSYNCHOST_H */
