/*
** AGArray: growable pointer array with element callbacks.
**
** Capacity starts at 8 and doubles; storage never shrinks. Slots past
** count are kept zero so the storage can be handed around as a
** NULL-padded vector.
*/
#include "mal/AGArray.h"

#include <stdlib.h>
#include <string.h>

// Stores elements as bare pointers and leaves their ownership to optional callbacks. Adding and
// replacing pass through copyIn, removing and replacing through drop, and searching through equal;
// where a callback is null, the pointer itself is stored, left alone or compared by address.
// Growth goes through AGArrayEnsureCapacity, which leaves the array untouched when memory runs
// out, so a failed insertion shows only as an unchanged count.
static void *copyIn(const AGArray *a, void *e)
{
    return a->callbacks.copyFunc ? a->callbacks.copyFunc(e) : e;
}

static void drop(const AGArray *a, void *e)
{
    if (a->callbacks.freeFunc)
        a->callbacks.freeFunc(e);
}

// The stored element is the first argument of compareFunc and the searched one the second; a
// result of 0 means equal.
static bool equal(const AGArray *a, const void *stored, const void *e)
{
    if (a->callbacks.compareFunc)
        return a->callbacks.compareFunc(stored, e) == 0;
    return stored == e;
}

AGArray *AGArrayNew(int32_t callbackType, int32_t initialCapacity)
{
    AGArray *a = static_cast<AGArray *>(malloc(sizeof(AGArray)));
    if (!a)
        return nullptr;
    return AGArrayInit(a, callbackType, initialCapacity);
}

AGArray *AGArrayInit(AGArray *array, int32_t callbackType, int32_t initialCapacity)
{
    if (!array)
        return nullptr;
    // Must come before any growth, which reads count and capacity and frees elements. Nothing held
    // earlier is released, so an array in use has to be finalized first.
    memset(array, 0, sizeof *array);
    AGCollectionCallbacksInit(&array->callbacks, callbackType);
    // A failed allocation is not reported here: the array comes back empty, and the next insertion
    // tries to grow again.
    if (initialCapacity > 0)
        AGArrayEnsureCapacity(array, initialCapacity);
    return array;
}

void AGArrayFinalize(AGArray *array)
{
    if (!array)
        return;
    // Runs first because the free callbacks need both the elements and the callback table, which
    // the memset below wipes.
    AGArrayRemoveAll(array);
    free(array->elements);
    memset(array, 0, sizeof *array);
}

void AGArrayFree(AGArray *array)
{
    if (!array)
        return;
    AGArrayFinalize(array);
    free(array);
}

void AGArrayEnsureCapacity(AGArray *array, int32_t minimum)
{
    if (!array || array->capacity >= minimum)
        return;
    // Held in 64 bits so that doubling cannot overflow. From capacity 8, a minimum of 20 gives 16,
    // then 32; a minimum above 2^30 reaches 2^31 and is cut to INT32_MAX.
    int64_t cap = array->capacity < 8 ? 8 : array->capacity;
    while (cap < minimum)
        cap *= 2;
    if (cap > INT32_MAX)
        cap = INT32_MAX;
    // A fresh zeroed block keeps the slots past count null, and the old block stays valid if the
    // allocation fails.
    void **storage = static_cast<void **>(calloc(static_cast<size_t>(cap), sizeof(void *)));
    if (!storage)
        return; /* the array stays as it was */
    if (array->count > 0)
        memcpy(storage, array->elements, static_cast<size_t>(array->count) * sizeof(void *));
    free(array->elements);
    array->elements = storage;
    array->capacity = static_cast<int32_t>(cap);
}

void AGArraySetCallbacks(AGArray *array, AGCompareCallback compareFunc,
                         AGCopyCallback copyFunc, AGFreeCallback freeFunc)
{
    if (!array)
        return;
    // Elements already stored are not converted: they will be compared and released with the new
    // functions.
    array->callbacks.compareFunc = compareFunc;
    array->callbacks.hashFunc = nullptr;
    array->callbacks.copyFunc = copyFunc;
    array->callbacks.freeFunc = freeFunc;
}

