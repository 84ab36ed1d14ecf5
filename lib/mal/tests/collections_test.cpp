// Collections: callback types, the string and pointer functions, AGArray
// (growth, index rules, element ownership), AGHash (sizing, growth,
// removal markers and probe chains, enumeration), and the utilities
// (duplicates, character search, clock) with the symbols the library must
// and must not define.
#include "mal/AGArray.h"
#include "mal/AGCollection.h"
#include "mal/AGHash.h"
#include "mal/AGUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

void *P(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Records every element a container drops, in order.
std::vector<void *> g_dropped;
void recordDrop(void *e) { g_dropped.push_back(e); }
void *dupString(void *e) { return AGTStrDup(static_cast<const char *>(e)); }

// ---------------------------------------------------------------- callbacks

TEST(CollectionCallbacks, ByType)
{
    struct { int32_t type; AGCompareCallback cmp; AGHashCallback hash; AGFreeCallback fr; } cases[] = {
        {0, nullptr, nullptr, nullptr},
        {1, AGStrCmp, AGStrHash, free},
        {2, AGStrCmp, AGStrHash, nullptr},
        {3, nullptr, AGPtrHash, free},
        {4, nullptr, AGPtrHash, nullptr},
        {5, nullptr, nullptr, nullptr},
        {-1, nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        AGCollectionCallbacks cb;
        memset(&cb, 0xA5, sizeof cb); // Init must clear everything first
        AGCollectionCallbacksInit(&cb, c.type);
        EXPECT_EQ(cb.compareFunc, c.cmp) << c.type;
        EXPECT_EQ(cb.hashFunc, c.hash) << c.type;
        EXPECT_EQ(cb.copyFunc, nullptr) << c.type;
        EXPECT_EQ(cb.freeFunc, c.fr) << c.type;
    }
}

TEST(CollectionCallbacks, StrCmpStrHashPtrHash)
{
    const char *s = "same";
    char copy[] = "same";
    struct { const char *a, *b; int32_t want; } cmp[] = {
        {s, s, 0},           {nullptr, nullptr, 0}, {nullptr, "x", -1}, {"x", nullptr, 1},
        {s, copy, 0},        {"abc", "abd", -1},    {"b", "a", 1},      {"ab", "abc", -1},
        {"\xff", "a", 1},    // unsigned byte comparison
        {"a", "\x80", -1},
        {"zz", "a", 1},      // always -1/0/1, never the byte distance
    };
    for (auto &c : cmp)
        EXPECT_EQ(AGStrCmp(c.a, c.b), c.want) << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");

    EXPECT_EQ(AGStrHash(nullptr), 0u);
    EXPECT_EQ(AGStrHash(""), 0u);
    EXPECT_EQ(AGStrHash("a"), 97u);
    EXPECT_EQ(AGStrHash("ab"), 3881u);
    EXPECT_EQ(static_cast<int32_t>(AGStrHash("\xff")), -1);
    EXPECT_EQ(AGStrHash("\xff\x01"), static_cast<uint32_t>(-39 + 1));
    // 32-bit wrap-around: a long text must match the same sum computed here.
    std::string longText(40, 'z');
    uint32_t h = 0;
    for (char c : longText)
        h = h * 39u + static_cast<uint32_t>(c);
    EXPECT_EQ(AGStrHash(longText.c_str()), h);

    EXPECT_EQ(AGPtrHash(P(0x1000)), 0x400u);
    EXPECT_EQ(AGPtrHash(nullptr), 0u);
    EXPECT_EQ(AGPtrHash(P(0x7)), 0x1u);
}

// -------------------------------------------------------------------- array

TEST(Array, GrowthFromEmpty)
{
    AGArray *a = AGArrayNew(0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 0);
    EXPECT_EQ(a->elements, nullptr);
    for (uintptr_t i = 1; i <= 33; ++i) {
        EXPECT_EQ(AGArrayAppend(a, P(i)), static_cast<int32_t>(i));
        int32_t want = i <= 8 ? 8 : i <= 16 ? 16 : i <= 32 ? 32 : 64;
        EXPECT_EQ(a->capacity, want) << "after append " << i;
    }
    // Slots past count stay zero.
    for (int32_t i = a->count; i < a->capacity; ++i)
        EXPECT_EQ(a->elements[i], nullptr);
    for (int32_t i = 0; i < 33; ++i)
        EXPECT_EQ(AGArrayElementAt(a, i), P(static_cast<uintptr_t>(i + 1)));
    // Storage never shrinks.
    AGArrayRemoveAll(a);
    EXPECT_EQ(a->capacity, 64);
    EXPECT_EQ(AGArrayCount(a), 0);
    AGArrayFree(a);

    AGArray b;
    AGArrayInit(&b, 0, 5);
    EXPECT_EQ(b.capacity, 8);
    AGArrayEnsureCapacity(&b, 9);
    EXPECT_EQ(b.capacity, 16);
    AGArrayEnsureCapacity(&b, 3); // already enough: nothing happens
    EXPECT_EQ(b.capacity, 16);
    AGArrayEnsureCapacity(&b, 100);
    EXPECT_EQ(b.capacity, 128);
    AGArrayFinalize(&b);
    EXPECT_EQ(b.capacity, 0);
    EXPECT_EQ(b.elements, nullptr);
}

TEST(Array, IndexRules)
{
    AGArray a;
    AGArrayInit(&a, 0, 0);
    AGArrayAppend(&a, P(10));
    AGArrayAppend(&a, P(20));

    AGArrayInsertAt(&a, 2, P(30));      // count: appends
    AGArrayInsertAt(&a, 4, P(99));      // count + 1: nothing
    AGArrayInsertAt(&a, -1, P(99));     // negative: nothing
    AGArrayInsertAt(&a, 0, P(5));       // front
    AGArrayInsertAt(&a, 2, P(15));      // middle
    ASSERT_EQ(a.count, 5);
    const uintptr_t want[] = {5, 10, 15, 20, 30};
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_EQ(AGArrayElementAt(&a, i), P(want[i]));
    EXPECT_EQ(AGArrayElementAt(&a, 5), nullptr);
    EXPECT_EQ(AGArrayElementAt(&a, -1), nullptr);

    AGArrayRemoveAt(&a, 5);             // out of range: nothing
    AGArrayRemoveAt(&a, -1);
    EXPECT_EQ(a.count, 5);
    AGArrayRemoveAt(&a, 1);             // closes the gap, clears the freed slot
    EXPECT_EQ(a.count, 4);
    EXPECT_EQ(AGArrayElementAt(&a, 1), P(15));
    EXPECT_EQ(a.elements[4], nullptr);

    AGArrayReplaceAt(&a, 4, P(99));     // out of range: nothing
    AGArrayReplaceAt(&a, 0, P(1));
    EXPECT_EQ(AGArrayElementAt(&a, 0), P(1));

    // Searches: a = {1, 15, 20, 30}, with 15 twice.
    AGArrayAppend(&a, P(15));
    EXPECT_EQ(AGArrayIndexOf(&a, P(15), 0), 1);
    EXPECT_EQ(AGArrayIndexOf(&a, P(15), 2), 4);
    EXPECT_EQ(AGArrayIndexOf(&a, P(15), 5), -1);
    EXPECT_EQ(AGArrayIndexOf(&a, P(77), 0), -1);
    EXPECT_EQ(AGArrayLastIndexOf(&a, P(15), 4), 4);
    EXPECT_EQ(AGArrayLastIndexOf(&a, P(15), 3), 1);
    EXPECT_EQ(AGArrayLastIndexOf(&a, P(15), a.count), -1);  // start == count
    EXPECT_EQ(AGArrayLastIndexOf(&a, P(1), 0), 0);
    EXPECT_EQ(AGArrayLastIndexOf(&a, P(1), -1), -1);

    EXPECT_FALSE(AGArrayAppendIfAbsent(&a, P(20)));
    EXPECT_TRUE(AGArrayAppendIfAbsent(&a, P(40)));
    EXPECT_EQ(a.count, 6);
    AGArrayFinalize(&a);

    // An absent array is tolerated everywhere.
    EXPECT_EQ(AGArrayCount(nullptr), 0);
    EXPECT_EQ(AGArrayElementAt(nullptr, 0), nullptr);
    EXPECT_EQ(AGArrayAppend(nullptr, P(1)), 0);
    EXPECT_EQ(AGArrayIndexOf(nullptr, P(1), 0), -1);
    AGArrayRemoveAll(nullptr);
    AGArrayFree(nullptr);
}

TEST(Array, OwnedStringsAreReleasedOnEveryDrop)
{
    // Type 1 releases with free(); the sanitizer build reports any string
    // that is leaked or released twice.
    AGArray *a = AGArrayNew(AG_ELEMENTS_OWNED_STRINGS, 0);
    for (const char *s : {"one", "two", "three", "four"})
        AGArrayAppend(a, AGTStrDup(s));
    AGArrayRemoveAt(a, 1);
    EXPECT_STREQ(static_cast<char *>(AGArrayElementAt(a, 1)), "three");
    AGArrayReplaceAt(a, 0, AGTStrDup("uno"));
    // Equal text in another buffer is found through AGStrCmp.
    char probe[] = "three";
    EXPECT_EQ(AGArrayIndexOf(a, probe, 0), 1);
    EXPECT_FALSE(AGArrayAppendIfAbsent(a, probe));
    AGArrayRemoveAll(a);
    EXPECT_EQ(a->count, 0);
    AGArrayAppend(a, AGTStrDup("five"));
    AGArrayFree(a);
}

TEST(Array, CallbacksRunOnTheRightElements)
{
    g_dropped.clear();
    AGArray a;
    AGArrayInit(&a, 4, 0);
    EXPECT_EQ(a.callbacks.hashFunc, AGPtrHash);
    AGArraySetCallbacks(&a, nullptr, nullptr, recordDrop);
    EXPECT_EQ(a.callbacks.hashFunc, nullptr);
    for (uintptr_t i = 1; i <= 4; ++i)
        AGArrayAppend(&a, P(i));

    AGArrayReplaceAt(&a, 0, P(1));  // the same pointer: nothing dropped
    EXPECT_TRUE(g_dropped.empty());
    AGArrayReplaceAt(&a, 0, P(9));  // old one dropped
    AGArrayRemoveAt(&a, 1);         // 2 dropped
    AGArrayRemoveAll(&a);           // 9, 3, 4 in index order
    EXPECT_EQ(g_dropped, (std::vector<void *>{P(1), P(2), P(9), P(3), P(4)}));

    g_dropped.clear();
    AGArrayAppend(&a, P(7));
    AGArrayFinalize(&a);
    EXPECT_EQ(g_dropped, (std::vector<void *>{P(7)}));
}

TEST(Array, AppendArrayCopiesThroughThisArraysCopyFunc)
{
    AGArray src, dst;
    AGArrayInit(&src, AG_ELEMENTS_STRINGS, 0);
    AGArrayInit(&dst, 0, 0);
    AGArraySetCallbacks(&dst, AGStrCmp, dupString, free);
    const char *words[] = {"a", "b", "c"};
    for (const char *w : words)
        AGArrayAppend(&src, const_cast<char *>(w));
    AGArrayAppendArray(&dst, &src);
    ASSERT_EQ(dst.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(static_cast<char *>(AGArrayElementAt(&dst, i)), words[i]);
        EXPECT_NE(AGArrayElementAt(&dst, i), words[i]); // copies, not the originals
    }
    // Appending an array to itself doubles it, even across a storage move.
    for (int i = 0; i < 6; ++i)
        AGArrayAppend(&dst, const_cast<char *>("x"));
    ASSERT_EQ(dst.count, 9);
    AGArrayAppendArray(&dst, &dst);
    ASSERT_EQ(dst.count, 18);
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_STREQ(static_cast<char *>(AGArrayElementAt(&dst, i + 9)),
                     static_cast<char *>(AGArrayElementAt(&dst, i)));
    AGArrayFinalize(&dst);
    AGArrayFinalize(&src);
}

// --------------------------------------------------------------------- hash

int32_t slots(const AGHash *t) { return t->slotHashes ? 1 << t->power : 0; }

// Checks the bookkeeping against the slots themselves.
void checkInvariants(const AGHash *t)
{
    int32_t live = 0, removed = 0;
    for (int32_t i = 0; i < slots(t); ++i) {
        if (t->slotHashes[i] == 1) {
            ++removed;
            EXPECT_EQ(t->keys[i], nullptr);
            EXPECT_EQ(t->values[i], nullptr);
        } else if (t->slotHashes[i] != 0) {
            ++live;
        }
    }
    EXPECT_EQ(t->count, live);
    EXPECT_EQ(t->usedSlots, live + removed);
    EXPECT_LE(t->usedSlots, 2 * slots(t) / 3);
}

uint32_t constantHash(const void *) { return 77; }
uint32_t zeroHash(const void *) { return 0; }
uint32_t oneHash(const void *) { return 1; }
uint32_t mod7Hash(const void *k) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k) % 7); }
int32_t valueCompare(const void *a, const void *b) { return a == b ? 0 : 1; }

