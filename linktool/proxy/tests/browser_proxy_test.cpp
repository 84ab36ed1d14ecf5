/*
** Browser proxy detection: the desktop's proxy list parsed into the
** record, the desktop settings (environment, a fake gsettings) read as
** Internet Explorer's, the profile search order over a fake home
** directory, and the choice between the two browsers.
*/
#include "proxy/BrowserProxy.h"
#include "proxy/SystemProxy.h"

#include "proxy_fixture.h"

#include <chrono>
#include <vector>

namespace {

std::string str(const char *s) { return s ? s : "<absent>"; }

AGLocationConfig *recordWithExceptions()
{
    AGLocationConfig *c = AGLocationConfigNew();
    c->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    AGArrayAppend(c->proxyExceptions, strdup("intranet"));
    AGArrayAppend(c->proxyExceptions, strdup("localhost"));
    return c;
}

TEST(BrowserProxyList, Table)
{
    struct Case {
        const char *list;
        uint16_t httpPortBefore, socksPortBefore;
        bool useHttp;
        std::string httpHost;
        uint16_t httpPort;
        bool useSocks;
        std::string socksHost;
        uint16_t socksPort;
    } cases[] = {
        {"proxy:3128", 0, 0, true, "proxy", 3128, false, "<absent>", 0},
        {"http=web:80 socks=sock", 0, 0, true, "web", 80, true, "sock", 1080},
        {"http=web", 3128, 0, true, "web", 3128, false, "<absent>", 0},
        {"http=web", 0, 0, true, "web", 8080, false, "<absent>", 0},
        {"socks=s:1081 http=h:81", 0, 0, true, "h", 81, true, "s", 1081},
        {"https=secure:443", 0, 0, false, "<absent>", 0, false, "<absent>", 0},
        {"https=secure:443 http=plain:8000", 0, 0, true, "plain", 8000, false, "<absent>", 0},
        {"http=web:0", 5, 0, true, "web", 8080, false, "<absent>", 0},
        {"http=web:abc", 5, 0, true, "web", 8080, false, "<absent>", 0},
        {"http=web:99999", 5, 0, true, "web", 8080, false, "<absent>", 0},
        /* A port text longer than its storage is not taken. */
        {"http=web:00000000000000081", 3128, 0, true, "web", 3128, false, "<absent>", 0},
        {"", 0, 0, true, "", 8080, false, "<absent>", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        AGLocationConfig *config = AGLocationConfigNew();
        config->httpProxyPort = c.httpPortBefore;
        config->socksProxyPort = c.socksPortBefore;
        ApplyInternetProxyList(config, c.list);
        EXPECT_EQ(bool(config->useHttpProxy), c.useHttp);
        EXPECT_EQ(str(config->httpProxyHost), c.httpHost);
        EXPECT_EQ(config->httpProxyPort, c.httpPort);
        EXPECT_EQ(bool(config->useSocksProxy), c.useSocks);
        EXPECT_EQ(str(config->socksProxyHost), c.socksHost);
        EXPECT_EQ(config->socksProxyPort, c.socksPort);
        AGLocationConfigFree(config);
    }

    /* A host longer than its storage is not taken at all. */
    AGLocationConfig *config = AGLocationConfigNew();
    config->httpProxyHost = strdup("kept");
    ApplyInternetProxyList(config, ("http=" + std::string(300, 'h') + ":80 socks=s").c_str());
    EXPECT_FALSE(config->useHttpProxy);
    EXPECT_STREQ(config->httpProxyHost, "kept");
    EXPECT_TRUE(config->useSocksProxy);
    AGLocationConfigFree(config);
}

class BrowserDesktopSettings : public ProxyTest {
protected:
    static SystemProxyInfo query() {
        SystemProxyInfo info;
        EXPECT_EQ(QuerySystemProxy(&info), 0);
        return info;
    }
};

TEST_F(BrowserDesktopSettings, EnvironmentVariablesBecomeTheProxyList)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> env;
        int32_t accessType;
        std::string proxy;
        std::string bypass;
    } cases[] = {
        {{}, INTERNET_OPEN_TYPE_DIRECT, "<absent>", "<absent>"},
        {{{"http_proxy", "http://user:secret@web.example:3128/"}},
         INTERNET_OPEN_TYPE_PROXY, "http=web.example:3128", "<absent>"},
        {{{"HTTP_PROXY", "web:8080"}, {"HTTPS_PROXY", "https://sec:443"}, {"NO_PROXY", "localhost,.lan"}},
         INTERNET_OPEN_TYPE_PROXY, "http=web:8080 https=sec:443", "localhost .lan"},
        {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
         INTERNET_OPEN_TYPE_PROXY, "http=lower:1", "<absent>"},
        {{{"all_proxy", "socks5h://sock:1081"}}, INTERNET_OPEN_TYPE_PROXY, "socks=sock:1081", "<absent>"},
        {{{"all_proxy", "http://every:3128"}}, INTERNET_OPEN_TYPE_PROXY, "http=every:3128", "<absent>"},
        {{{"http_proxy", "web"}}, INTERNET_OPEN_TYPE_PROXY, "http=web", "<absent>"},
        /* Addresses the list cannot carry are left out, not passed on. */
        {{{"http_proxy", "http://a b=c:80"}}, INTERNET_OPEN_TYPE_DIRECT, "<absent>", "<absent>"},
        {{{"http_proxy", "http://[::1]:3128"}}, INTERNET_OPEN_TYPE_DIRECT, "<absent>", "<absent>"},
        {{{"http_proxy", "http://web:notaport"}}, INTERNET_OPEN_TYPE_DIRECT, "<absent>", "<absent>"},
        /* HTTP wins over SOCKS for HTTP traffic. */
        {{{"http_proxy", "http://web:3128"}, {"all_proxy", "socks5://sock:1080"}},
         INTERNET_OPEN_TYPE_PROXY, "http=web:3128", "<absent>"},
        /* A no-proxy entry "*" means no proxy at all. */
        {{{"http_proxy", "http://web:3128"}, {"no_proxy", "localhost, *"}},
         INTERNET_OPEN_TYPE_DIRECT, "<absent>", "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env.empty() ? "none" : c.env[0].second);
        for (const auto &[name, value] : c.env)
            setenv(name, value, 1);
        SystemProxyInfo info = query();
        EXPECT_EQ(info.accessType, c.accessType);
        EXPECT_EQ(str(info.proxy), c.proxy);
        EXPECT_EQ(str(info.bypass), c.bypass);
        EXPECT_EQ(info.autoConfigUrl, nullptr);
        SystemProxyInfoFinalize(&info);
        for (const auto &[name, value] : c.env)
            unsetenv(name);
    }
}

TEST_F(BrowserDesktopSettings, GnomeManualSettingsWinOverTheEnvironment)
{
    setenv("http_proxy", "http://env:1", 1);
    installGsettings("org.gnome.system.proxy mode 'manual'\n"
                     "org.gnome.system.proxy.http host 'gnome-web'\n"
                     "org.gnome.system.proxy.http port 3128\n"
                     "org.gnome.system.proxy.https host 'gnome-sec'\n"
                     "org.gnome.system.proxy.https port 0\n"
                     "org.gnome.system.proxy.socks host 'gnome-sock'\n"
                     "org.gnome.system.proxy.socks port 1081\n"
                     "org.gnome.system.proxy ignore-hosts ['localhost', '*.lan', '127.0.0.0/8']\n");
    SystemProxyInfo info = query();
    EXPECT_EQ(info.accessType, INTERNET_OPEN_TYPE_PROXY);
    /* HTTP wins: the SOCKS proxy is not offered beside it. */
    EXPECT_EQ(str(info.proxy), "http=gnome-web:3128 https=gnome-sec");
    EXPECT_EQ(str(info.bypass), "localhost *.lan 127.0.0.0/8");
    EXPECT_EQ(str(info.origin), "GNOME settings");
    SystemProxyInfoFinalize(&info);

    /* Each call is one argument vector; the credentials are never asked. */
    std::string calls = readFile(dir_ + "/calls.log");
    EXPECT_NE(calls.find("get|org.gnome.system.proxy|mode|\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("get|org.gnome.system.proxy.http|host|\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("authentication"), std::string::npos) << calls;

    /* Read as Internet Explorer's settings: the ignored hosts become the
    ** exception list. */
    AGLocationConfig *config = recordWithExceptions();
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 0);
    EXPECT_TRUE(config->useHttpProxy);
    EXPECT_STREQ(config->httpProxyHost, "gnome-web");
    EXPECT_EQ(config->httpProxyPort, 3128);
    EXPECT_FALSE(config->useSocksProxy);
    ASSERT_EQ(AGArrayCount(config->proxyExceptions), 3);
    EXPECT_STREQ((char *)config->proxyExceptions->elements[0], "localhost");
    EXPECT_STREQ((char *)config->proxyExceptions->elements[1], ".lan");
    EXPECT_STREQ((char *)config->proxyExceptions->elements[2], "127.0.0.0/8");
    EXPECT_EQ(config->secureProxyHost, nullptr);
    AGLocationConfigFree(config);

    /* Without an HTTP host the SOCKS proxy is used. */
    installGsettings("org.gnome.system.proxy mode 'manual'\n"
                     "org.gnome.system.proxy.socks host 'gnome-sock'\n"
                     "org.gnome.system.proxy.socks port 1081\n");
    info = query();
    EXPECT_EQ(str(info.proxy), "socks=gnome-sock:1081");
    EXPECT_EQ(info.socksVersion, 0);
    SystemProxyInfoFinalize(&info);
}

TEST_F(BrowserDesktopSettings, GnomeAutomaticModeGivesTheScriptAddress)
{
    installGsettings("org.gnome.system.proxy mode 'auto'\n"
                     "org.gnome.system.proxy autoconfig-url 'http://wpad.lan/proxy.pac'\n");
    AGLocationConfig *config = recordWithExceptions();
    config->useHttpProxy = TRUE;
    config->httpProxyHost = strdup("old");
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 0);
    EXPECT_FALSE(config->useHttpProxy);
    EXPECT_FALSE(config->useSocksProxy);
    EXPECT_STREQ(config->autoConfigUrl, "http://wpad.lan/proxy.pac");
    EXPECT_STREQ(config->httpProxyHost, "old");
    EXPECT_EQ(config->proxyExceptions, nullptr);
    AGLocationConfigFree(config);
}

