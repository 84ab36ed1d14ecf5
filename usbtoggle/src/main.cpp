/*
** UsbToggle: keeps the HotSync host on the USB cradle's serial port while
** the cradle is plugged in, and on its previous port otherwise. It lives in
** the tray until Exit, which is unavailable while the port is switched;
** SIGTERM and SIGINT end it too, after putting the host's port back.
*/
#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "ConnectionControl.h"
#include "PortSwitcher.h"
#include "Priority.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "TrayWindow.h"
#include "UdevDeviceSource.h"

using namespace usbtoggle;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNoTray = 3;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// The options, read before any display is opened, so --help and --version
// work anywhere. Returns -1 to go on, else the exit code.
int parseOptions(const QStringList &arguments, CradleSettings *settings, bool *noTray) {
    QCoreApplication::setApplicationName(QStringLiteral("UsbToggle"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Switches the HotSync host (hotsync listen) to a USB cradle's serial port while the cradle\n"
        "is plugged in, and back to its own port when the cradle is removed or UsbToggle ends.\n"
        "Settings file: %1 (section [cradle]: driver, usb-id, port-index).")
                                         .arg(settingsPath()));
    QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and end."));
    QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version and end."));
    QCommandLineOption driver(QStringLiteral("driver"),
                              QStringLiteral("Part of the kernel driver name of the cradle's serial port (default: visor)."),
                              QStringLiteral("name"));
    QCommandLineOption usbId(QStringLiteral("usb-id"),
                             QStringLiteral("The cradle's USB vendor:product as lsusb shows it, e.g. 0830:0060; empty: any device of the driver."),
                             QStringLiteral("vvvv:pppp"));
    QCommandLineOption portIndex(QStringLiteral("port-index"),
                                 QStringLiteral("Which of the driver's ports HotSync uses, from 0 (default: the driver's rule, the second for visor)."),
                                 QStringLiteral("n"));
    QCommandLineOption withoutTray(QStringLiteral("no-tray"),
                                   QStringLiteral("Run without a tray icon (end it with SIGTERM)."));
    parser.addOptions({help, version, driver, usbId, portIndex, withoutTray});
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "UsbToggle: %s\nTry 'UsbToggle --help'.\n", qPrintable(parser.errorText()));
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("UsbToggle"))), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("UsbToggle %s\n", CORVANE_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "UsbToggle: unexpected argument '%s'\nTry 'UsbToggle --help'.\n",
                     qPrintable(parser.positionalArguments().first()));
        return kExitUsage;
    }
    QString error;
    if (!readSettingsFile(settingsPath(), settings, &error)) {
        std::fprintf(stderr, "UsbToggle: %s\n", qPrintable(error));
        return kExitUsage;
    }
    if (parser.isSet(driver)) settings->driverMatch = parser.value(driver);
    if (parser.isSet(usbId) && !usbIdToHardwareId(parser.value(usbId), &settings->hardwareId)) {
        std::fprintf(stderr, "UsbToggle: --usb-id must look like 0830:0060 (as lsusb shows it)\n");
        return kExitUsage;
    }
    if (parser.isSet(portIndex)) {
        bool ok = false;
        settings->portIndex = parser.value(portIndex).toInt(&ok);
        if (!ok || settings->portIndex < -1) {
            std::fprintf(stderr, "UsbToggle: --port-index must be -1 (the driver's rule) or 0 and up\n");
            return kExitUsage;
        }
    }
    if (settings->driverMatch.isEmpty() && settings->hardwareId.isEmpty()) {
        std::fprintf(stderr, "UsbToggle: give a driver or a USB id: with neither, every USB serial cable "
                             "would count as the cradle\n");
        return kExitUsage;
    }
    *noTray = parser.isSet(withoutTray);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    CradleSettings settings;
    bool noTray = false;
    if (int code = parseOptions(arguments, &settings, &noTray); code >= 0) return code;

    raisePriority();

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
    if (!noTray && !QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "UsbToggle needs a system tray (a panel with a notification area, or the "
                             "AppIndicator extension on GNOME); start it in such a session, or use --no-tray.\n");
        return kExitNoTray;
    }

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
            switcher.restore();
            app.quit();
        });
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    if (devices.start())
        devices.announcePresent();  // a cradle plugged in before the start counts as arriving now
    else
        std::fprintf(stderr, "UsbToggle: no USB device notifications; the HotSync port will not be switched\n");
    int code = app.exec();
    switcher.restore();
    return code;
}