TEST(Hash, Sizing)
{
    struct { int32_t expected; int32_t power; } cases[] = {
        {1, 3}, {5, 3}, {6, 4}, {10, 4}, {11, 4}, {12, 5}, {100, 8}, {1000, 11},
    };
    for (auto &c : cases) {
        AGHash t;
        AGHashInit(&t, 0, 0, c.expected);
        EXPECT_EQ(t.power, c.power) << c.expected;
        EXPECT_NE(t.slotHashes, nullptr) << c.expected;
        AGHashFinalize(&t);
    }
    // Without expected entries the storage waits for the first insertion.
    AGHash *t = AGHashNew(0, 0, 0);
    EXPECT_EQ(t->power, 3);
    EXPECT_EQ(t->slotHashes, nullptr);
    EXPECT_EQ(AGHashGet(t, P(5)), nullptr);
    EXPECT_FALSE(AGHashContainsKey(t, P(5)));
    AGHashRemove(t, P(5));
    AGHashInsert(t, P(5), P(50));
    EXPECT_EQ(slots(t), 8);
    AGHashFree(t);
}

TEST(Hash, GrowsWhenTwoThirdsAreUsed)
{
    AGHash t;
    AGHashInit(&t, 0, 0, 10);
    ASSERT_EQ(slots(&t), 16);
    for (uintptr_t k = 1; k <= 10; ++k)
        AGHashInsert(&t, P(k * 4096), P(k));
    EXPECT_EQ(slots(&t), 16); // the limit is 10 used slots
    AGHashInsert(&t, P(11 * 4096), P(11));
    EXPECT_EQ(slots(&t), 32);
    EXPECT_EQ(t.count, 11);
    for (uintptr_t k = 1; k <= 11; ++k)
        EXPECT_EQ(AGHashGet(&t, P(k * 4096)), P(k));
    checkInvariants(&t);

    // A thousand more: every one still found, bookkeeping consistent.
    for (uintptr_t k = 12; k <= 1011; ++k)
        AGHashInsert(&t, P(k * 4096), P(k));
    EXPECT_EQ(AGHashCount(&t), 1011);
    for (uintptr_t k = 1; k <= 1011; ++k)
        ASSERT_EQ(AGHashGet(&t, P(k * 4096)), P(k)) << k;
    checkInvariants(&t);
    AGHashFinalize(&t);
}