TEST_F(BrowserDesktopSettings, GnomeWithoutProxiesOrBrokenFallsBackToTheEnvironment)
{
    setenv("http_proxy", "http://env:3128", 1);
    for (const char *answers : {"org.gnome.system.proxy mode 'none'\n", "", "org.gnome.system.proxy mode 42\n"}) {
        installGsettings(answers);
        SystemProxyInfo info = query();
        EXPECT_EQ(str(info.proxy), "http=env:3128") << answers;
        SystemProxyInfoFinalize(&info);
    }
    /* A gsettings that is not there is not run. */
    setenv("CORVANE_GSETTINGS", (dir_ + "/missing").c_str(), 1);
    SystemProxyInfo info = query();
    EXPECT_EQ(str(info.proxy), "http=env:3128");
    SystemProxyInfoFinalize(&info);
}

TEST_F(BrowserDesktopSettings, HangingGsettingsIsStopped)
{
    setenv("http_proxy", "http://env:3128", 1);
    auto seconds = [this](const std::string &answers, std::string *proxy) {
        installGsettings(answers);
        auto start = std::chrono::steady_clock::now();
        SystemProxyInfo info = query();
        *proxy = str(info.proxy);
        SystemProxyInfoFinalize(&info);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::string proxy;
    /* No mode: the environment answers. */
    EXPECT_LT(seconds("org.gnome.system.proxy mode HANG\n", &proxy), 20.0);
    EXPECT_EQ(proxy, "http=env:3128");
    /* Every later call hangs too: one time budget covers them all (each
    ** alone would take it). */
    EXPECT_LT(seconds("org.gnome.system.proxy mode 'manual'\n"
                      "org.gnome.system.proxy.http host HANG\n"
                      "org.gnome.system.proxy.https host HANG\n"
                      "org.gnome.system.proxy.socks host HANG\n",
                      &proxy),
              9.0);
    EXPECT_EQ(proxy, "<absent>");
}

TEST_F(BrowserDesktopSettings, AutoConfigUrlFromTheRegistryStore)
{
    const char *key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    /* A direct connection with a script address: success, proxies off. */
    putText(HKEY_CURRENT_USER, key, "AutoConfigURL", "http://corp/proxy.pac");
    AGLocationConfig *config = recordWithExceptions();
    config->useSocksProxy = TRUE;
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 0);
    EXPECT_FALSE(config->useHttpProxy);
    EXPECT_FALSE(config->useSocksProxy);
    EXPECT_STREQ(config->autoConfigUrl, "http://corp/proxy.pac");
    EXPECT_EQ(config->proxyExceptions, nullptr);

    /* The registry's value comes before the desktop's. */
    installGsettings("org.gnome.system.proxy mode 'auto'\n"
                     "org.gnome.system.proxy autoconfig-url 'http://gnome/pac'\n");
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 0);
    EXPECT_STREQ(config->autoConfigUrl, "http://corp/proxy.pac");
    setenv("CORVANE_GSETTINGS", "", 1);

    /* An empty value clears the address. */
    putText(HKEY_CURRENT_USER, key, "AutoConfigURL", "");
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 0);
    EXPECT_EQ(config->autoConfigUrl, nullptr);

    /* A value longer than its limit counts as missing; with no source
    ** naming a script, an address from before does not stay behind. */
    config->autoConfigUrl = strdup("http://stale/pac");
    putText(HKEY_CURRENT_USER, key, "AutoConfigURL", ("http://" + std::string(1100, 'x')).c_str());
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 0);
    EXPECT_EQ(config->autoConfigUrl, nullptr);
    AGLocationConfigFree(config);
}

