/*
** Base64 (RFC 4648 standard alphabet) for passwords kept in records and
** for HTTP Basic credentials.
**
** Encoding pads the last group with '=' and writes no line breaks.
** Decoding skips every character outside the alphabet except '=', and
** stops at the first '='; a partial last group yields the whole bytes it
** holds.
*/
#ifndef CORVANE_AGBASE64_H
#define CORVANE_AGBASE64_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* A new NUL-terminated encoding of length bytes of data. A length of 0
** means data is a NUL-terminated text whose own length is used (so an
** empty block gives ""). NULL for absent data, a negative length or no
** memory. Release with AGBase64EncodedBufferFree (or free). */
AG_EXPORT char *AGBase64Encode(const uint8_t *data, int32_t length);
AG_EXPORT void AGBase64EncodedBufferFree(char *text);

/* A new buffer of the decoded bytes followed by a NUL; the byte count
** (without the NUL) goes to *outLength when outLength is not NULL.
** NULL (and *outLength 0) for an absent text or no memory.
** Release with free(). */
AG_EXPORT uint8_t *AGBase64Decode(const char *text, int32_t *outLength);

AG_END_DECLS

#endif /* CORVANE_AGBASE64_H */
