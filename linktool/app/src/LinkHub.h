/*
** The hub of CorvaneLink: a hidden window, never shown, that opens the main
** dialog, receives the documents of the command line and of second starts,
** and ends the program. Its events (LinkState.h) are posted, so each runs
** from the event loop, as the program's window messages do.
*/
#ifndef CORVANE_LINKTOOL_LINKHUB_H
#define CORVANE_LINKTOOL_LINKHUB_H

#include <QByteArray>
#include <QWidget>

#include "ipc/LocalIpc.h"

// The single-instance endpoint.
#define LINK_INSTANCE_NAME "CorvaneLink Semaphore"

class QSocketNotifier;

class LinkHub : public QWidget {
    Q_OBJECT
public:
    LinkHub();
    ~LinkHub() override;

    // Serves hand-overs of second starts through server (taken over).
    void serveInstance(IpcServer *server);
    // The callbacks the single-instance server is created with.
    static IpcServerCallbacks instanceCallbacks();

    // Posts the first event for a command line of this (first) instance.
    void postFirstEvent(const QByteArray &commandLine);
    // What a second start's hand-over asks for.
    void handOver(const QByteArray &text);

protected:
    bool event(QEvent *e) override;

private:
    IpcServer *instanceServer = nullptr;
    QSocketNotifier *notifier = nullptr;
};

#endif /* CORVANE_LINKTOOL_LINKHUB_H */
