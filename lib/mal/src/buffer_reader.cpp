/*
** AGBufferReader: an AGReader over a block of memory of known length.
** Every operation stays inside [data, data + length); anything that would
** go past the end fails the reader instead.
*/
#include "mal/AGBufferReader.h"

#include <stdlib.h>
#include <string.h>

// Reads from a block the caller owns, keeping position between 0 and length. The generic AGReader
// functions arrive through AGBufferReaderRead, while the other operations work on the block
// directly and share the same position and errorState. A failure sets errorState and moves
// position to the end, so nothing remains to be read. Slices are further readers over part of the
// same bytes, so the block must outlive them all.
static void failAtEnd(AGBufferReader *r) {
    r->reader.errorState = -1;
    r->position = r->length;
}

AGBufferReader *AGBufferReaderNew(const uint8_t *data, int32_t length) {
    AGBufferReader *r = (AGBufferReader *)malloc(sizeof(AGBufferReader));
    if (r == NULL)
        return NULL;
    return AGBufferReaderInit(r, data, length);
}

AGBufferReader *AGBufferReaderInit(AGBufferReader *reader, const uint8_t *data, int32_t length) {
    if (reader == NULL)
        return NULL;
    memset(reader, 0, sizeof(*reader));
    // The context points back at this structure, so it must stay where it is: a copy made by
    // assignment would still advance the original's position.
    AGReaderInit(&reader->reader, reader, AGBufferReaderRead);
    reader->data = data;
    // Null data always goes with length 0, so the bounds checks on length also keep null data from
    // being read.
    reader->length = (data != NULL && length > 0) ? length : 0;
    return reader;
}

void AGBufferReaderFinalize(AGBufferReader *reader) {
    if (reader != NULL)
        memset(reader, 0, sizeof(*reader));
}

void AGBufferReaderFree(AGBufferReader *reader) {
    AGBufferReaderFinalize(reader);
    free(reader);
}

int32_t AGBufferReaderRemaining(const AGBufferReader *reader) {
    if (reader == NULL || reader->reader.errorState != 0)
        return 0;
    return reader->length - reader->position;
}

AGBufferReader *AGBufferReaderFromReader(AGReader *reader) {
    // The read function identifies the kind of reader; only with this one is the context known to
    // be an AGBufferReader.
    if (reader == NULL || reader->readFunc != AGBufferReaderRead)
        return NULL;
    return (AGBufferReader *)reader->context;
}

int32_t AGBufferReaderRead(void *context, void *dst, int32_t length) {
    AGBufferReader *r = (AGBufferReader *)context;
    if (r == NULL)
        return -1;
    // Tested before dst, so a zero-length read succeeds even with a null destination.
    if (length == 0)
        return 0;
    // Subtracting avoids the overflow that position + length could cause. With length 10 and
    // position 8, a request for 3 exceeds the 2 left: nothing is copied and position becomes 10.
    if (length < 0 || dst == NULL || length > r->length - r->position) {
        failAtEnd(r);
        return -1;
    }
    memcpy(dst, r->data + r->position, (size_t)length);
    r->position += length;
    return length;
}

const uint8_t *AGBufferReaderPeek(AGBufferReader *reader) {
    if (reader == NULL || reader->data == NULL)
        return NULL;
    // At the end of the data this points one past the last byte, so check AGBufferReaderRemaining
    // before reading through it.
    return reader->data + reader->position;
}

AGBufferReader *AGBufferReaderSkipBytes(AGBufferReader *reader, int32_t length) {
    if (reader == NULL || reader->reader.errorState != 0)
        return reader;
    if (length < 0 || length > reader->length - reader->position)
        failAtEnd(reader);
    else
        reader->position += length;
    return reader;
}

void AGBufferReaderSkipCString(AGBufferReader *reader) {
    if (reader == NULL || reader->data == NULL || reader->reader.errorState != 0)
        return;
    int32_t left = reader->length - reader->position;
    const uint8_t *start = reader->data + reader->position;
    const uint8_t *nul = left > 0 ? (const uint8_t *)memchr(start, 0, (size_t)left) : NULL;
    // For "ab" and its NUL the position moves by 3. A string with no NUL in the remaining bytes is
    // a failure, not a shorter string.
    if (nul == NULL)
        failAtEnd(reader);
    else
        reader->position += (int32_t)(nul - start) + 1;
}

int32_t AGReadProtectedBytes(AGBufferReader *reader, uint8_t *dst, int32_t length) {
    if (reader == NULL || reader->reader.errorState != 0)
        return -1;
    if (length < 0 || length > reader->length - reader->position) {
        failAtEnd(reader);
        return -1;
    }
    // A null dst skips the bytes: position still advances and length is returned.
    if (dst != NULL && length > 0)
        memcpy(dst, reader->data + reader->position, (size_t)length);
    reader->position += length;
    return length;
}

char *AGReadProtectedCString(AGBufferReader *reader) {
    if (reader == NULL || reader->reader.errorState != 0 || reader->data == NULL)
        return NULL;
    int32_t left = reader->length - reader->position;
    const uint8_t *start = reader->data + reader->position;
    const uint8_t *nul = left > 0 ? (const uint8_t *)memchr(start, 0, (size_t)left) : NULL;
    if (nul == NULL) {
        failAtEnd(reader);
        return NULL;
    }
    int32_t len = (int32_t)(nul - start);
    reader->position += len + 1;
    // An empty string also returns null, but its NUL has been consumed and errorState stays 0,
    // which sets it apart from a failure.
    if (len == 0)
        return NULL;
    char *s = (char *)malloc((size_t)len + 1);
    if (s == NULL) {
        reader->reader.errorState = -1;
        return NULL;
    }
    memcpy(s, start, (size_t)len + 1);
    return s;
}

AGBufferReader *AGBufferReaderInitSlice(AGBufferReader *slice, AGBufferReader *parent,
                                        int32_t length) {
    if (slice == NULL)
        return NULL;
    if (parent == NULL || parent->reader.errorState != 0 || length < 0 ||
        length > parent->length - parent->position) {
        // An impossible slice fails both readers, so the error shows whichever one the caller
        // checks.
        if (parent != NULL)
            failAtEnd(parent);
        AGBufferReaderInit(slice, NULL, 0);
        // Set after the initialisation, which would otherwise clear it.
        slice->reader.errorState = -1;
        return slice;
    }
    const uint8_t *start = parent->data != NULL ? parent->data + parent->position : NULL;
    AGBufferReaderInit(slice, start, length);
    // The parent passes the whole slice at once, so its position is right however much of the
    // slice is read, or if reading it fails. From position 4, a slice of 10 leaves the parent at
    // 14.
    parent->position += length;
    return slice;
}
