/*
** String duplicates, character search and clock functions.
**
** The character search and time-of-day functions carry the library's
** prefix (AGIndex, AGRindex, AGGetTimeOfDay) so that the C library's own
** index, rindex and gettimeofday stay untouched for every other user in
** the process.
*/
#ifndef CORVANE_AGUTIL_H
#define CORVANE_AGUTIL_H

#include "mal/AGTypes.h"

#include <sys/time.h>

AG_BEGIN_DECLS

struct timezone; /* declared by <sys/time.h> only with the GNU/BSD extensions */

/* A new heap copy of s (release with free), NULL for NULL or no memory.
** Both names are the same operation. */
AG_EXPORT char *AGTStrDup(const char *s);
AG_EXPORT char *AGCStrDup(const char *s);

/* Position of the first occurrence of c in s, -1 if none or s is NULL;
** the terminator is never found. */
AG_EXPORT int32_t AGIndex(const char *s, int c);
/* Position of the last occurrence of c in s, -1 if none or s is NULL. */
AG_EXPORT int32_t AGRindex(const char *s, int c);

/* Current time in whole seconds since 1 January 1970 (UTC). */
AG_EXPORT int64_t AGTime(void);
/* The same with the sub-second part in microseconds, at millisecond
** resolution (a multiple of 1000). Either output may be NULL. */
AG_EXPORT void AGTimeMicro(int64_t *seconds, int32_t *microseconds);
/* Fills tv as AGTimeMicro does and, when tz is not NULL, the local zone's
** standard offset in minutes west of UTC and whether daylight-saving time
** is in effect now. Returns 0. */
AG_EXPORT int32_t AGGetTimeOfDay(struct timeval *tv, struct timezone *tz);

AG_END_DECLS

#endif /* CORVANE_AGUTIL_H */
