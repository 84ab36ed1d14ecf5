/*
** The run's windows, mapped onto the windows library (conduit/windows).
**
** A build without the windows library gets a text stand-in: no windows,
** every message the user should see written to standard error, the action
** dialog answering Cancel. It keeps the conduit usable in a terminal.
*/
#include "run_windows.h"

#include <cstdio>
#include <new>

#ifdef CONDUIT_HAVE_SYNC_WINDOWS

#include "SyncWindows.h"

namespace {

// The run's handle of the progress window: the window and the context of
// the window-side command-processor callbacks.
struct RunProgress {
    SyncProgressWindow *window;
    // Lives inside the record, so a pointer to it handed to a callback is valid only until
    // RunWindowsDestroyProgress.
    SyncWindowsContext context;
};

// The run holds a RunProgress behind its opaque pointer, not the library's window, so a handle
// must be unwrapped before it reaches the library.
RunProgress *progressOf(void *window) { return static_cast<RunProgress *>(window); }

// A null handle stays null, so calls made without a progress window still reach the library, with
// a null window.
SyncProgressWindow *windowOf(void *window) { return window ? progressOf(window)->window : nullptr; }

// The callbacks' context, pointed at the server being synchronised.
SyncWindowsContext *contextOf(void *runState) {
    ConduitRunState *state = static_cast<ConduitRunState *>(runState);
    // A null result makes the three callbacks answer STEP_CONTINUE, so a run without a progress
    // window carries on.
    if (state == nullptr || state->progressWindow == nullptr) return nullptr;
    RunProgress *progress = progressOf(state->progressWindow);
    // Copied on every callback because the context starts with a null server and currentServer may
    // change between calls; a copy made once would go stale.
    progress->context.server = state->currentServer;
    return &progress->context;
}

}  // namespace

extern "C" {

// Returns null with nothing left allocated if either the record or the window cannot be made.
void *RunWindowsCreateProgress(void *module, int32_t *cancelFlag) {
    // The nothrow form reports failed allocation as null instead of letting an exception cross the
    // C interface.
    RunProgress *progress = new (std::nothrow) RunProgress{nullptr, {nullptr, nullptr}};
    if (progress == nullptr) return nullptr;
    progress->window = SyncProgressCreate(cancelFlag);
    if (progress->window == nullptr) {
        delete progress;
        return nullptr;
    }
    progress->context.progressWindow = progress->window;
    return progress;
}

// Frees the record together with its callback context. contextOf checks progressWindow only for
// null, so a run state must not keep this handle for later callbacks.
void RunWindowsDestroyProgress(void *window) {
    if (window == nullptr) return;
    // The window goes first, as the only pointer to it here is in the record freed next.
    SyncProgressDestroy(progressOf(window)->window);
    delete progressOf(window);
}

void RunWindowsSetStatus(void *window, const char *text) { SyncProgressSetStatus(windowOf(window), text); }

void RunWindowsSetCaption(void *window, const char *text) { SyncProgressSetCaption(windowOf(window), text); }

void RunWindowsShowSecurePicture(void *window, int32_t show) {
    SyncProgressShowSecure(windowOf(window), show);
}

void RunWindowsSetFrames(void *window, AGArray *frames, int32_t intervalMs) {
    // The null test must come first, as it keeps AGArrayCount from being called on a null array.
    // An empty array stops the animation just as null does; one frame is enough to start it.
    if (frames != nullptr && AGArrayCount(frames) > 0)
        SyncProgressStartAnimation(windowOf(window), frames, intervalMs);
    else
        SyncProgressStopAnimation(windowOf(window));
}

// The owner is a handle from RunWindowsCreateProgress or null, since windowOf unwraps it; a native
// window handle would be misread.
int32_t RunWindowsShowMessage(void *module, void *owner, const char *message, const char *caption,
                              int32_t extractLink, char *linkOut, int32_t timeMs) {
    return SyncShowMessage(windowOf(owner), message, caption, extractLink, linkOut, timeMs);
}

int32_t RunWindowsShowTimedBox(void *owner, const char *text, const char *caption, int32_t style,
                               int32_t timeMs) {
    return SyncShowTimedBox(windowOf(owner), text, caption, (uint32_t)style, timeMs);
}

void RunWindowsPumpMessages(void) { SyncWindowsPumpMessages(); }

// The context is the run state, which contextOf turns into the library's own context type.
int32_t RunWindowsOnTask(void *context, int32_t *errCode, const char *taskName, AGBool bufferable) {
    SyncWindowsContext *windows = contextOf(context);
    return windows ? SyncWindowsOnTask(windows, errCode, taskName, bufferable) : STEP_CONTINUE;
}

int32_t RunWindowsOnItem(void *context, int32_t *errCode, int32_t currentItem, int32_t totalItems,
                         const char *itemName) {
    SyncWindowsContext *windows = contextOf(context);
    return windows ? SyncWindowsOnItem(windows, errCode, currentItem, totalItems, itemName)
                   : STEP_CONTINUE;
}

int32_t RunWindowsOnGoodbye(void *context, int32_t *errCode, int32_t goodbyeStatus,
                            int32_t goodbyeErrorCode, const char *goodbyeMessage) {
    SyncWindowsContext *windows = contextOf(context);
    return windows ? SyncWindowsOnGoodbye(windows, errCode, goodbyeStatus, goodbyeErrorCode,
                                          goodbyeMessage)
                   : STEP_CONTINUE;
}

void RunWindowsConfigure(HotSyncConduitPreferences *preferences) { SyncConfigureConduit(preferences); }

}  // extern "C"

