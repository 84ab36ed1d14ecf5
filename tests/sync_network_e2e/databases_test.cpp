/*
** What a server's database commands do to the handheld over two HotSyncs:
** databases created from the Palm platform data of their configuration
** (creator, type, flags; a name cut to 31 characters), resource databases
** written and rewritten as resources, databases deleted (also ones the
** handheld had of its own), the modified records uploaded and then cleared
** by CLEARMODS, and the server's settings from SERVERCONFIG and
** DATABASECONFIG saved to both server list files and used by the next
** HotSync.
*/
#include "sync_support.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;
using corvane::handheld::Record;

constexpr uint32_t code(const char (&c)[5]) {
    return (uint32_t)(uint8_t)c[0] << 24 | (uint32_t)(uint8_t)c[1] << 16 | (uint32_t)(uint8_t)c[2] << 8 |
           (uint32_t)(uint8_t)c[3];
}

class SyncNetDatabases : public SyncFixture {
protected:
    // A record database as the handheld's own applications leave it.
    static Database handheldDatabase(const std::string &name, const std::vector<Record> &records) {
        Database db;
        db.name = name;
        db.creator = code("CRVN");
        db.type = code("DATA");
        db.uniqueIdSeed = 100;
        db.records = records;
        return db;
    }
    static Record rec(uint32_t id, uint8_t attributes, const std::string &s) {
        Record r;
        r.uniqueId = id;
        r.attributes = attributes;
        r.data.assign(s.begin(), s.end());
        r.data.push_back(0);
        return r;
    }
};

