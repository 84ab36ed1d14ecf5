/*
** The message window (link extraction, countdown, OK and link clicks),
** link opening, the goodbye callback and its text adjustments, and the
** timed message box.
*/
#include "windows_fixture.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cstring>

// Stands in for the desktop's browser: records every URL handed to it.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Holds the URLs in the order they were opened. Tests compare or count the whole list, so one
    // that opens several links in turn clears it in between.
    QStringList urls;
public slots:
    // The handler registration names this slot by the string "open", so a renamed slot would still
    // compile but no longer be found at run time.
    void open(const QUrl &url) { urls << url.toString(); }
};

namespace {

// Window tests with the browser replaced: web links opened during a test end up in recorder_
// instead of starting a program.
class SyncWindowsMessage : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        SyncWindowsPumpMessages();  // nothing to pump yet; must not need an application
        SyncProgressWindow *probe = SyncProgressCreate(nullptr);  // makes the application
        ASSERT_NE(probe, nullptr);
        SyncProgressDestroy(probe);
        QDesktopServices::setUrlHandler("http", &recorder_, "open");
        QDesktopServices::setUrlHandler("https", &recorder_, "open");
    }
    void TearDown() override {
        // The handlers point at recorder_, which belongs to this test object, so they are taken
        // back before it goes. The next test registers its own.
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        WindowsTest::TearDown();
    }
    // Reads the mirror file afresh and compares whole lines, so the expected text needs its prefix
    // and any trailing space.
    bool mirrorHas(const std::string &line) {
        std::vector<std::string> lines = mirrorLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    UrlRecorder recorder_;
};

// The OK button is found by its object name "1". The unused second parameter gives the function
// the shape of a hook, so it can be passed straight to onModal.
void clickOk(QWidget *w, int) { QTest::mouseClick(w->findChild<QPushButton *>("1"), Qt::LeftButton); }

TEST_F(SyncWindowsMessage, LinkExtraction) {
    struct Case {
        const char *message;
        int32_t extract;
        const char *visible, *link;
    } cases[] = {
        {"Sync failed.  For more information, please visit http://www.corvane.com/help", 1,
         "Sync failed.  For more information, please visit ", "http://www.corvane.com/help"},
        {"No link here.", 1, "No link here.", ""},
        {"Off: http://a.example/x", 0, "Off: http://a.example/x", ""},
        {"http://only.example/", 1, "", "http://only.example/"},
        {"Secure https://s.example/ only", 1, "Secure https://s.example/ only", ""},
    };
    for (const Case &c : cases) {
        QString visible, title;
        // Starts as true so that the rows without a link fail if the hook never ran.
        bool linkShown = true;
        // One hook is queued per pass because each window uses up one. Capturing locals by
        // reference works since SyncShowMessage returns after the window has closed.
        onModal([&](QWidget *w, int id) {
            EXPECT_EQ(id, 27101);
            visible = w->findChild<QLabel *>("28001")->text();
            linkShown = w->findChild<QAbstractButton *>("28000")->isVisible();
            title = w->windowTitle();
            clickOk(w, id);
        });
        char link[SYNC_LINK_BUFFER_SIZE];
        // Filled with a letter so that an empty link proves the call wrote the terminator itself.
        std::memset(link, 'x', sizeof link);
        EXPECT_EQ(SyncShowMessage(nullptr, c.message, "News Server", c.extract, link, 15000), SYNC_IDOK);
        EXPECT_EQ(visible, QString::fromUtf8(c.visible)) << c.message;
        EXPECT_STREQ(link, c.link);
        EXPECT_EQ(linkShown, c.link[0] != '\0');
        EXPECT_EQ(title, "News Server");
    }
    // Extracting and showing a link must not open it; that takes a click on the link.
    EXPECT_TRUE(recorder_.urls.isEmpty());
    // The mirror gets the visible text and the link as two separate lines, and the first keeps the
    // space left by the cut.
    EXPECT_TRUE(mirrorHas("CorvaneLink: message [News Server]: Sync failed.  For more information, please visit "));
    EXPECT_TRUE(mirrorHas("CorvaneLink: link: http://www.corvane.com/help"));
}

