/*
** The client processor: one MAL exchange as a step machine over the
** embedded transport.
**
** A request is composed one piece per state (stream header and HELLO or
** PING, DEVICEINFO, one upload step per call, the embedding program's
** commands, END); each piece goes out as one transport send job. With
** bufferRequest the sends land in a body collector and the whole body
** follows the HTTP header; otherwise a counting pass sizes the body and a
** second pass streams it. The reply's commands are performed as they
** arrive, collected and performed after the disconnection, or (threaded
** mode) appended to the shared command buffer for the dispatching thread.
**
** State numbers are those of the exchange states table; setState is the
** only place that changes the state.
*/
#include "protect/AGProtect.h"
#include "mal/AGClientProcessor.h"

#include "mal/AGArray.h"
#include "mal/AGBase64.h"
#include "mal/AGDigest.h"
#include "mal/AGProtocol.h"
#include "mal/AGSecret.h"
#include "wire_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <time.h>

namespace {

constexpr int32_t kErrUnknown = 5459;
constexpr int32_t kErrVersion = 5480;
constexpr int32_t kErrMagic = 5481;
constexpr int32_t kRequestCapacity = 1024;
/* The most a reply may hold when it is kept in memory (collecting and
** threaded modes); far more than any handheld can store. */
constexpr int32_t kMaxKeptReply = AG_CLIENT_MAX_KEPT_REPLY;
/* Threaded mode: the largest performed batch kept for the receiver to
** fill. The backlog bound keeps batches about this size, so the two
** buffers take turns instead of being made anew. */
constexpr int32_t kMaxSpareBatch = 2 * AG_CLIENT_MAX_BACKLOG;
/* Threaded mode: the receiver waiting for room goes on once the backlog
** is down to this; the dispatcher hands back performed bytes in steps of
** kRoomStep, so neither side takes the lock once per command. */
constexpr int64_t kResumeBacklog = AG_CLIENT_MAX_BACKLOG / 2;
constexpr int64_t kRoomStep = AG_CLIENT_MAX_BACKLOG / 8;
/* Threaded mode: a waiting dispatcher is woken once this much is waiting
** for it (or the reply is complete, or the receiver must wait for room);
** else its wait ends at its idle interval. One wake-up per command would
** cost a thread switch per command. */
constexpr int32_t kWakeBytes = 64 * 1024;

void setState(AGClientProcessor *p, int16_t state) { p->state = state; }

AGWriter *requestWriter(AGClientProcessor *p) { return &p->request.writer; }

/*
** The request pieces, the body and the HTTP header can hold the clear
** password (HELLO of a clear-password server) or the proxy credentials:
** they live in secret memory (AGSecret.h), left out of core dumps and
** wiped when released. Guarded blocks cannot be reallocated, so such a
** writer grows by copying into a new block. Collected server commands
** (up to the kept-reply limit) hold no secret and use a plain writer.
*/
int32_t secretWrite(void *context, const void *src, int32_t length)
{
    auto *w = static_cast<AGBufferWriter *>(context);
    if (w == nullptr || length < 0 || (length > 0 && src == nullptr))
        return -1;
    if (length == 0)
        return 0;
    int32_t newSize = AGBufferWriterGrownCapacity(w, length);
    if (newSize < 0)
        return -1;
    if (newSize != w->capacity) {
        auto *bigger = static_cast<uint8_t *>(AGSecretAlloc(static_cast<size_t>(newSize)));
        if (bigger == nullptr)
            return -1;
        if (w->size > 0)
            memcpy(bigger, w->data, static_cast<size_t>(w->size));
        AGSecretFree(w->data);
        w->data = bigger;
        w->capacity = newSize;
    }
    memcpy(w->data + w->size, src, static_cast<size_t>(length));
    w->size += length;
    return length;
}

bool initSecretWriter(AGBufferWriter *w, int32_t capacity)
{
    memset(w, 0, sizeof(*w));
    AGWriterInit(&w->writer, w, secretWrite);
    w->data = static_cast<uint8_t *>(AGSecretAlloc(static_cast<size_t>(capacity)));
    if (w->data == nullptr)
        return false;
    w->capacity = capacity;
    return true;
}

void finalizeSecretWriter(AGBufferWriter *w)
{
    AGSecretFree(w->data);
    memset(w, 0, sizeof(*w));
}

void releaseBody(AGClientProcessor *p)
{
    if (p->body != nullptr) {
        finalizeSecretWriter(p->body);
        free(p->body);
    }
    p->body = nullptr;
}

void releaseRequest(AGClientProcessor *p)
{
    if (p->requestValid) {
        if (p->requestIsReply)
            AGBufferWriterFinalize(&p->request);
        else
            finalizeSecretWriter(&p->request);
    }
    p->requestValid = FALSE;
    p->requestIsReply = FALSE;
}

void releaseRequestHeader(AGClientProcessor *p)
{
    AGSecretFree(p->requestHeader);
    p->requestHeader = nullptr;
}

/* reply: a plain writer for the collected server commands; else a
** secret one for the request pieces. */
bool initRequest(AGClientProcessor *p, bool reply)
{
    releaseRequest(p);
    bool made = reply ? AGBufferWriterInit(&p->request, kRequestCapacity) != nullptr
                      : initSecretWriter(&p->request, kRequestCapacity);
    if (!made) {
        memset(&p->request, 0, sizeof p->request);
        return false;
    }
    p->requestValid = TRUE;
    p->requestIsReply = reply ? TRUE : FALSE;
    return true;
}

void releaseCommandReader(AGClientProcessor *p)
{
    AGBufferReaderFree(p->commandReader);
    p->commandReader = nullptr;
}

/* Threaded mode, under commandLock: wake the dispatcher when it waits. */
void wakeDispatcher(AGClientProcessor *p)
{
    if (p->dispatcherWaiting)
        pthread_cond_signal(&p->commandReady);
}

/* Threaded mode: tell the dispatcher nothing more will come. */
void markReceiveDone(AGClientProcessor *p)
{
    if (p->receiveThread == nullptr || p->commandLock == nullptr)
        return;
    pthread_mutex_lock(p->commandLock);
    p->receiveDone = 1;
    wakeDispatcher(p);
    pthread_mutex_unlock(p->commandLock);
}

int32_t fail(AGClientProcessor *p, int32_t number)
{
    p->errorCode = number;
    setState(p, AG_CLIENT_STATE_FAILED);
    /* A dispatcher waiting for END would otherwise wait for ever. */
    markReceiveDone(p);
    return STEP_ERROR;
}

/* Transport send function while the request body is collected or
** counted. */
int32_t sendToBody(void *context, AGNet *, AGSocket *, const uint8_t *data, int32_t length, AGBool)
{
    auto *p = static_cast<AGClientProcessor *>(context);
    if (p->body == nullptr || AGWriteBytes(&p->body->writer, data, length) != length)
        return -1;
    return length;
}

/* Sends what the current step wrote into request; nothing when empty. */
int32_t sendRequest(AGClientProcessor *p)
{
    if (p->request.writer.errorState != 0)
        return fail(p, kErrUnknown);
    if (p->request.size > 0)
        AGSyncProcessorSendBuffer(&p->transport, p->request.data,
                                  static_cast<uint32_t>(p->request.size));
    return STEP_CONTINUE;
}

/* The HELLO digest field by the log-on rules of the server record. */
void fillDigest(const AGServerConfig *sc, uint8_t digest[AG_DIGEST_SIZE])
{
    memset(digest, 0, AG_DIGEST_SIZE);
    if (sc->hashPassword == AG_HASH_PASSWORD_NO) {
        /* A password still sealed (its key is not at hand) is none. */
        if (sc->password != nullptr && sc->password[0] != '\0' && !AGProtectIsProtected(sc->password)) {
            int32_t length = 0;
            uint8_t *clear = AGBase64Decode(sc->password, &length);
            if (clear != nullptr) {
                size_t n = strnlen(reinterpret_cast<const char *>(clear),
                                   static_cast<size_t>(length < AG_DIGEST_SIZE ? length
                                                                               : AG_DIGEST_SIZE));
                memcpy(digest, clear, n);
                explicit_bzero(clear, static_cast<size_t>(length));
                free(clear);
            }
        }
        /* Never a null digest: that would read as "no password field". */
        if (AGDigestNull(digest))
            digest[AG_DIGEST_SIZE - 1] = 0xFF;
    } else if (!AGDigestNull(sc->passwordDigest) && !AGDigestNull(sc->nonce)) {
        AGDigest(sc->username, sc->passwordDigest, sc->nonce, digest);
    }
}

void writeHello(AGClientProcessor *p)
{
    const AGServerConfig *sc = p->serverConfig;
    uint8_t digest[AG_DIGEST_SIZE];
    fillDigest(sc, digest);
    AGWriteHELLO2(requestWriter(p), sc->username, digest, sc->nonce,
                  p->deviceInfo != nullptr ? p->deviceInfo->availableBytes : 0, sc->cookieLength,
                  sc->cookie, sc->uid);
    explicit_bzero(digest, sizeof digest);
}

/* Stream header and HELLO (or PING): the first piece of a request. */
int32_t beginRequest(AGClientProcessor *p)
{
    releaseBody(p);
    if (p->bufferRequest || p->countingPass) {
        p->body = static_cast<AGBufferWriter *>(malloc(sizeof(AGBufferWriter)));
        if (p->body != nullptr && !initSecretWriter(p->body, kRequestCapacity)) {
            free(p->body);
            p->body = nullptr;
        }
        if (p->body == nullptr)
            return fail(p, kErrUnknown);
        if (!p->bufferRequest)
            p->body->writer.writeFunc = nullptr; /* only count */
        AGSyncProcessorSetSendDataFunc(&p->transport, p, sendToBody);
    } else {
        AGSyncProcessorSetSendDataFunc(&p->transport, nullptr, nullptr);
    }
    /* A buffer of collected server commands gives way to a secret one. */
    if ((!p->requestValid || p->requestIsReply) && !initRequest(p, false))
        return fail(p, kErrUnknown);
    AGBufferWriterReset(&p->request);
    AGWriter *w = requestWriter(p);
    AGWriteMAGIC(w);
    AGWriteMAJORVERSION(w, AG_PROTOCOL_MAJOR_VERSION);
    AGWriteMINORVERSION(w, AG_PROTOCOL_MINOR_VERSION);
    if (p->pingMode) {
        AGWritePING(w);
        setState(p, AG_CLIENT_STATE_PING_SENT);
    } else {
        writeHello(p);
        setState(p, AG_CLIENT_STATE_HELLO_SENT);
    }
    return sendRequest(p);
}

int32_t expansionStep(AGClientProcessor *p)
{
    AGBufferWriterReset(&p->request);
    AGClientCallbacks *cb = p->callbacks;
    int32_t code = 0, length = 0;
    const uint8_t *bytes = nullptr;
    if (cb != nullptr && cb->nextExpansionCommand != nullptr &&
        cb->nextExpansionCommand(cb->context, &code, &length, &bytes) != 0) {
        AGWriteCommand(requestWriter(p), code, length, bytes);
        setState(p, AG_CLIENT_STATE_EXPANSIONS);
    } else {
        AGWriteEND(requestWriter(p));
        setState(p, AG_CLIENT_STATE_END_SENT);
    }
    return sendRequest(p);
}

void closeAndAdvance(AGClientProcessor *p)
{
    if (p->dbOpen)
        AGWriteCLOSEDATABASE(requestWriter(p));
    p->dbOpen = FALSE;
    p->dbIndex++;
}

int32_t uploadStep(AGClientProcessor *p)
{
    AGBufferWriterReset(&p->request);
    AGWriter *w = requestWriter(p);
    AGArray *configs = p->serverConfig->dbConfigs;
    if (p->dbIndex >= AGArrayCount(configs)) {
        if (!p->dbOpen)
            return expansionStep(p);
        closeAndAdvance(p);
        return sendRequest(p);
    }
    auto *db = static_cast<AGDBConfig *>(AGArrayElementAt(configs, p->dbIndex));
    AGClientCallbacks *cb = p->callbacks;
    if (db == nullptr) {
        closeAndAdvance(p);
        return sendRequest(p);
    }
    if (cb == nullptr || cb->openDatabase == nullptr || cb->nextModifiedRecord == nullptr ||
        cb->nextRecord == nullptr) {
        closeAndAdvance(p);
        AGWriteUNKNOWNDATABASE(w, db->dbName);
        return sendRequest(p);
    }
    if (db->sendRecordsMode == AG_SENDRECORDS_NONE) {
        closeAndAdvance(p);
        return sendRequest(p);
    }
    int32_t err = 0;
    if (!p->dbOpen && cb->openDatabase(cb->context, db, &err) != 0) {
        closeAndAdvance(p);
        AGWriteUNKNOWNDATABASE(w, db->dbName);
        return sendRequest(p);
    }
    AGRecord *record = nullptr;
    int32_t got = db->sendRecordsMode == AG_SENDRECORDS_MODIFIED
                      ? cb->nextModifiedRecord(cb->context, &record, &err)
                      : cb->nextRecord(cb->context, &record, &err);
    if (got == AG_CLIENT_RECORD_NONE || got == AG_CLIENT_RECORD_FAILED || record == nullptr) {
        // Identifier pairs go out even when no record does: the server drops them the next
        // time it opens the database, so holding them back would lose them for good.
        if (!p->dbOpen && AGArrayCount(db->newIds) > 0) {
            AGWriteOPENDATABASE(w, db->dbName);
            AGWriteNEWIDS(w, db->newIds);
            p->dbOpen = TRUE;
        }
        closeAndAdvance(p);
        return sendRequest(p);
    }
    if (!p->dbOpen) {
        AGWriteOPENDATABASE(w, db->dbName);
        if (AGArrayCount(db->newIds) > 0)
            AGWriteNEWIDS(w, db->newIds);
        p->dbOpen = TRUE;
    }
    bool platform = db->sendRecordPlatformData != 0;
    AGWriteRECORD(w, record->recordId, record->modification, record->recordDataLength,
                  record->recordData, platform ? record->platformDataLength : 0,
                  platform ? record->platformData : nullptr);
    return sendRequest(p);
}

int32_t startUpload(AGClientProcessor *p)
{
    p->dbIndex = 0;
    p->dbOpen = FALSE;
    if (AGArrayCount(p->serverConfig->dbConfigs) == 0)
        return expansionStep(p);
    setState(p, AG_CLIENT_STATE_UPLOADING);
    return uploadStep(p);
}

int32_t sendHttpHeader(AGClientProcessor *p)
{
    int32_t length = p->body == nullptr ? 0
                     : p->bufferRequest ? p->body->size
                                        : p->body->writer.byteCount;
    const AGServerConfig *sc = p->serverConfig;
    releaseRequestHeader(p);
    p->requestHeader =
        AGSyncCreateRequestHeader(p->locationConfig, sc->hostname, sc->port, sc->serverUri, length);
    if (p->requestHeader == nullptr)
        return fail(p, kErrUnknown);
    /* It may carry the proxy credentials: into secret memory, the plain
    ** copy wiped. */
    AGSecretAdopt(&p->requestHeader);
    if (AGDiagnosticsEchoEnabled()) {
        AGDiagnosticsEcho(">>> ---- Post String\n");
        AGDiagnosticsEchoRequestHeader(p->requestHeader);
        AGDiagnosticsEcho(">>>>----\n\n\n");
    }
    AGSyncProcessorSetSendDataFunc(&p->transport, nullptr, nullptr);
    AGSyncProcessorSendBuffer(&p->transport, reinterpret_cast<const uint8_t *>(p->requestHeader),
                              static_cast<uint32_t>(strlen(p->requestHeader)));
    setState(p, AG_CLIENT_STATE_HEADER_SENT);
    return STEP_CONTINUE;
}

int32_t checkStreamHeader(AGClientProcessor *p)
{
    if (static_cast<uint16_t>(p->transport.magic) != AG_PROTOCOL_MAGIC)
        return fail(p, kErrMagic);
    if (p->transport.majorVersion > AG_PROTOCOL_MAJOR_VERSION)
        return fail(p, kErrVersion);
    releaseRequestHeader(p);
    releaseRequest(p);
    releaseCommandReader(p);
    releaseBody(p);
    if (p->bufferServerCommands) {
        if (!initRequest(p, true))
            return fail(p, kErrUnknown);
    }
    AGSyncProcessorGetNextCommand(&p->transport);
    setState(p, AG_CLIENT_STATE_COMMANDS);
    return STEP_CONTINUE;
}

int32_t perform(AGClientProcessor *p, AGReader *reader)
{
    AGClientCallbacks *cb = p->callbacks;
    if (cb == nullptr || cb->performCommand == nullptr)
        return STEP_ERROR;
    int32_t scratch = 0;
    return cb->performCommand(cb->performCommandContext, &scratch, reader);
}

int32_t performBlock(AGClientProcessor *p, const uint8_t *data, int32_t size)
{
    AGBufferReader r;
    AGBufferReaderInit(&r, data, size);
    return perform(p, &r.reader);
}

/* bufferable of a whole TASK command; FALSE when it cannot be read. */
AGBool taskBufferable(const uint8_t *data, int32_t size)
{
    AGBufferReader stream, body;
    AGBufferReaderInit(&stream, data, size);
    AGBool bufferable = FALSE;
    if (AGReadCommandFrame(&stream, &body, nullptr) == AG_TASK_CMD)
        AGReadTASK(&body.reader, nullptr, &bufferable);
    return bufferable;
}

int32_t receivedCommand(AGClientProcessor *p)
{
    const uint8_t *data = AGSyncProcessorGetCommandBuffer(&p->transport);
    auto size = static_cast<int32_t>(p->transport.offset);
    int32_t code = p->transport.commandCode;
    int32_t result;
    if (p->receiveThread != nullptr) {
        if (p->commandLock == nullptr || p->sharedCommands == nullptr)
            return fail(p, kErrUnknown);
        pthread_mutex_lock(p->commandLock);
        /* Flow control: a command that would take the backlog over the
        ** bound waits for the dispatcher to perform about half of it. */
        if (p->backlog > 0 && p->backlog + size > AG_CLIENT_MAX_BACKLOG) {
            wakeDispatcher(p);
            while (p->backlog > 0 && p->backlog + size > kResumeBacklog && !p->dispatcherLeft) {
                p->receiverWaiting = 1;
                pthread_cond_wait(&p->commandRoom, p->commandLock);
                p->receiverWaiting = 0;
            }
        }
        /* The bound is on the whole reply, as in the collecting mode,
        ** although the dispatcher releases what it has performed. */
        bool stored = p->receivedTotal <= kMaxKeptReply - size;
        if (stored) {
            AGWriteBytes(&p->sharedCommands->writer, data, size);
            stored = p->sharedCommands->writer.errorState == 0;
            p->receivedTotal += size;
        }
        if (stored) {
            p->backlog += size;
            if (p->backlog > p->backlogPeak)
                p->backlogPeak = p->backlog;
        }
        p->receivedSize = p->sharedCommands->size;
        if (code == AG_END_CMD)
            p->receiveDone = 1;
        if (code == AG_END_CMD || !stored || p->receivedSize - p->dispatchOffset >= kWakeBytes)
            wakeDispatcher(p);
        pthread_mutex_unlock(p->commandLock);
        if (!stored)
            return fail(p, kErrUnknown);
        result = code == AG_END_CMD ? STEP_DONE : STEP_CONTINUE;
    } else if (!p->bufferServerCommands) {
        result = performBlock(p, data, size);
    } else {
        bool now = false;
        if (code == AG_TASK_CMD) {
            p->lastTaskBufferable = taskBufferable(data, size);
            now = !p->lastTaskBufferable;
        } else if (code == AG_ITEM_CMD) {
            now = !p->lastTaskBufferable;
        }
        if (now) {
            result = performBlock(p, data, size);
        } else {
            if (p->request.size > kMaxKeptReply - size)
                return fail(p, kErrUnknown);
            AGWriteBytes(requestWriter(p), data, size);
            if (p->request.writer.errorState != 0)
                return fail(p, kErrUnknown);
            result = code == AG_END_CMD ? STEP_DONE : STEP_CONTINUE;
        }
    }

    if (result == STEP_ERROR)
        return fail(p, kErrUnknown);
    if (result == STEP_CONTINUE) {
        AGSyncProcessorGetNextCommand(&p->transport);
        return STEP_CONTINUE;
    }
    if (result != STEP_DONE) {
        /* A result the exchange does not know goes back as it is; the
        ** exchange cannot go on from it. */
        fail(p, kErrUnknown);
        return result;
    }
    AGSyncProcessorDisconnect(&p->transport);
    if (p->bufferServerCommands && p->receiveThread == nullptr) {
        p->commandReader = AGBufferReaderNew(p->request.data, p->request.size);
        if (p->commandReader == nullptr)
            return fail(p, kErrUnknown);
        setState(p, AG_CLIENT_STATE_PERFORMING);
        return STEP_CONTINUE;
    }
    setState(p, AG_CLIENT_STATE_IDLE);
    return STEP_DONE;
}

int32_t performCollected(AGClientProcessor *p)
{
    if (p->commandReader == nullptr || AGBufferReaderRemaining(p->commandReader) == 0) {
        /* Everything collected has been performed. */
        releaseCommandReader(p);
        AGSyncProcessorDisconnect(&p->transport);
        setState(p, AG_CLIENT_STATE_IDLE);
        return STEP_DONE;
    }
    if (p->callbacks == nullptr || p->callbacks->performCommand == nullptr) {
        releaseCommandReader(p);
        return fail(p, kErrUnknown);
    }
    int32_t result = perform(p, &p->commandReader->reader);
    if (result == STEP_CONTINUE)
        return STEP_CONTINUE;
    releaseCommandReader(p);
    AGSyncProcessorDisconnect(&p->transport);
    setState(p, result == STEP_DONE ? AG_CLIENT_STATE_IDLE : AG_CLIENT_STATE_FAILED);
    return result;
}

/* The transport finished its job: the exchange moves on. */
int32_t advance(AGClientProcessor *p)
{
    switch (p->state) {
    case AG_CLIENT_STATE_CONNECTING:
        p->countingPass = TRUE;
        return beginRequest(p);
    case AG_CLIENT_STATE_PING_SENT:
        AGBufferWriterReset(&p->request);
        AGWriteEND(requestWriter(p));
        setState(p, AG_CLIENT_STATE_END_SENT);
        return sendRequest(p);
    case AG_CLIENT_STATE_HELLO_SENT:
        if (p->serverConfig->sendDeviceInfo && p->deviceInfo != nullptr) {
            const AGDeviceInfo *d = p->deviceInfo;
            AGBufferWriterReset(&p->request);
            AGWriteDEVICEINFO(requestWriter(p), d->osName, d->osVersion, d->colorDepth,
                              d->screenWidth, d->screenHeight, d->serialNumber, d->language,
                              d->charSet, d->platformDataLength, d->platformData);
            setState(p, AG_CLIENT_STATE_DEVICEINFO_SENT);
            return sendRequest(p);
        }
        return startUpload(p);
    case AG_CLIENT_STATE_DEVICEINFO_SENT:
        return startUpload(p);
    case AG_CLIENT_STATE_UPLOADING:
        return uploadStep(p);
    case AG_CLIENT_STATE_EXPANSIONS:
        return expansionStep(p);
    case AG_CLIENT_STATE_END_SENT:
        if (p->bufferRequest || p->countingPass)
            return sendHttpHeader(p);
        AGSyncProcessorGetHeader(&p->transport);
        setState(p, AG_CLIENT_STATE_REPLY_HEADER);
        return STEP_CONTINUE;
    case AG_CLIENT_STATE_HEADER_SENT:
        if (p->bufferRequest) {
            AGSyncProcessorSendBuffer(&p->transport, p->body->data,
                                      static_cast<uint32_t>(p->body->size));
            setState(p, AG_CLIENT_STATE_BODY_SENT);
            return STEP_CONTINUE;
        }
        releaseBody(p);
        p->countingPass = FALSE;
        return beginRequest(p);
    case AG_CLIENT_STATE_BODY_SENT:
        AGSyncProcessorGetHeader(&p->transport);
        setState(p, AG_CLIENT_STATE_REPLY_HEADER);
        return STEP_CONTINUE;
    case AG_CLIENT_STATE_REPLY_HEADER:
        releaseBody(p);
        AGSyncProcessorGetMagic(&p->transport);
        setState(p, AG_CLIENT_STATE_STREAM_HEADER);
        return STEP_CONTINUE;
    case AG_CLIENT_STATE_STREAM_HEADER:
        return checkStreamHeader(p);
    case AG_CLIENT_STATE_COMMANDS:
        return receivedCommand(p);
    default:
        return fail(p, kErrUnknown);
    }
}

uint32_t positive(int32_t seconds) { return seconds > 0 ? static_cast<uint32_t>(seconds) : 0; }

void startExchange(AGClientProcessor *p, AGBool ping)
{
    p->pingMode = ping;
    p->errorCode = 0;
    p->countingPass = FALSE;
    p->lastTaskBufferable = FALSE;
    p->receivedTotal = 0;
    p->backlog = 0;
    p->backlogPeak = 0;
    p->dispatcherLeft = 0;
    p->receiverWaiting = 0;
    AGSyncProcessorConnect(&p->transport);
    setState(p, AG_CLIENT_STATE_CONNECTING);
}

/* Compact integer at data (size bytes available): its value and size. */
bool compactAt(const uint8_t *data, int32_t size, uint32_t *value, int32_t *used)
{
    if (size < 1)
        return false;
    int32_t n = AGCompactIntSizeFromLeadByte(data[0]);
    if (n > size)
        return false;
    *value = static_cast<uint32_t>(AGConvertToCompactInt(data));
    *used = n;
    return true;
}

int64_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool cancelled(const int32_t *cancelFlag)
{
    /* The user-interface thread sets the flag without a lock. */
    return cancelFlag != nullptr && __atomic_load_n(cancelFlag, __ATOMIC_RELAXED) != 0;
}

/* Threaded mode: the whole commands received so far, taken out of
** sharedCommands in one go so the receiver can go on appending while
** they are performed in place. */
struct Batch {
    AGBufferWriter block{};  /* the taken buffer; later the spare */
    int32_t start = 0;
    int32_t end = 0;
};

/* Under commandLock. With everything received taken (the usual case),
** the buffer itself changes hands: sharedCommands gets the empty spare
** and its counters start again at 0. Bytes past receivedSize (written
** but not yet announced) stay: then the announced part is copied. */
bool takeBatch(AGClientProcessor *p, Batch *b)
{
    AGBufferWriter *shared = p->sharedCommands;
    int32_t from = p->dispatchOffset, to = p->receivedSize;
    if (from < 0 || to > shared->size || from >= to)
        return false;
    AGBufferWriterReset(&b->block);
    if (to == shared->size) {
        uint8_t *data = shared->data;
        int32_t capacity = shared->capacity;
        shared->data = b->block.data;
        shared->capacity = b->block.capacity;
        shared->size = 0;
        b->block.data = data;
        b->block.capacity = capacity;
        b->block.size = to;
        p->dispatchOffset = 0;
        p->receivedSize = 0;
    } else {
        AGWriteBytes(&b->block.writer, shared->data + from, to - from);
        if (b->block.writer.errorState != 0) {
            b->block.writer.errorState = 0;
            return false;
        }
        p->dispatchOffset = to;
        from = 0;
        to = b->block.size;
    }
    b->start = from;
    b->end = to;
    return true;
}

/* Threaded mode: performed bytes leave the backlog; a receiver waiting
** for room is woken once there is room for it to go on. */
void giveRoom(AGClientProcessor *p, int64_t performed)
{
    pthread_mutex_lock(p->commandLock);
    p->backlog = p->backlog > performed ? p->backlog - performed : 0;
    if (p->receiverWaiting && p->backlog <= kResumeBacklog)
        pthread_cond_signal(&p->commandRoom);
    pthread_mutex_unlock(p->commandLock);
}

/* Threaded mode: the dispatcher is running (left 0) or has returned. */
void setDispatcherLeft(AGClientProcessor *p, int32_t left)
{
    pthread_mutex_lock(p->commandLock);
    p->dispatcherLeft = left;
    if (left && p->receiverWaiting)
        pthread_cond_signal(&p->commandRoom);
    pthread_mutex_unlock(p->commandLock);
}

/* Size of the whole command at data (code, length, body), 0 when the
** bytes do not hold one. The prefixes are measured from their own lead
** bytes, so a value written in a longer form than needed is still taken
** whole. */
int32_t commandSize(const uint8_t *data, int32_t available)
{
    uint32_t code = 0, length = 0;
    int32_t codeSize = 0, lengthSize = 0;
    if (!compactAt(data, available, &code, &codeSize) ||
        !compactAt(data + codeSize, available - codeSize, &length, &lengthSize) ||
        length > static_cast<uint32_t>(available - codeSize - lengthSize))
        return 0;
    return codeSize + lengthSize + static_cast<int32_t>(length);
}

} // namespace

