/*
** Tests of the HotSync user enumerator: the "users.dat" scan, user
** directories, and how the user library is found ("Path", then
** "HotSyncPath", then the scan).
*/
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGDeviceList.h"
#include "desktop/AGPath.h"
#include "desktop/AGVazuraRode.h"

#include "palmdesktop/PalmDesktop.h"

#include "desktop_fixture.h"

#include <vector>

#include <dlfcn.h>

namespace {

// These tests check how HotSync users are found, first on raw bytes and then through an
// AGDesktopInfoPalm. The PalmUsersTest cases put registry values, a users.dat or a copy of the
// user library in place before they call AGDesktopInfoPalmNew, because that call settles the
// source: a bound library or a scanned userList. The count, name and directory calls then have to
// answer alike for both.
const char *const PALM_KEY = AG_PALM_DESKTOP_KEY;

// Copies each pair into strings of its own, so the result stays valid after the list is freed.
std::vector<std::pair<std::string, std::string>> scan(const std::string &bytes) {
    AGArray *list = AGDesktopInfoPalmScanUsers((const uint8_t *)bytes.data(), (int64_t)bytes.size());
    std::vector<std::pair<std::string, std::string>> out;
    for (int32_t i = 0; i < AGArrayCount(list); ++i) {
        auto *u = (AGDesktopInfoPalmUser *)AGArrayElementAt(list, i);
        out.emplace_back(u->name, u->directory);
    }
    AGArrayFree(list);
    return out;
}

TEST(UsersDatScan, FindsPairsByLengthBytes) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Read as unsigned, 0x85 would make the 133 bytes of 0xC0 a name.
    std::string unsignedTrap = "\x85" + std::string(133, '\xc0') + "\x02yz";
    // A field is a length byte from 1 to 127 and that many text bytes; two fields in a row make a
    // pair. In the control byte case, length 3 would take in the 0x01, so the scan moves on one
    // byte. The letter a, read as length 97, runs past the end, and then 1 gives "b" and 2 gives
    // "cd". In the first case, 1 gives the name 0xFF, but the following 16 exceeds the 11 bytes
    // left, so the scan goes on until it reaches Alice.
    struct {
        const char *name;
        std::string bytes;
        Pairs expect;
    } cases[] = {
        {"pair at an offset", std::string("\x00\x01\xff\x10", 4) + "\x05" "Alice" "\x04" "Alic", {{"Alice", "Alic"}}},
        {"0x85 never starts a field", unsignedTrap, {}},
        {"control byte rejects, scan moves on by one", std::string("\x03" "a\x01" "b\x02" "cd"), {{"b", "cd"}}},
        {"bytes 0x80-0xFF are text", std::string("\x02\xe9\xff\x01" "x"), {{"\xe9\xff", "x"}}},
        {"field running past the end", std::string("\x03" "ab"), {}},
        {"name without a directory", std::string("\x03" "Bob\x00", 5), {}},
        {"scan resumes after the directory", std::string("\x01" "A\x01" "B\x01" "C\x01" "D"), {{"A", "B"}, {"C", "D"}}},
        {"length 127 is the longest", "\x7f" + std::string(127, 'n') + "\x01" "d", {{std::string(127, 'n'), "d"}}},
        {"empty input", std::string(), {}},
    };
    for (const auto &c : cases) EXPECT_EQ(scan(c.bytes), c.expect) << c.name;

    // The form the Palm desktop stand-in writes scans to exactly its users.
    PalmDesktopUser users[] = {{(char *)"Bob", (char *)"Bob"}, {(char *)"Carol Ann", (char *)"/abs/Carol"}};
    // The encoder allocates this buffer and the caller frees it.
    uint8_t *data = nullptr;
    int32_t len = 0;
    ASSERT_EQ(PalmDesktopEncodeUsers(users, 2, &data, &len), PALM_OK);
    EXPECT_EQ(scan(std::string((char *)data, (size_t)len)), (Pairs{{"Bob", "Bob"}, {"Carol Ann", "/abs/Carol"}}));
    free(data);
}

