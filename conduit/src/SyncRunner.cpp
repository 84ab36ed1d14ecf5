/*
** The synchronisation run of one OpenConduit call.
**
** For the HotSync user of the handheld it makes the user's profile the
** current device, reads the desktop's proxy settings, merges the user's
** two server list files, and for every enabled server runs one to three
** MAL exchanges whose commands the database bridge applies to the
** handheld, while the progress window shows what happens. The merged list
** is written back to both files at the end, also after failed exchanges
** or a cancel, so the cookies and nonces the servers handed out survive.
**
** An exchange runs threaded when it can: a receiving thread drives the
** client processor (network steps and handheld reads of the upload) and
** the calling thread performs the received commands, so every handheld
** write and every window call stays on the calling thread. Without a
** thread (or with CORVANE_SYNC_SINGLE_THREAD=1 in the environment) the
** calling thread drives the whole exchange.
**
** A network plug-in named by "Security DLL" replaces the built-in network
** layer when it has all four entries (the binding, shared with
** CorvaneLink's connection test, is desktop/AGNetPlugin.h). A bare library
** name is looked up only in the installation's plug-in directory
** ("Home"/plugins), never in the current directory.
*/
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "SyncRun.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDesktopInfoPalm.h"
#include "desktop/AGNetPlugin.h"
#include "desktop/AGPath.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "hotsync/HotSyncLog.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGMsg.h"
#include "mal/AGProxy.h"
#include "protect/AGProtect.h"
#include "proxyscript/ProxyAutoConfig.h"
#include "registry/Registry.h"
#include "run_windows.h"

namespace {

constexpr int32_t kMaxExchanges = 3;
constexpr int32_t kMessageTimeMs = 15000;
constexpr int32_t kFrameIntervalMs = 250;

int32_t cancelled(const ConduitRunState *state) {
    return __atomic_load_n(&state->cancelRequested, __ATOMIC_RELAXED);
}

std::string format(const char *pattern, const char *text) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern ? pattern : "%s", text ? text : "");
    return buffer;
}

std::string format(const char *pattern, const char *text, int number) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern ? pattern : "%s %d", text ? text : "", number);
    return buffer;
}

