/*
** Database records: life cycle, block setters, modification tests, file
** form, the Palm record platform data and the mapping between MAL
** modification codes and Palm record attributes.
*/
#include "mal/AGRecord.h"

#include "records_internal.h"

using namespace corvane_records;

namespace {

// Hands ownership of data to the record: the old block is freed and the new pointer stored without
// copying, so data must come from malloc or its relatives. A null block or a length of zero or
// less is stored as length 0, though a non-null pointer is still kept and freed later.
void replaceBlock(int32_t *lengthField, uint8_t **dataField, int32_t length,
                  uint8_t *data)
{
    // Passing the block already held only changes its length; freeing it here would leave the
    // record pointing at released memory.
    if (*dataField != data)
        free(*dataField);
    *dataField = data;
    *lengthField = data && length > 0 ? length : 0;
}

} // namespace

extern "C" {

// Treats the memory as raw and frees nothing in it, so a record that already owns blocks has to go
// through AGRecordFinalize first.
AGRecord *AGRecordInit(AGRecord *record, int32_t recordId, int32_t modification,
                       int32_t recordDataLength, uint8_t *recordData,
                       int32_t platformDataLength, uint8_t *platformData)
{
    if (!record)
        return nullptr;
    // Must come before replaceBlock, which would otherwise pass leftover garbage pointers to free.
    memset(record, 0, sizeof *record);
    record->recordId = recordId;
    record->modification = modification;
    replaceBlock(&record->recordDataLength, &record->recordData,
                 recordDataLength, recordData);
    replaceBlock(&record->platformDataLength, &record->platformData,
                 platformDataLength, platformData);
    return record;
}

// On success the record owns both blocks; when null is returned they still belong to the caller.
AGRecord *AGRecordNew(int32_t recordId, int32_t modification,
                      int32_t recordDataLength, uint8_t *recordData,
                      int32_t platformDataLength, uint8_t *platformData)
{
    AGRecord *r = static_cast<AGRecord *>(calloc(1, sizeof(AGRecord)));
    if (!r)
        return nullptr;
    return AGRecordInit(r, recordId, modification, recordDataLength, recordData,
                        platformDataLength, platformData);
}

// Releases the blocks but not the struct itself. The zeroing makes a second call harmless.
void AGRecordFinalize(AGRecord *record)
{
    if (!record)
        return;
    free(record->recordData);
    free(record->platformData);
    memset(record, 0, sizeof *record);
}

void AGRecordFree(AGRecord *record)
{
    AGRecordFinalize(record);
    free(record);
}

// With a null record the block is not taken over and stays with the caller.
void AGRecordSetData(AGRecord *record, int32_t length, uint8_t *data)
{
    if (record)
        replaceBlock(&record->recordDataLength, &record->recordData, length, data);
}

void AGRecordSetPlatformData(AGRecord *record, int32_t length, uint8_t *data)
{
    if (record)
        replaceBlock(&record->platformDataLength, &record->platformData, length,
                     data);
}

AGBool AGRecordIsNew(const AGRecord *record)
{
    return record && record->modification == AG_RECORD_NEW;
}

AGBool AGRecordIsDeleted(const AGRecord *record)
{
    return record && record->modification == AG_RECORD_DELETED;
}

AGBool AGRecordIsUpdated(const AGRecord *record)
{
    return record && record->modification == AG_RECORD_UPDATED;
}

// True for any code other than unmodified, including ones the three tests above do not recognise.
AGBool AGRecordIsModified(const AGRecord *record)
{
    return record && record->modification != AG_RECORD_UNMODIFIED;
}

// Reads fields in the order AGRecordWriteData writes them. The old blocks go first, so a failed
// read does not preserve the earlier contents, but the record can still be finalized.
int32_t AGRecordReadData(AGRecord *record, AGReader *r)
{
    if (!record || !r)
        return -1;
    free(record->recordData);
    free(record->platformData);
    record->recordData = record->platformData = nullptr;
    record->recordDataLength = record->platformDataLength = 0;

    record->recordId = AGReadCompactInt(r);
    record->modification = AGReadCompactInt(r);
    int32_t length = AGReadCompactInt(r);
    record->recordData = readBlock(r, failed(r) ? 0 : length);
    // The length is kept only if a block came back, so a null pointer never carries a positive
    // length.
    record->recordDataLength = record->recordData ? length : 0;
    length = AGReadCompactInt(r);
    record->platformData = readBlock(r, failed(r) ? 0 : length);
    record->platformDataLength = record->platformData ? length : 0;
    return failed(r) ? -1 : 0;
}

// A failed read still returns the record, so callers must check the reader's error state; null
// means only that allocation failed.
AGRecord *AGRecordNewAndReadData(AGReader *r)
{
    AGRecord *record = static_cast<AGRecord *>(calloc(1, sizeof(AGRecord)));
    if (record)
        AGRecordReadData(record, r);
    return record;
}

int32_t AGRecordWriteData(const AGRecord *record, AGWriter *w)
{
    if (!record || !w)
        return -1;
    // A missing block or negative length is written as 0, keeping the announced length in step
    // with the bytes that follow.
    int32_t dataLength = record->recordData && record->recordDataLength > 0
                             ? record->recordDataLength : 0;
    int32_t platformLength = record->platformData && record->platformDataLength > 0
                                 ? record->platformDataLength : 0;
    AGWriteCompactInt(w, uint32_t(record->recordId));
    AGWriteCompactInt(w, uint32_t(record->modification));
    AGWriteCompactInt(w, uint32_t(dataLength));
    if (dataLength > 0)
        AGWriteBytes(w, record->recordData, dataLength);
    AGWriteCompactInt(w, uint32_t(platformLength));
    if (platformLength > 0)
        AGWriteBytes(w, record->platformData, platformLength);
    return writerResult(w);
}

void AGPalmWriteRecordPlatformData(AGWriter *w, uint16_t resourceId)
{
    if (w)
        AGWriteInt16(w, resourceId);
}

void AGPalmReadRecordPlatformData(AGReader *r, uint16_t *resourceId)
{
    // 0xFFFF is also what AGReadInt16 returns on failure, so only the reader's state tells it from
    // a stored 0xFFFF.
    uint16_t v = r ? AGReadInt16(r) : 0xFFFF;
    if (resourceId)
        *resourceId = v;
}

// New and updated share the dirty bit, so a new record mapped here and back through
// AGPalmPilotAttribsToMALMod comes out as updated.
uint8_t AGPalmMALModToPilotAttribs(int32_t modification)
{
    switch (modification) {
    case AG_RECORD_DELETED:
        return AG_PALM_ATTR_DELETED;
    case AG_RECORD_UPDATED:
    case AG_RECORD_NEW:
        return AG_PALM_ATTR_DIRTY;
    default:
        return 0;
    }
}

int32_t AGPalmPilotAttribsToMALMod(uint8_t attributes)
{
    // Deletion is tested first, so a record both deleted and dirty counts as deleted.
    if (attributes & AG_PALM_ATTR_DELETED)
        return AG_RECORD_DELETED;
    if (attributes & AG_PALM_ATTR_DIRTY)
        return AG_RECORD_UPDATED;
    return AG_RECORD_UNMODIFIED;
}

} // extern "C"
