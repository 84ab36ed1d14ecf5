/*
** The handheld database bridge: what the sync protocol library needs from
** the handheld during an exchange, over the host's sync interface.
**
** The upload side (openDatabase, nextModifiedRecord, nextRecord) reads one
** configured database at a time into the run's single 65535-byte record
** buffer and hands each record to the client processor without copying;
** the database is closed as soon as the handheld reports no more records.
** The command side applies the server's OPENDATABASE, CLOSEDATABASE,
** DELETEDATABASE, CLEARMODS and RECORD commands. Missing databases are
** created from the Palm platform data of the server's database
** configuration (creator, type, flags; names cut to 31 characters).
**
** Only one handheld database is open at a time: an OPENDATABASE that
** arrives while another database is open closes that one first, so no
** database is left open and unwritten.
*/
#include "SyncRun.h"

#include <cstdlib>
#include <cstring>

#include "hotsync/SyncInterface.h"
#include "mal/AGBufferReader.h"
#include "mal/AGDBConfig.h"
#include "mal/AGRecord.h"

namespace {

ConduitRunState *stateOf(void *context) { return static_cast<ConduitRunState *>(context); }

void setError(int32_t *errCode, int32_t value) {
    if (errCode) *errCode = value;
}

// Creator, type and flags of a database configuration (all 0 without
// platform data).
void readDbPlatformData(const AGDBConfig *config, uint32_t *creator, uint32_t *type,
                        uint32_t *flags) {
    *creator = *type = *flags = 0;
    if (config == nullptr || config->platformData == nullptr || config->platformDataLength <= 0)
        return;
    AGBufferReader reader;
    AGBufferReaderInit(&reader, config->platformData, config->platformDataLength);
    AGPalmReadDBConfigPlatformData(&reader.reader, creator, type, flags);
    AGBufferReaderFinalize(&reader);
}

// Creates the database a configuration describes; the new handle, or 0.
uint8_t createDatabase(const AGDBConfig *config) {
    if (config == nullptr || config->dbName == nullptr || config->dbName[0] == '\0') return 0;
    uint32_t creator, type, flags;
    readDbPlatformData(config, &creator, &type, &flags);
    HotSyncCreateDatabaseRecord record;
    std::memset(&record, 0, sizeof record);
    record.creator = creator;
    record.flags = flags;
    record.cardNo = 0;
    std::strncpy(record.name, config->dbName, HOTSYNC_MAX_DB_NAME);
    record.name[HOTSYNC_MAX_DB_NAME] = '\0';
    record.type = type;
    record.version = 0;
    if (HotSyncCreateDatabase(&record) != HOTSYNC_OK) return 0;
    return record.dbHandle;
}

// Releases the upload record without freeing its data, which is the
// run's record buffer.
void releaseUploadRecord(ConduitRunState *state) {
    if (state->uploadRecord == nullptr) return;
    state->uploadRecord->recordData = nullptr;
    state->uploadRecord->recordDataLength = 0;
    AGRecordFree(state->uploadRecord);
    state->uploadRecord = nullptr;
}

int32_t readNext(void *context, AGRecord **record, int32_t *errCode, bool modifiedOnly) {
    ConduitRunState *state = stateOf(context);
    if (state == nullptr || state->uploadRecord == nullptr || state->recordBuffer == nullptr) {
        setError(errCode, 3);
        return AG_CLIENT_RECORD_FAILED;
    }
    HotSyncRawRecord &raw = state->rawRecord;
    std::memset(&raw, 0, sizeof raw);
    raw.dbHandle = state->dbHandle;
    raw.recordIndex = state->recordIndex++;
    raw.bufferSize = state->recordBufferSize;
    raw.buffer = state->recordBuffer;
    int32_t result = modifiedOnly ? HotSyncReadNextModifiedRecord(&raw)
                                  : HotSyncReadRecordByIndex(&raw);
    if (result == HOTSYNC_OK && raw.recordSize > state->recordBufferSize) result = HOTSYNC_ERR_TOO_BIG;
    if (result != HOTSYNC_OK) {
        ConduitCloseDatabase(state);
        releaseUploadRecord(state);
        if (result == HOTSYNC_ERR_NOT_FOUND) return AG_CLIENT_RECORD_NONE;
        setError(errCode, 3);
        return AG_CLIENT_RECORD_FAILED;
    }
    AGRecord *out = state->uploadRecord;
    out->recordId = (int32_t)raw.recordId;
    out->modification = AGPalmPilotAttribsToMALMod(raw.attributes);
    out->recordDataLength = (int32_t)raw.recordSize;
    out->recordData = state->recordBuffer;
    out->platformDataLength = 0;
    out->platformData = nullptr;
    if (record) *record = out;
    return AG_CLIENT_RECORD_DELIVERED;
}

}  // namespace