TEST_F(BrowserDesktopSettings, ProxyListLongerThanItsStorageFails)
{
    std::string host(1000, 'h');
    setenv("http_proxy", host.c_str(), 1);
    setenv("https_proxy", host.c_str(), 1);
    AGLocationConfig *config = recordWithExceptions();
    config->useHttpProxy = TRUE;
    EXPECT_EQ(ReadInternetExplorerProxySettings(config), 2);
    /* Nothing was reached, nothing changed. */
    EXPECT_TRUE(config->useHttpProxy);
    EXPECT_EQ(AGArrayCount(config->proxyExceptions), 2);
    AGLocationConfigFree(config);
    EXPECT_EQ(ReadInternetExplorerProxySettings(nullptr), 2);
}

/* A fake home with every place a profile can be named. */
class BrowserProfileSearch : public ProxyTest {
protected:
    /* nsreg.dat naming dir as jdoe's profile. */
    void putNsreg(const std::string &dir) {
        mkdirs(home_ + "/.netscape");
        ByteImage f;
        f.node(128, 1000, 2, 1, 0, 160, 0, 0, 0);
        f.node(160, 1010, 6, 1, 192, 320, 0, 0, 128);         /* Users */
        f.node(192, 1020, 7, 1, 224, 256, 0, 0, 128);         /* Common */
        f.node(224, 1030, 17, 1, 288, 0, 0, 0, 128);          /* Version Registry */
        f.node(288, 1050, 15, 1, 0, 0, 0, 0, 128);            /* Private Arenas */
        f.node(256, 1070, 9, 1, 0, 352, 0, 0, 192);           /* Netscape */
        f.node(352, 1080, 15, 1, 0, 0, 384, 0, 256);          /* ProfileManager */
        f.node(384, 1100, 17, 0x11, 0, 16, 1200, 5, 352);     /* LastNetscapeUser */
        f.node(320, 1120, 5, 1, 0, 0, 416, 0, 160);           /* jdoe */
        f.node(416, 1130, 16, 0x11, 0, 256, 1300, uint32_t(dir.size() + 1), 320); /* ProfileLocation */
        for (auto [offset, name] : std::vector<std::pair<uint32_t, const char *>>{
                 {1000, "/"}, {1010, "Users"}, {1020, "Common"}, {1030, "Version Registry"},
                 {1050, "Private Arenas"}, {1070, "Netscape"}, {1080, "ProfileManager"},
                 {1100, "LastNetscapeUser"}, {1120, "jdoe"}, {1130, "ProfileLocation"}, {1200, "jdoe"}})
            f.name(offset, name);
        f.name(1300, dir);
        f.header(1, 2, uint32_t(f.bytes.size()), 128);
        writeFile(home_ + "/.netscape/nsreg.dat", f.bytes);
    }
    void putNavigatorUsers(const std::string &dir) {
        putText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Navigator\\Users", "CurrentUser", "navuser");
        putText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Navigator\\Users\\navuser", "DirRoot",
                dir.c_str());
    }
    void putProfilesIni(const std::string &folder, const std::string &ini) {
        mkdirs(home_ + "/" + folder);
        writeFile(home_ + "/" + folder + "/profiles.ini", ini);
    }
    std::string find(uint32_t size = 4096) {
        std::string buffer(size, 'x');
        FindNetscapeProfileDirectory(buffer.data(), size);
        return buffer.c_str();
    }
};

