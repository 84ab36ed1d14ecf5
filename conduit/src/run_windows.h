/*
** The windows of a synchronisation run as the run sees them: the progress
** window, the message window, the timed message box, the message pump,
** the window-side command-processor callbacks and the HotSync action
** dialog behind ConfigureConduit.
**
** The run calls nothing else of the window code, so the windows library
** can change without touching the run. run_windows.cpp maps these calls
** onto the windows library.
*/
#ifndef CORVANE_CONDUIT_RUN_WINDOWS_H
#define CORVANE_CONDUIT_RUN_WINDOWS_H

#include <stdint.h>

#include "SyncRun.h"
#include "hotsync/Conduit.h"
#include "mal/AGArray.h"

AG_BEGIN_DECLS

/* Message box style of the no-server notice: OK button, warning icon. */
#define RUN_WINDOWS_MB_OK 0x0000
#define RUN_WINDOWS_MB_ICONWARNING 0x0030

/* Result of the message window when its link was clicked. */
#define RUN_WINDOWS_LINK_CLICKED 28000

/* The progress window; NULL when it cannot be created. cancelFlag is set
** by its Cancel button. */
CONDUIT_HIDDEN void *RunWindowsCreateProgress(void *module, int32_t *cancelFlag);
CONDUIT_HIDDEN void RunWindowsDestroyProgress(void *window);
CONDUIT_HIDDEN void RunWindowsSetStatus(void *window, const char *text);
CONDUIT_HIDDEN void RunWindowsSetCaption(void *window, const char *text);
CONDUIT_HIDDEN void RunWindowsShowSecurePicture(void *window, int32_t show);
/* frames: AGArray of bitmap handles (AGSyncCommonLoadGraphics), or NULL to
** stop the animation. The array stays the caller's. */
CONDUIT_HIDDEN void RunWindowsSetFrames(void *window, AGArray *frames, int32_t intervalMs);

/* Modal message with link extraction and a countdown; 1 or 28000. */
CONDUIT_HIDDEN int32_t RunWindowsShowMessage(void *module, void *owner, const char *message,
                                            const char *caption, int32_t extractLink,
                                            char *linkOut, int32_t timeMs);
/* Message box that closes itself after timeMs; its result. */
CONDUIT_HIDDEN int32_t RunWindowsShowTimedBox(void *owner, const char *text, const char *caption,
                                             int32_t style, int32_t timeMs);
/* Services every waiting window event of the calling thread. */
CONDUIT_HIDDEN void RunWindowsPumpMessages(void);

/* Command-processor callbacks (context = the ConduitRunState). */
CONDUIT_HIDDEN int32_t RunWindowsOnTask(void *context, int32_t *errCode, const char *taskName,
                                       AGBool bufferable);
CONDUIT_HIDDEN int32_t RunWindowsOnItem(void *context, int32_t *errCode, int32_t currentItem,
                                       int32_t totalItems, const char *itemName);
CONDUIT_HIDDEN int32_t RunWindowsOnGoodbye(void *context, int32_t *errCode, int32_t goodbyeStatus,
                                          int32_t goodbyeErrorCode, const char *goodbyeMessage);

/* The "Change HotSync Action" dialog; fills duration and action on OK. */
CONDUIT_HIDDEN void RunWindowsConfigure(HotSyncConduitPreferences *preferences);

AG_END_DECLS

#endif /* CORVANE_CONDUIT_RUN_WINDOWS_H */
