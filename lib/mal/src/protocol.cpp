/*
** MAL protocol commands: stream header, framing, and one writer and one
** reader per command body.
**
** Writers size the body from the fields first (compact integers and the
** length prefixes of strings and blocks by AGCompactIntSize), then write
** code, length and fields, so they never need a buffer of their own.
** Readers fill their out-parameters in body order and stop at the first
** field that fails; a block or string length is checked against the
** bytes left before anything is allocated (see AGWireReadAlloc).
*/
#include "mal/AGProtocol.h"
#include "wire_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Turns the commands of a sync stream into bytes and back. A frame is a command code, a body
// length and the body; the writers add up the length with the size helpers and then write the same
// fields, so the two halves have to be changed together. For reading, AGReadCommandFrame takes one
// frame off the stream and sets up a reader over its body, on which the reader for that command
// then runs. Failure is kept in the reader's errorState, so a chain of field reads can stop early
// and still report the right result at the end. The name table here is indexed by command code and
// must keep that order.
const char *const commandNames[AG_LASTCOMMAND + 1] = {
    "AG_END_CMD",          "AG_EXPANSION_CMD",      "AG_HELLO_CMD",
    "AG_DEVICEINFO_CMD",   "AG_SENDDEVICEINFO_CMD", "AG_DATABASECONFIG_CMD",
    "AG_SERVERCONFIG_CMD", "AG_COOKIE_CMD",         "AG_NONCE_CMD",
    "AG_TASK_CMD",         "AG_ITEM_CMD",           "AG_DELETEDATABASE_CMD",
    "AG_OPENDATABASE_CMD", "AG_CLOSEDATABASE_CMD",  "AG_CLEARMODS_CMD",
    "AG_GOODBYE_CMD",      "AG_RECORD_CMD",         "AG_UNKNOWNDATABASE_CMD",
    "AG_NEWIDS_CMD",       "AG_PING_CMD",           "AG_XMLDATA_CMD",
    "AG_LASTCOMMAND",
};

const uint8_t zeroDigest[AG_DIGEST_FIELD_SIZE] = {0};

/* ---- sizing ---- */

uint32_t ciSize(uint32_t v) {
    return (uint32_t)AGCompactIntSize(v);
}

// A null string counts as empty. Both strSize and writeStr take the length from here, so null and
// "" produce the same bytes and the same size.
uint32_t strLength(const char *s) {
    return s != NULL ? (uint32_t)strlen(s) : 0;
}

uint32_t strSize(const char *s) {
    uint32_t n = strLength(s);
    return ciSize(n) + n;
}

/* An absent block: a length of 0 or less, or no bytes to go with it. */
int32_t blockLength(int32_t length, const uint8_t *data) {
    // Sizing and writing both go through this function, so they agree on what an absent block is.
    // Without it a negative length would turn into a huge unsigned prefix.
    return (length > 0 && data != NULL) ? length : 0;
}

uint32_t blockSize(int32_t length, const uint8_t *data) {
    uint32_t n = (uint32_t)blockLength(length, data);
    return ciSize(n) + n;
}

// Null and sixteen zero bytes mean the same here. The digest is then sent as a bare zero length,
// which readDigest turns back into sixteen zero bytes.
bool digestIsNull(const uint8_t *d) {
    return d == NULL || memcmp(d, zeroDigest, AG_DIGEST_FIELD_SIZE) == 0;
}

uint32_t digestSize(const uint8_t *d) {
    // The length prefix takes one byte for either 0 or 16, so a digest field is 1 or 17 bytes
    // long.
    return digestIsNull(d) ? 1 : 1 + AG_DIGEST_FIELD_SIZE;
}

/* ---- field writers ---- */

void writeHeader(AGWriter *w, int32_t code, uint32_t length) {
    // The length covers the body alone, not the code or the length field itself.
    AGWriteCompactInt(w, (uint32_t)code);
    AGWriteCompactInt(w, length);
}

void writeStr(AGWriter *w, const char *s) {
    AGWriteString(w, s, (int32_t)strLength(s));
}

void writeBlock(AGWriter *w, int32_t length, const uint8_t *data) {
    int32_t n = blockLength(length, data);
    AGWriteCompactInt(w, (uint32_t)n);
    if (n > 0)
        AGWriteBytes(w, data, n);
}

