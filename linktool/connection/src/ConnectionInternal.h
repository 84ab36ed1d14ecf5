// Pieces the connection test's sources share.
#ifndef CORVANE_LINKTOOL_CONNECTIONINTERNAL_H
#define CORVANE_LINKTOOL_CONNECTIONINTERNAL_H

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

#endif
