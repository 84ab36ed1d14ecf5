/*
** Test seam of the nsreg.dat reader: the function that opens the file, so
** a test can hand in a stream whose reads fail.
*/
#ifndef CORVANE_NETSCAPE_REGISTRY_TESTING_H
#define CORVANE_NETSCAPE_REGISTRY_TESTING_H

#include <cstdio>

namespace nsregtest {

using OpenFunction = FILE *(*)(const char *path, const char *mode);
/* NULL restores the usual opener. */
void setOpenFunction(OpenFunction function);

} // namespace nsregtest

#endif /* CORVANE_NETSCAPE_REGISTRY_TESTING_H */
