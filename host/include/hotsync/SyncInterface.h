/*
** The HotSync sync interface that `hotsync` offers to conduits: conduit
** registration, the handheld's system and card information, and the
** database and record calls on the handheld that is being synchronised.
**
** A conduit links against libcorvane_synchost.so. The host program links
** the same library, so when it loads a conduit every call below reaches the
** host session of that process (see HotSyncHost.h). Called in a process
** without a session, every call returns HOTSYNC_ERR_NO_SESSION.
**
** Record structures are byte-packed, fields in host byte order. Creator and
** type codes are 32-bit values whose big-endian bytes are the four
** characters ('MEMO' is 0x4D454D4F). Every call returns HOTSYNC_OK (0) or
** one of the HOTSYNC_ERR_ codes; a call never crashes on a bad argument.
**
** The calls stand for the Palm sync library's ordinals:
**
**   22 HotSyncRegisterConduit          31 HotSyncResetModifiedFlags
**   23 HotSyncUnregisterConduit        32 HotSyncWriteRecord
**   26 HotSyncOpenDatabase             33 HotSyncDeleteRecord
**   27 HotSyncCreateDatabase           36 HotSyncReadRecordByIndex
**   28 HotSyncCloseDatabase            37 HotSyncReadNextModifiedRecord
**   29 HotSyncDeleteDatabase           40 HotSyncPurgeDeletedRecords
**   43 HotSyncWriteResourceRecord
**   HotSyncReadSystemInfo, HotSyncReadSingleCardInfo (by name)
*/
#ifndef CORVANE_HOTSYNC_SYNCINTERFACE_H
#define CORVANE_HOTSYNC_SYNCINTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HOTSYNC_BEGIN_DECLS extern "C" {
#define HOTSYNC_END_DECLS }
#else
#define HOTSYNC_BEGIN_DECLS
#define HOTSYNC_END_DECLS
#endif

#define HOTSYNC_API __attribute__((visibility("default")))

HOTSYNC_BEGIN_DECLS

/* Result codes. */
#define HOTSYNC_OK 0
#define HOTSYNC_ERR_FAILED 0x4002        /* an unexpected failure (I/O, memory) */
#define HOTSYNC_ERR_NOT_FOUND 0x4003     /* no such database, record, or no next record */
#define HOTSYNC_ERR_TOO_MANY_OPEN 0x4004 /* every database handle is in use */
#define HOTSYNC_ERR_DB_OPEN 0x4005       /* the database is open (delete, create) */
#define HOTSYNC_ERR_EXISTS 0x4006        /* create: a database of that name exists */
#define HOTSYNC_ERR_BAD_HANDLE 0x4007    /* no database is open under that handle */
#define HOTSYNC_ERR_NO_SESSION 0x4008    /* no host session in this process */
#define HOTSYNC_ERR_NOT_REGISTERED 0x4009 /* database call before the conduit registered */
#define HOTSYNC_ERR_BAD_ARGUMENT 0x400A  /* NULL, bad name, card other than 0, id > 24 bits */
#define HOTSYNC_ERR_TOO_BIG 0x400B       /* record larger than the buffer or than 65535 bytes */
#define HOTSYNC_ERR_WRONG_KIND 0x400C    /* record call on a resource database or the reverse */
#define HOTSYNC_ERR_READ_ONLY 0x400D     /* write through a handle opened without write mode */
#define HOTSYNC_ERR_FULL 0x400E          /* the database holds 65535 records already */
#define HOTSYNC_ERR_DAMAGED 0x400F       /* the database file is not a valid Palm database */
#define HOTSYNC_ERR_BUSY 0x4010          /* the handheld is held by another session */

/* Card numbers: the handheld has one card, 0. */
#define HOTSYNC_CARD_MAIN 0

/* Open modes (combine). */
#define HOTSYNC_MODE_READ 0x80
#define HOTSYNC_MODE_WRITE 0x40
#define HOTSYNC_MODE_EXCLUSIVE 0x20
#define HOTSYNC_MODE_SECRET 0x10
#define HOTSYNC_MODE_READ_WRITE 0xC0

/* Record attribute bits (the `attributes` field; the low four bits of a
** record's attribute byte are its category, kept in `category`). */
#define HOTSYNC_RECORD_DELETED 0x80
#define HOTSYNC_RECORD_DIRTY 0x40
#define HOTSYNC_RECORD_BUSY 0x20
#define HOTSYNC_RECORD_SECRET 0x10

