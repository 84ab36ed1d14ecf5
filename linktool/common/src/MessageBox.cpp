/*
** Message boxes, always plain text, with the test seam of MessageBox.h.
*/
#include "linktool/MessageBox.h"

#include <QMessageBox>
#include <QQueue>

#include <cstdio>

namespace {

// State behind the test functions. Fixed answers and hooks share one queue of callables, so they
// are served strictly in the order queued. There is no lock, so keep its use on one thread.
struct Seam {
    bool testMode = false;
    QQueue<std::function<int(const LinkShownBox &)>> answers;
    QList<LinkShownBox> shown;
    int unanswered = 0;
};

// Built on first use, so a caller does not depend on the initialisation order of statics in other
// source files.
Seam &seam() {
    static Seam s;
    return s;
}

// Used both for a test box that finds no queued answer and for a real box that ends without a
// clicked button. The default case covers OkCancel and RetryCancel.
int answerOnClose(LinkButtons buttons) {
    switch (buttons) {
    case LinkButtons::Ok: return LINK_IDOK;
    case LinkButtons::YesNo: return LINK_IDNO;
    default: return LINK_IDCANCEL;
    }
}

int fromStandardButton(int button, LinkButtons buttons) {
    switch (button) {
    case QMessageBox::Ok: return LINK_IDOK;
    case QMessageBox::Cancel: return LINK_IDCANCEL;
    case QMessageBox::Retry: return LINK_IDRETRY;
    case QMessageBox::Yes: return LINK_IDYES;
    case QMessageBox::No: return LINK_IDNO;
    default: return answerOnClose(buttons);
    }
}

}  // namespace

int LinkMessageBox(QWidget *owner, const QString &text, const QString &caption,
                   LinkButtons buttons, LinkIcon icon) {
    Seam &s = seam();
    if (s.testMode) {
        // The answer stays 0 until it is decided below, so a hook sees 0 there.
        LinkShownBox box{text, caption, buttons, icon, owner, 0};
        if (s.answers.isEmpty()) {
            ++s.unanswered;
            box.answer = answerOnClose(buttons);
            std::fprintf(stderr, "unanswered message box [%s]: %s\n", qPrintable(caption),
                         qPrintable(text));
        } else {
            // The entry leaves the queue before it runs. A hook that raises a second box therefore
            // takes the next answer, and that inner box is recorded before this one.
            box.answer = s.answers.dequeue()(box);
        }
        s.shown.append(box);
        return box.answer;
    }

    QMessageBox mb(owner);
    // Without this, Qt's default format guesses, and a text that looks like HTML would be rendered
    // as markup.
    mb.setTextFormat(Qt::PlainText);
    mb.setWindowTitle(caption);
    mb.setText(text);
    switch (icon) {
    case LinkIcon::Information: mb.setIcon(QMessageBox::Information); break;
    case LinkIcon::Warning: mb.setIcon(QMessageBox::Warning); break;
    case LinkIcon::Error: mb.setIcon(QMessageBox::Critical); break;
    case LinkIcon::Question: mb.setIcon(QMessageBox::Question); break;
    case LinkIcon::None: break;
    }
    switch (buttons) {
    case LinkButtons::Ok: mb.setStandardButtons(QMessageBox::Ok); break;
    case LinkButtons::OkCancel:
        mb.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case LinkButtons::YesNo: mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case LinkButtons::RetryCancel:
        mb.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        break;
    }
    mb.exec();
    QAbstractButton *clicked = mb.clickedButton();
    return clicked ? fromStandardButton(mb.standardButton(clicked), buttons) : answerOnClose(buttons);
}

void LinkMessageBoxSetTestMode(bool on) { seam().testMode = on; }
bool LinkMessageBoxTestMode() { return seam().testMode; }

void LinkMessageBoxQueueAnswer(int answer) {
    // Wrapped as a hook that ignores the box and returns the captured number.
    seam().answers.enqueue([answer](const LinkShownBox &) { return answer; });
}

void LinkMessageBoxQueueHook(std::function<int(const LinkShownBox &)> hook) {
    seam().answers.enqueue(std::move(hook));
}

QList<LinkShownBox> LinkMessageBoxShown() { return seam().shown; }
int LinkMessageBoxUnanswered() { return seam().unanswered; }
int LinkMessageBoxPending() { return int(seam().answers.size()); }

// Leaves the test mode as it is. Read the counters first, as checkBoxes() does, since they are
// zero afterwards.
void LinkMessageBoxReset() {
    Seam &s = seam();
    s.answers.clear();
    s.shown.clear();
    s.unanswered = 0;
}
