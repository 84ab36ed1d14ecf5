/*
** Database configuration: one handheld database that a server works
** with. It names the database, says which records the client sends for
** it, carries the Palm platform data needed to create the database on
** the handheld, and keeps the record identifier pairs (server id, then
** the id the handheld assigned) not yet reported to the server.
**
** A server record (AGServerConfig.h) owns a list of these; they are
** saved inside the server record's file form.
*/
#ifndef CORVANE_AGDBCONFIG_H
#define CORVANE_AGDBCONFIG_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"

AG_BEGIN_DECLS

/* Values of sendRecordsMode. Any value other than 1 and 2 sends all. */
#define AG_SENDRECORDS_ALL      0
#define AG_SENDRECORDS_MODIFIED 1
#define AG_SENDRECORDS_NONE     2

/* Palm database attribute flag in the platform data: resource database. */
#define AG_PALM_DB_RESOURCE 0x0001

typedef struct AGDBConfig {
    char *dbName;                  /* handheld database name, the key */
    int32_t sendRecordsMode;       /* AG_SENDRECORDS_... */
    AGBool sendRecordPlatformData; /* include record platform data in RECORD */
    int32_t platformDataLength;    /* length of platformData */
    uint8_t *platformData;         /* Palm database platform data, or NULL */
    AGArray *newIds;               /* int32 pairs stored as pointer-sized
                                      values (callback type 0), or NULL */
} AGDBConfig;

/* New/Init take ownership of dbName, platformData and newIds. */
AG_EXPORT AGDBConfig *AGDBConfigNew(char *dbName, int32_t sendRecordsMode,
                                    AGBool sendRecordPlatformData,
                                    int32_t platformDataLength,
                                    uint8_t *platformData, AGArray *newIds);
AG_EXPORT AGDBConfig *AGDBConfigInit(AGDBConfig *config, char *dbName,
                                     int32_t sendRecordsMode,
                                     AGBool sendRecordPlatformData,
                                     int32_t platformDataLength,
                                     uint8_t *platformData, AGArray *newIds);
/* Both accept NULL. */
AG_EXPORT void AGDBConfigFinalize(AGDBConfig *config);
AG_EXPORT void AGDBConfigFree(AGDBConfig *config);

/* Deep copy into dst, which is zeroed or initialised: what it held is
** released first. Returns dst. */
AG_EXPORT AGDBConfig *AGDBConfigCopy(AGDBConfig *dst, const AGDBConfig *src);
/* New deep copy; NULL for a NULL source or when memory runs out. */
AG_EXPORT AGDBConfig *AGDBConfigDup(const AGDBConfig *src);

/* Setters take ownership and release the previous value unless it is
** the same pointer. */
AG_EXPORT void AGDBConfigSetDBName(AGDBConfig *config, char *dbName);
AG_EXPORT void AGDBConfigSetPlatformData(AGDBConfig *config, int32_t length,
                                         uint8_t *data);
AG_EXPORT void AGDBConfigSetNewIds(AGDBConfig *config, AGArray *newIds);
/* Appends the pair (serverId, deviceId), creating newIds when needed. */
AG_EXPORT void AGDBConfigAppendNewId(AGDBConfig *config, int32_t serverId,
                                     int32_t deviceId);

/*
** File form: terminated dbName; compact sendRecordsMode; Boolean
** sendRecordPlatformData; compact platformDataLength and the bytes;
** compact count of newIds values and that many Int32.
** ReadData releases what the record held (zeroed or initialised),
** then reads; it returns 0, or -1 when the reader failed (the record
** then holds failure values).
** WriteData returns 0, or -1 when the writer is failed.
*/
AG_EXPORT int32_t AGDBConfigReadData(AGDBConfig *config, AGReader *r);
AG_EXPORT AGDBConfig *AGDBConfigNewAndReadData(AGReader *r);
AG_EXPORT int32_t AGDBConfigWriteData(const AGDBConfig *config, AGWriter *w);

/* Three-way merge; the device side wins conflicts. Any argument may be
** NULL (treated as an empty configuration). Returns a new record. */
AG_EXPORT AGDBConfig *AGDBConfigSynchronize(const AGDBConfig *agreed,
                                            const AGDBConfig *device,
                                            const AGDBConfig *desktop);

/* Palm database platform data: three compact integers, creator, type
** and attribute flags. Read gives 0xFFFFFFFF values on a failed reader;
** any out pointer may be NULL. */
AG_EXPORT void AGPalmWriteDBConfigPlatformData(AGWriter *w, uint32_t creator,
                                               uint32_t type, uint32_t flags);
AG_EXPORT void AGPalmReadDBConfigPlatformData(AGReader *r, uint32_t *creator,
                                              uint32_t *type, uint32_t *flags);

AG_END_DECLS

#endif /* CORVANE_AGDBCONFIG_H */