/* Database flags (create-database `flags`, the Palm header attributes). */
#define HOTSYNC_DB_RESOURCE 0x0001
#define HOTSYNC_DB_READ_ONLY 0x0002
#define HOTSYNC_DB_APPINFO_DIRTY 0x0004
#define HOTSYNC_DB_BACKUP 0x0008

/* Longest record the interface carries, longest database name. */
#define HOTSYNC_MAX_RECORD_SIZE 65535
#define HOTSYNC_MAX_DB_NAME 31

typedef uint32_t HotSyncConduitHandle;

#pragma pack(push, 1)

/* One record or resource on its way in or out. */
typedef struct HotSyncRawRecord {
    uint8_t dbHandle;     /*  0: handle from open or create */
    uint32_t recordId;    /*  1: 24-bit unique id; resources: the type code */
    uint16_t recordIndex; /*  5: index to read; resource writes: the resource id */
    uint8_t attributes;   /*  7: HOTSYNC_RECORD_ bits */
    uint16_t category;    /*  8: 0..15 */
    uint32_t conduitId;   /* 10: not used by the host */
    uint32_t recordSize;  /* 14: bytes of the record */
    uint16_t bufferSize;  /* 18: bytes available at buffer (reads) */
    uint8_t *buffer;      /* 20: the record's bytes */
    uint32_t reserved;    /* 20 + pointer size: 0 */
} HotSyncRawRecord;

/* Arguments of HotSyncCreateDatabase. */
typedef struct HotSyncCreateDatabaseRecord {
    uint8_t dbHandle;  /*  0: handle of the new database, filled by the call */
    uint32_t creator;  /*  1: creator code */
    uint32_t flags;    /*  5: HOTSYNC_DB_ bits (low 16 bits are kept) */
    uint8_t cardNo;    /*  9: 0 */
    char name[32];     /* 10: 1..31 characters, NUL-terminated */
    uint32_t type;     /* 42: type code */
    uint16_t version;  /* 46: database version */
    uint32_t reserved; /* 48 */
} HotSyncCreateDatabaseRecord;

/* The handheld's system information. */
typedef struct HotSyncSystemInfo {
    uint32_t romVersion;         /*  0: top byte major, next byte minor version */
    uint32_t locale;             /*  4: 0 */
    uint8_t productIdLength;     /*  8: bytes placed in productId, filled by the call */
    uint8_t productIdBufferSize; /*  9: bytes available at productId (0: none) */
    char *productId;             /* 10: not NUL-terminated */
    uint32_t reserved;           /* 10 + pointer size */
} HotSyncSystemInfo;

/* A memory card's information; the caller sets cardNo. */
typedef struct HotSyncCardInfo {
    uint8_t cardNo;          /*  0: 0 */
    uint16_t cardVersion;    /*  1 */
    uint32_t creationDate;   /*  3: Palm seconds since 1904 */
    uint32_t romSize;        /*  7 */
    uint32_t ramSize;        /* 11 */
    uint32_t freeRam;        /* 15: free storage in bytes */
    uint8_t cardNameLength;  /* 19 */
    uint8_t makerNameLength; /* 20 */
    char cardName[32];       /* 21: NUL-terminated */
    char makerName[32];      /* 53: NUL-terminated */
} HotSyncCardInfo;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(offsetof(HotSyncRawRecord, recordId) == 1, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, recordIndex) == 5, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, attributes) == 7, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, category) == 8, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, conduitId) == 10, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, recordSize) == 14, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, bufferSize) == 18, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, buffer) == 20, "raw record layout");
static_assert(offsetof(HotSyncRawRecord, reserved) == 20 + sizeof(void *), "raw record layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, creator) == 1, "create layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, flags) == 5, "create layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, cardNo) == 9, "create layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, name) == 10, "create layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, type) == 42, "create layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, version) == 46, "create layout");
static_assert(offsetof(HotSyncCreateDatabaseRecord, reserved) == 48, "create layout");
static_assert(offsetof(HotSyncSystemInfo, productIdBufferSize) == 9, "system info layout");
static_assert(offsetof(HotSyncSystemInfo, productId) == 10, "system info layout");
static_assert(offsetof(HotSyncCardInfo, freeRam) == 15, "card info layout");
#endif

/* Registers the calling conduit; *handle receives a nonzero handle. The
** database, record and information calls need a registered conduit. */
HOTSYNC_API int32_t HotSyncRegisterConduit(HotSyncConduitHandle *handle);
/* Ends the registration. Databases the conduit left open stay open until
** the host ends the session, which writes them back. */
HOTSYNC_API int32_t HotSyncUnregisterConduit(HotSyncConduitHandle handle);

