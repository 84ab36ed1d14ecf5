/*
** AGHash: open-addressing hash table.
**
** A key's hash h (never 0 or 1, which mark empty and removed slots) is
** spread by the golden-ratio product d = h * 0x9E3779B9. The first slot
** is the top power bits of d; the probe stride is the next power bits
** with the low bit set, odd and so coprime with the power-of-two slot
** count, which makes every slot reachable. Removal leaves a marker (hash
** 1) so that probe chains through the slot stay intact; markers are
** reclaimed only when the table is rebuilt or emptied.
*/
#include "mal/AGHash.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kEmpty = 0;
constexpr uint32_t kRemoved = 1;
constexpr int32_t kInitialPower = 3;
constexpr int32_t kMaxPower = 30;

int32_t slotCount(const AGHash *t)
{
    return t->slotHashes ? (1 << t->power) : 0;
}

uint32_t keyHash(const AGHash *t, const void *key)
{
    uint32_t h = t->keyCallbacks.hashFunc
                     ? t->keyCallbacks.hashFunc(key)
                     : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    return h < 2 ? 2 : h;
}

bool keysEqual(const AGHash *t, const void *stored, const void *key)
{
    if (t->keyCallbacks.compareFunc)
        return t->keyCallbacks.compareFunc(stored, key) == 0;
    return stored == key;
}

/* The slot holding key, or else the slot a new entry for it should take
** (the first removed slot on its chain, or the empty slot ending it).
** -1 when the table has no storage or no slot was found. */
int32_t findSlot(const AGHash *t, const void *key, uint32_t h)
{
    if (!t->slotHashes)
        return -1;
    const int32_t p = t->power;
    const uint32_t mask = (1u << p) - 1;
    const uint32_t d = h * 0x9E3779B9u;
    uint32_t slot = d >> (32 - p);
    /* Above 2^16 slots there are fewer than p bits below the top p; the
    ** stride then overlaps them, which still leaves it odd. */
    const int32_t shift = 32 - 2 * p > 0 ? 32 - 2 * p : 0;
    const uint32_t stride = ((d >> shift) & mask) | 1u;
    int32_t removed = -1;

    for (int32_t step = 0;; ++step) {
        uint32_t sh = t->slotHashes[slot];
        if (sh == kEmpty)
            return removed >= 0 ? removed : static_cast<int32_t>(slot);
        if (sh == kRemoved) {
            if (removed < 0)
                removed = static_cast<int32_t>(slot);
        } else if (sh == h && keysEqual(t, t->keys[slot], key)) {
            return static_cast<int32_t>(slot);
        }
        if (step >= t->usedSlots)
            return removed; /* cannot happen while usedSlots is right */
        slot = (slot + stride) & mask;
    }
}

/* Rebuilds the storage with 2^power slots, moving the live entries over
** without running callbacks. On allocation failure the table is kept. */
bool rebuild(AGHash *t, int32_t power)
{
    if (power > kMaxPower)
        return false;
    size_t n = static_cast<size_t>(1) << power;
    uint32_t *hashes = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    void **keys = static_cast<void **>(calloc(n, sizeof(void *)));
    void **values = static_cast<void **>(calloc(n, sizeof(void *)));
    if (!hashes || !keys || !values) {
        free(hashes);
        free(keys);
        free(values);
        return false;
    }
    AGHash old = *t;
    int32_t oldSlots = slotCount(t);
    t->slotHashes = hashes;
    t->keys = keys;
    t->values = values;
    t->power = power;
    t->count = 0;
    t->usedSlots = 0;
    for (int32_t i = 0; i < oldSlots; ++i) {
        uint32_t h = old.slotHashes[i];
        if (h == kEmpty || h == kRemoved)
            continue;
        int32_t s = findSlot(t, old.keys[i], h);
        if (s < 0)
            continue; /* unreachable: the new table has room for all */
        t->slotHashes[s] = h;
        t->keys[s] = old.keys[i];
        t->values[s] = old.values[i];
        t->count++;
        t->usedSlots++;
    }
    free(old.slotHashes);
    free(old.keys);
    free(old.values);
    return true;
}