std::string joinPath(const char *directory, const char *name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

// Binds the network plug-in into the run state (the shared binding; see
// desktop/AGNetPlugin.h).
void bindPlugin(ConduitRunState *state, AGNetPlugin *plugin) {
    char *problem = nullptr;
    if (AGNetPluginBind(plugin, &problem) == AG_NET_PLUGIN_BAD_NAME && problem != nullptr)
        std::fprintf(stderr, "CorvaneSync: %s; using the built-in network layer\n", problem);
    free(problem);
    state->pluginInit = plugin->init;
    state->pluginClose = plugin->close;
    state->pluginContextSize = plugin->contextSize;
    state->pluginPreSyncHook = plugin->preSyncHook;
    state->pluginPostSyncHook = plugin->postSyncHook;
    state->pluginLoaded = plugin->loaded;
}

// The network context: the plug-in's, or the built-in layer's.
AGNet *openNetwork(ConduitRunState *state, AGNetPlugin *plugin) {
    AGNet *net = AGNetPluginOpenNetwork(plugin);
    state->pluginLoaded = plugin->loaded;
    return net;
}

// Whether userName is one of the desktop's HotSync users. For any other
// name the desktop layer answers with the desktop directory itself, whose
// MAL directory belongs to no user: such a run keeps no server list.
bool knownUser(AGDesktopInfoPalm *info, const char *userName) {
    int32_t count = AGDesktopInfoPalmGetUserCount(info);
    for (int32_t i = 0; i < count; ++i) {
        char name[AG_MAX_PATH];
        int16_t length = (int16_t)sizeof name;
        name[0] = '\0';
        AGDesktopInfoPalmGetUsername(info, i, name, &length);
        name[sizeof name - 1] = '\0';
        if (std::strcmp(name, userName) == 0) return true;
    }
    return false;
}

void makeCurrentDevice(ConduitRunState *state, const char *userName) {
    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    if (info == nullptr) return;
    if (!knownUser(info, userName)) {
        AGDesktopInfoPalmFree(info);
        return;
    }
    char *mal = AGDesktopInfoPalmGetMALDirectory(info, userName);
    AGDesktopInfoPalmFree(info);
    if (mal == nullptr || mal[0] == '\0') {
        free(mal);
        return;
    }
    state->malDirectory = mal;
    char *name = strdup(userName);
    char *path = strdup(mal);
    AGVazuraRodeDeviceEntry *entry = AGVazuraRodeDeviceEntryNew(name, AG_DEVICE_PALM, path);
    if (entry != nullptr) {
        AGVazuraRodeSetCurrentDevice(entry);
        AGVazuraRodeDeviceEntryFree(entry);
    }
}

struct ServerListPaths {
    std::string desktop;
    std::string synchronized;
    bool valid = false;
};

ServerListPaths serverListPaths(const ConduitRunState *state) {
    ServerListPaths paths;
    if (state->malDirectory == nullptr) return paths;
    char *desktop = static_cast<char *>(AGSyncCommonGetStringConstant(AG_PREFERENCES_FILENAME, 0));
    char *synced =
        static_cast<char *>(AGSyncCommonGetStringConstant(AG_SYNCHRONIZED_PREFERENCES_FILENAME, 0));
    if (desktop && synced && desktop[0] && synced[0]) {
        paths.desktop = joinPath(state->malDirectory, desktop);
        paths.synchronized = joinPath(state->malDirectory, synced);
        paths.valid = true;
    }
    free(desktop);
    free(synced);
    return paths;
}

AGServerConfig *findServer(const AGArray *servers, const AGServerConfig *like) {
    int32_t n = servers ? AGArrayCount(servers) : 0;
    for (int32_t i = 0; i < n; ++i) {
        AGServerConfig *s = static_cast<AGServerConfig *>(AGArrayElementAt(servers, i));
        if (s && s->hostname && like->hostname && s->port == like->port &&
            std::strcmp(s->hostname, like->hostname) == 0)
            return s;
    }
    return nullptr;
}

// The merge without a device copy resets every cookie and nonce. The
// servers hand them out to be presented at the next HotSync, so each
// merged server gets back the cookie and nonce of its desktop version
// (the list saved at the end of the last run, with whatever the desktop
// changed since), unless the desktop asked for all of them to be reset.
void keepCookiesAndNonces(AGUserConfig *merged, const AGUserConfig *desktop) {
    if (merged == nullptr || desktop == nullptr || desktop->resetCookies) return;
    int32_t n = AGUserConfigCount(merged);
    for (int32_t i = 0; i < n; ++i) {
        AGServerConfig *s = AGUserConfigGetServerByIndex(merged, i);
        if (s == nullptr) continue;
        const AGServerConfig *d = findServer(desktop->deviceServers, s);
        if (d == nullptr) d = findServer(desktop->desktopServers, s);
        if (d == nullptr) continue;
        uint8_t *cookie = nullptr;
        if (d->cookie != nullptr && d->cookieLength > 0) {
            cookie = static_cast<uint8_t *>(malloc((size_t)d->cookieLength));
            if (cookie == nullptr) continue;
            std::memcpy(cookie, d->cookie, (size_t)d->cookieLength);
        }
        free(s->cookie);
        s->cookie = cookie;
        s->cookieLength = cookie ? d->cookieLength : 0;
        std::memcpy(s->nonce, d->nonce, sizeof s->nonce);
    }
}

void logMessage(const std::string &text) { HotSyncLogAddEntry(text.c_str(), HOTSYNC_LOG_MESSAGE, 0); }

// Renames a damaged file to "<path>.damaged-<local time>"; the new name,
// or empty when it could not be moved.
std::string setAside(const std::string &path) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string aside = path + ".damaged-" + stamp;
    for (int n = 2; access(aside.c_str(), F_OK) == 0 && n < 100; ++n)
        aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
    if (rename(path.c_str(), aside.c_str()) != 0) return std::string();
    return aside;
}

// One server list file read strictly; a damaged one is moved aside.
struct ListFile {
    int32_t result = AG_CONFIG_FILE_MISSING;
    AGUserConfig *config = nullptr;
    std::string why;
    std::string aside;
};

ListFile readListFile(const std::string &path) {
    ListFile f;
    char *why = nullptr;
    f.result = AGReadUserConfigFromDiskChecked(path.c_str(), &f.config, &why);
    if (why != nullptr) f.why = why;
    free(why);
    if (f.result == AG_CONFIG_FILE_DAMAGED) f.aside = setAside(path);
    return f;
}

