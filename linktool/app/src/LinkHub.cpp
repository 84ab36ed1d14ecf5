// The hub of CorvaneLink.
#include "LinkHub.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include "Activation.h"
#include "CommandLine.h"
#include "documents/Documents.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"
#include "maindialog/MainDialog.h"

namespace {

LinkHub *theHub = nullptr;

void onHandOver(void *, const char *text) {
    if (theHub) theHub->handOver(QByteArray(text));
}

}  // namespace

LinkHub::LinkHub() {
    setObjectName("CorvaneLink Main Window");
    setWindowTitle("CorvaneLink");
    resize(1, 1);
    theHub = this;
}

LinkHub::~LinkHub() {
    if (theHub == this) theHub = nullptr;
    delete notifier;
    IpcServerFree(instanceServer);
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
        break;  // waits hidden for "MAL.Server" conversations
    case LinkCommand::Document:
        QCoreApplication::postEvent(this, new OpenDocumentEvent(commandLine, true));
        break;
    }
}

void LinkHub::handOver(const QByteArray &text) {
    QByteArray token, commandLine;
    DecodeHandOver(text, &token, &commandLine);
    if (mainDialogWindow) RaiseWindowWithToken(mainDialogWindow.data(), token);
    switch (ClassifyCommandLine(commandLine)) {
    case LinkCommand::ShowDialog:
        // A running instance without its dialog (a hidden DDE server, or
        // one handling a document) opens it: the user asked for it.
        if (!mainDialogWindow) {
            if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token);
            QCoreApplication::postEvent(this, new QEvent(QEvent::Type(MSG_SHOW_MAIN_DIALOG)));
        }
        break;
    case LinkCommand::DdeServer:
    case LinkCommand::Document:
        QCoreApplication::postEvent(this, new OpenDocumentEvent(commandLine, false));
        break;
    }
}

bool LinkHub::event(QEvent *e) {
    switch (int(e->type())) {
    case MSG_SHOW_MAIN_DIALOG:
        if (mainDialogWindow) {
            RaiseWindowWithToken(mainDialogWindow.data(), QByteArray());
        } else {
            RunMainDialog(this);
            // Closing the main dialog ends the program.
            LinkPostQuit(0);
        }
        return true;
    case MSG_OPEN_DOCUMENT: {
        auto *document = static_cast<OpenDocumentEvent *>(e);
        HandleDocument(document->document);
        // With the main dialog open the program ends when it closes.
        if (document->endAfterwards && !mainDialogWindow) LinkPostQuit(0);
        return true;
    }
    case MSG_CLOSE_PROGRAM:
        closingFlag = 1;
        LinkPostQuit(0);
        return true;
    default:
        return QWidget::event(e);
    }
}
