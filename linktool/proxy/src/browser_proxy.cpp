/*
** Browser proxy detection: the order of the browsers, the Internet
** Explorer reader over the desktop's proxy settings, and the Netscape
** reader over the current profile's prefs.js.
**
** Registry values are read into storage of their limit; a value that does
** not fit counts as missing. Every string stored in the record is a fresh
** copy and every string it replaces is freed first.
*/
#include "proxy/BrowserProxy.h"

#include "browser_internal.h"
#include "files/RegularFile.h"
#include "proxy/NetscapeRegistry.h"
#include "proxy/SystemProxy.h"
#include "registry/Registry.h"

#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

namespace {

// Opened below HKEY_CLASSES_ROOT, and only when the desktop names no default browser. The key's
// unnamed value is then compared with "NSShell".
constexpr char kDefaultBrowserKey[] = "http\\shell\\open\\ddeexec\\Application";
constexpr char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Opened below HKEY_LOCAL_MACHINE. Its CurrentUser value names the subkey whose DirRoot value is
// the profile directory.
constexpr char kNavigatorUsersKey[] = "SOFTWARE\\Netscape\\Netscape Navigator\\Users";

/* Reads a text value into buffer (limit bytes with the zero); false when
** it is missing or does not fit. */
bool readRegistryText(RegistryKey *key, const char *name, char *buffer, uint32_t limit) {
    if (!key || limit == 0)
        return false;
    // The size parameter is a signed 32-bit number, so a larger limit is capped to keep the
    // conversion from turning negative.
    int32_t size = int32_t(limit > uint32_t(INT32_MAX) ? INT32_MAX : limit);
    if (RegistryQueryValue(key, name, nullptr, reinterpret_cast<uint8_t *>(buffer), &size) !=
        REG_OK)
        return false;
    // Only the bytes reported as read are searched, as the rest of the buffer is not set. A zero
    // among them means the text already ends inside the buffer.
    if (memchr(buffer, '\0', size_t(size)))
        return true;
    /* Stored without its zero: it needs one more byte. */
    if (uint32_t(size) >= limit)
        return false;
    // There is room for this byte because size is below limit here. With a limit of 260, an
    // unterminated value of 259 bytes is kept with its zero at index 259, while one of 260 bytes
    // is refused above.
    buffer[size] = '\0';
    return true;
}

/* One "scheme=host[:port]" entry of the proxy list. */
void applyEntry(const char *list, const char *prefix, AGBool *use, char **host, uint16_t *port,
                uint16_t defaultPort) {
    // The prefix includes its '=', so "http=" does not match inside an "https=" entry. When the
    // list has no such entry, the flag, host and port all keep their values.
    const char *p = strstr(list, prefix);
    if (!p)
        return;
    p += strlen(prefix);
    // The host ends at a blank, a colon or the end of the list. In "http=proxy:3128
    // socks=gate:1080" the prefix "http=" gives the host "proxy" and the port text "3128".
    size_t hostLength = strcspn(p, " :");
    if (hostLength >= BROWSER_HOST_MAX)
        return; /* a host that does not fit is not taken */
    char hostText[BROWSER_HOST_MAX];
    memcpy(hostText, p, hostLength);
    hostText[hostLength] = '\0';
    *use = TRUE;
    if (p[hostLength] == ':') {
        const char *digits = p + hostLength + 1;
        size_t portLength = strcspn(digits, " ");
        if (portLength < BROWSER_PORT_TEXT_MAX) {
            char portText[BROWSER_PORT_TEXT_MAX];
            memcpy(portText, digits, portLength);
            portText[portLength] = '\0';
            // The text is at most 15 characters, and strtol stops at the first character that is
            // no digit. For "proxy:99999" the value is out of range, the port becomes 0 and the
            // default below takes its place.
            long value = strtol(portText, nullptr, 10);
            /* A number that is no port counts as none. */
            *port = value > 0 && value <= 65535 ? uint16_t(value) : 0;
        }
    }
    if (*port == 0)
        *port = defaultPort;
    browserproxy::replaceString(host, hostText);
}

} // namespace

