/*
** Byte reader of the wire encoding.
**
** An AGReader pulls bytes from any source through a read function and
** decodes the encoding shared by the MAL protocol and the configuration
** files: big-endian Int8/16/24/32, the Boolean byte, the compact integer
** (1, 3 or 5 bytes), counted strings and NUL-terminated strings.
**
** The reader keeps a sticky failure state instead of returning an error
** from every call: the first failed transfer sets errorState to -1 and
** every later read returns its failure value (0xFF, 0xFFFF, -1, FALSE or
** NULL) without asking the source again, until the reader is initialised
** anew. Callers decode a whole record and test errorState afterwards.
*/
#ifndef CORVANE_AGREADER_H
#define CORVANE_AGREADER_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Delivers up to length bytes into dst and returns how many it
** delivered; 0 or a negative value means the source failed or ran dry. */
typedef int32_t (*AGReadFunc)(void *context, void *dst, int32_t length);

typedef struct AGReader {
    void *context; /* handed unchanged to readFunc */
    AGReadFunc readFunc;
    int32_t errorState; /* 0 while good, -1 once a transfer failed */
} AGReader;

AG_EXPORT AGReader *AGReaderNew(void *context, AGReadFunc readFunc);
AG_EXPORT AGReader *AGReaderInit(AGReader *reader, void *context, AGReadFunc readFunc);
AG_EXPORT void AGReaderFinalize(AGReader *reader);
AG_EXPORT void AGReaderFree(AGReader *reader);

/* Integers, most significant byte first. Failure values: 0xFF, 0xFFFF,
** -1, -1, -1. A stored all-ones value looks the same; test errorState
** when the difference matters. */
AG_EXPORT uint8_t AGReadInt8(AGReader *reader);
AG_EXPORT uint16_t AGReadInt16(AGReader *reader);
AG_EXPORT int32_t AGReadInt24(AGReader *reader);
AG_EXPORT int32_t AGReadInt32(AGReader *reader);
AG_EXPORT int32_t AGReadCompactInt(AGReader *reader);

/* TRUE for bytes 1..127, FALSE for 0 and 128..254; the byte 255 fails
** the reader and reads as FALSE. */
AG_EXPORT AGBool AGReadBoolean(AGReader *reader);

/* Reads exactly count bytes into dst: returns count, or -1 when the
** reader was failed or the source failed part-way (reader then failed). */
AG_EXPORT int32_t AGReadBytes(AGReader *reader, void *dst, int32_t count);
/* Discards count bytes: 0, or -1 on failure. */
AG_EXPORT int32_t AGSkipBytes(AGReader *reader, int32_t count);

/* Counted string (compact length, bytes): a new NUL-terminated copy the
** caller frees, or NULL for length 0 or on failure. */
AG_EXPORT char *AGReadString(AGReader *reader);
/* 0 after discarding a counted string, -1 on failure. */
AG_EXPORT int32_t AGSkipString(AGReader *reader);
/* Terminated string: a new copy (the caller frees), NULL for a leading
** NUL or on failure. */
AG_EXPORT char *AGReadCString(AGReader *reader);
/* 0 after discarding bytes up to and including the next NUL, -1 on
** failure. */
AG_EXPORT int32_t AGSkipCString(AGReader *reader);

/* Decodes a compact integer already in memory; the caller guarantees
** AGCompactIntSizeFromLeadByte(bytes[0]) bytes are there. */
AG_EXPORT int32_t AGConvertToCompactInt(const uint8_t *bytes);
/* Encoded size of a compact integer from its first byte: 1, 3 or 5. */
AG_EXPORT int32_t AGCompactIntSizeFromLeadByte(uint8_t leadByte);

AG_END_DECLS

#endif /* CORVANE_AGREADER_H */
