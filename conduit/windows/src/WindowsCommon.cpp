/*
** Shared plumbing of the conduit's windows: making the application object
** when the host has none, the window clock, the terminal mirror, the
** modal hook, link opening, the message pump and the artwork.
*/
#include "WindowsCommon.h"

#include "SyncWindows.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <mutex>

static void initWindowsResources() { Q_INIT_RESOURCE(windows); }

namespace corvane::windows {

namespace {

std::atomic<int> g_timeScale{0};  // 0: not set, see realMs
std::atomic<bool> g_timeScaleChosen{false};  // a caller chose the clock (tests)
std::mutex g_mirrorLock;
int g_mirrorMode = -1;
FILE *g_mirrorStream = nullptr;
SyncWindowsModalHook g_modalHook = nullptr;
void *g_modalHookData = nullptr;

bool envSet(const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
}

}  // namespace

bool ensureApplication() {
    static bool resourcesReady = false;
    if (!QCoreApplication::instance()) {
        // Nobody made an application: the host is a plain program. Pick a
        // platform that cannot abort the process for want of a display.
        if (!envSet("QT_QPA_PLATFORM")) {
            if (envSet("WAYLAND_DISPLAY")) {
                qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen");
            } else if (envSet("DISPLAY")) {
                qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
            } else {
                qputenv("QT_QPA_PLATFORM", "offscreen");
            }
        }
        static int argc = 1;
        static char arg0[] = "CorvaneSync";
        static char *argv[] = {arg0, nullptr};
        // Lives until the process ends: the host may call again at any time.
        new QApplication(argc, argv);
    }
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return false;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) return false;
    if (!resourcesReady) {
        initWindowsResources();
        resourcesReady = true;
    }
    return true;
}

int realMs(int windowMs) {
    int scale = g_timeScale.load();
    if (scale == 0) {
        // End-to-end tests of whole programs speed the clock up from outside.
        const char *v = std::getenv("CORVANE_WINDOWS_TIME_SCALE");
        long n = v ? std::strtol(v, nullptr, 10) : 1;
        scale = n > 1 && n <= 1000000 ? (int)n : 1;
        int expected = 0;
        g_timeScale.compare_exchange_strong(expected, scale);
        scale = g_timeScale.load();
    }
    int ms = scale > 1 ? windowMs / scale : windowMs;
    return ms < 1 ? 1 : ms;
}

bool haveDisplay() {
    QString name = QGuiApplication::platformName();
    return !(name == QLatin1String("offscreen") || name == QLatin1String("minimal"));
}

bool countdownUnseen() {
    if (haveDisplay() || modalHookInstalled() || g_timeScaleChosen.load()) return false;
    return std::getenv("CORVANE_WINDOWS_TIME_SCALE") == nullptr;
}

bool mirrorEnabled() {
    int mode;
    {
        std::lock_guard<std::mutex> lock(g_mirrorLock);
        mode = g_mirrorMode;
    }
    if (mode >= 0) return mode == 1;
    // Without an application nothing is on screen either.
    return !QGuiApplication::instance() || !haveDisplay();
}

void mirrorLine(const QString &line) {
    QByteArray text = (QStringLiteral("CorvaneLink: ") + line).toUtf8();
    std::lock_guard<std::mutex> lock(g_mirrorLock);
    FILE *out = g_mirrorStream ? g_mirrorStream : stderr;
    std::fprintf(out, "%s\n", text.constData());
    std::fflush(out);
}

bool modalHookInstalled() { return g_modalHook != nullptr; }

void scheduleModalHook(QWidget *dialog, int dialogId) {
    if (!g_modalHook) return;
    SyncWindowsModalHook hook = g_modalHook;
    void *data = g_modalHookData;
    QPointer<QWidget> target(dialog);
    // A zero timer fires inside the modal loop, once the dialog is up.
    QTimer::singleShot(0, dialog, [hook, data, target, dialogId]() {
        if (target) hook(target.data(), dialogId, data);
    });
}

bool openWebLink(const QString &link) {
    QString text = link.trimmed();
    if (text.isEmpty()) return false;
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    if (!ensureApplication()) return false;
    return QDesktopServices::openUrl(url);
}

namespace {

struct BaseUnits {
    int x = 6, y = 13;  // the classic 8-point dialog font
};

const BaseUnits &baseUnits() {
    static BaseUnits units = []() {
        BaseUnits u;
        if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return u;
        QFontMetrics fm(QApplication::font());
        const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        int x = (fm.horizontalAdvance(sample) / 26 + 1) / 2;
        int y = fm.height();
        if (x > 0 && y > 0) {
            u.x = x;
            u.y = y;
        }
        return u;
    }();
    return units;
}

}  // namespace

int dluX(int units) { return units * baseUnits().x / 4; }
int dluY(int units) { return units * baseUnits().y / 8; }

// Read as PNG with the format detection off: a reader that may detect the
// format asks every image-format plug-in first, which loads them all (and
// libjpeg) into the process for images that are known to be PNG.
QPixmap artwork(const char *name) {
    QImageReader reader(QStringLiteral(":/corvane/art/%1.png").arg(QLatin1String(name)), "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

}  // namespace corvane::windows

using namespace corvane::windows;

extern "C" {

void SyncWindowsPumpMessages(void) {
    // Serves the calling thread's events only; a thread without an event
    // dispatcher has nothing waiting and returns at once.
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int32_t SyncWindowsOpenLink(const char *link) {
    if (!link) return 0;
    return openWebLink(QString::fromUtf8(link)) ? 1 : 0;
}

void SyncWindowsSetModalHook(SyncWindowsModalHook hook, void *data) {
    g_modalHook = hook;
    g_modalHookData = data;
}

void SyncWindowsSetTimeScale(int32_t divisor) {
    g_timeScaleChosen.store(true);
    g_timeScale.store(divisor == 0 ? 0 : divisor > 1 ? divisor : 1);
}

void SyncWindowsSetMirror(int32_t mode, FILE *stream) {
    std::lock_guard<std::mutex> lock(g_mirrorLock);
    g_mirrorMode = mode < 0 ? -1 : (mode ? 1 : 0);
    g_mirrorStream = stream;
}

}  // extern "C"
