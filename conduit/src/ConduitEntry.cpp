/*
** CorvaneSync's entry points for the HotSync host: the five conduit
** exports, the frequency gate around a synchronisation run, the HotSync
** log entries of a call, and the library's string table.
**
** The gate reads "SyncFreq" (0 every synchronisation, 1 daily, 2 weekly)
** and "LastSync" (seconds since 1970) from HKCU "Software\\Corvane". A run
** is due once the current time reaches the start, in local time, of the day
** that holds LastSync plus one day (daily) or seven days (weekly). Only a
** due run that succeeded writes LastSync.
*/
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "SyncRun.h"
#include "hotsync/Conduit.h"
#include "hotsync/HotSyncLog.h"
#include "registry/Registry.h"
#include "run_windows.h"

// Both the read and the write of the gate values go through this key, so changing it makes a
// stored LastSync invisible and the next run due.
#define CONDUIT_PRODUCT_KEY "Software\\Corvane"

namespace {

// The index of an entry is its id: the IDS_ constants in SyncRun.h point straight into this array,
// so the null entries must keep their places. Entry 4 is formatted with a host name and a port,
// entry 7 with a host name; their placeholders must match those arguments.
const char *const kStrings[] = {
    nullptr,
    "Establishing connection to network...",
    nullptr,
    "%d of %d",
    "Connecting to server '%s' on port %d...",
    "This device does not have any CorvaneLink servers associated with it.  Please open "
    "CorvaneLink, add a server, and synchronize your device again.",
    "CorvaneLink",
    "Syncing to '%s'",
};

void *g_module = nullptr;

// Records this library's module handle (its load address) when loaded.
__attribute__((constructor)) void recordModule() {
    Dl_info info;
    // Any address inside the library serves for the lookup. dladdr returns 0 on failure, and the
    // handle then stays null.
    if (dladdr(reinterpret_cast<void *>(&recordModule), &info) != 0) g_module = info.dli_fbase;
}

// The outputs get their defaults first, so a missing key or value leaves frequency 0 and no last
// run, which the gate treats as due.
void readGate(uint32_t *frequency, int64_t *lastSync, int *haveLastSync) {
    *frequency = 0;
    *lastSync = 0;
    *haveLastSync = 0;
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, CONDUIT_PRODUCT_KEY, REG_ACCESS_READ, &key) != REG_OK)
        return;
    uint32_t value = 0;
    if (RegistryReadDword(key, "SyncFreq", &value) == REG_OK) *frequency = value;
    value = 0;
    // The cast keeps the sign: a stored 0xFFFFFFFF becomes -1, which ConduitSyncIsDue handles like
    // an absent value.
    if (RegistryReadDword(key, "LastSync", &value) == REG_OK) {
        *lastSync = (int32_t)value;
        *haveLastSync = 1;
    }
    RegistryCloseKey(key);
}

// A failure here is silent; the old LastSync stays and the gate goes on judging by it.
void writeLastSync(time_t now) {
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, CONDUIT_PRODUCT_KEY, REG_ACCESS_READ | REG_ACCESS_WRITE,
                        &key) != REG_OK)
        return;
    RegistryWriteDword(key, "LastSync", (uint32_t)now);
    RegistryCloseKey(key);
}

// The HotSync log tells why nothing was synchronised.
void logNotDue(uint32_t frequency, int64_t lastSync) {
    time_t last = (time_t)lastSync;
    struct tm local;
    // Stays an empty string when the time cannot be converted, so the entry is still written,
    // without a date.
    char when[64] = "";
    if (localtime_r(&last, &local) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    char text[256];
    snprintf(text, sizeof text,
             "not due: synchronises %s, last on %s; nothing synchronised",
             frequency == 2 ? "weekly" : "daily", when);
    HotSyncLogAddEntry(text, HOTSYNC_LOG_MESSAGE, 0);
}

}  // namespace

