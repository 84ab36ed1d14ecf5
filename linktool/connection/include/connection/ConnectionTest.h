/*
** The connection test: a MAL ping of one server through given proxy
** settings, the "Test" button's test on a worker thread that tries the
** browsers' settings in turn and saves the ones that work, the test
** dialog, the busy window shown around network work on the interface
** thread, and the diagnostics log "log.dat" in "Home".
*/
#ifndef CORVANE_LINKTOOL_CONNECTIONTEST_H
#define CORVANE_LINKTOOL_CONNECTIONTEST_H

#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>

#include "mal/AGLocationConfig.h"
#include "mal/AGServerConfig.h"

// State shared with the worker thread (one test at a time).
extern std::atomic<int32_t> testFinished;
extern std::atomic<int32_t> testResult;        // 0 failed, 3 browser, 4 alternate settings
extern std::atomic<int32_t> lastTestErrorCode;

// A new server record holding what the server sent during a ping of
// hostname:port through location (may be null), or null when the host is
// empty, the port not positive, or the test failed. The caller frees it.
AGServerConfig *PingServer(const char *hostname, int32_t port, AGLocationConfig *location);
// 1 when a ping exchange with server through location succeeded, else 0.
int32_t TestServerConnection(AGServerConfig *server, AGLocationConfig *location);

// Starts the connection test of server on a worker thread; its progress
// goes into the target window's diagnostics edit (object name "1117").
void StartConnectionTest(QWidget *target, AGServerConfig *server);
// The "Test Connection" dialog: LINK_IDOK after a successful test,
// LINK_IDCANCEL when closed after a failure. server stays the caller's.
int ShowConnectionTestDialog(QWidget *parent, AGServerConfig *server);

// Writes text to the diagnostics log when it is open (any thread).
void WriteDiagnosticsLog(const char *text);
// Appends text to the target's edit 1117 (queued to the interface thread,
// in order) and writes it to the log.
void AppendDiagnostics(QWidget *target, const QString &text);

// The worker's body: opens the log, runs the test engine on target and
// server, closes the log, sets testFinished. StartConnectionTest runs it on
// a thread of its own; called directly on the interface thread it runs in
// place (windows are changed at once, a quit message cancels the trial).
void RunConnectionTest(QWidget *target, AGServerConfig *server);
// Whether a connection test worker is still running.
bool ConnectionTestRunning();

// The diagnostics log "log.dat" in "Home": created (or emptied) readable by
// the user only, with its header; the transport's traces go into it while
// it is open. Opening an open log does nothing; without "Home" no log is
// opened. Any thread.
void OpenDiagnosticsLog();
void CloseDiagnosticsLog();
bool DiagnosticsLogOpen();
// Writes the location record under heading to the log; passwords show as
// "<assigned>".
void DumpLocationConfig(const char *heading, const AGLocationConfig *config);
// Puts the whole text of the edit (a QPlainTextEdit, QTextEdit or
// QLineEdit) on the clipboard as plain text. Interface thread.
void CopyDiagnosticsToClipboard(QWidget *edit);

// The busy window (dialog 119) around an operation on the interface thread.
struct BusyWindow;
BusyWindow *OpenBusyWindow(QWidget *owner, const QString &text);
void SetBusyText(BusyWindow *window, const QString &text);
void SetBusyCancelText(BusyWindow *window, const QString &text);
void StopBusyAnimation(BusyWindow *window);
void CloseBusyWindow(BusyWindow *window);
// OpenBusyWindow with the animation chosen by the caller instead of by the
// Ctrl key: bouncing, or the 90-degree turns.
BusyWindow *OpenBusyWindowWithMode(QWidget *owner, const QString &text, bool bouncing);
// The window itself (object name "119"), and the current angle in degrees.
QWidget *BusyWindowWidget(BusyWindow *window);
int BusyWindowAngle(BusyWindow *window);

#endif /* CORVANE_LINKTOOL_CONNECTIONTEST_H */
