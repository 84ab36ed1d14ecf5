/*
** Tests of the progress frames: loaded in frame order, a missing frame
** kept as a null handle, and no frames without settings or a valid pattern.
*/
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"

#include "desktop_fixture.h"

#include <QColor>
#include <QImage>

namespace {

// Both tests write their settings under this key and then load for "ZezozEr" or for no server
// type, so what they see comes through the fallback to Default.
const std::string kDefaultKey = std::string(AG_PRODUCT_KEY) + "\\Servers\\Default";

// Writes a 4x3 bitmap whose two opposite corners share one colour. Pixel (0, 0) sets the
// transparent colour, and (3, 2) shows that the loader matches by colour and not by position.
void saveFrame(const std::string &path, QRgb corner, QRgb body) {
    QImage img(4, 3, QImage::Format_RGB32);
    img.fill(body);
    img.setPixel(0, 0, corner);
    img.setPixel(3, 2, corner);
    // A fatal assertion in a helper returns from the helper alone; the calling test runs on and
    // fails at its own checks.
    ASSERT_TRUE(img.save(QString::fromStdString(path), "BMP"));
}

TEST_F(DesktopTest, FramesLoadInOrderWithAMissingOneInTheMiddle) {
    std::string frames = dir_ + "/frames";
    makeDir(frames);
    saveFrame(frames + "/frame0.bmp", qRgb(255, 0, 255), qRgb(10, 20, 30));
    saveFrame(frames + "/frame2.bmp", qRgb(255, 0, 255), qRgb(40, 50, 60));
    // The loader puts the frame number in place of %d, so a count of 3 asks for frame0, frame1 and
    // frame2, of which frame1 was not written.
    putText(kDefaultKey.c_str(), "Progress Bitmap Filename", (frames + "/frame%d.bmp").c_str());
    putDword(kDefaultKey.c_str(), "Number of Progress Bitmap Frames", 3);

    AGArray *bitmaps = AGSyncCommonLoadGraphics(nullptr, "ZezozEr");
    ASSERT_NE(bitmaps, nullptr);
    ASSERT_EQ(AGArrayCount(bitmaps), 3);
    auto *f0 = static_cast<QImage *>(AGArrayElementAt(bitmaps, 0));
    auto *f2 = static_cast<QImage *>(AGArrayElementAt(bitmaps, 2));
    ASSERT_NE(f0, nullptr);
    EXPECT_EQ(AGArrayElementAt(bitmaps, 1), nullptr);
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f0->size(), QSize(4, 3));
    EXPECT_EQ(qAlpha(f0->pixel(0, 0)), 0);  // first pixel's colour is transparent
    EXPECT_EQ(qAlpha(f0->pixel(3, 2)), 0);
    // qRgb yields alpha 255, so this comparison also shows that the body stayed opaque.
    EXPECT_EQ(f0->pixel(1, 1), qRgb(10, 20, 30));
    EXPECT_EQ(f2->pixel(1, 1), qRgb(40, 50, 60));
    AGSyncCommonFreeGraphics(bitmaps);
    AGSyncCommonFreeGraphics(nullptr);
}

TEST_F(DesktopTest, NoFramesWithoutSettingsOrAValidPattern) {
    AGArray *bitmaps = AGSyncCommonLoadGraphics(nullptr, "ZezozEr");
    ASSERT_NE(bitmaps, nullptr);
    EXPECT_EQ(AGArrayCount(bitmaps), 0);
    AGSyncCommonFreeGraphics(bitmaps);

    putDword(kDefaultKey.c_str(), "Number of Progress Bitmap Frames", 2);
    bitmaps = AGSyncCommonLoadGraphics(nullptr, nullptr);  // count but no pattern
    EXPECT_EQ(AGArrayCount(bitmaps), 0);
    AGSyncCommonFreeGraphics(bitmaps);

    // A valid pattern takes one integer conversion. These have a text conversion, two integers and
    // none, and each leaves the list empty in spite of the stored count of 2.
    for (const char *bad : {"/x/%s.bmp", "/x/%d-%d.bmp", "/x/plain.bmp"}) {
        putText(kDefaultKey.c_str(), "Progress Bitmap Filename", bad);
        bitmaps = AGSyncCommonLoadGraphics(nullptr, nullptr);
        EXPECT_EQ(AGArrayCount(bitmaps), 0) << bad;
        AGSyncCommonFreeGraphics(bitmaps);
    }
    putText(kDefaultKey.c_str(), "Progress Bitmap Filename", "/x/none%d.bmp");
    bitmaps = AGSyncCommonLoadGraphics(nullptr, nullptr);
    EXPECT_EQ(AGArrayCount(bitmaps), 2);  // files missing: null handles, count kept
    EXPECT_EQ(AGArrayElementAt(bitmaps, 0), nullptr);
    AGSyncCommonFreeGraphics(bitmaps);
}

}  // namespace
