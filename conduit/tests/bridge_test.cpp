/*
** The handheld database bridge against the real handheld store: databases
** created from the configuration's platform data, records written, replaced
** and deleted with the identifiers the handheld assigns, resource records,
** the record size limit, the upload reads and the clear-modifications step.
*/
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SyncRun.h"
#include "conduit_fixture.h"
#include "mal/AGBufferWriter.h"

namespace {

using corvane::handheld::Database;

// Packs the first four characters with the first one in the highest byte, so "TEST" becomes
// 0x54455354. The uint8_t casts keep a character above 0x7F from being sign-extended over the
// bytes beside it. The text must have at least four readable bytes.
uint32_t code(const char *text) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// Holds a registered conduit, a run state and a server configuration for each test. The tests add
// databases to server_ with configure(), drive the bridge through state_, and then read the
// resulting file with loadDatabase() to see what reached the handheld.
class BridgeTest : public ConduitFixture {
protected:
    void SetUp() override {
        // The base class has to go first, because it starts the host session that the registration
        // below belongs to.
        ConduitFixture::SetUp();
        ASSERT_EQ(HotSyncRegisterConduit(&handle_), HOTSYNC_OK);
        state_ = ConduitRunStateNew();
        ASSERT_NE(state_, nullptr);
        server_ = AGServerConfigNew();
        // The run state merely points at the configuration here, and TearDown frees the two
        // separately. Databases that a test adds to server_ later are therefore visible to the
        // bridge without touching state_ again.
        state_->currentServer = server_;
    }

    // Undoes SetUp in reverse. An open database is closed while its handle can still be read from
    // the state, the conduit is unregistered while the session is running, and the base class then
    // ends the session and removes the directory. The null check covers a SetUp that stopped
    // before the state existed.
    void TearDown() override {
        if (state_ && state_->dbHandle) ConduitCloseDatabase(state_);
        ConduitRunStateFree(state_);
        AGServerConfigFree(server_);
        HotSyncUnregisterConduit(handle_);
        ConduitFixture::TearDown();
    }

    // Adds a database to the server's configuration. The creator, type and flags travel as
    // serialized platform data, which the bridge uses when it has to create the database. With
    // platformData false the entry has a name but a null pointer and length 0, so there is nothing
    // to create from.
    void configure(const std::string &name, uint32_t creator, uint32_t type, uint32_t flags,
                   bool platformData = true) {
        uint8_t *data = nullptr;
        int32_t length = 0;
        if (platformData) {
            AGBufferWriter *w = AGBufferWriterNew(16);
            AGPalmWriteDBConfigPlatformData(&w->writer, creator, type, flags);
            // The size is taken before the buffer is removed from the writer. Removing the buffer
            // first lets the writer be freed while the bytes live on in the configuration entry.
            length = AGBufferWriterGetBufferSize(w);
            data = AGBufferWriterRemoveBuffer(w);
            AGBufferWriterFree(w);
        }
        AGServerConfigAddDBConfig(server_, AGDBConfigNew(strdup(name.c_str()), 0, 0, length, data, nullptr));
    }

    // Sends one record through the server-side callback and returns its step result. The error
    // code is dropped, so a refused record shows up in newId or in the stored file. The text is
    // sent without a terminating NUL, and empty platform data goes as a null pointer with length
    // 0.
    int32_t record(int32_t id, int32_t mod, const std::string &text, int32_t *newId,
                   const std::vector<uint8_t> &platform = {}) {
        int32_t err = 0;
        return ConduitOnRecord(state_, &err, newId, id, mod, (int32_t)text.size(),
                               reinterpret_cast<const uint8_t *>(text.data()), (int32_t)platform.size(),
                               platform.empty() ? nullptr : platform.data());
    }

