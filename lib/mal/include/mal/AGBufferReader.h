/*
** AGReader over a block of memory.
**
** The buffer reader knows the length of its data: a read, skip or peek
** past the end fails the reader (errorState -1, the read returns its
** failure value) and never touches memory outside [data, data+length).
** The reading operations of AGReader work on it unchanged: pass
** &bufferReader->reader (or cast, the AGReader comes first).
**
** AGBufferReaderInitSlice gives a reader over exactly the next n bytes
** of another one; command bodies are decoded through such a slice so a
** length inside a body can never reach the bytes of the next command.
*/
#ifndef CORVANE_AGBUFFERREADER_H
#define CORVANE_AGBUFFERREADER_H

#include "mal/AGReader.h"
#include "mal/AGTypes.h"

AG_BEGIN_DECLS

typedef struct AGBufferReader {
    AGReader reader;     /* context is the buffer reader itself */
    const uint8_t *data; /* not owned, never freed by the reader */
    int32_t position;    /* offset of the next byte to read */
    int32_t length;      /* bytes available at data */
} AGBufferReader;

/* NULL data or a negative length give a reader over no bytes. */
AG_EXPORT AGBufferReader *AGBufferReaderNew(const uint8_t *data, int32_t length);
AG_EXPORT AGBufferReader *AGBufferReaderInit(AGBufferReader *reader, const uint8_t *data,
                                             int32_t length);
AG_EXPORT void AGBufferReaderFinalize(AGBufferReader *reader);
AG_EXPORT void AGBufferReaderFree(AGBufferReader *reader);

/* The read function (context = the buffer reader): copies length bytes
** at position and advances. Returns length; when fewer than length
** bytes remain it copies nothing, fails the reader and returns -1. */
AG_EXPORT int32_t AGBufferReaderRead(void *reader, void *dst, int32_t length);
/* Address of the byte at position (data + position; equals the end of
** the data when everything was read). NULL for a reader without data. */
AG_EXPORT const uint8_t *AGBufferReaderPeek(AGBufferReader *reader);
/* Advances position by length; past the end (or a negative length)
** fails the reader and leaves position at the end. Returns the reader. */
AG_EXPORT AGBufferReader *AGBufferReaderSkipBytes(AGBufferReader *reader, int32_t length);
/* Advances past the next NUL; no NUL before the end fails the reader.
** Nothing happens when data is NULL. */
AG_EXPORT void AGBufferReaderSkipCString(AGBufferReader *reader);
/* Copies length bytes in place when dst is given and always advances by
** length; returns length, or -1 (reader failed) past the end. */
AG_EXPORT int32_t AGReadProtectedBytes(AGBufferReader *reader, uint8_t *dst, int32_t length);
/* At position: a NUL (or NULL data) advances by one and gives NULL;
** otherwise a new copy of the string (the caller frees) and position
** moves past its NUL. An unterminated string fails the reader, NULL. */
AG_EXPORT char *AGReadProtectedCString(AGBufferReader *reader);

/* Bytes left between position and the end (0 when failed). */
AG_EXPORT int32_t AGBufferReaderRemaining(const AGBufferReader *reader);
/* The buffer reader behind an AGReader, or NULL when the reader reads
** through another function. */
AG_EXPORT AGBufferReader *AGBufferReaderFromReader(AGReader *reader);
/* Makes slice a buffer reader over the next length bytes of parent and
** advances parent past them. When parent is failed, length is negative
** or fewer bytes remain, parent and slice are both failed (slice over no
** bytes). Returns slice. */
AG_EXPORT AGBufferReader *AGBufferReaderInitSlice(AGBufferReader *slice, AGBufferReader *parent,
                                                  int32_t length);

AG_END_DECLS

#endif /* CORVANE_AGBUFFERREADER_H */
