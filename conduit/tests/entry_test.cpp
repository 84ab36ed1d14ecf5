/*
** The conduit's entry points: the frequency gate in local time, the
** GetConduitInfo and GetConduitName answers, OpenConduit's log entries,
** results and "LastSync" handling, and where a "Security DLL" is looked up.
*/
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "SyncRun.h"
#include "conduit_fixture.h"
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGVazuraRode.h"
#include "desktop/CorvaneSetup.h"
#include "hotsync/Conduit.h"
#include "palmdesktop/PalmDesktop.h"

namespace {

// Seconds since 1970 of a local time in the zone set by setTimeZone.
time_t local(int year, int month, int day, int hour, int minute) {
    // Converts the calendar date to the offsets that struct tm uses: 10 June 2026 becomes tm_year
    // 126 and tm_mon 5. With tm_isdst at -1, mktime works out for itself whether summer time
    // applies, which the cases around the clock change rely on.
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Switches the process to another time zone for the life of the object and puts the old one back
// afterwards. The setting is global to the process, so it must cover both the calls to local() and
// the gate being tested.
class TimeZone {
public:
    explicit TimeZone(const char *zone) {
        const char *old = std::getenv("TZ");
        // The value is copied because the setenv call below may invalidate the pointer that getenv
        // returned.
        if (old) saved_ = old, hadOld_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (hadOld_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells a TZ that was not set from one set to an empty string, as the two are restored
    // differently.
    bool hadOld_ = false;
};

// One row of the gate's table. When haveLast is 0 there is no usable last sync time and the value
// in last should not matter.
struct GateCase {
    const char *what;
    uint32_t frequency;
    int haveLast;
    int64_t last;  // -1 as stored 0xFFFFFFFF
    time_t now;
    int due;
};

TEST(FrequencyGate, DueByLocalDayBoundaries) {
    TimeZone zone("Europe/Berlin");
    // Days are counted from local midnight and not in blocks of 24 hours. With the last sync on 10
    // June at 10:00, daily is due from 11 June 00:00, 14 hours later, and weekly from 17 June
    // 00:00. A time in the future or a negative one counts as due, so a wrong clock cannot block
    // syncing.
    time_t last = local(2026, 6, 10, 10, 0);
    const GateCase cases[] = {
        {"every sync, just after the last one", 0, 1, last, last + 1, 1},
        {"every sync, no LastSync", 0, 0, 0, last, 1},
        {"daily, 23:00 the same day", 1, 1, last, local(2026, 6, 10, 23, 0), 0},
        {"daily, 23:59 the same day", 1, 1, last, local(2026, 6, 10, 23, 59), 0},
        {"daily, 00:30 the next day", 1, 1, last, local(2026, 6, 11, 0, 30), 1},
        {"daily, 00:00 the next day", 1, 1, last, local(2026, 6, 11, 0, 0), 1},
        {"weekly, the sixth day after", 2, 1, last, local(2026, 6, 16, 23, 0), 0},
        {"weekly, the start of the seventh day", 2, 1, last, local(2026, 6, 17, 0, 0), 1},
        {"daily, LastSync in the future", 1, 1, last + 86400 * 3, last, 1},
        {"daily, negative LastSync", 1, 1, -1, last, 1},
        {"weekly, LastSync unreadable", 2, 0, last, last, 1},
        {"unknown frequency counts as every sync", 7, 1, last, last + 1, 1},
        // Across the change to summer time (29 March 2026 in Berlin).
        {"daily over the clock change, before midnight", 1, 1, local(2026, 3, 28, 22, 0),
         local(2026, 3, 28, 23, 59), 0},
        {"daily over the clock change, after midnight", 1, 1, local(2026, 3, 28, 22, 0),
         local(2026, 3, 29, 0, 1), 1},
    };
    for (const GateCase &c : cases)
        EXPECT_EQ(ConduitSyncIsDue(c.frequency, c.last, c.haveLast, c.now), c.due) << c.what;
}

TEST(FrequencyGate, DayStartFollowsTheLocalZone) {
    // 23:30 UTC on 10 June is already 11 June in Tokyo: daily is due at
    // 00:00 Tokyo time on 12 June, i.e. 15:00 UTC on 11 June.
    TimeZone zone("Asia/Tokyo");
    // This is 08:30 on 11 June in Tokyo. The next local midnight is 15.5 hours or 55800 seconds
    // later, at 1781190000, and the two checks sit on either side of that second.
    time_t last = 1781134200;  // 2026-06-10 23:30:00 UTC
    EXPECT_EQ(ConduitSyncIsDue(1, last, 1, 1781189999), 0);  // 2026-06-11 14:59:59 UTC
    EXPECT_EQ(ConduitSyncIsDue(1, last, 1, 1781190000), 1);  // 2026-06-11 15:00:00 UTC
}

// One call and its expected answer. The flags input, output and sizePointer decide whether a real
// pointer or null is passed; written says whether the output may change, and value is what it must
// then hold.
struct InfoCase {
    const char *what;
    int32_t kind;
    bool input;
    uint32_t inputHead[2];
    bool output;
    bool sizePointer;
    uint32_t size;
    int32_t result;
    bool written;
    uint32_t value;
};

TEST(GetConduitInfo, AnswersInTheDocumentedOrder) {
    // The order of the checks matters when several things are wrong at once: a missing output is
    // reported before a missing size pointer. Kind 0 examines its input and writes no output,
    // while kinds 1 and 2 write a 32-bit value and insist on a size of exactly 4.
    const InfoCase cases[] = {
        {"no output", 1, false, {0, 0}, false, true, 4, 0x1071, false, 0},
        {"no output beats no size", 0, false, {0, 0}, false, false, 4, 0x1071, false, 0},
        {"no size pointer", 1, false, {0, 0}, true, false, 4, 0x1077, false, 0},
        {"kind 0 without input", 0, false, {0, 0}, true, true, 4, 0x1074, false, 0},
        {"kind 0 with 1 and 80", 0, true, {1, 80}, true, true, 4, 0, false, 0},
        {"kind 0 with other input", 0, true, {1, 81}, true, true, 4, 0x1075, false, 0},
        {"kind 0 with version 2", 0, true, {2, 80}, true, true, 4, 0x1075, false, 0},
        {"kind 1, size 4", 1, false, {0, 0}, true, true, 4, 0, true, 0x500},
        {"kind 1, size 2", 1, false, {0, 0}, true, true, 2, 0x1073, false, 0},
        {"kind 2, size 4", 2, false, {0, 0}, true, true, 4, 0, true, 0},
        {"kind 2, size 8", 2, false, {0, 0}, true, true, 8, 0x1073, false, 0},
        {"unknown kind", 3, false, {0, 0}, true, true, 4, 0x1070, false, 0},
        {"negative kind", -1, false, {0, 0}, true, true, 4, 0x1070, false, 0},
    };
    for (const InfoCase &c : cases) {
        // The buffer is 80 bytes long, matching the second number that kind 0 accepts in the
        // input. Just the first two numbers vary between the rows; the rest stays zero.
        uint8_t input[80];
        std::memset(input, 0, sizeof input);
        std::memcpy(input, c.inputHead, sizeof c.inputHead);
        // A marker value that none of the answers uses, so an output written on a failing call, or
        // by kind 0, is caught.
        uint32_t output = 0xDEADBEEF;
        uint32_t size = c.size;
        int32_t result = GetConduitInfo(c.kind, c.input ? input : nullptr, c.output ? &output : nullptr,
                                        c.sizePointer ? &size : nullptr);
        EXPECT_EQ(result, c.result) << c.what;
        if (c.written)
            EXPECT_EQ(output, c.value) << c.what;
        else
            EXPECT_EQ(output, 0xDEADBEEFu) << c.what;
        // The caller's size is left as it was, even when it was the wrong one.
        EXPECT_EQ(size, c.size) << c.what;
    }
}

TEST(GetConduitName, CutsToTheBuffer) {
    char buffer[32];
    // Filled with a visible character so that a write past the given length can be seen.
    std::memset(buffer, 'x', sizeof buffer);
    // The length includes the terminating NUL: 5 leaves room for "Corv" and the NUL at index 4,
    // and index 5 must keep its 'x'. With a length of 1 the result is an empty string.
    EXPECT_EQ(GetConduitName(buffer, 5), 0);
    EXPECT_STREQ(buffer, "Corv");
    EXPECT_EQ(buffer[5], 'x');
    EXPECT_EQ(GetConduitName(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "CorvaneLink");
    EXPECT_EQ(GetConduitName(buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetConduitVersion(), 0x200u);
}

TEST(StringTable, HoldsTheLibraryTexts) {
    EXPECT_STREQ(ConduitLoadString(1), "Establishing connection to network...");
    // The texts with placeholders are format strings, so their order and types must match what
    // callers pass: two integers for 3, a string and then an integer for 4.
    EXPECT_STREQ(ConduitLoadString(3), "%d of %d");
    EXPECT_STREQ(ConduitLoadString(4), "Connecting to server '%s' on port %d...");
    EXPECT_STREQ(ConduitLoadString(6), "CorvaneLink");
    EXPECT_STREQ(ConduitLoadString(7), "Syncing to '%s'");
    EXPECT_STREQ(ConduitLoadString(5),
                 "This device does not have any CorvaneLink servers associated with it.  Please open "
                 "CorvaneLink, add a server, and synchronize your device again.");
    // A gap in the numbering gives null just like an identifier past the end or a negative one, so
    // callers cannot assume that every number between 1 and 7 has a text.
    EXPECT_EQ(ConduitLoadString(2), nullptr);
    EXPECT_EQ(ConduitLoadString(8), nullptr);
    EXPECT_EQ(ConduitLoadString(-1), nullptr);
}

TEST(PluginPath, BareNamesOnlyFromThePluginDirectory) {
    struct Case {
        const char *value;
        const char *home;
        const char *expected;  // nullptr: refused
    } cases[] = {
        {"libtls.so", "/opt/corvane", "/opt/corvane/plugins/libtls.so"},
        {"libtls.so", "/opt/corvane/", "/opt/corvane/plugins/libtls.so"},
        {"/usr/lib/corvane/libtls.so", nullptr, "/usr/lib/corvane/libtls.so"},
        {"./libtls.so", "/opt/corvane", nullptr},
        {"sub/libtls.so", "/opt/corvane", nullptr},
        {"../libtls.so", "/opt/corvane", nullptr},
        {"..", "/opt/corvane", nullptr},
        {"libtls.so", nullptr, nullptr},
        {"libtls.so", "", nullptr},
        {"", "/opt/corvane", nullptr},
    };
    // A bare file name is looked up in the plugins directory under home, with no doubled slash
    // when home already ends in one. An absolute path is taken as it is and needs no home.
    // Relative paths with a slash, "..", an empty value, and a bare name without a home are
    // refused with null.
    for (const Case &c : cases) {
        char *path = ConduitResolvePluginPath(c.value, c.home);
        if (c.expected == nullptr)
            EXPECT_EQ(path, nullptr) << c.value;
        else
            EXPECT_STREQ(path, c.expected) << c.value;
        // The path is allocated for the caller, who frees it; freeing the null of a refused case
        // does nothing.
        free(path);
    }
}

class OpenConduitTest : public ConduitFixture {
protected:
    // Calls the conduit as the host would, with the given action and user. Zeroing the properties
    // leaves runAlways at 0, so the frequency gate applies. The default user is the one the
    // fixture wrote into the device description.
    int32_t open(int32_t action, const char *user = "Test User") {
        HotSyncProperties properties;
        std::memset(&properties, 0, sizeof properties);
        properties.action = action;
        std::strcpy(properties.userName, user);
        properties.size = sizeof properties;
        return OpenConduit(nullptr, &properties);
    }
};

TEST_F(OpenConduitTest, DoNothingLogsNothing) {
    // Frequency 0 is due on every sync, so the silence checked below comes from the action and not
    // from the frequency gate.
    writeDword("SyncFreq", 0);
    EXPECT_EQ(open(HOTSYNC_ACTION_DO_NOTHING), 0);
    EXPECT_TRUE(log_.empty());
    uint32_t value = 0;
    // A sync that was told to do nothing must not count as one, so no LastSync value is created.
    EXPECT_FALSE(readDword("LastSync", value));
    EXPECT_EQ(HotSyncHostConduitRegistered(), 0);
}

TEST_F(OpenConduitTest, NotDueLogsSuccessAndKeepsLastSync) {
    // An hour ago is never due under a weekly frequency. With a daily one the result would depend
    // on the time of day, because the hour might cross midnight.
    uint32_t last = (uint32_t)time(nullptr) - 3600;
    writeDword("SyncFreq", 2);
    writeDword("LastSync", last);
    EXPECT_EQ(open(HOTSYNC_ACTION_SYNCHRONIZE), 0);
    // The skip is told in the log between the start and the success.
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_EQ(log_[0], std::make_pair(19, std::string("")));
    EXPECT_EQ(log_[1].first, 22);
    EXPECT_NE(log_[1].second.find("not due: synchronises weekly"), std::string::npos) << log_[1].second;
    EXPECT_EQ(log_[2], std::make_pair(20, std::string("CorvaneLink")));
    uint32_t value = 0;
    ASSERT_TRUE(readDword("LastSync", value));
    // A skipped sync keeps the old time. Moving it forward on each attempt would push the next
    // weekly sync further and further away.
    EXPECT_EQ(value, last);
    EXPECT_EQ(HotSyncHostConduitRegistered(), 0);
}

TEST_F(OpenConduitTest, RunAlwaysIgnoresTheFrequency) {
    uint32_t last = (uint32_t)time(nullptr) - 3600;
    writeDword("SyncFreq", 2);
    writeDword("LastSync", last);
    HotSyncProperties properties;
    std::memset(&properties, 0, sizeof properties);
    properties.action = HOTSYNC_ACTION_SYNCHRONIZE;
    std::strcpy(properties.userName, "Nobody");
    properties.size = sizeof properties;
    // The registry values are the same as in the not-due case, so this flag alone has to get the
    // run past the gate.
    properties.runAlways = 1;
    OpenConduit(nullptr, &properties);
    for (const auto &entry : log_) EXPECT_EQ(entry.second.find("not due"), std::string::npos) << entry.second;
    // A run that was asked for counts as due: it got past the gate.
    ASSERT_GE(log_.size(), 2u);
    EXPECT_EQ(log_[0], std::make_pair(19, std::string("")));
}

TEST_F(OpenConduitTest, UnknownUserGetsTheNoticeWithoutServerLists) {
    CorvaneSetupOptions options;
    std::memset(&options, 0, sizeof options);
    char *error = nullptr;
    ASSERT_EQ(CorvaneSetupInstall(&options, &error), 0) << (error ? error : "");
    // Gives the desktop one known user, so that "Nobody" below is unknown because of its name and
    // not because the desktop has no users at all.
    ASSERT_EQ(PalmDesktopAddUser("Test User", nullptr), PALM_OK);
    setenv("CORVANE_WINDOWS_TIME_SCALE", "1000", 1);  // the notice's 15 s countdown
    const std::string notice = ConduitLoadString(IDS_NO_SERVERS);
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    char *known = AGDesktopInfoPalmGetMALDirectory(info, "Test User");
    AGDesktopInfoPalmFree(info);
    ASSERT_NE(known, nullptr);
    // The returned path is copied into a string so that its allocation can be freed here, before
    // any assertion further down could leave the test early.
    const std::string knownMal = known;
    free(known);
    char *palm = PalmDesktopGetDirectory();
    ASSERT_NE(palm, nullptr);
    // The MAL directory directly under the desktop's own directory. It belongs to no user, and a
    // failed user lookup that was not noticed would leave its files there.
    const std::string desktopMal = std::string(palm) + "/MAL";
    free(palm);

    // A name the desktop does not know: the notice, and no server list in
    // the desktop directory's own MAL directory, which is no user's.
    EXPECT_EQ(open(HOTSYNC_ACTION_SYNCHRONIZE, "Nobody"), 0);
    // Start, notice and success: having no servers is told to the user but is not a failure of the
    // conduit.
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_EQ(log_[1], std::make_pair(22, notice));
    EXPECT_EQ(log_[2], std::make_pair(20, std::string("CorvaneLink")));
    EXPECT_FALSE(std::filesystem::exists(desktopMal));
    AGVazuraRodeDeviceEntry *device = AGVazuraRodeGetCurrentDevice();
    EXPECT_EQ(device, nullptr);
    AGVazuraRodeDeviceEntryFree(device);

    // The desktop's own user gets the same notice and both list files.
    log_.clear();
    EXPECT_EQ(open(HOTSYNC_ACTION_SYNCHRONIZE), 0);
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_EQ(log_[1], std::make_pair(22, notice));
    // The directory was looked up before the run, so the lists are checked where that user's data
    // belongs and not where the conduit says it put them.
    EXPECT_TRUE(std::filesystem::exists(knownMal + "/" CORVANE_PREFERENCES_FILENAME));
    EXPECT_TRUE(std::filesystem::exists(knownMal + "/" CORVANE_SYNCHRONIZED_PREFERENCES_FILENAME));
    EXPECT_FALSE(std::filesystem::exists(desktopMal));
}

TEST_F(OpenConduitTest, MissingPropertiesFail) {
    // Without properties there is no action or user to work with, so the call reports failure
    // instead of the 0 that a skipped sync returns.
    EXPECT_EQ(OpenConduit(nullptr, nullptr), HOTSYNC_CONDUIT_FAILED);
}

}  // namespace
