/*
** Tests of the set-up step: corvane-setup writes the installation values,
** the Palm desktop stand-in is usable right after, and the readers of the
** desktop layer find what they need.
*/
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGDeviceList.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "desktop/CorvaneSetup.h"

#include "palmdesktop/PalmDesktop.h"

#include "desktop_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

int runSetup(const std::string &args) {
    std::string cmd = std::string("'") + CORVANE_SETUP_TOOL + "' --quiet " + args + " >/dev/null 2>&1";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string constant(int32_t index) {
    char *s = (char *)AGSyncCommonGetStringConstant(index, FALSE);
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

TEST_F(DesktopTest, SetupToolWritesAWorkingInstallation) {
    std::string script = dir_ + "/src/nsProxyAutoConfig.js";
    makeDir(dir_ + "/src");
    writeFile(script, "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
    std::string home = dir_ + "/install/home";
    ASSERT_EQ(runSetup("--home '" + home + "/' --proxy-script '" + script + "' --hotsync-program /opt/hotsync "
                       "--security-dll /opt/net.so --progress-frames '/f/frame%d.bmp' 6"),
              0);

    EXPECT_EQ(getBytes(AG_PRODUCT_KEY, "Home"), home + std::string(1, '\0'));  // no trailing separator
    char *shared = AGSyncCommonGetHome();  // what both programs give the proxy script evaluator
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(std::string(shared), home);
    free(shared);
    putText(AG_PRODUCT_KEY, AG_HOME_VALUE, "");
    EXPECT_EQ(AGSyncCommonGetHome(), nullptr) << "an empty \"Home\" is none";
    putText(AG_PRODUCT_KEY, AG_HOME_VALUE, home.c_str());
    EXPECT_EQ(readFile(home + "/nsProxyAutoConfig.js"), readFile(script));
    EXPECT_EQ(access(home.c_str(), W_OK), 0);
    EXPECT_EQ(constant(AG_LOCATION_CONFIGURATION), dir_ + "/config/location.dat");
    EXPECT_EQ(constant(AG_PREFERENCES_FILENAME), CORVANE_PREFERENCES_FILENAME);
    EXPECT_EQ(constant(AG_SYNCHRONIZED_PREFERENCES_FILENAME), CORVANE_SYNCHRONIZED_PREFERENCES_FILENAME);
    EXPECT_EQ(constant(AG_MAL_SUBDIRECTORY_NAME), "MAL");
    EXPECT_EQ(constant(AG_EXTENSION_DLL_PATH), home);
    EXPECT_NE(constant(AG_HELP_URL), "<null>");
    EXPECT_NE(constant(AG_MOBILE_LINK_LOCATION), "<null>");
    EXPECT_TRUE(IsPlatformInstalled(1));
    EXPECT_FALSE(IsPlatformInstalled(0));
    char *dll = GetSecurityDllName();
    ASSERT_NE(dll, nullptr);
    EXPECT_STREQ(dll, "/opt/net.so");
    free(dll);
    EXPECT_EQ(AGSyncCommonGetIntegerForServerType("ZezozEr", 0), 6);
    EXPECT_EQ(getBytes(AG_PALM_DESKTOP_KEY, "HotSyncPath"), std::string("/opt/hotsync", 13));

    // The Palm desktop works at once: a user added shows in the device list
    // through the installed user library.
    ASSERT_EQ(PalmDesktopAddUser("Jones", nullptr), PALM_OK);
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->library, nullptr);
    EXPECT_EQ(AGDesktopInfoPalmGetUserCount(info), 1);
    AGDesktopInfoPalmFree(info);
    AGArray *list = BuildDeviceList(nullptr, nullptr);
    EXPECT_EQ(CountRealDevices(list), 1);
    FreeDeviceList(list);
    EXPECT_TRUE(isDir(dir_ + "/data/palm/Jones/MAL"));

    // A network plug-in is copied into the plug-in directory and named by
    // its bare file name, where the conduit resolves it.
    writeFile(dir_ + "/src/libnet.so", "plug-in bytes");
    ASSERT_EQ(runSetup("--home '" + home + "' --no-proxy-script --security-plugin '" + dir_ + "/src/libnet.so'"), 0);
    dll = GetSecurityDllName();
    ASSERT_NE(dll, nullptr);
    EXPECT_STREQ(dll, "libnet.so");
    free(dll);
    EXPECT_EQ(readFile(home + "/plugins/libnet.so"), "plug-in bytes");
    EXPECT_EQ(access((home + "/plugins/libnet.so").c_str(), X_OK), 0);
    // A plug-in that is not there installs none.
    EXPECT_EQ(runSetup("--home '" + home + "' --no-proxy-script --security-plugin '" + dir_ + "/none.so'"), 0);
    EXPECT_EQ(GetSecurityDllName(), nullptr);

    // A first set-up chose "Every Sync"; running again keeps the user's
    // preferences (the frequency among them); --no-security-dll drops
    // "Security DLL".
    RegistryKey *product = nullptr;
    uint32_t frequency = 9;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, REG_ACCESS_READ | REG_ACCESS_WRITE, &product), REG_OK);
    EXPECT_EQ(RegistryReadDword(product, AG_SYNC_FREQ_VALUE, &frequency), REG_OK);
    EXPECT_EQ(frequency, 0u);
    ASSERT_EQ(RegistryWriteDword(product, AG_SYNC_FREQ_VALUE, 2), REG_OK);
    AGVazuraRodeSetUseWizards(0);
    ASSERT_EQ(runSetup("--home '" + home + "' --no-proxy-script --security-dll libnet.so"), 0);
    ASSERT_EQ(runSetup("--home '" + home + "' --no-proxy-script --no-security-dll"), 0);
    EXPECT_EQ(AGVazuraRodeGetUseWizards(), 0);
    EXPECT_EQ(RegistryReadDword(product, AG_SYNC_FREQ_VALUE, &frequency), REG_OK);
    EXPECT_EQ(frequency, 2u);
    RegistryCloseKey(product);
    EXPECT_EQ(GetSecurityDllName(), nullptr);
}