int32_t AGArrayCount(const AGArray *array)
{
    return array ? array->count : 0;
}

// Null means either a bad index or a stored null pointer; compare with the count to tell them
// apart.
void *AGArrayElementAt(const AGArray *array, int32_t index)
{
    if (!array || index < 0 || index >= array->count)
        return nullptr;
    return array->elements[index];
}

/* Room for one more element; false when the storage could not grow. */
static bool roomForOne(AGArray *a)
{
    if (a->count >= a->capacity) {
        if (a->count == INT32_MAX)
            return false;
        AGArrayEnsureCapacity(a, a->count + 1);
    }
    return a->count < a->capacity;
}

void AGArrayInsertAt(AGArray *array, int32_t index, void *element)
{
    // An index equal to count is allowed and appends.
    if (!array || index < 0 || index > array->count || !roomForOne(array))
        return;
    memmove(array->elements + index + 1, array->elements + index,
            static_cast<size_t>(array->count - index) * sizeof(void *));
    array->elements[index] = copyIn(array, element);
    array->count++;
}

int32_t AGArrayAppend(AGArray *array, void *element)
{
    if (!array)
        return 0;
    if (roomForOne(array))
        array->elements[array->count++] = copyIn(array, element);
    // The count is returned even when nothing was added; AGArrayAppendIfAbsent compares it with
    // the earlier count to detect that.
    return array->count;
}

void AGArrayRemoveAt(AGArray *array, int32_t index)
{
    if (!array || index < 0 || index >= array->count)
        return;
    // The element is unlinked before it is released, so the free callback runs on an array that no
    // longer contains it.
    void *old = array->elements[index];
    memmove(array->elements + index, array->elements + index + 1,
            static_cast<size_t>(array->count - index - 1) * sizeof(void *));
    array->count--;
    array->elements[array->count] = nullptr;
    drop(array, old);
}

void AGArrayRemoveAll(AGArray *array)
{
    if (!array)
        return;
    for (int32_t i = 0; i < array->count; ++i) {
        drop(array, array->elements[i]);
        array->elements[i] = nullptr;
    }
    array->count = 0;
}

AGBool AGArrayAppendIfAbsent(AGArray *array, void *element)
{
    if (!array || AGArrayIndexOf(array, element, 0) >= 0)
        return FALSE;
    int32_t before = array->count;
    return AGArrayAppend(array, element) > before ? TRUE : FALSE;
}

void AGArrayAppendArray(AGArray *array, const AGArray *other)
{
    if (!array || !other)
        return;
    /* Count taken first, and elements read by index, so that appending an
    ** array to itself works while the storage moves. */
    int32_t n = other->count;
    // Copies are made by the callbacks of the receiving array, not those of other.
    for (int32_t i = 0; i < n; ++i)
        AGArrayAppend(array, other->elements[i]);
}

void AGArrayReplaceAt(AGArray *array, int32_t index, void *element)
{
    if (!array || index < 0 || index >= array->count)
        return;
    void *old = array->elements[index];
    // Without this check, an array with a freeFunc but no copyFunc would release the very pointer
    // it had just stored.
    if (element == old)
        return;
    array->elements[index] = copyIn(array, element);
    drop(array, old);
}

int32_t AGArrayIndexOf(const AGArray *array, const void *element, int32_t start)
{
    if (!array)
        return -1;
    for (int32_t i = start < 0 ? 0 : start; i < array->count; ++i)
        if (equal(array, array->elements[i], element))
            return i;
    return -1;
}

// Searches backwards from start, so a full search passes count - 1. Unlike AGArrayIndexOf, a
// negative start finds nothing instead of being raised to 0, which also covers the empty array.
int32_t AGArrayLastIndexOf(const AGArray *array, const void *element, int32_t start)
{
    if (!array || start < 0 || start >= array->count)
        return -1;
    for (int32_t i = start; i >= 0; --i)
        if (equal(array, array->elements[i], element))
            return i;
    return -1;
}
