/*
** ConfigureConduit: the export shows the "Change HotSync Action" dialog on
** the host's preferences record and hands the choice back in it.
*/
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QRadioButton>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "SyncWindows.h"
#include "hotsync/Conduit.h"

namespace {

// Finds a control by its Qt object name, which in this dialog is a number written as text. The
// pointer must be the dialog's QWidget address, as the cast from void cannot check it. The result
// is null when no child has both that name and that type.
template <typename T> T *child(void *dialog, const char *id) {
    return static_cast<QWidget *>(dialog)->findChild<T *>(QLatin1String(id));
}

// Modal hook that notes the dialog's id, picks the radio button "1002" and then presses "1". The
// choice has to come before the OK click that accepts it.
void chooseDoNothing(void *dialog, int32_t id, void *seen) {
    *static_cast<int32_t *>(seen) = id;
    if (auto *nothing = child<QRadioButton>(dialog, "1002")) nothing->click();
    if (auto *ok = child<QPushButton>(dialog, "1")) ok->click();
}

void cancel(void *dialog, int32_t id, void *seen) {
    *static_cast<int32_t *>(seen) = id;
    if (auto *button = child<QPushButton>(dialog, "2")) button->click();
}

class ConfigureConduitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt's runtime directory private to the test, not a shared
        // /tmp/runtime-USER left behind.
        char pattern[] = "/tmp/corvane-configure-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        // Qt allows one application object per process, so the first test creates it and later
        // ones reuse it. It keeps a reference to argc and uses argv, hence the static members.
        // XDG_RUNTIME_DIR is set beforehand because Qt reads it from the environment.
        if (QApplication::instance() == nullptr) app_ = new QApplication(argc_, argv_);
        std::memset(&prefs_, 0, sizeof prefs_);
        prefs_.size = sizeof prefs_;
        std::strcpy(prefs_.userName, "Test User");
        prefs_.duration = HOTSYNC_DURATION_PERMANENT;
        prefs_.action = HOTSYNC_ACTION_SYNCHRONIZE;
    }
    void TearDown() override {
        // The hook's context points at a local variable of the test that just ended, so it must
        // not stay installed.
        SyncWindowsSetModalHook(nullptr, nullptr);
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }

    static inline int argc_ = 1;
    static inline char name_[] = "configure_test";
    static inline char *argv_[] = {name_, nullptr};
    static inline QApplication *app_ = nullptr;
    HotSyncConduitPreferences prefs_;
    std::string runtime_;
};

TEST_F(ConfigureConduitTest, OkHandsTheChoiceBack) {
    int32_t seen = -1;
    SyncWindowsSetModalHook(chooseDoNothing, &seen);
    EXPECT_EQ(ConfigureConduit(&prefs_), 0);
    EXPECT_EQ(seen, 116);
    EXPECT_EQ(prefs_.action, HOTSYNC_ACTION_DO_NOTHING);
    // The choice applies to the next sync alone, although the record came in as permanent.
    EXPECT_EQ(prefs_.duration, HOTSYNC_DURATION_NEXT_SYNC);
}

TEST_F(ConfigureConduitTest, CancelLeavesTheRecord) {
    int32_t seen = -1;
    SyncWindowsSetModalHook(cancel, &seen);
    EXPECT_EQ(ConfigureConduit(&prefs_), 0);
    EXPECT_EQ(seen, 116);
    // Both fields still hold the values from SetUp, which differ from what the OK test ends with.
    EXPECT_EQ(prefs_.action, HOTSYNC_ACTION_SYNCHRONIZE);
    EXPECT_EQ(prefs_.duration, HOTSYNC_DURATION_PERMANENT);
    EXPECT_EQ(ConfigureConduit(nullptr), 0);
}

}  // namespace