// "Mobile Link Location" names the CorvaneLink beside the set-up tool (an
// installed system), and the proxy support script
// is the one installed beside it: a copy of the tool outside the build
// tree never names a file of the build or source tree.
TEST_F(DesktopTest, SetupNamesTheCorvaneLinkBesideIt) {
    std::string bin = dir_ + "/prefix/bin";
    makeDir(dir_ + "/prefix");
    makeDir(bin);
    std::string tool = bin + "/corvane-setup";
    ASSERT_EQ(system(("cp '" + std::string(CORVANE_SETUP_TOOL) + "' '" + tool + "'").c_str()), 0);
    writeFile(bin + "/CorvaneLink", "#!/bin/sh\n");
    ASSERT_EQ(chmod((bin + "/CorvaneLink").c_str(), 0755), 0);
    // The proxy support script installed beside it is the one copied.
    makeDir(dir_ + "/prefix/share");
    makeDir(dir_ + "/prefix/share/corvane");
    writeFile(dir_ + "/prefix/share/corvane/nsProxyAutoConfig.js", "// installed copy\n");
    std::string home = dir_ + "/home";
    std::string withScript = "'" + tool + "' --quiet --home '" + home + "' >/dev/null 2>&1";
    ASSERT_EQ(system(withScript.c_str()), 0);
    EXPECT_EQ(readFile(home + "/nsProxyAutoConfig.js"), "// installed copy\n");

    std::string run = "'" + tool + "' --quiet --no-proxy-script >/dev/null 2>&1";
    ASSERT_EQ(system(run.c_str()), 0);
    EXPECT_EQ(constant(AG_MOBILE_LINK_LOCATION), bin + "/CorvaneLink");

    // Not installed (yet): still the place an installation puts it, beside
    // the tool, never a build-tree path.
    ASSERT_EQ(unlink((bin + "/CorvaneLink").c_str()), 0);
    ASSERT_EQ(system(run.c_str()), 0);
    EXPECT_EQ(constant(AG_MOBILE_LINK_LOCATION), bin + "/CorvaneLink");

    // An explicit program wins.
    ASSERT_EQ(runSetup("--no-proxy-script --link-program /opt/corvane/CorvaneLink"), 0);
    EXPECT_EQ(constant(AG_MOBILE_LINK_LOCATION), "/opt/corvane/CorvaneLink");
}

TEST_F(DesktopTest, SetupRejectsBadInput) {
    EXPECT_EQ(runSetup("--progress-frames '/f/%s.bmp' 3"), 1);
    EXPECT_EQ(runSetup("--progress-frames '/f/%d.bmp' many"), 2);
    EXPECT_EQ(runSetup("--bogus"), 2);
    writeFile(dir_ + "/file", "x");
    EXPECT_EQ(runSetup("--home '" + dir_ + "/file/home'"), 1);
    std::string cmd = std::string("'") + CORVANE_SETUP_TOOL + "' --help | grep -q 'Usage: corvane-setup'";
    EXPECT_EQ(system(cmd.c_str()), 0);

    // The library call with defaults and no Palm desktop.
    CorvaneSetupOptions o;
    memset(&o, 0, sizeof o);
    o.noPalm = TRUE;
    char *error = nullptr;
    ASSERT_EQ(CorvaneSetupInstall(&o, &error), 0);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(getBytes(AG_PRODUCT_KEY, "Home"), dir_ + "/data/home" + std::string(1, '\0'));
    EXPECT_FALSE(IsPlatformInstalled(1));
    EXPECT_FALSE(keyExists(AG_PALM_DESKTOP_KEY));
}

}  // namespace
