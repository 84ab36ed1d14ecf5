/*
** AGWriter that appends to a growable heap buffer.
**
** The buffer grows by at least 50 bytes at a time and never shrinks;
** AGBufferWriterReset only sets size back to 0, so a writer reused for a
** whole synchronisation keeps its largest buffer. The writer owns data
** until finalisation or until AGBufferWriterRemoveBuffer hands it over.
*/
#ifndef CORVANE_AGBUFFERWRITER_H
#define CORVANE_AGBUFFERWRITER_H

#include "mal/AGTypes.h"
#include "mal/AGWriter.h"

AG_BEGIN_DECLS

typedef struct AGBufferWriter {
    AGWriter writer;  /* context is the buffer writer itself */
    uint8_t *data;    /* heap buffer, owned */
    int32_t size;     /* bytes written so far */
    int32_t capacity; /* allocated length of data */
} AGBufferWriter;

/* NULL when memory runs out. A negative capacity counts as 0. */
AG_EXPORT AGBufferWriter *AGBufferWriterNew(int32_t initialCapacity);
AG_EXPORT AGBufferWriter *AGBufferWriterInit(AGBufferWriter *writer, int32_t initialCapacity);
/* The write function (context = the buffer writer): appends, growing
** first when needed. Returns length, or -1 when growing fails. */
AG_EXPORT int32_t AGBufferWriterWrite(void *writer, const void *src, int32_t length);
AG_EXPORT uint8_t *AGBufferWriterGetBuffer(AGBufferWriter *writer);
AG_EXPORT int32_t AGBufferWriterGetBufferSize(AGBufferWriter *writer);
/* size = 0; data, capacity and the failure state are kept. */
AG_EXPORT void AGBufferWriterReset(AGBufferWriter *writer);
/* Returns data and forgets it (size and capacity 0); the caller frees
** it with free(). */
AG_EXPORT uint8_t *AGBufferWriterRemoveBuffer(AGBufferWriter *writer);
AG_EXPORT void AGBufferWriterFinalize(AGBufferWriter *writer);
AG_EXPORT void AGBufferWriterFree(AGBufferWriter *writer);

AG_END_DECLS

#endif /* CORVANE_AGBUFFERWRITER_H */
