/*
** The command processor: decodes the server's commands one at a time,
** applies the configuration commands to the server record and hands the
** device and user commands to the embedding program's callbacks.
**
** Every body is decoded through a buffer reader over exactly that body,
** so a length inside a body can never reach the bytes of the next
** command. A body whose fields do not fit it is a malformed command: it is
** not performed and the result is STEP_ERROR, so the exchange reports the
** failure instead of silently losing what the command carried.
*/
#include "mal/AGCommandProcessor.h"

#include "mal/AGArray.h"
#include "mal/AGBase64.h"
#include "mal/AGBufferReader.h"
#include "mal/AGDigest.h"
#include "mal/AGProtocol.h"
#include "mal/AGRecord.h"
#include "mal/AGSecret.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Largest body read from a reader that is not a buffer reader (the same
** limit the transport applies to what it receives). */
constexpr int32_t kMaxBodyLength = 4194304;

// strdup needs a real string, so NULL is passed through here. A NULL result therefore means either
// no text or no memory; the caller owns anything else.
char *dupText(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

// An empty or negative length gives NULL, and so does a failed allocation. Callers that store a
// length beside the copy must take it from the returned pointer, as AGCPCookie and
// AGCPDatabaseConfig do, or the record would claim bytes it does not hold.
uint8_t *dupBytes(const uint8_t *data, int32_t length)
{
    if (data == nullptr || length <= 0)
        return nullptr;
    auto *copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(length)));
    if (copy != nullptr)
        memcpy(copy, data, static_cast<size_t>(length));
    return copy;
}

