/*
** Helpers shared by the files of the browser proxy detection.
*/
#ifndef CORVANE_BROWSER_INTERNAL_H
#define CORVANE_BROWSER_INTERNAL_H

#include "mal/AGLocationConfig.h"

#include <cstddef>

namespace browserproxy {

/* Replaces *field with a fresh copy of value (NULL clears it). */
void replaceString(char **field, const char *value);
/* Frees every exclusion and the list, leaving the field absent. */
void clearExceptions(AGLocationConfig *config);
/* The directory of the current profile of a Mozilla-family browser, from
** the profiles.ini files below $HOME; false when none fits in size bytes. */
bool findMozillaProfileDirectory(char *buffer, size_t size);

} // namespace browserproxy

#endif /* CORVANE_BROWSER_INTERNAL_H */
