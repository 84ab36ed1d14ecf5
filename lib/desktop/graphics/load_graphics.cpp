/*
** The progress animation frames of a server type, loaded as QImage
** bitmaps. Kept apart from the desktop library so that only programs with
** a user interface link Qt.
**
** As the frames were drawn for the classic 3-D look, the three system
** greys are mapped to the application palette's 3-D colours, and the
** colour of the first pixel becomes transparent.
*/
#include "desktop/AGSyncCommon.h"

#include "desktop/AGPath.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>

#include <cstdio>
#include <cstdlib>

namespace {

QImage *loadFrame(const char *path) {
    QImage source;
    if (!source.load(QString::fromLocal8Bit(path))) return nullptr;
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    bool mapGreys = QGuiApplication::instance() != nullptr;
    QPalette palette = mapGreys ? QGuiApplication::palette() : QPalette();
    const QRgb shadow = qRgb(128, 128, 128), face = qRgb(192, 192, 192), light = qRgb(223, 223, 223);
    const QRgb transparent = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            QRgb p = line[x];
            if (p == transparent) {
                line[x] = qRgba(0, 0, 0, 0);
            } else if (mapGreys && p == shadow) {
                line[x] = palette.color(QPalette::Dark).rgb();
            } else if (mapGreys && p == face) {
                line[x] = palette.color(QPalette::Button).rgb();
            } else if (mapGreys && p == light) {
                line[x] = palette.color(QPalette::Midlight).rgb();
            }
        }
    }
    return new (std::nothrow) QImage(std::move(image));
}

}  // namespace

extern "C" {

AGArray *AGSyncCommonLoadGraphics(void *ignored, const char *serverType) {
    AGArray *bitmaps = AGArrayNew(0, 0);
    if (!bitmaps) return nullptr;
    int32_t n = AGSyncCommonGetIntegerForServerType(serverType, AG_SERVER_TYPE_PROGRESS_FRAME_COUNT);
    if (n <= 0) return bitmaps;
    char *pattern = AGSyncCommonGetStringForServerType(serverType, AG_SERVER_TYPE_PROGRESS_BITMAP_FILENAME);
    // The pattern is used as a format: anything but one integer conversion
    // would read arguments that are not there.
    if (!pattern || !AGSyncCommonIsFramePattern(pattern)) {
        free(pattern);
        return bitmaps;
    }
    for (int32_t i = 0; i < n; ++i) {
        char path[AG_MAX_PATH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int len = snprintf(path, sizeof path, pattern, i);
#pragma GCC diagnostic pop
        QImage *frame = (len > 0 && len < (int)sizeof path) ? loadFrame(path) : nullptr;
        AGArrayAppend(bitmaps, frame);
    }
    free(pattern);
    return bitmaps;
}

void AGSyncCommonFreeGraphics(AGArray *bitmaps) {
    if (!bitmaps) return;
    while (AGArrayCount(bitmaps) > 0) {
        delete static_cast<QImage *>(AGArrayElementAt(bitmaps, 0));
        AGArrayRemoveAt(bitmaps, 0);
    }
    AGArrayFree(bitmaps);
}

}  // extern "C"