void writeDigest(AGWriter *w, const uint8_t *d) {
    if (digestIsNull(d)) {
        AGWriteCompactInt(w, 0);
    } else {
        AGWriteCompactInt(w, AG_DIGEST_FIELD_SIZE);
        AGWriteBytes(w, d, AG_DIGEST_FIELD_SIZE);
    }
}

void writeEmpty(AGWriter *w, int32_t code) {
    writeHeader(w, code, 0);
}

void writeNamed(AGWriter *w, int32_t code, const char *name) {
    writeHeader(w, code, strSize(name));
    writeStr(w, name);
}

/* ---- field readers: each returns false once the reader has failed,
** leaving the out-parameter untouched. */

bool ok(AGReader *r) {
    return r->errorState == 0;
}

// The field is consumed even when out is null, so a caller can skip a value without losing its
// place in the body.
bool readCI(AGReader *r, int32_t *out) {
    int32_t v = AGReadCompactInt(r);
    if (!ok(r))
        return false;
    if (out != NULL)
        *out = v;
    return true;
}

bool readBool(AGReader *r, AGBool *out) {
    AGBool v = AGReadBoolean(r);
    if (!ok(r))
        return false;
    if (out != NULL)
        *out = v;
    return true;
}

// The string is heap memory that passes to the caller, who has to free it. With no out-parameter
// it is freed here, but the bytes have still been read.
bool readStr(AGReader *r, char **out) {
    char *s = AGReadString(r);
    if (!ok(r))
        return false;
    if (out != NULL)
        *out = s;
    else
        free(s);
    return true;
}

// A zero length succeeds with null data, so a null pointer alone does not mean failure. Both
// out-parameters are set only after the bytes have arrived, and the caller then owns the allocated
// block.
bool readBlock(AGReader *r, int32_t *lengthOut, uint8_t **dataOut) {
    int32_t n = AGReadCompactInt(r);
    if (!ok(r))
        return false;
    uint8_t *data = NULL;
    // A length that is negative as int32_t cannot be a size. The reader is marked as failed so
    // that result also reports it.
    if (n < 0) {
        AGWireFail(r);
        return false;
    }
    if (n > 0) {
        data = AGWireReadAlloc(r, n, 0);
        if (data == NULL)
            return false;
    }
    if (lengthOut != NULL)
        *lengthOut = n;
    if (dataOut != NULL)
        *dataOut = data;
    else
        free(data);
    return true;
}

/* A HELLO digest or nonce: any non-zero length is followed by exactly 16
** bytes, a zero length stands for 16 zero bytes. */
bool readDigest(AGReader *r, uint8_t *out) {
    int32_t n = AGReadCompactInt(r);
    if (!ok(r))
        return false;
    // Collected in a local array so that out stays untouched when fewer than 16 bytes arrive. Its
    // zeros are the value for a length of 0.
    uint8_t d[AG_DIGEST_FIELD_SIZE] = {0};
    if (n != 0 && AGReadBytes(r, d, AG_DIGEST_FIELD_SIZE) != AG_DIGEST_FIELD_SIZE)
        return false;
    if (out != NULL)
        memcpy(out, d, sizeof(d));
    return true;
}

// Command readers may ignore the bool of their last field read, because the failure is still held
// in errorState when this is called.
int32_t result(AGReader *r) {
    return ok(r) ? 0 : -1;
}

} // namespace

/* Names that share one operation are aliases of it. GCC may infer extra
** attributes (nothrow) for the target that the alias declarations from
** the C header do not repeat; that difference is harmless here. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#endif

extern "C" {

const char *AGProtocolCommandName(int32_t code) {
    // AG_LASTCOMMAND itself is accepted, since the table has an entry for it. Codes outside the
    // range give null.
    if (code < 0 || code > AG_LASTCOMMAND)
        return NULL;
    return commandNames[code];
}

/* ---- stream header ---- */

void AGWriteMAGIC(AGWriter *writer) {
    // Two single-byte writes fix the order on the wire, whatever byte order wider integers use.
    AGWriteInt8(writer, 0xDA);
    AGWriteInt8(writer, 0x7E);
}

void AGWriteMAJORVERSION(AGWriter *writer, uint8_t value) {
    AGWriteInt8(writer, value);
}

// An alias attribute needs its target defined in this same source file under its linker name,
// which the extern "C" block keeps unmangled. Both names share one address, so any change to the
// target changes this function too.
void AGWriteMINORVERSION(AGWriter *writer, uint8_t value)
    __attribute__((alias("AGWriteMAJORVERSION")));

