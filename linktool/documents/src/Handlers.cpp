// First version: the handlers refuse every document (negative
// acknowledgement); the auto-configuration wizard and the submission follow.
#include "DocumentHandlers.h"

int32_t HandleServerDocument(QWidget *, const QByteArray &) { return 0; }
int32_t HandleSubscriptionDocument(QWidget *, const QByteArray &) { return 0; }
