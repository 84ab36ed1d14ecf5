// The Palm database file form: golden files, round trips, damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handheld/PalmDatabase.h"

using namespace corvane::handheld;

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes &out, std::initializer_list<int> bytes) {
    for (int b : bytes) out.push_back(uint8_t(b));
}

// A record database "Memo": backup flag, version 1, two records (the
// first dirty in category 1), laid out by hand from the published format.
Bytes goldenPdb() {
    Bytes b;
    append(b, {'M', 'e', 'm', 'o'});
    // The name field takes 32 bytes: four letters, then 28 zeros that also end the name. The
    // offsets patched in the damage tests count on this, with the attributes at 32, the list
    // header at 72 and the first entry at 78.
    b.resize(32, 0);
    append(b, {0x00, 0x08, 0x00, 0x01});              // attributes, version
    append(b, {0xB0, 0x00, 0x00, 0x00});              // created
    append(b, {0xB0, 0x00, 0x00, 0x01});              // modified
    append(b, {0x00, 0x00, 0x00, 0x00});              // backed up
    append(b, {0x00, 0x00, 0x00, 0x02});              // modification number
    append(b, {0x00, 0x00, 0x00, 0x00});              // app info
    append(b, {0x00, 0x00, 0x00, 0x00});              // sort info
    append(b, {'D', 'A', 'T', 'A', 'M', 'E', 'M', 'O'});  // type, creator
    append(b, {0x00, 0x00, 0x00, 0x03});              // unique id seed
    append(b, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02});  // next list, 2 records
    // The list ends at 78 + 2 * 8 = 94 and two filler bytes bring the data to 96. The first record
    // is three bytes long, so the second starts at 99 and the file ends at 102.
    append(b, {0x00, 0x00, 0x00, 0x60, 0x41, 0x00, 0x00, 0x01});  // offset 96, dirty|1, id 1
    append(b, {0x00, 0x00, 0x00, 0x63, 0x00, 0x00, 0x00, 0x02});  // offset 99, id 2
    append(b, {0x00, 0x00});                          // filler
    append(b, {'H', 'i', 0x00, 'B', 'y', 'e'});
    return b;
}

// The same database as goldenPdb(), in memory. Tests compare the two in both directions, so a
// change here needs the matching change in the bytes. Fields not set here must default to the
// zeros or empty blocks of the file.
Database goldenPdbDatabase() {
    Database db;
    db.name = "Memo";
    db.attributes = 0x0008;
    db.version = 1;
    db.creationDate = 0xB0000000;
    db.modificationDate = 0xB0000001;
    db.modificationNumber = 2;
    db.type = 0x44415441;
    db.creator = 0x4D454D4F;
    db.uniqueIdSeed = 3;
    // 0x41 is the dirty bit 0x40 with category 1 in the low four bits. The file stores no record
    // length: a record runs up to the next offset, here from 96 to 99.
    db.records.push_back({0x41, 1, {'H', 'i', 0}});
    db.records.push_back({0x00, 2, {'B', 'y', 'e'}});
    return db;
}

