/*
** MAL protocol commands.
**
** A MAL stream is a stream header (magic 0xDA7E, major and minor
** version) followed by commands. Every command is its code as a compact
** integer, the length of its body in bytes as a compact integer, then
** the body; a stream ends with END.
**
** Each writer computes the body length from its fields before writing
** anything, so it works the same on a counting writer, a buffer writer
** or any sink, and needs no buffer of its own. Writers report nothing:
** a failing sink fails the writer and the caller tests errorState.
**
** Each reader takes a reader positioned at the body (the code and length
** already read) and fills its out-parameters in body order. It stops at
** the first field that fails: that field and the later ones keep the
** values the caller gave them. Strings and blocks are new heap copies
** owned by the caller (free()); empty ones come back NULL with length 0.
** Readers return 0 when every field was read, -1 otherwise.
**
** Decode bodies through a buffer reader over exactly the body
** (AGReadCommandFrame): then a length inside the body that points past
** the body fails the read instead of reaching into the next command,
** and no allocation is ever larger than the body.
*/
#ifndef CORVANE_AGPROTOCOL_H
#define CORVANE_AGPROTOCOL_H

#include "mal/AGArray.h"
#include "mal/AGBufferReader.h"
#include "mal/AGReader.h"
#include "mal/AGTypes.h"
#include "mal/AGWriter.h"

AG_BEGIN_DECLS

/* Stream header values written by the client. */
#define AG_PROTOCOL_MAGIC 0xDA7E
#define AG_PROTOCOL_MAJOR_VERSION 1
#define AG_PROTOCOL_MINOR_VERSION 0

/* Size of a digest or nonce field. */
#define AG_DIGEST_FIELD_SIZE 16

/* Command codes. */
typedef enum AGCommand {
    AG_END_CMD = 0,
    AG_EXPANSION_CMD = 1,
    AG_HELLO_CMD = 2,
    AG_DEVICEINFO_CMD = 3,
    AG_SENDDEVICEINFO_CMD = 4,
    AG_DATABASECONFIG_CMD = 5,
    AG_SERVERCONFIG_CMD = 6,
    AG_COOKIE_CMD = 7,
    AG_NONCE_CMD = 8,
    AG_TASK_CMD = 9,
    AG_ITEM_CMD = 10,
    AG_DELETEDATABASE_CMD = 11,
    AG_OPENDATABASE_CMD = 12,
    AG_CLOSEDATABASE_CMD = 13,
    AG_CLEARMODS_CMD = 14,
    AG_GOODBYE_CMD = 15,
    AG_RECORD_CMD = 16,
    AG_UNKNOWNDATABASE_CMD = 17,
    AG_NEWIDS_CMD = 18,
    AG_PING_CMD = 19,
    AG_XMLDATA_CMD = 20,
    AG_LASTCOMMAND = 21 /* one past the highest code */
} AGCommand;

/* Expansion codes. */
#define AG_EXPANSION_RESOURCE 0
#define AG_EXPANSION_CHANGESERVERCONFIG 1

/* Resource type whose bytes hold the server type name as a terminated
** string. */
#define AG_RESOURCE_SERVERTYPE 0

/* changeMask bits of the change-server-configuration expansion. A true
** disable always applies. */
#define AG_CHANGE_HOSTNAME 0x01
#define AG_CHANGE_PORT 0x02
#define AG_CHANGE_USERNAME 0x04
#define AG_CHANGE_PASSWORD 0x08
#define AG_CHANGE_SECURECONNECTION 0x10

/* Name of a command code ("AG_PING_CMD"), NULL outside 0..21. */
AG_EXPORT const char *AGProtocolCommandName(int32_t code);

/* ---- Stream header ---- */

/* 0xDA then 0x7E. */
AG_EXPORT void AGWriteMAGIC(AGWriter *writer);
/* One byte each (one operation, two names). */
AG_EXPORT void AGWriteMAJORVERSION(AGWriter *writer, uint8_t value);
AG_EXPORT void AGWriteMINORVERSION(AGWriter *writer, uint8_t value);
/* Two bytes into one value, first byte high. Returns 0 or -1. */
AG_EXPORT int32_t AGReadMAGIC(AGReader *reader, uint16_t *magic);
/* One byte (one operation, two names). Returns 0 or -1. */
AG_EXPORT int32_t AGReadMAJORVERSION(AGReader *reader, uint8_t *value);
AG_EXPORT int32_t AGReadMINORVERSION(AGReader *reader, uint8_t *value);

/* ---- Framing ---- */

/* Any command from a ready body: CI code, CI length, then the bytes when
** length is above 0 (a negative length or NULL bytes count as 0). */
AG_EXPORT void AGWriteCommand(AGWriter *writer, int32_t code, int32_t length, const uint8_t *bytes);