class PalmUsersTest : public DesktopTest {
protected:
    // The directory must exist before writeUsersDat can put its file there.
    void SetUp() override {
        DesktopTest::SetUp();
        palm_ = dir_ + "/data/palm";
        makeDir(palm_);
    }
    void writeUsersDat(const std::string &bytes) { writeFile(palm_ + "/users.dat", bytes); }
    // The length goes in as the size of the buffer and comes back as the length of the text
    // without its terminator, which is checked on each call.
    std::string directoryOf(AGDesktopInfoPalm *info, const char *name) {
        char buf[AG_MAX_PATH];
        int32_t len = AG_MAX_PATH;
        AGDesktopInfoPalmGetUserDirectory(info, name, buf, &len);
        EXPECT_EQ((size_t)len, strlen(buf));
        return buf;
    }
    std::string palm_;
};

TEST_F(PalmUsersTest, ScannedUsersNamesAndDirectories) {
    putText(PALM_KEY, "Path", palm_.c_str());
    // This path is 48 characters long, so its length fits the single length byte. A path above 127
    // characters could not be stored as a field.
    std::string absJones = palm_ + "/Jones";
    // The literals are split after a hex escape because the compiler would read the B of "Bob" or
    // the f of "first" as a further hex digit. Bob appears twice, with different directories.
    writeUsersDat(std::string("\x03" "Bob\x05" "first\x00", 10) + "\x05" "Jones" + (char)absJones.size() + absJones +
                  std::string("\x00", 1) + "\x05" "Smith\x05" "Smith" + std::string("\x00", 1) + "\x08" "Eightchr\x01" "e" +
                  std::string("\x00", 1) + "\x03" "Bob\x06" "second");
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->library, nullptr);
    ASSERT_NE(info->userList, nullptr);
    // Duplicates are not merged: both Bobs count and each has its own index, although a lookup by
    // name gives just one directory.
    EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 5);

    char name[AG_MAX_PATH];
    int16_t len = AG_MAX_PATH;
    AGDesktopInfoPalmGetUsername(info, 0, name, &len);
    EXPECT_STREQ(name, "Bob");
    len = AG_MAX_PATH;
    AGDesktopInfoPalmGetUsername(info, 4, name, &len);
    EXPECT_STREQ(name, "Bob");
    EXPECT_EQ(len, 3);
    // Room for 5 bytes holds four characters and the terminator, so "Eightchr" is cut to "Eigh"
    // and the length comes back as 4.
    len = 5;
    AGDesktopInfoPalmGetUsername(info, 3, name, &len);
    EXPECT_STREQ(name, "Eigh");
    EXPECT_EQ(len, 4);
    len = AG_MAX_PATH;
    // With five users the last index is 4, so 5 is just out of range and gives an empty name.
    AGDesktopInfoPalmGetUsername(info, 5, name, &len);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(len, 0);
    strcpy(name, "keep");
    // With no room at all, not even a terminator may be written, so the old text stays.
    len = 0;
    AGDesktopInfoPalmGetUsername(info, 0, name, &len);
    EXPECT_STREQ(name, "keep");

    EXPECT_EQ(directoryOf(info, "Bob"), palm_ + "/second");  // the later pair
    EXPECT_EQ(directoryOf(info, "Jones"), palm_ + "/Jones");  // absolute under the desktop path
    EXPECT_EQ(directoryOf(info, "Smith"), palm_ + "/Smith");  // relative
    EXPECT_EQ(directoryOf(info, "smith"), palm_ + "/");       // exact names only
    AGDesktopInfoPalmFree(info);
}

