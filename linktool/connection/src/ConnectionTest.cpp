/*
** The connection test. A server test is one MAL ping exchange through a
** given location record. The "Test" button's test runs on a worker thread:
** it reads the saved location record, detects the browsers' proxy
** settings (default browser first, then the other one first), tries the
** two detected sets in turn and saves the one that reached the server.
** Every change of a window is queued to the interface thread in the order
** the worker makes it; the worker signals its end through testFinished.
*/
#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ConnectionInternal.h"
#include "connection/ConnectionTest.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGNetPlugin.h"
#include "desktop/AGSyncCommon.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGMsg.h"
#include "mal/AGNet.h"
#include "proxy/BrowserProxy.h"

std::atomic<int32_t> testFinished{1};
std::atomic<int32_t> testResult{0};
std::atomic<int32_t> lastTestErrorCode{0};

namespace {

std::atomic<int32_t> runningWorkers{0};

std::mutex notesLock;
QStringList lastNotes;  // guarded by notesLock

void setLastTestNotes(const QStringList &notes) {
    std::lock_guard<std::mutex> hold(notesLock);
    lastNotes = notes;
}

const char kNoSecureLayer[] =
    "The server asks for a secure connection, but no network plug-in for secure connections is in use "
    "(\"Security DLL\"): it was tested without TLS, as the next HotSync would reach it.";

// The transport's status when the SOCKS proxy refused the request.
constexpr int32_t kSocksRefused = 5476;

bool onInterfaceThread() {
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs fn on the interface thread: at once when already there, else queued
// behind everything queued before it (blocking: and waits for it).
void onInterface(std::function<void()> fn, bool blocking = false) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return;
    if (onInterfaceThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn),
                              blocking ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

// Inserts text at the end of the edit, as plain text.
void insertAtEnd(QWidget *edit, QString text) {
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit)) {
        QTextCursor cursor = plain->textCursor();
        cursor.movePosition(QTextCursor::End);
        plain->setTextCursor(cursor);
        plain->insertPlainText(text);
    } else if (auto *rich = qobject_cast<QTextEdit *>(edit)) {
        QTextCursor cursor = rich->textCursor();
        cursor.movePosition(QTextCursor::End);
        rich->setTextCursor(cursor);
        rich->insertPlainText(text);
    } else if (auto *line = qobject_cast<QLineEdit *>(edit)) {
        line->end(false);
        line->insert(text);
    }
}

void logf(const char *format, const char *text, int number = 0) {
    char line[1024];
    std::snprintf(line, sizeof line, format, text, number);
    WriteDiagnosticsLog(line);
}

void appendDiagnostics(const QPointer<QWidget> &target, const QString &text) {
    WriteDiagnosticsLog(text.toLatin1().constData());
    onInterface([target, text] {
        if (!target) return;
        if (QWidget *edit = target->findChild<QWidget *>("1117")) insertAtEnd(edit, text);
    });
}

// The notes of the last server test, each on a line of its own.
void appendNotes(const QPointer<QWidget> &target) {
    for (const QString &note : LastTestNotes()) appendDiagnostics(target, "\r\n" + note);
}

// The status text of the last server test, after "\r\n", when it has one.
void appendErrorText(const QPointer<QWidget> &target) {
    const char *text = AGGetMsg(lastTestErrorCode.load());
    if (text && *text) appendDiagnostics(target, "\r\n" + QString::fromLatin1(text));
}

char *stringConstant(int32_t index) {
    return static_cast<char *>(AGSyncCommonGetStringConstant(index, FALSE));
}

// What a detection found out beyond the record, under its dump.
void logNotes(const BrowserProxyNotes &notes) {
    if (char *text = BrowserProxyNotesText(&notes)) {
        WriteDiagnosticsLog(text);
        WriteDiagnosticsLog("\r\n");
        std::free(text);
    }
}

// After a failed trial: the status text, and when a SOCKS proxy refused
// the SOCKS 4 request, what the user can do about it.
void appendFailure(const QPointer<QWidget> &target, const AGLocationConfig *settings,
                   const BrowserProxyNotes &notes) {
    appendErrorText(target);
    appendNotes(target);
    if (lastTestErrorCode.load() == kSocksRefused && settings && settings->useSocksProxy) {
        QString advice = QString::fromLatin1(BrowserProxySocksRefusedText(&notes));
        while (advice.endsWith('\n') || advice.endsWith('\r')) advice.chop(1);
        appendDiagnostics(target, "\r\n" + advice);
    }
}