TEST_F(SyncWindowsMessage, LongLinkIsCutToTheBuffer) {
    // The link is 417 characters long: 17 for the address and 400 letters. "See " takes the first
    // 4 characters of the message, so the link starts at index 4.
    std::string message = "See http://h.example/" + std::string(400, 'a');
    // Eight spare bytes follow the size the call may use. They are filled with '#', so a write
    // past the end shows up.
    char link[SYNC_LINK_BUFFER_SIZE + 8];
    std::memset(link, '#', sizeof link);
    onModal(clickOk);
    SyncShowMessage(nullptr, message.c_str(), "c", 1, link, 15000);
    // 259 characters are kept and the terminator takes one more byte. The cut link is still a
    // proper string.
    EXPECT_EQ(std::strlen(link), 259u);
    EXPECT_EQ(std::string(link), message.substr(4, 259));
    EXPECT_EQ(link[SYNC_LINK_BUFFER_SIZE], '#');  // nothing written past the buffer
}

TEST_F(SyncWindowsMessage, CountdownClosesTheWindow) {
    QString before;
    // This hook just reads the label and leaves the window open, so the countdown has to close it.
    // The label stays empty until the first tick.
    onModal([&](QWidget *w, int) { before = w->findChild<QLabel *>("28002")->text(); });
    char link[SYNC_LINK_BUFFER_SIZE];
    // 15000 ms of window time; the fixture's clock runs 100 times faster.
    EXPECT_EQ(SyncShowMessage(nullptr, "Server says hello", "Hello", 1, link, 15000), SYNC_IDOK);
    EXPECT_EQ(before, "");

    // Collected before the next windows open, because they add countdown lines of their own to the
    // same file. The prefix is 23 characters long, which leaves "00:14" and the like.
    std::vector<std::string> countdown;
    for (const std::string &line : mirrorLines()) {
        if (line.rfind("CorvaneLink: closes in ", 0) == 0) countdown.push_back(line.substr(23));
    }
    std::vector<std::string> expected;
    // 15 seconds give 15 lines, from "00:14" down to "00:00", with a zero put in front from 9
    // down. Comparing the full lists catches a skipped, repeated or swapped tick.
    for (int s = 14; s >= 0; --s) expected.push_back(s >= 10 ? "00:" + std::to_string(s) : "00:0" + std::to_string(s));
    EXPECT_EQ(countdown, expected);

    // A zero time closes at the first tick; minutes count too.
    onModal([](QWidget *, int) {});
    // The empty hook above keeps hooks and windows in step. Hooks are picked by the running number
    // of the window, so without it the hook queued next would sit one place too early and never
    // run. A null link buffer is accepted here, with extraction off.
    EXPECT_EQ(SyncShowMessage(nullptr, "m", "c", 0, nullptr, 0), SYNC_IDOK);
    // At scale 10 a window second lasts 100 ms instead of 10, which leaves time to read the label
    // before the second tick replaces it.
    SyncWindowsSetTimeScale(10);
    onModal([&](QWidget *w, int) {
        auto *label = w->findChild<QLabel *>("28002");
        // qWait runs the event loop, so the countdown can tick while the hook waits. The limit of
        // 2000 rounds keeps a dead countdown from hanging the test.
        for (int i = 0; i < 2000 && label->text().isEmpty(); ++i) QTest::qWait(1);
        before = label->text();
        clickOk(w, 0);
    });
    EXPECT_EQ(SyncShowMessage(nullptr, "m", "c", 0, nullptr, 125000), SYNC_IDOK);
    // 125000 ms are 125 seconds; the first tick leaves 124, which is 2 minutes and 4 seconds.
    EXPECT_EQ(before, "02:04");
}

