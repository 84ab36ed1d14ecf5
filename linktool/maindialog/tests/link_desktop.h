/*
** A private desktop for CorvaneLink's window tests: the set-up tool's
** installation values, HotSync users, their server lists, and the current
** device, all under a temporary directory.
*/
#ifndef CORVANE_LINKTOOL_LINK_DESKTOP_H
#define CORVANE_LINKTOOL_LINK_DESKTOP_H

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDeviceList.h"
#include "desktop/AGPath.h"
#include "desktop/AGVazuraRode.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"
#include "palmdesktop/PalmDesktop.h"
#include "registry/Registry.h"

namespace linkdesk {

// Builds a throwaway desktop for tests and gives plain values for writing and checking server
// lists. setUp comes first; writeServers then makes a user current and stores a list, and the
// reading functions look at the file of whichever device is current at that moment. The dialog
// under test works on the same file and registry, which is how its effects become visible here.
struct Server {
    QByteArray name;
    QByteArray host;
    int16_t port;
    bool disabled;
    QByteArray user = "bob";
    QByteArray cookie = {};
};

// Sets up the desktop under root (the set-up tool, then the users).
inline bool setUp(const QString &root, const QList<QByteArray> &users) {
    // The switch to the private desktop comes before the set-up tool and the users, so that what
    // they create lands under root.
    corvane_test::usePrivateDesktop(root.toStdString());
    auto result = corvane_test::run({CORVANE_SETUP_TOOL, "--quiet"});
    if (result.code != 0) return false;
    for (const QByteArray &user : users) {
        char *dir = nullptr;
        PalmDesktopAddUser(user.constData(), &dir);
        // The directory string is handed over by the call and has to be freed here.
        free(dir);
    }
    return true;
}

// The current device decides which file serverListPath names, so this must run before a list is
// written or read.
inline void makeCurrent(const QByteArray &user) {
    char *dir = PalmDesktopGetUserDirectory(user.constData());
    AGVazuraRodeDeviceEntry *entry = NewDeviceProfile(user.constData(), AG_DEVICE_PALM, dir);
    free(dir);
    AGVazuraRodeSetCurrentDevice(entry);
    AGVazuraRodeDeviceEntryFree(entry);
}

inline QByteArray serverListPath() {
    char path[AG_MAX_PATH] = {0};
    GetServerListPaths(path, nullptr);
    return path;
}

// The desktop server list of user (made current) becomes servers.
inline void writeServers(const QByteArray &user, const QList<Server> &servers) {
    // Must stay ahead of serverListPath below, or the list would go to the previously current
    // user.
    makeCurrent(user);
    AGUserConfig *config = AGUserConfigNew();
    for (const Server &s : servers) {
        AGServerConfig *c = AGServerConfigNew();
        // The strings are duplicated on the heap because the record owns them and outlives the
        // loop turn; they are released with config.
        c->friendlyName = strdup(s.name.constData());
        c->hostname = strdup(s.host.constData());
        c->port = s.port;
        c->username = strdup(s.user.constData());
        c->disabled = s.disabled;
        // The cookie is raw bytes with a separate length and no terminator. Without one the
        // pointer is left alone, so the record reads back with an empty cookie.
        if (!s.cookie.isEmpty()) {
            c->cookieLength = int32_t(s.cookie.size());
            c->cookie = static_cast<uint8_t *>(malloc(size_t(s.cookie.size())));
            memcpy(c->cookie, s.cookie.constData(), size_t(s.cookie.size()));
        }
        AGUserConfigAddServerToDesktop(config, c);
    }
    AGWriteUserConfigToDisk(serverListPath().constData(), config);
    AGUserConfigFree(config);
}

// The servers of the current device's file, in list order.
inline QList<Server> readServers() {
    QList<Server> out;
    AGUserConfig *config = AGReadUserConfigFromDisk(serverListPath().constData());
    if (!config) return out;
    AGUserConfigEnumerateState *state = nullptr;
    while (AGServerConfig *c = AGUserConfigEnumerate(config, &state)) {
        Server s{c->friendlyName, c->hostname, c->port, c->disabled != 0, c->username ? c->username : ""};
        // The length is passed explicitly, so zero bytes inside a cookie are kept.
        if (c->cookie) s.cookie = QByteArray(reinterpret_cast<const char *>(c->cookie), c->cookieLength);
        out.append(s);
    }
    AGUserConfigFree(config);
    return out;
}

inline QList<bool> disabledFlags() {
    QList<bool> flags;
    for (const Server &s : readServers()) flags << s.disabled;
    return flags;
}

inline bool resetCookiesFlag() {
    AGUserConfig *config = AGReadUserConfigFromDisk(serverListPath().constData());
    // An unreadable file counts as a flag that is not set.
    bool flag = config && config->resetCookies;
    AGUserConfigFree(config);
    return flag;
}

// "SyncFreq": -1 when missing.
inline int syncFrequency() {
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, REG_ACCESS_READ, &key) != REG_OK) return -1;
    uint32_t v = 0;
    int result = RegistryReadDword(key, AG_SYNC_FREQ_VALUE, &v) == REG_OK ? int(v) : -1;
    RegistryCloseKey(key);
    return result;
}

inline void setSyncFrequency(int value) {
    RegistryKey *key = nullptr;
    // On failure QCOMPARE records it and returns from this function, so the null key is not used.
    QCOMPARE(RegistryOpenKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, REG_ACCESS_WRITE, &key), REG_OK);
    // A negative value removes the entry, which syncFrequency then reports as -1; 0 and above are
    // stored as they are.
    if (value < 0)
        RegistryDeleteValue(key, AG_SYNC_FREQ_VALUE);
    else
        RegistryWriteDword(key, AG_SYNC_FREQ_VALUE, uint32_t(value));
    RegistryCloseKey(key);
}

}  // namespace linkdesk

#endif /* CORVANE_LINKTOOL_LINK_DESKTOP_H */