// Reads and merges both lists. A list that does not read cleanly is never
// the source of a write-back: it is moved aside and the other copy serves.
// Returns false when the run must report a failure; *writeBack says
// whether the result may be written over both files.
bool readServerList(ConduitRunState *state, const ServerListPaths &paths, bool *writeBack) {
    *writeBack = false;
    if (!paths.valid) return true;
    ListFile desktop = readListFile(paths.desktop);
    ListFile synced = readListFile(paths.synchronized);
    bool clean = true;
    for (const auto *f : {&desktop, &synced}) {
        const std::string &path = f == &desktop ? paths.desktop : paths.synchronized;
        if (f->result == AG_CONFIG_FILE_DAMAGED) {
            clean = false;
            logMessage("The server list " + path + " is damaged (" + f->why + ")" +
                       (f->aside.empty() ? std::string("; it could not be moved aside and was left as it is")
                                         : "; it was kept as " + f->aside));
        } else if (f->result == AG_CONFIG_FILE_HELD) {
            clean = false;
            logMessage("The server list " + path +
                       " is open in another program; no server was synchronised and nothing was saved. Close "
                       "CorvaneLink and synchronise again.");
        } else if (f->result == AG_CONFIG_FILE_UNREADABLE) {
            clean = false;
            logMessage("The server list " + path + " cannot be read (" + f->why +
                       "); no server list was saved. Make the file readable and synchronise again.");
        }
    }
    bool desktopUsable = desktop.result == AG_CONFIG_FILE_OK;
    bool syncedUsable = synced.result == AG_CONFIG_FILE_OK;
    bool unreadable = desktop.result == AG_CONFIG_FILE_UNREADABLE || synced.result == AG_CONFIG_FILE_UNREADABLE ||
                      desktop.result == AG_CONFIG_FILE_HELD || synced.result == AG_CONFIG_FILE_HELD;
    if (desktop.result == AG_CONFIG_FILE_HELD || synced.result == AG_CONFIG_FILE_HELD) {
        AGUserConfigFree(synced.config);
        AGUserConfigFree(desktop.config);
        return false;
    }
    // A damaged file that stayed in place must not be overwritten either.
    bool stuck = (desktop.result == AG_CONFIG_FILE_DAMAGED && desktop.aside.empty()) ||
                 (synced.result == AG_CONFIG_FILE_DAMAGED && synced.aside.empty());

    AGUserConfig *empty = AGUserConfigNew();
    if (desktopUsable) {
        state->userConfig = AGUserConfigSynchronize(syncedUsable ? synced.config : empty, nullptr, desktop.config);
        keepCookiesAndNonces(state->userConfig, desktop.config);
        if (synced.result == AG_CONFIG_FILE_DAMAGED)
            logMessage("The servers of " + paths.desktop + " were used; the synchronised copy is written anew.");
    } else if (syncedUsable) {
        // The synchronised copy is the state agreed last time: the servers
        // as they were, without the desktop's later changes.
        state->userConfig = AGUserConfigSynchronize(empty, nullptr, synced.config);
        keepCookiesAndNonces(state->userConfig, synced.config);
        if (desktop.result == AG_CONFIG_FILE_DAMAGED)
            logMessage("The synchronised copy " + paths.synchronized + " was used instead; changes made on the "
                       "desktop since the last HotSync may be missing, check the server list.");
    } else if (desktop.result == AG_CONFIG_FILE_MISSING) {
        state->userConfig = AGUserConfigSynchronize(empty, nullptr, nullptr);
    } else {
        logMessage("No server list could be read: restore " + paths.desktop +
                   " from a backup or from the files kept aside, or add the servers again with CorvaneLink.");
    }
    AGUserConfigFree(empty);
    AGUserConfigFree(synced.config);
    AGUserConfigFree(desktop.config);
    *writeBack = state->userConfig != nullptr && !unreadable && !stuck;
    return clean;
}

void writeServerList(ConduitRunState *state, const ServerListPaths &paths) {
    if (!paths.valid || state->userConfig == nullptr) return;
    AGWriteUserConfigToDisk(paths.desktop.c_str(), state->userConfig);
    AGWriteUserConfigToDisk(paths.synchronized.c_str(), state->userConfig);
}

// ---- Exchanges ----

struct ReceiveArguments {
    int32_t *cancelFlag;
    AGClientProcessor *processor;
};

