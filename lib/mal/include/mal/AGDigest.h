/*
** 16-byte digests built on MD5. The null digest (16 zero bytes) stands
** for "no digest" everywhere: no password digest, no nonce.
** A digest argument that is NULL is treated as the null digest.
*/
#ifndef CORVANE_AGDIGEST_H
#define CORVANE_AGDIGEST_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

#define AG_DIGEST_SIZE 16

/* MD5 of length bytes of data into out[16]. */
AG_EXPORT void AGMd5(const uint8_t *data, int32_t length, uint8_t *out);
/* MD5 of the text's characters (no terminator), then the 16 bytes of
** digest1, then the 16 bytes of digest2, into out[16]. An absent text
** counts as empty. */
AG_EXPORT void AGDigest(const char *text, const uint8_t *digest1,
                        const uint8_t *digest2, uint8_t *out);
/* 1 when the 16 bytes are equal, else 0. */
AG_EXPORT AGBool AGDigestCompare(const uint8_t *a, const uint8_t *b);
/* 1 when all 16 bytes are zero (or d is NULL), else 0. */
AG_EXPORT AGBool AGDigestNull(const uint8_t *d);
AG_EXPORT void AGDigestSetToNull(uint8_t *d);

AG_END_DECLS

#endif /* CORVANE_AGDIGEST_H */
