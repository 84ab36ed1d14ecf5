// The QApplication of a conduit call's child process (see HotSyncGui.h).
#include <QApplication>

#include "HotSyncGui.h"

extern "C" __attribute__((visibility("default"))) void *HotSyncGuiStart(void) {
    static int argc = 1;
    static char name[] = "hotsync";
    static char *argv[] = {name, nullptr};
    return new QApplication(argc, argv);
}

extern "C" __attribute__((visibility("default"))) void HotSyncGuiEnd(void *application) {
    delete static_cast<QApplication *>(application);
}
