/*
** Exclusive, crash-safe opens of configuration files: the one way the
** programs open a file they share with each other.
**
** An open takes a non-blocking exclusive lock that every other open of the
** same file fails against at once, in this process and in others, until the
** handle is closed. The lock lives on a companion file "<path>.lock" in the
** same directory (never removed), so that it stays stable while the file
** itself is replaced.
**
** Writes never touch the file in place. They go to "<path>.new" in the same
** directory, which a commit flushes to disk and renames over the file; a
** crash or kill at any moment therefore leaves either the old or the new
** content, never a torn one. The handle keeps a position as a Windows file
** handle would: after reading n bytes, a write continues at n (the bytes
** before it are kept), and a commit truncates the file at the position.
*/
#ifndef CORVANE_EXCLUSIVEFILE_H
#define CORVANE_EXCLUSIVEFILE_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Open modes. */
#define EXCLUSIVE_READ 1          /* read; the file must exist */
#define EXCLUSIVE_UPDATE 2        /* read and write; the file must exist */
#define EXCLUSIVE_UPDATE_CREATE 3 /* read and write; a missing file is created empty */
#define EXCLUSIVE_WRITE 4         /* write; the content starts empty (create or truncate) */
/* Added to a mode: wait for the lock instead of failing at once. */
#define EXCLUSIVE_WAIT 0x100

typedef struct ExclusiveFile ExclusiveFile;

/* Opens path; NULL when the path is empty, the file is held by another
** open, or the file cannot be opened in that mode (errno tells which;
** EWOULDBLOCK for a held file). */
AG_EXPORT ExclusiveFile *ExclusiveFileOpen(const char *path, int32_t mode);

/* Reads up to count bytes at the position; returns the number read, 0 at
** the end or on error. */
AG_EXPORT int32_t ExclusiveFileRead(ExclusiveFile *file, void *buffer, int32_t count);

/* Writes count bytes at the position (update and write modes); returns
** count, or -1 on failure (the handle then commits nothing). */
AG_EXPORT int32_t ExclusiveFileWrite(ExclusiveFile *file, const void *data, int32_t count);

/* Moves the position to the start. Returns 0. */
AG_EXPORT int32_t ExclusiveFileRewind(ExclusiveFile *file);

/* The current position. */
AG_EXPORT int64_t ExclusiveFilePosition(ExclusiveFile *file);

/* Size of the file's content as it was opened (0 for a write handle). */
AG_EXPORT int64_t ExclusiveFileSize(ExclusiveFile *file);

/* Truncates the content at the position, replaces the file with it
** crash-safely (unless nothing changed), and closes the handle. Returns 0
** on success, -1 when the new content could not be stored (the old file is
** then left as it was). For a read handle it only closes. NULL is
** accepted (returns -1). */
AG_EXPORT int32_t ExclusiveFileCommit(ExclusiveFile *file);

/* Closes the handle, dropping any uncommitted change. NULL is accepted. */
AG_EXPORT void ExclusiveFileClose(ExclusiveFile *file);

/* Replaces the whole file with data (open in EXCLUSIVE_WRITE | flags,
** write, commit). Returns 0 or -1. */
AG_EXPORT int32_t ExclusiveFileReplace(const char *path, const void *data, int64_t length, int32_t flags);

/* Replaces the whole file with data crash-safely but without the lock
** (a unique temporary name, flush, rename), for files that are installed
** rather than shared, such as a copied library; the new file gets mode.
** Returns 0 or -1. */
AG_EXPORT int32_t AtomicFileReplace(const char *path, const void *data, int64_t length, uint32_t mode);

/* Reads the whole file (EXCLUSIVE_READ | flags) into a new buffer of at
** most maxLength bytes; a longer file fails. *data is malloc'd (never NULL
** on success, even for an empty file). Returns 0 or -1. */
AG_EXPORT int32_t ExclusiveFileReadAll(const char *path, int64_t maxLength, uint8_t **data,
                                       int64_t *length, int32_t flags);

AG_END_DECLS

#endif /* CORVANE_EXCLUSIVEFILE_H */