TEST(Hash, SlotPositionsFollowTheGoldenRatioProbe)
{
    // Hash 77 in 8 slots: d = 77 * 0x9E3779B9, first slot d >> 29 = 4,
    // stride ((d >> 26) & 7) | 1 = 5, so the chain is 4, 1, 6, 3.
    AGHash t;
    AGHashInit(&t, 0, 0, 0);
    AGHashSetKeyCallbacks(&t, nullptr, constantHash, nullptr, nullptr);
    for (uintptr_t k = 1; k <= 4; ++k)
        AGHashInsert(&t, P(k), P(k));
    ASSERT_EQ(slots(&t), 8);
    const int32_t chain[] = {4, 1, 6, 3};
    for (uintptr_t k = 1; k <= 4; ++k) {
        int32_t s = chain[k - 1];
        EXPECT_EQ(t.slotHashes[s], 77u) << k;
        EXPECT_EQ(t.keys[s], P(k)) << k;
        EXPECT_EQ(t.values[s], P(k)) << k;
    }
    // In 16 slots (power 4) the same hash starts at 9 with stride 7.
    AGHash u;
    AGHashInit(&u, 0, 0, 10);
    AGHashSetKeyCallbacks(&u, nullptr, constantHash, nullptr, nullptr);
    AGHashInsert(&u, P(1), P(1));
    AGHashInsert(&u, P(2), P(2));
    EXPECT_EQ(u.keys[9], P(1));
    EXPECT_EQ(u.keys[0], P(2));
    AGHashFinalize(&u);
    AGHashFinalize(&t);
}

