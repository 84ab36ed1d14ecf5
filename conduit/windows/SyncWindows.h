/*
** The conduit's windows: the sync progress window, the server message
** window, the timed message box, the command-processor callbacks that
** drive them, and the "Change HotSync Action" dialog behind
** ConfigureConduit.
**
** The interface is plain C so the run (a C-style record of the conduit)
** can use it directly; the windows themselves are Qt 6 widgets. Every
** function must be called on the thread that created the QApplication
** (the HotSync Manager's calling thread), except SyncWindowsPumpMessages,
** which serves whichever thread calls it. Calls from another thread do
** no harm: progress window calls are ignored, modal windows are not
** shown (their text is still mirrored) and return SYNC_IDCANCEL.
**
** When no QApplication exists yet, the first call that needs one creates
** it. Unless QT_QPA_PLATFORM says otherwise it uses the "offscreen"
** platform when neither DISPLAY nor WAYLAND_DISPLAY is set, and falls
** back to it when the display cannot be reached.
**
** Terminal mirror: when the windows run on the offscreen (or minimal)
** platform nobody can see them, so their content is also written to
** standard error, one line each, prefixed "CorvaneLink: ":
**   "CorvaneLink: [<caption>] <status> | <item> | <count>"  progress line
**       (empty parts left out)
**   "CorvaneLink: message [<caption>]: <visible text>"       message window
**   "CorvaneLink: link: <link>"                              its link
**   "CorvaneLink: closes in 00:14"                           countdowns
**   "CorvaneLink: box [<caption>]: <text>"                   timed box
**   "CorvaneLink: <caption> (14 seconds until dismissed)"    its countdown
** The progress line is written when the caption or status changes; item
** and count changes at most every 200 ms (the latest state is written
** when the gap has passed and events are pumped), except the first and
** the last item of a task, which are always written. Identical
** consecutive lines are written once. SyncWindowsSetMirror overrides where and whether.
**
** Failures are return values; nothing here throws or exits.
*/
#ifndef CORVANE_SYNCWINDOWS_H
#define CORVANE_SYNCWINDOWS_H

#include <stdint.h>
#include <stdio.h>

#include "mal/AGTypes.h"
#include "mal/AGArray.h"
#include "mal/AGServerConfig.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dialog results and ids shared with the callers. */
#define SYNC_IDOK 1
#define SYNC_IDCANCEL 2
#define SYNC_IDYES 6
#define SYNC_IDNO 7
#define SYNC_LINK_CLICKED 28000 /* message window: the link was clicked */
#define SYNC_LINK_BUFFER_SIZE 260

/* Timed message box style: one button set ORed with at most one icon
** (the values of the classic message box styles). */
#define SYNC_MB_OK 0x00
#define SYNC_MB_OKCANCEL 0x01
#define SYNC_MB_YESNO 0x04
#define SYNC_MB_ICONERROR 0x10
#define SYNC_MB_ICONQUESTION 0x20
#define SYNC_MB_ICONWARNING 0x30
#define SYNC_MB_ICONINFORMATION 0x40

/* ---- Progress window ------------------------------------------------ */

typedef struct SyncProgressWindow SyncProgressWindow;

/* Creates and shows the modeless progress window (caption "CorvaneLink",
** no frames, secure picture hidden). cancelFlag points to the run's
** 32-bit cancelRequested: Cancel (button or Escape) sets it to 1 and the
** window stays open. NULL cancelFlag is allowed (Cancel then does
** nothing). Returns NULL when the window cannot be created. */
SyncProgressWindow *SyncProgressCreate(int32_t *cancelFlag);
/* The window itself (a QWidget *), e.g. as the owner of other windows;
** NULL for NULL. */
void *SyncProgressWidget(SyncProgressWindow *window);
/* Stops the animation and destroys the window; NULL is ignored. */
void SyncProgressDestroy(SyncProgressWindow *window);

/* Status line (control 1003); NULL clears it. */
void SyncProgressSetStatus(SyncProgressWindow *window, const char *text);
/* Window title; NULL clears it. */
void SyncProgressSetCaption(SyncProgressWindow *window, const char *text);
/* Item name (control 1010); NULL clears it. */
void SyncProgressSetItem(SyncProgressWindow *window, const char *text);
/* Count text (control 1005) = "%d of %d" filled with (current, total);
** when total > 0 the progress bar (control 1001, 0-100) goes to
** current * 100 / total (clamped to 0-100). */
void SyncProgressSetCount(SyncProgressWindow *window, int32_t current, int32_t total);
/* Shows (shown != 0) or hides the secure-connection picture (1009). */
void SyncProgressShowSecure(SyncProgressWindow *window, int32_t shown);

/* Starts the frame animation in control 1008: frames is an AGArray of
** QImage * as AGSyncCommonLoadGraphics returns it (NULL elements are
** skipped). The images are copied, so the caller may release the array
** at once. Frame 0 is shown at once, then one frame per intervalMs
** (values below 1 mean 250). A NULL or empty array stops the animation. */
void SyncProgressStartAnimation(SyncProgressWindow *window, const AGArray *frames,
                                int32_t intervalMs);
/* Stops the animation and shows the default picture again. */
void SyncProgressStopAnimation(SyncProgressWindow *window);

/* ---- Message window, timed box, message pump ------------------------ */