extern "C" {

void ConduitCloseDatabase(ConduitRunState *state) {
    if (state == nullptr) return;
    HotSyncCloseDatabase(state->dbHandle);
    state->dbHandle = 0;
    state->uploadDbConfig = nullptr;
    state->resourceDatabase = 0;
}

void ConduitDiscardDatabase(ConduitRunState *state) {
    if (state == nullptr) return;
    HotSyncDiscardDatabase(state->dbHandle);
    state->dbHandle = 0;
    state->uploadDbConfig = nullptr;
    state->resourceDatabase = 0;
}

int32_t ConduitOpenDatabaseByName(ConduitRunState *state, const char *dbName, int create) {
    if (state == nullptr || dbName == nullptr) return CONDUIT_ERR_NO_DATABASE;
    if (state->dbHandle != 0) ConduitCloseDatabase(state);
    state->uploadDbConfig =
        state->currentServer ? AGServerConfigGetDBConfigNamed(state->currentServer, dbName) : nullptr;
    // Handheld names hold at most 31 characters; a longer configured name
    // stands for the database created under its first 31.
    char name[HOTSYNC_MAX_DB_NAME + 1];
    std::strncpy(name, dbName, HOTSYNC_MAX_DB_NAME);
    name[HOTSYNC_MAX_DB_NAME] = '\0';
    uint8_t handle = 0;
    int32_t result = HotSyncOpenDatabase(name, HOTSYNC_CARD_MAIN, &handle, HOTSYNC_MODE_READ_WRITE);
    state->dbHandle = result == HOTSYNC_OK ? handle : 0;
    if (result == HOTSYNC_ERR_NOT_FOUND && create) state->dbHandle = createDatabase(state->uploadDbConfig);
    if (state->dbHandle == 0) {
        state->uploadDbConfig = nullptr;
        state->resourceDatabase = 0;
    } else {
        uint32_t creator, type, flags;
        readDbPlatformData(state->uploadDbConfig, &creator, &type, &flags);
        state->resourceDatabase = (flags & AG_PALM_DB_RESOURCE) ? 1 : 0;
    }
    return result;
}

int32_t ConduitOpenDatabase(void *context, AGDBConfig *dbConfig, int32_t *errCode) {
    ConduitRunState *state = stateOf(context);
    if (state == nullptr || dbConfig == nullptr || dbConfig->dbName == nullptr) {
        setError(errCode, 1);
        return 2;
    }
    int32_t result = ConduitOpenDatabaseByName(state, dbConfig->dbName, 0);
    if (result != HOTSYNC_OK || state->dbHandle == 0) {
        setError(errCode, result == HOTSYNC_ERR_NOT_FOUND ? 1 : 3);
        return 2;
    }
    state->recordIndex = 0;
    releaseUploadRecord(state);
    state->uploadRecord = AGRecordNew(0, AG_RECORD_UNMODIFIED, 0, nullptr, 0, nullptr);
    if (state->uploadRecord == nullptr) {
        ConduitCloseDatabase(state);
        setError(errCode, 1);
        return 2;
    }
    return 0;
}

int32_t ConduitNextModifiedRecord(void *context, AGRecord **record, int32_t *errCode) {
    return readNext(context, record, errCode, true);
}

int32_t ConduitNextRecord(void *context, AGRecord **record, int32_t *errCode) {
    return readNext(context, record, errCode, false);
}

int32_t ConduitOnOpenDatabase(void *context, int32_t *errCode, const char *dbName) {
    ConduitRunState *state = stateOf(context);
    if (state && dbName) ConduitOpenDatabaseByName(state, dbName, 1);
    return STEP_CONTINUE;
}

int32_t ConduitOnCloseDatabase(void *context, int32_t *errCode) {
    ConduitCloseDatabase(stateOf(context));
    return STEP_CONTINUE;
}

int32_t ConduitOnDeleteDatabase(void *context, int32_t *errCode, const char *dbName) {
    if (dbName == nullptr) return STEP_CONTINUE;
    // The same first 31 characters the database was opened and created under.
    char name[HOTSYNC_MAX_DB_NAME + 1];
    std::strncpy(name, dbName, HOTSYNC_MAX_DB_NAME);
    name[HOTSYNC_MAX_DB_NAME] = '\0';
    HotSyncDeleteDatabase(name, HOTSYNC_CARD_MAIN);
    return STEP_CONTINUE;
}

int32_t ConduitOnClearMods(void *context, int32_t *errCode) {
    ConduitRunState *state = stateOf(context);
    if (state == nullptr) return STEP_CONTINUE;
    HotSyncPurgeDeletedRecords(state->dbHandle);
    HotSyncResetModifiedFlags(state->dbHandle);
    return STEP_CONTINUE;
}

int32_t ConduitOnRecord(void *context, int32_t *errCode, int32_t *newRecordId, int32_t recordId,
                        int32_t modification, int32_t recordDataLength, const uint8_t *recordData,
                        int32_t platformDataLength, const uint8_t *platformData) {
    ConduitRunState *state = stateOf(context);
    if (state == nullptr) return STEP_CONTINUE;
    HotSyncRawRecord &raw = state->rawRecord;
    std::memset(&raw, 0, sizeof raw);
    raw.dbHandle = state->dbHandle;
    if (modification == AG_RECORD_DELETED) {
        raw.recordId = (uint32_t)recordId;
        HotSyncDeleteRecord(&raw);
        return STEP_CONTINUE;
    }
    if (recordDataLength < 0 || recordDataLength > CONDUIT_RECORD_BUFFER_SIZE ||
        (recordDataLength > 0 && recordData == nullptr))
        return STEP_CONTINUE;
    raw.recordId = modification == AG_RECORD_NEW_TEMPORARY_ID ? 0 : (uint32_t)recordId;
    raw.recordSize = (uint32_t)recordDataLength;
    raw.bufferSize = state->recordBufferSize;
    raw.buffer = const_cast<uint8_t *>(recordData);
    if (state->resourceDatabase) {
        uint16_t resourceId = 0;
        if (platformData != nullptr && platformDataLength >= 2) {
            AGBufferReader reader;
            AGBufferReaderInit(&reader, platformData, platformDataLength);
            AGPalmReadRecordPlatformData(&reader.reader, &resourceId);
            AGBufferReaderFinalize(&reader);
        }
        raw.recordIndex = resourceId;
        HotSyncWriteResourceRecord(&raw);
    } else {
        HotSyncWriteRecord(&raw);
    }
    if (newRecordId) *newRecordId = (int32_t)raw.recordId;
    // The buffer was the processor's; nothing of it may stay behind.
    raw.buffer = nullptr;
    return STEP_CONTINUE;
}

}  // extern "C"