TEST(Hash, TablesAbove65536Slots)
{
    // Beyond 2^16 slots the stride has fewer spare bits of the product;
    // every key must still be found.
    AGHash t;
    AGHashInit(&t, 0, 0, 0);
    const uintptr_t n = 150000;
    for (uintptr_t k = 1; k <= n; ++k)
        AGHashInsert(&t, P(k * 16), P(k));
    EXPECT_GE(t.power, 18);
    for (uintptr_t k = 1; k <= n; k += 2)
        AGHashRemove(&t, P(k * 16));
    for (uintptr_t k = 1; k <= n; ++k)
        ASSERT_EQ(AGHashGet(&t, P(k * 16)), k % 2 ? nullptr : P(k)) << k;
    checkInvariants(&t);
    AGHashFinalize(&t);
}

TEST(Hash, HashesZeroAndOneAreStoredAsTwo)
{
    for (AGHashCallback fn : {zeroHash, oneHash}) {
        AGHash t;
        AGHashInit(&t, 0, 0, 0);
        AGHashSetKeyCallbacks(&t, nullptr, fn, nullptr, nullptr);
        AGHashInsert(&t, P(100), P(1));
        AGHashInsert(&t, P(200), P(2));
        int live = 0;
        for (int32_t i = 0; i < slots(&t); ++i) {
            if (t.slotHashes[i] != 0) {
                EXPECT_EQ(t.slotHashes[i], 2u);
                ++live;
            }
        }
        EXPECT_EQ(live, 2);
        EXPECT_EQ(AGHashGet(&t, P(100)), P(1));
        EXPECT_EQ(AGHashGet(&t, P(200)), P(2));
        AGHashRemove(&t, P(100));
        EXPECT_EQ(AGHashGet(&t, P(200)), P(2));
        checkInvariants(&t);
        AGHashFinalize(&t);
    }
}

