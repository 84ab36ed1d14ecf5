/*
** User configurations: a handheld user's server list with its desktop
** additions and deletions, uid assignment, lookups with their create
** modes, enumeration of the effective list, the file form and the
** three-way merge.
**
** Lookups walk the lists from the last entry to the first, as the list
** sizes of a handheld user are small. The merge, which runs over whole
** lists, indexes the servers by host name and port first so that its
** cost grows linearly with the number of servers.
*/
#include "mal/AGUserConfig.h"

#include "records_internal.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

using namespace corvane_records;

namespace {

// No bounds check is made, so i must lie in 0 to count - 1 and list must not be null. The entry
// itself may be null, which is why several callers test the result.
inline AGServerConfig *at(const AGArray *list, int32_t i)
{
    return static_cast<AGServerConfig *>(list->elements[i]);
}

// Two null names count as the same host, while a null never equals a real string. The comparison
// is byte for byte, so names differing only in case are different hosts.
bool sameHost(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

bool matches(const AGServerConfig *s, const char *hostname, int16_t port)
{
    return s && s->port == port && sameHost(s->hostname, hostname);
}

int32_t findLast(const AGArray *list, const char *hostname, int16_t port)
{
    // The desktop lists stay null until something needs them, and callers pass them here
    // regardless. The loop relies on AGArrayCount giving 0 for a null list, so that elements is
    // not touched.
    for (int32_t i = AGArrayCount(list) - 1; i >= 0; --i)
        if (matches(at(list, i), hostname, port))
            return i;
    return -1;
}

// The port plays no part here: with a:80 at index 0 and a:81 at index 1, a search for a returns 1.
int32_t findLastByName(const AGArray *list, const char *hostname)
{
    for (int32_t i = AGArrayCount(list) - 1; i >= 0; --i)
        if (at(list, i) && sameHost(at(list, i)->hostname, hostname))
            return i;
    return -1;
}

int32_t findLastByUID(const AGArray *list, int32_t uid)
{
    for (int32_t i = AGArrayCount(list) - 1; i >= 0; --i)
        if (at(list, i) && at(list, i)->uid == uid)
            return i;
    return -1;
}

/* Removes the last server of list (one of config's) with hostname and
** port and frees it; false when there is none. */
bool deleteLast(AGUserConfig *config, AGArray *list, const char *hostname, int16_t port)
{
    int32_t i = findLast(list, hostname, port);
    if (i < 0)
        return false;
    // The pointer is taken before the removal because AGArrayRemoveAt only drops the slot; the
    // record is freed after the list no longer refers to it.
    AGServerConfig *s = at(list, i);
    AGArrayRemoveAt(list, i);
    AGServerConfigFree(s);
    config->dirty = TRUE;
    return true;
}

// Frees the records as well as the array, so each list must be the sole owner of its servers. A
// null list is accepted, as absent lists are normal.
void releaseServers(AGArray *list)
{
    if (!list)
        return;
    for (int32_t i = list->count - 1; i >= 0; --i)
        AGServerConfigFree(at(list, i));
    AGArrayFree(list);
}

// Deep copy of the list in the same order. An entry whose duplicate comes back null is left out,
// so the result can be shorter than src.
AGArray *dupServers(const AGArray *src)
{
    AGArray *out = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    if (!out)
        return nullptr;
    for (int32_t i = 0; i < AGArrayCount(src); ++i)
        if (AGServerConfig *s = AGServerConfigDup(at(src, i)))
            AGArrayAppend(out, s);
    return out;
}

/* Identity of a server for the merge's indexes: host name and port. */
std::string identity(const AGServerConfig *s)
{
    // The key has to agree with matches. The leading h keeps a null host name apart from an empty
    // one, and the zero byte ends the name before the raw port bytes. Host ab with port 80 gives
    // h, a, b, a zero byte and two port bytes: six in all, which is the name length plus the 4
    // reserved.
    std::string key;
    if (s->hostname) {
        key.reserve(strlen(s->hostname) + 4);
        key.push_back('h');
        key.append(s->hostname);
    }
    key.push_back('\0');
    key.append(reinterpret_cast<const char *>(&s->port), sizeof s->port);
    return key;
}

/* Later entries win, as the lookups search from the last entry. */
std::unordered_map<std::string, const AGServerConfig *> indexOf(const AGArray *list)
{
    // The index only borrows the servers, so the list must outlive it unchanged. Of two entries
    // with the same identity the later one overwrites the earlier.
    std::unordered_map<std::string, const AGServerConfig *> index;
    index.reserve(size_t(AGArrayCount(list)));
    for (int32_t i = 0; i < AGArrayCount(list); ++i)
        if (at(list, i))
            index[identity(at(list, i))] = at(list, i);
    return index;
}

/* uids come from files too: step past the largest value without
** overflowing, and never onto 0, which means "no uid yet". */
inline int32_t nextUid(int32_t uid)
{
    // The addition is done unsigned because signed overflow is undefined. So 5 gives 6, 2147483647
    // goes on to the most negative value, and -1 would give 0 and therefore yields 1.
    int32_t next = int32_t(uint32_t(uid) + 1u);
    return next == 0 ? 1 : next;
}

/*
** Adds server to *target (creating the list when absent). A uid of 0
** takes nextUID; then the uid is raised until neither deviceServers nor
** the target list holds it. usedDeviceUids, when given, is the set of
** uids in deviceServers (kept up to date here), which spares the scans.
*/
int32_t addServer(AGUserConfig *config, AGArray **target, AGServerConfig *server,
                  std::unordered_set<int32_t> *usedDeviceUids = nullptr)
{
    // Returns the server's uid, or 0 when nothing was added. On failure a server passed in still
    // belongs to the caller, and only one created here is freed. A server already in the list is
    // returned with its uid untouched, which is 0 for one made with AG_USERCONFIG_CREATE_NO_UID.
    if (!config)
        return 0;
    bool created = false;
    if (!server) {
        server = AGServerConfigNew();
        if (!server)
            return 0;
        created = true;
    }
    if (!*target) {
        *target = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
        if (!*target) {
            if (created)
                AGServerConfigFree(server);
            return 0;
        }
    }
    /* Adding a record the list already owns would make it owned twice.
    ** (The merge adds only fresh duplicates and skips the scan.) */
    if (!usedDeviceUids && AGArrayIndexOf(*target, server, 0) >= 0)
        return server->uid;

    if (server->uid == 0) {
        /* A damaged file may leave nextUID at 0. */
        if (config->nextUID == 0)
            config->nextUID = 1;
        // nextUID is only a starting point: it moves on by one here, and the loop below may raise
        // the server's uid further without moving nextUID along.
        server->uid = config->nextUID;
        config->nextUID = nextUid(config->nextUID);
    }
    // Compared only once the target exists. Were both lists still null, a desktop addition would
    // be taken for a device one.
    bool toDevice = *target == config->deviceServers;
    auto inDevice = [&](int32_t uid) {
        return usedDeviceUids ? usedDeviceUids->count(uid) != 0
                              : findLastByUID(config->deviceServers, uid) >= 0;
    };
    /* Until the uid is free in both lists, not just in each one in turn. */
    for (;;) {
        // Say the device holds 1, 2 and 4, the desktop list holds 3, and a desktop server arrives
        // with uid 1. This loop raises it to 3, the desktop scan to 4, and the next round to 5,
        // which is free in both.
        while (inDevice(server->uid))
            server->uid = nextUid(server->uid);
        // For a device addition the check above already covered the target list, so no second scan
        // is needed.
        if (toDevice || findLastByUID(*target, server->uid) < 0)
            break;
        while (findLastByUID(*target, server->uid) >= 0)
            server->uid = nextUid(server->uid);
    }
    int32_t before = AGArrayCount(*target);
    // A result equal to the old count is taken as a failed append. By then the uid has been
    // assigned and nextUID may have advanced.
    if (AGArrayAppend(*target, server) == before) {
        if (created)
            AGServerConfigFree(server);
        return 0;
    }
    // Without this the next server of the merge could be given the same uid, since the set stands
    // in for scanning the list.
    if (usedDeviceUids && toDevice)
        usedDeviceUids->insert(server->uid);
    config->dirty = TRUE;
    return server->uid;
}

/* Adds a fresh duplicate to the merge result; releases it when the list
** cannot take it. */
void addOrFree(AGUserConfig *out, AGServerConfig *server,
               std::unordered_set<int32_t> &usedUids)
{
    // Success is read from the list's growth: once the server is in the list the list owns it, and
    // freeing it here would leave a dangling entry.
    int32_t before = AGArrayCount(out->deviceServers);
    addServer(out, &out->deviceServers, server, &usedUids);
    if (AGArrayCount(out->deviceServers) == before)
        AGServerConfigFree(server);
}

// Builds a server and puts it on the device list, which then owns it; the caller gets a borrowed
// pointer. A null hostname is allowed and stays null.
AGServerConfig *createServer(AGUserConfig *config, const char *hostname,
                             int16_t port, int32_t createMode)
{
    AGServerConfig *s = AGServerConfigNew();
    if (!s)
        return nullptr;
    s->dbConfigs = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    s->hostname = dup(hostname);
    s->port = port;
    // The add comes last in the condition, so a server with a failed allocation never enters the
    // list and can be freed without leaving a stale entry.
    if ((hostname && !s->hostname) || !s->dbConfigs ||
        addServer(config, &config->deviceServers, s) == 0) {
        AGServerConfigFree(s);
        return nullptr;
    }
    // Cleared only after the add, because addServer would replace a 0 with a fresh uid. The number
    // taken is used up all the same: with nextUID at 4 the server ends with uid 0 and nextUID is
    // 5.
    if (createMode == AG_USERCONFIG_CREATE_NO_UID)
        s->uid = 0;
    return s;
}

// Any other mode means lookup only, so a miss yields null and leaves the configuration unchanged.
bool createsOnMiss(int32_t mode)
{
    return mode == AG_USERCONFIG_CREATE || mode == AG_USERCONFIG_CREATE_NO_UID;
}

// Servers read before a failure stay in list. The -1 merely mirrors the reader's own error state,
// which is what readInto tests between lists.
int32_t readServerList(AGReader *r, AGArray *list)
{
    /* A count of 0 or less holds no servers. */
    int32_t count = AGReadCompactInt(r);
    if (failed(r))
        return -1;
    /* A damaged file may announce more servers than it holds: the list
    ** grows only with what is read, and stops at the first failure. A
    ** server cut short keeps what was read of it unless that is nothing. */
    for (int32_t i = 0; i < count && !failed(r); ++i) {
        AGServerConfig *s = AGServerConfigNewAndReadData(r);
        if (!s)
            break;
        if (failed(r) && !s->hostname) {
            AGServerConfigFree(s);
            break;
        }
        AGArrayAppend(list, s);
    }
    return failed(r) ? -1 : 0;
}

void writeServerList(AGWriter *w, const AGArray *list)
{
    int32_t count = AGArrayCount(list);
    // The count goes first because readServerList uses it to know how many records follow. An
    // absent list is written like an empty one.
    AGWriteCompactInt(w, uint32_t(count));
    for (int32_t i = 0; i < count; ++i)
        AGServerConfigWriteData(at(list, i), w);
}

// Overwrites the list pointers without releasing them, so callers must hand in a zeroed or
// finalized config. Whatever was read before a failure stays in config for the caller to free.
int32_t readInto(AGUserConfig *config, AGReader *r)
{
    int32_t version = AGReadCompactInt(r);
    config->nextUID = AGReadCompactInt(r);
    config->deviceServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    config->desktopServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    config->desktopDeletedServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    // Marking the reader as failed lets the checks below skip every list, so none is filled
    // through a null pointer.
    if (!config->deviceServers || !config->desktopServers ||
        !config->desktopDeletedServers)
        fail(r);
    // The order device, desktop, deleted must match AGUserConfigWriteData, since nothing in the
    // stream labels the lists.
    if (!failed(r))
        readServerList(r, config->deviceServers);
    if (!failed(r))
        readServerList(r, config->desktopServers);
    if (!failed(r))
        readServerList(r, config->desktopDeletedServers);
    // Only the low 16 bits of the version decide whether the flag follows the lists: version 1
    // reads it, while 0 or 0x10000 leaves resetCookies at 0.
    if ((version & 0xFFFF) != 0)
        config->resetCookies = AGReadBoolean(r);
    config->dirty = FALSE;
    return failed(r) ? -1 : 0;
}

} // namespace

extern "C" {

AGUserConfig *AGUserConfigInit(AGUserConfig *config)
{
    if (!config)
        return nullptr;
    // Old contents are overwritten, not released, so this is for raw memory or a finalized config.
    // The two desktop lists stay null until a server is put on them.
    memset(config, 0, sizeof *config);
    config->dirty = TRUE;
    config->nextUID = 1;
    config->deviceServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    return config;
}

AGUserConfig *AGUserConfigNew(void)
{
    AGUserConfig *c = static_cast<AGUserConfig *>(malloc(sizeof(AGUserConfig)));
    if (!c)
        return nullptr;
    AGUserConfigInit(c);
    // AGUserConfigInit returns config even when the list could not be allocated, so the list
    // itself has to be tested.
    if (!c->deviceServers) {
        free(c);
        return nullptr;
    }
    return c;
}

void AGUserConfigFinalize(AGUserConfig *config)
{
    if (!config)
        return;
    releaseServers(config->deviceServers);
    releaseServers(config->desktopServers);
    releaseServers(config->desktopDeletedServers);
    // Zeroing drops the freed pointers, so a second finalize does no harm and AGUserConfigCopy or
    // a read can fill the struct again. nextUID becomes 0 here, which addServer turns back into 1.
    memset(config, 0, sizeof *config);
}

void AGUserConfigFree(AGUserConfig *config)
{
    AGUserConfigFinalize(config);
    free(config);
}

AGUserConfig *AGUserConfigCopy(AGUserConfig *dst, const AGUserConfig *src)
{
    // Copying onto itself must stop here, as finalizing dst would free the very lists about to be
    // duplicated.
    if (!dst || !src || dst == src)
        return dst;
    AGUserConfigFinalize(dst);
    dst->dirty = src->dirty;
    dst->nextUID = src->nextUID;
    dst->resetCookies = src->resetCookies;
    // Lists absent in src stay absent in dst. The copied servers keep their order, and dst shares
    // no list with src.
    if (src->deviceServers)
        dst->deviceServers = dupServers(src->deviceServers);
    if (src->desktopServers)
        dst->desktopServers = dupServers(src->desktopServers);
    if (src->desktopDeletedServers)
        dst->desktopDeletedServers = dupServers(src->desktopDeletedServers);
    return dst;
}

AGUserConfig *AGUserConfigDup(const AGUserConfig *src)
{
    if (!src)
        return nullptr;
    // The memory must be zeroed because AGUserConfigCopy finalizes its target first and would
    // otherwise free garbage pointers.
    AGUserConfig *c = static_cast<AGUserConfig *>(calloc(1, sizeof(AGUserConfig)));
    return c ? AGUserConfigCopy(c, src) : nullptr;
}

int32_t AGUserConfigAddServer(AGUserConfig *config, AGServerConfig *server)
{
    // A null server asks addServer to create an empty one. On success the device list owns the
    // server, and the uid returned may differ from the one it came with if that was taken.
    return config ? addServer(config, &config->deviceServers, server) : 0;
}

int32_t AGUserConfigAddServerToDevice(AGUserConfig *config, AGServerConfig *server)
{
    return config ? addServer(config, &config->deviceServers, server) : 0;
}

int32_t AGUserConfigAddServerToDesktop(AGUserConfig *config, AGServerConfig *server)
{
    // The desktop list is created on first use. The uid is made unique against the device list
    // too, so one uid does not name two servers across both lists.
    return config ? addServer(config, &config->desktopServers, server) : 0;
}

AGServerConfig *AGUserConfigGetServerByNameAndPort(AGUserConfig *config,
                                                   const char *hostname,
                                                   int16_t port,
                                                   int32_t createMode)
{
    if (!config)
        return nullptr;
    int32_t i = findLast(config->deviceServers, hostname, port);
    if (i >= 0)
        return at(config->deviceServers, i);
    // With a create mode a miss on the device list creates a server at once; the desktop additions
    // are searched only when nothing may be created.
    if (createsOnMiss(createMode))
        return createServer(config, hostname, port, createMode);
    i = findLast(config->desktopServers, hostname, port);
    return i >= 0 ? at(config->desktopServers, i) : nullptr;
}

AGServerConfig *AGUserConfigGetServerByName(AGUserConfig *config,
                                            const char *hostname,
                                            int32_t createMode)
{
    if (!config)
        return nullptr;
    // Desktop additions are not searched by name. A server created on a miss gets port 0, as the
    // caller gave none.
    int32_t i = findLastByName(config->deviceServers, hostname);
    if (i >= 0)
        return at(config->deviceServers, i);
    return createsOnMiss(createMode) ? createServer(config, hostname, 0, createMode)
                                     : nullptr;
}

AGServerConfig *AGUserConfigGetServerByUID(AGUserConfig *config, int32_t uid,
                                           int32_t createMode)
{
    if (!config)
        return nullptr;
    // Zero marks a server without a uid and several may carry it, so it is not searched for;
    // negative values skip the search too.
    if (uid > 0) {
        int32_t i = findLastByUID(config->deviceServers, uid);
        if (i >= 0)
            return at(config->deviceServers, i);
        i = findLastByUID(config->desktopServers, uid);
        if (i >= 0)
            return at(config->desktopServers, i);
    }
    if (!createsOnMiss(createMode))
        return nullptr;
    AGServerConfig *s = createServer(config, nullptr, 0, createMode);
    // The requested uid replaces the one addServer assigned, so a later lookup by a positive uid
    // finds this server. In the no-uid mode it stays 0.
    if (s && createMode == AG_USERCONFIG_CREATE && uid != 0)
        s->uid = uid;
    return s;
}

AGServerConfig *AGUserConfigGetServerByIndex(const AGUserConfig *config,
                                             int32_t index)
{
    if (!config)
        return nullptr;
    // The index counts raw device entries, including servers that AGUserConfigEnumerate would skip
    // because they are on the deleted list.
    return static_cast<AGServerConfig *>(
        AGArrayElementAt(config->deviceServers, index));
}

int32_t AGUserConfigCount(const AGUserConfig *config)
{
    return config ? AGArrayCount(config->deviceServers) : 0;
}

AGServerConfig *AGUserConfigEnumerate(const AGUserConfig *config,
                                      AGUserConfigEnumerateState **state)
{
    // Start with *state null and call until null comes back; the state is then freed and reset,
    // and a further call starts over. A caller that stops early must call once with a null config
    // to free the state. With device servers A, B, C, B also on the deleted list, and desktop
    // server D, the calls give A, C, D, null.
    if (!state)
        return nullptr;
    if (!config) {
        free(*state);
        *state = nullptr;
        return nullptr;
    }
    if (!*state) {
        *state = static_cast<AGUserConfigEnumerateState *>(
            calloc(1, sizeof(AGUserConfigEnumerateState)));
        if (!*state)
            return nullptr;
    }
    AGUserConfigEnumerateState *s = *state;
    // A position of -1 marks the device phase as finished, so later calls go straight to the
    // desktop additions.
    while (s->devicePosition >= 0) {
        if (s->devicePosition >= AGArrayCount(config->deviceServers)) {
            s->devicePosition = -1;
            break;
        }
        // The position moves on before the return, so the next call resumes behind this server.
        // Positions are plain indexes: removing entries during an enumeration shifts the rest and
        // makes it skip some.
        AGServerConfig *srv = at(config->deviceServers, s->devicePosition++);
        if (srv && findLast(config->desktopDeletedServers, srv->hostname,
                            srv->port) < 0)
            return srv;
    }
    while (s->desktopPosition >= 0) {
        if (s->desktopPosition >= AGArrayCount(config->desktopServers)) {
            s->desktopPosition = -1;
            break;
        }
        if (AGServerConfig *srv = at(config->desktopServers, s->desktopPosition++))
            return srv;
    }
    free(s);
    *state = nullptr;
    return nullptr;
}

void AGUserConfigRemoveServer(AGUserConfig *config, AGServerConfig *server)
{
    if (!config || !server)
        return;
    // Compares pointers, not host and port, and walks backwards so that a removal does not shift
    // entries still to be visited. The server is not freed; it passes back to the caller.
    for (int32_t i = AGArrayCount(config->deviceServers) - 1; i >= 0; --i)
        if (at(config->deviceServers, i) == server)
            AGArrayRemoveAt(config->deviceServers, i);
    config->dirty = TRUE;
}

void AGUserConfigRemoveServerFromDesktop(AGUserConfig *config,
                                         const char *hostname, int16_t port)
{
    // A server that was only a desktop addition is simply deleted. Otherwise the device's server
    // is moved to the deleted list, where the merge finds it and leaves it out of the result.
    if (!config || deleteLast(config, config->desktopServers, hostname, port))
        return;
    int32_t i = findLast(config->deviceServers, hostname, port);
    if (i < 0)
        return;
    // The deleted list is secured before the device list is touched, so a failed allocation leaves
    // the server where it was.
    if (!config->desktopDeletedServers)
        config->desktopDeletedServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    if (!config->desktopDeletedServers)
        return;
    AGServerConfig *s = at(config->deviceServers, i);
    AGArrayRemoveAt(config->deviceServers, i);
    AGArrayAppend(config->desktopDeletedServers, s);
    config->dirty = TRUE;
}

void AGUserConfigRemoveServerFromDevice(AGUserConfig *config,
                                        const char *hostname, int16_t port)
{
    // Deletes and frees the server outright, with no entry on the deleted list.
    if (config)
        deleteLast(config, config->deviceServers, hostname, port);
}

int32_t AGUserConfigReadData(AGUserConfig *config, AGReader *r)
{
    if (!config || !r)
        return -1;
    // Existing lists are released first, so config must be initialized already; for raw memory use
    // AGUserConfigInitAndReadData.
    AGUserConfigFinalize(config);
    return readInto(config, r);
}

int32_t AGUserConfigInitAndReadData(AGUserConfig *config, AGReader *r)
{
    if (!config || !r)
        return -1;
    memset(config, 0, sizeof *config);
    return readInto(config, r);
}

AGUserConfig *AGUserConfigNewAndReadData(AGReader *r)
{
    if (!r)
        return nullptr;
    AGUserConfig *c = static_cast<AGUserConfig *>(calloc(1, sizeof(AGUserConfig)));
    // The result of readInto is not passed on: after a failed read the caller still gets the
    // partly filled config and must look at the reader to learn of it.
    if (c)
        readInto(c, r);
    return c;
}

int32_t AGUserConfigWriteData(AGUserConfig *config, AGWriter *w)
{
    if (!config || !w)
        return -1;
    // The current version is written whatever version the config was read from, and resetCookies
    // always follows the lists to match it.
    AGWriteCompactInt(w, AG_USERCONFIG_VERSION);
    AGWriteCompactInt(w, uint32_t(config->nextUID));
    writeServerList(w, config->deviceServers);
    writeServerList(w, config->desktopServers);
    writeServerList(w, config->desktopDeletedServers);
    AGWriteBoolean(w, config->resetCookies);
    /* A configuration that could not be written is still unsaved. */
    if (w->errorState)
        return -1;
    config->dirty = FALSE;
    return 0;
}

// Builds a new configuration that the caller owns; the three inputs are only read, and each may be
// null. The merged servers all end up on the device list of the result.
AGUserConfig *AGUserConfigSynchronize(const AGUserConfig *agreed,
                                      const AGUserConfig *device,
                                      const AGUserConfig *desktop)
{
    // Without a device configuration the cookies are always reset; otherwise either side's flag is
    // enough.
    bool resetCookies = device ? device->resetCookies != 0 : true;
    if (desktop && desktop->resetCookies)
        resetCookies = true;

    AGUserConfig *out = AGUserConfigNew();
    if (!out)
        return nullptr;
    // Starts empty like the result's device list and must stay in step with it, so every server is
    // added through addOrFree.
    std::unordered_set<int32_t> usedUids;

    if (device) {
        std::unordered_map<std::string, const AGServerConfig *> desktopIndex,
            deletedIndex, agreedIndex;
        if (desktop) {
            desktopIndex = indexOf(desktop->deviceServers);
            deletedIndex = indexOf(desktop->desktopDeletedServers);
        }
        if (agreed)
            agreedIndex = indexOf(agreed->deviceServers);
        // The device's list drives the merge: servers that only desktop's own deviceServers holds
        // are not carried over when a device configuration exists.
        for (int32_t i = 0; i < AGArrayCount(device->deviceServers); ++i) {
            const AGServerConfig *dev = at(device->deviceServers, i);
            if (!AGServerConfigIsValid(dev))
                continue;
            std::string key = identity(dev);
            const AGServerConfig *desk = nullptr;
            if (desktop) {
                // A deletion on the desktop wins even if the device changed the server since.
                if (deletedIndex.count(key))
                    continue;
                auto it = desktopIndex.find(key);
                desk = it == desktopIndex.end() ? nullptr : it->second;
            }
            const AGServerConfig *agr = nullptr;
            if (agreed) {
                auto it = agreedIndex.find(key);
                agr = it == agreedIndex.end() ? nullptr : it->second;
            }
            // A three-way merge needs both the agreed and the desktop record. If either is missing
            // there is nothing to compare with, and the device's version is taken whole.
            AGServerConfig *merged = agr && desk
                                         ? AGServerConfigSynchronize(agr, dev, desk)
                                         : AGServerConfigDup(dev);
            if (merged)
                addOrFree(out, merged, usedUids);
        }
    } else if (desktop) {
        // With no device configuration the desktop's copy of the device list is taken in its
        // place, without the validity and deletion checks above.
        for (int32_t i = 0; i < AGArrayCount(desktop->deviceServers); ++i) {
            if (AGServerConfig *s = AGServerConfigDup(at(desktop->deviceServers, i)))
                addOrFree(out, s, usedUids);
        }
    }
    // Desktop additions come last, so on a uid clash they are the ones renumbered: with 5 and 6
    // taken by device servers, an addition with uid 5 becomes 7.
    if (desktop) {
        for (int32_t i = 0; i < AGArrayCount(desktop->desktopServers); ++i) {
            if (AGServerConfig *s = AGServerConfigDup(at(desktop->desktopServers, i)))
                addOrFree(out, s, usedUids);
        }
    }
    if (resetCookies) {
        for (int32_t i = 0; i < AGArrayCount(out->deviceServers); ++i) {
            AGServerConfigResetCookie(at(out->deviceServers, i));
            AGServerConfigResetNonce(at(out->deviceServers, i));
        }
    }
    // The request has been carried out on the merged servers, so it must not be passed on and
    // trigger another reset at the next merge.
    out->resetCookies = FALSE;
    return out;
}

void AGUserConfigResetCookies(AGUserConfig *config)
{
    AGUserConfigEnumerateState *state = nullptr;
    // Covers the effective list, desktop additions included. Running the loop to its end also
    // frees the enumeration state, so a break added here would need its own release.
    while (AGServerConfig *s = AGUserConfigEnumerate(config, &state))
        AGServerConfigResetCookie(s);
}

} // extern "C"
