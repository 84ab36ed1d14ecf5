/*
** 16-byte digests: MD5 of a block, the challenge digest of a text and
** two digests, and the null-digest helpers.
*/
#include "mal/AGDigest.h"
#include "mal/AGMD5.h"

#include <string.h>

static const uint8_t kNullDigest[AG_DIGEST_SIZE] = {0};

void AGMd5(const uint8_t *data, int32_t length, uint8_t *out)
{
    if (!out)
        return;
    AGMD5Context ctx;
    MD5Init(&ctx);
    if (data && length > 0)
        MD5Update(&ctx, data, static_cast<uint32_t>(length));
    MD5Final(out, &ctx);
}

void AGDigest(const char *text, const uint8_t *digest1, const uint8_t *digest2, uint8_t *out)
{
    if (!out)
        return;
    AGMD5Context ctx;
    MD5Init(&ctx);
    if (text) {
        /* Fed in pieces so that texts of any length are digested whole. */
        size_t n = strlen(text);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
        while (n > 0) {
            uint32_t piece = n > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(n);
            MD5Update(&ctx, p, piece);
            p += piece;
            n -= piece;
        }
    }
    MD5Update(&ctx, digest1 ? digest1 : kNullDigest, AG_DIGEST_SIZE);
    MD5Update(&ctx, digest2 ? digest2 : kNullDigest, AG_DIGEST_SIZE);
    MD5Final(out, &ctx);
}

AGBool AGDigestCompare(const uint8_t *a, const uint8_t *b)
{
    return memcmp(a ? a : kNullDigest, b ? b : kNullDigest, AG_DIGEST_SIZE) == 0 ? TRUE : FALSE;
}

AGBool AGDigestNull(const uint8_t *d)
{
    return AGDigestCompare(d, kNullDigest);
}

void AGDigestSetToNull(uint8_t *d)
{
    if (d)
        memset(d, 0, AG_DIGEST_SIZE);
}