namespace browserproxy {

FILE *openSettingsFile(const std::string &path) {
    // 16 << 20 is 16777216 bytes, the 16 MiB limit. The caller closes the stream with fclose.
    return RegularFileOpenStream(path.c_str(), 16 << 20);
}

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    // isspace is defined only for EOF and unsigned char values, so the cast is needed for bytes
    // above 127, as in UTF-8 text. For a text of white space alone b reaches e and the result is
    // empty.
    while (b < e && isspace((unsigned char)s[b]))
        ++b;
    while (e > b && isspace((unsigned char)s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool readIniLines(const std::string &path, std::vector<std::string> *lines) {
    constexpr size_t kFileLimit = 1 << 20, kLineLimit = 8192;
    FILE *f = openSettingsFile(path);
    if (!f)
        return false;
    std::string line;
    size_t total = 0;
    int c = 0;
    // c starts at 0 so that the first pass runs. A last line without a line end is still stored,
    // because the test for EOF comes only after the line has been handled.
    while (c != EOF && total < kFileLimit) {
        line.clear();
        while ((c = getc(f)) != EOF && c != '\n' && total < kFileLimit) {
            ++total;
            // Characters beyond the line limit are read but dropped, so the next pass starts at a
            // true line beginning and not in the middle of a long line. They still count towards
            // the file limit.
            if (line.size() < kLineLimit)
                line.push_back(char(c));
        }
        ++total;
        std::string t = trim(line);
        if (!t.empty() && t[0] != '#' && t[0] != ';')
            lines->push_back(std::move(t));
    }
    fclose(f);
    return true;
}

bool splitIniEntry(const std::string &line, std::string *key, std::string *value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    *key = trim(line.substr(0, eq));
    *value = trim(line.substr(eq + 1));
    return true;
}

void replaceString(char **field, const char *value) {
    // The copy is made before the old string is freed, so value may point into the string that is
    // being replaced. If memory runs out the field ends up NULL.
    char *copy = value ? strdup(value) : nullptr;
    free(*field);
    *field = copy;
}

void clearExceptions(AGLocationConfig *config) {
    AGArray *list = config->proxyExceptions;
    if (!list)
        return;
    // The list holds pointers to strings made with strdup, so the elements are freed one by one
    // before the list itself. Setting the field to NULL afterwards lets this be called again
    // without freeing twice.
    for (int32_t i = list->count - 1; i >= 0; --i)
        free(list->elements[i]);
    AGArrayFree(list);
    config->proxyExceptions = nullptr;
}

void setExceptions(AGLocationConfig *config, const std::string &list) {
    clearExceptions(config);
    config->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    std::string word;
    // The loop runs one step past the end, where a made-up blank closes the last word.
    // "*.example.com, localhost" becomes ".example.com" and "localhost", and a lone "*" leaves an
    // empty word that is dropped.
    for (size_t i = 0; i <= list.size(); ++i) {
        char c = i < list.size() ? list[i] : ' ';
        if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty() && config->proxyExceptions)
                if (char *copy = strdup(word.c_str()))
                    AGArrayAppend(config->proxyExceptions, copy);
            word.clear();
        } else if (c != '*' && c != '\v' && c != '\f') {
            word.push_back(c);
        }
    }
}

} // namespace browserproxy

namespace {

/* The desktop's settings ("Internet Explorer"). */
int32_t readSystem(AGLocationConfig *config, BrowserProxyNotes *notes) {
    if (!config)
        return 2;
    SystemProxyInfo info;
    // The query clears info first, so it needs no initial value. From here on each way out must
    // call SystemProxyInfoFinalize once. The result is 0 even for a direct connection; 2 comes
    // only from the checks above the first write to the record, which is then left as it was.
    if (QuerySystemProxy(&info) != 0)
        return 2;
    /* The desktop's answer must fit the storage it is queried into. */
    if (info.proxy && strlen(info.proxy) >= BROWSER_PROXY_INFO_MAX) {
        SystemProxyInfoFinalize(&info);
        return 2;
    }

    // Both flags start out false, and ApplyInternetProxyList turns one on only for an entry the
    // list really has. The host and port fields are not cleared here, so the flags decide whether
    // they count.
    config->useHttpProxy = FALSE;
    config->useSocksProxy = FALSE;

    /* A script address counts only when a source says a script is in use:
    ** the registry store's AutoConfigURL value, or the desktop's automatic
    ** mode. An address from an earlier detection does not stay behind. */
    char url[BROWSER_AUTOCONFIG_MAX];
    bool haveUrl = false;
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, kInternetSettingsKey, REG_ACCESS_READ, &key) == REG_OK) {
        haveUrl = readRegistryText(key, "AutoConfigURL", url, sizeof url);
        RegistryCloseKey(key);
    }
    // A non-empty registry value wins over the desktop's address. haveUrl is tested before url[0]
    // because url holds nothing defined when the key or value could not be read. The length test
    // makes room for the zero that strcpy writes.
    if ((!haveUrl || !url[0]) && info.autoConfigUrl && info.autoConfigUrl[0] &&
        strlen(info.autoConfigUrl) < sizeof url) {
        strcpy(url, info.autoConfigUrl);
        haveUrl = true;
    }
    browserproxy::replaceString(&config->autoConfigUrl, haveUrl && url[0] ? url : nullptr);

    /* The desktop's no-proxy list: hosts its programs reach directly. */
    if (info.bypass)
        browserproxy::setExceptions(config, info.bypass);
    else
        browserproxy::clearExceptions(config);

    if (info.accessType == INTERNET_OPEN_TYPE_PROXY && info.proxy)
        ApplyInternetProxyList(config, info.proxy);
    if (notes) {
        browserproxy::noteText(notes->origin, sizeof notes->origin,
                               info.origin ? info.origin : "");
        // This must follow ApplyInternetProxyList, which sets the flag. A version is noted only
        // when the SOCKS proxy is in use, as the log text speaks of the proxy in the record.
        notes->socksVersion = config->useSocksProxy ? info.socksVersion : 0;
        if (info.refused)
            browserproxy::noteRefused(notes, info.refused);
    }
    SystemProxyInfoFinalize(&info);
    return 0;
}

