/*
** The diagnostics log of the connection test: "log.dat" in the installation
** directory ("Home"), rewritten by every test. It is a text file with CR LF
** line ends; the transport's request and reply traces reach it through the
** diagnostics echo of the sync library while it is open. It never holds a
** secret: the location dumps show passwords as "<assigned>" and the echo
** masks credentials headers.
*/
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextEdit>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "ConnectionInternal.h"
#include "connection/ConnectionTest.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "mal/AGSyncProcessor.h"

namespace {

std::mutex logLock;
int logFd = -1;        // guarded by logLock
char lastByte = 0;     // last byte written, so "\r\n" is not doubled

void writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Writes text with every bare line feed as CR LF. Caller holds logLock.
void writeConverted(const char *text) {
    if (logFd < 0 || !text) return;
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\n' && lastByte != '\r') out += '\r';
        out += *p;
        lastByte = *p;
    }
    writeAll(logFd, out.data(), out.size());
}

// The network plug-in's notes: echo texts that start a line with "*** "
// (each comes in one piece). A server's reply lines are echoed after a
// ">> " piece, so they never start a line and cannot pose as a note.
// Lock order: switchLock, then the echo's own lock, then notesLock or
// logLock (the sink runs under the echo's lock).
std::mutex switchLock;
bool notesWanted = false;      // guarded by switchLock
bool echoForNotes = false;     // guarded by switchLock: switched on for them
std::mutex notesLock;
bool collecting = false;       // guarded by notesLock
bool echoAtLineStart = true;   // guarded by notesLock
QStringList notes;             // guarded by notesLock
constexpr int kMaxNotes = 8;
constexpr int kMaxNoteLength = 600;

void collectNote(const char *text) {
    std::lock_guard<std::mutex> hold(notesLock);
    size_t length = std::strlen(text);
    if (collecting && echoAtLineStart && std::strncmp(text, "*** ", 4) == 0 && notes.size() < kMaxNotes) {
        QString note = QString::fromUtf8(text + 4, static_cast<qsizetype>(length - 4)).trimmed();
        note.replace('\r', ' ').replace('\n', ' ');
        if (note.size() > kMaxNoteLength) note = note.left(kMaxNoteLength) + "...";
        if (!note.isEmpty()) notes.append(note);
    }
    if (length > 0) echoAtLineStart = text[length - 1] == '\n';
}

void echoSink(void *, const char *text) {
    WriteDiagnosticsLog(text);
    collectNote(text);
}

std::string orNone(const char *text) { return text ? text : "<none>"; }
const char *yesNo(AGBool b) { return b ? "true" : "false"; }

}  // namespace

std::string ReadProductValue(const char *name) {
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, REG_ACCESS_READ, &key) != REG_OK) return {};
    char *text = nullptr;
    std::string value;
    if (RegistryReadText(key, name, AG_REGISTRY_TEXT_MAX, &text) == REG_OK && text) value = text;
    std::free(text);
    RegistryCloseKey(key);
    return value;
}

std::string DiagnosticsLogPath() {
    char *value = AGSyncCommonGetHome();
    std::string home = value ? value : "";
    std::free(value);
    if (home.empty()) return {};
    if (home.back() != '/') home += '/';
    return home + "log.dat";
}

void OpenDiagnosticsLog() {
    {
        std::lock_guard<std::mutex> hold(logLock);
        if (logFd >= 0) return;
        std::string path = DiagnosticsLogPath();
        if (path.empty()) return;
        // The log may hold host names and user names: the user's only. A
        // link planted in its place is not followed.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
        logFd = fd;
        lastByte = 0;

        char stamp[32] = "";
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local);
        std::string header = path + ": " + stamp + "\n\n";
        header += "Current Palm Device Path: " + ReadProductValue(AG_CURRENT_PALM_PATH_VALUE) + "\n";
        header += "Current Palm Device Name: " + ReadProductValue(AG_CURRENT_PALM_NAME_VALUE) + "\n\n";
        writeConverted(header.c_str());
    }
    std::lock_guard<std::mutex> hold(switchLock);
    echoForNotes = false;
    AGSetDiagnosticsEcho(echoSink, nullptr);
}

