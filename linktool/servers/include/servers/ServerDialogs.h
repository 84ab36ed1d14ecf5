/*
** The windows in which the user enters or changes one server record: the
** expert "Add CorvaneLink Server" dialog, the "Server settings" dialog and
** the four-page add-server wizard.
*/
#ifndef CORVANE_LINKTOOL_SERVERDIALOGS_H
#define CORVANE_LINKTOOL_SERVERDIALOGS_H

#include <QWidget>

#include <cstdint>

#include "mal/AGServerConfig.h"

// The placeholder a password field shows for a saved digest.
#define LINK_PASSWORD_PLACEHOLDER "Zq7!mW#p2Lx+9vRt&4Kc"

// 1 OK (server overwritten with the entered one), 0 Cancel, -1 "Wizard".
int ShowAddServerDialog(QWidget *parent, AGServerConfig *server, const char *serverListPath);
// LINK_IDOK with server changed, or LINK_IDCANCEL.
int ShowServerSettingsDialog(QWidget *parent, AGServerConfig *server);
// 1 finished (server overwritten), 0 cancelled, -1 "Expert".
int RunNewServerWizard(QWidget *parent, AGServerConfig *server, const char *serverListPath);

// Set while the wizard's first page tests a server (the test keeps the
// windows alive, so Next could be pressed again meanwhile).
extern int32_t wizardTestRunning;

#endif /* CORVANE_LINKTOOL_SERVERDIALOGS_H */