extern "C" {

AGClientProcessor *AGClientProcessorNew(AGServerConfig *serverConfig, AGDeviceInfo *deviceInfo,
                                        AGLocationConfig *locationConfig,
                                        AGClientCallbacks *callbacks, AGBool bufferRequest,
                                        AGNet *netContext)
{
    auto *p = static_cast<AGClientProcessor *>(malloc(sizeof(AGClientProcessor)));
    if (p == nullptr)
        return nullptr;
    if (AGClientProcessorInit(p, serverConfig, deviceInfo, locationConfig, callbacks, bufferRequest,
                              netContext) == nullptr) {
        free(p);
        return nullptr;
    }
    return p;
}

AGClientProcessor *AGClientProcessorInit(AGClientProcessor *p, AGServerConfig *serverConfig,
                                         AGDeviceInfo *deviceInfo,
                                         AGLocationConfig *locationConfig,
                                         AGClientCallbacks *callbacks, AGBool bufferRequest,
                                         AGNet *netContext)
{
    if (p == nullptr || serverConfig == nullptr)
        return nullptr;
    memset(p, 0, sizeof(*p));
    setState(p, AG_CLIENT_STATE_IDLE);
    p->serverConfig = serverConfig;
    p->deviceInfo = deviceInfo;
    p->locationConfig = locationConfig;
    p->callbacks = callbacks;
    p->bufferRequest = bufferRequest ? TRUE : FALSE;

    const AGLocationConfig *lc = locationConfig;
    const char *httpProxy = nullptr, *socksProxy = nullptr;
    uint16_t httpPort = 0, socksPort = 0;
    if (lc != nullptr && lc->useHttpProxy && lc->httpProxyHost != nullptr && lc->httpProxyPort != 0) {
        httpProxy = lc->httpProxyHost;
        httpPort = lc->httpProxyPort;
    }
    if (lc != nullptr && lc->useSocksProxy && lc->socksProxyHost != nullptr &&
        lc->socksProxyPort != 0) {
        socksProxy = lc->socksProxyHost;
        socksPort = lc->socksProxyPort;
    }
    if (AGSyncProcessorInit(&p->transport, serverConfig->hostname,
                            static_cast<uint16_t>(serverConfig->port), nullptr, nullptr, httpProxy,
                            httpPort, socksProxy, socksPort, netContext) == nullptr)
        return nullptr;
    p->transport.locationConfig = locationConfig;
    p->transport.owner = p;
    AGSyncProcessorSetTimeouts(&p->transport, positive(serverConfig->connectTimeout),
                               positive(serverConfig->writeTimeout),
                               positive(serverConfig->readTimeout));
    if (!initRequest(p, false)) {
        AGSyncProcessorFinalize(&p->transport);
        return nullptr;
    }
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int made = pthread_cond_init(&p->commandReady, &attributes);
    pthread_condattr_destroy(&attributes);
    if (made == 0 && pthread_cond_init(&p->commandRoom, nullptr) != 0) {
        pthread_cond_destroy(&p->commandReady);
        made = -1;
    }
    if (made != 0) {
        releaseRequest(p);
        AGSyncProcessorFinalize(&p->transport);
        return nullptr;
    }
    return p;
}

void AGClientProcessorFinalize(AGClientProcessor *p)
{
    if (p == nullptr)
        return;
    setState(p, AG_CLIENT_STATE_IDLE);
    releaseRequestHeader(p);
    releaseRequest(p);
    releaseCommandReader(p);
    releaseBody(p);
    AGSyncProcessorFinalize(&p->transport);
    pthread_cond_destroy(&p->commandReady);
    pthread_cond_destroy(&p->commandRoom);
}

void AGClientProcessorFree(AGClientProcessor *p)
{
    AGClientProcessorFinalize(p);
    free(p);
}

void AGClientProcessorSetBufferServerCommands(AGClientProcessor *p, AGBool flag)
{
    if (p != nullptr)
        p->bufferServerCommands = flag ? TRUE : FALSE;
}

void AGClientProcessorSync(AGClientProcessor *p)
{
    if (p != nullptr)
        startExchange(p, FALSE);
}

int32_t AGClientProcessorPing(AGClientProcessor *p)
{
    if (p != nullptr)
        startExchange(p, TRUE);
    return 1;
}

int32_t AGClientProcessorProcess(AGClientProcessor *p)
{
    if (p == nullptr)
        return STEP_ERROR;
    switch (p->state) {
    case AG_CLIENT_STATE_IDLE:
        return STEP_DONE;
    case AG_CLIENT_STATE_FAILED:
        AGSyncProcessorDisconnect(&p->transport);
        return STEP_ERROR;
    case AG_CLIENT_STATE_PERFORMING:
        return performCollected(p);
    default:
        break;
    }
    int32_t result = AGSyncProcessorProcess(&p->transport);
    if (result == STEP_RESTART) {
        /* HTTP 401 with credentials to offer: the transport reconnects and
        ** the whole request is composed and sent again. */
        releaseRequestHeader(p);
        releaseBody(p);
        p->countingPass = FALSE;
        setState(p, AG_CLIENT_STATE_CONNECTING);
        return STEP_CONTINUE;
    }
    if (result == STEP_ERROR)
        return fail(p, p->transport.errorCode != 0 ? p->transport.errorCode : kErrUnknown);
    if (result == STEP_CONTINUE)
        return STEP_CONTINUE;
    if (result != STEP_DONE)
        return fail(p, kErrUnknown);
    return advance(p);
}

int32_t AGClientProcessorBeginCommandDispatcher(AGClientProcessor *p, AGClientIdleFunc idleFunc,
                                                int32_t *cancelFlag)
{
    if (p == nullptr || p->commandLock == nullptr || p->sharedCommands == nullptr)
        return 0;
    setDispatcherLeft(p, 0);
    Batch batch;
    if (AGBufferWriterInit(&batch.block, 0) == nullptr) {
        setDispatcherLeft(p, 1);
        return 0;
    }
    /* The first iteration pumps at once. */
    int64_t lastIdle = nowMs() - AG_CLIENT_IDLE_INTERVAL_MS;
    for (;;) {
        pthread_mutex_lock(p->commandLock);
        bool have = false, last = false;
        for (;;) {
            if (cancelled(cancelFlag))
                break;
            have = takeBatch(p, &batch);
            if (have)
                break;
            if (p->dispatchOffset >= p->receivedSize && p->receiveDone) {
                last = true;
                break;
            }
            int64_t wake = lastIdle + AG_CLIENT_IDLE_INTERVAL_MS;
            if (nowMs() >= wake)
                break;
            /* nowMs() reads the clock the condition waits on. */
            timespec until{};
            until.tv_sec = static_cast<time_t>(wake / 1000);
            until.tv_nsec = static_cast<long>(wake % 1000) * 1000000;
            p->dispatcherWaiting = 1;
            int rc = pthread_cond_timedwait(&p->commandReady, p->commandLock, &until);
            p->dispatcherWaiting = 0;
            if (rc == ETIMEDOUT)
                continue; /* the loop looks once more, then pumps */
        }
        pthread_mutex_unlock(p->commandLock);
        if (cancelled(cancelFlag))
            break;
        /* The commands are performed in place; the perform results do not
        ** stop the dispatching. */
        int32_t at = batch.start;
        int64_t performed = 0;
        while (have && at < batch.end) {
            if (cancelled(cancelFlag))
                break;
            int32_t size = commandSize(batch.block.data + at, batch.end - at);
            if (size == 0)
                break; /* cannot happen with whole commands; never loop on it */
            performBlock(p, batch.block.data + at, size);
            at += size;
            performed += size;
            if (performed >= kRoomStep) {
                giveRoom(p, performed);
                performed = 0;
            }
            if (idleFunc != nullptr && nowMs() - lastIdle >= AG_CLIENT_IDLE_INTERVAL_MS) {
                idleFunc(p);
                lastIdle = nowMs();
            }
        }
        if (performed > 0)
            giveRoom(p, performed);
        /* A batch grown past the backlog bound (one large command) is not
        ** kept as the spare: what the receiver fills next grows from small
        ** again. */
        if (have && batch.block.capacity > kMaxSpareBatch) {
            AGBufferWriterFinalize(&batch.block);
            AGBufferWriterInit(&batch.block, 0);
        }
        if (cancelled(cancelFlag))
            break;
        if (idleFunc != nullptr && (last || nowMs() - lastIdle >= AG_CLIENT_IDLE_INTERVAL_MS)) {
            idleFunc(p);
            lastIdle = nowMs();
        }
        if (last)
            break;
    }
    AGBufferWriterFinalize(&batch.block);
    setDispatcherLeft(p, 1);
    return 0;
}

} // extern "C"