TEST_F(BrowserProfileSearch, NetscapeRegistryThenRegistryStoreThenMozillaProfiles)
{
    std::string fx = home_ + "/.mozilla/firefox/abc.default";
    mkdirs(fx);
    putProfilesIni(".mozilla/firefox", "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n");
    EXPECT_EQ(find(), fx);

    putNavigatorUsers("/opt/navigator/users/navuser");
    EXPECT_EQ(find(), "/opt/navigator/users/navuser");

    putNsreg("/srv/netscape/jdoe");
    EXPECT_EQ(find(), "/srv/netscape/jdoe");

    /* A registry answer that does not fit the buffer is no answer; the
    ** next place is asked. */
    EXPECT_EQ(find(10), "");
    putNsreg("/short");
    EXPECT_EQ(find(10), "/short");
}

TEST_F(BrowserProfileSearch, NothingFound)
{
    EXPECT_EQ(find(), "");
    /* A registry store naming a user without a directory value. */
    putText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Navigator\\Users", "CurrentUser", "ghost");
    EXPECT_EQ(find(), "");
    /* A damaged nsreg.dat falls through to the next place. */
    mkdirs(home_ + "/.netscape");
    writeFile(home_ + "/.netscape/nsreg.dat", std::string(64, '\x7f'));
    putNavigatorUsers("/opt/nav");
    EXPECT_EQ(find(), "/opt/nav");
}

