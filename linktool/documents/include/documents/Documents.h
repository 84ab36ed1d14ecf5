/*
** Documents from web sites: the "MAL.Server" conversations over the local
** IPC and the documents they or a command line hand over (server
** auto-configuration ".crv", subscriptions ".sub"/".subs").
*/
#ifndef CORVANE_LINKTOOL_DOCUMENTS_H
#define CORVANE_LINKTOOL_DOCUMENTS_H

#include <QByteArray>
#include <QObject>

// Starts serving "MAL.Server" on the hub's event loop; false when the
// endpoint cannot be served (the program then ends with an error code).
bool StartDocumentServers(QObject *hub);
void StopDocumentServers();

// Handles a document handed over on a command line (MSG_OPEN_DOCUMENT):
// dispatch by extension; anything else (such as "-dde") is ignored.
void HandleDocument(const QByteArray &document);

#endif /* CORVANE_LINKTOOL_DOCUMENTS_H */