int32_t tryConnectionSettings(const QPointer<QWidget> &target, AGServerConfig *server,
                              AGLocationConfig *current, AGLocationConfig *browser,
                              AGLocationConfig *alternate, const BrowserProxyNotes &browserNotes,
                              const BrowserProxyNotes &alternateNotes) {
    DumpLocationConfig("--- current configuration ---", current);
    DumpLocationConfig("--- browser configuration ---", browser);
    logNotes(browserNotes);
    DumpLocationConfig("--- alternate browser configuration ---", alternate);
    logNotes(alternateNotes);

    int32_t result = 0;
    appendDiagnostics(target, "Trying browser settings...");
    if (TestServerConnection(server, browser)) {
        appendNotes(target);
        appendDiagnostics(target, "\r\nContacted server.");
        result = 3;
    } else {
        appendFailure(target, browser, browserNotes);
        appendDiagnostics(target, "\r\nFailed to contact server.");
        appendDiagnostics(target, "\r\nTrying alternate browser settings...");
        if (TestServerConnection(server, alternate)) {
            appendNotes(target);
            appendDiagnostics(target, "\r\nContacted server.");
            result = 4;
        } else {
            appendFailure(target, alternate, alternateNotes);
            appendDiagnostics(target, "\r\nFailed to contact server.");
            appendDiagnostics(target, "\r\nNo connection found.");
            // For the user to send to support; queued behind the texts.
            onInterface([target] {
                if (target) CopyDiagnosticsToClipboard(target->findChild<QWidget *>("1117"));
            });
        }
    }
    testResult = result;
    return result;
}

void runTestEngine(const QPointer<QWidget> &target, AGServerConfig *server) {
    char *path = stringConstant(AG_LOCATION_CONFIGURATION);
    if (path && !*path) {
        std::free(path);
        path = nullptr;
    }
    logf("configuration path = %s\n", path ? path : "");
    AGLocationConfig *current = path ? AGReadLocationConfigFromDisk(path) : nullptr;
    if (!current) current = AGLocationConfigNew();

    // Network plug-ins and their files are found relative to it.
    char *extension = stringConstant(AG_EXTENSION_DLL_PATH);
    std::string previousDirectory;
    bool changedDirectory = false;
    if (extension && *extension) {
        char buffer[PATH_MAX];
        if (getcwd(buffer, sizeof buffer)) {
            previousDirectory = buffer;
            changedDirectory = chdir(extension) == 0;
        }
    }
    std::free(extension);

    AGLocationConfig *browser = AGLocationConfigNew();
    AGLocationConfig *alternate = AGLocationConfigNew();
    BrowserProxyNotes browserNotes, alternateNotes;
    std::memset(&browserNotes, 0, sizeof browserNotes);
    std::memset(&alternateNotes, 0, sizeof alternateNotes);
    if (browser) DetectBrowserProxySettingsWithNotes(browser, FALSE, &browserNotes);
    if (alternate) DetectBrowserProxySettingsWithNotes(alternate, TRUE, &alternateNotes);

    int32_t result = 0;
    int32_t idle = 0;
    if (!current || !browser || !alternate) {
        testResult = 0;
    } else if (!networkBusy.compare_exchange_strong(idle, 1)) {
        // Another test or a subscription uses the network: refused.
        testResult = 0;
        onInterface(
            [target] {
                LinkMessageBox(target, linkString(1079), linkString(1078), LinkButtons::Ok, LinkIcon::Warning);
            },
            true);
    } else {
        result = tryConnectionSettings(target, server, current, browser, alternate, browserNotes,
                                       alternateNotes);
        networkBusy = 0;
    }

    if (path && result == 3) AGWriteLocationConfigToDisk(path, browser);
    if (path && result == 4) AGWriteLocationConfigToDisk(path, alternate);

    AGLocationConfigFree(current);
    AGLocationConfigFree(browser);
    AGLocationConfigFree(alternate);
    std::free(path);
    if (changedDirectory && chdir(previousDirectory.c_str()) != 0) {
        // The directory went away meanwhile; nothing relies on it.
    }
}

void runConnectionTest(const QPointer<QWidget> &target, AGServerConfig *server) {
    OpenDiagnosticsLog();
    runTestEngine(target, server);
    // Closed before the end is signalled, so a test started right after
    // this one opens (and empties) a log of its own.
    CloseDiagnosticsLog();
    testFinished = 1;
}

}  // namespace

