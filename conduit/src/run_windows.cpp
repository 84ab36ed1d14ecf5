/*
** The run's windows, mapped onto the windows library (conduit/windows).
**
** A build without the windows library gets a text stand-in: no windows,
** every message the user should see written to standard error, the action
** dialog answering Cancel. It keeps the conduit usable in a terminal.
*/
#include "run_windows.h"

#include <cstdio>

namespace {

// A non-null progress "window" for the text stand-in.
int g_textProgress;

}  // namespace

extern "C" {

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
    std::fprintf(stderr, "CorvaneSync: [%s] %s\n", caption ? caption : "", message ? message : "");
    if (linkOut) linkOut[0] = '\0';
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

int32_t RunWindowsOnItem(void *context, int32_t *errCode, int32_t currentItem, int32_t totalItems,
                         const char *itemName) {
    return STEP_CONTINUE;
}

int32_t RunWindowsOnGoodbye(void *context, int32_t *errCode, int32_t goodbyeStatus,
                            int32_t goodbyeErrorCode, const char *goodbyeMessage) {
    if (goodbyeMessage && goodbyeErrorCode != 0)
        std::fprintf(stderr, "CorvaneSync: %s\n", goodbyeMessage);
    return STEP_CONTINUE;
}

void RunWindowsConfigure(HotSyncConduitPreferences *preferences) {}

}  // extern "C"
