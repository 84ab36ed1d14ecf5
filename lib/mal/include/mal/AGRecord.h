/*
** One database record as exchanged in RECORD commands, the Palm record
** platform data (a resource identifier), and the mapping between MAL
** modification codes and Palm record attribute bits.
*/
#ifndef CORVANE_AGRECORD_H
#define CORVANE_AGRECORD_H

#include "mal/AGTypes.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"

AG_BEGIN_DECLS

/* Values of modification. */
#define AG_RECORD_UNMODIFIED 0
#define AG_RECORD_UPDATED    1
#define AG_RECORD_NEW        2
#define AG_RECORD_DELETED    3
/* From a server: a new record whose identifier the handheld assigns
** and the client reports back in NEWIDS. */
#define AG_RECORD_NEW_TEMPORARY_ID 4

/* Palm record attribute bits. */
#define AG_PALM_ATTR_DELETED 0x80
#define AG_PALM_ATTR_DIRTY   0x40

typedef struct AGRecord {
    int32_t recordId;           /* for a resource database, the type */
    int32_t modification;       /* AG_RECORD_... */
    int32_t recordDataLength;
    uint8_t *recordData;        /* NULL when empty */
    int32_t platformDataLength;
    uint8_t *platformData;      /* NULL when empty */
} AGRecord;

/* New/Init take ownership of both blocks. */
AG_EXPORT AGRecord *AGRecordNew(int32_t recordId, int32_t modification,
                                int32_t recordDataLength, uint8_t *recordData,
                                int32_t platformDataLength,
                                uint8_t *platformData);
AG_EXPORT AGRecord *AGRecordInit(AGRecord *record, int32_t recordId,
                                 int32_t modification,
                                 int32_t recordDataLength, uint8_t *recordData,
                                 int32_t platformDataLength,
                                 uint8_t *platformData);
/* Both accept NULL. */
AG_EXPORT void AGRecordFinalize(AGRecord *record);
AG_EXPORT void AGRecordFree(AGRecord *record);

/* Replace a block (ownership taken; the old one released unless it is
** the same pointer). */
AG_EXPORT void AGRecordSetData(AGRecord *record, int32_t length, uint8_t *data);
AG_EXPORT void AGRecordSetPlatformData(AGRecord *record, int32_t length,
                                       uint8_t *data);

AG_EXPORT AGBool AGRecordIsNew(const AGRecord *record);      /* 2 */
AG_EXPORT AGBool AGRecordIsDeleted(const AGRecord *record);  /* 3 */
AG_EXPORT AGBool AGRecordIsUpdated(const AGRecord *record);  /* 1 */
AG_EXPORT AGBool AGRecordIsModified(const AGRecord *record); /* not 0 */

/*
** File form: compact recordId and modification, compact
** recordDataLength and the bytes, compact platformDataLength and the
** bytes. ReadData releases the record's blocks first; 0 or -1 (reader
** failed). WriteData returns 0, or -1 when the writer is failed.
*/
AG_EXPORT int32_t AGRecordReadData(AGRecord *record, AGReader *r);
AG_EXPORT AGRecord *AGRecordNewAndReadData(AGReader *r);
AG_EXPORT int32_t AGRecordWriteData(const AGRecord *record, AGWriter *w);

/* Palm record platform data: one Int16, the resource identifier.
** Read gives 0xFFFF on a failed reader; out may be NULL. */
AG_EXPORT void AGPalmWriteRecordPlatformData(AGWriter *w, uint16_t resourceId);
AG_EXPORT void AGPalmReadRecordPlatformData(AGReader *r, uint16_t *resourceId);

/* 3 -> 0x80; 1 or 2 -> 0x40; anything else -> 0. */
AG_EXPORT uint8_t AGPalmMALModToPilotAttribs(int32_t modification);
/* 0x80 set -> 3; else 0x40 set -> 1; else 0. */
AG_EXPORT int32_t AGPalmPilotAttribsToMALMod(uint8_t attributes);

AG_END_DECLS

#endif /* CORVANE_AGRECORD_H */