TEST_F(PalmUsersTest, JoinsThatDoNotFitAreRefused) {
    // A desktop path of 200 bytes: a user directory of 100 bytes cannot be
    // joined to it, one of 55 can but leaves no room for "/MAL". A cut or
    // unjoined path would name some other directory, so neither user gets one.
    std::string deep = palm_ + "/";
    // Fills the path up to exactly 200 bytes, whatever the length of the temporary directory.
    deep += std::string(200 - deep.size(), 'd');
    makeDir(deep + "/ok");
    putText(PALM_KEY, "Path", deep.c_str());
    putText(AG_PRODUCT_KEY, "MAL Subdirectory Name", "MAL");
    // Joined with a slash, Tight gives 200 + 1 + 55 = 256 bytes, and "/MAL" would bring it to 260
    // before the terminator. Long would need 301.
    std::string longDir(100, 'L'), tightDir(55, 'T');
    writeFile(deep + "/users.dat", "\x04" "Long" + std::string(1, (char)longDir.size()) + longDir + "\x05" "Tight" +
                                       std::string(1, (char)tightDir.size()) + tightDir + "\x02" "Ok\x02" "ok");
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(AGDesktopInfoPalmGetUserCount(info), 3);
    EXPECT_EQ(directoryOf(info, "Long"), "");
    EXPECT_EQ(directoryOf(info, "Tight"), deep + "/" + tightDir);
    // A null result tells the caller that there is no usable directory, unlike an empty or
    // shortened path.
    EXPECT_EQ(AGDesktopInfoPalmGetMALDirectory(info, "Tight"), nullptr);
    char *ok = AGDesktopInfoPalmGetMALDirectory(info, "Ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(std::string(ok), deep + "/ok/MAL");
    // The returned path is allocated for the caller, who frees it.
    free(ok);
    AGDesktopInfoPalmFree(info);

    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // From here a bare relative "MAL" would be created in dir_, where the check below can see it.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(NewDeviceProfile("Tight", AG_DEVICE_PALM, (deep + "/" + tightDir).c_str()), nullptr);
    EXPECT_EQ(NewDeviceProfile("Huge", AG_DEVICE_PALM, std::string(300, 'h').c_str()), nullptr);
    EXPECT_FALSE(isDir(deep + "/" + tightDir));
    EXPECT_FALSE(isDir(dir_ + "/MAL"));  // not the bare name in the current directory
    // The current directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(old), 0);
    // Palm users are listed only while this value is set; without it the count would be 0 for the
    // wrong reason.
    putDword(AG_PRODUCT_KEY, "PalmInstalled", 1);
    AGArray *list = BuildDeviceList(nullptr, nullptr);
    EXPECT_EQ(CountRealDevices(list), 1);  // only Ok is listed
    FreeDeviceList(list);
}

TEST_F(PalmUsersTest, NoKeyNoFileNoUsers) {
    // The file holds a valid user, so the count of 0 comes from the missing key and not from
    // missing data.
    writeUsersDat("\x03" "Bob\x03" "Bob");
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();  // no Palm desktop key
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->library, nullptr);
    EXPECT_EQ(info->userList, nullptr);
    EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 0);
    char buf[AG_MAX_PATH] = "x";
    int32_t len = AG_MAX_PATH;
    AGDesktopInfoPalmGetUserDirectory(info, "Bob", buf, &len);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(len, 0);
    AGDesktopInfoPalmFree(info);

    putText(PALM_KEY, "Path", (dir_ + "/nowhere").c_str());  // file missing
    info = AGDesktopInfoPalmNew();
    EXPECT_EQ(info->userList, nullptr);
    EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 0);
    AGDesktopInfoPalmFree(info);
}

TEST_F(PalmUsersTest, KeyWithoutPathScansTheCurrentDirectory) {
    // Storing some other value creates the key while leaving "Path" absent.
    putText(PALM_KEY, "Other", "x");
    writeUsersDat("\x03" "Cwd\x03" "cwd");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(palm_.c_str()), 0);
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    // The file has been read by now, so the test can go back to the old directory before it asks
    // for the count.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 1);
    AGDesktopInfoPalmFree(info);
}