// Only fetches the value. It is not compared with the expected bytes here, so a return of 0 says
// that two bytes were read, not that they match.
int32_t AGReadMAGIC(AGReader *reader, uint16_t *magic) {
    uint16_t v = AGReadInt16(reader);
    if (!ok(reader))
        return -1;
    if (magic != NULL)
        *magic = v;
    return 0;
}

int32_t AGReadMAJORVERSION(AGReader *reader, uint8_t *value) {
    uint8_t v = AGReadInt8(reader);
    if (!ok(reader))
        return -1;
    if (value != NULL)
        *value = v;
    return 0;
}

int32_t AGReadMINORVERSION(AGReader *reader, uint8_t *value)
    __attribute__((alias("AGReadMAJORVERSION")));

/* ---- framing ---- */

void AGWriteCommand(AGWriter *writer, int32_t code, int32_t length, const uint8_t *bytes) {
    // The body has already been built by the caller. A missing or non-positive one is sent as a
    // frame of length 0.
    int32_t n = blockLength(length, bytes);
    writeHeader(writer, code, (uint32_t)n);
    if (n > 0)
        AGWriteBytes(writer, bytes, n);
}

// Returns the command code, or -1 on failure. Body has to be given for the fields to be read;
// length is written only on success.
int32_t AGReadCommandFrame(AGBufferReader *stream, AGBufferReader *body, int32_t *length) {
    if (stream == NULL) {
        // Body is set up as an empty reader already in error, so that a command reader run on it
        // fails instead of working on uninitialised memory.
        if (body != NULL) {
            AGBufferReaderInit(body, NULL, 0);
            body->reader.errorState = -1;
        }
        return -1;
    }
    AGReader *r = &stream->reader;
    int32_t code = AGReadCompactInt(r);
    int32_t len = AGReadCompactInt(r);
    // A negative code would be mistaken for the -1 that reports failure, and a negative length
    // cannot describe a body.
    if (ok(r) && (code < 0 || len < 0))
        r->errorState = -1;
    // The scratch reader stands in when the caller wants no body, so the slice is taken either
    // way. On a failed header the slice gets length -1. The state is checked once more afterwards,
    // so an error the slice records on the stream also ends in -1.
    AGBufferReader scratch;
    AGBufferReaderInitSlice(body != NULL ? body : &scratch, stream, ok(r) ? len : -1);
    if (!ok(r))
        return -1;
    if (length != NULL)
        *length = len;
    return code;
}

/* ---- command writers ---- */

void AGWriteEND(AGWriter *writer) {
    writeEmpty(writer, AG_END_CMD);
}
void AGWritePING(AGWriter *writer) {
    writeEmpty(writer, AG_PING_CMD);
}
void AGWriteCLOSEDATABASE(AGWriter *writer) {
    writeEmpty(writer, AG_CLOSEDATABASE_CMD);
}
void AGWriteCLEARMODS(AGWriter *writer) {
    writeEmpty(writer, AG_CLEARMODS_CMD);
}

void AGWriteEXPANSION(AGWriter *writer, int32_t expansionCode, int32_t length,
                      const uint8_t *data) {
    writeHeader(writer, AG_EXPANSION_CMD,
                ciSize((uint32_t)expansionCode) + blockSize(length, data));
    AGWriteCompactInt(writer, (uint32_t)expansionCode);
    writeBlock(writer, length, data);
}

/* The two expansion writers write their inner data straight through as
** the EXPANSION block; the length prefix comes from the computed inner
** size, so the bytes are those of a separately built inner buffer. */
static void writeExpansionHeader(AGWriter *writer, int32_t expansionCode, uint32_t innerLength) {
    // Three parts make up the body: the expansion code, the prefix of the inner block and the
    // inner bytes. The caller must then write exactly innerLength bytes, or the next frame will be
    // read from the wrong place.
    writeHeader(writer, AG_EXPANSION_CMD,
                ciSize((uint32_t)expansionCode) + ciSize(innerLength) + innerLength);
    AGWriteCompactInt(writer, (uint32_t)expansionCode);
    AGWriteCompactInt(writer, innerLength);
}

