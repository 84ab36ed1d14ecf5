// Pieces the connection test's sources share.
#ifndef CORVANE_LINKTOOL_CONNECTIONINTERNAL_H
#define CORVANE_LINKTOOL_CONNECTIONINTERNAL_H

#include <QLayout>
#include <QString>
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
