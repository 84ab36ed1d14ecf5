/*
** The system's own path functions (they differ from the shell library's
** functions of the same names). On Linux '/' is the separator, an absolute
** path plays the part of a drive path, and names compare case-sensitively.
** Destinations are AG_MAX_PATH-byte buffers; a result that would not fit
** is refused (see each function).
*/
#ifndef CORVANE_AGPATH_H
#define CORVANE_AGPATH_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

#define AG_MAX_PATH 260
#define AG_PATH_SEPARATOR '/'

/* destination = directory, a '/' unless the directory is empty or ends in
** one, then fileName. Any NULL argument: destination untouched. A result
** longer than AG_MAX_PATH - 1 leaves destination empty. */
AG_EXPORT char *PathCombine(char *destination, const char *directory, const char *fileName);
/* Appends more to path in place and returns 1. An absolute more first has
** its common leading part with path passed over; a '/' goes between them
** when the unmatched rest of path is not empty, does not end with '/' and
** the appended part does not begin with one. Returns 0 and leaves path
** unchanged when the result would not fit in AG_MAX_PATH bytes. */
AG_EXPORT AGBool PathAppend(char *path, const char *more);
/* Cuts path at its last '/'; 0 when it holds none (or is NULL). */
AG_EXPORT AGBool PathRemoveFileSpec(char *path);
/* The last '.' anywhere in path, or NULL. */
AG_EXPORT char *PathFindExtension(const char *path);
/* Always 1: callers make their own test. */
AG_EXPORT AGBool PathIsURL(const char *text);

AG_END_DECLS

#endif /* CORVANE_AGPATH_H */