extern "C" {

const char *ConduitLoadString(int32_t id) {
    // Ids 0 and 2 pass this check but also give null, so callers must expect null within the range
    // too.
    if (id < 0 || id >= (int32_t)(sizeof kStrings / sizeof kStrings[0])) return nullptr;
    return kStrings[id];
}

void *ConduitModuleInstance(void) { return g_module; }

// With daily frequency and a last run on Monday at 18:00, adding a day gives Tuesday 18:00, cut
// back to Tuesday 00:00. A run on Tuesday at 08:00 is therefore due after only 14 hours.
int ConduitSyncIsDue(uint32_t frequency, int64_t lastSync, int haveLastSync, time_t now) {
    int64_t last = lastSync;
    // A last run in the future, as after the clock was set back, counts as 1970; otherwise it
    // could block runs until that date.
    if (!haveLastSync || last < 0 || last > (int64_t)now) last = 0;
    if (frequency == 1)
        last += 86400;
    else if (frequency == 2)
        last += 604800;
    time_t moment = (time_t)last;
    struct tm local;
    // When local time cannot be worked out, here or in mktime below, the run counts as due rather
    // than being held back.
    if (localtime_r(&moment, &local) == nullptr) return 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Midnight may have another daylight saving state than the moment converted; -1 makes mktime
    // work it out, where a kept flag could shift the start by an hour.
    local.tm_isdst = -1;
    time_t start = mktime(&local);
    if (start == (time_t)-1) return 1;
    return now >= start ? 1 : 0;
}

HOTSYNC_CONDUIT_EXPORT int32_t GetConduitName(char *buffer, uint16_t size) {
    if (buffer == nullptr || size == 0) return 0;
    const char *name = kStrings[IDS_PRODUCT_NAME];
    size_t n = std::strlen(name);
    // One byte is reserved for the terminator: size 5 yields "Corv". The return value does not
    // tell of the cut.
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return 0;
}

HOTSYNC_CONDUIT_EXPORT uint32_t GetConduitVersion(void) { return 0x200; }

HOTSYNC_CONDUIT_EXPORT int32_t GetConduitInfo(int32_t kind, void *input, void *output,
                                              uint32_t *outputSize) {
    // Both output pointers are checked for every kind, even kind 0, which writes nothing to them.
    if (output == nullptr) return 0x1071;
    if (outputSize == nullptr) return 0x1077;
    switch (kind) {
    case 0: {
        if (input == nullptr) return 0x1074;
        // The input must hold at least eight bytes; copying them avoids any demand on its
        // alignment.
        uint32_t head[2];
        std::memcpy(head, input, sizeof head);
        return head[0] == 1 && head[1] == 80 ? 0 : 0x1075;
    }
    case 1:
    case 2: {
        // The size must be exactly 4, the width of the value copied; a larger buffer is refused as
        // well.
        if (*outputSize != 4) return 0x1073;
        uint32_t value = kind == 1 ? 0x500 : 0;
        std::memcpy(output, &value, sizeof value);
        return 0;
    }
    default:
        return 0x1070;
    }
}

HOTSYNC_CONDUIT_EXPORT int32_t OpenConduit(HotSyncProgressFunction progress,
                                           HotSyncProperties *properties) {
    if (properties == nullptr) return HOTSYNC_CONDUIT_FAILED;
    if (properties->action == HOTSYNC_ACTION_DO_NOTHING) return HOTSYNC_CONDUIT_OK;
    HotSyncLogAddEntry("", HOTSYNC_LOG_STARTED, 0);

    uint32_t frequency;
    int64_t lastSync;
    int haveLastSync;
    readGate(&frequency, &lastSync, &haveLastSync);
    time_t now = time(nullptr);
    // A run asked for "now" is due whatever the frequency says.
    bool runAlways = properties->size >= offsetof(HotSyncProperties, runAlways) + sizeof properties->runAlways &&
                     properties->runAlways != 0;
    // A forced run skips the gate but, when it succeeds, still writes LastSync and so moves the
    // next due day.
    int due = runAlways ? 1 : ConduitSyncIsDue(frequency, lastSync, haveLastSync, now);
    if (!due) logNotDue(frequency, lastSync);

    HotSyncConduitHandle handle = 0;
    HotSyncRegisterConduit(&handle);
    // The extra byte guarantees a terminator even when the name fills the whole field.
    char userName[sizeof properties->userName + 1];
    std::memcpy(userName, properties->userName, sizeof properties->userName);
    userName[sizeof properties->userName] = '\0';
    // A run that is not due takes the success value 1, so the host sees OK; the check of due below
    // keeps LastSync unchanged.
    int32_t result = due ? ConduitPerformSync(userName) : 1;
    HotSyncUnregisterConduit(handle);

    const char *name = kStrings[IDS_PRODUCT_NAME];
    if (result == 1) {
        HotSyncLogAddEntry(name, HOTSYNC_LOG_OK, 0);
        // The clock is read again, so a run that passes midnight counts for the day it ended. A
        // failed run writes nothing and stays due.
        if (due) writeLastSync(time(nullptr));
        return HOTSYNC_CONDUIT_OK;
    }
    HotSyncLogAddEntry(name, HOTSYNC_LOG_FAILED, 0);
    HotSyncLogAddEntry("", HOTSYNC_LOG_MESSAGE, 0);
    return HOTSYNC_CONDUIT_FAILED;
}

HOTSYNC_CONDUIT_EXPORT int32_t ConfigureConduit(HotSyncConduitPreferences *preferences) {
    if (preferences != nullptr) RunWindowsConfigure(preferences);
    return 0;
}

}  // extern "C"
