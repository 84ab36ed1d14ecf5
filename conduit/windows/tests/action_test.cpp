/*
** The "Change HotSync Action" dialog: its controls and texts, the choice
** written into the conduit preferences record for each way of answering,
** and the CorvaneLink button with and without its setting.
*/
#include "windows_fixture.h"

#include "desktop/AGVazuraRode.h"
#include "registry/Registry.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstring>
#include <sys/stat.h>

namespace {

// Runs the dialog of SyncConfigureConduit against a 600-byte record and checks what comes back. In
// all but one of the tests a callback given to onModal runs while the dialog is up, works its
// controls and ends by answering it; the results are compared after the call returns. In the
// record, duration sits at byte 516 and action at 520, where 0 selects synchronising and 6 doing
// nothing. The button tests also depend on a registry value and watch for a marker file left by a
// script.
struct Prefs {
    unsigned char bytes[600];
    Prefs(int32_t duration, int32_t action) {
        // A known fill makes a stray write outside the two fields visible.
        std::memset(bytes, 0x5a, sizeof bytes);
        std::memcpy(bytes + 516, &duration, 4);
        std::memcpy(bytes + 520, &action, 4);
    }
    int32_t duration() const { int32_t v; std::memcpy(&v, bytes + 516, 4); return v; }
    int32_t action() const { int32_t v; std::memcpy(&v, bytes + 520, 4); return v; }
};

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class SyncWindowsAction : public WindowsTest {
protected:
    // An empty path is stored as an empty value, which differs from having no value. A failed
    // assertion here leaves this helper, not the test that called it.
    void setLinkLocation(const std::string &path) {
        RegistryKey *key = nullptr;
        ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, &key, nullptr), REG_OK);
        ASSERT_EQ(RegistryWriteText(key, "Mobile Link Location", path.c_str()), REG_OK);
        RegistryCloseKey(key);
    }
    // A script that records that it ran (and with which arguments).
    std::string writeScript(const std::string &name, const std::string &marker) {
        std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        // $# is the number of arguments, so a start without any writes "ran 0". The quotes keep a
        // marker path with spaces in one piece.
        std::fprintf(f, "#!/bin/sh\necho \"ran $#\" > '%s'\n", marker.c_str());
        std::fclose(f);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Polls about every 10 ms and keeps events running meanwhile; the last look also counts a file
    // that appears just at the deadline.
    static bool waitFor(const std::string &path, int ms) {
        QElapsedTimer clock;
        clock.start();
        while (!exists(path) && clock.elapsed() < ms) QTest::qWait(10);
        return exists(path);
    }
};

// Searches the whole widget tree by object name and type; a mismatch in either gives null.
template <typename T> T *find(QWidget *w, const char *id) { return w->findChild<T *>(QString::fromLatin1(id)); }

TEST_F(SyncWindowsAction, DialogShowsTheChoices) {
    // Set in the callback, so the test fails if the dialog did not come up and the checks inside
    // were skipped.
    bool seen = false;
    onModal([&](QWidget *w, int id) {
        seen = true;
        EXPECT_EQ(id, 116);
        EXPECT_EQ(w->windowTitle(), "Change HotSync Action");
        EXPECT_TRUE(w->isModal());
        auto *group = w->findChild<QGroupBox *>();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->title(), "HotSync Action for CorvaneLink");
        EXPECT_EQ(find<QRadioButton>(w, "1001")->text(), "&Synchronize the files");
        EXPECT_EQ(find<QRadioButton>(w, "1002")->text(), "Do &nothing");
        EXPECT_EQ(find<QPushButton>(w, "1011")->text(), "CorvaneLink");
        EXPECT_EQ(find<QPushButton>(w, "1")->text(), "OK");
        EXPECT_TRUE(find<QPushButton>(w, "1")->isDefault());
        EXPECT_EQ(find<QPushButton>(w, "2")->text(), "Cancel");
        EXPECT_EQ(find<QCheckBox>(w, "1000")->text(), "Set &as default");
        EXPECT_FALSE(find<QCheckBox>(w, "1000")->isChecked());
        EXPECT_TRUE(find<QRadioButton>(w, "1002")->isChecked());
        // Ends the modal loop; without an answer SyncConfigureConduit would not return.
        find<QPushButton>(w, "2")->click();
    });
    Prefs prefs(1, 6);
    EXPECT_EQ(SyncConfigureConduit(prefs.bytes), 0);
    EXPECT_TRUE(seen);
}

