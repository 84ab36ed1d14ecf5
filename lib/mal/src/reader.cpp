/*
** AGReader: decoding of the wire encoding from any byte source.
**
** Every read goes through AGReadBytes or AGReadInt8, which are the only
** places that call the source and set the sticky failure state. Readers
** over a buffer reader take short cuts (no byte-at-a-time loops, lengths
** checked against the bytes left before anything is allocated); the
** results are the same as through the read function.
*/
#include "mal/AGBufferReader.h"
#include "mal/AGReader.h"
#include "wire_internal.h"

#include <stdlib.h>
#include <string.h>

AGReader *AGReaderNew(void *context, AGReadFunc readFunc) {
    AGReader *r = (AGReader *)malloc(sizeof(AGReader));
    if (r == NULL)
        return NULL;
    return AGReaderInit(r, context, readFunc);
}

AGReader *AGReaderInit(AGReader *reader, void *context, AGReadFunc readFunc) {
    if (reader == NULL)
        return NULL;
    reader->context = context;
    reader->readFunc = readFunc;
    reader->errorState = 0;
    return reader;
}

void AGReaderFinalize(AGReader *reader) {
    if (reader != NULL)
        memset(reader, 0, sizeof(*reader));
}

void AGReaderFree(AGReader *reader) {
    AGReaderFinalize(reader);
    free(reader);
}

int32_t AGReadBytes(AGReader *reader, void *dst, int32_t count) {
    if (reader->errorState != 0)
        return -1;
    if (count < 0 || (count > 0 && (dst == NULL || reader->readFunc == NULL))) {
        AGWireFail(reader);
        return -1;
    }
    uint8_t *out = (uint8_t *)dst;
    int32_t done = 0;
    while (done < count) {
        int32_t want = count - done;
        int32_t got = reader->readFunc(reader->context, out + done, want);
        /* A source claiming more than it was asked for is as broken as
        ** one that delivers nothing. */
        if (got <= 0 || got > want) {
            AGWireFail(reader);
            return -1;
        }
        done += got;
    }
    return count;
}

uint8_t AGReadInt8(AGReader *reader) {
    if (reader->errorState != 0)
        return 0xFF;
    uint8_t b = 0;
    if (reader->readFunc == NULL || reader->readFunc(reader->context, &b, 1) != 1) {
        AGWireFail(reader);
        return 0xFF;
    }
    return b;
}

uint16_t AGReadInt16(AGReader *reader) {
    uint8_t b[2];
    if (AGReadBytes(reader, b, 2) != 2)
        return 0xFFFF;
    return (uint16_t)((b[0] << 8) | b[1]);
}

int32_t AGReadInt24(AGReader *reader) {
    uint8_t b[3];
    if (AGReadBytes(reader, b, 3) != 3)
        return -1;
    return (int32_t)(((uint32_t)b[0] << 16) | ((uint32_t)b[1] << 8) | b[2]);
}