/* Reads the next command's code and body length from stream and makes
** body a buffer reader over exactly that body; stream moves past it.
** Returns the code, or -1 when stream is failed, the header is cut short
** or the body runs past the end of the data (stream and body are then
** failed). *length receives the body length when given. */
AG_EXPORT int32_t AGReadCommandFrame(AGBufferReader *stream, AGBufferReader *body, int32_t *length);

/* ---- Command writers ----
** Strings are NUL-terminated (NULL = absent); blocks are a length and a
** pointer (a length of 0 or less, or a NULL pointer, is an absent block).
** Digest and nonce fields are 16 bytes; NULL or all zero is the null
** digest, written as CI 0. */

AG_EXPORT void AGWriteEND(AGWriter *writer);
AG_EXPORT void AGWritePING(AGWriter *writer);
AG_EXPORT void AGWriteCLOSEDATABASE(AGWriter *writer);
AG_EXPORT void AGWriteCLEARMODS(AGWriter *writer);

AG_EXPORT void AGWriteEXPANSION(AGWriter *writer, int32_t expansionCode, int32_t length,
                                const uint8_t *data);
AG_EXPORT void AGWriteEXPANSION_RESOURCE(AGWriter *writer, int32_t resourceType,
                                         int32_t resourceLength, const uint8_t *resource);
AG_EXPORT void AGWriteEXPANSION_CHANGESERVERCONFIG(AGWriter *writer, AGBool disable,
                                                   int32_t changeMask, const char *hostname,
                                                   uint16_t port, const char *username,
                                                   int32_t passwordLength, const uint8_t *password,
                                                   AGBool secureConnection);

AG_EXPORT void AGWriteHELLO(AGWriter *writer, const char *username, const uint8_t *digest,
                            const uint8_t *nonce, int32_t availableBytes, int32_t cookieLength,
                            const uint8_t *cookie);
AG_EXPORT void AGWriteHELLO2(AGWriter *writer, const char *username, const uint8_t *digest,
                             const uint8_t *nonce, int32_t availableBytes, int32_t cookieLength,
                             const uint8_t *cookie, int32_t serverUid);

AG_EXPORT void AGWriteDEVICEINFO(AGWriter *writer, const char *osName, const char *osVersion,
                                 int32_t colorDepth, int32_t screenWidth, int32_t screenHeight,
                                 const char *serialNumber, const char *language,
                                 const char *charSet, int32_t platformDataLength,
                                 const uint8_t *platformData);

AG_EXPORT void AGWriteSENDDEVICEINFO(AGWriter *writer, AGBool send);

AG_EXPORT void AGWriteDATABASECONFIG(AGWriter *writer, const char *dbName, int32_t sendRecordsMode,
                                     AGBool sendRecordPlatformData, int32_t platformDataLength,
                                     const uint8_t *platformData);

AG_EXPORT void AGWriteSERVERCONFIG(AGWriter *writer, const char *friendlyName, const char *userUrl,
                                   const char *description, const char *serverUri,
                                   AGBool hashPassword, AGBool serverConfigFlag,
                                   int32_t connectTimeout, int32_t writeTimeout,
                                   int32_t readTimeout);

AG_EXPORT void AGWriteCOOKIE(AGWriter *writer, int32_t length, const uint8_t *data);
AG_EXPORT void AGWriteXMLDATA(AGWriter *writer, int32_t length, const uint8_t *data);
AG_EXPORT void AGWriteNONCE(AGWriter *writer, const uint8_t *nonce);
AG_EXPORT void AGWriteTASK(AGWriter *writer, const char *taskName, AGBool bufferable);
AG_EXPORT void AGWriteITEM(AGWriter *writer, int32_t currentItem, int32_t totalItems,
                           const char *itemName);
AG_EXPORT void AGWriteDELETEDATABASE(AGWriter *writer, const char *dbName);
AG_EXPORT void AGWriteOPENDATABASE(AGWriter *writer, const char *dbName);
AG_EXPORT void AGWriteUNKNOWNDATABASE(AGWriter *writer, const char *dbName);
AG_EXPORT void AGWriteGOODBYE(AGWriter *writer, int32_t goodbyeStatus, int32_t goodbyeErrorCode,
                              const char *goodbyeMessage);
AG_EXPORT void AGWriteRECORD(AGWriter *writer, int32_t recordId, int32_t modification,
                             int32_t dataLength, const uint8_t *data, int32_t platformDataLength,
                             const uint8_t *platformData);
/* ids holds int32 values stored as pointer-sized elements; NULL or an
** empty array writes a count of 0. */
AG_EXPORT void AGWriteNEWIDS(AGWriter *writer, AGArray *ids);

