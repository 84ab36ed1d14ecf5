/*
** Basic types and linkage macros shared by every header of the sync
** protocol and desktop libraries. The libraries keep a C interface:
** plain structures, free functions, C linkage.
*/
#ifndef CORVANE_AGTYPES_H
#define CORVANE_AGTYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define AG_BEGIN_DECLS extern "C" {
#define AG_END_DECLS }
#else
#define AG_BEGIN_DECLS
#define AG_END_DECLS
#endif

/* Every AG operation is exported by the programs that contain it. */
#define AG_EXPORT __attribute__((visibility("default")))

typedef int32_t AGBool;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif /* CORVANE_AGTYPES_H */