TEST_F(BrowserProfileSearch, ProfilesIniChoice)
{
    std::string base = home_ + "/.mozilla/firefox";
    for (const char *dir : {"/a.first", "/b.marked", "/c.install"})
        mkdirs(base + dir);
    std::string abs = dir_ + "/elsewhere";
    mkdirs(abs);
    struct Case {
        const char *what;
        std::string ini;
        std::string expect;
    } cases[] = {
        {"installation default first",
         "; comment\n[Profile0]\nPath=a.first\nIsRelative=1\n\n[Profile1]\nPath=b.marked\nDefault=1\n"
         "[InstallABCDEF]\nDefault=c.install\nLocked=1\n[Profile2]\nPath=c.install\nIsRelative=1\n",
         base + "/c.install"},
        {"then the profile marked default",
         "[General]\nStartWithLastProfile=1\n[Profile0]\r\nPath=a.first\r\n[Profile1]\r\n  Path = b.marked \r\n"
         "Default=1\r\n",
         base + "/b.marked"},
        {"then the first profile", "[Profile0]\nPath=a.first\n[Profile1]\nPath=b.marked\n", base + "/a.first"},
        {"absolute path", "[Profile0]\nIsRelative=0\nPath=" + abs + "\nDefault=1\n", abs},
        {"named profiles whose directories are gone give nothing",
         "[Install1]\nDefault=gone\n[Profile0]\nPath=gone\nDefault=1\n[Profile1]\nPath=b.marked\n", ""},
        {"no profile sections", "[General]\nVersion=2\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        putProfilesIni(".mozilla/firefox", c.ini);
        EXPECT_EQ(find(), c.expect);
    }

    /* The first folder with a usable profile wins; SeaMonkey comes last. */
    putProfilesIni(".mozilla/firefox", "[General]\n");
    mkdirs(home_ + "/.mozilla/seamonkey/s.default");
    putProfilesIni(".mozilla/seamonkey", "[Profile0]\nPath=s.default\n");
    EXPECT_EQ(find(), home_ + "/.mozilla/seamonkey/s.default");
    mkdirs(home_ + "/snap/firefox/common/.mozilla/firefox/snap.default");
    putProfilesIni("snap/firefox/common/.mozilla/firefox", "[Profile0]\nPath=snap.default\n");
    EXPECT_EQ(find(), home_ + "/snap/firefox/common/.mozilla/firefox/snap.default");
}

TEST_F(BrowserProfileSearch, NetscapeReaderReadsTheFoundProfile)
{
    std::string fx = home_ + "/.mozilla/firefox/p.default";
    mkdirs(fx);
    putProfilesIni(".mozilla/firefox", "[Profile0]\nPath=p.default\nDefault=1\n");
    AGLocationConfig *config = recordWithExceptions();
    config->reservedFlag = TRUE;
    /* A profile without prefs.js: failure, nothing touched. */
    EXPECT_EQ(ReadNetscapeProxySettings(config), 2);
    EXPECT_EQ(AGArrayCount(config->proxyExceptions), 2);
    EXPECT_TRUE(config->reservedFlag);

    writeFile(fx + "/prefs.js", "user_pref(\"network.proxy.http\", \"fxproxy\");\n"
                                "user_pref(\"network.proxy.http_port\", 3129);\n"
                                "user_pref(\"network.proxy.type\", 1);\n");
    EXPECT_EQ(ReadNetscapeProxySettings(config), 0);
    EXPECT_TRUE(config->useHttpProxy);
    EXPECT_STREQ(config->httpProxyHost, "fxproxy");
    EXPECT_EQ(config->httpProxyPort, 3129);
    EXPECT_EQ(config->proxyExceptions, nullptr);
    EXPECT_FALSE(config->reservedFlag);
    AGLocationConfigFree(config);
    EXPECT_EQ(ReadNetscapeProxySettings(nullptr), 2);
}

/* The two browsers: Netscape has a profile with a manual HTTP proxy,
** Internet Explorer (the desktop) names another one. */
class BrowserDetection : public BrowserProfileSearch {
protected:
    void SetUp() override {
        BrowserProfileSearch::SetUp();
        profile_ = home_ + "/.mozilla/firefox/p.default";
        mkdirs(profile_);
        putProfilesIni(".mozilla/firefox", "[Profile0]\nPath=p.default\n");
        writeFile(profile_ + "/prefs.js", "user_pref(\"network.proxy.http\", \"netscape-proxy\");\n"
                                          "user_pref(\"network.proxy.type\", 1);\n");
        setenv("http_proxy", "http://desktop-proxy:3128", 1);
    }
    std::string profile_;
};

TEST_F(BrowserDetection, WithoutADefaultBrowserNothingIsTried)
{
    AGLocationConfig *config = recordWithExceptions();
    config->source = AG_LOCATION_SOURCE_USER;
    EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 2);
    EXPECT_EQ(DetectBrowserProxySettings(config, TRUE), 2);
    EXPECT_EQ(config->source, AG_LOCATION_SOURCE_USER);
    EXPECT_FALSE(config->useHttpProxy);
    EXPECT_EQ(config->httpProxyHost, nullptr);
    EXPECT_EQ(AGArrayCount(config->proxyExceptions), 2);
    AGLocationConfigFree(config);
    EXPECT_EQ(DetectBrowserProxySettings(nullptr, FALSE), 1);
}

