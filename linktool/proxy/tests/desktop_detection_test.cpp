/*
** Detection over whole fixture desktops: a private home with GNOME
** settings (fake gsettings), KDE's kioslaverc, proxy environment
** variables, Firefox profiles in the package, Snap, Flatpak and XDG
** folders, and a default browser named by stub xdg-settings / xdg-mime
** programs on PATH. Each desktop ends in the location record (and the
** notes for the connection test's log) that detection must give.
*/
#include "proxy/BrowserProxy.h"

#include "proxy_fixture.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace {

struct Profile {
    std::string folder; /* below HOME, holds profiles.ini */
    std::string prefs;  /* prefs.js lines */
    std::string user;   /* user.js lines ("" for none) */
    int age = 0;        /* seconds since prefs.js was written */
};

struct Desktop {
    const char *what;
    std::vector<std::pair<const char *, std::string>> env;
    std::string gsettings;  /* answers; "" leaves GNOME out */
    std::string kioslaverc; /* written to ~/.config/kioslaverc unless "" */
    std::string xdgSettings, xdgMime;
    const char *registryBrowser; /* the registry store's value, or NULL */
    std::vector<Profile> profiles;
    /* What detection must give. */
    int32_t result;
    std::string record;
    int32_t socksVersion;
    std::string note; /* a text the notes must hold ("" for none) */
};

std::string pref(const std::string &name, const std::string &value) {
    return "user_pref(\"" + name + "\", " + value + ");\n";
}
std::string q(const std::string &s) { return "\"" + s + "\""; }

const std::string kManualFx = pref("network.proxy.type", "1") + pref("network.proxy.http", q("fxproxy")) +
                              pref("network.proxy.http_port", "3129");
const std::string kGnomeManual = "org.gnome.system.proxy mode 'manual'\n"
                                 "org.gnome.system.proxy.http host 'gproxy'\n"
                                 "org.gnome.system.proxy.http port 8080\n"
                                 "org.gnome.system.proxy ignore-hosts ['localhost', '*.corp']\n";

/* The record as the transport sees it. */
std::string describe(const AGLocationConfig *c) {
    auto s = [](const char *v) { return std::string(v ? v : ""); };
    std::string text = "src=" + std::to_string(c->source);
    text += " http=" + (c->useHttpProxy ? s(c->httpProxyHost) + ":" + std::to_string(c->httpProxyPort) : "-");
    text += " socks=" + (c->useSocksProxy ? s(c->socksProxyHost) + ":" + std::to_string(c->socksProxyPort) : "-");
    text += " pac=" + (c->autoConfigUrl ? s(c->autoConfigUrl) : "-");
    text += " except=";
    if (!c->proxyExceptions) {
        text += "-";
    } else {
        for (int32_t i = 0; i < c->proxyExceptions->count; ++i)
            text += (i ? "," : "") + s((char *)c->proxyExceptions->elements[i]);
    }
    return text;
}