void CloseDiagnosticsLog() {
    // The echo first: once it returns no trace is on its way into the file.
    {
        std::lock_guard<std::mutex> hold(switchLock);
        if (notesWanted)
            echoForNotes = true;  // off when the notes end
        else
            AGSetDiagnosticsEcho(nullptr, nullptr);
    }
    std::lock_guard<std::mutex> hold(logLock);
    if (logFd < 0) return;
    ::close(logFd);
    logFd = -1;
}

bool DiagnosticsLogOpen() {
    std::lock_guard<std::mutex> hold(logLock);
    return logFd >= 0;
}

void WriteDiagnosticsLog(const char *text) {
    std::lock_guard<std::mutex> hold(logLock);
    writeConverted(text);
}

void StartDiagnosticsLogLine() {
    std::lock_guard<std::mutex> hold(logLock);
    if (lastByte != 0 && lastByte != '\n') writeConverted("\n");
}

void DumpLocationConfig(const char *heading, const AGLocationConfig *config) {
    if (!config) return;
    std::string out = std::string(heading ? heading : "") + "\n" + "source: ";
    if (const char *source = AGLocationConfigSourceName(config->source)) out += source;
    out += "\r\n";
    char number[32];
    out += std::string("using proxy?: ") + yesNo(config->useHttpProxy) + "\n";
    if (config->useHttpProxy) {
        out += "proxy name: " + orNone(config->httpProxyHost) + "\n";
        std::snprintf(number, sizeof number, "port %d\n", static_cast<int>(config->httpProxyPort));
        out += number;
    }
    out += std::string("using authentication?: ") + yesNo(config->useProxyAuthentication) + "\n";
    if (config->useProxyAuthentication) {
        out += "user name: " + orNone(config->proxyUsername) + "\n";
        out += std::string("password: ") + (config->proxyPassword ? "<assigned>" : "<none>") + "\n";
    }
    out += std::string("using socks?: ") + yesNo(config->useSocksProxy) + "\n";
    if (config->useSocksProxy) {
        out += "socks name: " + orNone(config->socksProxyHost) + "\n";
        std::snprintf(number, sizeof number, "port: %d\n", static_cast<int>(config->socksProxyPort));
        out += number;
    }
    out += "secure name: " + orNone(config->secureProxyHost) + "\n";
    std::snprintf(number, sizeof number, "secure port: %d\n", static_cast<int>(config->secureProxyPort));
    out += number;
    out += "autoconfig proxy URL: " + orNone(config->autoConfigUrl) + "\n";
    out += "\r\n";
    WriteDiagnosticsLog(out.c_str());
}

QString DiagnosticsText(QWidget *edit) {
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit)) return plain->toPlainText();
    if (auto *rich = qobject_cast<QTextEdit *>(edit)) return rich->toPlainText();
    if (auto *line = qobject_cast<QLineEdit *>(edit)) return line->text();
    return {};
}

void CopyDiagnosticsToClipboard(QWidget *edit) {
    if (!edit) return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->clear();
    clipboard->setText(DiagnosticsText(edit));
}

void BeginPluginNotes() {
    std::lock_guard<std::mutex> hold(switchLock);
    {
        std::lock_guard<std::mutex> holdNotes(notesLock);
        notes.clear();
        collecting = true;
        echoAtLineStart = true;
    }
    notesWanted = true;
    if (!AGDiagnosticsEchoEnabled()) {
        echoForNotes = true;
        AGSetDiagnosticsEcho(echoSink, nullptr);
    }
}

QStringList EndPluginNotes() {
    std::lock_guard<std::mutex> hold(switchLock);
    notesWanted = false;
    if (echoForNotes && !DiagnosticsLogOpen()) AGSetDiagnosticsEcho(nullptr, nullptr);
    echoForNotes = false;
    std::lock_guard<std::mutex> holdNotes(notesLock);
    collecting = false;
    QStringList result;
    result.swap(notes);
    return result;
}
