/*
** The progress window: its texts, the count and bar, Cancel raising the
** run's flag, the secure picture, the frame animation, the onTask and
** onItem callbacks and the progress lines of the terminal mirror.
*/
#include "windows_fixture.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace {

// Gives each test an open progress window whose cancel flag is cancel_.
class SyncWindowsProgress : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        // The window keeps the address of cancel_ and writes to it later, so the flag must live as
        // long as the window does.
        window_ = SyncProgressCreate(&cancel_);
        ASSERT_NE(window_, nullptr);
        widget_ = static_cast<QWidget *>(SyncProgressWidget(window_));
        ASSERT_NE(widget_, nullptr);
    }
    void TearDown() override {
        // The window goes first, while the mirror file it writes to is still open; the base class
        // closes that file.
        SyncProgressDestroy(window_);
        WindowsTest::TearDown();
    }
    // Controls are found by object name, which is a number. A missing control would give a null
    // pointer here, so the ids must match those of the window.
    QString text(const char *id) { return child<QLabel>(widget_, id)->text(); }
    int bar() { return child<QProgressBar>(widget_, "1001")->value(); }
    // The test frames are filled with one colour each, so a single pixel tells which one is
    // showing. The picture must be at least 3 pixels wide and high.
    QRgb framePixel() {
        return child<QLabel>(widget_, "1008")->pixmap().toImage().pixel(2, 2);
    }

    // Raised to 1 by the window; a test that checks it more than once sets it back to 0 itself.
    int32_t cancel_ = 0;
    SyncProgressWindow *window_ = nullptr;
    QWidget *widget_ = nullptr;
};

TEST_F(SyncWindowsProgress, OpensWithItsControlsAndTexts) {
    EXPECT_TRUE(widget_->isVisible());
    EXPECT_FALSE(widget_->isModal());
    EXPECT_EQ(widget_->windowTitle(), "CorvaneLink");
    for (const char *id : {"1011", "1003", "1010", "1009", "1008", "1005"}) {
        EXPECT_NE(child<QLabel>(widget_, id), nullptr) << id;
    }
    auto *cancel = child<QPushButton>(widget_, "2");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "&Cancel");
    EXPECT_TRUE(cancel->isDefault());
    // The secure picture exists from the start but stays hidden until SyncProgressShowSecure asks
    // for it.
    EXPECT_FALSE(child<QLabel>(widget_, "1009")->isVisible());
    EXPECT_FALSE(child<QLabel>(widget_, "1011")->pixmap().isNull());
    auto *progress = child<QProgressBar>(widget_, "1001");
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);

    SyncProgressSetStatus(window_, "Establishing connection to network...");
    SyncProgressSetCaption(window_, "Syncing to 'mal.example'");
    SyncProgressSetItem(window_, "Headlines");
    EXPECT_EQ(text("1003"), "Establishing connection to network...");
    EXPECT_EQ(widget_->windowTitle(), "Syncing to 'mal.example'");
    EXPECT_EQ(text("1010"), "Headlines");
    // A null item clears the text. A null task name, by contrast, leaves the status as it was.
    SyncProgressSetItem(window_, nullptr);
    EXPECT_EQ(text("1010"), "");

    // Another thread may not touch the widgets: its calls are dropped.
    std::thread other([this]() {
        SyncProgressSetStatus(window_, "from elsewhere");
        SyncWindowsContext ctx{window_, nullptr};
        int32_t err = 0;
        // The callback still returns 1 from the other thread, so a dropped update does not stop
        // the exchange.
        EXPECT_EQ(SyncWindowsOnItem(&ctx, &err, 1, 2, "x"), 1);
    });
    // Joined before the texts are read, so both calls are over by then and the old texts prove
    // that they changed nothing.
    other.join();
    EXPECT_EQ(text("1003"), "Establishing connection to network...");
    EXPECT_EQ(text("1010"), "");
}