void AGWriteEXPANSION_RESOURCE(AGWriter *writer, int32_t resourceType, int32_t resourceLength,
                               const uint8_t *resource) {
    // Has to equal what the last two writes of this function produce, because it is sent ahead of
    // them as the block length.
    uint32_t inner = ciSize((uint32_t)resourceType) + blockSize(resourceLength, resource);
    writeExpansionHeader(writer, AG_EXPANSION_RESOURCE, inner);
    AGWriteCompactInt(writer, (uint32_t)resourceType);
    writeBlock(writer, resourceLength, resource);
}

void AGWriteEXPANSION_CHANGESERVERCONFIG(AGWriter *writer, AGBool disable, int32_t changeMask,
                                         const char *hostname, uint16_t port, const char *username,
                                         int32_t passwordLength, const uint8_t *password,
                                         AGBool secureConnection) {
    // The two single bytes in the sum are the booleans that open and close the inner data. The
    // remaining terms follow the order of the writes below.
    uint32_t inner = 1 + ciSize((uint32_t)changeMask) + strSize(hostname) + ciSize(port) +
                     strSize(username) + blockSize(passwordLength, password) + 1;
    writeExpansionHeader(writer, AG_EXPANSION_CHANGESERVERCONFIG, inner);
    AGWriteBoolean(writer, disable);
    AGWriteCompactInt(writer, (uint32_t)changeMask);
    writeStr(writer, hostname);
    AGWriteCompactInt(writer, port);
    writeStr(writer, username);
    writeBlock(writer, passwordLength, password);
    AGWriteBoolean(writer, secureConnection);
}

static void writeHello(AGWriter *writer, const char *username, const uint8_t *digest,
                       const uint8_t *nonce, int32_t availableBytes, int32_t cookieLength,
                       const uint8_t *cookie, bool withUid, int32_t serverUid) {
    // Digest and nonce each add 17 bytes when present and 1 when null or zero, so the pair adds
    // between 2 and 34.
    uint32_t length = strSize(username) + digestSize(digest) + digestSize(nonce) +
                      ciSize((uint32_t)availableBytes) + blockSize(cookieLength, cookie);
    if (withUid)
        length += ciSize((uint32_t)serverUid);
    writeHeader(writer, AG_HELLO_CMD, length);
    writeStr(writer, username);
    writeDigest(writer, digest);
    writeDigest(writer, nonce);
    AGWriteCompactInt(writer, (uint32_t)availableBytes);
    writeBlock(writer, cookieLength, cookie);
    // The server uid comes last, so a HELLO body has the same layout as the beginning of a HELLO2
    // body.
    if (withUid)
        AGWriteCompactInt(writer, (uint32_t)serverUid);
}

void AGWriteHELLO(AGWriter *writer, const char *username, const uint8_t *digest,
                  const uint8_t *nonce, int32_t availableBytes, int32_t cookieLength,
                  const uint8_t *cookie) {
    writeHello(writer, username, digest, nonce, availableBytes, cookieLength, cookie, false, 0);
}

void AGWriteHELLO2(AGWriter *writer, const char *username, const uint8_t *digest,
                   const uint8_t *nonce, int32_t availableBytes, int32_t cookieLength,
                   const uint8_t *cookie, int32_t serverUid) {
    writeHello(writer, username, digest, nonce, availableBytes, cookieLength, cookie, true,
               serverUid);
}

void AGWriteDEVICEINFO(AGWriter *writer, const char *osName, const char *osVersion,
                       int32_t colorDepth, int32_t screenWidth, int32_t screenHeight,
                       const char *serialNumber, const char *language, const char *charSet,
                       int32_t platformDataLength, const uint8_t *platformData) {
    // The terms stand in the order of the writes below. A field added to one list has to be added
    // to the other at the same place, and to AGReadDEVICEINFO.
    uint32_t length = strSize(osName) + strSize(osVersion) + ciSize((uint32_t)colorDepth) +
                      ciSize((uint32_t)screenWidth) + ciSize((uint32_t)screenHeight) +
                      strSize(serialNumber) + strSize(language) + strSize(charSet) +
                      blockSize(platformDataLength, platformData);
    writeHeader(writer, AG_DEVICEINFO_CMD, length);
    writeStr(writer, osName);
    writeStr(writer, osVersion);
    AGWriteCompactInt(writer, (uint32_t)colorDepth);
    AGWriteCompactInt(writer, (uint32_t)screenWidth);
    AGWriteCompactInt(writer, (uint32_t)screenHeight);
    writeStr(writer, serialNumber);
    writeStr(writer, language);
    writeStr(writer, charSet);
    writeBlock(writer, platformDataLength, platformData);
}