TEST_F(PalmUsersTest, LibraryFoundByPathThenHotSyncPathThenScan) {
    putText(PALM_KEY, "Path", palm_.c_str());
    // The users are added once, before the loop, and both sources must report these same two.
    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    ASSERT_EQ(PalmDesktopAddUser("Smith", nullptr), PALM_OK);
    std::string lib = std::string(CORVANE_INSTAIDE_LIBRARY);
    std::string hotsyncDir = dir_ + "/bin";
    makeDir(hotsyncDir);

    struct Case {
        const char *name;
        bool libInPath, libBesideHotSync, hotSyncPath;
        bool expectLibrary;
    } cases[] = {
        {"scan when no library anywhere", false, false, true, false},
        {"beside HotSyncPath", false, true, true, true},
        {"in Path first", true, true, true, true},
        {"in Path without HotSyncPath", true, false, false, true},
    };
    // Each case sets up its own files and values, and the last one leaves the library in palm_,
    // which the check after the loop relies on.
    for (const Case &c : cases) {
        // Both copies are removed first, so a library from the case before cannot be found. It
        // does not matter if one is not there.
        unlink((palm_ + "/" AG_PALM_USER_LIBRARY).c_str());
        unlink((hotsyncDir + "/" AG_PALM_USER_LIBRARY).c_str());
        RegistryKey *k = key(PALM_KEY);
        RegistryDeleteValue(k, "HotSyncPath");
        // The value names a program file, and the library is looked for in that file's directory.
        // The program itself need not exist.
        if (c.hotSyncPath) RegistryWriteText(k, "HotSyncPath", (hotsyncDir + "/hotsync").c_str());
        RegistryCloseKey(k);
        std::string cp = "cp '" + lib + "' '";
        if (c.libInPath) {
            ASSERT_EQ(system((cp + palm_ + "/" AG_PALM_USER_LIBRARY "'").c_str()), 0);
        }
        if (c.libBesideHotSync) {
            ASSERT_EQ(system((cp + hotsyncDir + "/" AG_PALM_USER_LIBRARY "'").c_str()), 0);
        }

        AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->library != nullptr, c.expectLibrary) << c.name;
        // The function pointer and the library are set together, while userList is filled only
        // when the scan was used.
        EXPECT_EQ(info->getUserCount != nullptr, c.expectLibrary) << c.name;
        EXPECT_EQ(info->userList != nullptr, !c.expectLibrary) << c.name;
        if (c.libInPath) {
            // dladdr tells which file a loaded function came from. In the case with two copies
            // this proves that the one in "Path" was taken, which the pointers alone could not
            // show.
            Dl_info where;
            ASSERT_NE(dladdr((void *)info->getUserCount, &where), 0);
            EXPECT_EQ(std::string(where.dli_fname), palm_ + "/" AG_PALM_USER_LIBRARY) << c.name;
        }
        // Either way the same users and directories.
        EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 2) << c.name;
        char name[AG_MAX_PATH];
        int16_t len = AG_MAX_PATH;
        AGDesktopInfoPalmGetUsername(info, 1, name, &len);
        EXPECT_STREQ(name, "Smith") << c.name;
        EXPECT_EQ(directoryOf(info, "Jones"), palm_ + "/Jones") << c.name;
        AGDesktopInfoPalmFree(info);
    }

    // A user added meanwhile appears to the bound library at once.
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    ASSERT_NE(info->library, nullptr);
    ASSERT_EQ(PalmDesktopAddUser("Newcomer", nullptr), PALM_OK);
    // The count is taken from the library at the time of the call, so the third user shows without
    // a new AGDesktopInfoPalm.
    EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 3);
    char *mal = AGDesktopInfoPalmGetMALDirectory(info, "Newcomer");
    ASSERT_NE(mal, nullptr);
    EXPECT_EQ(std::string(mal), palm_ + "/Newcomer");  // no "MAL Subdirectory Name": the user directory
    free(mal);
    AGDesktopInfoPalmFree(info);
}

}  // namespace