AGServerConfig *PingServer(const char *hostname, int32_t port, AGLocationConfig *location) {
    if (!hostname || !*hostname || port <= 0) return nullptr;
    // Server records hold 16-bit ports.
    int16_t stored = static_cast<int16_t>(static_cast<uint16_t>(port));
    if (stored <= 0) return nullptr;
    AGServerConfig *server = AGServerConfigNew();
    if (!server) return nullptr;
    server->hostname = strdup(hostname);
    server->port = stored;
    if (!server->hostname || !TestServerConnection(server, location)) {
        AGServerConfigFree(server);
        return nullptr;
    }
    return server;
}

int32_t TestServerConnection(AGServerConfig *server, AGLocationConfig *location) {
    if (!server) return 0;
    setLastTestNotes({});
    StartDiagnosticsLogLine();
    logf("Ready to test CorvaneLink server: %s, port %d\n", server->hostname ? server->hostname : "",
         static_cast<int>(server->port));
    // The network the next HotSync uses: the plug-in of "Security DLL"
    // (TLS for a secure server) when it is installed, else the built-in
    // layer.
    AGNetPlugin plugin;
    char *problem = nullptr;
    AGNetPluginBind(&plugin, &problem);
    if (problem) {
        problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
        logf("%s; using the built-in network layer.\n", problem);
        std::free(problem);
    }
    AGNet *net = AGNetPluginOpenNetwork(&plugin);
    if (!net) {
        lastTestErrorCode = 0;
        WriteDiagnosticsLog("Could not initialize networking library.\n\n--------\n\n");
        return 0;
    }
    WriteDiagnosticsLog("Initialized networking library.\n");
    QStringList notes;
    if (server->secureConnection && !plugin.loaded) {
        notes.append(QString::fromLatin1(kNoSecureLayer));
        logf("%s\n", kNoSecureLayer);
    }

    int32_t result = STEP_ERROR;
    int32_t errorCode = 0;
    AGCommandProcessor *commands = AGCommandProcessorNew(server);
    auto *callbacks = static_cast<AGClientCallbacks *>(std::calloc(1, sizeof(AGClientCallbacks)));
    AGClientProcessor *client = nullptr;
    if (commands && callbacks) {
        AGCommandProcessorStart(commands);
        callbacks->performCommandContext = commands;
        callbacks->performCommand = AGCommandProcessorGetPerformFunc(commands);
        client = AGClientProcessorNew(server, nullptr, location, callbacks, TRUE, net);
    }
    BeginPluginNotes();
    if (client) {
        AGClientProcessorSetBufferServerCommands(client, TRUE);
        AGClientProcessorPing(client);
        // As the conduit does: the hook after the exchange started and
        // before its first step, and again once its transport is gone.
        if (plugin.loaded)
            plugin.preSyncHook(net, server, location, &client->transport, server->secureConnection);
        result = RunClientProcessor(client);
        errorCode = client->errorCode;
    }
    lastTestErrorCode = errorCode;
    AGClientProcessorFree(client);
    if (client && plugin.loaded) plugin.postSyncHook(net, server, location, nullptr, server->secureConnection);
    AGCommandProcessorFree(commands);
    std::free(callbacks);
    AGNetPluginCloseNetwork(&plugin, net);
    notes.append(EndPluginNotes());
    setLastTestNotes(notes);
    WriteDiagnosticsLog("Closed networking library.\n");
    WriteDiagnosticsLog("\n--------\n\n");
    // Only an exchange that ended normally is a success: an error, a
    // cancel (-1) or a result the processor passed through are not.
    return result == STEP_DONE ? 1 : 0;
}

void StartConnectionTest(QWidget *target, AGServerConfig *server) {
    QPointer<QWidget> guarded(target);
    testFinished = 0;
    testResult = 0;
    ++runningWorkers;
    std::thread([guarded, server] {
        runConnectionTest(guarded, server);
        --runningWorkers;
    }).detach();
}

void RunConnectionTest(QWidget *target, AGServerConfig *server) {
    testFinished = 0;
    testResult = 0;
    runConnectionTest(QPointer<QWidget>(target), server);
}

bool ConnectionTestRunning() { return runningWorkers.load() > 0; }

QStringList LastTestNotes() {
    std::lock_guard<std::mutex> hold(notesLock);
    return lastNotes;
}

void AppendDiagnostics(QWidget *target, const QString &text) {
    appendDiagnostics(QPointer<QWidget>(target), text);
}
