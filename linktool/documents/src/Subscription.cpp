/*
** Subscription submission. Everything runs on the interface thread; the
** exchange is driven step by step with the events served between steps,
** so the busy window stays responsive and its Cancel (the quit message)
** stops the exchange.
*/
#include "Subscription.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>

#include "DocumentHandlers.h"
#include "DocumentSupport.h"
#include "connection/ConnectionTest.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDeviceList.h"
#include "desktop/AGPath.h"
#include "desktop/AGSyncCommon.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGDigest.h"
#include "mal/AGNet.h"
#include "mal/AGProtocol.h"

namespace {

// Sends a document to a server as a one-off exchange and reports whether the server accepted it.
// HandleSubscriptionDocument() checks the file and settles the user, then SubmitDocument() claims
// networkBusy, builds the payload, has a server chosen and calls SendSubscriptionPayload(). That
// function runs up to three exchanges, whose callbacks share one Submission: supplyPayload() gives
// out the body and onGoodbye() records the server's answer. The chosen server points into the user
// configuration, which therefore has to live until the exchange is over.
constexpr const char *kCaption = "CorvaneLink Automatic Configuration";
constexpr const char *kChooseUserText =
    "Please choose the user whose account you would like CorvaneLink to configure.";
constexpr const char *kChooseServerText =
    "Please choose which CorvaneLink server you would like to handle this configuration request.";

// The frame of dialogs 121 and 141: text 1094, drop-down 1079, OK, Cancel.
struct ChoiceDialog {
    // A member, not a pointer: the widgets are its children and go with it when the ChoiceDialog
    // leaves scope.
    QDialog dialog;
    QComboBox *list;
    QPushButton *ok;
    ChoiceDialog(QWidget *parent, const char *objectName, const char *text) : dialog(parent) {
        dialog.setObjectName(objectName);
        dialog.setWindowTitle(kCaption);
        auto *layout = new QVBoxLayout(&dialog);
        auto *label = new QLabel(text, &dialog);
        label->setObjectName("1094");
        label->setWordWrap(true);
        label->setMinimumWidth(360);
        layout->addWidget(label);
        list = new QComboBox(&dialog);
        list->setObjectName("1079");
        list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        label->setBuddy(list);
        layout->addWidget(list);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        ok = buttons->button(QDialogButtonBox::Ok);
        ok->setObjectName("1");
        buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        SizeComboDropDown(list);
    }
};

// devices must not be null. Row -1, the index of a drop-down without a selection, counts as not
// real, as does an entry of type AG_DEVICE_NONE.
bool isRealEntry(AGArray *devices, int row) {
    if (row < 0 || row >= AGArrayCount(devices)) return false;
    auto *e = static_cast<AGVazuraRodeDeviceEntry *>(AGArrayElementAt(devices, row));
    return e && e->type != AG_DEVICE_NONE;
}

// What one submission carries between the steps and the callbacks.
struct Submission {
    QByteArray xmlData;  // the XMLDATA body
    // Set once the body has been handed out and never reset, so a repeated exchange does not
    // submit the document again.
    bool sent = false;
    // Follows the latest goodbye, so a later exchange can overturn an earlier one.
    bool confirmed = false;
    // Set by a goodbye with text; if it stays false, the busy window shows string 54 at the end.
    bool messageReceived = false;
    BusyWindow *busy = nullptr;
};

// Returns 1 with a command filled in, or 0 when there is nothing more to send. bytes points into
// xmlData without a copy, so the Submission must stay alive and unchanged during the exchange; it
// is a local of SendSubscriptionPayload() and outlasts the loop there.
int32_t supplyPayload(void *context, int32_t *command, int32_t *length, const uint8_t **bytes) {
    auto *s = static_cast<Submission *>(context);
    if (s->sent) return 0;
    *command = AG_XMLDATA_CMD;
    *length = static_cast<int32_t>(s->xmlData.size());
    *bytes = reinterpret_cast<const uint8_t *>(s->xmlData.constData());
    s->sent = true;
    return 1;
}

// An empty goodbye withdraws a confirmation: "File submitted successfully" in the first exchange
// followed by an empty message in the second leaves confirmed false. The exchange continues in
// either case; the verdict is read after the loop.
int32_t onGoodbye(void *context, int32_t *, int32_t, int32_t, const char *message) {
    auto *s = static_cast<Submission *>(context);
    if (!message || !message[0]) {
        s->confirmed = false;
        return STEP_CONTINUE;
    }
    SetBusyText(s->busy, linkString(52).replace("%s", QString::fromUtf8(message)));
    s->messageReceived = true;
    // The whole text has to match exactly. Any other wording, even a different capital letter, is
    // shown to the user but counts as not confirmed.
    s->confirmed = strcmp(message, "File submitted successfully") == 0 ||
                   strcmp(message, "Subs file submitted successfully") == 0;
    return STEP_CONTINUE;
}

bool validServer(const AGServerConfig *s) { return s && AGServerConfigIsValid(s); }

// A later valid entry replaces an earlier one, and a null or empty list gives null. The result
// still belongs to the list.
AGServerConfig *lastValid(AGArray *list) {
    AGServerConfig *found = nullptr;
    for (int32_t i = 0; list && i < AGArrayCount(list); i++) {
        auto *s = static_cast<AGServerConfig *>(AGArrayElementAt(list, i));
        if (validServer(s)) found = s;
    }
    return found;
}

int32_t countValid(AGArray *list) {
    int32_t n = 0;
    for (int32_t i = 0; list && i < AGArrayCount(list); i++)
        if (validServer(static_cast<AGServerConfig *>(AGArrayElementAt(list, i)))) n++;
    return n;
}

// Clears networkBusy when the submission ends, on every path.
struct BusyGuard {
    ~BusyGuard() { networkBusy.store(0); }
};

}  // namespace