void AGWriteSENDDEVICEINFO(AGWriter *writer, AGBool send) {
    // A boolean takes one byte on the wire, which is the whole body.
    writeHeader(writer, AG_SENDDEVICEINFO_CMD, 1);
    AGWriteBoolean(writer, send);
}

void AGWriteDATABASECONFIG(AGWriter *writer, const char *dbName, int32_t sendRecordsMode,
                           AGBool sendRecordPlatformData, int32_t platformDataLength,
                           const uint8_t *platformData) {
    uint32_t length = strSize(dbName) + ciSize((uint32_t)sendRecordsMode) + 1 +
                      blockSize(platformDataLength, platformData);
    writeHeader(writer, AG_DATABASECONFIG_CMD, length);
    writeStr(writer, dbName);
    AGWriteCompactInt(writer, (uint32_t)sendRecordsMode);
    AGWriteBoolean(writer, sendRecordPlatformData);
    writeBlock(writer, platformDataLength, platformData);
}

void AGWriteSERVERCONFIG(AGWriter *writer, const char *friendlyName, const char *userUrl,
                         const char *description, const char *serverUri, AGBool hashPassword,
                         AGBool serverConfigFlag, int32_t connectTimeout, int32_t writeTimeout,
                         int32_t readTimeout) {
    uint32_t length = strSize(friendlyName) + strSize(userUrl) + strSize(description) +
                      strSize(serverUri) + 1 + ciSize((uint32_t)connectTimeout) +
                      ciSize((uint32_t)writeTimeout) + ciSize((uint32_t)readTimeout);
    // Two flags share one byte, counted as the 1 in the length: hashPassword is bit 0 and
    // serverConfigFlag is bit 1, so both set gives 3. AGReadSERVERCONFIG takes them apart in the
    // same way.
    uint8_t flags = (uint8_t)((hashPassword ? 0x01 : 0) | (serverConfigFlag ? 0x02 : 0));
    writeHeader(writer, AG_SERVERCONFIG_CMD, length);
    writeStr(writer, friendlyName);
    writeStr(writer, userUrl);
    writeStr(writer, description);
    writeStr(writer, serverUri);
    AGWriteInt8(writer, flags);
    AGWriteCompactInt(writer, (uint32_t)connectTimeout);
    AGWriteCompactInt(writer, (uint32_t)writeTimeout);
    AGWriteCompactInt(writer, (uint32_t)readTimeout);
}

void AGWriteCOOKIE(AGWriter *writer, int32_t length, const uint8_t *data) {
    // The block keeps its own length prefix inside the frame, so a 16-byte cookie is sent with
    // frame length 17 and then block length 16.
    writeHeader(writer, AG_COOKIE_CMD, blockSize(length, data));
    writeBlock(writer, length, data);
}

void AGWriteXMLDATA(AGWriter *writer, int32_t length, const uint8_t *data) {
    writeHeader(writer, AG_XMLDATA_CMD, blockSize(length, data));
    writeBlock(writer, length, data);
}

void AGWriteNONCE(AGWriter *writer, const uint8_t *nonce) {
    // Unlike the nonce field in HELLO, this one has no length prefix. The body is a fixed 16
    // bytes, and a null nonce must therefore be written as zeros to match the announced length.
    writeHeader(writer, AG_NONCE_CMD, AG_DIGEST_FIELD_SIZE);
    AGWriteBytes(writer, nonce != NULL ? nonce : zeroDigest, AG_DIGEST_FIELD_SIZE);
}

void AGWriteTASK(AGWriter *writer, const char *taskName, AGBool bufferable) {
    writeHeader(writer, AG_TASK_CMD, strSize(taskName) + 1);
    writeStr(writer, taskName);
    AGWriteBoolean(writer, bufferable);
}

static void writeTwoCIsAndString(AGWriter *writer, int32_t code, int32_t a, int32_t b,
                                 const char *s) {
    // ITEM and GOODBYE share this body layout, which is also why one function can read them both.
    writeHeader(writer, code, ciSize((uint32_t)a) + ciSize((uint32_t)b) + strSize(s));
    AGWriteCompactInt(writer, (uint32_t)a);
    AGWriteCompactInt(writer, (uint32_t)b);
    writeStr(writer, s);
}