void dropEntry(AGHash *t, int32_t slot)
{
    if (t->keyCallbacks.freeFunc)
        t->keyCallbacks.freeFunc(t->keys[slot]);
    if (t->valueCallbacks.freeFunc)
        t->valueCallbacks.freeFunc(t->values[slot]);
}

} // namespace

AGHash *AGHashNew(int32_t keyCallbackType, int32_t valueCallbackType, int32_t expectedEntries)
{
    AGHash *t = static_cast<AGHash *>(malloc(sizeof(AGHash)));
    if (!t)
        return nullptr;
    return AGHashInit(t, keyCallbackType, valueCallbackType, expectedEntries);
}

AGHash *AGHashInit(AGHash *table, int32_t keyCallbackType, int32_t valueCallbackType,
                   int32_t expectedEntries)
{
    if (!table)
        return nullptr;
    memset(table, 0, sizeof *table);
    AGCollectionCallbacksInit(&table->keyCallbacks, keyCallbackType);
    AGCollectionCallbacksInit(&table->valueCallbacks, valueCallbackType);
    table->power = kInitialPower;
    if (expectedEntries > 0) {
        int64_t need = static_cast<int64_t>(expectedEntries) * 3 / 2;
        int32_t power = kInitialPower;
        while (power < kMaxPower && (static_cast<int64_t>(1) << power) < need)
            ++power;
        if (!rebuild(table, power))
            table->power = kInitialPower;
    }
    return table;
}

void AGHashFinalize(AGHash *table)
{
    if (!table)
        return;
    AGHashRemoveAll(table);
    free(table->slotHashes);
    free(table->keys);
    free(table->values);
    memset(table, 0, sizeof *table);
}

void AGHashFree(AGHash *table)
{
    if (!table)
        return;
    AGHashFinalize(table);
    free(table);
}

void AGHashSetKeyCallbacks(AGHash *table, AGCompareCallback compareFunc, AGHashCallback hashFunc,
                           AGCopyCallback copyFunc, AGFreeCallback freeFunc)
{
    if (!table)
        return;
    table->keyCallbacks = {compareFunc, hashFunc, copyFunc, freeFunc};
}

void AGHashSetValueCallbacks(AGHash *table, AGCompareCallback compareFunc, AGHashCallback hashFunc,
                             AGCopyCallback copyFunc, AGFreeCallback freeFunc)
{
    if (!table)
        return;
    table->valueCallbacks = {compareFunc, hashFunc, copyFunc, freeFunc};
}

int32_t AGHashCount(const AGHash *table)
{
    return table ? table->count : 0;
}

static int32_t liveSlot(const AGHash *t, const void *key)
{
    if (!t || !t->slotHashes || t->count == 0)
        return -1;
    uint32_t h = keyHash(t, key);
    int32_t s = findSlot(t, key, h);
    return (s >= 0 && t->slotHashes[s] == h) ? s : -1;
}

AGBool AGHashContainsKey(const AGHash *table, const void *key)
{
    return liveSlot(table, key) >= 0 ? TRUE : FALSE;
}

AGBool AGHashContainsKeyAndGet(const AGHash *table, void **key, void **value)
{
    if (!key)
        return FALSE;
    int32_t s = liveSlot(table, *key);
    if (s < 0)
        return FALSE;
    *key = table->keys[s];
    if (value)
        *value = table->values[s];
    return TRUE;
}

void *AGHashGet(const AGHash *table, const void *key)
{
    int32_t s = liveSlot(table, key);
    return s >= 0 ? table->values[s] : nullptr;
}