QByteArray XmlDataBody(const uint8_t *payload, int32_t length) {
    // The extra 8 bytes leave room for the length prefix: a payload of 100 bytes starts with a
    // buffer of 108. The body is cut to w->size, the bytes really written.
    AGBufferWriter *w = AGBufferWriterNew(length + 8);
    if (!w) return {};
    AGWriteCompactInt(&w->writer, static_cast<uint32_t>(length));
    AGWriteBytes(&w->writer, payload, length);
    // QByteArray copies the data, so the writer can be freed right after. An empty result stands
    // for failed allocation, and SendSubscriptionPayload() gives up on it.
    QByteArray body(reinterpret_cast<const char *>(w->data), w->size);
    AGBufferWriterFree(w);
    return body;
}

// With no real profile it warns and returns false, with a single entry it takes that one, and
// otherwise it shows the dialog. The devices list belongs to this function and is freed on each
// way out.
bool ChooseHandheldUser(QWidget *window) {
    ChoiceDialog d(DocumentOwner(window), "121", kChooseUserText);
    DeviceComboAdapter adapter(d.list);
    AGArray *devices = BuildDeviceList(adapter.combo(), nullptr);
    int32_t count = devices ? AGArrayCount(devices) : 0;
    // Without a real profile there is nobody to submit for: a list holding
    // only the "Select a device" row counts as empty.
    if (CountRealDevices(devices) == 0) {
        FreeDeviceList(devices);
        LinkMessageBox(DocumentOwner(window), linkString(1063), linkString(1064), LinkButtons::Ok,
                       LinkIcon::Warning);
        return false;
    }
    if (count == 1) {
        // One entry: it becomes the current profile without asking.
        d.list->setCurrentIndex(0);
        bool real = isRealEntry(devices, 0);
        if (real) ApplySelectedDevice(adapter.combo(), devices);
        FreeDeviceList(devices);
        return real;
    }
    d.ok->setEnabled(isRealEntry(devices, d.list->currentIndex()));
    // Picking a row makes that profile current at once, not on OK. The lambda holds references to
    // locals, so devices may be freed only after exec() has returned.
    QObject::connect(d.list, &QComboBox::activated, &d.dialog, [&](int row) {
        ApplySelectedDevice(adapter.combo(), devices);
        d.ok->setEnabled(isRealEntry(devices, row));
    });
    int result = d.dialog.exec();
    FreeDeviceList(devices);
    if (result != QDialog::Accepted) return false;
    // The answer comes from the current profile itself, not from the dialog: OK may be pressed on
    // a preselected row without activated ever firing. The entry returned is freed here, after its
    // type has been read.
    AGVazuraRodeDeviceEntry *current = AGVazuraRodeGetCurrentDevice();
    bool have = current && current->type != AG_DEVICE_NONE;
    AGVazuraRodeDeviceEntryFree(current);
    return have;
}