// Declared early because readNetscape calls it; the definition stands further down, in a later
// block of the same unnamed namespace.
void findProfile(char *buffer, uint32_t size, const std::string &defaultBrowser);

/* The Netscape reader: the current profile's prefs.js, then its user.js,
** whose lines override. Firefox's "use system settings" (type 5, also its
** default when the line is absent) hands over to the desktop's settings;
** *used tells which settings were read. */
int32_t readNetscape(AGLocationConfig *config, BrowserProxyNotes *notes, int32_t *used,
                     const std::string &defaultBrowser) {
    *used = AG_LOCATION_SOURCE_NETSCAPE;
    if (!config)
        return 2;
    char path[BROWSER_PROFILE_PATH_MAX];
    findProfile(path, sizeof path, defaultBrowser);
    static const char kPrefs[] = "/prefs.js";
    size_t length = strlen(path);
    // sizeof kPrefs is 10, the nine characters and the zero. The longest directory that fits is
    // therefore 4086 bytes in the 4096 of path. An empty path means that no profile was found.
    if (length == 0 || length + sizeof kPrefs > sizeof path)
        return 2;
    // Kept apart because the next step turns path into the name of prefs.js, while user.js needs
    // the bare directory.
    std::string directory(path, length);
    memcpy(path + length, kPrefs, sizeof kPrefs);
    FILE *prefs = browserproxy::openSettingsFile(path);
    if (!prefs)
        return 2;
    browserproxy::PrefsState state;
    browserproxy::readPrefsStream(&state, prefs);
    fclose(prefs);
    std::string origin = path;
    // user.js may be missing, which is no failure. It is read into the same state after prefs.js,
    // so what it sets replaces what was read before.
    if (FILE *user = browserproxy::openSettingsFile(directory + "/user.js")) {
        browserproxy::readPrefsStream(&state, user);
        fclose(user);
        origin += " and user.js";
    }

    if (!state.typeSeen || state.proxyType == 5) {
        *used = AG_LOCATION_SOURCE_IE;
        int32_t result = readSystem(config, notes);
        if (notes && result == 0) {
            // The new text is built completely before noteText writes to the field, since it
            // includes the field's own old contents. The log then names both the browser file and
            // the desktop source, such as "GNOME settings".
            std::string via = "the desktop (the browser uses the system proxy settings: " + origin +
                              "), " + notes->origin;
            browserproxy::noteText(notes->origin, sizeof notes->origin, via);
        }
        return result;
    }

    // The first write to the record on this path. The returns with 2 above happen before it, so a
    // missing profile or prefs.js leaves the record as it was for the next browser to fill.
    browserproxy::clearExceptions(config);
    if (state.socksSeen)
        browserproxy::replaceString(&config->socksProxyHost, state.socksHost.c_str());
    if (state.httpSeen)
        browserproxy::replaceString(&config->httpProxyHost, state.httpHost.c_str());
    // The state starts with ports of -1, so a negative number means that no port was read and the
    // record's port stays. The same holds for the HTTP port.
    if (state.socksPort >= 0)
        config->socksProxyPort = uint16_t(state.socksPort);
    if (state.httpPort >= 0)
        config->httpProxyPort = uint16_t(state.httpPort);
    config->reservedFlag = FALSE;
    config->useHttpProxy = FALSE;
    config->useSocksProxy = FALSE;
    int32_t socksVersion = 0;

    if (state.proxyType == 1) {
        /* Manual proxies; HTTP wins over SOCKS for HTTP traffic. */
        auto refuse6 = [notes](const char *what, const std::string &host) {
            browserproxy::noteRefused(
                notes, std::string(what) + " names the IPv6 address " + host.substr(0, 100) +
                           "; CorvaneLink reaches proxies by IPv4 address or host name only, so "
                           "it is left out. Enter the proxy's host name or IPv4 address instead.");
        };
        // Tells whether an HTTP proxy was named, not whether it can be used. An IPv6 HTTP proxy is
        // left out, but the SOCKS proxy still does not step in, because the browser itself would
        // not send HTTP through it.
        bool httpNamed = state.httpSeen && !state.httpHost.empty();
        if (httpNamed) {
            if (browserproxy::isIPv6Host(state.httpHost))
                refuse6("The browser's HTTP proxy", state.httpHost);
            else
                config->useHttpProxy = TRUE;
        }
        if (!httpNamed && state.socksSeen && !state.socksHost.empty()) {
            if (browserproxy::isIPv6Host(state.socksHost)) {
                refuse6("The browser's SOCKS proxy", state.socksHost);
            } else {
                config->useSocksProxy = TRUE;
                /* Netscape's own key is a SOCKS 4 proxy; later browsers
                ** default to SOCKS 5. */
                socksVersion = state.socksVersion >= 0 ? int32_t(state.socksVersion)
                               : state.socksIsNetscapeKey ? 4
                                                          : 5;
            }
        }
        if (state.noProxiesSeen)
            browserproxy::setExceptions(config, state.noProxies);
        // With manual proxies a script address is not in use, so one left in the record is
        // removed.
        browserproxy::replaceString(&config->autoConfigUrl, nullptr);
    } else if (state.proxyType == 2) {
        /* A script: its address, and only when the file names one. */
        browserproxy::replaceString(&config->autoConfigUrl,
                                    state.urlSeen && !state.autoConfigUrl.empty()
                                        ? state.autoConfigUrl.c_str()
                                        : nullptr);
        if (!config->autoConfigUrl)
            browserproxy::noteRefused(notes, "The browser is set to use a proxy script but names "
                                             "no script address.");
    } else {
        // Reached for every type but 1, 2 and 5, such as 0 for no proxy. Both flags stay false and
        // the exclusions stay absent, which makes the result a direct connection, reported as
        // found with 0.
        browserproxy::replaceString(&config->autoConfigUrl, nullptr);
        if (state.proxyType == 4)
            browserproxy::noteRefused(notes, "The browser is set to detect the proxy on its own "
                                             "(WPAD), which CorvaneLink does not do; enter the "
                                             "proxy by hand if one is needed.");
    }
    if (notes) {
        browserproxy::noteText(notes->origin, sizeof notes->origin, origin);
        notes->socksVersion = socksVersion;
    }
    return 0;
}

} // namespace

