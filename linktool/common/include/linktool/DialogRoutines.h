/*
** The routines the dialogs of CorvaneLink share: tooltips, OK enabled when
** filled, combo drop-down sizing, the password length check, the
** duplicate-server message, and the message pump that lets a network
** operation run on the user-interface thread while the windows stay alive
** and the busy window's Cancel can stop it.
**
** The "quit message" of the program is modelled here: LinkPostQuit asks the
** running event loop to end; a PumpMessages in progress sees it first.
*/
#ifndef CORVANE_LINKTOOL_DIALOGROUTINES_H
#define CORVANE_LINKTOOL_DIALOGROUTINES_H

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QPair>
#include <QPushButton>
#include <QWidget>

#include <cstdint>

typedef struct AGClientProcessor AGClientProcessor;

// Longest password a user may type.
constexpr int kMaxPasswordLength = 14;

// Attaches tooltips to the dialog's controls: pairs of (control object
// name, string id). Tips show also while the dialog is inactive.
void AddTooltips(QWidget *dialog, const QList<QPair<QString, int32_t>> &pairs);

// Enables okButton only while every field holds text, now and on every
// change of any of them.
void EnableOkWhenFilled(QPushButton *okButton, const QList<QLineEdit *> &fields);

// Makes the drop-down list of combo tall enough for max(4, items + 2) rows.
void SizeComboDropDown(QComboBox *combo);

// 0 when text has at most 14 characters; else warns ("Password too long")
// over dialog and returns 1.
int32_t CheckPasswordLength(QWidget *dialog, const QString &text);

// The "Duplicate server" warning over window.
void ShowDuplicateServerMessage(QWidget *window);

// Asks the program's event loop to end with code (the quit message).
void LinkPostQuit(int code = 0);

// Drops a quit message that no PumpMessages took (a busy window's Cancel
// pressed just as its operation ended), so that it does not end the
// program. Called when the operation behind a busy window is over.
void LinkDropPendingQuit();

// Serves every pending event of the calling thread. Returns 1 when a quit
// message was met (it is consumed when keepQuit is set, else posted again
// for the outer loop), 0 when the queue ran empty.
int32_t PumpMessages(bool keepQuit);

// Drives processor with AGClientProcessorProcess and PumpMessages(true) in
// turn while it returns 1; returns its last result, or -1 when a quit
// message arrived (the busy window's Cancel).
int32_t RunClientProcessor(AGClientProcessor *processor);

#endif /* CORVANE_LINKTOOL_DIALOGROUTINES_H */
