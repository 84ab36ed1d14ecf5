/*
** Database configurations: life cycle, setters, file form, three-way
** merge, and the Palm database platform data (creator, type, flags).
*/
#include "mal/AGDBConfig.h"
#include "mal/AGServerConfig.h"

#include "records_internal.h"

using namespace corvane_records;

namespace {

/* The identifier pairs are 32-bit values kept in pointer-sized slots. */
inline void *idToSlot(int32_t v) { return reinterpret_cast<void *>(intptr_t(v)); }
// Narrowing undoes the sign extension done by idToSlot, so negative values survive: -1 fills the
// whole slot with one bits and comes back as -1.
inline int32_t slotToId(void *p) { return int32_t(reinterpret_cast<intptr_t>(p)); }

// Copies the slots by value. They hold integers, not pointers, so the two arrays share nothing. A
// null source gives null, while an empty source gives an empty array.
AGArray *dupIds(const AGArray *src)
{
    if (!src)
        return nullptr;
    AGArray *out = AGArrayNew(AG_ELEMENTS_PLAIN, src->count > 0 ? src->count : 2);
    if (!out)
        return nullptr;
    for (int32_t i = 0; i < src->count; ++i)
        AGArrayAppend(out, src->elements[i]);
    return out;
}

// A borrowed view of platform data. It owns nothing, so a result that outlives the configuration
// it came from must be copied with dupBytes.
struct Block {
    int32_t length;
    const uint8_t *data;
};

// Reduces every absent form (null pointer, zero or negative length) to {0, nullptr}, so mergeBlock
// can test data alone and compare lengths directly.
Block blockOf(const AGDBConfig *c)
{
    if (c->platformData && c->platformDataLength > 0)
        return {c->platformDataLength, c->platformData};
    return {0, nullptr};
}

bool sameBytes(Block a, Block b)
{
    // The zero-length test comes before memcmp so that null pointers are not passed to it.
    return a.length == b.length &&
           (a.length == 0 || memcmp(a.data, b.data, size_t(a.length)) == 0);
}

/* The block rule: the device wins, then the desktop, then agreed. */
Block mergeBlock(Block agreed, Block device, Block desktop)
{
    // With the block gone on both sides, the result is absent even if agreed still has one.
    if (!device.data && !desktop.data)
        return {0, nullptr};
    if (!agreed.data)
        return device.data ? device : desktop;
    // This also catches a removal on the device. With agreed at 4 bytes, device absent and desktop
    // at 6 bytes, 0 != 4 returns the absent block and the desktop's change is dropped.
    if (device.length != agreed.length)
        return device;
    if (device.data && !sameBytes(device, agreed))
        return device;
    // From here the device equals agreed, so any difference on the desktop is the only change. An
    // absent desktop block has length 0 and so removes the agreed one.
    if (desktop.length != agreed.length)
        return desktop;
    if (desktop.data && !sameBytes(desktop, agreed))
        return desktop;
    return agreed;
}

} // namespace

