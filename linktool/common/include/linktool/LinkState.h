/*
** The process-wide state of CorvaneLink and the events of its hub. All of
** it is touched from the user-interface thread only, except where a field
** says otherwise.
*/
#ifndef CORVANE_LINKTOOL_LINKSTATE_H
#define CORVANE_LINKTOOL_LINKSTATE_H

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>

// The main dialog while it is open, else null. Documents use it as the
// owner of their messages and to ask the dialog to reload.
extern QPointer<QWidget> mainDialogWindow;

// 0 at start; 1 once MSG_CLOSE_PROGRAM arrived. While it is set the server
// dialogs discard their changes instead of saving them.
extern int32_t closingFlag;

// The position of the enabled server in the shown list; -1 at start.
extern int32_t enabledServerIndex;

// Set while a connection test or a subscription submission uses the
// network. Shared with the connection test's worker thread.
extern std::atomic<int32_t> networkBusy;

// Events of the hub (the hidden main window) and of the main dialog, the
// queued counterparts of the program's window messages.
enum LinkEventType : int {
    MSG_SHOW_MAIN_DIALOG = QEvent::User + 0,
    MSG_REFRESH_MAIN_DIALOG = QEvent::User + 1,
    MSG_OPEN_DOCUMENT = QEvent::User + 2,
    MSG_CLOSE_PROGRAM = QEvent::User + 3,
};

// MSG_OPEN_DOCUMENT carries the document text (the whole command line of
// the start that handed it over) and whether the program ends afterwards.
class OpenDocumentEvent : public QEvent {
public:
    OpenDocumentEvent(const QByteArray &document, bool endAfterwards)
        : QEvent(QEvent::Type(MSG_OPEN_DOCUMENT)), document(document), endAfterwards(endAfterwards) {}
    QByteArray document;
    bool endAfterwards;
};

#endif /* CORVANE_LINKTOOL_LINKSTATE_H */
