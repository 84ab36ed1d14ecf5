/*
** Opening files that outside hands may have replaced.
**
** A configuration, list or database file can be swapped for a FIFO, a
** device such as /dev/zero or a directory. A plain open() of a FIFO waits
** for a writer forever and a read of /dev/zero never ends, so every reader
** of such a file opens it here: without blocking, then only when it is a
** regular file, and only up to a size limit.
*/
#ifndef CORVANE_REGULARFILE_H
#define CORVANE_REGULARFILE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path with flags (O_CREAT is not allowed) plus close-on-exec,
** never blocking. Returns a blocking descriptor of a regular file of at
** most maxSize bytes (maxSize < 0: any size), or -1 with errno: EISDIR for
** a directory, EINVAL for any other kind of file (FIFO, device, socket),
** EFBIG when larger than maxSize, else that of open(). */
int RegularFileOpen(const char *path, int flags, int64_t maxSize);

/* Reads a whole regular file of at most maxSize bytes into a new malloc'd
** buffer (*data never NULL on success, NUL-terminated beyond *length).
** Returns 0, or -1 with errno as for RegularFileOpen. */
int RegularFileReadAll(const char *path, int64_t maxSize, char **data, int64_t *length);

/* RegularFileOpen(path, O_RDONLY, maxSize) as a stdio stream ("rb"), or
** NULL with errno. */
FILE *RegularFileOpenStream(const char *path, int64_t maxSize);

/* A short text for the errno values above ("is not a regular file",
** "is larger than the limit", or strerror). */
const char *RegularFileErrorText(int error);

/* 1 when path exists and is not a regular file (stat follows links). */
int RegularFileIsSpecial(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_REGULARFILE_H */
