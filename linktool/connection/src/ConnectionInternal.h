// Pieces the connection test's sources share.
#ifndef CORVANE_LINKTOOL_CONNECTIONINTERNAL_H
#define CORVANE_LINKTOOL_CONNECTIONINTERNAL_H

#include <QLayout>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>

#include "registry/Registry.h"

// A text value under the product key, "" when the key or value is missing.
std::string ReadProductValue(const char *name);
// "Home"/log.dat, or "" without "Home".
std::string DiagnosticsLogPath();
// Ends a partly written line of the log, so the next text starts a line
// (the diagnostics texts of the edit carry no line end of their own).
void StartDiagnosticsLogLine();
// The network plug-in's notes of one server test: the lines it writes to
// the diagnostics echo with a "*** " mark (the TLS handshake's outcome, why
// a certificate was refused). Between the two calls they are collected, and
// the echo is on even without a log. EndPluginNotes returns them without
// the mark.
void BeginPluginNotes();
QStringList EndPluginNotes();
// The notes of the last server test (see TestServerConnection), and the
// connection test's own note when a secure server could not be tested
// over TLS.
QStringList LastTestNotes();
// The whole text of a diagnostics edit.
QString DiagnosticsText(QWidget *edit);

// Grows a window whose layout holds word-wrapped texts to the height they
// need at its width (a top-level window's minimum size does not account for
// height-for-width, so a larger font would cut them). Call after the
// layout changed: on LayoutRequest, FontChange and Resize.
inline void FitHeightForWidth(QWidget *window) {
    QLayout *layout = window ? window->layout() : nullptr;
    if (!layout || !layout->hasHeightForWidth()) return;
    int need = layout->totalHeightForWidth(window->width());
    if (need > window->height()) window->resize(window->width(), need);
}

#endif