TEST(Hash, RemovalKeepsProbeChainsIntact)
{
    // Every key hashes alike, so all of them share one probe chain.
    AGHash t;
    AGHashInit(&t, 0, 0, 0);
    AGHashSetKeyCallbacks(&t, nullptr, constantHash, nullptr, nullptr);
    AGHashInsert(&t, P(1), P(10));
    AGHashInsert(&t, P(2), P(20));
    AGHashInsert(&t, P(3), P(30));
    AGHashRemove(&t, P(2)); // the middle of the chain
    EXPECT_FALSE(AGHashContainsKey(&t, P(2)));
    EXPECT_EQ(AGHashGet(&t, P(3)), P(30));
    EXPECT_EQ(AGHashGet(&t, P(1)), P(10));
    EXPECT_EQ(t.count, 2);
    EXPECT_EQ(t.usedSlots, 3);

    // A new key reuses the removed slot without using another one.
    AGHashInsert(&t, P(4), P(40));
    EXPECT_EQ(t.usedSlots, 3);
    EXPECT_EQ(AGHashGet(&t, P(4)), P(40));

    // The same key inserted and removed many times: others stay findable
    // and the table does not fill up with markers.
    for (int i = 0; i < 1000; ++i) {
        AGHashInsert(&t, P(5), P(50));
        EXPECT_EQ(AGHashGet(&t, P(5)), P(50));
        AGHashRemove(&t, P(5));
    }
    EXPECT_EQ(AGHashGet(&t, P(1)), P(10));
    EXPECT_EQ(AGHashGet(&t, P(3)), P(30));
    EXPECT_EQ(AGHashGet(&t, P(4)), P(40));
    checkInvariants(&t);

    AGHashRemoveAll(&t);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.usedSlots, 0);
    for (int32_t i = 0; i < slots(&t); ++i)
        EXPECT_EQ(t.slotHashes[i], 0u); // removed markers cleared too
    AGHashFinalize(&t);
}

