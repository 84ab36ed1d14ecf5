/*
** The HotSync log as conduits write to it. Each entry is a text and an
** activity number; the host shows the entries of a synchronisation as they
** arrive and keeps them in the user's HotSync log file.
**
** Stands for the Palm log library's ordinal 52.
*/
#ifndef CORVANE_HOTSYNC_HOTSYNCLOG_H
#define CORVANE_HOTSYNC_HOTSYNCLOG_H

#include "hotsync/SyncInterface.h"

HOTSYNC_BEGIN_DECLS

/* Activity numbers the host knows how to show; other numbers are kept and
** shown with their number. */
#define HOTSYNC_LOG_STARTED 19  /* a conduit begins (text usually empty) */
#define HOTSYNC_LOG_OK 20       /* the conduit named by the text succeeded */
#define HOTSYNC_LOG_FAILED 21   /* the conduit named by the text failed */
#define HOTSYNC_LOG_MESSAGE 22  /* a message for the user (may be empty) */

/* Longest text kept per entry; longer texts are cut. */
#define HOTSYNC_LOG_MAX_TEXT 4096

/* Adds an entry. text NULL counts as empty; reserved is always 0. Works
** without a registered conduit; HOTSYNC_ERR_NO_SESSION without a host. */
HOTSYNC_API int32_t HotSyncLogAddEntry(const char *text, int32_t activity, int32_t reserved);

HOTSYNC_END_DECLS

#endif /* CORVANE_HOTSYNC_HOTSYNCLOG_H */
