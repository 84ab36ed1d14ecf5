/*
** MD5 message digest (RFC 1321): the context operations.
**
** MD5Init, MD5Update and MD5Final have hidden visibility: they link into
** every program and library that contains the sync protocol library, but
** never enter a dynamic symbol table. So they can neither take over
** another library's MD5Init/MD5Update/MD5Final nor be taken over by them,
** whether this library sits in an executable or in the conduit's shared
** object. Callers outside this library that need MD5 across a shared
** object boundary use AGMd5 (AGDigest.h).
*/
#ifndef CORVANE_AGMD5_H
#define CORVANE_AGMD5_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

#define AG_MD5_LOCAL __attribute__((visibility("hidden")))

typedef struct AGMD5Context {
    uint32_t state[4];      /* A, B, C, D */
    uint64_t count;         /* message length in bits */
    uint8_t buffer[64];     /* pending input block */
} AGMD5Context;

AG_MD5_LOCAL void MD5Init(AGMD5Context *context);
AG_MD5_LOCAL void MD5Update(AGMD5Context *context, const uint8_t *input,
                            uint32_t length);
/* Writes the 16-byte digest and wipes the context. */
AG_MD5_LOCAL void MD5Final(uint8_t digest[16], AGMD5Context *context);

AG_END_DECLS

#endif /* CORVANE_AGMD5_H */