/* The conduit's cancel flag: while a flag is watched, a cancel asked of the
** host (the user interrupting the HotSync) sets it to 1, at once when the
** cancel came before. NULL stops watching; call it before the flag's
** memory goes. Works without a session. */
HOTSYNC_API int32_t HotSyncWatchCancel(int32_t *flag);

/* Fills romVersion and locale, and copies up to productIdBufferSize bytes of
** the handheld's product id to productId (productIdLength: how many). */
HOTSYNC_API int32_t HotSyncReadSystemInfo(HotSyncSystemInfo *info);
/* Fills the card record for info->cardNo (only card 0 exists: any other
** number gives HOTSYNC_ERR_NOT_FOUND). */
HOTSYNC_API int32_t HotSyncReadSingleCardInfo(HotSyncCardInfo *info);

/* Opens the database of that name on card 0. mode: HOTSYNC_MODE_ bits.
** HOTSYNC_ERR_NOT_FOUND when the handheld has no such database (also for a
** name longer than 31 bytes, which no database has). The whole
** database is loaded here; changes are written back when it is closed. */
HOTSYNC_API int32_t HotSyncOpenDatabase(const char *name, int32_t cardNo, uint8_t *handle,
                                        uint8_t mode);
/* Creates an empty database (a resource database when flags has
** HOTSYNC_DB_RESOURCE) and opens it for reading and writing; its handle is
** placed in record->dbHandle. HOTSYNC_ERR_EXISTS when the name is taken. */
HOTSYNC_API int32_t HotSyncCreateDatabase(HotSyncCreateDatabaseRecord *record);
/* Closes the handle; when the database changed it is written back to the
** handheld crash-safely (the old file or the new one, never a torn one). */
HOTSYNC_API int32_t HotSyncCloseDatabase(uint8_t handle);
/* Closes the handle without writing anything back: the handheld keeps the
** database as it was before it was opened (one created since then does not
** appear). For a conduit whose exchange failed half way through. */
HOTSYNC_API int32_t HotSyncDiscardDatabase(uint8_t handle);
/* Deletes the database of that name; HOTSYNC_ERR_NOT_FOUND when absent,
** HOTSYNC_ERR_DB_OPEN while it is open. */
HOTSYNC_API int32_t HotSyncDeleteDatabase(const char *name, int32_t cardNo);

/* Reads the record at record->recordIndex: fills recordId, attributes,
** category and recordSize and copies the bytes to buffer (bufferSize bytes
** available). HOTSYNC_ERR_NOT_FOUND past the last record; HOTSYNC_ERR_TOO_BIG
** (recordSize filled, nothing copied) when the buffer is too small. On a
** resource database recordId receives the resource type and recordIndex is
** left as given. */
HOTSYNC_API int32_t HotSyncReadRecordByIndex(HotSyncRawRecord *record);
/* Reads, as above, the next record (in index order, from the first one after
** each open) whose dirty or deleted bit is set; recordIndex receives its
** index. HOTSYNC_ERR_NOT_FOUND when none is left; resource databases have
** no modified records. */
HOTSYNC_API int32_t HotSyncReadNextModifiedRecord(HotSyncRawRecord *record);
/* Writes recordSize bytes from buffer. recordId 0 adds a new record and
** places its new unique id in recordId; an existing id replaces that
** record in place; any other id up to 0xFFFFFF adds a record with that id.
** The record keeps the attributes and category given. */
HOTSYNC_API int32_t HotSyncWriteRecord(HotSyncRawRecord *record);
/* Writes a resource: type recordId, id recordIndex; replaces a resource of
** the same type and id, else adds one. */
HOTSYNC_API int32_t HotSyncWriteResourceRecord(HotSyncRawRecord *record);
/* Removes the record with unique id record->recordId at once (it is not
** merely marked deleted); HOTSYNC_ERR_NOT_FOUND when there is none. */
HOTSYNC_API int32_t HotSyncDeleteRecord(HotSyncRawRecord *record);

/* The clear-modifications step, called in this order: removes the records
** marked deleted, ... */
HOTSYNC_API int32_t HotSyncPurgeDeletedRecords(uint8_t handle);
/* ... then clears the dirty bit of every record, so none counts as
** modified, and restarts the modified-record reading. */
HOTSYNC_API int32_t HotSyncResetModifiedFlags(uint8_t handle);

HOTSYNC_END_DECLS

#endif /* CORVANE_HOTSYNC_SYNCINTERFACE_H */