/* ---- Command readers ----
** Out-parameters may be NULL for fields the caller does not want (the
** field is still read and, for allocated values, released). */

/* Nothing to read (one operation, four names). */
AG_EXPORT int32_t AGReadEND(AGReader *reader);
AG_EXPORT int32_t AGReadPING(AGReader *reader);
AG_EXPORT int32_t AGReadCLOSEDATABASE(AGReader *reader);
AG_EXPORT int32_t AGReadCLEARMODS(AGReader *reader);

/* CI code (or resource type), then the block (one operation, two names). */
AG_EXPORT int32_t AGReadEXPANSION(AGReader *reader, int32_t *expansionCode, int32_t *length,
                                  uint8_t **data);
AG_EXPORT int32_t AGReadEXPANSION_RESOURCE(AGReader *reader, int32_t *resourceType,
                                           int32_t *resourceLength, uint8_t **resource);
/* Reads the inner data of a change-server-configuration expansion. */
AG_EXPORT int32_t AGReadEXPANSION_CHANGESERVERCONFIG(AGReader *reader, AGBool *disable,
                                                     int32_t *changeMask, char **hostname,
                                                     uint16_t *port, char **username,
                                                     int32_t *passwordLength, uint8_t **password,
                                                     AGBool *secureConnection);

/* digest and nonce receive 16 bytes each (zero for a CI 0 field); a
** non-zero field length always consumes 16 bytes. */
AG_EXPORT int32_t AGReadHELLO(AGReader *reader, char **username, uint8_t *digest, uint8_t *nonce,
                              int32_t *availableBytes, int32_t *cookieLength, uint8_t **cookie);
AG_EXPORT int32_t AGReadHELLO2(AGReader *reader, char **username, uint8_t *digest, uint8_t *nonce,
                               int32_t *availableBytes, int32_t *cookieLength, uint8_t **cookie,
                               int32_t *serverUid);

AG_EXPORT int32_t AGReadDEVICEINFO(AGReader *reader, char **osName, char **osVersion,
                                   int32_t *colorDepth, int32_t *screenWidth, int32_t *screenHeight,
                                   char **serialNumber, char **language, char **charSet,
                                   int32_t *platformDataLength, uint8_t **platformData);

AG_EXPORT int32_t AGReadSENDDEVICEINFO(AGReader *reader, AGBool *send);

AG_EXPORT int32_t AGReadDATABASECONFIG(AGReader *reader, char **dbName, int32_t *sendRecordsMode,
                                       AGBool *sendRecordPlatformData, int32_t *platformDataLength,
                                       uint8_t **platformData);

/* The flags byte comes back split into bit 0 and bit 1. */
AG_EXPORT int32_t AGReadSERVERCONFIG(AGReader *reader, char **friendlyName, char **userUrl,
                                     char **description, char **serverUri, AGBool *hashPassword,
                                     AGBool *serverConfigFlag, int32_t *connectTimeout,
                                     int32_t *writeTimeout, int32_t *readTimeout);

/* The block (one operation, two names). */
AG_EXPORT int32_t AGReadCOOKIE(AGReader *reader, int32_t *length, uint8_t **data);
AG_EXPORT int32_t AGReadXMLDATA(AGReader *reader, int32_t *length, uint8_t **data);

/* 16 bytes into the caller's buffer. */
AG_EXPORT int32_t AGReadNONCE(AGReader *reader, uint8_t *nonce);

AG_EXPORT int32_t AGReadTASK(AGReader *reader, char **taskName, AGBool *bufferable);

/* Two compact integers and a string (one operation, two names). */
AG_EXPORT int32_t AGReadITEM(AGReader *reader, int32_t *currentItem, int32_t *totalItems,
                             char **itemName);
AG_EXPORT int32_t AGReadGOODBYE(AGReader *reader, int32_t *goodbyeStatus, int32_t *goodbyeErrorCode,
                                char **goodbyeMessage);

/* One counted string (one operation, three names). */
AG_EXPORT int32_t AGReadDELETEDATABASE(AGReader *reader, char **dbName);
AG_EXPORT int32_t AGReadOPENDATABASE(AGReader *reader, char **dbName);
AG_EXPORT int32_t AGReadUNKNOWNDATABASE(AGReader *reader, char **dbName);

AG_EXPORT int32_t AGReadRECORD(AGReader *reader, int32_t *recordId, int32_t *modification,
                               int32_t *dataLength, uint8_t **data, int32_t *platformDataLength,
                               uint8_t **platformData);

/* A new AGArray (plain values) holding the n Int32 values, or NULL when
** n is 0 or less or the read fails. The caller frees it with
** AGArrayFree. */
AG_EXPORT AGArray *AGReadNEWIDS(AGReader *reader);

AG_END_DECLS

#endif /* CORVANE_AGPROTOCOL_H */