TEST_F(SyncWindowsMessage, LinkClickOpensOnlyWebLinks) {
    onModal([](QWidget *w, int) {
        QTest::mouseClick(w->findChild<QAbstractButton *>("28000"), Qt::LeftButton);
    });
    char link[SYNC_LINK_BUFFER_SIZE];
    // The click gives a result of its own, distinct from OK, and the link has been opened by the
    // time the call returns. A caller that opened it again would open it twice.
    EXPECT_EQ(SyncShowMessage(nullptr, "Read http://www.corvane.com/help", "c", 1, link, 15000),
              SYNC_LINK_CLICKED);
    EXPECT_EQ(recorder_.urls, QStringList{"http://www.corvane.com/help"});

    struct Case {
        const char *link;
        int32_t opened;
    } cases[] = {
        {"http://www.corvane.com/help", 1},
        {"https://secure.example/a?b=c", 1},
        {"  http://spaced.example/  ", 1},
        {"file:///etc/passwd", 0},
        {"javascript:alert(1)", 0},
        {"ftp://files.example/", 0},
        {"http://", 0},
        {"", 0},
        {"sh -c 'touch /tmp/x'", 0},
    };
    for (const Case &c : cases) {
        // The list still holds the URL of the click above or of the row before.
        recorder_.urls.clear();
        EXPECT_EQ(SyncWindowsOpenLink(c.link), c.opened) << c.link;
        // The expected result doubles as the expected number of URLs: an accepted link is handed
        // over once, a refused one not at all.
        EXPECT_EQ(recorder_.urls.size(), c.opened) << c.link;
    }
    EXPECT_EQ(SyncWindowsOpenLink(nullptr), 0);
}

TEST_F(SyncWindowsMessage, GoodbyeAdjustments) {
    // The text is dropped from this phrase to its end.
    const std::string cut = "Check your VazuraRode settings as follows:";
    // From this phrase to the end the text is replaced by repl, so ", you need it.) Bye" goes too.
    // When the cut phrase is also present, the cut wins and this phrase stays as it is.
    const std::string old = "Don't delete VazuraRode or dareve though";
    const std::string repl = "Don't delete CorvaneLink though--it's necessary.)";
    // The text is limited to 499 bytes before the phrases are looked for: after 480 letters just
    // 19 bytes of the old phrase fit, so it is not recognised. In the row with 498 letters the
    // two-byte character would end at byte 500, so it is left out whole.
    struct Case {
        std::string message, shown;
    } cases[] = {
        {"Your account expired. " + cut + " open the tool and re-enter it.", "Your account expired. "},
        {"Remove the server. (" + old + ", you need it.) Bye", "Remove the server. (" + repl},
        {"Both " + old + " and " + cut + " here", "Both " + old + " and "},
        {"Nothing to adjust.", "Nothing to adjust."},
        {std::string(600, 'z'), std::string(499, 'z')},
        {std::string(480, 'y') + old, std::string(480, 'y') + old.substr(0, 19)},
        {std::string(498, 'e') + "\xc3\xa9", std::string(498, 'e')},  // no half character
        {"", ""},
    };
    for (const Case &c : cases) {
        char *text = SyncWindowsAdjustGoodbye(c.message.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.shown) << c.message;
        // The caller owns the returned text and releases it with free.
        std::free(text);
    }
    EXPECT_EQ(SyncWindowsAdjustGoodbye(nullptr), nullptr);
}

