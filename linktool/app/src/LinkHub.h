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

    // Ends the hand-overs: later starts become the first instance
    // themselves. Returns the number of hand-overs received but not yet
    // handled; the caller runs the event loop again for them, and the
    // program ends after the last.
    int stopServing();

    // MSG_CLOSE_PROGRAM on SIGTERM, SIGINT and SIGHUP.
    void closeOnSignals();

protected:
    bool event(QEvent *e) override;

private:
    void handedOverDone();

    IpcServer *instanceServer = nullptr;
    QSocketNotifier *notifier = nullptr;
    QSocketNotifier *signalNotifier = nullptr;
    int pendingHandOvers = 0;
    bool ending = false;
};

// Appends a line to the file named by CORVANE_LINK_TRACE (when set): what
// the hub did, for scripts and tests that watch the program from outside.
void LinkTrace(const QByteArray &line);

#endif /* CORVANE_LINKTOOL_LINKHUB_H */
