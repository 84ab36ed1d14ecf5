/*
** What the server dialogs and the wizard share: the password presentation
** rules, the 16-bit port rule, text conversions and field set-up.
*/
#ifndef CORVANE_LINKTOOL_SERVERSINTERNAL_H
#define CORVANE_LINKTOOL_SERVERSINTERNAL_H

#include <QByteArray>
#include <QLineEdit>
#include <QString>

#include <cstdint>

#include "mal/AGServerConfig.h"

namespace servers {

// Record texts are 8-bit (Latin-1); absent reads as empty.
QString fromRecord(const char *text);
// A new heap copy of text for a record (the record owns it).
char *toRecord(const QString &text);

// What a password field shows on opening: the placeholder for a saved
// digest (hashPassword 1), else the clear password decoded from Base64.
QString passwordFieldText(const AGServerConfig *server);
// Stores the typed text by the record's hashPassword: in state 1 the
// placeholder keeps the digest, empty clears it, anything else is hashed;
// in states 0 and 2 the Base64 text of it, or none when empty.
void storePassword(AGServerConfig *server, const QString &typed);
// Whether the record holds a password (a digest in state 1, else a text).
bool hasPassword(const AGServerConfig *server);

// The decimal value of the leading digits of at most maxChars characters
// of text, kept in 16 bits (70000 gives 4464); 0 when it starts with no
// digit.
int16_t portFromText(const QString &text, int maxChars);
// The port as the user typed it (the 16 bits read as unsigned).
QString portText(int16_t port);

// Field kinds: a masked password field, a digits-only port field, a text
// field; all of them take only characters the 8-bit record texts hold.
void setUpTextField(QLineEdit *field);
void setUpPortField(QLineEdit *field);
void setUpPasswordField(QLineEdit *field);

// The port the wizard's first page tests (80; tests point it elsewhere).
void SetWizardTestPort(int32_t port);
int32_t WizardTestPort();

}  // namespace servers

#endif /* CORVANE_LINKTOOL_SERVERSINTERNAL_H */