void AGWriteITEM(AGWriter *writer, int32_t currentItem, int32_t totalItems, const char *itemName) {
    writeTwoCIsAndString(writer, AG_ITEM_CMD, currentItem, totalItems, itemName);
}

void AGWriteGOODBYE(AGWriter *writer, int32_t goodbyeStatus, int32_t goodbyeErrorCode,
                    const char *goodbyeMessage) {
    writeTwoCIsAndString(writer, AG_GOODBYE_CMD, goodbyeStatus, goodbyeErrorCode, goodbyeMessage);
}

void AGWriteDELETEDATABASE(AGWriter *writer, const char *dbName) {
    writeNamed(writer, AG_DELETEDATABASE_CMD, dbName);
}

void AGWriteOPENDATABASE(AGWriter *writer, const char *dbName) {
    writeNamed(writer, AG_OPENDATABASE_CMD, dbName);
}

void AGWriteUNKNOWNDATABASE(AGWriter *writer, const char *dbName) {
    writeNamed(writer, AG_UNKNOWNDATABASE_CMD, dbName);
}

void AGWriteRECORD(AGWriter *writer, int32_t recordId, int32_t modification, int32_t dataLength,
                   const uint8_t *data, int32_t platformDataLength, const uint8_t *platformData) {
    // The leading 4 is the record id, written at fixed width rather than as a compact integer, so
    // its size does not depend on its value.
    uint32_t length = 4 + ciSize((uint32_t)modification) + blockSize(dataLength, data) +
                      blockSize(platformDataLength, platformData);
    writeHeader(writer, AG_RECORD_CMD, length);
    AGWriteInt32(writer, recordId);
    AGWriteCompactInt(writer, (uint32_t)modification);
    writeBlock(writer, dataLength, data);
    writeBlock(writer, platformDataLength, platformData);
}

void AGWriteNEWIDS(AGWriter *writer, AGArray *ids) {
    int32_t n = AGArrayCount(ids);
    // Each id takes four bytes after the count: three ids add 12 bytes to the size of the count
    // itself.
    writeHeader(writer, AG_NEWIDS_CMD, ciSize((uint32_t)n) + 4u * (uint32_t)n);
    AGWriteCompactInt(writer, (uint32_t)n);
    for (int32_t i = 0; i < n; i++)
        AGWriteInt32(writer, (int32_t)(intptr_t)AGArrayElementAt(ids, i));
}

/* ---- command readers ---- */

int32_t AGReadEND(AGReader *reader) {
    // An empty body has nothing to read, so this only passes on an error the reader already
    // carries.
    return result(reader);
}

int32_t AGReadPING(AGReader *reader) __attribute__((alias("AGReadEND")));
int32_t AGReadCLOSEDATABASE(AGReader *reader) __attribute__((alias("AGReadEND")));
int32_t AGReadCLEARMODS(AGReader *reader) __attribute__((alias("AGReadEND")));

int32_t AGReadEXPANSION(AGReader *reader, int32_t *expansionCode, int32_t *length, uint8_t **data) {
    // The block is read only after the code succeeded. The data stays raw here; its inner fields
    // need a second reader set up over the returned bytes.
    if (readCI(reader, expansionCode))
        readBlock(reader, length, data);
    return result(reader);
}

// Shares the code because both layouts are a compact integer followed by a block. It is meant for
// a reader over the inner data of an expansion, not over the command body.
int32_t AGReadEXPANSION_RESOURCE(AGReader *reader, int32_t *resourceType, int32_t *resourceLength,
                                 uint8_t **resource) __attribute__((alias("AGReadEXPANSION")));

// Works on the inner data of the expansion, field by field in the order the writer used. After a
// failure, fields read earlier keep their values, including allocated strings, so pointers should
// start as null and be freed even when -1 is returned.
int32_t AGReadEXPANSION_CHANGESERVERCONFIG(AGReader *reader, AGBool *disable, int32_t *changeMask,
                                           char **hostname, uint16_t *port, char **username,
                                           int32_t *passwordLength, uint8_t **password,
                                           AGBool *secureConnection) {
    // Read into a 32-bit local because readCI stores an int32_t, while the caller's port has only
    // 16 bits.
    int32_t portValue = 0;
    if (readBool(reader, disable) && readCI(reader, changeMask) && readStr(reader, hostname) &&
        readCI(reader, &portValue)) {
        if (port != NULL)
            *port = (uint16_t)portValue;
        if (readStr(reader, username) && readBlock(reader, passwordLength, password))
            readBool(reader, secureConnection);
    }
    return result(reader);
}