int32_t AGReadInt32(AGReader *reader) {
    uint8_t b[4];
    if (AGReadBytes(reader, b, 4) != 4)
        return -1;
    return (int32_t)(((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) |
                     b[3]);
}

int32_t AGReadCompactInt(AGReader *reader) {
    uint8_t lead = AGReadInt8(reader);
    int32_t value;
    if (lead < 0xFE)
        value = lead;
    else if (lead == 0xFE)
        value = AGReadInt16(reader);
    else
        value = AGReadInt32(reader);
    /* A failure inside the Int16 would otherwise read as 0xFFFF. */
    return reader->errorState != 0 ? -1 : value;
}

AGBool AGReadBoolean(AGReader *reader) {
    uint8_t b = AGReadInt8(reader);
    if (reader->errorState != 0)
        return FALSE;
    if (b == 0xFF) {
        AGWireFail(reader);
        return FALSE;
    }
    return (b >= 1 && b <= 127) ? TRUE : FALSE;
}

int32_t AGSkipBytes(AGReader *reader, int32_t count) {
    if (reader->errorState != 0)
        return -1;
    if (count < 0) {
        AGWireFail(reader);
        return -1;
    }
    AGBufferReader *br = AGBufferReaderFromReader(reader);
    if (br != NULL) {
        AGBufferReaderSkipBytes(br, count);
        return reader->errorState != 0 ? -1 : 0;
    }
    for (int32_t i = 0; i < count; i++) {
        uint8_t b;
        if (AGReadBytes(reader, &b, 1) != 1)
            return -1;
    }
    return 0;
}

uint8_t *AGWireReadAlloc(AGReader *reader, int32_t count, int32_t extra) {
    if (reader->errorState != 0)
        return NULL;
    if (count <= 0 || extra < 0 || count > INT32_MAX - extra) {
        AGWireFail(reader);
        return NULL;
    }
    AGBufferReader *br = AGBufferReaderFromReader(reader);
    if (br != NULL && count > AGBufferReaderRemaining(br)) {
        AGWireFail(reader);
        return NULL;
    }
    /* From other sources, grow with what arrives: a few bytes announcing
    ** a huge length cost no more than the bytes that really come. */
    const int32_t step = 64 * 1024;
    int32_t have = 0;
    int32_t cap = (br != NULL || count <= step) ? count : step;
    uint8_t *buf = (uint8_t *)malloc((size_t)cap + (size_t)extra);
    if (buf == NULL) {
        AGWireFail(reader);
        return NULL;
    }
    while (have < count) {
        if (have == cap) {
            int32_t grown = (cap > count - cap) ? count : cap * 2;
            uint8_t *bigger = (uint8_t *)realloc(buf, (size_t)grown + (size_t)extra);
            if (bigger == NULL) {
                free(buf);
                AGWireFail(reader);
                return NULL;
            }
            buf = bigger;
            cap = grown;
        }
        int32_t chunk = cap - have;
        if (AGReadBytes(reader, buf + have, chunk) != chunk) {
            free(buf);
            return NULL;
        }
        have += chunk;
    }
    memset(buf + count, 0, (size_t)extra);
    return buf;
}

char *AGReadString(AGReader *reader) {
    int32_t n = AGReadCompactInt(reader);
    if (reader->errorState != 0 || n == 0)
        return NULL;
    if (n < 0) {
        /* A length of 2^31 or more can never be satisfied; leaving the
        ** reader good would misalign everything read after it. */
        AGWireFail(reader);
        return NULL;
    }
    return (char *)AGWireReadAlloc(reader, n, 1);
}

int32_t AGSkipString(AGReader *reader) {
    if (reader->errorState != 0)
        return -1;
    int32_t n = AGReadCompactInt(reader);
    if (reader->errorState != 0)
        return -1;
    if (n == 0)
        return 0;
    return AGSkipBytes(reader, n);
}

/* Terminated string straight out of a buffer reader. */
static char *readCStringFromBuffer(AGBufferReader *br, bool wasFailed) {
    int32_t left = br->length - br->position;
    const uint8_t *start = br->data != NULL ? br->data + br->position : NULL;
    const uint8_t *nul =
        (start != NULL && left > 0) ? (const uint8_t *)memchr(start, 0, (size_t)left) : NULL;
    if (nul == NULL) {
        br->position = br->length;
        AGWireFail(&br->reader);
        return NULL;
    }
    int32_t len = (int32_t)(nul - start);
    br->position += len + 1;
    if (wasFailed || len == 0)
        return NULL;
    char *s = (char *)malloc((size_t)len + 1);
    if (s == NULL) {
        AGWireFail(&br->reader);
        return NULL;
    }
    memcpy(s, start, (size_t)len + 1);
    return s;
}

char *AGReadCString(AGReader *reader) {
    /* The source is asked even when the reader has already failed, so a
    ** terminated string is always consumed; the result of a failed reader
    ** stays absent all the same. */
    bool wasFailed = reader->errorState != 0;
    AGBufferReader *br = AGBufferReaderFromReader(reader);
    if (br != NULL)
        return readCStringFromBuffer(br, wasFailed);

    char local[150];
    char *heap = NULL;
    int32_t cap = (int32_t)sizeof(local);
    int32_t len = 0;
    for (;;) {
        uint8_t b = 0;
        if (reader->readFunc == NULL || reader->readFunc(reader->context, &b, 1) != 1) {
            AGWireFail(reader);
            free(heap);
            return NULL;
        }
        if (b == 0)
            break;
        if (len == cap) {
            if (cap > INT32_MAX - 150) {
                AGWireFail(reader);
                free(heap);
                return NULL;
            }
            int32_t grown = heap == NULL ? 300 : cap + 150;
            char *bigger = (char *)realloc(heap, (size_t)grown);
            if (bigger == NULL) {
                AGWireFail(reader);
                free(heap);
                return NULL;
            }
            if (heap == NULL)
                memcpy(bigger, local, sizeof(local));
            heap = bigger;
            cap = grown;
        }
        (heap != NULL ? heap : local)[len++] = (char)b;
    }
    char *result = NULL;
    if (len > 0 && !wasFailed) {
        result = (char *)malloc((size_t)len + 1);
        if (result != NULL) {
            memcpy(result, heap != NULL ? heap : local, (size_t)len);
            result[len] = '\0';
        } else {
            AGWireFail(reader);
        }
    }
    free(heap);
    return result;
}

int32_t AGSkipCString(AGReader *reader) {
    if (reader->errorState != 0)
        return -1;
    AGBufferReader *br = AGBufferReaderFromReader(reader);
    if (br != NULL) {
        free(readCStringFromBuffer(br, true));
        return reader->errorState != 0 ? -1 : 0;
    }
    for (;;) {
        uint8_t b = AGReadInt8(reader);
        if (reader->errorState != 0)
            return -1;
        if (b == 0)
            return 0;
    }
}

int32_t AGCompactIntSizeFromLeadByte(uint8_t leadByte) {
    if (leadByte < 0xFE)
        return 1;
    return leadByte == 0xFE ? 3 : 5;
}

int32_t AGConvertToCompactInt(const uint8_t *bytes) {
    if (bytes[0] < 0xFE)
        return bytes[0];
    if (bytes[0] == 0xFE)
        return (int32_t)(((uint32_t)bytes[1] << 8) | bytes[2]);
    return (int32_t)(((uint32_t)bytes[1] << 24) | ((uint32_t)bytes[2] << 16) |
                     ((uint32_t)bytes[3] << 8) | bytes[4]);
}