TEST_F(SyncNetDatabases, CreatedFromPlatformDataRewrittenAndDeleted) {
    const std::string longName = "Corvane Regional Weather Forecasts";  // 34 characters
    MalServer &server = startServer(R"({"exchanges": [
      {"databases": [
        {"name": "Weather", "creator": "WTHR", "type": "FCST", "flags": 8,
         "records": [{"id": 21, "mod": 2, "text": "sunny"}, {"id": 22, "mod": 2, "text": "rain"}]},
        {"name": ")" + longName + R"(", "creator": "CRVN", "type": "LONG",
         "records": [{"id": 1, "mod": 2, "text": "long name"}]},
        {"name": "Pictures", "creator": "CRVN", "type": "appl", "flags": 1,
         "records": [{"id": 1950435668, "mod": 2, "text": "first icon", "resourceId": 1000},
                     {"id": 1950435668, "mod": 2, "text": "second icon", "resourceId": 1001},
                     {"id": 1668244581, "mod": 2, "text": "code", "resourceId": 0}]}]},
      {"databases": [
        {"name": "Pictures", "creator": "CRVN", "type": "appl", "flags": 1,
         "records": [{"id": 1950435668, "mod": 1, "text": "first icon, redrawn", "resourceId": 1000}]}],
       "deleteDatabases": ["Weather", "Handheld Own", "Never There"]}]})");
    putDatabase(handheldDatabase("Handheld Own", {rec(1, 0, "kept by the handheld")}));
    putDatabase(handheldDatabase("Untouched", {rec(1, 0, "not the server's")}));
    addServer("127.0.0.1", server.port(), "Databases");

    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    Database weather;
    ASSERT_TRUE(database("Weather", weather)) << r.output;
    EXPECT_EQ(weather.creator, code("WTHR"));
    EXPECT_EQ(weather.type, code("FCST"));
    EXPECT_EQ(weather.attributes, 8);
    EXPECT_EQ(weather.version, 0);
    EXPECT_FALSE(weather.isResource());
    ASSERT_EQ(weather.records.size(), 2u);
    ASSERT_NE(record(weather, 21), nullptr);
    EXPECT_EQ(text(record(weather, 21)->data), "sunny");
    EXPECT_EQ(text(record(weather, 22)->data), "rain");
    // Written by the server: not modified on the handheld.
    for (const Record &x : weather.records) EXPECT_EQ(x.attributes & 0xC0, 0) << x.uniqueId;

    Database cut;
    ASSERT_TRUE(database(longName.substr(0, 31), cut)) << r.output;
    EXPECT_EQ(cut.name, longName.substr(0, 31));
    EXPECT_EQ(cut.type, code("LONG"));

    Database pictures;
    ASSERT_TRUE(database("Pictures", pictures));
    ASSERT_TRUE(pictures.isResource());
    EXPECT_EQ(pictures.type, code("appl"));
    ASSERT_EQ(pictures.resources.size(), 3u);
    auto resource = [&](uint32_t type, uint16_t id) -> std::string {
        for (const auto &x : pictures.resources)
            if (x.type == type && x.id == id) return text(x.data);
        return "<missing>";
    };
    EXPECT_EQ(resource(code("tAIT"), 1000), "first icon");
    EXPECT_EQ(resource(code("tAIT"), 1001), "second icon");
    EXPECT_EQ(resource(code("code"), 0), "code");

    r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(database("Pictures", pictures));
    ASSERT_EQ(pictures.resources.size(), 3u);
    EXPECT_EQ(resource(code("tAIT"), 1000), "first icon, redrawn");
    EXPECT_EQ(resource(code("tAIT"), 1001), "second icon");
    EXPECT_FALSE(database("Weather", weather));
    Database other;
    EXPECT_FALSE(database("Handheld Own", other));
    ASSERT_TRUE(database("Untouched", other));
    EXPECT_EQ(text(other.records.at(0).data), "not the server's");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SyncNetDatabases, ModifiedRecordsUploadedThenCleared) {
    // Exchange 1 configures the databases; exchange 2 (sync again) gets the
    // handheld's records and clears the modifications of "Notes".
    MalServer &server = startServer(R"({"exchanges": [
      {"goodbye": {"status": 1},
       "databases": [{"name": "Notes", "sendRecordsMode": 1, "creator": "CRVN", "type": "DATA"},
                     {"name": "Everything", "sendRecordsMode": 0, "creator": "CRVN", "type": "DATA"},
                     {"name": "Missing", "sendRecordsMode": 0, "creator": "CRVN", "type": "DATA"}]},
      {"databases": [{"name": "Notes", "configure": false, "clearMods": true}]}]})");
    putDatabase(handheldDatabase("Notes", {rec(1, 0, "clean"), rec(2, 0x40, "edited on the handheld"),
                                           rec(3, 0xC0, "deleted on the handheld"), rec(4, 0x40 | 3, "new, category 3")}));
    putDatabase(handheldDatabase("Everything", {rec(5, 0, "five"), rec(6, 0x40, "six")}));
    addServer("127.0.0.1", server.port(), "Uploads");

    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << r.output;
    EXPECT_TRUE(seen[0].records.empty());
    std::vector<std::string> uploaded;
    for (const std::string &x : seen[1].records) uploaded.push_back(x.substr(0, x.find(':', x.find(':') + 1)));
    // Notes: modified records only (1 updated, 3 deleted); Everything: all.
    EXPECT_EQ(uploaded, (std::vector<std::string>{"2:1", "3:3", "4:1", "5:0", "6:1"}));
    EXPECT_EQ(seen[1].records.at(0), "2:1:edited on the handheld");
    // The database the handheld lacks is reported as unknown.
    EXPECT_NE(std::find(seen[1].commands.begin(), seen[1].commands.end(), "UNKNOWNDATABASE"),
              seen[1].commands.end());

    Database notes;
    ASSERT_TRUE(database("Notes", notes));
    ASSERT_EQ(notes.records.size(), 3u);
    EXPECT_EQ(record(notes, 3), nullptr);
    for (const Record &x : notes.records) EXPECT_EQ(x.attributes & 0xC0, 0) << x.uniqueId;
    ASSERT_NE(record(notes, 4), nullptr);
    EXPECT_EQ(record(notes, 4)->attributes & 0x0F, 3) << "the category stays";
    EXPECT_EQ(text(record(notes, 2)->data), "edited on the handheld");
    Database everything;
    ASSERT_TRUE(database("Everything", everything));
    EXPECT_EQ(record(everything, 6)->attributes & 0x40, 0x40) << "not cleared: no CLEARMODS for it";

    // Nothing of Notes counts as modified any more.
    r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    uploaded.clear();
    for (const std::string &x : seen[2].records) uploaded.push_back(x.substr(0, x.find(':', x.find(':') + 1)));
    EXPECT_EQ(uploaded, (std::vector<std::string>{"5:0", "6:1"}));
}

