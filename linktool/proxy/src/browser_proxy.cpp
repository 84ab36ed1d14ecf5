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
#include "proxy/NetscapeRegistry.h"
#include "proxy/SystemProxy.h"
#include "registry/Registry.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDefaultBrowserKey[] = "http\\shell\\open\\ddeexec\\Application";
constexpr char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr char kNavigatorUsersKey[] = "SOFTWARE\\Netscape\\Netscape Navigator\\Users";

/* Reads a text value into buffer (limit bytes with the zero); false when
** it is missing or does not fit. */
bool readRegistryText(RegistryKey *key, const char *name, char *buffer, uint32_t limit) {
    if (!key || limit == 0)
        return false;
    int32_t size = int32_t(limit > uint32_t(INT32_MAX) ? INT32_MAX : limit);
    if (RegistryQueryValue(key, name, nullptr, reinterpret_cast<uint8_t *>(buffer), &size) !=
        REG_OK)
        return false;
    if (memchr(buffer, '\0', size_t(size)))
        return true;
    /* Stored without its zero: it needs one more byte. */
    if (uint32_t(size) >= limit)
        return false;
    buffer[size] = '\0';
    return true;
}

/* One "scheme=host[:port]" entry of the proxy list. */
void applyEntry(const char *list, const char *prefix, AGBool *use, char **host, uint16_t *port,
                uint16_t defaultPort) {
    const char *p = strstr(list, prefix);
    if (!p)
        return;
    p += strlen(prefix);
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

void replaceString(char **field, const char *value) {
    char *copy = value ? strdup(value) : nullptr;
    free(*field);
    *field = copy;
}

void clearExceptions(AGLocationConfig *config) {
    AGArray *list = config->proxyExceptions;
    if (!list)
        return;
    for (int32_t i = list->count - 1; i >= 0; --i)
        free(list->elements[i]);
    AGArrayFree(list);
    config->proxyExceptions = nullptr;
}

} // namespace browserproxy

extern "C" {

void ApplyInternetProxyList(AGLocationConfig *config, const char *list) {
    if (!config || !list)
        return;
    char buffer[BROWSER_PROXY_LIST_MAX];
    const char *prefix = strchr(list, '=') ? "" : "http=";
    if (strlen(prefix) + strlen(list) >= sizeof buffer)
        return;
    strcpy(buffer, prefix);
    strcat(buffer, list);
    applyEntry(buffer, "http=", &config->useHttpProxy, &config->httpProxyHost,
               &config->httpProxyPort, 8080);
    applyEntry(buffer, "socks=", &config->useSocksProxy, &config->socksProxyHost,
               &config->socksProxyPort, 1080);
}

int32_t ReadInternetExplorerProxySettings(AGLocationConfig *config) {
    if (!config)
        return 2;
    SystemProxyInfo info;
    if (QuerySystemProxy(&info) != 0)
        return 2;
    /* The desktop's answer must fit the storage it is queried into. */
    if (info.proxy && strlen(info.proxy) >= BROWSER_PROXY_INFO_MAX) {
        SystemProxyInfoFinalize(&info);
        return 2;
    }

    config->useHttpProxy = FALSE;
    config->useSocksProxy = FALSE;

    char url[BROWSER_AUTOCONFIG_MAX];
    bool haveUrl = false;
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, kInternetSettingsKey, REG_ACCESS_READ, &key) == REG_OK) {
        haveUrl = readRegistryText(key, "AutoConfigURL", url, sizeof url);
        RegistryCloseKey(key);
    }
    if (!haveUrl && info.autoConfigUrl && strlen(info.autoConfigUrl) < sizeof url) {
        strcpy(url, info.autoConfigUrl);
        haveUrl = true;
    }
    if (haveUrl)
        browserproxy::replaceString(&config->autoConfigUrl, url[0] ? url : nullptr);

    browserproxy::clearExceptions(config);

    if (info.accessType == INTERNET_OPEN_TYPE_PROXY && info.proxy)
        ApplyInternetProxyList(config, info.proxy);
    SystemProxyInfoFinalize(&info);
    return 0;
}

void FindNetscapeProfileDirectory(char *buffer, uint32_t size) {
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';

    NetscapeRegistryHandle *reg = nullptr;
    if (OpenNetscapeRegistry("nsreg.dat", &reg) == NSREG_OK) {
        uint32_t netscape = 0, manager = 0, user = 0;
        char userName[BROWSER_USER_NAME_MAX];
        bool found =
            GetNetscapeRegistryKey(reg, NSREG_ROOT_COMMON, "Netscape", &netscape) == NSREG_OK &&
            GetNetscapeRegistryKey(reg, netscape, "ProfileManager", &manager) == NSREG_OK &&
            GetNetscapeRegistryString(reg, manager, "LastNetscapeUser", userName,
                                      sizeof userName) == NSREG_OK &&
            GetNetscapeRegistryKey(reg, NSREG_ROOT_USERS, userName, &user) == NSREG_OK &&
            GetNetscapeRegistryString(reg, user, "ProfileLocation", buffer, size) == NSREG_OK;
        CloseNetscapeRegistry(reg);
        if (found && buffer[0])
            return;
        buffer[0] = '\0';
    }

    RegistryKey *users = nullptr;
    if (RegistryOpenKey(HKEY_LOCAL_MACHINE, kNavigatorUsersKey, REG_ACCESS_READ, &users) ==
        REG_OK) {
        char current[BROWSER_USER_NAME_MAX];
        bool found = false;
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

    if (!browserproxy::findMozillaProfileDirectory(buffer, size))
        buffer[0] = '\0';
}

int32_t ReadNetscapeProxySettings(AGLocationConfig *config) {
    if (!config)
        return 2;
    char path[BROWSER_PROFILE_PATH_MAX];
    FindNetscapeProfileDirectory(path, sizeof path);
    static const char kPrefs[] = "/prefs.js";
    size_t length = strlen(path);
    if (length == 0 || length + sizeof kPrefs > sizeof path)
        return 2;
    memcpy(path + length, kPrefs, sizeof kPrefs);
    FILE *prefs = fopen(path, "r");
    if (!prefs)
        return 2;
    ReadNetscapePrefs(config, prefs);
    fclose(prefs);
    return 0;
}

int32_t DetectBrowserProxySettings(AGLocationConfig *config, AGBool otherBrowserFirst) {
    if (!config)
        return 1;
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CLASSES_ROOT, kDefaultBrowserKey, REG_ACCESS_READ, &key) != REG_OK)
        return 2;
    char application[BROWSER_APP_NAME_MAX];
    bool known = readRegistryText(key, "", application, sizeof application);
    RegistryCloseKey(key);
    if (!known)
        return 2;

    bool netscapeDefault = strcmp(application, "NSShell") == 0;
    bool netscapeFirst = otherBrowserFirst ? !netscapeDefault : netscapeDefault;
    int32_t first = netscapeFirst ? AG_LOCATION_SOURCE_NETSCAPE : AG_LOCATION_SOURCE_IE;
    int32_t second = netscapeFirst ? AG_LOCATION_SOURCE_IE : AG_LOCATION_SOURCE_NETSCAPE;
    auto run = [config](int32_t browser) {
        return browser == AG_LOCATION_SOURCE_NETSCAPE ? ReadNetscapeProxySettings(config)
                                                      : ReadInternetExplorerProxySettings(config);
    };

    config->source = first;
    if (run(first) == 0) {
        config->source = first;
        return 0;
    }
    config->source = second;
    int32_t result = run(second);
    if (result == 0)
        return 0;
    config->source = AG_LOCATION_SOURCE_FAILED;
    return result;
}

} // extern "C"