extern "C" {

void ApplyInternetProxyList(AGLocationConfig *config, const char *list) {
    if (!config || !list)
        return;
    char buffer[BROWSER_PROXY_LIST_MAX];
    // A bare "proxy:3128" is read as "http=proxy:3128". One '=' anywhere in the list means its
    // entries are already named, so nothing is added.
    const char *prefix = strchr(list, '=') ? "" : "http=";
    if (strlen(prefix) + strlen(list) >= sizeof buffer)
        return;
    strcpy(buffer, prefix);
    strcat(buffer, list);
    // Only these two prefixes are looked up, so an "https=" entry has no effect. 8080 and 1080
    // take the place of a port that is 0.
    applyEntry(buffer, "http=", &config->useHttpProxy, &config->httpProxyHost,
               &config->httpProxyPort, 8080);
    applyEntry(buffer, "socks=", &config->useSocksProxy, &config->socksProxyHost,
               &config->socksProxyPort, 1080);
}

int32_t ReadInternetExplorerProxySettings(AGLocationConfig *config) {
    return readSystem(config, nullptr);
}

void FindNetscapeProfileDirectory(char *buffer, uint32_t size) {
    findProfile(buffer, size, "");
}

} // extern "C"

namespace {

void findProfile(char *buffer, uint32_t size, const std::string &defaultBrowser) {
    if (!buffer || size == 0)
        return;
    // From here the buffer is a valid empty text. Three sources follow in order, nsreg.dat, the
    // registry store and the Mozilla profiles, and each one that fails clears the buffer again, as
    // it may have left part of a value there.
    buffer[0] = '\0';

    NetscapeRegistryHandle *reg = nullptr;
    if (OpenNetscapeRegistry("nsreg.dat", &reg) == NSREG_OK) {
        uint32_t netscape = 0, manager = 0, user = 0;
        char userName[BROWSER_USER_NAME_MAX];
        // Each step needs the key or name found by the one before, and && stops at the first
        // failure. The last user's name is read below the common root, then looked up below the
        // users root to reach that user's ProfileLocation.
        bool found =
            GetNetscapeRegistryKey(reg, NSREG_ROOT_COMMON, "Netscape", &netscape) == NSREG_OK &&
            GetNetscapeRegistryKey(reg, netscape, "ProfileManager", &manager) == NSREG_OK &&
            GetNetscapeRegistryString(reg, manager, "LastNetscapeUser", userName,
                                      sizeof userName) == NSREG_OK &&
            GetNetscapeRegistryKey(reg, NSREG_ROOT_USERS, userName, &user) == NSREG_OK &&
            GetNetscapeRegistryString(reg, user, "ProfileLocation", buffer, size) == NSREG_OK;
        CloseNetscapeRegistry(reg);
        // An empty ProfileLocation counts as not found, so the search goes on with the registry
        // store.
        if (found && buffer[0])
            return;
        buffer[0] = '\0';
    }

    RegistryKey *users = nullptr;
    if (RegistryOpenKey(HKEY_LOCAL_MACHINE, kNavigatorUsersKey, REG_ACCESS_READ, &users) ==
        REG_OK) {
        char current[BROWSER_USER_NAME_MAX];
        bool found = false;
        // Without a current user there is no subkey to open. DirRoot is read straight into the
        // caller's buffer, so a directory longer than size counts as missing.
        if (readRegistryText(users, "CurrentUser", current, sizeof current) && current[0]) {
            RegistryKey *user = nullptr;
            if (RegistryOpenSubKey(users, current, REG_ACCESS_READ, &user) == REG_OK) {
                found = readRegistryText(user, "DirRoot", buffer, size);
                RegistryCloseKey(user);
            }
        }
        RegistryCloseKey(users);
        if (found && buffer[0])
            return;
        buffer[0] = '\0';
    }

    if (!browserproxy::findMozillaProfileDirectory(buffer, size, defaultBrowser))
        buffer[0] = '\0';
}

} // namespace