TEST(Hash, ChurnOfDistinctKeysDoesNotGrowTheTable)
{
    AGHash t;
    AGHashInit(&t, 0, 0, 0);
    AGHashInsert(&t, P(1), P(1));
    for (uintptr_t k = 2; k < 100000; ++k) {
        AGHashInsert(&t, P(k), P(k));
        AGHashRemove(&t, P(k));
    }
    EXPECT_EQ(AGHashCount(&t), 1);
    EXPECT_EQ(AGHashGet(&t, P(1)), P(1));
    EXPECT_LE(t.power, 4);
    checkInvariants(&t);
    AGHashFinalize(&t);
}

TEST(Hash, MatchesAMapUnderRandomOperations)
{
    // Few hash values (key % 7) give long shared chains full of markers.
    std::mt19937 rng(12345);
    AGHash t;
    AGHashInit(&t, 0, 0, 0);
    AGHashSetKeyCallbacks(&t, nullptr, mod7Hash, nullptr, nullptr);
    std::map<uintptr_t, uintptr_t> model;
    for (int step = 0; step < 20000; ++step) {
        uintptr_t k = 1 + rng() % 64;
        switch (rng() % 3) {
        case 0:
        case 1: {
            uintptr_t v = rng() % 1000 + 1;
            AGHashInsert(&t, P(k), P(v));
            model[k] = v;
            break;
        }
        default:
            AGHashRemove(&t, P(k));
            model.erase(k);
            break;
        }
        uintptr_t q = 1 + rng() % 64;
        auto it = model.find(q);
        ASSERT_EQ(AGHashGet(&t, P(q)), it == model.end() ? nullptr : P(it->second)) << "step " << step;
        ASSERT_EQ(AGHashCount(&t), static_cast<int32_t>(model.size()));
    }
    checkInvariants(&t);
    AGHashFinalize(&t);
}

TEST(Hash, OwnedStringKeysAndValueUpdates)
{
    g_dropped.clear();
    AGHash *t = AGHashNew(AG_ELEMENTS_OWNED_STRINGS, 0, 0);
    AGHashSetValueCallbacks(t, valueCompare, nullptr, nullptr, recordDrop);
    AGHashInsert(t, AGTStrDup("alpha"), P(1));
    AGHashInsert(t, AGTStrDup("beta"), P(2));

    char probe[] = "alpha";
    EXPECT_EQ(AGHashGet(t, probe), P(1));

    // The same value pointer again: nothing dropped.
    void *key = nullptr;
    void *value = nullptr;
    key = probe;
    ASSERT_TRUE(AGHashContainsKeyAndGet(t, &key, &value));
    EXPECT_NE(key, static_cast<void *>(probe)); // replaced by the stored key
    EXPECT_STREQ(static_cast<char *>(key), "alpha");
    EXPECT_EQ(value, P(1));
    AGHashInsert(t, key, P(1));
    EXPECT_TRUE(g_dropped.empty());

    // A new value drops the old one; an equal key in a new buffer replaces
    // the stored key, which is released (the sanitizer build sees leaks).
    AGHashInsert(t, AGTStrDup("alpha"), P(11));
    EXPECT_EQ(g_dropped, (std::vector<void *>{P(1)}));
    EXPECT_EQ(AGHashCount(t), 2);
    EXPECT_EQ(AGHashGet(t, probe), P(11));

    key = const_cast<char *>("gamma");
    EXPECT_FALSE(AGHashContainsKeyAndGet(t, &key, &value));
    EXPECT_STREQ(static_cast<char *>(key), "gamma");

    AGHashRemove(t, probe);
    EXPECT_EQ(g_dropped, (std::vector<void *>{P(1), P(11)}));
    EXPECT_FALSE(AGHashContainsKey(t, probe));
    AGHashFree(t);
    EXPECT_EQ(g_dropped, (std::vector<void *>{P(1), P(11), P(2)}));
}

