/*
** Tests of the device list behind the "User:" combo box.
*/
#include "desktop/AGDeviceList.h"
#include "desktop/AGVazuraRode.h"

#include "palmdesktop/PalmDesktop.h"

#include "desktop_fixture.h"

#include <vector>

namespace {

/* A combo box stand-in recording what the list does to it. */
struct FakeCombo {
    std::vector<std::string> rows;
    // Holds both the row that the list selects and the row that a test picks in place of a user;
    // -1 stands for no selection.
    int32_t selected = -1;
    bool shown = false;
    // Lambdas without captures can serve as plain function pointers, so the combo reaches them
    // through context. The table points to this object, which therefore has to outlive it.
    AGDeviceCombo table() {
        AGDeviceCombo c;
        c.context = this;
        c.reset = [](void *ctx) { static_cast<FakeCombo *>(ctx)->rows.clear(); };
        c.show = [](void *ctx) { static_cast<FakeCombo *>(ctx)->shown = true; };
        c.insertRow = [](void *ctx, int32_t row, const char *text) {
            auto &rows = static_cast<FakeCombo *>(ctx)->rows;
            // Inserting at the given row moves later rows down, so a wrong row number shows up as
            // a wrong order.
            rows.insert(rows.begin() + row, text);
        };
        c.setSelection = [](void *ctx, int32_t row) { static_cast<FakeCombo *>(ctx)->selected = row; };
        c.getSelection = [](void *ctx) { return static_cast<FakeCombo *>(ctx)->selected; };
        // Without a string lookup the list falls back on its built-in English texts, which the
        // tests compare against.
        c.loadString = nullptr;
        return c;
    }
};

class DeviceListTest : public DesktopTest {
protected:
    // After this a test needs only to add users: Palm counts as installed, and each user's device
    // path ends in "/MAL".
    void SetUp() override {
        DesktopTest::SetUp();
        palm_ = dir_ + "/data/palm";
        ASSERT_EQ(PalmDesktopInstall(nullptr, nullptr), PALM_OK);
        putText(AG_PRODUCT_KEY, "MAL Subdirectory Name", "MAL");
        putDword(AG_PRODUCT_KEY, "PalmInstalled", 1);
    }
    // The entry still belongs to the list and is valid until FreeDeviceList.
    const AGVazuraRodeDeviceEntry *at(AGArray *list, int32_t i) {
        return (const AGVazuraRodeDeviceEntry *)AGArrayElementAt(list, i);
    }
    std::string palm_;
};

TEST_F(DeviceListTest, NoCurrentDeviceGivesThePlaceholderFirst) {
    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    ASSERT_EQ(PalmDesktopAddUser("Smith", nullptr), PALM_OK);
    FakeCombo combo;
    // The old row must be gone afterwards, which shows that the list resets the combo before
    // filling it.
    combo.rows = {"stale"};
    AGDeviceCombo table = combo.table();
    // Starts as the opposite of the expected answer, so the check proves that the call wrote it.
    AGBool found = TRUE;
    AGArray *list = BuildDeviceList(&table, &found);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(found);
    EXPECT_TRUE(combo.shown);
    EXPECT_EQ(combo.rows, (std::vector<std::string>{"Select a device", "Jones (Palm device)", "Smith (Palm device)"}));
    EXPECT_EQ(combo.selected, 0);
    // Rows and entries run in parallel, with the placeholder at 0 in both. A selected row can thus
    // be used directly as an index into the list.
    ASSERT_EQ(AGArrayCount(list), 3);
    EXPECT_STREQ(at(list, 0)->name, "");
    EXPECT_EQ(at(list, 0)->type, AG_DEVICE_NONE);
    // The placeholder has no user directory to join, so its path is the subdirectory name alone.
    EXPECT_STREQ(at(list, 0)->path, "MAL");
    EXPECT_EQ(std::string(at(list, 2)->path), palm_ + "/Smith/MAL");
    EXPECT_TRUE(isDir(palm_ + "/Jones/MAL"));  // made as a side effect
    EXPECT_TRUE(isDir(palm_ + "/Smith/MAL"));
    EXPECT_EQ(CountRealDevices(list), 2);

    // Picking Smith stores it; picking the placeholder stores type 0 and
    // keeps the texts.
    combo.selected = 2;
    EXPECT_TRUE(ApplySelectedDevice(&table, list));
    AGVazuraRodeDeviceEntry *cur = AGVazuraRodeGetCurrentDevice();
    ASSERT_NE(cur, nullptr);
    EXPECT_STREQ(cur->name, "Smith");
    EXPECT_EQ(std::string(cur->path), palm_ + "/Smith/MAL");
    // The current device is returned as a copy that the caller has to free.
    AGVazuraRodeDeviceEntryFree(cur);
    // With no row selected the call reports false and there is no current device any more, but the
    // name stored earlier stays in the registry, 6 bytes with its terminator.
    combo.selected = -1;
    EXPECT_FALSE(ApplySelectedDevice(&table, list));
    EXPECT_EQ(AGVazuraRodeGetCurrentDevice(), nullptr);
    EXPECT_EQ(getBytes(AG_PRODUCT_KEY, AG_CURRENT_PALM_NAME_VALUE), std::string("Smith", 6));
    FreeDeviceList(list);
}

TEST_F(DeviceListTest, CurrentDeviceIsSelectedOrRowZero) {
    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    ASSERT_EQ(PalmDesktopAddUser("Smith", nullptr), PALM_OK);
    // The path matches no real directory, yet the device is found below, so the name decides and
    // not the path.
    AGVazuraRodeDeviceEntry smith = {(char *)"Smith", AG_DEVICE_PALM, (char *)"/whatever"};
    AGVazuraRodeSetCurrentDevice(&smith);
    FakeCombo combo;
    AGDeviceCombo table = combo.table();
    AGBool found = FALSE;
    AGArray *list = BuildDeviceList(&table, &found);
    EXPECT_TRUE(found);
    // With a current device set there is no placeholder, so Smith moves up from row 2 to row 1.
    EXPECT_EQ(combo.rows, (std::vector<std::string>{"Jones (Palm device)", "Smith (Palm device)"}));
    EXPECT_EQ(combo.selected, 1);
    FreeDeviceList(list);

    // The current device is no longer a HotSync user: row 0, reported 0.
    ASSERT_EQ(PalmDesktopRemoveUser("Smith", FALSE), PALM_OK);
    list = BuildDeviceList(&table, &found);
    // found was TRUE from the call before, so this shows that it is reset. The placeholder does
    // not come back, as a device is still stored even though its user is gone.
    EXPECT_FALSE(found);
    EXPECT_EQ(combo.rows, (std::vector<std::string>{"Jones (Palm device)"}));
    EXPECT_EQ(combo.selected, 0);
    FreeDeviceList(list);

    // Without a combo box the list is built all the same.
    list = BuildDeviceList(nullptr, nullptr);
    EXPECT_EQ(AGArrayCount(list), 1);
    FreeDeviceList(list);
}

TEST_F(DeviceListTest, NothingInstalledGivesOnlyThePlaceholder) {
    // A user does exist, so the empty list below is due to PalmInstalled alone.
    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    putDword(AG_PRODUCT_KEY, "PalmInstalled", 0);
    // Platform 1 follows the "PalmInstalled" value and platform 0 follows "CEInstalled", as the
    // last check of this test shows.
    EXPECT_FALSE(IsPlatformInstalled(1));
    EXPECT_FALSE(IsPlatformInstalled(0));
    FakeCombo combo;
    AGDeviceCombo table = combo.table();
    AGBool found = TRUE;
    AGArray *list = BuildDeviceList(&table, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(combo.rows, (std::vector<std::string>{"Select a device"}));
    EXPECT_EQ(CountRealDevices(list), 0);
    FreeDeviceList(list);
    putDword(AG_PRODUCT_KEY, "CEInstalled", 1);
    EXPECT_TRUE(IsPlatformInstalled(0));
}

TEST_F(DeviceListTest, RowTextComesFromTheStringTable) {
    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    FakeCombo combo;
    AGDeviceCombo table = combo.table();
    // The template carries a %n to show that the text is not handed to a printf-style function,
    // where it would be taken as a conversion. The name replaces %s and the rest stays literal.
    table.loadString = [](void *, int32_t id) -> const char * {
        return id == AG_STRING_PALM_DEVICE ? "Palm: %s %n" : nullptr;
    };
    AGArray *list = BuildDeviceList(&table, nullptr);
    // The last row is the user's, since any placeholder comes first.
    EXPECT_EQ(combo.rows.back(), "Palm: Jones %n");  // only the %s is filled in
    FreeDeviceList(list);
}

}  // namespace