TEST_F(SyncWindowsProgress, CountTextAndBar) {
    // The bar shows current * 100 / total, rounded down: 1 of 3 gives 33. A total of zero or less
    // leaves the bar alone, and 7 of 5 stops at 100. The last row needs a product wider than 32
    // bits, or it would overflow.
    struct Case {
        int32_t current, total;
        const char *text;
        int bar;  // -1: unchanged
    } cases[] = {
        {1, 3, "1 of 3", 33}, {3, 0, "3 of 0", -1}, {2, 4, "2 of 4", 50}, {4, 4, "4 of 4", 100},
        {0, 7, "0 of 7", 0},  {5, -1, "5 of -1", -1}, {7, 5, "7 of 5", 100},
        {2147483647, 2147483647, "2147483647 of 2147483647", 100},
    };
    for (const Case &c : cases) {
        // The rows share one window, so an unchanged bar shows the value of the row before: "3 of
        // 0" keeps 33 and "5 of -1" keeps 0.
        int before = bar();
        SyncProgressSetCount(window_, c.current, c.total);
        EXPECT_EQ(text("1005"), c.text);
        EXPECT_EQ(bar(), c.bar < 0 ? before : c.bar) << c.current << " of " << c.total;
    }
}

// The button, Escape and closing the window must all do the same: raise the flag and leave the
// window up until its owner destroys it. The flag is cleared between them so that each has to
// raise it anew.
TEST_F(SyncWindowsProgress, CancelRaisesTheFlagAndTheWindowStays) {
    QTest::mouseClick(child<QPushButton>(widget_, "2"), Qt::LeftButton);
    EXPECT_EQ(cancel_, 1);
    EXPECT_TRUE(widget_->isVisible());

    cancel_ = 0;
    // Escape goes to the window itself, not to the button.
    QTest::keyClick(widget_, Qt::Key_Escape);
    EXPECT_EQ(cancel_, 1);
    EXPECT_TRUE(widget_->isVisible());

    cancel_ = 0;
    // The close request is turned down, but it still counts as Cancel.
    widget_->close();
    EXPECT_EQ(cancel_, 1);
    EXPECT_TRUE(widget_->isVisible());
}

TEST_F(SyncWindowsProgress, SecurePictureOnDemand) {
    SyncProgressShowSecure(window_, 1);
    EXPECT_TRUE(child<QLabel>(widget_, "1009")->isVisible());
    EXPECT_FALSE(child<QLabel>(widget_, "1009")->pixmap().isNull());
    // Zero hides the picture again, so one window can switch it both ways.
    SyncProgressShowSecure(window_, 0);
    EXPECT_FALSE(child<QLabel>(widget_, "1009")->isVisible());
}

TEST_F(SyncWindowsProgress, AnimationCyclesTheFramesAndStops) {
    // Three colours that differ clearly, so that a pixel can be traced back to the index of its
    // frame.
    const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    AGArray *frames = AGArrayNew(0, 0);
    std::vector<QImage *> images;
    for (QRgb c : colours) {
        auto *image = new QImage(8, 8, QImage::Format_RGB32);
        image->fill(c);
        images.push_back(image);
        AGArrayAppend(frames, image);
    }
    AGArrayAppend(frames, nullptr);  // a frame that failed to load is skipped
    // Remembered because stopping must bring back the picture shown before the animation.
    const QRgb idle = framePixel();

    // At the fixture's scale of 100 the interval would shrink to 2 ms; at 1 it stays 250 and can
    // be checked as given.
    SyncWindowsSetTimeScale(1);
    SyncProgressStartAnimation(window_, frames, 250);
    // The images are copied: the caller may release them at once.
    for (QImage *image : images) delete image;
    AGArrayFree(frames);
    // If the window had kept the pointers instead of copies, this would read images that are
    // already deleted.
    EXPECT_EQ(framePixel(), colours[0]);  // frame 0 at once

    auto *timer = widget_->findChild<QTimer *>("frameTimer");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 250);

    // It moves on by itself...
    QElapsedTimer clock;
    // The wait is limited to 5 seconds, so a timer that never fires fails the test instead of
    // hanging it.
    clock.start();
    while (framePixel() == colours[0] && clock.elapsed() < 5000) QTest::qWait(5);
    EXPECT_NE(framePixel(), colours[0]);
    // Either colour will do, since a slow machine may let two ticks pass between looks.
    EXPECT_TRUE(framePixel() == colours[1] || framePixel() == colours[2]);

    // ...and each tick shows the next frame, round the cycle.
    timer->stop();
    // With the timer stopped, nothing but the calls below moves the picture. Four ticks are one
    // more than a full cycle, so the step from the last frame to the first is covered wherever the
    // loop starts. The null entry must not add a step.
    for (int tick = 0; tick < 4; ++tick) {
        QRgb before = framePixel();
        int index = (int)(std::find(std::begin(colours), std::end(colours), before) - std::begin(colours));
        // A colour that is not in the list gives index 3, and the test ends here instead of
        // working out a wrong successor.
        ASSERT_LT(index, 3);
        // Code outside QTimer cannot emit timeout directly, so it is invoked by name. The timer
        // lives on this thread, so the slot has run when the call returns.
        QMetaObject::invokeMethod(timer, "timeout");
        EXPECT_EQ(framePixel(), colours[(index + 1) % 3]);
    }

    SyncProgressStopAnimation(window_);
    // Stopping restores the idle picture at once, without waiting for another tick.
    EXPECT_EQ(framePixel(), idle);
    QTest::qWait(20);
    EXPECT_EQ(framePixel(), idle);

    // No frames at all: nothing runs.
    AGArray *empty = AGArrayNew(0, 0);
    SyncProgressStartAnimation(window_, empty, 250);
    AGArrayFree(empty);
    EXPECT_EQ(framePixel(), idle);
}

