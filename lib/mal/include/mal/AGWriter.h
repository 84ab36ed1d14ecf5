/*
** Byte writer of the wire encoding.
**
** An AGWriter pushes bytes to any sink through a write function. Without
** a write function it is a counting writer: nothing is stored and only
** byteCount grows, which is how a message is sized without building it.
**
** Like AGReader it keeps a sticky failure state: the first failed
** transfer sets errorState to -1 and from then on nothing is written
** until the writer is initialised again.
*/
#ifndef CORVANE_AGWRITER_H
#define CORVANE_AGWRITER_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Accepts up to length bytes from src and returns how many it took;
** 0 or a negative value means failure. */
typedef int32_t (*AGWriteFunc)(void *context, const void *src, int32_t length);

typedef struct AGWriter {
    void *context;         /* handed unchanged to writeFunc */
    AGWriteFunc writeFunc; /* NULL: counting writer */
    int32_t errorState;    /* 0 while good, -1 once a transfer failed */
    int32_t byteCount;     /* bytes accepted since initialisation */
} AGWriter;

AG_EXPORT AGWriter *AGWriterNew(void *context, AGWriteFunc writeFunc);
AG_EXPORT AGWriter *AGWriterInit(AGWriter *writer, void *context, AGWriteFunc writeFunc);
AG_EXPORT void AGWriterFinalize(AGWriter *writer);
AG_EXPORT void AGWriterFree(AGWriter *writer);

/* One byte. Returns 1 after a write through the sink, 0 for a counting
** writer; on failure the sink's result, or -1 when already failed. */
AG_EXPORT int32_t AGWriteInt8(AGWriter *writer, uint8_t value);
/* 2, 3 (low 24 bits) or 4 bytes, most significant first. Return the
** byte count, or -1 on failure. */
AG_EXPORT int32_t AGWriteInt16(AGWriter *writer, uint16_t value);
AG_EXPORT int32_t AGWriteInt24(AGWriter *writer, int32_t value);
AG_EXPORT int32_t AGWriteInt32(AGWriter *writer, int32_t value);
/* 1, 3 or 5 bytes by the compact rule; returns the byte count or -1. */
AG_EXPORT int32_t AGWriteCompactInt(AGWriter *writer, uint32_t value);
/* One byte, 1 for any non-zero value, else 0; returns as AGWriteInt8. */
AG_EXPORT int32_t AGWriteBoolean(AGWriter *writer, AGBool value);
/* count bytes; returns count, or -1 when already failed or the sink
** failed (the writer is then failed). */
AG_EXPORT int32_t AGWriteBytes(AGWriter *writer, const void *src, int32_t count);
/* Counted string: compact length, then the bytes. NULL or a negative
** length writes only a 0 length. Returns the bytes written or -1. */
AG_EXPORT int32_t AGWriteString(AGWriter *writer, const char *string, int32_t length);
/* Terminated string: the characters and the NUL; NULL writes one 0 byte.
** Returns the bytes written, or -1; for NULL the result of AGWriteInt8. */
AG_EXPORT int32_t AGWriteCString(AGWriter *writer, const char *string);

/* Bytes AGWriteCompactInt writes for value: 1, 3 or 5. */
AG_EXPORT int32_t AGCompactIntSize(uint32_t value);

AG_END_DECLS

#endif /* CORVANE_AGWRITER_H */