/* The bytes up to the first NUL, at most length of them, as a new text;
** NULL when there are none. */
char *textFromBytes(const uint8_t *data, int32_t length)
{
    if (data == nullptr || length <= 0)
        return nullptr;
    // The scan is bounded because the bytes need not end in a NUL. Four bytes "ab", NUL, "c" give
    // n = 2 and the text "ab"; a leading NUL gives no text at all.
    size_t n = strnlen(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
    if (n == 0)
        return nullptr;
    auto *text = static_cast<char *>(malloc(n + 1));
    if (text != nullptr) {
        memcpy(text, data, n);
        text[n] = '\0';
    }
    return text;
}

// The copy is made before the old text is freed, so value may point at the very text being
// replaced. A NULL value clears the field.
void replaceText(char **field, const char *value)
{
    char *copy = dupText(value);
    free(*field);
    *field = copy;
}

/* A length-prefixed block of a body as a view into it: its length and its
** first byte (NULL when empty). A length past the body fails the reader. */
bool viewBlock(AGBufferReader *body, int32_t *length, const uint8_t **data)
{
    // Read failures are recorded in errorState, not in the returned number, so n means nothing
    // until errorState has been tested.
    int32_t n = AGReadCompactInt(&body->reader);
    if (body->reader.errorState != 0)
        return false;
    // The position is taken before the skip, which moves the reader past the block. The skip is
    // also what tests n against the bytes left, so the pointer is handed out only after it has
    // succeeded.
    const uint8_t *at = AGBufferReaderPeek(body);
    AGBufferReaderSkipBytes(body, n);
    if (body->reader.errorState != 0)
        return false;
    *length = n;
    *data = n > 0 ? at : nullptr;
    return true;
}

/* Decoders: each reads one body from r and performs the command. */

int32_t performExpansionBody(AGCommandProcessor *cp, int32_t *err, AGReader *r)
{
    // The pointer starts as NULL so that the free below is harmless when decoding stops before the
    // block is allocated. The data lives only until AGCPExpansion returns; a callback that wants
    // to keep it must copy it.
    int32_t code = 0, length = 0;
    uint8_t *data = nullptr;
    int32_t result = STEP_ERROR;
    if (AGReadEXPANSION(r, &code, &length, &data) == 0)
        result = AGCPExpansion(cp, err, code, length, data);
    free(data);
    return result;
}

// AGCPDatabaseConfig stores its own copies of the name and platform data, so both decoded blocks
// are released here whether or not the command succeeded.
int32_t performDatabaseConfigBody(AGCommandProcessor *cp, int32_t *err, AGReader *r)
{
    char *name = nullptr;
    int32_t mode = 0, platformLength = 0;
    AGBool sendPlatform = FALSE;
    uint8_t *platform = nullptr;
    int32_t result = STEP_ERROR;
    if (AGReadDATABASECONFIG(r, &name, &mode, &sendPlatform, &platformLength, &platform) == 0)
        result = AGCPDatabaseConfig(cp, err, name, mode, sendPlatform, platformLength, platform);
    free(name);
    free(platform);
    return result;
}

// The four texts are freed on success too, because AGCPServerConfig puts duplicates into the
// server record.
int32_t performServerConfigBody(AGCommandProcessor *cp, int32_t *err, AGReader *r)
{
    char *friendly = nullptr, *userUrl = nullptr, *description = nullptr, *uri = nullptr;
    AGBool hash = FALSE, flag = FALSE;
    int32_t connectTimeout = 0, writeTimeout = 0, readTimeout = 0;
    int32_t result = STEP_ERROR;
    if (AGReadSERVERCONFIG(r, &friendly, &userUrl, &description, &uri, &hash, &flag,
                           &connectTimeout, &writeTimeout, &readTimeout) == 0)
        result = AGCPServerConfig(cp, err, friendly, userUrl, description, uri, hash, flag,
                                  connectTimeout, writeTimeout, readTimeout);
    free(friendly);
    free(userUrl);
    free(description);
    free(uri);
    return result;
}

// Picks the decoder and handler for a code. The result starts as STEP_ERROR and changes only after
// a successful decode, so a malformed body never reaches its handler. End, close database and
// clear mods take no fields, and r is not read for them. A new command needs a case here and must
// also be let through by performedCode.
int32_t performBody(AGCommandProcessor *cp, int32_t *err, int32_t code, AGReader *r)
{
    int32_t result = STEP_ERROR;
    switch (code) {
    case AG_END_CMD:
        return AGCPEnd(cp, err);
    case AG_EXPANSION_CMD:
        return performExpansionBody(cp, err, r);
    case AG_SENDDEVICEINFO_CMD: {
        AGBool send = FALSE;
        if (AGReadSENDDEVICEINFO(r, &send) == 0)
            result = AGCPSendDeviceInfo(cp, err, send);
        return result;
    }
    case AG_DATABASECONFIG_CMD:
        return performDatabaseConfigBody(cp, err, r);
    case AG_SERVERCONFIG_CMD:
        return performServerConfigBody(cp, err, r);
    case AG_COOKIE_CMD: {
        int32_t length = 0;
        uint8_t *cookie = nullptr;
        if (AGReadCOOKIE(r, &length, &cookie) == 0)
            result = AGCPCookie(cp, err, length, cookie);
        free(cookie);
        return result;
    }
    case AG_NONCE_CMD: {
        // The digest has a fixed size, so it is decoded into a local array and there is nothing to
        // free; AGCPNonce copies it into the record.
        uint8_t nonce[AG_DIGEST_SIZE] = {0};
        if (AGReadNONCE(r, nonce) == 0)
            result = AGCPNonce(cp, err, nonce);
        return result;
    }
    case AG_TASK_CMD: {
        char *name = nullptr;
        AGBool bufferable = FALSE;
        if (AGReadTASK(r, &name, &bufferable) == 0)
            result = AGCPTask(cp, err, name, bufferable);
        free(name);
        return result;
    }
    case AG_ITEM_CMD: {
        int32_t current = 0, total = 0;
        char *name = nullptr;
        if (AGReadITEM(r, &current, &total, &name) == 0)
            result = AGCPItem(cp, err, current, total, name);
        free(name);
        return result;
    }
    // Both bodies are decoded as a single database name, so they share the decoder and the code
    // then selects the handler.
    case AG_DELETEDATABASE_CMD:
    case AG_OPENDATABASE_CMD: {
        char *name = nullptr;
        if (AGReadOPENDATABASE(r, &name) == 0)
            result = code == AG_OPENDATABASE_CMD ? AGCPOpenDatabase(cp, err, name)
                                                 : AGCPDeleteDatabase(cp, err, name);
        free(name);
        return result;
    }
    case AG_CLOSEDATABASE_CMD:
        return AGCPCloseDatabase(cp, err);
    case AG_CLEARMODS_CMD:
        return AGCPClearMods(cp, err);
    case AG_GOODBYE_CMD: {
        int32_t status = 0, errorCode = 0;
        char *message = nullptr;
        if (AGReadGOODBYE(r, &status, &errorCode, &message) == 0)
            result = AGCPGoodbye(cp, err, status, errorCode, message);
        free(message);
        return result;
    }
    case AG_RECORD_CMD: {
        int32_t id = 0, mod = 0, dataLength = 0, platformLength = 0;
        // AGCPPerformCommand passes the reader inside an AGBufferReader on both of its paths. When
        // it is recognised as such, the data need not be copied; the block after this one serves
        // other readers with allocated copies.
        AGBufferReader *body = AGBufferReaderFromReader(r);
        if (body != nullptr) {
            /* The record's bytes are handed over where they lie in the body. */
            const uint8_t *data = nullptr, *platform = nullptr;
            // The fields must be read in body order: record id, modification, record data,
            // platform data. Each read starts where the previous one stopped, so an error ends the
            // chain before a later field is taken from the wrong place.
            id = AGReadInt32(r);
            if (r->errorState == 0)
                mod = AGReadCompactInt(r);
            if (r->errorState == 0 && viewBlock(body, &dataLength, &data) &&
                viewBlock(body, &platformLength, &platform))
                result = AGCPRecord(cp, err, nullptr, id, mod, dataLength, data, platformLength,
                                    platform);
            return result;
        }
        // These are allocated copies, unlike the views above, so they are freed once the handler
        // returns.
        uint8_t *data = nullptr, *platform = nullptr;
        if (AGReadRECORD(r, &id, &mod, &dataLength, &data, &platformLength, &platform) == 0)
            result = AGCPRecord(cp, err, nullptr, id, mod, dataLength, data, platformLength,
                                platform);
        free(data);
        free(platform);
        return result;
    }
    default:
        return STEP_ERROR;
    }
}

// The range test relies on the codes from AG_SENDDEVICEINFO_CMD to AG_RECORD_CMD being
// consecutive. A command numbered outside that range must be named here, or it is refused before
// performBody sees it.
bool performedCode(int32_t code)
{
    return code == AG_END_CMD || code == AG_EXPANSION_CMD ||
           (code >= AG_SENDDEVICEINFO_CMD && code <= AG_RECORD_CMD);
}

} // namespace

