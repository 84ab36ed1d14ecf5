/*
** AGWriter: encoding of the wire format to any byte sink, or counting
** only. AGWriteBytes and AGWriteInt8 are the only places that call the
** sink and set the sticky failure state.
*/
#include "mal/AGWriter.h"

#include <stdlib.h>
#include <string.h>

// Returns a heap writer, or NULL when memory runs out; AGWriterFree releases it, while a writer
// set up in place by AGWriterInit is ended with AGWriterFinalize. A NULL writeFunc makes a writer
// that counts bytes and stores none.
AGWriter *AGWriterNew(void *context, AGWriteFunc writeFunc) {
    AGWriter *w = (AGWriter *)malloc(sizeof(AGWriter));
    if (w == NULL)
        return NULL;
    return AGWriterInit(w, context, writeFunc);
}

AGWriter *AGWriterInit(AGWriter *writer, void *context, AGWriteFunc writeFunc) {
    if (writer == NULL)
        return NULL;
    // Clears errorState and byteCount too, so initialising a failed writer again makes it usable.
    memset(writer, 0, sizeof(*writer));
    writer->context = context;
    writer->writeFunc = writeFunc;
    return writer;
}

void AGWriterFinalize(AGWriter *writer) {
    if (writer != NULL)
        memset(writer, 0, sizeof(*writer));
}

void AGWriterFree(AGWriter *writer) {
    AGWriterFinalize(writer);
    free(writer);
}

/* byteCount saturates rather than wrapping past 2 GiB. */
static void countBytes(AGWriter *writer, int32_t n) {
    // Comparing against INT32_MAX - n avoids a signed overflow in the test itself; n must not be
    // negative.
    writer->byteCount = (writer->byteCount > INT32_MAX - n) ? INT32_MAX : writer->byteCount + n;
}

// Returns 1 when the sink took the byte but 0 when only counting. A refusing sink's 0 or negative
// result is passed on, so errorState is what tells a failure from a counted byte.
int32_t AGWriteInt8(AGWriter *writer, uint8_t value) {
    if (writer->errorState != 0)
        return -1;
    if (writer->writeFunc == NULL) {
        countBytes(writer, 1);
        return 0;
    }
    int32_t r = writer->writeFunc(writer->context, &value, 1);
    if (r != 1) {
        writer->errorState = -1;
        return r <= 0 ? r : -1;
    }
    countBytes(writer, 1);
    return 1;
}

int32_t AGWriteBytes(AGWriter *writer, const void *src, int32_t count) {
    if (writer->errorState != 0)
        return -1;
    // A NULL src is accepted when there is nothing to copy or when only counting, since the bytes
    // are then never read.
    if (count < 0 || (count > 0 && src == NULL && writer->writeFunc != NULL)) {
        writer->errorState = -1;
        return -1;
    }
    if (writer->writeFunc == NULL) {
        countBytes(writer, count);
        return count;
    }
    const uint8_t *in = (const uint8_t *)src;
    int32_t done = 0;
    while (done < count) {
        int32_t offer = count - done;
        int32_t took = writer->writeFunc(writer->context, in + done, offer);
        // A sink may take part of the offer and is asked again for the rest. A result above the
        // offer is refused, as done would run past count.
        if (took <= 0 || took > offer) {
            writer->errorState = -1;
            return -1;
        }
        done += took;
        // Counted piece by piece, so after a failure byteCount still tells how much the sink
        // accepted.
        countBytes(writer, took);
    }
    return count;
}

int32_t AGWriteInt16(AGWriter *writer, uint16_t value) {
    uint8_t b[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    return AGWriteBytes(writer, b, 2);
}

int32_t AGWriteInt24(AGWriter *writer, int32_t value) {
    uint32_t v = (uint32_t)value;
    uint8_t b[3] = {(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    return AGWriteBytes(writer, b, 3);
}

int32_t AGWriteInt32(AGWriter *writer, int32_t value) {
    uint32_t v = (uint32_t)value;
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    return AGWriteBytes(writer, b, 4);
}

int32_t AGCompactIntSize(uint32_t value) {
    // The values 254 and 255 are taken as markers for the longer forms, so 254 itself is written
    // as FE 00 FE.
    if (value <= 253)
        return 1;
    return value <= 0xFFFF ? 3 : 5;
}

int32_t AGWriteCompactInt(AGWriter *writer, uint32_t value) {
    uint8_t b[5];
    int32_t n;
    if (value <= 253) {
        b[0] = (uint8_t)value;
        n = 1;
    } else if (value <= 0xFFFF) {
        b[0] = 0xFE;
        b[1] = (uint8_t)(value >> 8);
        b[2] = (uint8_t)value;
        n = 3;
    } else {
        b[0] = 0xFF;
        b[1] = (uint8_t)(value >> 24);
        b[2] = (uint8_t)(value >> 16);
        b[3] = (uint8_t)(value >> 8);
        b[4] = (uint8_t)value;
        n = 5;
    }
    return AGWriteBytes(writer, b, n);
}

int32_t AGWriteBoolean(AGWriter *writer, AGBool value) {
    return AGWriteInt8(writer, value ? 1 : 0);
}

// A NULL string or negative length is written as an empty string. The result includes the length
// prefix: 300 bytes give 3 + 300 = 303.
int32_t AGWriteString(AGWriter *writer, const char *string, int32_t length) {
    if (string == NULL || length < 0)
        length = 0;
    int32_t n = AGWriteCompactInt(writer, (uint32_t)length);
    if (n < 0)
        return -1;
    if (length > 0 && AGWriteBytes(writer, string, length) < 0)
        return -1;
    return n + length;
}

int32_t AGWriteCString(AGWriter *writer, const char *string) {
    if (string == NULL)
        return AGWriteInt8(writer, 0);
    size_t len = strlen(string);
    // The terminating NUL is written as well, so len + 1 must still fit an int32_t.
    if (len >= (size_t)INT32_MAX) {
        writer->errorState = -1;
        return -1;
    }
    return AGWriteBytes(writer, string, (int32_t)len + 1);
}