TEST(Hash, Enumeration)
{
    AGHash t;
    AGHashInit(&t, 0, 0, 0);

    int32_t pos = 5;
    void *k = P(0xAA), *v = P(0xBB);
    EXPECT_FALSE(AGHashNextPair(&t, &pos, &k, &v)); // empty: nothing touched
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(k, P(0xAA));
    EXPECT_EQ(v, P(0xBB));

    for (uintptr_t i = 1; i <= 20; ++i)
        AGHashInsert(&t, P(i * 8), P(i));
    AGHashRemove(&t, P(8 * 7));

    std::vector<void *> seenKeys, seenValues;
    std::vector<int32_t> positions;
    pos = AGHashGetEnumerator(&t);
    EXPECT_EQ(pos, 0);
    while (AGHashNextPair(&t, &pos, &k, &v)) {
        seenKeys.push_back(k);
        seenValues.push_back(v);
        positions.push_back(pos);
        EXPECT_EQ(AGHashGet(&t, k), v);
    }
    EXPECT_EQ(pos, slots(&t));
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(seenKeys.size(), 19u);
    for (size_t i = 1; i < positions.size(); ++i)
        EXPECT_LT(positions[i - 1], positions[i]); // slot order

    AGArray keys, values;
    AGArrayInit(&keys, 0, 0);
    AGArrayInit(&values, 0, 0);
    AGArrayAppend(&keys, P(1)); // appended after what is there
    AGHashGetKeys(&t, &keys);
    AGHashGetValues(&t, &values);
    ASSERT_EQ(keys.count, 20);
    ASSERT_EQ(values.count, 19);
    for (int32_t i = 0; i < 19; ++i) {
        EXPECT_EQ(AGArrayElementAt(&keys, i + 1), seenKeys[static_cast<size_t>(i)]);
        EXPECT_EQ(AGArrayElementAt(&values, i), seenValues[static_cast<size_t>(i)]);
    }
    AGArrayFinalize(&keys);
    AGArrayFinalize(&values);

    // Outputs are optional.
    pos = 0;
    EXPECT_TRUE(AGHashNextPair(&t, &pos, nullptr, nullptr));
    AGHashFinalize(&t);
}

// ---------------------------------------------------------------- utilities

TEST(Util, StringDuplicates)
{
    const char *s = "text";
    char *a = AGTStrDup(s);
    char *b = AGCStrDup(s);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, s);
    EXPECT_STREQ(b, s);
    EXPECT_NE(a, s);
    free(a);
    free(b);
    EXPECT_EQ(AGTStrDup(nullptr), nullptr);
    EXPECT_EQ(AGCStrDup(nullptr), nullptr);
    char *e = AGTStrDup("");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    free(e);
}