void AGHashInsert(AGHash *table, void *key, void *value)
{
    if (!table)
        return;
    if (!table->slotHashes && !rebuild(table, kInitialPower))
        return;
    const uint32_t h = keyHash(table, key);
    for (;;) {
        int32_t s = findSlot(table, key, h);
        if (s < 0) {
            if (!rebuild(table, table->power + 1))
                return;
            continue;
        }
        uint32_t sh = table->slotHashes[s];
        if (sh == h) {
            /* The key is present: update in place. */
            if (table->keys[s] != key) {
                void *old = table->keys[s];
                table->keys[s] = table->keyCallbacks.copyFunc ? table->keyCallbacks.copyFunc(key) : key;
                if (table->keyCallbacks.freeFunc)
                    table->keyCallbacks.freeFunc(old);
            }
            if (table->values[s] != value) {
                void *old = table->values[s];
                table->values[s] = table->valueCallbacks.copyFunc ? table->valueCallbacks.copyFunc(value) : value;
                if (table->valueCallbacks.freeFunc)
                    table->valueCallbacks.freeFunc(old);
            }
            return;
        }
        if (sh == kEmpty) {
            int32_t limit = 2 * slotCount(table) / 3;
            if (table->usedSlots >= limit) {
                /* Full of live entries and markers. When markers are the
                ** majority, purging them at the same size is enough;
                ** growing then would let a table of constant size grow
                ** without bound under insert/remove churn. */
                int32_t power = table->count < table->usedSlots / 2 ? table->power : table->power + 1;
                if (!rebuild(table, power))
                    return;
                continue;
            }
            table->usedSlots++;
        }
        table->count++;
        table->slotHashes[s] = h;
        table->keys[s] = table->keyCallbacks.copyFunc ? table->keyCallbacks.copyFunc(key) : key;
        table->values[s] = table->valueCallbacks.copyFunc ? table->valueCallbacks.copyFunc(value) : value;
        return;
    }
}

void AGHashRemove(AGHash *table, const void *key)
{
    int32_t s = liveSlot(table, key);
    if (s < 0)
        return;
    dropEntry(table, s);
    table->slotHashes[s] = kRemoved;
    table->keys[s] = nullptr;
    table->values[s] = nullptr;
    table->count--;
}

void AGHashRemoveAll(AGHash *table)
{
    if (!table || !table->slotHashes)
        return;
    int32_t n = slotCount(table);
    for (int32_t i = 0; i < n; ++i) {
        if (table->slotHashes[i] != kEmpty && table->slotHashes[i] != kRemoved)
            dropEntry(table, i);
        table->slotHashes[i] = kEmpty;
        table->keys[i] = nullptr;
        table->values[i] = nullptr;
    }
    table->count = 0;
    table->usedSlots = 0;
}

int32_t AGHashGetEnumerator(const AGHash *table)
{
    return 0;
}

AGBool AGHashNextPair(const AGHash *table, int32_t *position, void **key, void **value)
{
    if (!table || !position || table->count == 0 || !table->slotHashes)
        return FALSE;
    int32_t n = slotCount(table);
    for (int32_t i = *position < 0 ? 0 : *position; i < n; ++i) {
        uint32_t sh = table->slotHashes[i];
        if (sh != kEmpty && sh != kRemoved) {
            if (key)
                *key = table->keys[i];
            if (value)
                *value = table->values[i];
            *position = i + 1;
            return TRUE;
        }
    }
    *position = n;
    if (key)
        *key = nullptr;
    if (value)
        *value = nullptr;
    return FALSE;
}

static void appendSlots(const AGHash *t, AGArray *array, bool keys)
{
    if (!t || !array || !t->slotHashes)
        return;
    int32_t n = slotCount(t);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t sh = t->slotHashes[i];
        if (sh != kEmpty && sh != kRemoved)
            AGArrayAppend(array, keys ? t->keys[i] : t->values[i]);
    }
}

void AGHashGetKeys(const AGHash *table, AGArray *array)
{
    appendSlots(table, array, true);
}

void AGHashGetValues(const AGHash *table, AGArray *array)
{
    appendSlots(table, array, false);
}