TEST_F(SyncWindowsProgress, ClockScaleFromTheEnvironment) {
    AGArray *frames = AGArrayNew(0, 0);
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    // The array just stores the address. Freeing it does not delete the image, so a local one can
    // be used for all the starts below.
    AGArrayAppend(frames, &image);
    auto *timer = widget_->findChild<QTimer *>("frameTimer");
    ASSERT_NE(timer, nullptr);
    // The interval is divided by the scale: 250 / 50 gives 5. Text that is no number, a negative
    // value and a missing variable all count as scale 1.
    struct Case {
        const char *env;
        int interval;
    } cases[] = {{"50", 5}, {"1", 250}, {"junk", 250}, {"-4", 250}, {nullptr, 250}};
    for (const Case &c : cases) {
        if (c.env) setenv("CORVANE_WINDOWS_TIME_SCALE", c.env, 1);
        else unsetenv("CORVANE_WINDOWS_TIME_SCALE");
        // Zero makes the scale come from the environment again; without this call the value set
        // before would stay in force.
        SyncWindowsSetTimeScale(0);
        // The interval is worked out when the animation starts, so each new scale needs a new
        // start. Starting again while it runs is allowed.
        SyncProgressStartAnimation(window_, frames, 250);
        EXPECT_EQ(timer->interval(), c.interval) << (c.env ? c.env : "unset");
    }
    // The environment belongs to the whole process, so the variable must not be left for later
    // tests.
    unsetenv("CORVANE_WINDOWS_TIME_SCALE");
    SyncWindowsSetTimeScale(100);
    SyncProgressStartAnimation(window_, frames, 250);
    // A scale set by call is used as given, and 250 / 100 is rounded down to 2.
    EXPECT_EQ(timer->interval(), 2);
    SyncProgressStopAnimation(window_);
    AGArrayFree(frames);
}

TEST_F(SyncWindowsProgress, TaskAndItemCallbacks) {
    SyncWindowsContext ctx{window_, nullptr};
    SyncProgressSetStatus(window_, "Connecting to server 'h' on port 80...");
    int32_t err = 0;

    EXPECT_EQ(SyncWindowsOnTask(&ctx, &err, nullptr, 0), 1);
    EXPECT_EQ(text("1003"), "Connecting to server 'h' on port 80...");  // absent name: unchanged
    EXPECT_EQ(SyncWindowsOnTask(&ctx, &err, "Retrieving news", 1), 1);
    EXPECT_EQ(text("1003"), "Retrieving news");

    // The rows build on each other: the second has no total, so the bar keeps the 33 of the first,
    // while its null name clears the item text.
    struct Case {
        int32_t current, total;
        const char *name;
        const char *item, *count;
        int bar;
    } cases[] = {
        {1, 3, "World", "World", "1 of 3", 33},
        {3, 0, nullptr, "", "3 of 0", 33},
        {2, 2, "Sports", "Sports", "2 of 2", 100},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SyncWindowsOnItem(&ctx, &err, c.current, c.total, c.name), 1);
        EXPECT_EQ(text("1010"), c.item);
        EXPECT_EQ(text("1005"), c.count);
        EXPECT_EQ(bar(), c.bar);
    }

    // Without a window the callbacks still let the exchange go on.
    SyncWindowsContext none{nullptr, nullptr};
    EXPECT_EQ(SyncWindowsOnTask(&none, &err, "x", 0), 1);
    EXPECT_EQ(SyncWindowsOnItem(&none, &err, 1, 1, "x"), 1);
    // A null context is accepted as well, not just a context without a window.
    EXPECT_EQ(SyncWindowsOnItem(nullptr, &err, 1, 1, "x"), 1);
}

