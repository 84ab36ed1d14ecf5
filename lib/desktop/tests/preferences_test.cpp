/*
** Tests of the preference store: the AGVazuraRode record, the current
** device, the installation settings and the server-type fallback.
*/
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"

#include "desktop_fixture.h"

#include <cwchar>

namespace {

const char *const P = AG_PRODUCT_KEY;

// Follows the store from no product key to a key made by the first record write. The order
// matters: the device is set while the key is still absent, so the last check can show that
// nothing of it was kept.
TEST_F(DesktopTest, NoProductKeyGivesDefaults) {
    EXPECT_EQ(AGVazuraRodeGetUseWizards(), 1);
    EXPECT_EQ(AGVazuraRodeGetCurrentDevice(), nullptr);
    EXPECT_EQ(GetSecurityDllName(), nullptr);
    EXPECT_EQ(AGSyncCommonGetStringConstant(AG_MAL_SUBDIRECTORY_NAME, FALSE), nullptr);
    EXPECT_EQ(AGSyncCommonGetIntegerConstant(0), 0);

    AGVazuraRodeDeviceEntry e = {(char *)"Jones", AG_DEVICE_PALM, (char *)"/p/Jones/MAL"};
    AGVazuraRodeSetCurrentDevice(&e);
    EXPECT_FALSE(keyExists(P));  // only the record write creates the key

    AGVazuraRodeSetUseWizards(0);
    // The record is stored as its four raw bytes. The length is given explicitly because a text
    // literal would end at the first NUL.
    EXPECT_EQ(getBytes(P, AG_PREFERENCES_VALUE), std::string(4, '\0'));
    EXPECT_EQ(AGVazuraRodeGetUseWizards(), 0);
    EXPECT_EQ(AGVazuraRodeGetCurrentDevice(), nullptr);
}

TEST_F(DesktopTest, PreferenceRecordSizes) {
    // Records are read low-order byte first: 02 01 00 00 gives 2 + 1 * 256 = 0x102. The eight zero
    // bytes give 1 and not 0, which tells the defaults from a record that was really read. An
    // empty value counts as a short record and gives 0, not the default.
    struct {
        std::string bytes;
        int32_t expect;
    } cases[] = {
        {std::string("\x00\x00\x00\x00", 4), 0},
        {std::string("\x02\x01\x00\x00", 4), 0x102},
        {std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8), 1},  // too long: defaults
        {std::string("\x05", 1), 5},                              // short: low-order bytes
        {std::string(), 0},
    };
    for (const auto &c : cases) {
        putBytes(P, AG_PREFERENCES_VALUE, REG_BINARY, c.bytes.data(), (int32_t)c.bytes.size());
        AGVazuraRode *r = AGVazuraRodeNewAndReadFromRegistry();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->useWizards, c.expect) << c.bytes.size() << " bytes";
        AGVazuraRodeFree(r);
    }
    // The record on the stack is uninitialised, so both calls have to set the field themselves:
    // plain initialisation gives 0, and the defaults give 1. A record from AGVazuraRodeNew starts
    // at 0 as well.
    AGVazuraRode rec;
    EXPECT_EQ(AGVazuraRodeInit(&rec)->useWizards, 0);
    EXPECT_EQ(AGVazuraRodeInitWithDefaults(&rec)->useWizards, 1);
    AGVazuraRode *n = AGVazuraRodeNew();
    EXPECT_EQ(n->useWizards, 0);
    AGVazuraRodeFree(n);
}

TEST_F(DesktopTest, CurrentDeviceRules) {
    // The type value alone picks which pair of texts is read. Most cases store both pairs, so a
    // reader that fell back to the other pair would return a device where none is expected. The
    // type is 64 bits wide so that 0xFFFFFFFE, which is -2 as a 32-bit number, stays distinct from
    // the -1 that marks a missing value.
    struct Case {
        const char *name;
        int64_t type;  // -1: no type value
        const char *palmName, *palmPath, *ceName, *cePath;
        bool expect;
        const char *expectName;
    } cases[] = {
        {"palm with name and path", 1, "Jones", "/p/J", nullptr, nullptr, true, "Jones"},
        {"palm path missing", 1, "Jones", nullptr, "CE", "/c", false, nullptr},
        {"type 0 whatever the texts", 0, "Jones", "/p/J", "CE", "/c", false, nullptr},
        {"type 2 reads the CE texts", 2, "Jones", "/p/J", "Pocket", "/c/P", true, "Pocket"},
        {"negative type", 0xFFFFFFFE, "Jones", "/p/J", "CE", "/c", false, nullptr},
        {"no type value", -1, "Jones", "/p/J", "CE", "/c", false, nullptr},
    };
    for (const Case &c : cases) {
        // The key is removed before each case; otherwise texts from the case before would stand in
        // for the ones this case leaves out.
        RegistryDeleteKey(HKEY_CURRENT_USER, P);
        RegistryKey *k = key(P);
        if (c.type >= 0) RegistryWriteDword(k, AG_CURRENT_DEVICE_TYPE_VALUE, (uint32_t)c.type);
        if (c.palmName) RegistryWriteText(k, AG_CURRENT_PALM_NAME_VALUE, c.palmName);
        if (c.palmPath) RegistryWriteText(k, AG_CURRENT_PALM_PATH_VALUE, c.palmPath);
        if (c.ceName) RegistryWriteText(k, AG_CURRENT_CE_NAME_VALUE, c.ceName);
        if (c.cePath) RegistryWriteText(k, AG_CURRENT_CE_PATH_VALUE, c.cePath);
        RegistryCloseKey(k);
        AGVazuraRodeDeviceEntry *e = AGVazuraRodeGetCurrentDevice();
        // The check does not end the test, so the remaining cases still run; the block below
        // therefore tests the pointer again before it reads from it.
        EXPECT_EQ(e != nullptr, c.expect) << c.name;
        if (e && c.expectName) {
            EXPECT_STREQ(e->name, c.expectName) << c.name;
            EXPECT_EQ(e->type, (int32_t)c.type) << c.name;
        }
        AGVazuraRodeDeviceEntryFree(e);
    }
}

