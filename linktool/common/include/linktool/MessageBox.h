/*
** Every message box of CorvaneLink goes through LinkMessageBox, which shows
** its texts as plain text (host names and other texts from files or
** servers are never read as markup) and gives tests a seam: in test mode
** no box is shown; each box takes the next queued answer and is recorded,
** and a box that finds the queue empty is counted as unanswered (and
** answered as if closed), so a test can fail on it instead of hanging.
*/
#ifndef CORVANE_LINKTOOL_MESSAGEBOX_H
#define CORVANE_LINKTOOL_MESSAGEBOX_H

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

// Dialog results, as the program's dialogs return them.
enum LinkDialogResult : int {
    LINK_IDOK = 1,
    LINK_IDCANCEL = 2,
    LINK_IDRETRY = 4,
    LINK_IDYES = 6,
    LINK_IDNO = 7,
};

enum class LinkButtons { Ok, OkCancel, YesNo, RetryCancel };
enum class LinkIcon { None, Information, Warning, Error, Question };

// Shows a modal box owned by owner (may be null) and returns the button
// pressed as a LinkDialogResult. Closing the box counts as Cancel (No for
// YesNo, OK for Ok).
int LinkMessageBox(QWidget *owner, const QString &text, const QString &caption,
                   LinkButtons buttons = LinkButtons::Ok, LinkIcon icon = LinkIcon::None);

// ---- test seam ----

struct LinkShownBox {
    QString text;
    QString caption;
    LinkButtons buttons;
    LinkIcon icon;
    QWidget *owner;
    int answer;
};

// Test mode on: boxes are not shown but answered from the queue.
void LinkMessageBoxSetTestMode(bool on);
bool LinkMessageBoxTestMode();
// Queues the answer of the next box. With a hook, the hook runs when that
// box comes up (while the caller's dialog is still open) and its return
// value is the answer.
void LinkMessageBoxQueueAnswer(int answer);
void LinkMessageBoxQueueHook(std::function<int(const LinkShownBox &)> hook);
// Every box since the last reset, in order.
QList<LinkShownBox> LinkMessageBoxShown();
// Boxes that found no queued answer since the last reset.
int LinkMessageBoxUnanswered();
// Answers still queued (a test expected a box that never came).
int LinkMessageBoxPending();
// Clears the record, the counter and the queue.
void LinkMessageBoxReset();

#endif /* CORVANE_LINKTOOL_MESSAGEBOX_H */
