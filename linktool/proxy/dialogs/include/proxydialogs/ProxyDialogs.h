/*
** The proxy settings of CorvaneLink: the Proxy Settings dialog, the Proxy
** Exceptions dialog and the proxy wizard, all editing the desktop's
** location record (AGLocationConfig).
**
** The front ends return 1 (OK / finished), 0 (cancelled) or -1 (switch to
** the other front end); the Exceptions dialog returns LINK_IDOK or
** LINK_IDCANCEL.
*/
#ifndef CORVANE_LINKTOOL_PROXYDIALOGS_H
#define CORVANE_LINKTOOL_PROXYDIALOGS_H

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "mal/AGLocationConfig.h"

// Configure Proxy: the wizard or the dialog by the use-wizards preference;
// OK saves the location record to its file. Returns the dialog result.
int EditProxySettings(QWidget *parent);

// The front ends, on a record the caller owns.
int ShowProxySettingsDialog(QWidget *parent, AGLocationConfig *config);
int ShowProxyExceptionsDialog(QWidget *parent, AGLocationConfig *config);
int RunProxyWizard(QWidget *parent, AGLocationConfig *config);

// The exception list as one text: the entries joined by "; ".
QByteArray ProxyExceptionsText(const AGLocationConfig *config);
// Replaces the exception list with the entries of text: split at newlines,
// blanks, semicolons, commas and tabs, white space and "*" removed, empty
// words dropped. The list is always present afterwards.
void SetProxyExceptionsFromText(AGLocationConfig *config, const QByteArray &text);
// The summary of found settings shown by the wizard's second page.
QString ProxySummaryText(const AGLocationConfig *config);

#endif /* CORVANE_LINKTOOL_PROXYDIALOGS_H */
