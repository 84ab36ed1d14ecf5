/*
** Element callbacks by type, and the string and pointer functions used
** as comparison and hash callbacks.
*/
#include "mal/AGCollection.h"

#include <stdlib.h>
#include <string.h>

// Fills a callback table by element type. String elements compare and hash by content; pointer
// elements hash by address and get no compare function. The two owned kinds also release elements
// with free, so those must come from malloc. An unknown type leaves the table zeroed.
void AGCollectionCallbacksInit(AGCollectionCallbacks *callbacks, int32_t type)
{
    if (!callbacks)
        return;
    memset(callbacks, 0, sizeof *callbacks);
    switch (type) {
    case AG_ELEMENTS_OWNED_STRINGS:
        callbacks->compareFunc = AGStrCmp;
        callbacks->hashFunc = AGStrHash;
        callbacks->freeFunc = free;
        break;
    case AG_ELEMENTS_STRINGS:
        callbacks->compareFunc = AGStrCmp;
        callbacks->hashFunc = AGStrHash;
        break;
    case AG_ELEMENTS_OWNED_POINTERS:
        callbacks->hashFunc = AGPtrHash;
        callbacks->freeFunc = free;
        break;
    case AG_ELEMENTS_POINTERS:
        callbacks->hashFunc = AGPtrHash;
        break;
    default:
        break;
    }
}

int32_t AGStrCmp(const void *a, const void *b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    int r = strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

uint32_t AGStrHash(const void *s)
{
    if (!s)
        return 0;
    uint32_t h = 0;
    // Each byte is sign-extended before it is added, so the hash is the same whether plain char is
    // signed or not: "ab" gives 97 * 39 + 98 = 3881.
    for (const char *p = static_cast<const char *>(s); *p; ++p)
        h = h * 39u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

uint32_t AGPtrHash(const void *p)
{
    // Dropping the low two bits makes addresses within the same aligned four bytes hash alike.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 2);
}
