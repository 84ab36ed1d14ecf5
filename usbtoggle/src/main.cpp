/*
** UsbToggle: keeps the HotSync host on the USB cradle's serial port while
** the cradle is plugged in, and on its previous port otherwise. It lives in
** the tray until Exit, which is unavailable while the port is switched;
** SIGTERM and SIGINT end it too, after putting the host's port back.
*/
#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "ConnectionControl.h"
#include "corvane/CommandLine.h"
#include "PortSwitcher.h"
#include "Priority.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "TrayWindow.h"
#include "UdevDeviceSource.h"

using namespace usbtoggle;

namespace {

// Distinct from 0 (done or already running), 1 (no lock) and 2 (usage), so scripts can tell a
// missing tray apart.
constexpr int kExitNoTray = 3;

// The handler writes to end 1 and the event loop reads from end 0. main() fills the pair before it
// installs the handler.
int signalPipe[2] = {-1, -1};

// A signal handler may call just a few functions; write() is one of them, Qt's are not. The byte
// wakes the notifier in main(), which does the real work.
void onSignal(int) {
    char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// The options, read before any display is opened, so --help and --version
// work anywhere. Returns -1 to go on, else the exit code.
int parseOptions(int argc, char **argv, CradleSettings *settings, bool *noTray) {
    // The options land in locals and are copied over the file's values further down, so an option
    // that was not given cannot overwrite a setting with its default.
    std::string driver, usbId;
    int portIndex = -1;
    CLI::App app("Switches the HotSync host (hotsync listen) to a USB cradle's serial port while the\n"
                 "cradle is plugged in, and back to its own port when the cradle is removed or\n"
                 "UsbToggle ends. Settings file: " + settingsPath().toStdString() + "\n"
                 "(section [cradle]: driver, usb-id, port-index); the options win over it.",
                 "UsbToggle");
    corvane::cli::setUp(app);
    auto *driverOption = app.add_option("--driver", driver,
                                        "part of the kernel driver name of the cradle's serial port (default: visor)")
                             ->type_name("NAME");
    auto *usbIdOption = app.add_option("--usb-id", usbId,
                                       "the cradle's USB vendor:product as lsusb shows it, e.g. 0830:0060; empty: any "
                                       "device of the driver")
                            ->type_name("VVVV:PPPP");
    auto *portOption = app.add_option("--port-index", portIndex,
                                      "which of the driver's ports HotSync uses, from 0 (default -1: the driver's "
                                      "rule, the second for visor)")
                           ->check(CLI::Range(-1, 255))
                           ->type_name("N");
    app.add_flag("--no-tray", *noTray, "run without a tray icon (end it with SIGTERM)");
    if (int code = corvane::cli::parse(app, argc, argv); code >= 0) return code;

    QString error;
    // Read after the command line is parsed, so --help and --version answer even when the settings
    // file is bad.
    if (!readSettingsFile(settingsPath(), settings, &error)) {
        std::fprintf(stderr, "UsbToggle: %s\n", qPrintable(error));
        return corvane::cli::kExitUsage;
    }
    // count() tells "not given" from "given empty": --driver "" clears the file's driver, while
    // leaving the option out keeps it.
    if (driverOption->count() > 0) settings->driverMatch = QString::fromStdString(driver);
    if (usbIdOption->count() > 0 && !usbIdToHardwareId(QString::fromStdString(usbId), &settings->hardwareId))
        return corvane::cli::usageError(app, "--usb-id must look like 0830:0060 (as lsusb shows it)");
    if (portOption->count() > 0) settings->portIndex = portIndex;
    // Checked on the merged result, since file and options can each supply one half. --driver ""
    // with no USB id in either ends here with code 2.
    if (settings->driverMatch.isEmpty() && settings->hardwareId.isEmpty())
        return corvane::cli::usageError(app, "give a driver or a USB id: with neither, every USB serial cable "
                                             "would count as the cradle");
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    CradleSettings settings;
    bool noTray = false;
    if (int code = parseOptions(argc, argv, &settings, &noTray); code >= 0) return code;

    // The result is not needed: without the right to a higher priority the program runs on at the
    // normal one.
    raisePriority();

    // Held on main()'s stack, so the lock lasts until the program ends. Taken before QApplication,
    // so a second start ends without opening a display.
    SingleInstance instance;
    QString error;
    switch (instance.acquire(&error)) {
    case SingleInstance::Result::First:
        break;
    case SingleInstance::Result::AlreadyRunning:
        std::fprintf(stderr, "UsbToggle already runs; its icon is in the system tray.\n");
        return 0;
    case SingleInstance::Result::Failed:
        std::fprintf(stderr, "UsbToggle: %s\n", qPrintable(error));
        return 1;
    }

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("UsbToggle"));
    app.setApplicationVersion(QStringLiteral(CORVANE_VERSION));
    app.setQuitOnLastWindowClosed(false);  // the About box is the only window ever shown
    // Qt can answer this only once a QApplication exists.
    if (!noTray && !QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "UsbToggle needs a system tray (a panel with a notification area, or the "
                             "AppIndicator extension on GNOME); start it in such a session, or use --no-tray.\n");
        return kExitNoTray;
    }

    // Locals are destroyed in reverse order: the window goes before the switcher it holds a
    // reference to.
    UdevDeviceSource devices;
    HostConnectionControl control;
    PortSwitcher switcher(devices, control, settings);
    TrayWindow window(switcher);
    QObject::connect(&window, &TrayWindow::exitRequested, &app, &QApplication::quit);
    if (!noTray) window.showInTray();

    // SIGTERM and SIGINT take Exit's way out, putting the port back first.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] {
            char byte;
            ssize_t ignored = ::read(signalPipe[0], &byte, 1);
            (void)ignored;
            // Runs in the event loop and not in the handler, so Qt may be used. It does not go
            // through command(), which refuses Exit while the port is switched.
            switcher.restore();
            app.quit();
        });
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Lets system calls that a signal interrupts resume where possible instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    // Listening starts before the look at what is present; the other way round, a cradle plugged
    // in between the two would be missed.
    if (devices.start())
        devices.announcePresent();  // a cradle plugged in before the start counts as arriving now
    else
        std::fprintf(stderr, "UsbToggle: no USB device notifications; the HotSync port will not be switched\n");
    int code = app.exec();
    // Covers each return from the event loop, such as a quit by the session. After a signal it is
    // the second call, so restore() has to bear being called twice.
    switcher.restore();
    return code;
}