// A resource database "App" with one 'tSTR' 1000 resource.
Bytes goldenPrc() {
    Bytes b;
    append(b, {'A', 'p', 'p'});
    b.resize(32, 0);
    append(b, {0x00, 0x01, 0x00, 0x00});
    b.resize(b.size() + 24, 0);  // dates, modification number, app and sort info
    append(b, {'a', 'p', 'p', 'l', 'C', 'R', 'V', 'N'});
    append(b, {0x00, 0x00, 0x00, 0x00});
    append(b, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    // A resource entry takes ten bytes, not eight: type, 16-bit id (0x03E8 is 1000) and offset.
    // One entry ends the list at 88 and the filler puts the data at 90, which is 0x5A.
    append(b, {'t', 'S', 'T', 'R', 0x03, 0xE8, 0x00, 0x00, 0x00, 0x5A});  // offset 90
    append(b, {0x00, 0x00});
    append(b, {'o', 'k'});
    return b;
}

Database goldenPrcDatabase() {
    Database db;
    db.name = "App";
    db.attributes = kDbAttrResource;
    db.type = 0x6170706C;
    db.creator = 0x4352564E;
    db.resources.push_back({0x74535452, 1000, {'o', 'k'}});
    return db;
}

// The list sizes are compared before the loops, which index b by the count of a and would read
// beyond b if it held fewer entries.
bool sameDatabase(const Database &a, const Database &b) {
    if (a.name != b.name || a.attributes != b.attributes || a.version != b.version ||
        a.creationDate != b.creationDate || a.modificationDate != b.modificationDate ||
        a.lastBackupDate != b.lastBackupDate || a.modificationNumber != b.modificationNumber ||
        a.type != b.type || a.creator != b.creator || a.uniqueIdSeed != b.uniqueIdSeed ||
        a.appInfo != b.appInfo || a.sortInfo != b.sortInfo || a.records.size() != b.records.size() ||
        a.resources.size() != b.resources.size())
        return false;
    for (size_t i = 0; i < a.records.size(); ++i)
        if (a.records[i].attributes != b.records[i].attributes || a.records[i].uniqueId != b.records[i].uniqueId ||
            a.records[i].data != b.records[i].data)
            return false;
    for (size_t i = 0; i < a.resources.size(); ++i)
        if (a.resources[i].type != b.resources[i].type || a.resources[i].id != b.resources[i].id ||
            a.resources[i].data != b.resources[i].data)
            return false;
    return true;
}

// Overwrites four bytes, high byte first as the file format has them. The vector does not grow, so
// at + 3 must lie inside b.
void put32(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

}  // namespace

TEST(PalmDatabase, RecordDatabaseIsWrittenByteExact) {
    EXPECT_EQ(serializeDatabase(goldenPdbDatabase()), goldenPdb());
    EXPECT_EQ(serializedSize(goldenPdbDatabase()), goldenPdb().size());
}

TEST(PalmDatabase, ResourceDatabaseIsWrittenByteExact) {
    EXPECT_EQ(serializeDatabase(goldenPrcDatabase()), goldenPrc());
}

TEST(PalmDatabase, GoldenFilesParseToTheirDatabases) {
    Database db;
    std::string error;
    Bytes pdb = goldenPdb();
    ASSERT_TRUE(parseDatabase(pdb.data(), pdb.size(), db, error)) << error;
    EXPECT_TRUE(sameDatabase(db, goldenPdbDatabase()));
    Bytes prc = goldenPrc();
    // db still holds the two Memo records here. The comparison below passes only if
    // parseDatabase() replaces the old content, since leftover records would change the count.
    ASSERT_TRUE(parseDatabase(prc.data(), prc.size(), db, error)) << error;
    EXPECT_TRUE(sameDatabase(db, goldenPrcDatabase()));
}

TEST(PalmDatabase, AppInfoAndSortInfoSurviveARoundTrip) {
    Database db = goldenPdbDatabase();
    db.appInfo = {'A', 'I', 0, 1};
    db.sortInfo = {'S'};
    // Its offset equals the file size, 109 + 3 + 3 = 115, so the parser must accept a block that
    // starts exactly at the end.
    db.records.push_back({0x80, 7, {}});  // an empty record at the end
    Bytes bytes = serializeDatabase(db);
    // App info right after the list and filler, sort info after it.
    uint32_t appInfo = (uint32_t(bytes[52]) << 24) | (bytes[53] << 16) | (bytes[54] << 8) | bytes[55];
    uint32_t sortInfo = (uint32_t(bytes[56]) << 24) | (bytes[57] << 16) | (bytes[58] << 8) | bytes[59];
    // Three entries after the 78-byte header, plus the filler, give 104. The four app info bytes
    // put the sort info at 108, and the records start at 109.
    EXPECT_EQ(appInfo, 78u + 3 * 8 + 2);
    EXPECT_EQ(sortInfo, appInfo + 4);
    Database back;
    std::string error;
    ASSERT_TRUE(parseDatabase(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_TRUE(sameDatabase(back, db));
    EXPECT_EQ(serializeDatabase(back), bytes);
}

TEST(PalmDatabase, FilesWithoutTheFillerAreRead) {
    Bytes b = goldenPdb();
    // Dropping bytes 94 and 95 moves the data down by two, so both offsets must follow: 96 becomes
    // 94 and 99 becomes 97.
    b.erase(b.begin() + 94, b.begin() + 96);
    put32(b, 78, 94);
    put32(b, 86, 97);
    Database db;
    std::string error;
    ASSERT_TRUE(parseDatabase(b.data(), b.size(), db, error)) << error;
    EXPECT_TRUE(sameDatabase(db, goldenPdbDatabase()));
}

TEST(PalmDatabase, DamagedFilesAreRefusedWithAReason) {
    // Each case damages a golden file, and reason is a piece of the expected message, so a file
    // refused for some other cause still fails the test.
    struct Case {
        const char *what;
        Bytes bytes;
        const char *reason;
    };
    std::vector<Case> cases;
    {
        Bytes b = goldenPdb();
        b.resize(40);
        cases.push_back({"truncated header", b, "too short"});
    }
    {
        Bytes b = goldenPdb();
        std::memset(b.data(), 'x', 32);
        cases.push_back({"unterminated name", b, "not terminated"});
    }
    {
        Bytes b = goldenPdb();
        b[0] = 0;
        cases.push_back({"empty name", b, "empty"});
    }
    {
        Bytes b = goldenPdb();
        // 1000 entries of eight bytes would take the list to 78 + 8000 = 8078, far beyond the 102
        // bytes present.
        b[76] = 0x03;
        b[77] = 0xE8;
        cases.push_back({"count beyond the file", b, "runs past the end"});
    }
    {
        Bytes b = goldenPdb();
        put32(b, 86, 0x7FFFFFF0);
        cases.push_back({"offset beyond the file", b, "past the end of the file"});
    }
    {
        Bytes b = goldenPdb();
        put32(b, 78, 12);
        cases.push_back({"offset inside the header", b, "inside the header or list"});
    }
    {
        Bytes b = goldenPdb();
        // 95 lies past the end of the list at 94, so it is not inside the header or list, but it
        // comes before the first record at 96. Offsets must not go backwards.
        put32(b, 86, 0x5F);
        cases.push_back({"overlapping records", b, "inside the block before"});
    }
    {
        Bytes b = goldenPdb();
        b[93] = 0x01;
        cases.push_back({"duplicate unique id", b, "used by two records"});
    }
    {
        Bytes b = goldenPdb();
        put32(b, 72, 200);
        cases.push_back({"chained record list", b, "chained"});
    }
    {
        Bytes b = goldenPdb();
        put32(b, 52, 5000);
        cases.push_back({"app info beyond the file", b, "app info block"});
    }
    {
        Bytes b = goldenPrc();
        b[77] = 2;
        // The second copy of the entry pushes the filler to 98 and the data to 100. The offset
        // sits six bytes into an entry, so the fields at 84 and 94 are both set to 100. The layout
        // stays valid and only the repeated type and id are wrong.
        Bytes entry(b.begin() + 78, b.begin() + 88);
        b.insert(b.begin() + 88, entry.begin(), entry.end());
        put32(b, 84, 100);
        put32(b, 94, 100);
        cases.push_back({"duplicate resource", b, "appears twice"});
    }
    for (const Case &c : cases) {
        Database db;
        std::string error;
        EXPECT_FALSE(parseDatabase(c.bytes.data(), c.bytes.size(), db, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

TEST(PalmDatabase, EveryTruncationOfAValidFileIsHandled) {
    // Cutting a valid file anywhere must give a clean refusal or, where the
    // cut only shortens the last record, a smaller valid database.
    Bytes full = goldenPdb();
    for (size_t n = 0; n < full.size(); ++n) {
        Database db;
        std::string error;
        bool ok = parseDatabase(full.data(), n, db, error);
        // The second record starts at 99, so a shorter file leaves that offset past the end. At 99
        // the record is merely empty, and at 100 or 101 it keeps one or two bytes.
        if (n < 99) {
            EXPECT_FALSE(ok) << n;
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_TRUE(ok) << n << ": " << error;
        }
    }
}

TEST(PalmDatabase, DumpShowsHeaderAttributesAndText) {
    std::string dump = dumpDatabase(goldenPdbDatabase());
    EXPECT_NE(dump.find("name:          \"Memo\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("DATA / MEMO"), std::string::npos);
    EXPECT_NE(dump.find("[0] id 1, category 1, dirty 3 bytes"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"Hi\\0\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"Bye\""), std::string::npos);
    Database bin = goldenPrcDatabase();
    bin.resources[0].data = {0x01, 0xFF};
    EXPECT_NE(dumpDatabase(bin).find("01 FF"), std::string::npos);
}

TEST(PalmDatabase, TypeCodesAndDates) {
    uint32_t code = 0;
    EXPECT_TRUE(parseTypeCode("MEMO", code));
    EXPECT_EQ(code, 0x4D454D4Fu);
    EXPECT_FALSE(parseTypeCode("MEM", code));
    EXPECT_EQ(typeCodeText(0x4D454D4F), "MEMO");
    EXPECT_EQ(typeCodeText(0x41000142), "A\\x00\\x01B");
    // Palm times count seconds from 1904, which puts the Unix epoch at 24107 days of 86400
    // seconds. The value below, 1700000000, becomes 3782844800, which fits 32 bits only when
    // unsigned.
    EXPECT_EQ(palmTimeFromUnix(0), 2082844800u);
    EXPECT_EQ(unixFromPalmTime(palmTimeFromUnix(1700000000)), 1700000000);
}