extern "C" {

int32_t ReadNetscapeProxySettings(AGLocationConfig *config) {
    // The caller gets no word of which settings were used: a browser set to the system settings
    // fills the record from the desktop, and that source is dropped here.
    int32_t used = 0;
    return readNetscape(config, nullptr, &used, "");
}

int32_t DetectBrowserProxySettings(AGLocationConfig *config, AGBool otherBrowserFirst) {
    return DetectBrowserProxySettingsWithNotes(config, otherBrowserFirst, nullptr);
}

int32_t DetectBrowserProxySettingsWithNotes(AGLocationConfig *config, AGBool otherBrowserFirst,
                                            BrowserProxyNotes *notes) {
    // Cleared before the record is checked, so the notes are defined even when the result is 1.
    if (notes)
        memset(notes, 0, sizeof *notes);
    if (!config)
        return 1;
    /* The desktop's choice, asked now; the registry store's value only
    ** when the desktop does not say. */
    std::string desktopBrowser = browserproxy::desktopDefaultBrowser();
    bool netscapeDefault = false;
    if (!desktopBrowser.empty()) {
        netscapeDefault = browserproxy::isMozillaFamily(desktopBrowser);
        if (notes)
            browserproxy::noteText(notes->defaultBrowser, sizeof notes->defaultBrowser,
                                   desktopBrowser);
    } else {
        RegistryKey *key = nullptr;
        // Both returns with 2 in this branch come before the record is touched, so its source
        // field also keeps its old value.
        if (RegistryOpenKey(HKEY_CLASSES_ROOT, kDefaultBrowserKey, REG_ACCESS_READ, &key) !=
            REG_OK)
            return 2;
        char application[BROWSER_APP_NAME_MAX];
        bool known = readRegistryText(key, "", application, sizeof application);
        RegistryCloseKey(key);
        if (!known)
            return 2;
        // The name must match exactly, including case; any other application counts as "Internet
        // Explorer".
        netscapeDefault = strcmp(application, "NSShell") == 0;
    }

    // otherBrowserFirst swaps the order. With firefox.desktop as the default and the flag true,
    // netscapeFirst is false, so the desktop's settings are tried first and the profile second.
    bool netscapeFirst = otherBrowserFirst ? !netscapeDefault : netscapeDefault;
    int32_t first = netscapeFirst ? AG_LOCATION_SOURCE_NETSCAPE : AG_LOCATION_SOURCE_IE;
    int32_t second = netscapeFirst ? AG_LOCATION_SOURCE_IE : AG_LOCATION_SOURCE_NETSCAPE;
    auto run = [&](int32_t browser, int32_t *used) {
        *used = browser;
        if (notes) {
            // Each attempt starts with empty notes, so nothing from a failed first browser is
            // mixed with the second one's. The default browser's name was found before the
            // attempts and is kept.
            notes->origin[0] = notes->refused[0] = '\0';
            notes->socksVersion = 0;
        }
        return browser == AG_LOCATION_SOURCE_NETSCAPE
                   ? readNetscape(config, notes, used, desktopBrowser)
                   : readSystem(config, notes);
    };

    int32_t used = first;
    config->source = first;
    if (run(first, &used) == 0) {
        // used can differ from first: a Mozilla-family browser that follows the system settings
        // reports the desktop as the source.
        config->source = used;
        return 0;
    }
    config->source = second;
    int32_t result = run(second, &used);
    if (result == 0) {
        config->source = used;
        return 0;
    }
    if (notes)
        notes->origin[0] = '\0';
    // The readers return 2 before they write to the record, so after two failures only its source
    // has changed, and the result is 2.
    config->source = AG_LOCATION_SOURCE_FAILED;
    return result;
}

char *BrowserProxyNotesText(const BrowserProxyNotes *notes) {
    if (!notes)
        return nullptr;
    std::string text;
    if (notes->defaultBrowser[0])
        text += std::string("Default browser of this desktop: ") + notes->defaultBrowser + ".\r\n";
    if (notes->origin[0])
        text += std::string("Proxy settings read from ") + notes->origin + ".\r\n";
    // Only version 5 gets a line, since SOCKS 4 needs no warning and 0 means that the source did
    // not say.
    if (notes->socksVersion == 5)
        text += "The SOCKS proxy is set up as a SOCKS 5 proxy; CorvaneLink speaks SOCKS 4 and "
                "tries it that way (many SOCKS 5 proxies also speak SOCKS 4).\r\n";
    std::string refused = notes->refused;
    size_t start = 0;
    // Splits the text at "\n" and gives each part its own line. Empty parts are skipped: "a\n\nb"
    // gives two lines, for a and b. The last part needs no line end, as end is then the length of
    // the text.
    while (start < refused.size()) {
        size_t end = refused.find('\n', start);
        if (end == std::string::npos)
            end = refused.size();
        if (end > start)
            text += "Left out: " + refused.substr(start, end - start) + "\r\n";
        start = end + 1;
    }
    // strdup allocates with malloc, so the caller releases the text with free. NULL also comes
    // back when memory runs out.
    return text.empty() ? nullptr : strdup(text.c_str());
}

const char *BrowserProxySocksRefusedText(const BrowserProxyNotes *notes) {
    // Absent notes and versions 4 and 0 get the general text below, which names SOCKS 5 only as a
    // possible cause. The caller must not free either text.
    if (notes && notes->socksVersion == 5)
        return "The SOCKS proxy refused the SOCKS 4 request. The proxy is set up as a SOCKS 5 "
               "proxy and probably speaks SOCKS 5 only; ask your network administrator for a "
               "SOCKS 4 or HTTP proxy, or enter one in the proxy settings.\r\n";
    return "The SOCKS proxy refused the SOCKS 4 request. If it is a SOCKS 5 proxy that does not "
           "speak SOCKS 4, ask your network administrator for a SOCKS 4 or HTTP proxy, or enter "
           "one in the proxy settings.\r\n";
}

} // extern "C"