TEST_F(SyncWindowsProgress, MirrorShowsServerTaskItemAndCount) {
    SyncWindowsContext ctx{window_, nullptr};
    int32_t err = 0;
    SyncProgressSetCaption(window_, "Syncing to 'mal.example'");
    SyncProgressSetStatus(window_, "Connecting to server 'mal.example' on port 8080...");
    SyncWindowsOnTask(&ctx, &err, "Retrieving news", 1);
    // The fifty calls come without a pause or an event loop in between, which is what makes the
    // mirror hold lines back.
    for (int i = 1; i <= 50; ++i) SyncWindowsOnItem(&ctx, &err, i, 50, "Headlines");
    SyncWindowsOnTask(&ctx, &err, "Retrieving news", 1);  // same line again: written once

    std::vector<std::string> lines = mirrorLines();
    auto has = [&](const std::string &s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
    EXPECT_TRUE(has("CorvaneLink: [Syncing to 'mal.example'] Connecting to server 'mal.example' on port 8080..."));
    EXPECT_TRUE(has("CorvaneLink: [Syncing to 'mal.example'] Retrieving news"));
    EXPECT_TRUE(has("CorvaneLink: [Syncing to 'mal.example'] Retrieving news | Headlines | 1 of 50"));
    // The file was read without waiting, so the line for the last item must have been written
    // during the calls and not by a later timer.
    EXPECT_TRUE(has("CorvaneLink: [Syncing to 'mal.example'] Retrieving news | Headlines | 50 of 50"));
    // Items in between are thinned out, not one line each.
    EXPECT_LT(lines.size(), 20u);
    EXPECT_EQ(lines.back(), "CorvaneLink: [Syncing to 'mal.example'] Retrieving news | Headlines | 50 of 50");

    // A thinned-out line is written a little later, not lost.
    SyncWindowsOnItem(&ctx, &err, 1, 9, "Sports");
    // Follows the item before at once, so its line is held back. No further call comes to push it
    // out.
    SyncWindowsOnItem(&ctx, &err, 4, 9, "Weather");
    const std::string late = "CorvaneLink: [Syncing to 'mal.example'] Retrieving news | Weather | 4 of 9";
    QElapsedTimer clock;
    // The held line is written from the event loop, so the wait has to go through qWait; a plain
    // sleep would never let it out.
    clock.start();
    while (mirrorLines().back() != late && clock.elapsed() < 5000) QTest::qWait(10);
    EXPECT_EQ(mirrorLines().back(), late);

    SyncWindowsSetMirror(0, nullptr);
    lines = mirrorLines();
    size_t before = lines.size();
    SyncProgressSetStatus(window_, "quiet");
    SyncWindowsSetMirror(1, nullptr);
    // A status set while the mirror is off leaves no line in the file, and switching the mirror on
    // again does not make up for it.
    EXPECT_EQ(mirrorLines().size(), before);
}

TEST_F(SyncWindowsProgress, PumpServesWaitingEvents) {
    bool ran = false;
    // A timer of zero fires the next time events are handled. Its context object ties it to the
    // thread of the window.
    QTimer::singleShot(0, widget_, [&ran]() { ran = true; });
    SyncWindowsPumpMessages();
    EXPECT_TRUE(ran);

    // On a thread of its own the pump serves that thread only and never
    // blocks, even without an event loop there.
    bool other = false;
    // Queued on the main thread before the worker starts, so it is already waiting while the
    // worker pumps.
    QTimer::singleShot(0, widget_, [&other]() { other = true; });
    std::thread worker([]() {
        for (int i = 0; i < 3; ++i) SyncWindowsPumpMessages();
    });
    // A pump that blocked would hang here. Joining also makes it clear that the flag is read after
    // the worker's last call.
    worker.join();
    EXPECT_FALSE(other);
    SyncWindowsPumpMessages();
    // The timer was not lost in the meantime: the first pump on its own thread runs it.
    EXPECT_TRUE(other);
}

}  // namespace