TEST_F(SyncNetDatabases, ServerSettingsSavedToBothListsAndUsedNextTime) {
    MalServer &server = startServer(R"({"serverUri": "/mal/v2", "exchanges": [
      {"serverConfig": {"friendlyName": "Renamed by the server", "serverUri": "/mal/v2",
                        "description": "Weather and news", "userUrl": "http://example.test/me"},
       "cookie": {"text": "jar-1"},
       "databases": [{"name": "Configured", "sendRecordsMode": 1, "sendRecordPlatformData": true,
                      "creator": "CRVN", "type": "CONF", "flags": 8, "records": [{"id": 3, "mod": 2, "text": "configured"}]}]},
      {"goodbye": {"status": 0, "errorCode": 7, "message": "Your subscription ends today."}}]})");
    addServer("127.0.0.1", server.port(), "Before");

    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    for (bool synchronized : {false, true}) {
        SCOPED_TRACE(synchronized ? "synchronised list" : "desktop list");
        AGUserConfig *saved = savedList(synchronized);
        ASSERT_NE(saved, nullptr);
        AGServerConfig *s = serverOn(saved, server.port());
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->friendlyName, "Renamed by the server");
        EXPECT_STREQ(s->serverUri, "/mal/v2");
        EXPECT_STREQ(s->description, "Weather and news");
        EXPECT_STREQ(s->userUrl, "http://example.test/me");
        ASSERT_EQ(s->cookieLength, 5);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(s->cookie), 5), "jar-1");
        AGDBConfig *db = AGServerConfigGetDBConfigNamed(s, "Configured");
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->sendRecordsMode, 1);
        EXPECT_TRUE(db->sendRecordPlatformData);
        EXPECT_GT(db->platformDataLength, 0);
        AGUserConfigFree(saved);
    }

    // The next HotSync posts to the new path with the cookie, and the
    // server's message is captioned with its new name.
    r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/sync");
    EXPECT_EQ(seen[1].target, "/mal/v2");
    EXPECT_EQ(seen[1].cookieHex, "6a61722d31");
    EXPECT_NE(r.output.find("message [Renamed by the server]: Your subscription ends today."), std::string::npos)
        << r.output;
    // An exchange without SERVERCONFIG took nothing away from the saved settings.
    AGUserConfig *saved = savedList(true);
    AGServerConfig *s = serverOn(saved, server.port());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->serverUri, "/mal/v2");
    EXPECT_EQ(s->cookieLength, 5);
    AGUserConfigFree(saved);
}

}  // namespace

namespace {

using namespace syncnet;

class SyncNetDevice : public SyncFixture {};

// The device description sent once the server asks for it (SENDDEVICEINFO),
// made from the handheld's ROM version and free storage at every exchange.
TEST_F(SyncNetDevice, DescriptionFollowsTheHandheld) {
    MalServer &server = startServer(R"({"sendDeviceInfo": true})");
    addServer("127.0.0.1", server.port(), "Device");
    struct Case {
        const char *rom;
        const char *free;
        const char *description;  // osName|osVersion|colorDepth|width|height|serial
    } cases[] = {{"3.5", "4194304", "PALM_OS|3.05|2|150|150|"},
                 {"4.12", "123456", "PALM_OS|4.12|2|150|150|"},
                 {"2.0", "65536", "PALM_OS|2.00|1|150|150|"}};
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rom);
        Result r = run({HOTSYNC_PROGRAM, "handheld", "init", kUser, "--rom", c.rom, "--free", c.free});
        ASSERT_EQ(r.code, 0) << r.output;
        r = sync();
        ASSERT_EQ(r.code, 0) << r.output;
        std::vector<Request> seen = server.requests();
        ASSERT_EQ(seen.size(), ++requests);
        EXPECT_EQ(seen.back().availableBytes, c.free);
        // The first HotSync learns that the server wants it; later ones send it.
        EXPECT_EQ(seen.back().deviceInfo, requests > 1 ? std::string(c.description) : std::string());
    }
}

}  // namespace
