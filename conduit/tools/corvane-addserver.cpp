/*
** corvane-addserver: adds a MAL server to a HotSync user's server list, the
** way the configuration program does (the desktop server list file in the
** user's MAL directory; the conduit merges it at the next HotSync). It can
** also list what both server list files hold, and remove a server.
**
** The user's MAL directory comes from the Palm desktop stand-in and the
** installation values written by corvane-setup.
*/
#include "registry/Registry.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "corvane/CommandLine.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGPath.h"
#include "desktop/AGSyncCommon.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"

namespace {

// Writes each byte as two lowercase digits, high half first, so 0x3f gives "3f". A null pointer,
// or a length of zero or less, gives an empty text, so a cookie that was never set can be passed
// as it is.
std::string hex(const uint8_t *data, int32_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int32_t i = 0; data && i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// True when every byte is zero, and so for length 0. printServer takes an all-zero digest or nonce
// as not set. The pointer itself is not checked.
bool isZero(const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (data[i]) return false;
    return true;
}

// Prints one server as a single line of key=value pairs. Null text fields print as empty, because
// handing a null pointer to %s is undefined.
void printServer(const char *list, const AGServerConfig *s) {
    // The password itself is not printed: "<assigned>" stands for either a password text or a
    // digest with a non-zero byte, "none" for neither. The temporaries behind the c_str() calls
    // live until the printf call has ended.
    std::printf("%s host=%s port=%d name=%s disabled=%d username=%s password=%s hashPassword=%d "
                "cookie=%s nonce=%s uri=%s",
                list, s->hostname ? s->hostname : "", s->port, s->friendlyName ? s->friendlyName : "",
                s->disabled ? 1 : 0, s->username ? s->username : "",
                s->password || !isZero(s->passwordDigest, 16) ? "<assigned>" : "none",
                s->hashPassword, hex(s->cookie, s->cookieLength).c_str(),
                isZero(s->nonce, 16) ? "" : hex(s->nonce, 16).c_str(),
                s->serverUri ? s->serverUri : "");
    // A server without a database array prints an empty "databases=".
    int32_t n = s->dbConfigs ? AGArrayCount(s->dbConfigs) : 0;
    std::printf(" databases=");
    for (int32_t i = 0; i < n; ++i) {
        const AGDBConfig *db = static_cast<const AGDBConfig *>(AGArrayElementAt(s->dbConfigs, i));
        // Databases are separated by commas, each as name/mode/newIds. The newIds array is counted
        // in twos, so 6 elements print as newIds:3. A null element still takes its place in the
        // list, as "/0/newIds:0".
        std::printf("%s%s/%d/newIds:%d", i ? "," : "", db && db->dbName ? db->dbName : "",
                    db ? db->sendRecordsMode : 0, db && db->newIds ? AGArrayCount(db->newIds) / 2 : 0);
    }
    std::printf("\n");
}

// Prints the servers in array order under the given label; a null array prints nothing. The
// servers still belong to the configuration that holds the array.
void printList(const char *label, const AGArray *servers) {
    int32_t n = servers ? AGArrayCount(servers) : 0;
    for (int32_t i = 0; i < n; ++i)
        printServer(label, static_cast<const AGServerConfig *>(AGArrayElementAt(servers, i)));
}

// Lists one file; false when it is damaged, held or cannot be read.
bool listFile(const char *label, const std::string &path) {
    // Both are filled by the read: config with the lists, why with a reason that may stay null and
    // is freed here after a failure.
    AGUserConfig *config = nullptr;
    char *why = nullptr;
    int32_t result = AGReadUserConfigFromDiskChecked(path.c_str(), &config, &why);
    if (result != AG_CONFIG_FILE_OK) {
        // A missing file counts as success, since a user may have no server list yet. It is
        // reported on standard output, while the other failures go to standard error and make
        // --list end with 1.
        bool fine = result == AG_CONFIG_FILE_MISSING;
        if (fine)
            std::printf("%s: no server list (%s)\n", label, path.c_str());
        else if (result == AG_CONFIG_FILE_HELD)
            std::fprintf(stderr, "corvane-addserver: %s is open in another program; try again when it is closed\n",
                         path.c_str());
        else
            std::fprintf(stderr, "corvane-addserver: the server list %s %s (%s); the next HotSync sets it aside\n",
                         path.c_str(), result == AG_CONFIG_FILE_DAMAGED ? "is damaged" : "cannot be read",
                         why ? why : "");
        free(why);
        return fine;
    }
    std::printf("%s: %s\n", label, path.c_str());
    // The label tells which of the file's three lists a line comes from, for example
    // "desktop.device" or "desktop.deleted".
    std::string device = std::string(label) + ".device";
    std::string added = std::string(label) + ".added";
    std::string deleted = std::string(label) + ".deleted";
    printList(device.c_str(), config->deviceServers);
    printList(added.c_str(), config->desktopServers);
    printList(deleted.c_str(), config->desktopDeletedServers);
    AGUserConfigFree(config);
    return true;
}

}  // namespace

// Runs in a fixed order: options, registry store, user name, file paths, then one of list, remove
// or add. The early checks stop the program before a file is touched, each with its own message.
// It returns 0 when done and 1 for a failure after parsing.
int main(int argc, char **argv) {
    std::string user, host, name, username, uri;
    long port = -1;
    bool passwordStdin = false, disabled = false, secure = false, list = false, remove = false;

    CLI::App app("Adds a MAL server to the server list of a HotSync user (the desktop\n"
                 "server list file in the user's MAL directory); the next HotSync of\n"
                 "that user's handheld synchronises with it. Run corvane-setup first.\n"
                 "Locations follow CORVANE_REGISTRY, CORVANE_CONFIG_DIR, CORVANE_DATA_DIR\n"
                 "and CORVANE_PALM_DIR.",
                 "corvane-addserver");
    corvane::cli::setUp(app);
    corvane::cli::setUsage(app, "corvane-addserver --user NAME --host HOST --port N [OPTIONS]\n"
                                "corvane-addserver --user NAME --list\n"
                                "corvane-addserver --user NAME --remove --host HOST --port N");
    app.add_option("--user", user, "the HotSync user")->required()->type_name("NAME");
    auto *hostOption = app.add_option("--host", host, "server host name or address")->type_name("HOST");
    // The upper bound is the largest int16_t, so the casts of port further down lose nothing. The
    // option pointers are kept to ask later whether the options were given at all.
    auto *portOption = app.add_option("--port", port, "server port")->check(CLI::Range(1, 32767))->type_name("N");
    app.add_option("--name", name, "the server's display name (default: HOST)")->type_name("TEXT");
    app.add_option("--username", username, "account name sent to the server")->type_name("TEXT");
    app.add_flag("--password-stdin", passwordStdin,
                 "read the account password from the first line of standard input (it is saved protected)");
    app.add_option("--uri", uri, "request path (default /sync)")->type_name("PATH");
    app.add_flag("--disabled", disabled, "add the server disabled");
    app.add_flag("--secure", secure, "ask for a secure connection (network plug-in)");
    auto *listFlag = app.add_flag("--list", list, "print the servers of both server list files");
    app.add_flag("--remove", remove, "remove the server HOST:N from the desktop list")->excludes(listFlag);
    // A result of 0 or more is an exit code and ends the program here; a negative one means carry
    // on.
    if (int code = corvane::cli::parse(app, argc, argv); code >= 0) return code;
    // Host and port cannot be marked required above, because --list works without them; adding and
    // removing both need them.
    if (!list && (hostOption->count() == 0 || portOption->count() == 0)) {
        return corvane::cli::usageError(app, "--host and --port are required");
    }

    // The users are found through the registry store: a store that cannot
    // be read is the real reason for any missing user.
    if (RegistryCheckStore() == REG_ERR_STORE) {
        char *store = RegistryStorePath();
        std::fprintf(stderr,
                     "corvane-addserver: the registry store %s is damaged or not a regular file; restore it "
                     "from a backup, or move it aside and run corvane-setup again\n",
                     store ? store : "");
        free(store);
        return 1;
    }
    // The user must be one of the HotSync users, name for name (case
    // matters): a misspelt name must not write a list nobody synchronises.
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    // Collects the quoted names for the error message while looking for the user, for example
    // "Ann", "Bob".
    std::string known;
    bool exists = false;
    int32_t count = info ? AGDesktopInfoPalmGetUserCount(info) : 0;
    for (int32_t i = 0; i < count; ++i) {
        // The buffer and its length are set afresh for each user, so nothing of the previous name
        // can remain.
        char buffer[AG_MAX_PATH] = {0};
        int16_t length = sizeof buffer;
        AGDesktopInfoPalmGetUsername(info, i, buffer, &length);
        if (user == buffer) exists = true;
        known += std::string(known.empty() ? "" : ", ") + "\"" + buffer + "\"";
    }
    // Also reached when the desktop information could not be created: the count is then 0 and the
    // message lists "none".
    if (!exists) {
        std::fprintf(stderr,
                     "corvane-addserver: there is no HotSync user \"%s\" (names are case-sensitive; "
                     "the users are: %s). Check the name, or create the user with hotsync first.\n",
                     user.c_str(), known.empty() ? "none" : known.c_str());
        AGDesktopInfoPalmFree(info);
        return 1;
    }
    // The directory is returned as a separate text, released with free, and is still used after
    // info has gone.
    char *mal = info ? AGDesktopInfoPalmGetMALDirectory(info, user.c_str()) : nullptr;
    AGDesktopInfoPalmFree(info);
    char *desktopName = static_cast<char *>(AGSyncCommonGetStringConstant(AG_PREFERENCES_FILENAME, 0));
    char *syncedName =
        static_cast<char *>(AGSyncCommonGetStringConstant(AG_SYNCHRONIZED_PREFERENCES_FILENAME, 0));
    // One test covers all three lookups. The missing directory is named first if several failed,
    // and a damaged store replaces either reason.
    if (mal == nullptr || desktopName == nullptr || syncedName == nullptr) {
        // The users and the installation values are both found through the
        // registry store: a store that cannot be read is the real reason.
        std::string why = mal == nullptr ? "no such HotSync user (create it with hotsync first)"
                                         : "the installation values are missing (run corvane-setup)";
        if (RegistryCheckStore() == REG_ERR_STORE) {
            char *store = RegistryStorePath();
            why = std::string("the registry store ") + (store ? store : "") +
                  " is damaged or not a regular file; restore it from a backup, or move it aside and run "
                  "corvane-setup again";
            free(store);
        }
        std::fprintf(stderr, "corvane-addserver: %s\n", why.c_str());
        free(mal);
        free(desktopName);
        free(syncedName);
        return 1;
    }
    // From here on the paths are std::string copies, so the three C texts can be freed at once and
    // the later returns need no cleanup for them.
    std::string desktopPath = std::string(mal) + "/" + desktopName;
    std::string syncedPath = std::string(mal) + "/" + syncedName;
    free(mal);
    free(desktopName);
    free(syncedName);

    if (list) {
        // Both files are read before the result is formed, so trouble with the first does not keep
        // the second from being listed.
        bool desktopOk = listFile("desktop", desktopPath);
        bool syncedOk = listFile("synchronized", syncedPath);
        return desktopOk && syncedOk ? 0 : 1;
    }
    if (remove) {
        // Looks for the server first, so that a mistyped host or port ends with 1 and a message
        // instead of a report of a removal.
        if (!ServerInFile(desktopPath.c_str(), host.c_str(), (int16_t)port)) {
            std::fprintf(stderr, "corvane-addserver: %s:%ld is not in %s\n", host.c_str(), port,
                         desktopPath.c_str());
            return 1;
        }
        RemoveServerFromFile(host.c_str(), (int16_t)port, desktopPath.c_str());
        std::printf("removed %s:%ld from %s\n", host.c_str(), port, desktopPath.c_str());
        return 0;
    }
    // Host and port identify an entry here. Adding the same pair again is refused even with
    // another name or account, so to change an entry, remove it and add it anew.
    if (ServerInFile(desktopPath.c_str(), host.c_str(), (int16_t)port)) {
        std::fprintf(stderr, "corvane-addserver: %s:%ld is in the list already\n", host.c_str(), port);
        return 1;
    }

    AGServerConfig *server = AGServerConfigNew();
    if (server == nullptr) return 1;
    // The texts are copied with strdup because host and name belong to main, while the server
    // record holds plain C pointers.
    server->hostname = strdup(host.c_str());
    server->port = (int16_t)port;
    server->friendlyName = strdup((name.empty() ? host : name).c_str());
    // Without the option, username and serverUri keep what AGServerConfigNew gave them.
    if (!username.empty()) server->username = strdup(username.c_str());
    if (!uri.empty()) server->serverUri = strdup(uri.c_str());
    server->disabled = disabled ? 1 : 0;
    server->secureConnection = secure ? 1 : 0;
    if (passwordStdin) {
        std::string password;
        // getline drops the line feed but keeps a carriage return, so "abc\r\n" arrives as "abc\r"
        // and loses its last character below. Empty input sets an empty password.
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        AGServerConfigChangePassword(server, password.c_str());
    }
    AddServerToFile(server, desktopPath.c_str());
    // The file is searched again after the write, and success is reported only if the server is
    // found in it.
    if (!ServerInFile(desktopPath.c_str(), host.c_str(), (int16_t)port)) {
        std::fprintf(stderr, "corvane-addserver: could not write %s (held by another program?)\n",
                     desktopPath.c_str());
        return 1;
    }
    std::printf("added %s:%ld for %s to %s\n", host.c_str(), port, user.c_str(), desktopPath.c_str());
    return 0;
}