TEST_F(SyncWindowsAction, AnswersGoIntoThePreferences) {
    enum Answer { Ok, Cancel, DefaultOk, ChooseSync, ChooseNothing, EnterOnSync, ArrowToSyncEnter, Escape };
    // Records start with duration 1. OK turns it into 2, OK with the box ticked gives 1, and
    // cancel or escape leave both fields alone.
    struct Case {
        const char *what;
        int32_t action;  // in the record before
        Answer answer;
        int32_t wantDuration, wantAction;
    } cases[] = {
        {"do nothing kept, next sync only", 6, Ok, 2, 6},
        {"synchronise kept, next sync only", 0, Ok, 2, 0},
        {"cancel leaves the record", 0, Cancel, 1, 0},
        {"escape leaves the record", 6, Escape, 1, 6},
        {"set as default", 0, DefaultOk, 1, 0},
        {"switch to synchronise", 6, ChooseSync, 2, 0},
        {"switch to do nothing", 0, ChooseNothing, 2, 6},
        {"enter on synchronise", 0, EnterOnSync, 2, 0},
        {"arrow onto synchronise, enter", 6, ArrowToSyncEnter, 2, 0},
        {"any other action counts as do nothing", 3, Ok, 2, 6},
    };
    for (const Case &c : cases) {
        bool initialSync = false;
        onModal([&](QWidget *w, int) {
            auto *sync = find<QRadioButton>(w, "1001");
            auto *nothing = find<QRadioButton>(w, "1002");
            initialSync = sync->isChecked();
            QApplication::setActiveWindow(w);  // keys go to the focus widget
            EXPECT_NE(sync->isChecked(), nothing->isChecked());
            switch (c.answer) {
            case Ok: QTest::mouseClick(find<QPushButton>(w, "1"), Qt::LeftButton); break;
            case Cancel: QTest::mouseClick(find<QPushButton>(w, "2"), Qt::LeftButton); break;
            case Escape: QTest::keyClick(w, Qt::Key_Escape); break;
            case DefaultOk:
                QTest::mouseClick(find<QCheckBox>(w, "1000"), Qt::LeftButton);
                QTest::mouseClick(find<QPushButton>(w, "1"), Qt::LeftButton);
                break;
            case ChooseSync:
                QTest::mouseClick(sync, Qt::LeftButton);
                QTest::mouseClick(find<QPushButton>(w, "1"), Qt::LeftButton);
                break;
            case ChooseNothing:
                QTest::mouseClick(nothing, Qt::LeftButton);
                QTest::mouseClick(find<QPushButton>(w, "1"), Qt::LeftButton);
                break;
            case EnterOnSync:
                // Return on a radio button must set off the default OK button, giving duration 2
                // and action 0.
                sync->setFocus();
                QTest::keyClick(sync, Qt::Key_Return);
                break;
            case ArrowToSyncEnter:
                nothing->setFocus();
                // Up moves focus and selection together: the record's 6 becomes 0 without a click.
                QTest::keyClick(nothing, Qt::Key_Up);
                EXPECT_TRUE(sync->hasFocus());
                EXPECT_TRUE(sync->isChecked());
                QTest::keyClick(sync, Qt::Key_Return);
                break;
            }
        });
        Prefs prefs(1, c.action);
        EXPECT_EQ(SyncConfigureConduit(prefs.bytes), 0) << c.what;
        // Only 0 opens with synchronise chosen; a 3 opens as do nothing, and OK then writes 6.
        EXPECT_EQ(initialSync, c.action == 0) << c.what;
        EXPECT_EQ(prefs.duration(), c.wantDuration) << c.what;
        EXPECT_EQ(prefs.action(), c.wantAction) << c.what;
        // Nothing else of the record is touched.
        for (size_t i = 0; i < sizeof prefs.bytes; ++i) {
            // The two fields take bytes 516 to 523; the other 592 must keep their fill.
            if (i < 516 || i >= 524) {
                ASSERT_EQ(prefs.bytes[i], 0x5a) << c.what << " byte " << i;
            }
        }
    }
    EXPECT_EQ(SyncConfigureConduit(nullptr), 0);
}