static int32_t readHello(AGReader *reader, char **username, uint8_t *digest, uint8_t *nonce,
                         int32_t *availableBytes, int32_t *cookieLength, uint8_t **cookie,
                         int32_t *serverUid) {
    // The chain of && fixes the read order and stops at the first failure. A null serverUid
    // selects the plain HELLO form, in which the last field is not read at all.
    if (readStr(reader, username) && readDigest(reader, digest) && readDigest(reader, nonce) &&
        readCI(reader, availableBytes) && readBlock(reader, cookieLength, cookie) &&
        serverUid != NULL)
        readCI(reader, serverUid);
    return result(reader);
}

int32_t AGReadHELLO(AGReader *reader, char **username, uint8_t *digest, uint8_t *nonce,
                    int32_t *availableBytes, int32_t *cookieLength, uint8_t **cookie) {
    return readHello(reader, username, digest, nonce, availableBytes, cookieLength, cookie, NULL);
}

int32_t AGReadHELLO2(AGReader *reader, char **username, uint8_t *digest, uint8_t *nonce,
                     int32_t *availableBytes, int32_t *cookieLength, uint8_t **cookie,
                     int32_t *serverUid) {
    // A local is passed instead of the caller's pointer, because a null there would make readHello
    // treat the body as plain HELLO and leave the uid unread.
    int32_t uid = 0;
    int32_t rc =
        readHello(reader, username, digest, nonce, availableBytes, cookieLength, cookie, &uid);
    // The uid is the last field, so it is handed over only when the entire body was read.
    if (rc == 0 && serverUid != NULL)
        *serverUid = uid;
    return rc;
}

int32_t AGReadDEVICEINFO(AGReader *reader, char **osName, char **osVersion, int32_t *colorDepth,
                         int32_t *screenWidth, int32_t *screenHeight, char **serialNumber,
                         char **language, char **charSet, int32_t *platformDataLength,
                         uint8_t **platformData) {
    // The order here must match AGWriteDEVICEINFO, because the fields carry no tags that could
    // show a mismatch. Strings read before a failure stay with the caller.
    if (readStr(reader, osName) && readStr(reader, osVersion) && readCI(reader, colorDepth) &&
        readCI(reader, screenWidth) && readCI(reader, screenHeight) &&
        readStr(reader, serialNumber) && readStr(reader, language) && readStr(reader, charSet))
        readBlock(reader, platformDataLength, platformData);
    return result(reader);
}

int32_t AGReadSENDDEVICEINFO(AGReader *reader, AGBool *send) {
    readBool(reader, send);
    return result(reader);
}

int32_t AGReadDATABASECONFIG(AGReader *reader, char **dbName, int32_t *sendRecordsMode,
                             AGBool *sendRecordPlatformData, int32_t *platformDataLength,
                             uint8_t **platformData) {
    if (readStr(reader, dbName) && readCI(reader, sendRecordsMode) &&
        readBool(reader, sendRecordPlatformData))
        readBlock(reader, platformDataLength, platformData);
    return result(reader);
}

int32_t AGReadSERVERCONFIG(AGReader *reader, char **friendlyName, char **userUrl,
                           char **description, char **serverUri, AGBool *hashPassword,
                           AGBool *serverConfigFlag, int32_t *connectTimeout, int32_t *writeTimeout,
                           int32_t *readTimeout) {
    // The flags byte is read without a field helper, so the four strings before it are checked
    // first and the function leaves early if one failed.
    if (!(readStr(reader, friendlyName) && readStr(reader, userUrl) &&
          readStr(reader, description) && readStr(reader, serverUri)))
        return result(reader);
    uint8_t flags = AGReadInt8(reader);
    if (!ok(reader))
        return -1;
    // Each flag is reduced to 0 or 1, so a byte of 3 sets both to 1. Higher bits are ignored.
    if (hashPassword != NULL)
        *hashPassword = flags & 0x01;
    if (serverConfigFlag != NULL)
        *serverConfigFlag = (flags >> 1) & 0x01;
    if (readCI(reader, connectTimeout) && readCI(reader, writeTimeout))
        readCI(reader, readTimeout);
    return result(reader);
}