int32_t ChooseSubmissionServer(QWidget *window, AGUserConfig *config, AGServerConfig **server) {
    *server = nullptr;
    if (!config) return 5;
    // Servers of the device and of the desktop list count together: one in each makes 2, and the
    // user is asked.
    int32_t valid = countValid(config->deviceServers) + countValid(config->desktopServers);
    if (valid == 0) return 5;
    if (valid == 1) {
        *server = lastValid(config->deviceServers);
        // The single valid server is in one of the two lists; the device list is searched first.
        if (!*server) *server = lastValid(config->desktopServers);
        return *server ? 1 : 5;
    }
    ChoiceDialog d(DocumentOwner(window), "141", kChooseServerText);
    AGUserConfigEnumerateState *state = nullptr;
    while (AGServerConfig *s = AGUserConfigEnumerate(config, &state)) {
        if (!validServer(s)) continue;
        QString row = QString::asprintf("%s (%s:%d)", s->friendlyName, s->hostname, s->port);
        // Rows carry the server's uid, so skipped invalid servers do not upset the lookup below. A
        // row reads like "News (example.net:80)"; cutting it at 259 characters affects the display
        // alone.
        d.list->addItem(row.left(259), s->uid);
    }
    d.list->setCurrentIndex(0);
    // The constructor sized the drop-down while it was empty, so it is sized again with the rows
    // in place.
    SizeComboDropDown(d.list);
    if (d.dialog.exec() != QDialog::Accepted) return 2;
    *server = AGUserConfigGetServerByUID(config, d.list->currentData().toInt(), AG_USERCONFIG_FIND);
    return *server ? 1 : 5;
}

int32_t SendSubscriptionPayload(QWidget *window, AGServerConfig *server, AGLocationConfig *location,
                                const uint8_t *payload, int32_t length) {
    Submission s;
    s.xmlData = XmlDataBody(payload, length);
    // The exchange changes serverUri and sendDeviceInfo. Working on a copy leaves the caller's
    // server as it was.
    AGServerConfig *copy = AGServerConfigDup(server);
    if (!copy || s.xmlData.isEmpty()) {
        AGServerConfigFree(copy);
        return 0;
    }
    free(copy->serverUri);
    copy->serverUri = strdup("/sync/sub");
    AGNet net;
    AGNetInit(&net);

    AGCommandProcessor *commands = AGCommandProcessorNew(copy);
    if (!commands) {
        AGServerConfigFree(copy);
        AGNetClose(&net);
        return 0;
    }
    // Both callbacks get the same Submission, which is how the answer of one exchange and the sent
    // mark survive into the next.
    commands->context = &s;
    commands->onGoodbye = onGoodbye;
    AGClientCallbacks callbacks{};
    callbacks.context = &s;
    callbacks.nextExpansionCommand = supplyPayload;
    callbacks.performCommandContext = commands;
    callbacks.performCommand = AGCommandProcessorGetPerformFunc(commands);

    QString text = linkString(57);
    // Each step replaces the first "%s" that is left, the name and then the host, so string 57
    // must hold two of them in that order, besides a "%d" for the port.
    text.replace(text.indexOf("%s"), 2, QString::fromUtf8(copy->friendlyName));
    text.replace(text.indexOf("%s"), 2, QString::fromUtf8(copy->hostname));
    text.replace("%d", QString::number(copy->port));
    // Opened before the loop, because onGoodbye() writes its text into this window.
    s.busy = OpenBusyWindow(DocumentOwner(window), text);

    bool cancelled = false;
    int exchanges = 0;
    do {
        // Each exchange gets a new client, while commands, net and the Submission carry over. If
        // no client can be made, the loop ends and the result rests on what has been confirmed so
        // far.
        AGClientProcessor *client = AGClientProcessorNew(copy, nullptr, location, &callbacks, TRUE, &net);
        if (!client) break;
        copy->sendDeviceInfo = FALSE;
        AGCommandProcessorStart(commands);
        AGClientProcessorSetBufferServerCommands(client, TRUE);
        AGClientProcessorSync(client);
        cancelled = RunClientProcessor(client) == -1;
        AGClientProcessorFree(client);
        exchanges++;
    } while (AGCommandProcessorShouldSyncAgain(commands) && !cancelled && exchanges < 3);

    StopBusyAnimation(s.busy);
    // After Cancel the window closes at once; otherwise it stays up so that the server's message
    // can be read.
    if (!cancelled) {
        if (!s.messageReceived) SetBusyText(s.busy, linkString(54));
        SetBusyCancelText(s.busy, "&Close");
        // Up for at most five seconds, or until Close (the quit message).
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 5000) {
            if (PumpMessages(true)) break;
            QThread::msleep(20);
        }
    }
    // The window goes first, then the command processor, which was created from copy, and then
    // copy and net.
    CloseBusyWindow(s.busy);
    AGCommandProcessorFree(commands);
    AGServerConfigFree(copy);
    AGNetClose(&net);
    return s.confirmed ? 1 : 0;
}

