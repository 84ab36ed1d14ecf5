/*
** AGHash: an open-addressing hash table of pointer-sized keys and values
** with element callbacks for both (see AGCollection.h).
**
** The table has 2^power slots kept in three parallel arrays. slotHashes
** holds 0 for an empty slot, 1 for a removed entry and the key's hash
** (never 0 or 1: those become 2) for a live one. Probing uses Fibonacci
** hashing with an odd stride derived from the same product, so every
** slot is reachable. Live entries plus removed markers stay below two
** thirds of the slots; reaching that limit rebuilds the table.
*/
#ifndef CORVANE_AGHASH_H
#define CORVANE_AGHASH_H

#include "mal/AGTypes.h"
#include "mal/AGCollection.h"
#include "mal/AGArray.h"

AG_BEGIN_DECLS

typedef struct AGHash {
    int32_t count;          /* live entries */
    int32_t usedSlots;      /* live entries plus removed markers */
    int32_t power;          /* 2^power slots; 3 for a new table */
    uint32_t *slotHashes;
    void **keys;
    void **values;
    AGCollectionCallbacks keyCallbacks;
    AGCollectionCallbacks valueCallbacks;
} AGHash;

/* Callback types are AG_ELEMENTS_ values. With expectedEntries above 0
** the storage is made at once, large enough for that many entries;
** otherwise on the first insertion. */
AG_EXPORT AGHash *AGHashNew(int32_t keyCallbackType, int32_t valueCallbackType,
                            int32_t expectedEntries);
AG_EXPORT AGHash *AGHashInit(AGHash *table, int32_t keyCallbackType,
                             int32_t valueCallbackType, int32_t expectedEntries);
/* Removes every entry (freeFuncs), releases the storage and clears. */
AG_EXPORT void AGHashFinalize(AGHash *table);
AG_EXPORT void AGHashFree(AGHash *table);

AG_EXPORT void AGHashSetKeyCallbacks(AGHash *table, AGCompareCallback compareFunc,
                                     AGHashCallback hashFunc,
                                     AGCopyCallback copyFunc,
                                     AGFreeCallback freeFunc);
AG_EXPORT void AGHashSetValueCallbacks(AGHash *table, AGCompareCallback compareFunc,
                                       AGHashCallback hashFunc,
                                       AGCopyCallback copyFunc,
                                       AGFreeCallback freeFunc);

AG_EXPORT int32_t AGHashCount(const AGHash *table);
AG_EXPORT AGBool AGHashContainsKey(const AGHash *table, const void *key);
/* When present: *key becomes the stored key, *value (when value is not
** NULL) the stored value, and 1 is returned; else 0. */
AG_EXPORT AGBool AGHashContainsKeyAndGet(const AGHash *table, void **key,
                                         void **value);
/* The value, or NULL when the key is absent. */
AG_EXPORT void *AGHashGet(const AGHash *table, const void *key);

/* Inserts or replaces. A new key and value pass their copyFuncs; when an
** existing key is updated, a differing key or value pointer passes
** copyFunc and the stored one freeFunc. */
AG_EXPORT void AGHashInsert(AGHash *table, void *key, void *value);
/* Drops the entry (key and value freeFuncs) and marks its slot removed. */
AG_EXPORT void AGHashRemove(AGHash *table, const void *key);
/* Drops every live entry in slot order and clears every slot. */
AG_EXPORT void AGHashRemoveAll(AGHash *table);

/* Enumeration in slot order:
**   int32_t pos = AGHashGetEnumerator(t); void *k, *v;
**   while (AGHashNextPair(t, &pos, &k, &v)) ...
** At the end pos becomes the slot count and k, v NULL; on an empty table
** AGHashNextPair returns 0 and changes nothing. key and value may be NULL. */
AG_EXPORT int32_t AGHashGetEnumerator(const AGHash *table);
AG_EXPORT AGBool AGHashNextPair(const AGHash *table, int32_t *position,
                                void **key, void **value);
/* Append every live key (or value) to array, in slot order. */
AG_EXPORT void AGHashGetKeys(const AGHash *table, AGArray *array);
AG_EXPORT void AGHashGetValues(const AGHash *table, AGArray *array);

AG_END_DECLS

#endif /* CORVANE_AGHASH_H */
