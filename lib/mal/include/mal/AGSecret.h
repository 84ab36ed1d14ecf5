/*
** Memory for secrets: clear and Base64 passwords, proxy credentials and
** the request pieces that carry them.
**
** A block from AGSecretAlloc lies in guarded memory (libsodium's
** sodium_malloc: guard pages, marked MADV_DONTDUMP so that core dumps
** leave it out, and locked in RAM while RLIMIT_MEMLOCK allows; a block
** that cannot be locked is still left out of dumps). Blocks of 64 KiB and
** more are mapped on their own, left out of dumps, and not locked, so a
** large request never uses up the lock limit. When guarded memory cannot
** be had at all (libsodium fails to start, mappings run out) the block
** comes from malloc: an allocation a HotSync needs never fails for want
** of guarded memory.
**
** AGSecretFree takes any pointer: a guarded block, a block from malloc
** (strdup, AGBase64Encode, a caller's own copy) or NULL. It wipes the
** whole block before it releases it. So record fields that hold secrets
** may be set by callers with strdup as before, and are always released
** through AGSecretFree.
*/
#ifndef CORVANE_AGSECRET_H
#define CORVANE_AGSECRET_H

#include "mal/AGTypes.h"

#include <stddef.h>

AG_BEGIN_DECLS

/* size bytes (at least 1), zeroed; NULL only when memory runs out. */
AG_EXPORT void *AGSecretAlloc(size_t size);
/* A copy of text in secret memory; NULL for NULL or when memory runs out. */
AG_EXPORT char *AGSecretDup(const char *text);
/* Wipes and releases any block from AGSecretAlloc or malloc; NULL is fine. */
AG_EXPORT void AGSecretFree(void *block);
/* 1 when block (a pointer returned by AGSecretAlloc) lies in memory left
** out of core dumps, else 0. */
AG_EXPORT AGBool AGSecretIsGuarded(const void *block);
/* Replaces *field by a secret copy of its text and wipes the old one
** (a field a caller filled with strdup, or a decoder's result). On
** failure the field is left as it was. */
AG_EXPORT void AGSecretAdopt(char **field);

AG_END_DECLS

#endif /* CORVANE_AGSECRET_H */
