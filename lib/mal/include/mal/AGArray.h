/*
** AGArray: a growable array of pointer-sized elements with optional
** element callbacks (see AGCollection.h). Every list of the configuration
** records is one of these.
**
** Storage grows to 8 slots and doubles from there; it never shrinks.
** Slots beyond count are always zero. Out-of-range indexes are ignored
** (insert, remove, replace), give NULL (element access) or -1 (searches).
** Every operation accepts an absent (NULL) array and then does nothing.
*/
#ifndef CORVANE_AGARRAY_H
#define CORVANE_AGARRAY_H

#include "mal/AGTypes.h"
#include "mal/AGCollection.h"

AG_BEGIN_DECLS

typedef struct AGArray {
    int32_t count;                  /* elements in use */
    int32_t capacity;               /* allocated slots */
    void **elements;                /* slot storage */
    AGCollectionCallbacks callbacks;
} AGArray;

/* callbackType: one of the AG_ELEMENTS_ values. */
AG_EXPORT AGArray *AGArrayNew(int32_t callbackType, int32_t initialCapacity);
AG_EXPORT AGArray *AGArrayInit(AGArray *array, int32_t callbackType,
                               int32_t initialCapacity);
/* Drops every element (freeFunc), releases the storage and clears. */
AG_EXPORT void AGArrayFinalize(AGArray *array);
/* AGArrayFinalize, then releases the array itself. */
AG_EXPORT void AGArrayFree(AGArray *array);

AG_EXPORT void AGArrayEnsureCapacity(AGArray *array, int32_t minimum);
/* Sets compareFunc, copyFunc and freeFunc; clears hashFunc. */
AG_EXPORT void AGArraySetCallbacks(AGArray *array, AGCompareCallback compareFunc,
                                   AGCopyCallback copyFunc,
                                   AGFreeCallback freeFunc);

/* 0 for an absent array. */
AG_EXPORT int32_t AGArrayCount(const AGArray *array);
AG_EXPORT void *AGArrayElementAt(const AGArray *array, int32_t index);

/* Inserts before index (0..count; count appends). */
AG_EXPORT void AGArrayInsertAt(AGArray *array, int32_t index, void *element);
/* Returns the new count. */
AG_EXPORT int32_t AGArrayAppend(AGArray *array, void *element);
AG_EXPORT void AGArrayRemoveAt(AGArray *array, int32_t index);
/* Drops every element in index order; keeps the storage. */
AG_EXPORT void AGArrayRemoveAll(AGArray *array);
/* Returns 1 if appended, 0 if an equal element was already present. */
AG_EXPORT AGBool AGArrayAppendIfAbsent(AGArray *array, void *element);
/* Appends the other array's elements in order, each through this
** array's copyFunc. */
AG_EXPORT void AGArrayAppendArray(AGArray *array, const AGArray *other);
/* A new element pointer passes copyFunc and the old one freeFunc. */
AG_EXPORT void AGArrayReplaceAt(AGArray *array, int32_t index, void *element);

/* First index from start upwards holding an equal element, or -1. */
AG_EXPORT int32_t AGArrayIndexOf(const AGArray *array, const void *element,
                                 int32_t start);
/* Last such index from start down to 0; -1 if none or if start is not
** below count. */
AG_EXPORT int32_t AGArrayLastIndexOf(const AGArray *array, const void *element,
                                     int32_t start);

AG_END_DECLS

#endif /* CORVANE_AGARRAY_H */