const Desktop kDesktops[] = {
    {"GNOME desktop, Chrome the default browser: the system settings",
     {}, kGnomeManual, "", "google-chrome.desktop", "", nullptr, {},
     0, "src=3 http=gproxy:8080 socks=- pac=- except=localhost,.corp", 0, "GNOME settings"},
    {"GNOME manual with HTTP and SOCKS hosts: HTTP wins",
     {}, kGnomeManual + "org.gnome.system.proxy.socks host 'gsock'\norg.gnome.system.proxy.socks port 1080\n",
     "", "chromium.desktop", "", nullptr, {},
     0, "src=3 http=gproxy:8080 socks=- pac=- except=localhost,.corp", 0, ""},
    {"GNOME automatic with a script",
     {}, "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://wpad.corp/p.pac'\n",
     "", "chromium.desktop", "", nullptr, {},
     0, "src=3 http=- socks=- pac=http://wpad.corp/p.pac except=-", 0, ""},
    {"GNOME automatic without a script address: said, not silently direct",
     {}, "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url ''\n",
     "", "chromium.desktop", "", nullptr, {},
     0, "src=3 http=- socks=- pac=- except=-", 0, "automatic proxy discovery"},
    {"KDE Plasma: kioslaverc with a blank before the port",
     {{"XDG_CURRENT_DESKTOP", "KDE"}}, kGnomeManual,
     "[General]\nx=1\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://kproxy 3128\n"
     "NoProxyFor=localhost,.lan\nReversedException=false\n",
     "org.kde.falkon.desktop", "", nullptr, {},
     0, "src=3 http=kproxy:3128 socks=- pac=- except=localhost,.lan", 0, "kioslaverc"},
    {"KDE SOCKS proxy only: a SOCKS 5 proxy, tried as SOCKS 4 but said so",
     {{"XDG_CURRENT_DESKTOP", "KDE"}}, "",
     "[Proxy Settings]\nProxyType=1\nhttpProxy=\nsocksProxy=socks://ksock:1081\n",
     "org.kde.falkon.desktop", "", nullptr, {},
     0, "src=3 http=- socks=ksock:1081 pac=- except=-", 5, ""},
    {"KDE proxy script",
     {{"XDG_CURRENT_DESKTOP", "KDE"}}, "",
     "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://pac.lan/kde.pac\nhttpProxy=http://stale 1\n",
     "org.kde.falkon.desktop", "", nullptr, {},
     0, "src=3 http=- socks=- pac=http://pac.lan/kde.pac except=-", 0, ""},
    {"KDE without proxies: the environment answers",
     {{"XDG_CURRENT_DESKTOP", "KDE"}, {"http_proxy", "http://envproxy:3128"}}, "",
     "[Proxy Settings]\nProxyType=0\nhttpProxy=http://kproxy 3128\n",
     "org.kde.falkon.desktop", "", nullptr, {},
     0, "src=3 http=envproxy:3128 socks=- pac=- except=-", 0, "environment variables"},
    {"environment: HTTP wins over all_proxy, no_proxy fills the exceptions",
     {{"http_proxy", "http://user:pw@envproxy:3128/"}, {"all_proxy", "socks5://sock:1080"},
      {"no_proxy", "localhost,127.0.0.1,.example.org"}}, "", "", "chromium.desktop", "", nullptr, {},
     0, "src=3 http=envproxy:3128 socks=- pac=- except=localhost,127.0.0.1,.example.org", 0, ""},
    {"environment: socks5h:// is a SOCKS 5 proxy",
     {{"all_proxy", "socks5h://tor:9050"}}, "", "", "chromium.desktop", "", nullptr, {},
     0, "src=3 http=- socks=tor:9050 pac=- except=-", 5, ""},
    {"environment: an IPv6 proxy address is refused with a message",
     {{"http_proxy", "http://[2001:db8::1]:3128"}}, "", "", "chromium.desktop", "", nullptr, {},
     0, "src=3 http=- socks=- pac=- except=-", 0, "IPv6 address [2001:db8::1]"},
    {"Firefox default browser: its manual proxy and no_proxies_on",
     {{"http_proxy", "http://envproxy:3128"}}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", kManualFx + pref("network.proxy.no_proxies_on", q("localhost, *.intra")), "", 0}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=localhost,.intra", 0, "prefs.js"},
    {"Firefox uses the system settings (type 5): GNOME's",
     {}, kGnomeManual, "", "firefox-esr.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "5") + pref("network.proxy.http", q("old")), "", 0}},
     0, "src=3 http=gproxy:8080 socks=- pac=- except=localhost,.corp", 0, "system proxy settings"},
    {"Firefox without a type line (its default, system settings): the environment",
     {{"http_proxy", "http://envproxy:3128"}}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("browser.startup.page", "3"), "", 0}},
     0, "src=3 http=envproxy:3128 socks=- pac=- except=-", 0, ""},
    {"Firefox direct with a stale script address: no script",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "0") + pref("network.proxy.autoconfig_url", q("http://old/pac")), "", 0}},
     0, "src=4 http=- socks=- pac=- except=-", 0, ""},
    {"Firefox proxy script",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "2") + pref("network.proxy.autoconfig_url", q("http://pac/fx.pac")), "", 0}},
     0, "src=4 http=- socks=- pac=http://pac/fx.pac except=-", 0, ""},
    {"Firefox SOCKS proxy without socks_version: Firefox's default SOCKS 5",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "1") + pref("network.proxy.socks", q("fxsock")) +
                               pref("network.proxy.socks_port", "1081"), "", 0}},
     0, "src=4 http=- socks=fxsock:1081 pac=- except=-", 5, ""},
    {"Firefox SOCKS 4 proxy",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "1") + pref("network.proxy.socks", q("fxsock")) +
                               pref("network.proxy.socks_version", "4"), "", 0}},
     0, "src=4 http=- socks=fxsock:1080 pac=- except=-", 4, ""},
    {"Firefox with HTTP and SOCKS: HTTP wins",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", kManualFx + pref("network.proxy.socks", q("fxsock")), "", 0}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, ""},
    {"user.js overrides prefs.js",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "0") + pref("network.proxy.http", q("fxproxy")),
       pref("network.proxy.type", "1") + pref("network.proxy.http_port", "8888"), 0}},
     0, "src=4 http=fxproxy:8888 socks=- pac=- except=-", 0, "user.js"},
    {"Firefox IPv6 proxy: refused with a message",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "1") + pref("network.proxy.http", q("::1")), "", 0}},
     0, "src=4 http=- socks=- pac=- except=-", 0, "IPv6 address ::1"},
    {"Snap Firefox the default: its profile wins over a newer stale one",
     {}, "", "", "firefox_firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "1") + pref("network.proxy.http", q("stale")), "", 0},
      {"snap/firefox/common/.mozilla/firefox", kManualFx, "", 3600}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, "snap/firefox"},
    {"Flatpak Firefox the default",
     {}, "", "", "org.mozilla.firefox.desktop", "", nullptr,
     {{".mozilla/firefox", pref("network.proxy.type", "1") + pref("network.proxy.http", q("stale")), "", 0},
      {".var/app/org.mozilla.firefox/.mozilla/firefox", kManualFx, "", 3600}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, ".var/app"},
    {"no installation named: the profile written last wins",
     {}, "", "", "", "", "NSShell",
     {{".mozilla/firefox", pref("network.proxy.type", "1") + pref("network.proxy.http", q("stale")), "", 7200},
      {"snap/firefox/common/.mozilla/firefox", kManualFx, "", 60}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, ""},
    {"newer Firefox: profiles in the XDG configuration folder",
     {}, "", "", "firefox.desktop", "", nullptr,
     {{".config/mozilla/firefox", kManualFx, "", 0}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, ".config/mozilla/firefox"},
    {"xdg-settings silent, xdg-mime names Firefox",
     {{"http_proxy", "http://envproxy:3128"}}, "", "", "", "firefox.desktop", nullptr,
     {{".mozilla/firefox", kManualFx, "", 0}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, ""},
    {"Firefox the default but without a profile: the system settings",
     {{"http_proxy", "http://envproxy:3128"}}, "", "", "firefox.desktop", "", nullptr, {},
     0, "src=3 http=envproxy:3128 socks=- pac=- except=-", 0, ""},
    {"the desktop silent: the registry store's value decides",
     {{"http_proxy", "http://envproxy:3128"}}, "", "", "", "", "NSShell",
     {{".mozilla/firefox", kManualFx, "", 0}},
     0, "src=4 http=fxproxy:3129 socks=- pac=- except=-", 0, ""},
    {"nothing names a default browser: nothing is tried",
     {{"http_proxy", "http://envproxy:3128"}}, "", "", "", "", nullptr, {},
     2, "src=2 http=- socks=- pac=http://stale/pac except=old", 0, ""},
};

class DesktopDetection : public ProxyTest {
protected:
    void build(const Desktop &d) {
        for (const auto &[name, value] : d.env)
            setenv(name, value.c_str(), 1);
        if (!d.gsettings.empty())
            installGsettings(d.gsettings);
        if (!d.kioslaverc.empty()) {
            mkdirs(home_ + "/.config");
            writeFile(home_ + "/.config/kioslaverc", d.kioslaverc);
        }
        setDesktopBrowser(d.xdgSettings, d.xdgMime);
        if (d.registryBrowser)
            setDefaultBrowser(d.registryBrowser);
        for (const Profile &p : d.profiles) {
            std::string folder = home_ + "/" + p.folder;
            mkdirs(folder + "/x1.default");
            writeFile(folder + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=x1.default\nDefault=1\n");
            writeFile(folder + "/x1.default/prefs.js", "// Mozilla User Preferences\n\n" + p.prefs);
            if (!p.user.empty())
                writeFile(folder + "/x1.default/user.js", p.user);
            struct timeval now;
            gettimeofday(&now, nullptr);
            struct timeval times[2] = {{now.tv_sec - p.age, 0}, {now.tv_sec - p.age, 0}};
            utimes((folder + "/x1.default/prefs.js").c_str(), times);
        }
    }
    /* A record with something of an earlier detection in it. */
    static AGLocationConfig *earlierRecord() {
        AGLocationConfig *c = AGLocationConfigNew();
        c->source = AG_LOCATION_SOURCE_USER;
        c->autoConfigUrl = strdup("http://stale/pac");
        c->secureProxyHost = strdup("ssl");
        c->secureProxyPort = 443;
        c->useProxyAuthentication = TRUE;
        c->proxyUsername = strdup("jo");
        c->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
        AGArrayAppend(c->proxyExceptions, strdup("old"));
        return c;
    }
};

TEST_F(DesktopDetection, EachDesktopGivesItsRecord)
{
    for (const Desktop &d : kDesktops) {
        SCOPED_TRACE(d.what);
        /* A fresh home for every desktop. */
        TearDown();
        SetUp();
        build(d);
        AGLocationConfig *config = earlierRecord();
        BrowserProxyNotes notes;
        EXPECT_EQ(DetectBrowserProxySettingsWithNotes(config, FALSE, &notes), d.result);
        EXPECT_EQ(describe(config), d.record);
        EXPECT_EQ(notes.socksVersion, d.socksVersion);
        char *text = BrowserProxyNotesText(&notes);
        std::string log = text ? text : "";
        free(text);
        if (!d.note.empty()) {
            EXPECT_NE(log.find(d.note), std::string::npos) << log;
        }
        /* Never touched: the secure proxy and the credentials. */
        EXPECT_STREQ(config->secureProxyHost, "ssl");
        EXPECT_EQ(config->secureProxyPort, 443);
        EXPECT_TRUE(config->useProxyAuthentication);
        EXPECT_STREQ(config->proxyUsername, "jo");
        AGLocationConfigFree(config);
        for (const auto &[name, value] : d.env)
            unsetenv(name);
    }
}

TEST_F(DesktopDetection, SpecialFilesInPlaceOfSettingsAreLeftOut)
{
    /* A FIFO in place of a settings file would block its open for ever; it
    ** is left out as a missing file would be. A hang ends the test program
    ** through the alarm. */
    struct Case {
        const char *file; /* below HOME, made a FIFO */
        const char *desktop;
        std::string record;
    } cases[] = {
        {".mozilla/firefox/x1.default/prefs.js", "", "src=3 http=envproxy:3128 socks=- pac=- except=-"},
        {".mozilla/firefox/x1.default/user.js", "", "src=4 http=fxproxy:3129 socks=- pac=- except=-"},
        {".mozilla/firefox/profiles.ini", "", "src=3 http=envproxy:3128 socks=- pac=- except=-"},
        {".config/kioslaverc", "KDE", "src=3 http=envproxy:3128 socks=- pac=- except=-"},
    };
    alarm(60);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TearDown();
        SetUp();
        setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        build({"", {{"http_proxy", "http://envproxy:3128"}}, "",
               *c.desktop ? "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kproxy 3128\n" : "",
               *c.desktop ? "org.kde.falkon.desktop" : "firefox.desktop", "", nullptr,
               {{".mozilla/firefox", kManualFx, pref("network.proxy.http_port", "3129"), 0}}, 0, "", 0, ""});
        std::string path = home_ + "/" + c.file;
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        AGLocationConfig *config = AGLocationConfigNew();
        EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 0);
        EXPECT_EQ(describe(config), c.record);
        AGLocationConfigFree(config);
        unsetenv("http_proxy");
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    alarm(0);
}

TEST_F(DesktopDetection, DefaultBrowserIsAskedEachTime)
{
    setenv("http_proxy", "http://envproxy:3128", 1);
    build({"", {}, "", "", "firefox.desktop", "", nullptr, {{".mozilla/firefox", kManualFx, "", 0}}, 0, "", 0, ""});
    AGLocationConfig *config = AGLocationConfigNew();
    EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 0);
    EXPECT_EQ(config->source, AG_LOCATION_SOURCE_NETSCAPE);
    /* The other browser first: the desktop's settings. */
    EXPECT_EQ(DetectBrowserProxySettings(config, TRUE), 0);
    EXPECT_EQ(describe(config), "src=3 http=envproxy:3128 socks=- pac=- except=-");
    /* The user switches to another browser; no set-up runs in between. */
    setDesktopBrowser("org.gnome.Epiphany.desktop", "");
    EXPECT_EQ(DetectBrowserProxySettings(config, FALSE), 0);
    EXPECT_EQ(config->source, AG_LOCATION_SOURCE_IE);
    AGLocationConfigFree(config);
}

TEST_F(DesktopDetection, LogTexts)
{
    BrowserProxyNotes notes;
    memset(&notes, 0, sizeof notes);
    EXPECT_EQ(BrowserProxyNotesText(&notes), nullptr);
    EXPECT_EQ(BrowserProxyNotesText(nullptr), nullptr);
    std::string plain = BrowserProxySocksRefusedText(&notes);
    EXPECT_NE(plain.find("refused the SOCKS 4 request"), std::string::npos);

    notes.socksVersion = 5;
    strcpy(notes.refused, "first reason\nsecond reason");
    char *text = BrowserProxyNotesText(&notes);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "The SOCKS proxy is set up as a SOCKS 5 proxy; CorvaneLink speaks SOCKS 4 and tries "
                       "it that way (many SOCKS 5 proxies also speak SOCKS 4).\r\n"
                       "Left out: first reason\r\nLeft out: second reason\r\n");
    free(text);
    std::string five = BrowserProxySocksRefusedText(&notes);
    EXPECT_NE(five.find("SOCKS 5 only"), std::string::npos);

    /* Detection with no notes wanted is the plain detection. */
    EXPECT_EQ(DetectBrowserProxySettingsWithNotes(nullptr, FALSE, &notes), 1);
    EXPECT_EQ(notes.socksVersion, 0);
}

} // namespace
