/*
** The main dialog: the HotSync user, its server list, the sync frequency
** and the commands on servers and proxies.
*/
#ifndef CORVANE_LINKTOOL_MAINDIALOG_H
#define CORVANE_LINKTOOL_MAINDIALOG_H

#include <QWidget>

// Runs the main dialog modally (MSG_SHOW_MAIN_DIALOG); returns its result.
int RunMainDialog(QWidget *owner);

#endif /* CORVANE_LINKTOOL_MAINDIALOG_H */
