/*
** Helpers shared by the configuration records (server, user, database,
** device, record and location configurations): bounded block reads,
** duplicates, and the protected form of saved passwords.
**
** Damaged files may announce lengths and counts far beyond what they
** hold. Blocks are therefore allocated only as their bytes arrive, and
** list readers stop at the first failed read; nothing here allocates
** from an announced size before the data is there.
*/
#ifndef CORVANE_RECORDS_INTERNAL_H
#define CORVANE_RECORDS_INTERNAL_H

#include "mal/AGBufferReader.h"
#include "mal/AGReader.h"
#include "mal/AGSecret.h"
#include "mal/AGUtil.h"
#include "mal/AGWriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corvane_records {

inline bool failed(const AGReader *r) { return r->errorState != 0; }
inline void fail(AGReader *r) { r->errorState = -1; }
inline int32_t writerResult(const AGWriter *w) { return w->errorState ? -1 : 0; }

inline char *dup(const char *s) { return s ? AGTStrDup(s) : nullptr; }

inline uint8_t *dupBytes(const uint8_t *data, int32_t length)
{
    if (!data || length <= 0)
        return nullptr;
    uint8_t *out = static_cast<uint8_t *>(malloc(size_t(length)));
    if (out)
        memcpy(out, data, size_t(length));
    return out;
}

/* Overwrites a secret before it is released; takes secret memory and
** malloc blocks alike. */
inline void wipeFree(char *secret) { AGSecretFree(secret); }

/*
** Reads a block of length bytes. A length of 0 or less announces no
** bytes and gives NULL, the reader going on with the next field. From a
** memory reader the length is checked against what remains; from any
** other source the block grows as the bytes arrive, so an announced
** length never turns into an allocation of its own.
*/
inline uint8_t *readBlock(AGReader *r, int32_t length)
{
    if (length <= 0 || failed(r))
        return nullptr;
    if (AGBufferReader *b = AGBufferReaderFromReader(r)) {
        if (AGBufferReaderRemaining(b) < length) {
            fail(r);
            return nullptr;
        }
        uint8_t *out = static_cast<uint8_t *>(malloc(size_t(length)));
        if (!out) {
            fail(r);
            return nullptr;
        }
        if (AGReadBytes(r, out, length) != length) {
            free(out);
            return nullptr;
        }
        return out;
    }
    /* The buffer doubles from 64 KiB, so it never exceeds twice the
    ** bytes that actually arrived. */
    int32_t have = 0;
    uint8_t *out = nullptr;
    while (have < length) {
        int32_t want = have < 64 * 1024 ? 64 * 1024 : have;
        int32_t step = length - have < want ? length - have : want;
        int32_t capacity = have + step;
        uint8_t *grown = static_cast<uint8_t *>(realloc(out, size_t(capacity)));
        if (!grown || AGReadBytes(r, grown + have, step) != step) {
            free(grown ? grown : out);
            fail(r);
            return nullptr;
        }
        out = grown;
        have += step;
    }
    return out;
}

/*
** Saved passwords. protectForFile gives the text to store for a clear
** value: its protected form, or NULL when it cannot be protected (the
** password is then left out of the file rather than stored in clear).
** openFromFile turns a stored text back into the clear value: a
** protected text is opened (NULL when it cannot be), any other text is
** taken as saved by an older version, in clear.
*/
char *protectForFile(const char *clear);
char *openFromFile(char *stored);

} // namespace corvane_records

#endif /* CORVANE_RECORDS_INTERNAL_H */