TEST_F(DesktopTest, SettingTheCurrentDevice) {
    // The key must exist first, because setting the current device does not create it and the
    // write would be lost.
    RegistryCloseKey(key(P));
    AGVazuraRodeDeviceEntry palm = {(char *)"Jones", AG_DEVICE_PALM, (char *)"/p/Jones/MAL"};
    AGVazuraRodeSetCurrentDevice(&palm);
    EXPECT_EQ(getBytes(P, AG_CURRENT_PALM_NAME_VALUE), std::string("Jones", 6));  // with its NUL
    EXPECT_EQ(getBytes(P, AG_CURRENT_DEVICE_TYPE_VALUE), std::string("\x01\x00\x00\x00", 4));
    AGVazuraRodeDeviceEntry *e = AGVazuraRodeGetCurrentDevice();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->path, "/p/Jones/MAL");
    AGVazuraRodeDeviceEntryFree(e);

    // NULL stores type 0 and keeps the texts; still no current device.
    AGVazuraRodeSetCurrentDevice(nullptr);
    // Clearing the device works through the type alone. The path below is still stored with its 12
    // characters and the NUL, 13 bytes, yet the reader returns none because type 0 selects neither
    // pair of texts.
    EXPECT_EQ(getBytes(P, AG_CURRENT_DEVICE_TYPE_VALUE), std::string(4, '\0'));
    EXPECT_EQ(getBytes(P, AG_CURRENT_PALM_PATH_VALUE), std::string("/p/Jones/MAL", 13));
    EXPECT_EQ(AGVazuraRodeGetCurrentDevice(), nullptr);

    // A CE entry with NULL texts stores empty values under the CE names.
    AGVazuraRodeDeviceEntry ce = {nullptr, 3, nullptr};
    AGVazuraRodeSetCurrentDevice(&ce);
    EXPECT_EQ(getBytes(P, AG_CURRENT_CE_NAME_VALUE), "");
    // Type 3 is read from the CE texts just as type 2 is. A text stored empty comes back as "" and
    // the device still counts as present, whereas a missing text means no device.
    e = AGVazuraRodeGetCurrentDevice();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, 3);
    EXPECT_STREQ(e->name, "");
    AGVazuraRodeDeviceEntryFree(e);
}

TEST_F(DesktopTest, StringConstantsNarrowAndWide) {
    putText(P, "MAL Subdirectory Name", "MAL");
    putText(P, "Help URL", "caf\xe9");  // not valid in the C locale's multibyte form
    putBytes(P, "Preferences Filename", REG_SZ, "", 0);
    // Three bytes without a NUL: the reader has to end the text itself, or the comparison with
    // "loc" would run past the value.
    const uint8_t unterminated[] = {'l', 'o', 'c'};
    putBytes(P, "Location Configuration", REG_SZ, unterminated, 3);

    // The flag decides whether the result is char or wchar_t text, so the cast must match it. The
    // caller frees the result in both forms.
    char *narrow = (char *)AGSyncCommonGetStringConstant(AG_MAL_SUBDIRECTORY_NAME, FALSE);
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "MAL");
    free(narrow);
    wchar_t *wide = (wchar_t *)AGSyncCommonGetStringConstant(AG_MAL_SUBDIRECTORY_NAME, TRUE);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wcscmp(wide, L"MAL"), 0);
    free(wide);
    wide = (wchar_t *)AGSyncCommonGetStringConstant(AG_HELP_URL, TRUE);
    ASSERT_NE(wide, nullptr);
    // Where the multibyte conversion fails, each byte becomes one wide character, so "caf" and the
    // byte 0xe9 give four. The next check also catches sign extension: where char is signed that
    // byte is -23, and widening it directly would not give 0xe9.
    EXPECT_EQ(wcslen(wide), 4u);
    EXPECT_EQ(wide[3], (wchar_t)0xe9);
    free(wide);
    narrow = (char *)AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, FALSE);
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "loc");
    free(narrow);

    // A text constant with no stored bytes is reported like a missing one, unlike a device text,
    // which comes back as "".
    EXPECT_EQ(AGSyncCommonGetStringConstant(AG_PREFERENCES_FILENAME, FALSE), nullptr);  // stored size 0
    EXPECT_EQ(AGSyncCommonGetStringConstant(AG_EXTENSION_DLL_PATH, FALSE), nullptr);    // missing
    // Indexes beyond the known constants, on either side, give null and not a read outside the
    // table.
    EXPECT_EQ(AGSyncCommonGetStringConstant(10, FALSE), nullptr);
    EXPECT_EQ(AGSyncCommonGetStringConstant(-1, TRUE), nullptr);

    putText(P, "Security DLL", "/opt/plugin.so");
    char *dll = GetSecurityDllName();
    ASSERT_NE(dll, nullptr);
    EXPECT_STREQ(dll, "/opt/plugin.so");
    free(dll);
    putDword(P, "", 42);
    EXPECT_EQ(AGSyncCommonGetIntegerConstant(0), 42);
    EXPECT_EQ(AGSyncCommonGetIntegerConstant(1), 0);
}