void *receiveMain(void *argument) {
    ReceiveArguments *args = static_cast<ReceiveArguments *>(argument);
    AGClientProcessor *p = args->processor;
    int32_t result;
    do {
        result = AGClientProcessorProcess(p);
    } while (result == STEP_CONTINUE && __atomic_load_n(args->cancelFlag, __ATOMIC_RELAXED) == 0);
    pthread_mutex_lock(p->commandLock);
    p->receiveDone = 1;
    pthread_mutex_unlock(p->commandLock);
    if (result == STEP_CONTINUE) result = 0;  // stopped by a cancel
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

void pumpIdle(AGClientProcessor *) { RunWindowsPumpMessages(); }

bool singleThreadRequested() {
    const char *value = std::getenv("CORVANE_SYNC_SINGLE_THREAD");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Threaded mode; false when its objects cannot be made (nothing ran).
bool runThreaded(ConduitRunState *state, AGClientProcessor *p, int32_t *result) {
    AGBufferWriter *shared = AGBufferWriterNew(1024);
    pthread_mutex_t *lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (shared == nullptr || lock == nullptr || pthread_mutex_init(lock, nullptr) != 0) {
        AGBufferWriterFree(shared);
        free(lock);
        return false;
    }
    p->sharedCommands = shared;
    p->dispatchOffset = 0;
    p->receivedSize = 0;
    p->receiveDone = 0;
    p->commandLock = lock;
    ReceiveArguments args{&state->cancelRequested, p};
    pthread_t thread;
    // Set before the thread starts: the processor checks it while receiving.
    p->receiveThread = &thread;
    if (pthread_create(&thread, nullptr, receiveMain, &args) != 0) {
        p->receiveThread = nullptr;
        p->commandLock = nullptr;
        p->sharedCommands = nullptr;
        pthread_mutex_destroy(lock);
        free(lock);
        AGBufferWriterFree(shared);
        return false;
    }
    AGClientProcessorBeginCommandDispatcher(p, pumpIdle, &state->cancelRequested);
    void *exitValue = nullptr;
    if (pthread_join(thread, &exitValue) == 0)
        *result = static_cast<int32_t>(reinterpret_cast<intptr_t>(exitValue));
    else
        *result = STEP_ERROR;
    p->receiveThread = nullptr;
    p->commandLock = nullptr;
    p->sharedCommands = nullptr;
    pthread_mutex_destroy(lock);
    free(lock);
    AGBufferWriterFree(shared);
    return true;
}

int32_t runSingleThread(ConduitRunState *state, AGClientProcessor *p) {
    for (;;) {
        int32_t result = AGClientProcessorProcess(p);
        RunWindowsPumpMessages();
        if (result != STEP_CONTINUE) return result;
        if (cancelled(state)) {
            state->runCancelled = 1;
            return STEP_DONE;
        }
    }
}

int32_t runExchange(ConduitRunState *state, AGClientProcessor *p) {
    int32_t result = STEP_ERROR;
    if (singleThreadRequested() || !runThreaded(state, p, &result)) result = runSingleThread(state, p);
    if (cancelled(state)) {
        state->runCancelled = 1;
        if (result == 0) result = STEP_DONE;
    }
    return result;
}

void showExchangeError(ConduitRunState *state, const AGServerConfig *server,
                       const AGClientProcessor *p) {
    const char *text = AGGetMsg(p->errorCode);
    std::string fallback;
    if (text == nullptr) {
        fallback = "Unknown Error during processing.  For more information, please visit ";
        fallback += AGHelpSiteAddress();
        text = fallback.c_str();
    }
    const char *caption = server->friendlyName ? server->friendlyName : server->hostname;
    // The HotSync log keeps what the user was shown, as a failure of that
    // server: the host tells scripts a server failed.
    std::string entry = std::string("'") + (caption ? caption : "") + "': " + text;
    HotSyncLogAddEntry(entry.c_str(), HOTSYNC_LOG_FAILED, 0);
    RunWindowsShowMessage(state->moduleInstance, state->progressWindow, text, caption, 1, nullptr,
                          kMessageTimeMs);
}

void setUpCommandProcessor(ConduitRunState *state, AGCommandProcessor *cp) {
    cp->context = state;
    cp->onTask = RunWindowsOnTask;
    cp->onItem = RunWindowsOnItem;
    cp->onDeleteDatabase = ConduitOnDeleteDatabase;
    cp->onOpenDatabase = ConduitOnOpenDatabase;
    cp->onCloseDatabase = ConduitOnCloseDatabase;
    cp->onClearMods = ConduitOnClearMods;
    cp->onGoodbye = RunWindowsOnGoodbye;
    cp->onRecord = ConduitOnRecord;
    state->clientCallbacks->performCommandContext = cp;
    state->clientCallbacks->performCommand = AGCommandProcessorGetPerformFunc(cp);
}

// One server's exchanges; false when the run must end at once.
bool syncServer(ConduitRunState *state, AGServerConfig *server, AGNet *net) {
#ifdef CONDUIT_HAVE_GRAPHICS
    AGArray *frames = AGSyncCommonLoadGraphics(nullptr, server->serverType);
#else
    AGArray *frames = nullptr;
#endif
    RunWindowsSetFrames(state->progressWindow, frames, kFrameIntervalMs);
    RunWindowsSetStatus(state->progressWindow,
                        format(ConduitLoadString(IDS_CONNECTING_TO_SERVER), server->hostname,
                               server->port)
                            .c_str());
    RunWindowsSetCaption(state->progressWindow,
                         format(ConduitLoadString(IDS_SYNCING_TO), server->hostname).c_str());
    RunWindowsShowSecurePicture(state->progressWindow,
                                state->pluginLoaded && server->secureConnection);

    state->currentServer = server;
    AGCommandProcessorFree(state->commandProcessor);
    state->commandProcessor = AGCommandProcessorNew(server);
    bool ok = state->commandProcessor != nullptr;
    if (ok) setUpCommandProcessor(state, state->commandProcessor);

    AGLocationConfig *location = state->locationConfig;
    for (int32_t exchange = 0; ok && exchange < kMaxExchanges; ++exchange) {
        AGCommandProcessorStart(state->commandProcessor);
        state->deviceInfo = AGDeviceInfoNew();
        if (state->deviceInfo == nullptr) {
            ok = false;
            break;
        }
        ConduitFillDeviceInfo(state->deviceInfo);

        bool excepted = location != nullptr &&
                        AGProxyCheckExclusionArray(location->proxyExceptions, server->hostname) != 0;
        AGBool savedSocks = 0, savedHttp = 0;
        if (excepted) {
            savedSocks = location->useSocksProxy;
            savedHttp = location->useHttpProxy;
            location->useSocksProxy = 0;
            location->useHttpProxy = 0;
        }

        state->clientProcessor = AGClientProcessorNew(server, state->deviceInfo, location,
                                                      state->clientCallbacks, 1, net);
        if (state->clientProcessor == nullptr) {
            if (excepted) {
                location->useSocksProxy = savedSocks;
                location->useHttpProxy = savedHttp;
            }
            AGDeviceInfoFree(state->deviceInfo);
            state->deviceInfo = nullptr;
            ok = false;
            break;
        }
        AGClientProcessorSetBufferServerCommands(state->clientProcessor, 0);
        AGClientProcessorSync(state->clientProcessor);
        if (state->pluginLoaded)
            state->pluginPreSyncHook(net, server, location, &state->clientProcessor->transport,
                                     server->secureConnection);

        int32_t result = runExchange(state, state->clientProcessor);
        // A reply cut in the middle of a database must not leave it half new
        // and half old: its changes are dropped. Databases the server
        // closed before are kept.
        if (result == STEP_ERROR && state->dbHandle != 0) {
            ConduitDiscardDatabase(state);
            logMessage(std::string("The exchange with ") + (server->hostname ? server->hostname : "the server") +
                       " failed while a handheld database was being changed; that database was kept as it was.");
        }
        if (result == STEP_ERROR) showExchangeError(state, server, state->clientProcessor);

        if (excepted) {
            location->useSocksProxy = savedSocks;
            location->useHttpProxy = savedHttp;
        }
        AGClientProcessorFree(state->clientProcessor);
        state->clientProcessor = nullptr;
        AGDeviceInfoFree(state->deviceInfo);
        state->deviceInfo = nullptr;

        if (state->runCancelled || !AGCommandProcessorShouldSyncAgain(state->commandProcessor)) break;
    }

    AGCommandProcessorFree(state->commandProcessor);
    state->commandProcessor = nullptr;
    state->currentServer = nullptr;
    state->clientCallbacks->performCommandContext = nullptr;
    state->clientCallbacks->performCommand = nullptr;
    // The transport of the last exchange is gone: the hook gets none.
    if (state->pluginLoaded)
        state->pluginPostSyncHook(net, server, location, nullptr, server->secureConnection);
    if (state->dbHandle != 0) ConduitCloseDatabase(state);
    RunWindowsSetFrames(state->progressWindow, nullptr, 0);
#ifdef CONDUIT_HAVE_GRAPHICS
    AGSyncCommonFreeGraphics(frames);
#endif
    return ok;
}

// Saved passwords whose key is not at hand stay sealed in the list and are
// written back unchanged; the log says which and why. False when there are
// any.
bool reportSealedPasswords(ConduitRunState *state) {
    std::string servers;
    int32_t count = AGUserConfigCount(state->userConfig);
    for (int32_t i = 0; i < count; ++i) {
        const AGServerConfig *s = AGUserConfigGetServerByIndex(state->userConfig, i);
        if (s == nullptr || !AGProtectIsProtected(s->password)) continue;
        if (!servers.empty()) servers += ", ";
        servers += s->friendlyName && *s->friendlyName ? s->friendlyName : s->hostname ? s->hostname : "?";
    }
    bool proxy = state->locationConfig != nullptr && AGProtectIsProtected(state->locationConfig->proxyPassword);
    if (servers.empty() && !proxy) return true;
    char *why = AGProtectDescribeKeyProblem();
    std::string text = "The saved passwords cannot be opened: " + std::string(why ? why : "the key is not available") + ".";
    free(why);
    if (!servers.empty())
        text += " Not synchronised: " + servers + ". Their saved passwords are kept sealed and unchanged.";
    if (proxy) text += " The proxy password is kept sealed and not sent.";
    logMessage(text);
    return false;
}

int32_t serverLoop(ConduitRunState *state, AGNet *net) {
    int32_t count = AGUserConfigCount(state->userConfig);
    for (int32_t i = 0; i < count; ++i) {
        AGServerConfig *server = AGUserConfigGetServerByIndex(state->userConfig, i);
        if (server == nullptr || state->runCancelled || cancelled(state)) continue;
        if (server->disabled || server->hostname == nullptr || server->hostname[0] == '\0' ||
            server->port <= 0)
            continue;
        // Its saved password cannot be opened (see reportSealedPasswords):
        // a log-on without it could only fail or change the server's state.
        if (AGProtectIsProtected(server->password)) continue;
        if (!syncServer(state, server, net)) return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

char *ConduitResolvePluginPath(const char *value, const char *home) {
    return AGNetPluginResolvePath(value, home);
}

ConduitRunState *ConduitRunStateNew(void) {
    ConduitRunState *state = static_cast<ConduitRunState *>(calloc(1, sizeof(ConduitRunState)));
    if (state == nullptr) return nullptr;
    state->recordBufferSize = CONDUIT_RECORD_BUFFER_SIZE;
    state->recordBuffer = static_cast<uint8_t *>(malloc(CONDUIT_RECORD_BUFFER_SIZE));
    state->clientCallbacks = static_cast<AGClientCallbacks *>(calloc(1, sizeof(AGClientCallbacks)));
    if (state->recordBuffer == nullptr || state->clientCallbacks == nullptr) {
        free(state->recordBuffer);
        free(state->clientCallbacks);
        free(state);
        return nullptr;
    }
    return state;
}

void ConduitRunStateFree(ConduitRunState *state) {
    if (state == nullptr) return;
    if (state->uploadRecord) {
        state->uploadRecord->recordData = nullptr;
        AGRecordFree(state->uploadRecord);
    }
    AGClientProcessorFree(state->clientProcessor);
    AGCommandProcessorFree(state->commandProcessor);
    AGDeviceInfoFree(state->deviceInfo);
    AGLocationConfigFree(state->locationConfig);
    AGUserConfigFree(state->userConfig);
    if (state->progressWindow) RunWindowsDestroyProgress(state->progressWindow);
    free(state->clientCallbacks);
    free(state->recordBuffer);
    free(state->malDirectory);
    free(state);
}

void ConduitFillDeviceInfo(AGDeviceInfo *info) {
    if (info == nullptr) return;
    HotSyncSystemInfo system;
    std::memset(&system, 0, sizeof system);
    char *productId = static_cast<char *>(malloc(127));
    system.productIdBufferSize = productId ? 127 : 0;
    system.productId = productId;
    HotSyncReadSystemInfo(&system);
    free(productId);
    HotSyncCardInfo card;
    std::memset(&card, 0, sizeof card);
    card.cardNo = 0;
    HotSyncReadSingleCardInfo(&card);

    int major = (int)((system.romVersion >> 24) & 0xFF);
    int minor = (int)((system.romVersion >> 16) & 0xFF);
    char version[16];
    std::snprintf(version, sizeof version, minor >= 10 ? "%d.%d" : "%d.0%d", major, minor);
    AGDeviceInfoSetOSName(info, strdup("PALM_OS"));
    AGDeviceInfoSetOSVersion(info, strdup(version));
    AGDeviceInfoSetSerialNumber(info, strdup(""));
    info->availableBytes = (int32_t)card.freeRam;
    info->screenWidth = 150;
    info->screenHeight = 150;
    info->colorDepth = major >= 3 ? 2 : 1;
}

int32_t ConduitPerformSync(const char *userName) {
    // Preferences, installation values and the user's profile all live in
    // the registry store: without it the run would go on with defaults and
    // report that the user has no servers.
    if (RegistryCheckStore() == REG_ERR_STORE) {
        char *store = RegistryStorePath();
        logMessage(std::string("The registry store ") + (store ? store : "") +
                   " is damaged or not a regular file; nothing was synchronised. Restore it from a backup, or "
                   "move it aside and run corvane-setup again.");
        free(store);
        return 0;
    }
    ConduitRunState *state = ConduitRunStateNew();
    if (state == nullptr) return 0;
    state->moduleInstance = ConduitModuleInstance();
    AGSyncSetProxyAutoConfigFunc(EvaluateProxyAutoConfig);
    ProxyScriptSetHomeProvider(AGSyncCommonGetHome);

    AGNetPlugin plugin;
    bindPlugin(state, &plugin);
    AGNet *net = openNetwork(state, &plugin);
    if (net == nullptr) {
        ConduitRunStateFree(state);
        return 0;
    }

    makeCurrentDevice(state, userName ? userName : "");
    char *locationPath = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
    if (locationPath != nullptr && locationPath[0] != '\0')
        state->locationConfig = AGReadLocationConfigFromDisk(locationPath);
    free(locationPath);

    state->clientCallbacks->context = state;
    state->clientCallbacks->nextModifiedRecord = ConduitNextModifiedRecord;
    state->clientCallbacks->nextRecord = ConduitNextRecord;
    state->clientCallbacks->openDatabase = ConduitOpenDatabase;

    int32_t result = 0;
    // A cancel asked of the host (the user interrupting hotsync) sets the
    // same flag as the progress window's Cancel button.
    HotSyncWatchCancel(&state->cancelRequested);
    state->progressWindow = RunWindowsCreateProgress(state->moduleInstance, &state->cancelRequested);
    if (state->progressWindow != nullptr) {
        RunWindowsSetStatus(state->progressWindow, ConduitLoadString(IDS_ESTABLISHING_CONNECTION));
        ServerListPaths paths = serverListPaths(state);
        bool writeBack = false;
        bool listsClean = readServerList(state, paths, &writeBack);
        bool passwordsOpen = reportSealedPasswords(state);
        if (!listsClean && AGUserConfigCount(state->userConfig) == 0) {
            result = 0;
        } else if (AGUserConfigCount(state->userConfig) == 0) {
            const char *text = ConduitLoadString(IDS_NO_SERVERS);
            HotSyncLogAddEntry(text, HOTSYNC_LOG_MESSAGE, 0);
            RunWindowsShowTimedBox(state->progressWindow, text, ConduitLoadString(IDS_PRODUCT_NAME),
                                   RUN_WINDOWS_MB_OK | RUN_WINDOWS_MB_ICONWARNING, kMessageTimeMs);
            result = 1;
        } else {
            result = serverLoop(state, net);
        }
        if (writeBack) writeServerList(state, paths);
        if (!listsClean || !passwordsOpen) result = 0;
    }

    AGNetPluginCloseNetwork(&plugin, net);
    HotSyncWatchCancel(nullptr);
    ConduitRunStateFree(state);
    return result;
}

}  // extern "C"
