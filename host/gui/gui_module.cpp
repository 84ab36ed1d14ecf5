// The QApplication of a conduit call's child process (see HotSyncGui.h).
#include <QApplication>
#include <QFontDatabase>

#include <new>
#include <system_error>
#include <thread>

#include "HotSyncGui.h"

namespace {

int g_argc = 1;
char g_name[] = "hotsync";
char *g_argv[] = {g_name, nullptr};

struct GuiApplication {
    QApplication application{g_argc, g_argv};
    std::thread fonts;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void *HotSyncGuiStart(void) {
    auto *gui = new GuiApplication;
    // Filling the font database (fontconfig reads its configuration and the
    // font list) takes several milliseconds. It runs beside the loading and
    // start of the conduit instead of inside the making of its first window,
    // which waits for it on the database's lock if it comes first.
    try {
        gui->fonts = std::thread([] { QFontDatabase::families(); });
    } catch (const std::system_error &) {
        // No thread: the first window fills the database itself.
    }
    return gui;
}

extern "C" __attribute__((visibility("default"))) void HotSyncGuiEnd(void *application) {
    auto *gui = static_cast<GuiApplication *>(application);
    if (gui == nullptr) return;
    if (gui->fonts.joinable()) gui->fonts.join();
    delete gui;
}
