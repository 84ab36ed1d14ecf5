// The hub of CorvaneLink.
#include "LinkHub.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "Activation.h"
#include "CommandLine.h"
#include "documents/Documents.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"
#include "maindialog/MainDialog.h"

namespace {

// Turns hand-overs, signals and the program's own first command line into events posted to one
// hidden widget, whose event() does the work. Hand-overs arrive through a plain callback that
// finds the hub by this pointer; signals arrive through a pipe. Each hand-over that posts an event
// is counted until that event is handled, so the count from stopServing() tells the caller whether
// the event loop must run once more.
LinkHub *theHub = nullptr;
int signalPipe[2] = {-1, -1};

void onHandOver(void *, const char *text) {
    if (theHub) theHub->handOver(QByteArray(text));
}

void onSignal(int) {
    // Only write() is called here because little else is allowed in a signal handler. The pipe
    // does not block: when it is full the byte is dropped, but the unread ones still wake the
    // notifier.
    char byte = 1;
    (void)!write(signalPipe[1], &byte, 1);
}

// The events a hand-over posts, told apart from the program's own.
class HandedOverDocument : public OpenDocumentEvent {
public:
    explicit HandedOverDocument(const QByteArray &document) : OpenDocumentEvent(document, false) {}
};
class HandedOverShow : public QEvent {
public:
    HandedOverShow() : QEvent(QEvent::Type(MSG_SHOW_MAIN_DIALOG)) {}
};

}  // namespace

void LinkTrace(const QByteArray &line) {
    QString path = qEnvironmentVariable("CORVANE_LINK_TRACE");
    if (path.isEmpty()) return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(line + '\n');
}

LinkHub::LinkHub() {
    setObjectName("CorvaneLink Main Window");
    setWindowTitle("CorvaneLink");
    resize(1, 1);
    theHub = this;
}

LinkHub::~LinkHub() {
    if (theHub == this) theHub = nullptr;
    stopServing();
}

int LinkHub::stopServing() {
    // The notifier watches the server's descriptor and its slot uses the server, so it must go
    // first.
    delete notifier;
    notifier = nullptr;
    IpcServerFree(instanceServer);
    instanceServer = nullptr;
    ending = true;
    return pendingHandOvers;
}

void LinkHub::closeOnSignals() {
    // Without a pipe no handler is installed, and the signals keep their former effect.
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Reads until the pipe is empty, so signals that pile up lead to one close event.
        while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::postEvent(this, new QEvent(QEvent::Type(MSG_CLOSE_PROGRAM)));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void LinkHub::handedOverDone() {
    // Quits only after stopServing(): with two hand-overs pending, the first leaves 1 and the loop
    // goes on, the second reaches 0 and ends it. While the dialog is open, its closing ends the
    // program instead.
    if (--pendingHandOvers == 0 && ending && !mainDialogWindow) LinkPostQuit(0);
}

IpcServerCallbacks LinkHub::instanceCallbacks() {
    IpcServerCallbacks callbacks{};
    callbacks.handover = onHandOver;
    return callbacks;
}

void LinkHub::serveInstance(IpcServer *server) {
    instanceServer = server;
    if (!server) return;
    notifier = new QSocketNotifier(IpcServerFd(server), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { IpcServerProcess(instanceServer, 0); });
}

void LinkHub::postFirstEvent(const QByteArray &commandLine) {
    switch (ClassifyCommandLine(commandLine)) {
    case LinkCommand::ShowDialog:
        QCoreApplication::postEvent(this, new QEvent(QEvent::Type(MSG_SHOW_MAIN_DIALOG)));
        break;
    case LinkCommand::DdeServer:
        LinkTrace("dde-server");
        break;  // waits hidden for "MAL.Server" conversations
    case LinkCommand::Document:
        QCoreApplication::postEvent(this, new OpenDocumentEvent(commandLine, true));
        break;
    }
}

void LinkHub::handOver(const QByteArray &text) {
    QByteArray token, commandLine;
    DecodeHandOver(text, &token, &commandLine);
    LinkTrace("handover " + commandLine);
    if (!token.isEmpty()) LinkTrace("activation " + token);
    if (mainDialogWindow) RaiseWindowWithToken(mainDialogWindow.data(), token);
    switch (ClassifyCommandLine(commandLine)) {
    case LinkCommand::ShowDialog:
        // A running instance without its dialog (a hidden DDE server, or
        // one handling a document) opens it: the user asked for it.
        if (!mainDialogWindow) {
            // There is no window to raise yet, so the token waits in the environment for the
            // dialog about to open.
            if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token);
            ++pendingHandOvers;
            QCoreApplication::postEvent(this, new HandedOverShow);
        }
        break;
    case LinkCommand::DdeServer:
    case LinkCommand::Document:
        ++pendingHandOvers;
        // A handed-over "-dde" also goes this way, as document text. These events never set
        // endAfterwards, so the running instance stays up.
        QCoreApplication::postEvent(this, new HandedOverDocument(commandLine));
        break;
    }
}

bool LinkHub::event(QEvent *e) {
    switch (int(e->type())) {
    case MSG_SHOW_MAIN_DIALOG: {
        // Both kinds of show event share one type number; only the class tells a hand-over, which
        // must be counted down, from the program's own event.
        bool handedOver = dynamic_cast<HandedOverShow *>(e) != nullptr;
        if (mainDialogWindow) {
            // Reached when two shows were queued before the dialog opened: the first opens it, the
            // second only raises it.
            RaiseWindowWithToken(mainDialogWindow.data(), QByteArray());
        } else if (!closingFlag) {
            LinkTrace("main-dialog");
            // Returns once the dialog is closed; events posted meanwhile are handled inside this
            // call, so event() must bear being entered again.
            RunMainDialog(this);
            LinkTrace("main-dialog closed");
            // Closing the main dialog ends the program.
            LinkPostQuit(0);
        }
        if (handedOver) handedOverDone();
        return true;
    }
    case MSG_OPEN_DOCUMENT: {
        auto *document = static_cast<OpenDocumentEvent *>(e);
        bool handedOver = dynamic_cast<HandedOverDocument *>(e) != nullptr;
        LinkTrace("document " + document->document);
        HandleDocument(document->document);
        // With the main dialog open the program ends when it closes.
        if (document->endAfterwards && !mainDialogWindow) LinkPostQuit(0);
        if (handedOver) handedOverDone();
        return true;
    }
    case MSG_CLOSE_PROGRAM:
        LinkTrace("close-program");
        // Set before quitting, so that a show event still queued opens no dialog and main() does
        // not run the loop again for pending hand-overs.
        closingFlag = 1;
        LinkPostQuit(0);
        return true;
    default:
        return QWidget::event(e);
    }
}