    // Writes a record directly through the sync interface with attributes.
    void seed(const char *name, const std::vector<std::pair<std::string, uint8_t>> &records) {
        HotSyncCreateDatabaseRecord create;
        std::memset(&create, 0, sizeof create);
        create.creator = code("TEST");
        create.type = code("DATA");
        std::strcpy(create.name, name);
        // Creation fills in dbHandle, which the writes and the close below depend on.
        ASSERT_EQ(HotSyncCreateDatabase(&create), HOTSYNC_OK);
        for (const auto &r : records) {
            HotSyncRawRecord raw;
            std::memset(&raw, 0, sizeof raw);
            raw.dbHandle = create.dbHandle;
            // Attributes are stored as given, which lets a test plant a dirty or deleted record as
            // if the user had changed it on the handheld.
            raw.attributes = r.second;
            raw.recordSize = (uint32_t)r.first.size();
            raw.buffer = (uint8_t *)r.first.data();
            ASSERT_EQ(HotSyncWriteRecord(&raw), HOTSYNC_OK);
        }
        // Closed again so that the bridge can open the database by name as one that was already
        // there.
        ASSERT_EQ(HotSyncCloseDatabase(create.dbHandle), HOTSYNC_OK);
    }

    HotSyncConduitHandle handle_ = 0;
    ConduitRunState *state_ = nullptr;
    AGServerConfig *server_ = nullptr;
};

// The configured name has 40 characters and the handheld keeps 31. The configuration is matched by
// the full name while the file is found under the first 31, so cutting the name too early or too
// late would break one of the two lookups.
TEST_F(BridgeTest, OpenDatabaseCreatesFromPlatformData) {
    std::string longName(40, 'N');
    configure(longName, code("CRVN"), code("NEWS"), 0x0008);
    int32_t err = 0;
    EXPECT_EQ(ConduitOnOpenDatabase(state_, &err, longName.c_str()), STEP_CONTINUE);
    ASSERT_NE(state_->dbHandle, 0);
    EXPECT_EQ(state_->resourceDatabase, 0);
    ASSERT_NE(state_->uploadDbConfig, nullptr);
    EXPECT_EQ(ConduitOnCloseDatabase(state_, &err), STEP_CONTINUE);
    EXPECT_EQ(state_->dbHandle, 0);
    EXPECT_EQ(state_->uploadDbConfig, nullptr);

    Database db;
    ASSERT_TRUE(loadDatabase(longName.substr(0, 31), db));
    EXPECT_EQ(db.name, longName.substr(0, 31));
    EXPECT_EQ(db.creator, code("CRVN"));
    EXPECT_EQ(db.type, code("NEWS"));
    EXPECT_EQ(db.attributes, 0x0008);
    EXPECT_EQ(db.version, 0);
}

TEST_F(BridgeTest, UnconfiguredMissingDatabaseIsNotCreated) {
    int32_t err = 0;
    // Having no configuration for the name is not an error for the sync: the step continues, and a
    // dbHandle of 0 is the sign that nothing is open.
    EXPECT_EQ(ConduitOnOpenDatabase(state_, &err, "Stranger"), STEP_CONTINUE);
    EXPECT_EQ(state_->dbHandle, 0);
    Database db;
    EXPECT_FALSE(loadDatabase("Stranger", db));
    EXPECT_EQ(ConduitOpenDatabaseByName(state_, nullptr, 1), CONDUIT_ERR_NO_DATABASE);
    EXPECT_EQ(ConduitOpenDatabaseByName(nullptr, "Stranger", 1), CONDUIT_ERR_NO_DATABASE);
}

TEST_F(BridgeTest, RecordsWrittenReplacedAndDeleted) {
    configure("News", code("CRVN"), code("DATA"), 0);
    int32_t err = 0;
    ConduitOnOpenDatabase(state_, &err, "News");
    ASSERT_NE(state_->dbHandle, 0);

    int32_t assigned = 0;
    // A temporary identifier is a placeholder from the server. The handheld picks its own and
    // hands it back through newId, so 5000 must not survive.
    EXPECT_EQ(record(5000, AG_RECORD_NEW_TEMPORARY_ID, "0123456789", &assigned), STEP_CONTINUE);
    EXPECT_NE(assigned, 0);
    EXPECT_NE(assigned, 5000);
    int32_t kept = 0;
    // AG_RECORD_NEW, unlike the temporary kind, keeps the identifier it was sent with. The update
    // below then finds the same record under 42 and replaces its data instead of adding a second
    // record.
    EXPECT_EQ(record(42, AG_RECORD_NEW, "forty-two", &kept), STEP_CONTINUE);
    EXPECT_EQ(kept, 42);
    int32_t replaced = 0;
    EXPECT_EQ(record(42, AG_RECORD_UPDATED, "forty-two again", &replaced), STEP_CONTINUE);
    EXPECT_EQ(replaced, 42);
    // Starts at 77 rather than 0, so that a delete which cleared or wrote the variable would be
    // noticed.
    int32_t gone = 77;
    EXPECT_EQ(record(assigned, AG_RECORD_DELETED, "", &gone), STEP_CONTINUE);
    EXPECT_EQ(gone, 77);  // a delete reports no identifier
    // One byte over the limit: 65535 is the largest size accepted. The oversized record is skipped
    // with no identifier reported, yet the step still continues, so one bad record does not end
    // the sync.
    std::string tooLong(65536, 'x');
    int32_t none = 0;
    EXPECT_EQ(record(0, AG_RECORD_NEW_TEMPORARY_ID, tooLong, &none), STEP_CONTINUE);
    EXPECT_EQ(none, 0);
    std::string largest(65535, 'y');
    int32_t big = 0;
    EXPECT_EQ(record(0, AG_RECORD_NEW_TEMPORARY_ID, largest, &big), STEP_CONTINUE);
    EXPECT_NE(big, 0);
    ConduitOnCloseDatabase(state_, &err);

    Database db;
    ASSERT_TRUE(loadDatabase("News", db));
    // Four records were sent and two remain: 42 with its replaced text and the 65535-byte one. The
    // first was deleted and the oversized one was never stored.
    ASSERT_EQ(db.records.size(), 2u);
    EXPECT_EQ(db.records[0].uniqueId, 42u);
    EXPECT_EQ(std::string(db.records[0].data.begin(), db.records[0].data.end()), "forty-two again");
    EXPECT_EQ(db.records[0].attributes, 0);
    EXPECT_EQ(db.records[1].uniqueId, (uint32_t)big);
    EXPECT_EQ(db.records[1].data.size(), 65535u);
}

TEST_F(BridgeTest, ResourceDatabaseWritesResources) {
    // The resource flag in the platform data makes the bridge open the database as a resource
    // database. From then on the record identifier is read as the resource type, and the resource
    // id comes from the record's platform data.
    configure("Icons", code("CRVN"), code("RSRC"), AG_PALM_DB_RESOURCE);
    int32_t err = 0;
    ConduitOnOpenDatabase(state_, &err, "Icons");
    ASSERT_NE(state_->dbHandle, 0);
    EXPECT_EQ(state_->resourceDatabase, 1);
    int32_t id = 0;
    // The two bytes are the resource id with the high byte first: 0x03 * 256 + 0xE8 = 768 + 232 =
    // 1000.
    EXPECT_EQ(record((int32_t)code("tSTR"), AG_RECORD_NEW, "hello", &id, {0x03, 0xE8}), STEP_CONTINUE);
    // Platform data shorter than an Int16 gives resource id 0.
    EXPECT_EQ(record((int32_t)code("tSTR"), AG_RECORD_NEW, "zero", &id, {0x07}), STEP_CONTINUE);
    ConduitOnCloseDatabase(state_, &err);

    Database db;
    ASSERT_TRUE(loadDatabase("Icons", db));
    ASSERT_TRUE(db.isResource());
    ASSERT_EQ(db.resources.size(), 2u);
    EXPECT_EQ(db.resources[0].type, code("tSTR"));
    EXPECT_EQ(db.resources[0].id, 1000);
    EXPECT_EQ(std::string(db.resources[0].data.begin(), db.resources[0].data.end()), "hello");
    EXPECT_EQ(db.resources[1].id, 0);
}

TEST_F(BridgeTest, UploadReadsAllRecordsThenCloses) {
    // One record for each state the upload tells apart: unchanged, dirty and deleted. They come
    // back below with modification 0, 1 and 3.
    seed("Notes", {{"one", 0}, {"two", HOTSYNC_RECORD_DIRTY}, {"three", HOTSYNC_RECORD_DELETED}});
    configure("Notes", code("TEST"), code("DATA"), 0);
    AGDBConfig *config = AGServerConfigGetDBConfigNamed(server_, "Notes");
    int32_t err = 0;
    ASSERT_EQ(ConduitOpenDatabase(state_, config, &err), 0);
    std::vector<std::pair<std::string, int32_t>> seen;
    AGRecord *r = nullptr;
    int32_t result;
    while ((result = ConduitNextRecord(state_, &r, &err)) == AG_CLIENT_RECORD_DELIVERED) {
        ASSERT_EQ(r->recordData, state_->recordBuffer);  // handed out without a copy
        // The data sits in the state's shared buffer, which a later read may overwrite, so the
        // text is copied out before the next call. The length is passed explicitly because the
        // bytes are not NUL-terminated.
        seen.emplace_back(std::string(reinterpret_cast<char *>(r->recordData), r->recordDataLength),
                          r->modification);
    }
    EXPECT_EQ(result, AG_CLIENT_RECORD_NONE);
    EXPECT_EQ(state_->recordIndex, 4);  // indexes 0, 1, 2 and the fourth read that found none
    // Reaching the end closes the database as part of the read that returns NONE; the caller makes
    // no close call of its own.
    EXPECT_EQ(state_->dbHandle, 0);
    EXPECT_EQ(state_->uploadRecord, nullptr);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("one"), 0));
    EXPECT_EQ(seen[1], std::make_pair(std::string("two"), 1));
    EXPECT_EQ(seen[2], std::make_pair(std::string("three"), 3));
}

