// Registration of CorvaneLink's embedded artwork.
#include "linktool/LinkResources.h"

#include <QString>

#include <algorithm>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initLinkArt() { Q_INIT_RESOURCE(linkart); }

void LinkInitResources() {
    static bool done = false;
    if (done) return;
    done = true;
    initLinkArt();
}

QIcon LinkProgramIcon() {
    LinkInitResources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/linktool/program-%1.png").arg(size), QSize(size, size));
    return icon;
}