TEST_F(BrowserDetection, DefaultBrowserFirstOrTheOtherOne)
{
    struct Case {
        const char *application;
        AGBool otherFirst;
        int32_t source;
        const char *host;
    } cases[] = {
        {"NSShell", FALSE, AG_LOCATION_SOURCE_NETSCAPE, "netscape-proxy"},
        {"NSShell", TRUE, AG_LOCATION_SOURCE_IE, "desktop-proxy"},
        {"IExplore", FALSE, AG_LOCATION_SOURCE_IE, "desktop-proxy"},
        {"IExplore", TRUE, AG_LOCATION_SOURCE_NETSCAPE, "netscape-proxy"},
        /* The name compares exactly. */
        {"nsshell", FALSE, AG_LOCATION_SOURCE_IE, "desktop-proxy"},
        {"", FALSE, AG_LOCATION_SOURCE_IE, "desktop-proxy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.application) + (c.otherFirst ? " other first" : ""));
        setDefaultBrowser(c.application);
        AGLocationConfig *config = recordWithExceptions();
        EXPECT_EQ(DetectBrowserProxySettings(config, c.otherFirst), 0);
        EXPECT_EQ(config->source, c.source);
        EXPECT_STREQ(config->httpProxyHost, c.host);
        EXPECT_TRUE(config->useHttpProxy);
        EXPECT_EQ(config->proxyExceptions, nullptr);
        AGLocationConfigFree(config);
    }
}

TEST_F(BrowserDetection, FirstFailsSecondAnswersOrBothFail)
{
    setDefaultBrowser("NSShell");
    remove((profile_ + "/prefs.js").c_str());
    AGLocationConfig *config = recordWithExceptions();
    EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 0);
    EXPECT_EQ(config->source, AG_LOCATION_SOURCE_IE);
    EXPECT_STREQ(config->httpProxyHost, "desktop-proxy");
    AGLocationConfigFree(config);

    /* The desktop's answer does not fit its storage either. */
    std::string host(1000, 'h');
    setenv("http_proxy", host.c_str(), 1);
    setenv("https_proxy", host.c_str(), 1);
    config = recordWithExceptions();
    EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 2);
    EXPECT_EQ(config->source, AG_LOCATION_SOURCE_FAILED);
    AGLocationConfigFree(config);

    setDefaultBrowser("IExplore");
    config = recordWithExceptions();
    EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 2);
    EXPECT_EQ(config->source, AG_LOCATION_SOURCE_FAILED);
    AGLocationConfigFree(config);
}

} // namespace
