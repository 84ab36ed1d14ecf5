/*
** CorvaneLink's string table: every numbered text of the program, looked up
** by its number. The texts are the program's own and are used as they
** stand (8-bit, with the "\r\n" line breaks and "&" mnemonics they carry).
** Texts that end in a value filled in at run time (the help-site address)
** are completed here, so callers never build them by hand.
*/
#ifndef CORVANE_LINKTOOL_LINKSTRINGS_H
#define CORVANE_LINKTOOL_LINKSTRINGS_H

#include <stdint.h>

#ifdef __cplusplus
#include <QString>

extern "C" {
#endif

/* The text of string id, or NULL when the table has no such string. The
** pointer stays valid for the life of the process. */
const char *LinkString(int32_t id);

#ifdef __cplusplus
}

/* The text of string id as a QString (Latin-1, as the 8-bit texts are), or
** an empty string when there is none. */
QString linkString(int32_t id);
#endif

#endif /* CORVANE_LINKTOOL_LINKSTRINGS_H */