extern "C" {

// Overwrites the struct without releasing old contents, so use it only on raw or finalized memory.
// The configuration takes over dbName, platformData and newIds, which AGDBConfigFinalize later
// frees, so they must be heap allocations.
AGDBConfig *AGDBConfigInit(AGDBConfig *config, char *dbName,
                           int32_t sendRecordsMode,
                           AGBool sendRecordPlatformData,
                           int32_t platformDataLength, uint8_t *platformData,
                           AGArray *newIds)
{
    if (!config)
        return nullptr;
    // Must come before AGDBConfigSetPlatformData, which frees the pointer already in the struct.
    memset(config, 0, sizeof *config);
    config->dbName = dbName;
    config->sendRecordsMode = sendRecordsMode;
    config->sendRecordPlatformData = sendRecordPlatformData;
    AGDBConfigSetPlatformData(config, platformDataLength, platformData);
    config->newIds = newIds;
    return config;
}

// If the allocation fails, the arguments have not been taken over and still belong to the caller.
AGDBConfig *AGDBConfigNew(char *dbName, int32_t sendRecordsMode,
                          AGBool sendRecordPlatformData,
                          int32_t platformDataLength, uint8_t *platformData,
                          AGArray *newIds)
{
    AGDBConfig *c = static_cast<AGDBConfig *>(calloc(1, sizeof(AGDBConfig)));
    if (!c)
        return nullptr;
    return AGDBConfigInit(c, dbName, sendRecordsMode, sendRecordPlatformData,
                          platformDataLength, platformData, newIds);
}

void AGDBConfigFinalize(AGDBConfig *config)
{
    if (!config)
        return;
    free(config->dbName);
    free(config->platformData);
    AGArrayFree(config->newIds);
    // Returns the struct to the all-zero state of a new one, with no dangling pointers, so that
    // AGDBConfigCopy and AGDBConfigReadData can refill it.
    memset(config, 0, sizeof *config);
}

void AGDBConfigFree(AGDBConfig *config)
{
    AGDBConfigFinalize(config);
    free(config);
}

// Makes a deep copy and releases what dst held before, so dst must be initialized or zeroed, not
// raw memory.
AGDBConfig *AGDBConfigCopy(AGDBConfig *dst, const AGDBConfig *src)
{
    // Copying onto itself has to stop here, because finalizing dst would free the source before it
    // is read.
    if (!dst || !src || dst == src)
        return dst;
    AGDBConfigFinalize(dst);
    dst->dbName = dup(src->dbName);
    dst->sendRecordsMode = src->sendRecordsMode;
    dst->sendRecordPlatformData = src->sendRecordPlatformData;
    Block b = blockOf(src);
    dst->platformData = dupBytes(b.data, b.length);
    // The length follows the copy actually made: if dupBytes returns null, it is 0 rather than the
    // source's length.
    dst->platformDataLength = dst->platformData ? b.length : 0;
    dst->newIds = dupIds(src->newIds);
    return dst;
}

AGDBConfig *AGDBConfigDup(const AGDBConfig *src)
{
    if (!src)
        return nullptr;
    // Zeroed memory is required because AGDBConfigCopy finalizes its target first and would
    // otherwise free garbage pointers.
    AGDBConfig *c = static_cast<AGDBConfig *>(calloc(1, sizeof(AGDBConfig)));
    return c ? AGDBConfigCopy(c, src) : nullptr;
}

void AGDBConfigSetDBName(AGDBConfig *config, char *dbName)
{
    if (!config)
        return;
    // Setting the pointer already held must not free it, since it is stored again just below.
    if (config->dbName != dbName)
        free(config->dbName);
    config->dbName = dbName;
}

// Takes ownership of data and frees the block it replaces, unless both are the same pointer; in
// that case only the length changes.
void AGDBConfigSetPlatformData(AGDBConfig *config, int32_t length, uint8_t *data)
{
    if (!config)
        return;
    if (config->platformData != data)
        free(config->platformData);
    config->platformData = data;
    // Null data or a negative length is stored as length 0. A non-null pointer is kept even then,
    // and is still freed on finalize.
    config->platformDataLength = data && length > 0 ? length : 0;
}

void AGDBConfigSetNewIds(AGDBConfig *config, AGArray *newIds)
{
    if (!config)
        return;
    if (config->newIds != newIds)
        AGArrayFree(config->newIds);
    config->newIds = newIds;
}

// Pairs lie flat in the array, server id first. Adding (5, 9) and then (6, 10) gives 5, 9, 6, 10,
// so readers must step by two.
void AGDBConfigAppendNewId(AGDBConfig *config, int32_t serverId, int32_t deviceId)
{
    if (!config)
        return;
    if (!config->newIds)
        config->newIds = AGArrayNew(AG_ELEMENTS_PLAIN, 2);
    if (!config->newIds)
        return;
    AGArrayAppend(config->newIds, idToSlot(serverId));
    AGArrayAppend(config->newIds, idToSlot(deviceId));
}

// Reads the fields in the exact order AGDBConfigWriteData writes them; change both together. On
// failure it returns -1 and leaves the fields read so far in place, still to be finalized by the
// owner.
int32_t AGDBConfigReadData(AGDBConfig *config, AGReader *r)
{
    if (!config || !r)
        return -1;
    // The old contents go before the first read, so a failed read does not bring them back.
    AGDBConfigFinalize(config);
    config->dbName = AGReadCString(r);
    config->sendRecordsMode = AGReadCompactInt(r);
    config->sendRecordPlatformData = AGReadBoolean(r);
    int32_t length = AGReadCompactInt(r);
    // After a failed read the length means nothing, so a block of 0 bytes is requested instead.
    config->platformData = readBlock(r, failed(r) ? 0 : length);
    config->platformDataLength = config->platformData ? length : 0;
    /* A count of 0 or less leaves newIds absent. */
    int32_t count = AGReadCompactInt(r);
    if (!failed(r) && count > 0) {
        /* Grows as values arrive; the count alone reserves nothing. */
        config->newIds = AGArrayNew(AG_ELEMENTS_PLAIN, 2);
        for (int32_t i = 0; i < count && config->newIds; ++i) {
            int32_t v = AGReadInt32(r);
            // Checked after the read and before the append, so a value from a failed read does not
            // enter the list.
            if (failed(r))
                break;
            AGArrayAppend(config->newIds, idToSlot(v));
        }
        // If the very first value fails, the list goes back to absent instead of staying empty.
        if (AGArrayCount(config->newIds) == 0) {
            AGArrayFree(config->newIds);
            config->newIds = nullptr;
        }
    }
    return failed(r) ? -1 : 0;
}

// Null means that allocation failed. A failed read still returns the object, holding whatever was
// read before the failure.
AGDBConfig *AGDBConfigNewAndReadData(AGReader *r)
{
    AGDBConfig *c = AGDBConfigNew(nullptr, 0, FALSE, 0, nullptr, nullptr);
    if (c)
        AGDBConfigReadData(c, r);
    return c;
}

int32_t AGDBConfigWriteData(const AGDBConfig *config, AGWriter *w)
{
    if (!config || !w)
        return -1;
    // Going through blockOf makes the written length agree with the bytes that follow, even when
    // the struct holds a length without data.
    Block b = blockOf(config);
    AGWriteCString(w, config->dbName);
    AGWriteCompactInt(w, uint32_t(config->sendRecordsMode));
    AGWriteBoolean(w, config->sendRecordPlatformData);
    AGWriteCompactInt(w, uint32_t(b.length));
    if (b.length > 0)
        AGWriteBytes(w, b.data, b.length);
    // This counts slots, not pairs: two pairs are written as 4, which is what AGDBConfigReadData
    // loops over.
    int32_t count = AGArrayCount(config->newIds);
    AGWriteCompactInt(w, uint32_t(count));
    for (int32_t i = 0; i < count; ++i)
        AGWriteInt32(w, slotToId(config->newIds->elements[i]));
    return writerResult(w);
}

// Builds a new configuration owned by the caller and leaves the three inputs unchanged. An input
// that is null takes part as an all-zero configuration.
AGDBConfig *AGDBConfigSynchronize(const AGDBConfig *agreed,
                                  const AGDBConfig *device,
                                  const AGDBConfig *desktop)
{
    static const AGDBConfig empty = {};
    const AGDBConfig *a = agreed ? agreed : &empty;
    const AGDBConfig *d = device ? device : &empty;
    const AGDBConfig *k = desktop ? desktop : &empty;

    AGDBConfig *out = AGDBConfigNew(nullptr, 0, FALSE, 0, nullptr, nullptr);
    if (!out)
        return nullptr;
    out->dbName = AGSynchronizeString(a->dbName, d->dbName, k->dbName);
    out->sendRecordsMode = AGSynchronizeInt32(a->sendRecordsMode,
                                              d->sendRecordsMode,
                                              k->sendRecordsMode);
    out->sendRecordPlatformData = AGSynchronizeInt32(
        a->sendRecordPlatformData, d->sendRecordPlatformData,
        k->sendRecordPlatformData);
    Block b = mergeBlock(blockOf(a), blockOf(d), blockOf(k));
    // The merged block still points into one of the inputs, so it is copied before out may own it.
    out->platformData = dupBytes(b.data, b.length);
    out->platformDataLength = out->platformData ? b.length : 0;
    // The id list is not merged: it comes from the device alone, and the lists in agreed and
    // desktop are ignored.
    out->newIds = dupIds(d->newIds);
    return out;
}

// Writes three compact integers with no length or count in front, so the order must match
// AGPalmReadDBConfigPlatformData.
void AGPalmWriteDBConfigPlatformData(AGWriter *w, uint32_t creator,
                                     uint32_t type, uint32_t flags)
{
    if (!w)
        return;
    AGWriteCompactInt(w, creator);
    AGWriteCompactInt(w, type);
    AGWriteCompactInt(w, flags);
}

void AGPalmReadDBConfigPlatformData(AGReader *r, uint32_t *creator,
                                    uint32_t *type, uint32_t *flags)
{
    // Without a reader, each requested output receives 0xFFFFFFFF.
    uint32_t c = 0xFFFFFFFFu, t = 0xFFFFFFFFu, f = 0xFFFFFFFFu;
    if (r) {
        // All three values are read even if the caller passes null for some outputs, so the reader
        // moves past the whole group.
        c = uint32_t(AGReadCompactInt(r));
        t = uint32_t(AGReadCompactInt(r));
        f = uint32_t(AGReadCompactInt(r));
    }
    if (creator)
        *creator = c;
    if (type)
        *type = t;
    if (flags)
        *flags = f;
}

} // extern "C"