TEST_F(BridgeTest, UploadOfModifiedRecordsAndClearMods) {
    seed("Notes", {{"one", 0}, {"two", HOTSYNC_RECORD_DIRTY}, {"three", HOTSYNC_RECORD_DELETED}});
    configure("Notes", code("TEST"), code("DATA"), 0);
    AGDBConfig *config = AGServerConfigGetDBConfigNamed(server_, "Notes");
    int32_t err = 0;
    ASSERT_EQ(ConduitOpenDatabase(state_, config, &err), 0);
    std::vector<std::string> seen;
    AGRecord *r = nullptr;
    // The unchanged "one" is passed over. A deleted record counts as modified, since the server
    // has to learn of the deletion.
    while (ConduitNextModifiedRecord(state_, &r, &err) == AG_CLIENT_RECORD_DELIVERED)
        seen.emplace_back(reinterpret_cast<char *>(r->recordData), r->recordDataLength);
    EXPECT_EQ(seen, (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(state_->dbHandle, 0);

    // The upload closed the database when it ran out of records, so it must be opened again before
    // the modifications can be cleared.
    ConduitOnOpenDatabase(state_, &err, "Notes");
    EXPECT_EQ(ConduitOnClearMods(state_, &err), STEP_CONTINUE);
    ConduitOnCloseDatabase(state_, &err);
    Database db;
    ASSERT_TRUE(loadDatabase("Notes", db));
    // Clearing purges the deleted record as well as resetting flags, which takes the three seeded
    // records down to two.
    ASSERT_EQ(db.records.size(), 2u);
    for (const auto &rec : db.records) EXPECT_EQ(rec.attributes & 0xC0, 0);

    // A second upload of the same database has nothing to send, which is what the cleared marks
    // are for.
    ASSERT_EQ(ConduitOpenDatabase(state_, config, &err), 0);
    EXPECT_EQ(ConduitNextModifiedRecord(state_, &r, &err), AG_CLIENT_RECORD_NONE);
}

TEST_F(BridgeTest, UploadOfMissingDatabaseFails) {
    configure("Missing", 0, 0, 0, false);
    int32_t err = 0;
    // With no platform data the database cannot be created for an upload. Unlike the download
    // callback, which carries on, this call reports the failure both in its result, 2, and in err.
    EXPECT_EQ(ConduitOpenDatabase(state_, AGServerConfigGetDBConfigNamed(server_, "Missing"), &err), 2);
    EXPECT_EQ(err, 1);
    AGDBConfig nameless;
    std::memset(&nameless, 0, sizeof nameless);
    // Reset so that the check after the second call proves that this call set the error, and not
    // the one before.
    err = 0;
    EXPECT_EQ(ConduitOpenDatabase(state_, &nameless, &err), 2);
    EXPECT_EQ(err, 1);
    AGRecord *r = nullptr;
    // Reading with no database open is a failure, kept distinct from NONE, which means a normal
    // end of the records.
    EXPECT_EQ(ConduitNextRecord(state_, &r, &err), AG_CLIENT_RECORD_FAILED);
}

TEST_F(BridgeTest, OpeningAnotherDatabaseClosesTheFirst) {
    configure("First", code("CRVN"), code("DATA"), 0);
    configure("Second", code("CRVN"), code("DATA"), 0);
    int32_t err = 0, id = 0;
    ConduitOnOpenDatabase(state_, &err, "First");
    uint8_t first = state_->dbHandle;
    ASSERT_NE(first, 0);
    // Written while the first database is open and never closed by the test itself. Finding it in
    // the file afterwards shows that opening the second one closed the first properly.
    record(0, AG_RECORD_NEW_TEMPORARY_ID, "kept", &id);
    ConduitOnOpenDatabase(state_, &err, "Second");
    ASSERT_NE(state_->dbHandle, 0);
    // The first database was closed, so it is on the handheld with its record.
    Database db;
    ASSERT_TRUE(loadDatabase("First", db));
    ASSERT_EQ(db.records.size(), 1u);
    // Reopening the same database also works (it is closed first).
    ConduitOnOpenDatabase(state_, &err, "Second");
    EXPECT_NE(state_->dbHandle, 0);
}

TEST_F(BridgeTest, DeleteDatabase) {
    seed("Old", {{"x", 0}});
    int32_t err = 0;
    EXPECT_EQ(ConduitOnDeleteDatabase(state_, &err, "Old"), STEP_CONTINUE);
    Database db;
    EXPECT_FALSE(loadDatabase("Old", db));
    // A null name is tolerated and the sync goes on.
    EXPECT_EQ(ConduitOnDeleteDatabase(state_, &err, nullptr), STEP_CONTINUE);

    // A configured name longer than 31 characters: the database made under
    // its first 31 is the one the server deletes.
    std::string longName(40, 'L');
    configure(longName, code("CRVN"), code("DATA"), 0);
    ConduitOnOpenDatabase(state_, &err, longName.c_str());
    ASSERT_NE(state_->dbHandle, 0);
    ConduitOnCloseDatabase(state_, &err);
    // Shows that the database exists under the cut name, without which the failed load after the
    // delete would prove nothing.
    ASSERT_TRUE(loadDatabase(longName.substr(0, 31), db));
    EXPECT_EQ(ConduitOnDeleteDatabase(state_, &err, longName.c_str()), STEP_CONTINUE);
    EXPECT_FALSE(loadDatabase(longName.substr(0, 31), db));
}

TEST_F(BridgeTest, DeviceDescriptionFromTheHandheld) {
    AGDeviceInfo *info = AGDeviceInfoNew();
    // Needs neither the run state nor an open database. The fixture sets just the user name in the
    // device description, so the values below are those of a handheld left at its defaults.
    ConduitFillDeviceInfo(info);
    EXPECT_STREQ(info->osName, "PALM_OS");
    EXPECT_STREQ(info->osVersion, "3.05");  // ROM 3.5, minor below 10
    EXPECT_STREQ(info->serialNumber, "");
    EXPECT_EQ(info->availableBytes, 4 * 1024 * 1024);
    EXPECT_EQ(info->screenWidth, 150);
    EXPECT_EQ(info->screenHeight, 150);
    EXPECT_EQ(info->colorDepth, 2);
    EXPECT_EQ(info->language, nullptr);
    EXPECT_EQ(info->platformDataLength, 0);
    AGDeviceInfoFree(info);
}

}  // namespace
