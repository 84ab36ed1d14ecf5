/*
** String duplicates, character search and the clock.
**
** AGIndex, AGRindex and AGGetTimeOfDay are the library's own versions of
** index, rindex and gettimeofday; the C library's functions of those
** names are left alone.
*/
#include "mal/AGUtil.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

char *AGTStrDup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy)
        memcpy(copy, s, n);
    return copy;
}

char *AGCStrDup(const char *s)
{
    return AGTStrDup(s);
}

int32_t AGIndex(const char *s, int c)
{
    if (!s)
        return -1;
    char ch = static_cast<char>(c);
    if (ch == '\0')
        return -1;
    for (size_t i = 0; s[i]; ++i)
        if (s[i] == ch)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t AGRindex(const char *s, int c)
{
    if (!s)
        return -1;
    char ch = static_cast<char>(c);
    if (ch == '\0')
        return -1;
    for (size_t i = strlen(s); i > 0; --i)
        if (s[i - 1] == ch)
            return static_cast<int32_t>(i - 1);
    return -1;
}

int64_t AGTime(void)
{
    return static_cast<int64_t>(time(nullptr));
}

void AGTimeMicro(int64_t *seconds, int32_t *microseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (seconds)
        *seconds = static_cast<int64_t>(ts.tv_sec);
    if (microseconds)
        *microseconds = static_cast<int32_t>(ts.tv_nsec / 1000000) * 1000;
}

int32_t AGGetTimeOfDay(struct timeval *tv, struct timezone *tz)
{
    int64_t sec = 0;
    int32_t usec = 0;
    AGTimeMicro(&sec, &usec);
    if (tv) {
        tv->tv_sec = static_cast<time_t>(sec);
        tv->tv_usec = usec;
    }
    if (tz) {
        time_t now = static_cast<time_t>(sec);
        struct tm local;
        memset(&local, 0, sizeof local);
        tzset();
        localtime_r(&now, &local);
        int dst = local.tm_isdst > 0 ? 1 : 0;
        /* ::timezone is the standard-time offset in seconds west of UTC. */
        tz->tz_minuteswest = static_cast<int>(::timezone / 60);
        tz->tz_dsttime = dst;
    }
    return 0;
}
