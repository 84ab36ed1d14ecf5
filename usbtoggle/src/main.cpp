/*
** UsbToggle: keeps the HotSync host on the USB cradle's serial port while
** the cradle is plugged in, and on its previous port otherwise. It lives in
** the tray until Exit, which is unavailable while the port is switched.
*/
#include <QApplication>

#include <cstdio>

#include "ConnectionControl.h"
#include "corvane/CommandLine.h"
#include "PortSwitcher.h"
#include "Priority.h"
#include "SingleInstance.h"
#include "TrayWindow.h"
#include "UdevDeviceSource.h"

using namespace usbtoggle;

int main(int argc, char **argv) {
    CLI::App cli("The HotSync port switcher: while the USB cradle is plugged in, the HotSync\n"
                 "host (hotsync listen) listens on the cradle's serial port, and on its\n"
                 "previous port otherwise. Lives in the system tray; one per user.",
                 "UsbToggle");
    corvane::cli::setUp(cli);
    cli.allow_extras();  // Qt's own options (-platform, -style) go on to QApplication
    if (int code = corvane::cli::parse(cli, argc, argv); code >= 0) return code;

    raisePriority();

    SingleInstance instance;
    QString error;
    switch (instance.acquire(&error)) {
    case SingleInstance::Result::First:
        break;
    case SingleInstance::Result::AlreadyRunning:
        return 0;
    case SingleInstance::Result::Failed:
        std::fprintf(stderr, "UsbToggle: %s\n", qPrintable(error));
        return 1;
    }

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("UsbToggle"));
    app.setQuitOnLastWindowClosed(false);  // the About box is the only window ever shown

    UdevDeviceSource devices;
    HostConnectionControl control;
    PortSwitcher switcher(devices, control);
    TrayWindow window(switcher);
    QObject::connect(&window, &TrayWindow::exitRequested, &app, &QApplication::quit);
    window.showInTray();

    if (!devices.start())
        std::fprintf(stderr, "UsbToggle: no USB device notifications; the HotSync port will not be switched\n");
    return app.exec();
}