TEST_F(SyncWindowsMessage, GoodbyeShowsOnlyErrorsAndOpensTheLinkOnce) {
    SyncProgressWindow *progress = SyncProgressCreate(nullptr);
    ASSERT_NE(progress, nullptr);
    AGServerConfig server{};
    char name[] = "Daily News";
    server.friendlyName = name;
    SyncWindowsContext ctx{progress, &server};
    int32_t err = 0;

    // No error code, or no message: nothing is shown.
    EXPECT_EQ(SyncWindowsOnGoodbye(&ctx, &err, 0, 0, "Thanks, bye. http://x.example/"), 1);
    EXPECT_EQ(SyncWindowsOnGoodbye(&ctx, &err, 1, 5, nullptr), 1);
    // The count goes up for every modal window, with or without a hook queued, so zero proves that
    // none opened.
    EXPECT_EQ(hookCalls_, 0);
    EXPECT_TRUE(mirrorLines().empty());

    QString title, visible;
    QWidget *parent = nullptr;
    onModal([&](QWidget *w, int) {
        title = w->windowTitle();
        visible = w->findChild<QLabel *>("28001")->text();
        parent = w->parentWidget();
        QTest::mouseClick(w->findChild<QAbstractButton *>("28000"), Qt::LeftButton);
    });
    EXPECT_EQ(SyncWindowsOnGoodbye(&ctx, &err, 0, 3,
                                   "Your subscription ended. For more information, please visit "
                                   "http://www.corvane.com/renew"),
              1);
    EXPECT_EQ(title, "Daily News");
    EXPECT_EQ(visible, "Your subscription ended. For more information, please visit ");
    // The message window belongs to the progress window named in the context.
    EXPECT_EQ(parent, static_cast<QWidget *>(SyncProgressWidget(progress)));
    // One entry, not two: the window opens the clicked link and the callback does not open it
    // again.
    EXPECT_EQ(recorder_.urls, QStringList{"http://www.corvane.com/renew"});

    // Left alone, it closes after its 15 seconds and opens nothing.
    recorder_.urls.clear();
    // No hook is left for this window, so it runs its full time, 150 ms at scale 100.
    EXPECT_EQ(SyncWindowsOnGoodbye(&ctx, &err, 0, 3, "Server busy."), 1);
    EXPECT_TRUE(recorder_.urls.isEmpty());
    EXPECT_TRUE(mirrorHas("CorvaneLink: message [Daily News]: Server busy."));
    EXPECT_TRUE(mirrorHas("CorvaneLink: closes in 00:00"));
    SyncProgressDestroy(progress);
}

TEST_F(SyncWindowsMessage, TimedBoxCountsDownAndClosesItself) {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    onModal([&](QWidget *w, int id) {
        EXPECT_EQ(id, 0);
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        // The hook presses nothing, so the countdown has to end the box. It runs before the first
        // tick, which is why the title still says 15.
        buttons = box->buttons().size();
    });
    const char *notice =
        "This device does not have any CorvaneLink servers associated with it.  Please open "
        "CorvaneLink, add a server, and synchronize your device again.";
    EXPECT_EQ(SyncShowTimedBox(nullptr, notice, "CorvaneLink", SYNC_MB_OK | SYNC_MB_ICONWARNING, 15000),
              SYNC_IDOK);
    EXPECT_EQ(title, "CorvaneLink (15 seconds until dismissed)");
    EXPECT_EQ(text, notice);
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(buttons, 1);

    std::vector<std::string> lines = mirrorLines();
    ASSERT_GE(lines.size(), 17u);
    EXPECT_EQ(lines[0], std::string("CorvaneLink: box [CorvaneLink]: ") + notice);
    EXPECT_EQ(lines[1], "CorvaneLink: CorvaneLink (15 seconds until dismissed)");
    EXPECT_EQ(lines[2], "CorvaneLink: CorvaneLink (14 seconds until dismissed)");
    EXPECT_EQ(lines[16], "CorvaneLink: CorvaneLink (0 seconds until dismissed)");
}

TEST_F(SyncWindowsMessage, TimedBoxReturnsTheButtonPressed) {
    struct Case {
        uint32_t style;
        QMessageBox::StandardButton press;
        int32_t result;
    } cases[] = {
        {SYNC_MB_YESNO | SYNC_MB_ICONQUESTION, QMessageBox::No, SYNC_IDNO},
        {SYNC_MB_YESNO, QMessageBox::Yes, SYNC_IDYES},
        {SYNC_MB_OKCANCEL | SYNC_MB_ICONERROR, QMessageBox::Cancel, SYNC_IDCANCEL},
        {SYNC_MB_OK | SYNC_MB_ICONINFORMATION, QMessageBox::Ok, SYNC_IDOK},
    };
    for (const Case &c : cases) {
        onModal([&](QWidget *w, int) {
            auto *box = qobject_cast<QMessageBox *>(w);
            ASSERT_NE(box, nullptr);
            // The button exists only if the style was turned into the right set. A failed ASSERT
            // leaves just the lambda; the box then closes by its countdown.
            ASSERT_NE(box->button(c.press), nullptr);
            box->button(c.press)->click();
        });
        // 60000 ms become 600 ms at scale 100, enough for the press to come before the countdown
        // ends.
        EXPECT_EQ(SyncShowTimedBox(nullptr, "Question?", "Q", c.style, 60000), c.result);
    }
}

}  // namespace

#include "message_test.moc"