int32_t SubmitDocument(QWidget *window, const QByteArray &fileName, bool envelope) {
    char desktopPath[AG_MAX_PATH] = "";
    GetServerListPaths(desktopPath, nullptr);
    // Without a path config is null. ChooseSubmissionServer() then answers 5 and the failure
    // message appears.
    AGUserConfig *config = desktopPath[0] ? AGReadUserConfigFromDisk(desktopPath) : nullptr;

    int32_t idle = 0;
    // Test and claim are one atomic step: 0 becomes 1 and the submission goes on, while a 1
    // already there makes the call fail and stay unchanged.
    if (!networkBusy.compare_exchange_strong(idle, 1)) {
        // A connection test or another submission uses the network.
        AGUserConfigFree(config);
        LinkMessageBox(DocumentOwner(window), linkString(1073), linkString(1072));
        return 0;
    }
    int32_t result = 0;
    {
        // The guard's block ends before the failure message below, so the network is free again
        // while that box is open.
        BusyGuard guard;
        DocumentError error;
        size_t textLength = 0;
        uint8_t *text = DocumentLoadFile(fileName.constData(), &textLength, &error);
        if (!text) {
            AGUserConfigFree(config);
            networkBusy.store(0);
            ShowDocumentError(fileName, error);
            return 0;
        }
        int32_t payloadLength = 0;
        uint8_t *payload = BuildSubscriptionPayload(reinterpret_cast<const char *>(text), textLength,
                                                    envelope ? 1 : 0, &payloadLength);
        free(text);
        AGLocationConfig *location = nullptr;
        char *locationPath = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
        if (locationPath && locationPath[0]) location = AGReadLocationConfigFromDisk(locationPath);
        free(locationPath);

        AGServerConfig *server = nullptr;
        // Without a payload the user is not asked for a server; 5 leads straight to the failure
        // message.
        int32_t choice = payload ? ChooseSubmissionServer(window, config, &server) : 5;
        // Cancelling counts as handled: 1 is returned and no failure message follows. With 5
        // result stays 0.
        if (choice == 2) {
            result = 1;
        } else if (choice == 1) {
            // The digest has to be in place before the call below, which duplicates the server and
            // sends from the duplicate. config is freed afterwards without being written, so the
            // digest does not reach the file.
            AGMd5(payload, payloadLength, server->nonce);
            result = SendSubscriptionPayload(window, server, location, payload, payloadLength);
        }
        AGLocationConfigFree(location);
        free(payload);
        // Freed after the exchange, because server points into it.
        AGUserConfigFree(config);
    }
    if (result == 0)
        LinkMessageBox(DocumentOwner(window), linkString(58), linkString(59), LinkButtons::Ok,
                       LinkIcon::Warning);
    return result;
}

int32_t HandleSubscriptionDocument(QWidget *window, const QByteArray &fileName) {
    // A document that cannot be used is reported before any choice is asked.
    DocumentError error;
    size_t length = 0;
    uint8_t *probe = DocumentLoadFile(fileName.constData(), &length, &error);
    if (!probe) {
        ShowDocumentError(fileName, error);
        return 0;
    }
    // The bytes are not passed on; SubmitDocument() loads the file again after the user has been
    // chosen.
    free(probe);
    // Cancelling here, or having no profile, counts as handled, so 1 is returned although nothing
    // was sent.
    if (!ChooseHandheldUser(window)) return 1;
    return SubmitDocument(window, fileName, true);
}
