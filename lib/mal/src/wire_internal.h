/*
** Helpers shared by the wire encoding, the buffer writers and the protocol
** command readers.
** Not part of the public interface.
*/
#ifndef CORVANE_WIRE_INTERNAL_H
#define CORVANE_WIRE_INTERNAL_H

#include "mal/AGBufferWriter.h"
#include "mal/AGReader.h"

/* The capacity the writer needs for length more bytes: its own when they
** fit, else the next one of its growth; -1 when they can never fit. */
int32_t AGBufferWriterGrownCapacity(const AGBufferWriter *writer, int32_t length);

/* Reads count bytes (count > 0) into a new heap block with extra zero
** bytes after them. The block only grows as bytes actually arrive, so a
** length announced by the data never causes a large allocation by
** itself; over a buffer reader a count beyond the remaining bytes fails
** at once. Returns NULL (reader failed) when the bytes cannot be read. */
uint8_t *AGWireReadAlloc(AGReader *reader, int32_t count, int32_t extra);

/* Marks the reader failed. */
static inline void AGWireFail(AGReader *reader) {
    reader->errorState = -1;
}

#endif /* CORVANE_WIRE_INTERNAL_H */
