/*
** Element callbacks shared by the pointer array (AGArray) and the hash
** table (AGHash), and the string and pointer functions that fill them.
**
** A container runs copyFunc on every element on its way in and freeFunc
** on every element it drops; compareFunc decides equality (absent means
** pointer identity) and hashFunc gives the 32-bit hash of a key.
*/
#ifndef CORVANE_AGCOLLECTION_H
#define CORVANE_AGCOLLECTION_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Returns 0 when a and b are equal (ordering sign otherwise). */
typedef int32_t (*AGCompareCallback)(const void *a, const void *b);
typedef uint32_t (*AGHashCallback)(const void *element);
/* Returns the element to store in place of the one given. */
typedef void *(*AGCopyCallback)(void *element);
typedef void (*AGFreeCallback)(void *element);

typedef struct AGCollectionCallbacks {
    AGCompareCallback compareFunc;
    AGHashCallback hashFunc;
    AGCopyCallback copyFunc;
    AGFreeCallback freeFunc;
} AGCollectionCallbacks;

/* Callback types understood by AGCollectionCallbacksInit, AGArrayNew and
** AGHashNew. Any other value behaves as AG_ELEMENTS_PLAIN. */
enum {
    AG_ELEMENTS_PLAIN = 0,            /* no callbacks: plain values */
    AG_ELEMENTS_OWNED_STRINGS = 1,    /* AGStrCmp, AGStrHash, free */
    AG_ELEMENTS_STRINGS = 2,          /* AGStrCmp, AGStrHash; not owned */
    AG_ELEMENTS_OWNED_POINTERS = 3,   /* identity, AGPtrHash, free */
    AG_ELEMENTS_POINTERS = 4          /* identity, AGPtrHash; not owned */
};

/* Clears all four callbacks, then fills them for the given type. */
AG_EXPORT void AGCollectionCallbacksInit(AGCollectionCallbacks *callbacks,
                                         int32_t type);

/* 0 for the same pointer; an absent a is less (-1), an absent b greater
** (1); otherwise the bytes compared as unsigned values: -1, 0 or 1. */
AG_EXPORT int32_t AGStrCmp(const void *a, const void *b);

/* 0 for an absent string; else h = h * 39 + c over the characters taken
** as signed bytes, in 32-bit arithmetic. */
AG_EXPORT uint32_t AGStrHash(const void *s);

/* The pointer's value shifted right by 2 (truncated to 32 bits). */
AG_EXPORT uint32_t AGPtrHash(const void *p);

AG_END_DECLS

#endif /* CORVANE_AGCOLLECTION_H */