TEST_F(DesktopTest, ServerTypeSettingsFallBackToDefault) {
    // Before any settings are written there is no Default to fall back to, so the text is null and
    // the number 0.
    EXPECT_EQ(AGSyncCommonGetStringForServerType("ZezozEr", 0), nullptr);
    EXPECT_EQ(AGSyncCommonGetIntegerForServerType("ZezozEr", 0), 0);

    const std::string servers = std::string(P) + "\\Servers\\";
    putText((servers + "Default").c_str(), "Progress Bitmap Filename", "/d/frame%d.bmp");
    // The two keys hold different counts, so the number returned, 4 or 2, tells which key was
    // used.
    putDword((servers + "Default").c_str(), "Number of Progress Bitmap Frames", 4);
    putText((servers + "Special").c_str(), "Display Icon", "/s/icon.bmp");
    putDword((servers + "Special").c_str(), "Number of Progress Bitmap Frames", 2);

    // The fallback is decided once, by whether the type has a key. Index 0 is the bitmap pattern
    // and index 1 the icon. "Special" has its own key, so its missing pattern stays null although
    // Default has one.
    struct {
        const char *type;
        int32_t index;
        const char *text;
        int32_t frames;
    } cases[] = {
        {"ZezozEr", 0, "/d/frame%d.bmp", 4},  // no key of its own: Default
        {nullptr, 0, "/d/frame%d.bmp", 4},
        {"Special", 1, "/s/icon.bmp", 2},
        {"Special", 0, nullptr, 2},  // own key without the value: no fallback per value
        {"Default", 1, nullptr, 4},
    };
    for (const auto &c : cases) {
        char *t = AGSyncCommonGetStringForServerType(c.type, c.index);
        if (c.text) {
            ASSERT_NE(t, nullptr) << (c.type ? c.type : "NULL");
            EXPECT_STREQ(t, c.text);
        } else {
            EXPECT_EQ(t, nullptr) << (c.type ? c.type : "NULL");
        }
        free(t);
        EXPECT_EQ(AGSyncCommonGetIntegerForServerType(c.type, 0), c.frames) << (c.type ? c.type : "NULL");
    }
    // A type name of 300 characters is treated like a type without a key and gets the 4 of
    // Default.
    std::string huge(300, 'x');
    EXPECT_EQ(AGSyncCommonGetIntegerForServerType(huge.c_str(), 0), 4);
    EXPECT_EQ(AGSyncCommonGetStringForServerType("Special", 2), nullptr);
}

TEST_F(DesktopTest, UniqueServerStringAndFramePatterns) {
    // The port is printed as a signed 16-bit number: 40000 - 65536 = -25536. 32767 is the largest
    // port that keeps its value. Code that compares or stores these strings depends on this form.
    struct {
        int32_t port;
        const char *expect;
    } ports[] = {{80, "abc:80"}, {40000, "abc:-25536"}, {32767, "abc:32767"}};
    for (const auto &p : ports) {
        char *s = AGSyncCommonMakeUniqueServerString("abc", p.port);
        EXPECT_STREQ(s, p.expect);
        free(s);
    }
    // A pattern is filled in with one frame number, so it must hold exactly one integer
    // conversion. A width such as %03d and the hexadecimal %x are accepted, and %% is literal text
    // that does not count. A text conversion, a second number, %n and a lone % at the end are
    // refused, since formatting them with a single integer would be undefined.
    struct {
        const char *pattern;
        bool ok;
    } patterns[] = {
        {"/d/frame%d.bmp", true}, {"/d/f%03d.bmp", true}, {"/d/100%%/f%x.bmp", true},
        {"/d/frame.bmp", false},  {"/d/%s.bmp", false},   {"/d/%d%d.bmp", false},
        {"/d/%n.bmp", false},     {"/d/f%", false},
    };
    for (const auto &p : patterns) EXPECT_EQ(AGSyncCommonIsFramePattern(p.pattern) != 0, p.ok) << p.pattern;
}

}  // namespace
