/*
** Pieces the proxy dialogs and the wizard share.
*/
#ifndef CORVANE_PROXYDIALOGS_INTERNAL_H
#define CORVANE_PROXYDIALOGS_INTERNAL_H

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include "mal/AGLocationConfig.h"

namespace proxydialogs {

// Texts of the dialogs and pages.
inline const char *const kWizardCaption = "Configure Proxy Settings";

// A port as the fields show it: empty when 0 or negative.
QString portText(int port);
// The port a field holds: its decimal value, 0 when empty. -1 when the
// text names no port (beyond 65535), so the caller keeps OK disabled.
int portValue(const QString &text);
// A field for a port called id: digits only, at most 5 characters, as wide
// as a port needs in the current font.
QLineEdit *newPortField(const QString &id, QWidget *parent);
// Replaces *field with a fresh Latin-1 copy of text (absent when empty);
// password fields are wiped before they are freed.
void storeText(char **field, const QString &text, bool secret = false);
// A label whose mnemonic moves the focus to buddy.
QLabel *buddyLabel(const QString &text, QWidget *buddy, QWidget *parent);
// A word-wrapped static text carrying its control id.
QLabel *staticText(const QString &id, const QString &text, QWidget *parent);

}  // namespace proxydialogs

#endif /* CORVANE_PROXYDIALOGS_INTERNAL_H */