extern "C" {

// The result is released with AGCommandProcessorFree. The server configuration is only borrowed:
// its pointer is stored, and neither Finalize nor Free releases it, so it must outlive the
// processor's use.
AGCommandProcessor *AGCommandProcessorNew(AGServerConfig *serverConfig)
{
    auto *cp = static_cast<AGCommandProcessor *>(malloc(sizeof(AGCommandProcessor)));
    return cp != nullptr ? AGCommandProcessorInit(cp, serverConfig) : nullptr;
}

// Clears the callbacks and the context along with everything else, so the embedding program must
// set them after this call. A callback left NULL is allowed: its handler then falls back to a
// default result.
AGCommandProcessor *AGCommandProcessorInit(AGCommandProcessor *cp, AGServerConfig *serverConfig)
{
    if (cp == nullptr)
        return nullptr;
    memset(cp, 0, sizeof(*cp));
    cp->serverConfig = serverConfig;
    return cp;
}

// Nothing the fields point to is freed; the server configuration and the context stay with their
// owners. Use this for a processor in the caller's own storage, initialized in place.
void AGCommandProcessorFinalize(AGCommandProcessor *cp)
{
    if (cp != nullptr)
        memset(cp, 0, sizeof(*cp));
}

// For processors from AGCommandProcessorNew, since the memory itself goes to free. NULL is
// accepted, as both calls tolerate it.
void AGCommandProcessorFree(AGCommandProcessor *cp)
{
    AGCommandProcessorFinalize(cp);
    free(cp);
}

// Call this before each exchange: a goodbye can set syncAgain but does not clear it, so an old
// request would otherwise carry over. The callbacks, the context and the current database
// configuration are kept.
void AGCommandProcessorStart(AGCommandProcessor *cp)
{
    if (cp != nullptr)
        cp->syncAgain = 0;
}

// Nonzero once a goodbye with status 1 has been handled since the last start, so ask after the
// exchange has run.
int32_t AGCommandProcessorShouldSyncAgain(AGCommandProcessor *cp)
{
    return cp != nullptr ? cp->syncAgain : 0;
}

// The function is the same for all processors, so the argument is unused. The processor itself
// must be passed as the first argument of each call.
AGPerformCommandFunc AGCommandProcessorGetPerformFunc(AGCommandProcessor *)
{
    return AGCPPerformCommand;
}

// Performs one command per call and returns its step result. A buffer reader gets its body as a
// reader over the bytes in place; another reader has its body copied into memory first. Both paths
// end in performBody with a reader limited to that body.
int32_t AGCPPerformCommand(void *processor, int32_t *errCode, AGReader *reader)
{
    auto *cp = static_cast<AGCommandProcessor *>(processor);
    if (cp == nullptr || reader == nullptr || reader->errorState != 0)
        return STEP_ERROR;
    // Stands in when the caller wants no error code, so handlers and callbacks reached from here
    // can write through err without testing it.
    int32_t scratch = 0;
    int32_t *err = errCode != nullptr ? errCode : &scratch;

    AGBufferReader *stream = AGBufferReaderFromReader(reader);
    if (stream != nullptr) {
        AGBufferReader body;
        int32_t length = 0;
        int32_t code = AGReadCommandFrame(stream, &body, &length);
        // A negative code means the frame itself could not be read. An unknown code is refused as
        // well, not skipped, so the caller gets STEP_ERROR for both.
        if (code < 0 || !performedCode(code))
            return STEP_ERROR;
        return performBody(cp, err, code, &body.reader);
    }

    // Without a buffer the frame is taken apart by hand: code, body length, then the body. An
    // unknown code is turned away before its length is read, which leaves the reader in the middle
    // of that command.
    int32_t code = AGReadCompactInt(reader);
    if (reader->errorState != 0 || !performedCode(code))
        return STEP_ERROR;
    int32_t length = AGReadCompactInt(reader);
    // The length comes from the stream and is tested before it sizes an allocation. 4194304 is
    // still accepted, 4194305 and negative values are not.
    if (reader->errorState != 0 || length < 0 || length > kMaxBodyLength)
        return STEP_ERROR;
    uint8_t *bytes = nullptr;
    // A command with an empty body allocates nothing: bytes stays NULL and the body reader covers
    // zero bytes.
    if (length > 0) {
        bytes = static_cast<uint8_t *>(malloc(static_cast<size_t>(length)));
        // The allocation is tested first, so AGReadBytes is not given a NULL buffer. A short read
        // counts as failure, because the rest of the buffer would be uninitialized.
        if (bytes == nullptr || AGReadBytes(reader, bytes, length) != length) {
            free(bytes);
            return STEP_ERROR;
        }
    }
    AGBufferReader body;
    AGBufferReaderInit(&body, bytes, length);
    int32_t result = performBody(cp, err, code, &body.reader);
    // This must come after performBody: the record command passes pointers into this buffer to
    // onRecord, and they end here.
    free(bytes);
    return result;
}

int32_t AGCPEnd(AGCommandProcessor *cp, int32_t *errCode)
{
    if (cp == nullptr)
        return STEP_ERROR;
    // The default is STEP_DONE, where the other handlers that fall back on a missing callback use
    // STEP_CONTINUE. An onEnd callback replaces that result, so it has to return STEP_DONE itself
    // to report the end.
    return cp->onEnd != nullptr ? cp->onEnd(cp->context, errCode) : STEP_DONE;
}

int32_t AGCPExpansion(AGCommandProcessor *cp, int32_t *errCode, int32_t expansionCode,
                      int32_t length, const uint8_t *data)
{
    if (cp == nullptr)
        return STEP_ERROR;
    /* The callback sees every expansion; what it returns is not the
    ** result, which the expansions known here decide below. */
    if (cp->onExpansion != nullptr)
        cp->onExpansion(cp->context, errCode, expansionCode, length, data);

    AGBufferReader inner;
    // The payload is itself a small body with its own fields, so it gets its own reader. Missing
    // data or a length of zero or less becomes an empty reader instead of a NULL pointer with a
    // positive size.
    AGBufferReaderInit(&inner, data, data != nullptr && length > 0 ? length : 0);
    if (expansionCode == AG_EXPANSION_RESOURCE) {
        int32_t type = 0, resourceLength = 0;
        uint8_t *resource = nullptr;
        int32_t result = STEP_ERROR;
        if (AGReadEXPANSION_RESOURCE(&inner.reader, &type, &resourceLength, &resource) == 0)
            result = AGCPExpansionResource(cp, errCode, type, resourceLength, resource);
        free(resource);
        return result;
    }
    if (expansionCode == AG_EXPANSION_CHANGESERVERCONFIG) {
        AGBool disable = FALSE, secure = FALSE;
        int32_t mask = 0, passwordLength = 0;
        char *hostname = nullptr, *username = nullptr;
        uint16_t port = 0;
        uint8_t *password = nullptr;
        int32_t result = STEP_ERROR;
        if (AGReadEXPANSION_CHANGESERVERCONFIG(&inner.reader, &disable, &mask, &hostname, &port,
                                               &username, &passwordLength, &password,
                                               &secure) == 0)
            result = AGCPExpansionChangeServerConfig(cp, errCode, disable, mask, hostname, port,
                                                     username, passwordLength, password, secure);
        free(hostname);
        free(username);
        if (password != nullptr) {
            // The password is wiped before the memory goes back, since free leaves the contents in
            // place. explicit_bzero is used because a plain memset just before free may be
            // optimized away.
            explicit_bzero(password, static_cast<size_t>(passwordLength > 0 ? passwordLength : 0));
            free(password);
        }
        return result;
    }
    // An expansion code not handled above is no error: the callback has been offered it, and the
    // exchange goes on.
    return STEP_CONTINUE;
}

int32_t AGCPSendDeviceInfo(AGCommandProcessor *cp, int32_t *, AGBool send)
{
    if (cp == nullptr || cp->serverConfig == nullptr)
        return STEP_ERROR;
    cp->serverConfig->sendDeviceInfo = send ? TRUE : FALSE;
    return STEP_CONTINUE;
}

int32_t AGCPDatabaseConfig(AGCommandProcessor *cp, int32_t *, const char *dbName,
                           int32_t sendRecordsMode, AGBool sendRecordPlatformData,
                           int32_t platformDataLength, const uint8_t *platformData)
{
    if (cp == nullptr || cp->serverConfig == nullptr || dbName == nullptr)
        return STEP_ERROR;
    AGServerConfig *sc = cp->serverConfig;
    // This has to be worked out before the record is changed, because the old configuration is
    // gone afterwards and its pointer can no longer be compared usefully. The NULL test keeps a
    // name with no configuration from matching when no database is current.
    bool replacesCurrent = cp->currentDbConfig != nullptr &&
                           AGServerConfigGetDBConfigNamed(sc, dbName) == cp->currentDbConfig;
    if (sendRecordsMode == AG_SENDRECORDS_NONE) {
        // This mode removes the database from the server record. The delete call hands back the
        // detached configuration, which is freed here; if it was the current one, currentDbConfig
        // would be left dangling without the reset below.
        AGDBConfigFree(AGServerConfigDeleteDBConfigNamed(sc, dbName));
        if (replacesCurrent)
            cp->currentDbConfig = nullptr;
        return STEP_CONTINUE;
    }
    // The arguments belong to the caller, so the configuration is built from copies. Until
    // AGDBConfigNew succeeds they are still owned here, which is why both failure exits free them;
    // afterwards the new configuration holds them.
    char *name = strdup(dbName);
    uint8_t *platform = dupBytes(platformData, platformDataLength);
    if (name == nullptr) {
        free(platform);
        return STEP_ERROR;
    }
    // The length follows the copy, not the argument: with no platform copy it is 0, so the
    // configuration does not pair a NULL pointer with a positive length.
    AGDBConfig *config = AGDBConfigNew(name, sendRecordsMode, sendRecordPlatformData ? TRUE : FALSE,
                                       platform != nullptr ? platformDataLength : 0, platform,
                                       nullptr);
    if (config == nullptr) {
        free(name);
        free(platform);
        return STEP_ERROR;
    }
    AGServerConfigAddDBConfig(sc, config);
    /* The replaced configuration is released: the open database now
    ** records its identifier pairs in the new one. */
    if (replacesCurrent)
        cp->currentDbConfig = config;
    return STEP_CONTINUE;
}

// Overwrites the whole group of settings: a text that arrives as NULL clears its field and does
// not keep the old value. Hashing is set to a definite yes or no here, whereas AGCPNonce decides
// it only while it is unknown.
int32_t AGCPServerConfig(AGCommandProcessor *cp, int32_t *, const char *friendlyName,
                         const char *userUrl, const char *description, const char *serverUri,
                         AGBool hashPassword, AGBool serverConfigFlag, int32_t connectTimeout,
                         int32_t writeTimeout, int32_t readTimeout)
{
    if (cp == nullptr || cp->serverConfig == nullptr)
        return STEP_ERROR;
    AGServerConfig *sc = cp->serverConfig;
    replaceText(&sc->friendlyName, friendlyName);
    replaceText(&sc->userUrl, userUrl);
    replaceText(&sc->description, description);
    replaceText(&sc->serverUri, serverUri);
    AGServerConfigChangeHashPasswordState(sc, hashPassword ? AG_HASH_PASSWORD_YES
                                                           : AG_HASH_PASSWORD_NO);
    sc->serverConfigFlag = serverConfigFlag ? TRUE : FALSE;
    sc->connectTimeout = connectTimeout;
    sc->writeTimeout = writeTimeout;
    sc->readTimeout = readTimeout;
    return STEP_CONTINUE;
}

int32_t AGCPCookie(AGCommandProcessor *cp, int32_t *, int32_t length, const uint8_t *cookie)
{
    if (cp == nullptr || cp->serverConfig == nullptr)
        return STEP_ERROR;
    AGServerConfig *sc = cp->serverConfig;
    // Copying before the free lets the caller pass the record's own cookie. An empty cookie clears
    // the stored one, and the length is set from the copy so that pointer and length agree.
    uint8_t *copy = dupBytes(cookie, length);
    free(sc->cookie);
    sc->cookie = copy;
    sc->cookieLength = copy != nullptr ? length : 0;
    return STEP_CONTINUE;
}

int32_t AGCPNonce(AGCommandProcessor *cp, int32_t *, const uint8_t *nonce)
{
    if (cp == nullptr || cp->serverConfig == nullptr)
        return STEP_ERROR;
    AGServerConfig *sc = cp->serverConfig;
    // While it is not known whether the server wants hashed passwords, the nonce decides: a null
    // digest means no hashing, any other value means hashing. Once the state is known, a nonce no
    // longer changes it.
    if (sc->hashPassword == AG_HASH_PASSWORD_UNKNOWN)
        AGServerConfigChangeHashPasswordState(sc, AGDigestNull(nonce) ? AG_HASH_PASSWORD_NO
                                                                      : AG_HASH_PASSWORD_YES);
    if (nonce != nullptr)
        memcpy(sc->nonce, nonce, AG_DIGEST_SIZE);
    else
        AGDigestSetToNull(sc->nonce);
    return STEP_CONTINUE;
}

int32_t AGCPTask(AGCommandProcessor *cp, int32_t *errCode, const char *taskName,
                 AGBool bufferable)
{
    if (cp == nullptr)
        return STEP_ERROR;
    return cp->onTask != nullptr ? cp->onTask(cp->context, errCode, taskName, bufferable)
                                 : STEP_CONTINUE;
}

int32_t AGCPItem(AGCommandProcessor *cp, int32_t *errCode, int32_t currentItem,
                 int32_t totalItems, const char *itemName)
{
    if (cp == nullptr)
        return STEP_ERROR;
    return cp->onItem != nullptr
               ? cp->onItem(cp->context, errCode, currentItem, totalItems, itemName)
               : STEP_CONTINUE;
}

// Only the callback acts on the database. Its entry in the server record stays; that is removed by
// a database configuration with AG_SENDRECORDS_NONE.
int32_t AGCPDeleteDatabase(AGCommandProcessor *cp, int32_t *errCode, const char *dbName)
{
    if (cp == nullptr)
        return STEP_ERROR;
    return cp->onDeleteDatabase != nullptr ? cp->onDeleteDatabase(cp->context, errCode, dbName)
                                           : STEP_CONTINUE;
}

int32_t AGCPOpenDatabase(AGCommandProcessor *cp, int32_t *errCode, const char *dbName)
{
    if (cp == nullptr)
        return STEP_ERROR;
    // Set before the callback runs, so records that follow are tied to this database. If the name
    // is missing or not configured it becomes NULL, which drops the previous database as well, and
    // AGCPRecord then keeps no identifier pairs.
    cp->currentDbConfig = cp->serverConfig != nullptr && dbName != nullptr
                              ? AGServerConfigGetDBConfigNamed(cp->serverConfig, dbName)
                              : nullptr;
    /* Only databases the server has configured are opened. */
    if (cp->currentDbConfig == nullptr)
        return STEP_CONTINUE;
    int32_t result = STEP_CONTINUE;
    if (cp->onOpenDatabase != nullptr)
        result = cp->onOpenDatabase(cp->context, errCode, dbName);
    /* The server has now been told the pairs of the last exchange. */
    if (cp->currentDbConfig != nullptr)
        AGDBConfigSetNewIds(cp->currentDbConfig, nullptr);
    return result;
}

// currentDbConfig is left as it is; the next open sets it anew.
int32_t AGCPCloseDatabase(AGCommandProcessor *cp, int32_t *errCode)
{
    if (cp == nullptr)
        return STEP_ERROR;
    return cp->onCloseDatabase != nullptr ? cp->onCloseDatabase(cp->context, errCode)
                                          : STEP_CONTINUE;
}

int32_t AGCPClearMods(AGCommandProcessor *cp, int32_t *errCode)
{
    if (cp == nullptr)
        return STEP_ERROR;
    return cp->onClearMods != nullptr ? cp->onClearMods(cp->context, errCode) : STEP_CONTINUE;
}

int32_t AGCPGoodbye(AGCommandProcessor *cp, int32_t *errCode, int32_t goodbyeStatus,
                    int32_t goodbyeErrorCode, const char *goodbyeMessage)
{
    if (cp == nullptr)
        return STEP_ERROR;
    int32_t result = STEP_CONTINUE;
    if (cp->onGoodbye != nullptr)
        result = cp->onGoodbye(cp->context, errCode, goodbyeStatus, goodbyeErrorCode,
                               goodbyeMessage);
    // Status 1 asks for another exchange. The flag is set after the callback and regardless of its
    // result, so a callback cannot suppress it by returning an error.
    if (goodbyeStatus == 1)
        cp->syncAgain = 1;
    return result;
}

// Passes one record to the callback and notes the identifier it was given. newRecordId is
// optional, and performBody passes NULL for it, since the pairs in the current configuration carry
// the answer.
int32_t AGCPRecord(AGCommandProcessor *cp, int32_t *errCode, int32_t *newRecordId,
                   int32_t recordId, int32_t modification, int32_t recordDataLength,
                   const uint8_t *recordData, int32_t platformDataLength,
                   const uint8_t *platformData)
{
    if (cp == nullptr)
        return STEP_ERROR;
    // The callback fills this in for a new record. If the server sends temporary id 12 and the
    // callback stores it as 77, the pair (12, 77) is appended; a callback that sets nothing leaves
    // 0.
    int32_t newId = 0;
    int32_t result = STEP_CONTINUE;
    if (cp->onRecord != nullptr)
        result = cp->onRecord(cp->context, errCode, &newId, recordId, modification,
                              recordDataLength, recordData, platformDataLength, platformData);
    /* The pair is kept whatever the callback returned, so the server can
    ** match the record it sent with the one the handheld holds. */
    if (modification == AG_RECORD_NEW_TEMPORARY_ID && cp->currentDbConfig != nullptr)
        AGDBConfigAppendNewId(cp->currentDbConfig, recordId, newId);
    if (newRecordId != nullptr)
        *newRecordId = newId;
    return result;
}

int32_t AGCPExpansionResource(AGCommandProcessor *cp, int32_t *errCode, int32_t resourceType,
                              int32_t resourceLength, const uint8_t *resource)
{
    if (cp == nullptr)
        return STEP_ERROR;
    int32_t result = STEP_CONTINUE;
    if (cp->onExpansionResource != nullptr)
        result = cp->onExpansionResource(cp->context, errCode, resourceType, resourceLength,
                                         resource);
    // The server type is the one resource kept in the record; others go only to the callback. This
    // happens after the callback and does not depend on its result.
    if (resourceType == AG_RESOURCE_SERVERTYPE && resource != nullptr && resourceLength > 0 &&
        cp->serverConfig != nullptr) {
        // Resource bytes carry no guaranteed terminator, so they are turned into a proper text
        // first. If they begin with a NUL the result is NULL and the stored server type is
        // cleared.
        char *type = textFromBytes(resource, resourceLength);
        free(cp->serverConfig->serverType);
        cp->serverConfig->serverType = type;
    }
    return result;
}

// The callback runs first, while the record still holds the old settings, and its result is
// returned. The changes are applied even if it reports an error. Each field is touched only when
// its bit is set in changeMask, so an unset bit leaves the old value whatever the argument holds.
int32_t AGCPExpansionChangeServerConfig(AGCommandProcessor *cp, int32_t *errCode,
                                        AGBool disable, int32_t changeMask,
                                        const char *hostname, uint16_t port,
                                        const char *username, int32_t passwordLength,
                                        const uint8_t *password, AGBool secureConnection)
{
    if (cp == nullptr)
        return STEP_ERROR;
    int32_t result = STEP_CONTINUE;
    if (cp->onExpansionChangeServerConfig != nullptr)
        result = cp->onExpansionChangeServerConfig(cp->context, errCode, disable, changeMask,
                                                   hostname, port, username, passwordLength,
                                                   password, secureConnection);
    AGServerConfig *sc = cp->serverConfig;
    if (sc == nullptr)
        return result;
    // Disabling does not depend on the mask and works one way: a false value leaves an already
    // disabled server disabled.
    if (disable)
        sc->disabled = TRUE;
    if (changeMask & AG_CHANGE_HOSTNAME)
        replaceText(&sc->hostname, hostname);
    // The cast keeps the 16 bits but not the sign: port 40000 is stored as -25536, and converting
    // it back to uint16_t gives 40000 again.
    if (changeMask & AG_CHANGE_PORT)
        sc->port = static_cast<int16_t>(port);
    if (changeMask & AG_CHANGE_USERNAME)
        replaceText(&sc->username, username);
    if (changeMask & AG_CHANGE_PASSWORD) {
        // With hashing on, the bytes received are the digest itself and are stored unencoded. The
        // field is reset first so that a short value leaves no tail of the old digest, and the
        // copy is capped at AG_DIGEST_SIZE so that a long one cannot overrun it.
        if (sc->hashPassword == AG_HASH_PASSWORD_YES) {
            AGDigestSetToNull(sc->passwordDigest);
            if (password != nullptr && passwordLength > 0)
                memcpy(sc->passwordDigest, password,
                       static_cast<size_t>(passwordLength < AG_DIGEST_SIZE ? passwordLength
                                                                           : AG_DIGEST_SIZE));
        } else {
            /* The record keeps a recoverable password as Base64 text, which
            ** is what the next log-on decodes. */
            char *text = textFromBytes(password, passwordLength);
            // The text ends at the first NUL, so strlen gives exactly the bytes that were copied.
            // No text, from an empty password or a failed allocation, means nothing is encoded.
            char *encoded = text != nullptr ? AGBase64Encode(reinterpret_cast<uint8_t *>(text),
                                                             static_cast<int32_t>(strlen(text)))
                                            : nullptr;
            if (text != nullptr) {
                // The plain copy is wiped while its terminator is still there for strlen to find,
                // then freed; only the encoded form is kept.
                explicit_bzero(text, strlen(text));
                free(text);
            }
            AGSecretAdopt(&encoded);
            // The old password is released only once its replacement is ready, and through
            // AGSecretFree, not plain free, to match how the stored one was adopted.
            AGSecretFree(sc->password);
            sc->password = encoded;
        }
    }
    if (changeMask & AG_CHANGE_SECURECONNECTION)
        sc->secureConnection = secureConnection ? TRUE : FALSE;
    return result;
}

} // extern "C"