int32_t AGReadCOOKIE(AGReader *reader, int32_t *length, uint8_t **data) {
    // Here the bool is ignored, since result reads the same failure from the reader.
    readBlock(reader, length, data);
    return result(reader);
}

int32_t AGReadXMLDATA(AGReader *reader, int32_t *length, uint8_t **data)
    __attribute__((alias("AGReadCOOKIE")));

int32_t AGReadNONCE(AGReader *reader, uint8_t *nonce) {
    // The read stands first in the condition, so the 16 bytes are consumed even with a null nonce.
    // The local copy keeps the caller's buffer unchanged when the body is too short.
    uint8_t d[AG_DIGEST_FIELD_SIZE];
    if (AGReadBytes(reader, d, AG_DIGEST_FIELD_SIZE) == AG_DIGEST_FIELD_SIZE && nonce != NULL)
        memcpy(nonce, d, sizeof(d));
    return result(reader);
}

int32_t AGReadTASK(AGReader *reader, char **taskName, AGBool *bufferable) {
    if (readStr(reader, taskName))
        readBool(reader, bufferable);
    return result(reader);
}

int32_t AGReadITEM(AGReader *reader, int32_t *currentItem, int32_t *totalItems, char **itemName) {
    if (readCI(reader, currentItem) && readCI(reader, totalItems))
        readStr(reader, itemName);
    return result(reader);
}

// GOODBYE has the layout of ITEM, two compact integers and a string, so status and error code
// arrive through the parameters named for item numbers.
int32_t AGReadGOODBYE(AGReader *reader, int32_t *goodbyeStatus, int32_t *goodbyeErrorCode,
                      char **goodbyeMessage) __attribute__((alias("AGReadITEM")));

int32_t AGReadDELETEDATABASE(AGReader *reader, char **dbName) {
    readStr(reader, dbName);
    return result(reader);
}

int32_t AGReadOPENDATABASE(AGReader *reader, char **dbName)
    __attribute__((alias("AGReadDELETEDATABASE")));
int32_t AGReadUNKNOWNDATABASE(AGReader *reader, char **dbName)
    __attribute__((alias("AGReadDELETEDATABASE")));

int32_t AGReadRECORD(AGReader *reader, int32_t *recordId, int32_t *modification,
                     int32_t *dataLength, uint8_t **data, int32_t *platformDataLength,
                     uint8_t **platformData) {
    // Read at fixed width to match the AGWriteInt32 in AGWriteRECORD. A compact read here would
    // shift all the fields after it.
    int32_t id = AGReadInt32(reader);
    if (!ok(reader))
        return -1;
    if (recordId != NULL)
        *recordId = id;
    if (readCI(reader, modification) && readBlock(reader, dataLength, data))
        readBlock(reader, platformDataLength, platformData);
    return result(reader);
}

// Null is returned both for an empty list and for a failure, so the caller has to look at the
// reader's errorState to tell them apart. Otherwise the array belongs to the caller.
AGArray *AGReadNEWIDS(AGReader *reader) {
    int32_t n = AGReadCompactInt(reader);
    if (!ok(reader) || n == 0)
        return NULL;
    AGBufferReader *br = AGBufferReaderFromReader(reader);
    // Ids take four bytes each, so with 10 bytes left a count of 3 is refused, since 10 / 4 is 2.
    // Dividing the remaining size avoids the overflow that multiplying a large count could cause.
    // A reader without a buffer behind it gives a null br and skips this test.
    if (n < 0 || (br != NULL && n > AGBufferReaderRemaining(br) / 4)) {
        AGWireFail(reader);
        return NULL;
    }
    /* Other sources: the array grows with the values that really arrive. */
    AGArray *ids = AGArrayNew(AG_ELEMENTS_PLAIN, n < 1024 ? n : 1024);
    if (ids == NULL) {
        AGWireFail(reader);
        return NULL;
    }
    for (int32_t i = 0; i < n; i++) {
        int32_t v = AGReadInt32(reader);
        // One missing id discards the whole list, so the caller does not receive a partial one.
        if (!ok(reader)) {
            AGArrayFree(ids);
            return NULL;
        }
        // The number itself is stored in the pointer slot, not a pointer to it. AGWriteNEWIDS
        // casts it back through intptr_t, so negative ids also survive the round trip.
        AGArrayAppend(ids, (void *)(intptr_t)v);
    }
    return ids;
}

} // extern "C"