/* Shows the modal message window (dialog 27101) over owner (may be NULL)
** and returns when it is closed: SYNC_IDOK for OK or when timeoutMs ran
** out (a countdown "%.2d:%.2d" ticks every 500 ms; timeoutMs <= 0 closes
** it at the first tick), SYNC_LINK_CLICKED when the link was clicked.
** With extractLink set and "http://" in message, the text before it is
** shown and the rest is the link. linkOut, when not NULL, is a buffer
** of SYNC_LINK_BUFFER_SIZE bytes that receives the link (at most 259
** characters, terminated), or an empty text when there is none. Clicking the
** link opens it with the desktop's URL opener, only http:// and
** https:// links. Returns SYNC_IDCANCEL when no window can be shown. */
int32_t SyncShowMessage(SyncProgressWindow *owner, const char *message,
                        const char *caption, int32_t extractLink, char *linkOut,
                        int32_t timeoutMs);

/* Shows a message box with text, caption and style (SYNC_MB_*) whose
** title reads "<caption> (<n> seconds until dismissed)", counting down
** each second; when timeoutMs runs out it closes as SYNC_IDOK. Returns
** the button pressed (SYNC_IDOK, SYNC_IDCANCEL, SYNC_IDYES, SYNC_IDNO),
** or SYNC_IDCANCEL when no box can be shown. */
int32_t SyncShowTimedBox(SyncProgressWindow *owner, const char *text, const char *caption,
                         uint32_t style, int32_t timeoutMs);

/* Processes every event waiting for the calling thread, without
** blocking. Safe on any thread and when no QApplication exists. */
void SyncWindowsPumpMessages(void);

/* Opens an http:// or https:// link with the desktop's URL opener (never
** a shell). Returns 1 when handed over, 0 for an empty, other-scheme or
** malformed link or when the opener refused. */
int32_t SyncWindowsOpenLink(const char *link);

/* ---- Command-processor callbacks ----------------------------------- */

/* The context of the three callbacks below. The run keeps one in its run
** state, sets progressWindow when it creates the window and server to the
** server being synchronised (its friendlyName is the caption of goodbye
** messages), and either makes the processor's context point to it or
** calls these functions from its own callbacks with a pointer to it. */
typedef struct SyncWindowsContext {
    SyncProgressWindow *progressWindow;
    const AGServerConfig *server;
} SyncWindowsContext;

/* onTask: when taskName is present, it becomes the status line.
** Returns STEP_CONTINUE (1). context is a SyncWindowsContext *. */
int32_t SyncWindowsOnTask(void *context, int32_t *errCode, const char *taskName,
                          AGBool bufferable);
/* onItem: item text = itemName (empty when absent); count = (current,
** total). Returns STEP_CONTINUE. */
int32_t SyncWindowsOnItem(void *context, int32_t *errCode, int32_t currentItem,
                          int32_t totalItems, const char *itemName);
/* onGoodbye: with a message and a non-zero goodbyeErrorCode, shows the
** adjusted message (SyncWindowsAdjustGoodbye) in the message window over
** the progress window, caption the server's friendlyName, link extracted,
** 15000 ms. A clicked link is opened. Returns STEP_CONTINUE. */
int32_t SyncWindowsOnGoodbye(void *context, int32_t *errCode, int32_t goodbyeStatus,
                             int32_t goodbyeErrorCode, const char *goodbyeMessage);

/* The goodbye text adjustment as a new malloc'd text (NULL for a NULL
** message or out of memory): the message cut to 499 characters, then cut
** before "Check your VazuraRode settings as follows:", or else with
** "Don't delete VazuraRode or dareve though" and all after it replaced by
** "Don't delete CorvaneLink though--it's necessary.)". */
char *SyncWindowsAdjustGoodbye(const char *message);

/* ---- HotSync action dialog ----------------------------------------- */

/* Shows "Change HotSync Action" modally. preferences is the HotSync
** Manager's conduit preferences record: on OK the 32-bit action at offset
** 520 becomes 0 (synchronise) or 6 (do nothing) and the 32-bit duration at
** offset 516 becomes 1 (set as default) or 2 (next synchronisation only);
** Cancel, or a dialog that cannot be shown, leaves it unchanged; on the
** offscreen or minimal platform, where nobody could answer it, it is not
** shown (unless a modal hook is installed) and a mirror line says so. The
** "CorvaneLink" button starts the program named by the string constant
** "Mobile Link Location" as a detached process (nothing when missing).
** NULL preferences: nothing is shown. Always returns 0. */
int32_t SyncConfigureConduit(void *preferences);

/* ---- Seams for tests and hosts ------------------------------------- */

/* Called once for every modal window right after it is shown, with the
** window (a QWidget *) and its dialog id: 27101 message window, 116
** action dialog, 0 timed box. A test closes or answers it from there; a
** NULL hook removes it. */
typedef void (*SyncWindowsModalHook)(void *dialog, int32_t dialogId, void *data);
void SyncWindowsSetModalHook(SyncWindowsModalHook hook, void *data);

/* Speeds up every window clock: timers run divisor times faster in real
** time while the texts still count the full milliseconds. 1 (or a
** negative value) restores real time. Until this is called, or after it
** is called with 0, the environment variable CORVANE_WINDOWS_TIME_SCALE
** (a whole number) gives the divisor, so tests of whole programs need not
** wait out the 15-second countdowns. */
void SyncWindowsSetTimeScale(int32_t divisor);

/* Terminal mirror: mode -1 automatic (on only for offscreen/minimal
** platforms), 0 off, 1 on. stream NULL means stderr. The stream is not
** closed here. */
void SyncWindowsSetMirror(int32_t mode, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_SYNCWINDOWS_H */