TEST(Util, CharacterSearch)
{
    struct { const char *s; int c; int32_t first, last; } cases[] = {
        {"a/b/c", '/', 1, 3},
        {"abc", 'a', 0, 0},
        {"abc", 'c', 2, 2},
        {"abc", 'x', -1, -1},
        {"", 'x', -1, -1},
        {"abc", '\0', -1, -1}, // the terminator is never found
        {"\xe9t\xe9", 0xE9, 0, 2},
        {nullptr, 'a', -1, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(AGIndex(c.s, c.c), c.first) << (c.s ? c.s : "NULL");
        EXPECT_EQ(AGRindex(c.s, c.c), c.last) << (c.s ? c.s : "NULL");
    }
    // A heap text without the character: the sanitizer build catches any
    // read before its first byte.
    char *h = AGTStrDup("xyz");
    EXPECT_EQ(AGRindex(h, 'q'), -1);
    EXPECT_EQ(AGRindex(h + 3, 'x'), -1);
    free(h);
    // The C library's own functions are untouched.
    const char *t = "a/b";
    EXPECT_EQ(::index(t, '/'), t + 1);
    EXPECT_EQ(::rindex(t, '/'), t + 1);
}

TEST(Util, Clock)
{
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = AGTime();
    int64_t sec = 0;
    int32_t usec = -1;
    AGTimeMicro(&sec, &usec);
    // time() reads the coarse clock, which can lag the precise one by a
    // tick across a second boundary: the precise clock bounds from above.
    struct timespec precise;
    clock_gettime(CLOCK_REALTIME, &precise);
    int64_t after = static_cast<int64_t>(precise.tv_sec);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, after);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    EXPECT_EQ(usec % 1000, 0); // millisecond resolution
    AGTimeMicro(nullptr, nullptr);

    struct timeval tv;
    EXPECT_EQ(AGGetTimeOfDay(&tv, nullptr), 0);
    EXPECT_GE(static_cast<int64_t>(tv.tv_sec), before);
    EXPECT_EQ(tv.tv_usec % 1000, 0);
}

TEST(Util, TimeZone)
{
    struct { const char *tz; int minutesWest; } cases[] = {
        {"UTC0", 0}, {"EST5EDT", 300}, {"CET-1CEST", -60}, {"IST-5:30", -330},
    };
    const char *saved = getenv("TZ");
    std::string savedTz = saved ? saved : "";
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        struct timeval tv;
        struct timezone tz;
        tz.tz_minuteswest = 12345;
        tz.tz_dsttime = 12345;
        EXPECT_EQ(AGGetTimeOfDay(&tv, &tz), 0);
        time_t t = tv.tv_sec;
        struct tm local;
        localtime_r(&t, &local);
        EXPECT_EQ(tz.tz_minuteswest, c.minutesWest) << c.tz;
        EXPECT_EQ(tz.tz_dsttime, local.tm_isdst > 0 ? 1 : 0) << c.tz;
    }
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The library keeps the C library's index, rindex and gettimeofday, and
// its MD5 context operations stay out of every dynamic symbol table.
TEST(Util, LibrarySymbols)
{
    std::string cmd = std::string("readelf -sW ") + CORVANE_BINARY_DIR + "/lib/mal/libcorvane_mal.a 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, std::string> defined; // name -> visibility
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char num[32], value[64], size[32], type[32], bind[32], vis[32], ndx[32], name[512];
        if (sscanf(line, "%31s %63s %31s %31s %31s %31s %31s %511s", num, value, size, type, bind, vis, ndx,
                   name) == 8 &&
            strcmp(ndx, "UND") != 0 && strcmp(bind, "LOCAL") != 0)
            defined[name] = vis;
    }
    pclose(p);
    ASSERT_TRUE(defined.count("AGArrayNew")) << "could not read the library's symbols";
    for (const char *libc : {"index", "rindex", "gettimeofday"})
        EXPECT_EQ(defined.count(libc), 0u) << libc << " must stay the C library's";
    for (const char *md5 : {"MD5Init", "MD5Update", "MD5Final"}) {
        ASSERT_EQ(defined.count(md5), 1u) << md5;
        EXPECT_EQ(defined[md5], "HIDDEN") << md5;
    }
    EXPECT_EQ(defined["AGMd5"], "DEFAULT");
}

} // namespace
