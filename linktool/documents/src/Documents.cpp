/*
** The "MAL.Server" endpoint: conversations on the topics "XML" (also when
** none is named) and "Subscription" whose execute requests carry a document
** file name, and the dispatch of a document by its extension.
**
** The endpoint runs on the hub's event loop: its descriptor is watched by a
** socket notifier. A handler runs its dialogs inside the execute callback;
** their nested event loops keep serving the endpoint, so further
** conversations are answered meanwhile (the one in its handler waits).
*/
#include "documents/Documents.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "DocumentHandlers.h"
#include "ipc/LocalIpc.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"

namespace {

constexpr const char *kApplication = "MAL.Server";
constexpr const char *kTopicXml = "XML";
constexpr const char *kTopicSubscription = "Subscription";

IpcServer *server = nullptr;
QSocketNotifier *notifier = nullptr;

// The conversation's kind rides in the per-conversation pointer.
enum Kind : intptr_t { KindXml = 1, KindSubscription = 2 };

int32_t onInitiate(void *, const char *application, char *topic, void **conversation) {
    // Names compare as the system's atoms do: without regard to case.
    if (application[0] && strcasecmp(application, kApplication) != 0) return 0;
    Kind kind;
    if (topic[0] == 0 || strcasecmp(topic, kTopicXml) == 0) {
        kind = KindXml;
        snprintf(topic, IPC_NAME_MAX + 1, "%s", kTopicXml);
    } else if (strcasecmp(topic, kTopicSubscription) == 0) {
        kind = KindSubscription;
        snprintf(topic, IPC_NAME_MAX + 1, "%s", kTopicSubscription);
    } else {
        return 0;
    }
    *conversation = reinterpret_cast<void *>(static_cast<intptr_t>(kind));
    return 1;
}

uint16_t onExecute(void *, void *conversation, const char *, const char *command) {
    bool endAfterwards = command[0] == '*';
    QByteArray fileName(endAfterwards ? command + 1 : command);
    int32_t handled;
    if (reinterpret_cast<intptr_t>(conversation) == KindSubscription)
        handled = HandleSubscriptionDocument(mainDialogWindow.data(), fileName);
    else
        handled = HandleServerDocument(mainDialogWindow.data(), fileName);
    // The quit message is seen by the event loop only after this callback
    // has returned and the acknowledgement has gone out.
    if (endAfterwards) LinkPostQuit(0);
    return handled == 1 ? IPC_ACK_POSITIVE : 0;
}

}  // namespace

DocumentKind DocumentKindOf(const QByteArray &fileName) {
    // The extension starts at the last dot of the last path component.
    int slash = fileName.lastIndexOf('/');
    int dot = fileName.lastIndexOf('.');
    if (dot <= slash) return DocumentKind::Other;
    QByteArray ext = fileName.mid(dot).toLower();
    if (ext == ".crv") return DocumentKind::Server;
    if (ext == ".subs") return DocumentKind::Subscription;
    if (ext == ".sub") return DocumentKind::Subscription;
    return DocumentKind::Other;
}

bool StartDocumentServers(QObject *hub) {
    if (server) return true;
    IpcServerCallbacks callbacks{};
    callbacks.initiate = onInitiate;
    callbacks.execute = onExecute;
    int32_t error = 0;
    server = IpcServerNew(kApplication, &callbacks, &error);
    if (!server) {
        fprintf(stderr,
                "CorvaneLink: cannot serve \"%s\" (error %d): another CorvaneLink may be "
                "serving it, or the runtime directory is unsafe; close the other instance "
                "or check the runtime directory's permissions.\n",
                kApplication, error);
        return false;
    }
    notifier = new QSocketNotifier(IpcServerFd(server), QSocketNotifier::Read, hub);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        if (server) IpcServerProcess(server, 0);
    });
    return true;
}

void StopDocumentServers() {
    delete notifier;
    notifier = nullptr;
    IpcServerFree(server);
    server = nullptr;
}

void HandleDocument(const QByteArray &document) {
    switch (DocumentKindOf(document)) {
    case DocumentKind::Server:
        HandleServerDocument(mainDialogWindow.data(), document);
        break;
    case DocumentKind::Subscription:
        HandleSubscriptionDocument(mainDialogWindow.data(), document);
        break;
    case DocumentKind::Other:
        break;
    }
}
