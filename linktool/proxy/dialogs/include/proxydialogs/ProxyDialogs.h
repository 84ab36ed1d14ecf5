/*
** The proxy settings of CorvaneLink: the Proxy Settings dialog, the Proxy
** Exceptions dialog and the proxy wizard.
*/
#ifndef CORVANE_LINKTOOL_PROXYDIALOGS_H
#define CORVANE_LINKTOOL_PROXYDIALOGS_H

#include <QWidget>

// Configure Proxy: the wizard or the dialog by the use-wizards preference;
// OK saves the location record to its file. Returns the dialog result.
int EditProxySettings(QWidget *parent);

#endif /* CORVANE_LINKTOOL_PROXYDIALOGS_H */
