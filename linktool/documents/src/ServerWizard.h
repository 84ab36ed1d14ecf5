/*
** Server auto-configuration: the "Add CorvaneLink Server" wizard that adds
** the server a document describes to a handheld profile.
*/
#ifndef CORVANE_DOCUMENTS_SERVERWIZARD_H
#define CORVANE_DOCUMENTS_SERVERWIZARD_H

#include <QByteArray>
#include <QWidget>

#include <cstdint>

#include "docreader/DocumentReader.h"
#include "mal/AGServerConfig.h"

// Runs the wizard for record; *handled becomes 1 once the wizard was shown
// (the user left its first page by Next or Cancel).
void RunAddServerWizard(QWidget *parent, AGServerConfig *record, const char *confirmationCaption,
                        const char *confirmation, int32_t *handled);

// 1 once the wizard has been shown, else 0 (unreadable document, not a
// server description, or an invalid one after its message).
// error tells why the document was not used (DOC_OK for a readable one).
int32_t ApplyServerDocument(QWidget *window, const QByteArray &fileName, DocumentError *error);

// The skip-test choice of page 138, kept for the rest of the program's run.
extern bool skipConnectionTest;

#endif /* CORVANE_DOCUMENTS_SERVERWIZARD_H */
