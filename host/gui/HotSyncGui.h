/*
** The window support of a conduit call (libcorvane_hotsync_gui.so).
**
** hotsync itself links no Qt: a HotSync's host process only runs children
** and writes the log, and loading and binding Qt there would cost every
** HotSync as much again as the child's own start. The child loads this
** module for the entry points that may show windows (OpenConduit,
** ConfigureConduit), before the conduit, and keeps the application object
** until the call has returned.
*/
#ifndef CORVANE_HOTSYNC_GUI_H
#define CORVANE_HOTSYNC_GUI_H

#define HOTSYNC_GUI_MODULE_FILE "libcorvane_hotsync_gui.so"

extern "C" {
// Creates the QApplication; the platform comes from QT_QPA_PLATFORM, which
// the caller sets.
typedef void *(*HotSyncGuiStartFunction)(void);
// Ends the application made by HotSyncGuiStart.
typedef void (*HotSyncGuiEndFunction)(void *application);
}

#endif  // CORVANE_HOTSYNC_GUI_H
