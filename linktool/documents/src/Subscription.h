/*
** Subscription submission: the choice of handheld user (dialog 121) and of
** server (dialog 141), and the one-off exchange that sends a document's
** payload as XMLDATA to the server's "/sync/sub".
*/
#ifndef CORVANE_DOCUMENTS_SUBSCRIPTION_H
#define CORVANE_DOCUMENTS_SUBSCRIPTION_H

#include <QByteArray>
#include <QWidget>

#include <cstdint>

#include "mal/AGLocationConfig.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"

// True when a profile is current afterwards and the user did not cancel.
bool ChooseHandheldUser(QWidget *window);

// 1 on success or when the user cancelled the server choice, 0 on failure
// (after its message).
int32_t SubmitDocument(QWidget *window, const QByteArray &fileName, bool envelope);

// 1 chosen (*server points into config), 2 cancelled, 5 no valid server.
int32_t ChooseSubmissionServer(QWidget *window, AGUserConfig *config, AGServerConfig **server);

// 1 when the server confirmed the submission, else 0.
int32_t SendSubscriptionPayload(QWidget *window, AGServerConfig *server, AGLocationConfig *location,
                                const uint8_t *payload, int32_t length);

// The body of the XMLDATA command: the payload's length as a compact
// integer, then the payload.
QByteArray XmlDataBody(const uint8_t *payload, int32_t length);

#endif /* CORVANE_DOCUMENTS_SUBSCRIPTION_H */
