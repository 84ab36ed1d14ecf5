/*
** AGBufferWriter: an AGWriter appending to a heap buffer that grows by at
** least 50 bytes at a time and never shrinks.
*/
#include "mal/AGBufferWriter.h"

#include "wire_internal.h"

#include <stdlib.h>
#include <string.h>

int32_t AGBufferWriterGrownCapacity(const AGBufferWriter *w, int32_t length) {
    if (w->capacity - w->size >= length)
        return w->capacity;
    /* Grows by the larger of the write, 50 bytes and half the capacity:
    ** geometric growth, so a buffer filled by many small writes moves
    ** a logarithmic number of times, not once per write. */
    int64_t grow = length > 50 ? length : 50;
    if (grow < (int64_t)(w->capacity >> 1))
        grow = w->capacity >> 1;
    int64_t newSize = (int64_t)w->capacity + grow;
    if (newSize > INT32_MAX)
        newSize = INT32_MAX;
    if (newSize - w->size < length)
        return -1;
    return (int32_t)newSize;
}

AGBufferWriter *AGBufferWriterNew(int32_t initialCapacity) {
    AGBufferWriter *w = (AGBufferWriter *)malloc(sizeof(AGBufferWriter));
    if (w == NULL)
        return NULL;
    if (AGBufferWriterInit(w, initialCapacity) == NULL) {
        free(w);
        return NULL;
    }
    return w;
}

AGBufferWriter *AGBufferWriterInit(AGBufferWriter *writer, int32_t initialCapacity) {
    if (writer == NULL)
        return NULL;
    memset(writer, 0, sizeof(*writer));
    AGWriterInit(&writer->writer, writer, AGBufferWriterWrite);
    if (initialCapacity < 0)
        initialCapacity = 0;
    /* One byte at least, so a zero capacity still gives a real buffer. */
    writer->data = (uint8_t *)malloc(initialCapacity > 0 ? (size_t)initialCapacity : 1);
    if (writer->data == NULL)
        return NULL;
    writer->capacity = initialCapacity;
    writer->size = 0;
    return writer;
}

int32_t AGBufferWriterWrite(void *context, const void *src, int32_t length) {
    AGBufferWriter *w = (AGBufferWriter *)context;
    if (w == NULL || length < 0 || (length > 0 && src == NULL))
        return -1;
    if (length == 0)
        return 0;
    int32_t newCapacity = AGBufferWriterGrownCapacity(w, length);
    if (newCapacity < 0)
        return -1;
    if (newCapacity != w->capacity) {
        uint8_t *bigger = (uint8_t *)realloc(w->data, (size_t)newCapacity);
        if (bigger == NULL)
            return -1;
        w->data = bigger;
        w->capacity = newCapacity;
    }
    memcpy(w->data + w->size, src, (size_t)length);
    w->size += length;
    return length;
}

uint8_t *AGBufferWriterGetBuffer(AGBufferWriter *writer) {
    return writer != NULL ? writer->data : NULL;
}

int32_t AGBufferWriterGetBufferSize(AGBufferWriter *writer) {
    return writer != NULL ? writer->size : 0;
}

void AGBufferWriterReset(AGBufferWriter *writer) {
    if (writer != NULL)
        writer->size = 0;
}

uint8_t *AGBufferWriterRemoveBuffer(AGBufferWriter *writer) {
    if (writer == NULL)
        return NULL;
    uint8_t *data = writer->data;
    writer->data = NULL;
    writer->size = 0;
    writer->capacity = 0;
    return data;
}

void AGBufferWriterFinalize(AGBufferWriter *writer) {
    if (writer == NULL)
        return;
    free(writer->data);
    memset(writer, 0, sizeof(*writer));
}

void AGBufferWriterFree(AGBufferWriter *writer) {
    AGBufferWriterFinalize(writer);
    free(writer);
}
