/*
** The handlers behind the "MAL.Server" conversations and the command-line
** hand-over: each takes the parent window (may be null) and the document's
** file name, runs its dialogs to completion and returns 1 when the document
** was handled (the conversation's acknowledgement is then positive).
*/
#ifndef CORVANE_DOCUMENTS_HANDLERS_H
#define CORVANE_DOCUMENTS_HANDLERS_H

#include <QByteArray>
#include <QWidget>

#include <cstdint>

// ".crv": server auto-configuration, else a subscription without envelope.
int32_t HandleServerDocument(QWidget *window, const QByteArray &fileName);
// ".sub" / ".subs": choice of handheld user, then the enveloped submission.
int32_t HandleSubscriptionDocument(QWidget *window, const QByteArray &fileName);

// Which handler a file name goes to, by its extension (case-insensitive).
enum class DocumentKind { Server, Subscription, Other };
DocumentKind DocumentKindOf(const QByteArray &fileName);

#endif /* CORVANE_DOCUMENTS_HANDLERS_H */