TEST_F(SyncWindowsAction, WithoutADisplayOrAnswerNothingChanges) {
    // Takes the hook away, so nothing will answer and the call has to return by itself, leaving a
    // single mirror line with the dialog's title.
    SyncWindowsSetModalHook(nullptr, nullptr);  // offscreen and nobody to answer
    Prefs prefs(1, 0);
    EXPECT_EQ(SyncConfigureConduit(prefs.bytes), 0);
    EXPECT_EQ(prefs.duration(), 1);
    EXPECT_EQ(prefs.action(), 0);
    std::vector<std::string> lines = mirrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Change HotSync Action"), std::string::npos);
}

TEST_F(SyncWindowsAction, CorvaneLinkButtonStartsTheConfiguredProgram) {
    // A name a shell would split into two commands: run as one program, the
    // second command never happens.
    std::string marker = dir_ + "/ran";
    std::string pwned = dir_ + "/pwned";
    std::string script = writeScript("Corvane Link;touch pwned", marker);
    setLinkLocation(script);
    bool stayedOpen = false;
    onModal([&](QWidget *w, int) {
        QTest::mouseClick(find<QPushButton>(w, "1011"), Qt::LeftButton);
        // Read before the wait, to see that the click itself did not close the dialog.
        stayedOpen = w->isVisible();
        EXPECT_TRUE(waitFor(marker, 10000));
        QTest::mouseClick(find<QPushButton>(w, "2"), Qt::LeftButton);
    });
    Prefs prefs(1, 0);
    // A second command would create its file in the current directory, so that must be the one
    // where the test looks.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(SyncConfigureConduit(prefs.bytes), 0);
    EXPECT_TRUE(stayedOpen);
    std::ifstream in(marker);
    std::string ran;
    std::getline(in, ran);
    EXPECT_EQ(ran, "ran 0");  // no command line
    EXPECT_FALSE(exists(pwned));
    EXPECT_EQ(prefs.action(), 0);  // the button does not answer the dialog
}

TEST_F(SyncWindowsAction, CorvaneLinkButtonWithoutTheSettingDoesNothing) {
    std::string marker = dir_ + "/ran";
    writeScript("CorvaneLink", marker);  // present on disk but not configured
    // The first round has no value at all, the second an empty one. The order matters, since a
    // written value would still be there in the next round.
    for (bool emptyValue : {false, true}) {
        if (emptyValue) setLinkLocation("");
        bool stayedOpen = false;
        onModal([&](QWidget *w, int) {
            QTest::mouseClick(find<QPushButton>(w, "1011"), Qt::LeftButton);
            stayedOpen = w->isVisible();
            QTest::mouseClick(find<QPushButton>(w, "1"), Qt::LeftButton);
        });
        Prefs prefs(1, 6);
        // The script lies in what is now the current directory, so a fallback to a program found
        // there would leave the marker.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        EXPECT_EQ(SyncConfigureConduit(prefs.bytes), 0);
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(prefs.action(), 6);
        EXPECT_EQ(prefs.duration(), 2);
    }
    // Gives a program started by the clicks time to leave its marker before the check.
    QTest::qWait(200);
    EXPECT_FALSE(exists(marker));
}

}  // namespace