#else  // no windows library: the text stand-in

namespace {

// A non-null progress "window" for the text stand-in.
int g_textProgress;

}  // namespace

extern "C" {

// Null would mean failure, so the address of a static serves as the handle. Nothing is allocated,
// which is why destroying it does nothing, and cancelFlag is never set here.
void *RunWindowsCreateProgress(void *module, int32_t *cancelFlag) { return &g_textProgress; }

void RunWindowsDestroyProgress(void *window) {}

void RunWindowsSetStatus(void *window, const char *text) {
    if (text) std::fprintf(stderr, "CorvaneSync: %s\n", text);
}

void RunWindowsSetCaption(void *window, const char *text) {}

void RunWindowsShowSecurePicture(void *window, int32_t show) {}

void RunWindowsSetFrames(void *window, AGArray *frames, int32_t intervalMs) {}

int32_t RunWindowsShowMessage(void *module, void *owner, const char *message, const char *caption,
                              int32_t extractLink, char *linkOut, int32_t timeMs) {
    // Null strings are replaced by empty ones because %s needs a valid pointer: a null caption
    // with the message "Done" prints "CorvaneSync: [] Done".
    std::fprintf(stderr, "CorvaneSync: [%s] %s\n", caption ? caption : "", message ? message : "");
    // Leaves an empty string so the caller does not read an uninitialised buffer as a link.
    if (linkOut) linkOut[0] = '\0';
    // Answers at once without waiting for timeMs, and never with RUN_WINDOWS_LINK_CLICKED.
    return 1;
}

int32_t RunWindowsShowTimedBox(void *owner, const char *text, const char *caption, int32_t style,
                               int32_t timeMs) {
    std::fprintf(stderr, "CorvaneSync: [%s] %s\n", caption ? caption : "", text ? text : "");
    return 1;
}

void RunWindowsPumpMessages(void) {}

int32_t RunWindowsOnTask(void *context, int32_t *errCode, const char *taskName, AGBool bufferable) {
    if (taskName) std::fprintf(stderr, "CorvaneSync: %s\n", taskName);
    return STEP_CONTINUE;
}

// Items print nothing; only task names and status texts show progress in the terminal.
int32_t RunWindowsOnItem(void *context, int32_t *errCode, int32_t currentItem, int32_t totalItems,
                         const char *itemName) {
    return STEP_CONTINUE;
}

int32_t RunWindowsOnGoodbye(void *context, int32_t *errCode, int32_t goodbyeStatus,
                            int32_t goodbyeErrorCode, const char *goodbyeMessage) {
    // Only a goodbye with an error code is shown: code 0 with a message prints nothing, code 5
    // with the same message prints it.
    if (goodbyeMessage && goodbyeErrorCode != 0)
        std::fprintf(stderr, "CorvaneSync: %s\n", goodbyeMessage);
    return STEP_CONTINUE;
}

// Leaves the preferences untouched, so the values the caller put there stand.
void RunWindowsConfigure(HotSyncConduitPreferences *preferences) {}

}  // extern "C"

#endif  // CONDUIT_HAVE_SYNC_WINDOWS
