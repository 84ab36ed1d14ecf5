// The handheld store: database files in a directory, record semantics,
// unique ids, clearing modifications, the lock, and crash safety.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handheld/Handheld.h"

using namespace corvane::handheld;
namespace fs = std::filesystem;

namespace {

// These tests drive the handheld store through its public calls, each in its own temporary
// directory under /tmp that is removed afterwards. The usual path is to create or load an
// OpenDatabase, change it, save it, then load the file with a second object, so that the checks
// see what reached the disk and not what was held in memory. Later tests inspect /proc/self/fd for
// spill files and fork child processes to try out lock takeover and writers killed mid-save. The
// shared error string receives the message of the latest failing call.
class HandheldTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane-handheld-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
    // Passing id 0 asks the store for a new id. writeRecord puts the id it chose into its
    // argument, and the helper returns it, so callers get the final id in either case. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    uint32_t write(OpenDatabase &db, uint32_t id, uint8_t attributes, const std::string &text) {
        EXPECT_EQ(db.writeRecord(id, attributes, reinterpret_cast<const uint8_t *>(text.data()), text.size()),
                  StoreResult::Ok);
        return id;
    }
    // Loads through a fresh OpenDatabase, so the result comes from the file alone. It is returned
    // by value because the object it came from ends with this call.
    Database reload(const std::string &name) {
        OpenDatabase db;
        std::string error;
        EXPECT_EQ(db.load(dir, name, error), StoreResult::Ok) << error;
        return db.database();
    }

    std::string dir;
    std::string error;
};

}  // namespace

TEST_F(HandheldTest, DatabaseNamesStayInsideTheDirectory) {
    // Escaping works on bytes: a leading dot, a slash, a percent sign, control characters and
    // non-ASCII bytes become %XX. Only the first dot is escaped, so "../etc" gives
    // "%2E.%2Fetc.pdb". Escaping the percent sign itself keeps "50%" apart from a name that
    // already contains an escape.
    struct {
        const char *name;
        const char *file;
    } cases[] = {
        {"MemoDB", "MemoDB.pdb"},        {"Memo Pad (1)", "Memo Pad (1).pdb"}, {"a/b", "a%2Fb.pdb"},
        {"..", "%2E..pdb"},              {"../etc", "%2E.%2Fetc.pdb"},         {".hidden", "%2Ehidden.pdb"},
        {"50%", "50%25.pdb"},            {"caf\xc3\xa9", "caf%C3%A9.pdb"},     {"tab\there", "tab%09here.pdb"},
    };
    for (auto &c : cases) EXPECT_EQ(databaseFileName(c.name, false), c.file) << c.name;
    EXPECT_EQ(databaseFileName("App", true), "App.prc");

    OpenDatabase db;
    ASSERT_EQ(db.create(dir, "../escape", 1, 2, 0, 0, error), StoreResult::Ok);
    ASSERT_EQ(db.save(error), StoreResult::Ok) << error;
    // The slash was escaped, so the file lies in dir and not in its parent. The reload that
    // follows shows that the header keeps the unescaped name.
    EXPECT_TRUE(fs::exists(dir + "/%2E.%2Fescape.pdb"));
    EXPECT_EQ(reload("../escape").name, "../escape");
}

TEST_F(HandheldTest, NewRecordsGetFreshIdsAndExistingIdsAreReplaced) {
    OpenDatabase db;
    ASSERT_EQ(db.create(dir, "Ids", 0x43525654, 0x44415441, 0, 0, error), StoreResult::Ok);
    uint32_t a = write(db, 0, 0, "a");
    uint32_t b = write(db, 0, 0, "b");
    EXPECT_NE(a, 0u);
    EXPECT_GT(b, a);
    // Writing with an id that exists replaces the record where it stands, which is why "A" is
    // still record 0 after the reload.
    EXPECT_EQ(write(db, a, 0, "A"), a);
    // An explicit id that is not yet in use adds a record instead of failing. It becomes the third
    // one, at index 2.
    EXPECT_EQ(write(db, 0x123456, 0, "explicit"), 0x123456u);
    // Unique ids have 24 bits, so 0xFFFFFF is the highest and 0x1000000 is the first value
    // refused.
    uint32_t big = 0x1000000;
    EXPECT_EQ(db.writeRecord(big, 0, nullptr, 0), StoreResult::BadArgument);
    ASSERT_EQ(db.save(error), StoreResult::Ok);

    Database back = reload("Ids");
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_EQ(back.records[0].data, bytes("A"));
    EXPECT_EQ(back.records[0].uniqueId, a);
    EXPECT_EQ(back.records[2].uniqueId, 0x123456u);

    // The seed survives the file: the next new id is not one used before.
    OpenDatabase again;
    ASSERT_EQ(again.load(dir, "Ids", error), StoreResult::Ok);
    uint32_t c = write(again, 0, 0, "c");
    EXPECT_TRUE(c != a && c != b && c != 0x123456u);
}

TEST_F(HandheldTest, IdSeedWrapsAroundWithin24BitsAndSkipsUsedIds) {
    OpenDatabase db;
    ASSERT_EQ(db.create(dir, "Wrap", 0, 0, 0, 0, error), StoreResult::Ok);
    write(db, 1, 0, "one");
    write(db, 0xFFFFFE, 0, "near the top");
    ASSERT_EQ(db.save(error), StoreResult::Ok);
    // Rewrite the seed to the top of the range.
    Database d = reload("Wrap");
    // The seed is the last id handed out, and the search starts one above it. From 0xFFFFFE the
    // first new record gets 0xFFFFFF. The second wraps to 0, passes over 0 and 1, and gets 2.
    d.uniqueIdSeed = 0xFFFFFE;
    ASSERT_TRUE(writeFileAtomically(dir + "/Wrap.pdb", serializeDatabase(d), error));
    OpenDatabase w;
    ASSERT_EQ(w.load(dir, "Wrap", error), StoreResult::Ok);
    EXPECT_EQ(write(w, 0, 0, "x"), 0xFFFFFFu);
    EXPECT_EQ(write(w, 0, 0, "y"), 2u);  // 0 is never an id and 1 is taken
}

TEST_F(HandheldTest, RecordsWithoutIdsInAFileGetIdsWhenOpened) {
    Database d;
    d.name = "Foreign";
    // The fields are attributes, unique id and data. The first two records have id 0, meaning
    // none, while the third already owns 5, which the ids given at load must avoid.
    d.records.push_back({0, 0, bytes("x")});
    d.records.push_back({0, 0, bytes("y")});
    d.records.push_back({0, 5, bytes("z")});
    ASSERT_TRUE(writeFileAtomically(dir + "/Foreign.pdb", serializeDatabase(d), error));
    OpenDatabase db;
    ASSERT_EQ(db.load(dir, "Foreign", error), StoreResult::Ok) << error;
    const Database &loaded = db.database();
    EXPECT_NE(loaded.records[0].uniqueId, 0u);
    EXPECT_NE(loaded.records[1].uniqueId, 0u);
    EXPECT_NE(loaded.records[0].uniqueId, loaded.records[1].uniqueId);
    EXPECT_NE(loaded.records[0].uniqueId, 5u);
    // The ids given at load are not in the file yet, so the database counts as changed before the
    // caller has written anything.
    EXPECT_TRUE(db.changed());
}

TEST_F(HandheldTest, ModifiedRecordsAndClearingModifications) {
    OpenDatabase db;
    ASSERT_EQ(db.create(dir, "Mods", 0, 0, 0, 0, error), StoreResult::Ok);
    // The five records stand at indexes 0 to 4 in the order written: clean, dirty, deleted,
    // removed, last. The indexes expected below follow from this order.
    write(db, 0, 0, "clean");
    uint32_t dirty = write(db, 0, kRecDirty | 3, "dirty");
    uint32_t gone = write(db, 0, kRecDeleted, "deleted");
    uint32_t removed = write(db, 0, kRecDirty, "removed by the desktop");
    uint32_t last = write(db, 0, kRecDirty | kRecBusy, "last");
    ASSERT_EQ(db.save(error), StoreResult::Ok);

    OpenDatabase o;
    ASSERT_EQ(o.load(dir, "Mods", error), StoreResult::Ok);
    const Record *r = nullptr;
    size_t index = 0;
    // The cursor passes over the clean record 0 and stops at index 1. Records marked deleted are
    // reported as well as dirty ones, since the next but one call returns the deleted record.
    ASSERT_EQ(o.nextModified(r, index), StoreResult::Ok);
    EXPECT_EQ(r->uniqueId, dirty);
    EXPECT_EQ(r->attributes, kRecDirty | 3);  // category kept
    EXPECT_EQ(index, 1u);
    // Deleting a record ahead of the cursor must not make it skip or repeat.
    ASSERT_EQ(o.deleteRecord(removed), StoreResult::Ok);
    ASSERT_EQ(o.nextModified(r, index), StoreResult::Ok);
    EXPECT_EQ(r->uniqueId, gone);
    ASSERT_EQ(o.nextModified(r, index), StoreResult::Ok);
    EXPECT_EQ(r->uniqueId, last);
    EXPECT_EQ(r->attributes & kRecBusy, 0) << "busy is never stored";
    // The last record was written at index 4. Deleting the one at index 3 moved it down by one,
    // and the cursor followed.
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(o.nextModified(r, index), StoreResult::NotFound);
    EXPECT_EQ(o.deleteRecord(removed), StoreResult::NotFound);

    // Purging drops the record marked deleted, which leaves clean, dirty and last. Resetting then
    // clears the dirty marks, so the cursor finds nothing more.
    ASSERT_EQ(o.purgeDeleted(), StoreResult::Ok);
    ASSERT_EQ(o.resetModified(), StoreResult::Ok);
    EXPECT_EQ(o.nextModified(r, index), StoreResult::NotFound);
    ASSERT_EQ(o.save(error), StoreResult::Ok);

    Database back = reload("Mods");
    ASSERT_EQ(back.records.size(), 3u);
    for (const Record &rec : back.records) EXPECT_EQ(rec.attributes & (kRecDirty | kRecDeleted), 0);
    // Resetting clears the marks but not the category in the low bits: the record written with
    // kRecDirty | 3 still has category 3.
    EXPECT_EQ(back.records[1].attributes & kRecCategoryMask, 3);
    EXPECT_NE(back.lastBackupDate, 0u);
    // The first save of a created database leaves the number at 0. The second save, after changes,
    // raises it to 1.
    EXPECT_EQ(back.modificationNumber, 1u);
}

TEST_F(HandheldTest, ResourcesAreKeyedByTypeAndId) {
    OpenDatabase db;
    // The resource attribute decides the kind of the database: its file ends in .prc, and record
    // calls on it return WrongKind.
    ASSERT_EQ(db.create(dir, "Res", 0, 0, kDbAttrResource, 0, error), StoreResult::Ok);
    const uint8_t one[] = {1}, two[] = {2, 2};
    EXPECT_EQ(db.writeResource(0x74535452, 1000, one, 1), StoreResult::Ok);
    EXPECT_EQ(db.writeResource(0x74535452, 1001, one, 1), StoreResult::Ok);
    // The same type and id as the first write, so this replaces that resource. Two remain, and the
    // first holds the two new bytes.
    EXPECT_EQ(db.writeResource(0x74535452, 1000, two, 2), StoreResult::Ok);
    uint32_t id = 0;
    EXPECT_EQ(db.writeRecord(id, 0, one, 1), StoreResult::WrongKind);
    ASSERT_EQ(db.save(error), StoreResult::Ok);
    EXPECT_TRUE(fs::exists(dir + "/Res.prc"));
    Database back = reload("Res");
    ASSERT_EQ(back.resources.size(), 2u);
    EXPECT_EQ(back.resources[0].data, std::vector<uint8_t>(two, two + 2));
}

TEST_F(HandheldTest, SavedFilesHoldExactlyTheFileFormOfManyRecords) {
    // More records than one vectored write takes, empty ones among them,
    // with app info: the file is byte for byte the serialized database.
    OpenDatabase db;
    ASSERT_EQ(db.create(dir, "Many", 0x43525654, 0x44415441, 0, 0, error), StoreResult::Ok);
    // A fixed seed gives the same sizes in every run, so a failure can be repeated.
    std::mt19937 random(17);
    for (int i = 0; i < 2600; ++i) {
        std::string text(random() % 3 == 0 ? 0 : random() % 700, char('a' + i % 26));
        // About a third of the records are empty and the others have up to 699 bytes. The
        // attribute runs through 0 to 15, so only category bits are set.
        write(db, 0, uint8_t(i % 16), text);
    }
    ASSERT_EQ(db.save(error), StoreResult::Ok) << error;
    Database saved = db.database();
    std::vector<uint8_t> file;
    {
        FILE *f = std::fopen((dir + "/Many.pdb").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = std::fgetc(f)) != EOF) file.push_back(uint8_t(c));
        std::fclose(f);
    }
    // The bytes on disk are compared with serializeDatabase directly. A reload alone would not
    // notice a difference that the reader tolerates.
    EXPECT_EQ(file, serializeDatabase(saved));
    EXPECT_EQ(file.size(), serializedSize(saved));
    Database back = reload("Many");
    ASSERT_EQ(back.records.size(), 2600u);
    for (size_t i = 0; i < back.records.size(); ++i) ASSERT_EQ(back.records[i].data, saved.records[i].data) << i;
}

// Open descriptors of unlinked files in dir: the store's spill files.
int unlinkedFilesIn(const std::string &dir) {
    // Each entry in /proc/self/fd is a link to the open file, and Linux adds "(deleted)" to the
    // target once the file has no name. Only descriptors of the calling process are seen, so a
    // child has to count its own. The error code overload is used because a descriptor may be gone
    // by the time its link is read.
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0 && target.find("(deleted)") != std::string::npos) ++n;
    }
    return n;
}

TEST_F(HandheldTest, RecordsPastTheThresholdAreSpilledAndSavedWhole) {
    // 700 records of up to 6 000 bytes: most of them go to the spill file.
    // Replacing (larger and smaller), deleting and purging records of both
    // kinds keeps every read and the saved file equal to a model of it.
    std::map<uint32_t, std::vector<uint8_t>> model;
    std::vector<uint32_t> order;
    std::mt19937 random(29);
    auto content = [&](size_t size) {
        std::vector<uint8_t> v(size);
        for (uint8_t &b : v) b = uint8_t(random());
        return v;
    };
    {
        OpenDatabase db;
        ASSERT_EQ(db.create(dir, "Spill", 0x43525654, 0x44415441, 0, 0, error), StoreResult::Ok);
        // The id is a by-value copy that writeRecord fills in when it is 0, so the model below is
        // keyed by the real id. A replaced record keeps its position, hence only new ids are
        // appended to the order.
        auto put = [&](uint32_t id, uint8_t attributes, const std::vector<uint8_t> &v) {
            EXPECT_EQ(db.writeRecord(id, attributes, v.data(), v.size()), StoreResult::Ok);
            if (model.count(id) == 0) order.push_back(id);
            model[id] = v;
            return id;
        };
        // Every 50th record is empty and the others have 1000 to 5999 bytes. Every third one is
        // dirty, 234 in all, for the pass over modified records further down.
        for (int i = 0; i < 700; ++i) put(0, uint8_t(i % 3 == 0 ? kRecDirty : 0), content(i % 50 == 0 ? 0 : 1000 + random() % 5000));
        EXPECT_EQ(unlinkedFilesIn(dir), 1);
        // Replaced: one held in memory and spilled ones, larger, smaller, empty.
        for (size_t i : {size_t(0), size_t(1), size_t(400), size_t(401), size_t(699)})
            put(order[i], 0, content(i == 401 ? 0 : i % 2 == 0 ? 6000 : 10));
        // Replaced with the bytes read back from the store itself.
        const Record *r = nullptr;
        ASSERT_EQ(db.recordAt(500, r), StoreResult::Ok);
        std::vector<uint8_t> same = r->data;
        EXPECT_EQ(db.writeRecord(order[500], 0, r->data.data(), r->data.size()), StoreResult::Ok);
        EXPECT_EQ(model[order[500]], same);
        // The ids leave the model here but stay in the order vector for now, so that order[600]
        // below still means the record first written at position 600.
        for (size_t i : {size_t(2), size_t(300), size_t(650)}) {
            ASSERT_EQ(db.deleteRecord(order[i]), StoreResult::Ok);
            model.erase(order[i]);
        }
        // This record is only marked deleted, not removed. It is purgeDeleted on the next line
        // that has to drop it, leaving 700 - 3 - 1 = 696 records.
        put(order[600], kRecDeleted, content(100));
        ASSERT_EQ(db.purgeDeleted(), StoreResult::Ok);
        model.erase(order[600]);
        // Ids no longer in the model are dropped in one step, which makes positions in the vector
        // match record indexes again for the checks that follow.
        std::erase_if(order, [&](uint32_t id) { return model.count(id) == 0; });

        ASSERT_EQ(db.recordCount(), model.size());
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(db.recordAt(i, r), StoreResult::Ok);
            ASSERT_EQ(r->uniqueId, order[i]);
            ASSERT_EQ(r->data, model[order[i]]) << i;
        }
        size_t index = 0;
        int modified = 0;
        // The index reported by nextModified has to be the record's current position, after the
        // deletions, because it is used to look up the expected bytes.
        for (db.restartModified(); db.nextModified(r, index) == StoreResult::Ok; ++modified)
            ASSERT_EQ(r->data, model[order[index]]) << index;
        EXPECT_GT(modified, 100);
        ASSERT_EQ(db.save(error), StoreResult::Ok) << error;
        // Saved again after more writes: the spill file serves both saves.
        put(0, 0, content(3000));
        ASSERT_EQ(db.save(error), StoreResult::Ok) << error;
    }
    // Closing the database at the end of the block must also close its spill descriptor. The
    // directory listing below then shows that neither a temporary nor a spill file kept a name.
    EXPECT_EQ(unlinkedFilesIn(dir), 0);
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Spill.pdb"});

    std::vector<uint8_t> file;
    {
        std::ifstream in(dir + "/Spill.pdb", std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Database back = reload("Spill");
    EXPECT_EQ(file, serializeDatabase(back));
    // Two saves were made: the first leaves the number at 0 and the second raises it to 1.
    EXPECT_EQ(back.modificationNumber, 1u);
    ASSERT_EQ(back.records.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(back.records[i].uniqueId, order[i]);
        ASSERT_EQ(back.records[i].data, model[order[i]]) << i;
    }

    // Opened again, the large file's records are read from the file itself;
    // changed and saved, the new file still matches the model.
    {
        OpenDatabase again;
        ASSERT_EQ(again.load(dir, "Spill", error), StoreResult::Ok);
        const Record *r = nullptr;
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(again.recordAt(i, r), StoreResult::Ok);
            ASSERT_EQ(r->data, model[order[i]]) << i;
        }
        // Every other record replaced: the first in memory, the rest
        // (past the threshold) in a spill file, between records still
        // read from the file.
        for (size_t i = 0; i < 600; i += 2) {
            std::vector<uint8_t> v = content(4000);
            ASSERT_EQ(again.writeRecord(order[i], 0, v.data(), v.size()), StoreResult::Ok);
            model[order[i]] = v;
        }
        EXPECT_EQ(unlinkedFilesIn(dir), 1);
        // Position 101 is odd, so this deletes a record that was not replaced in this session. The
        // later records, from both sources, move down by one.
        ASSERT_EQ(again.deleteRecord(order[101]), StoreResult::Ok);
        model.erase(order[101]);
        order.erase(order.begin() + 101);
        std::vector<uint8_t> v = content(5000);
        uint32_t id = 0;
        ASSERT_EQ(again.writeRecord(id, 0, v.data(), v.size()), StoreResult::Ok);
        order.push_back(id);
        model[id] = v;
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(again.recordAt(i, r), StoreResult::Ok);
            // Checked before the save, so the reads have to combine memory, the spill file and the
            // opened file in the right order.
            ASSERT_EQ(r->data, model[order[i]]) << i;
        }
        ASSERT_EQ(again.save(error), StoreResult::Ok) << error;
        // A whole view of the open database holds every record's bytes.
        const Database &whole = again.database();
        ASSERT_EQ(whole.records.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(whole.records[i].data, model[order[i]]) << i;
    }
    Database last = reload("Spill");
    ASSERT_EQ(last.records.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(last.records[i].uniqueId, order[i]);
        ASSERT_EQ(last.records[i].data, model[order[i]]) << i;
    }
    EXPECT_EQ(unlinkedFilesIn(dir), 0);
}

TEST_F(HandheldTest, UnchangedDatabasesAreNotRewritten) {
    OpenDatabase db;
    ASSERT_EQ(db.create(dir, "Same", 0, 0, 0, 0, error), StoreResult::Ok);
    ASSERT_EQ(db.save(error), StoreResult::Ok);
    auto before = fs::last_write_time(dir + "/Same.pdb");
    // A rewrite renames a new file into place, so the inode number tells.
    struct stat st;
    ASSERT_EQ(::stat((dir + "/Same.pdb").c_str(), &st), 0);
    ino_t inode = st.st_ino;
    OpenDatabase o;
    ASSERT_EQ(o.load(dir, "Same", error), StoreResult::Ok);
    ASSERT_EQ(o.save(error), StoreResult::Ok);
    EXPECT_EQ(fs::last_write_time(dir + "/Same.pdb"), before);
    ASSERT_EQ(::stat((dir + "/Same.pdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    // A save without changes must not raise the modification number either.
    EXPECT_EQ(reload("Same").modificationNumber, 0u);
}

TEST_F(HandheldTest, OpenCreateAndDeleteByName) {
    OpenDatabase db;
    EXPECT_EQ(db.load(dir, "Missing", error), StoreResult::NotFound);
    // The name field in the file header has 32 bytes including its closing zero, so 31 characters
    // is the longest name and 32 is refused.
    EXPECT_EQ(db.load(dir, std::string(32, 'x'), error), StoreResult::BadArgument);
    ASSERT_EQ(db.create(dir, "Twice", 0, 0, 0, 0, error), StoreResult::Ok);
    ASSERT_EQ(db.save(error), StoreResult::Ok);
    OpenDatabase other;
    // This one would be stored as Twice.prc, a different file from Twice.pdb, and is still
    // refused: a name is unique across both kinds.
    EXPECT_EQ(other.create(dir, "Twice", 0, 0, kDbAttrResource, 0, error), StoreResult::Exists);
    EXPECT_EQ(deleteDatabaseFile(dir, "Twice", error), StoreResult::Ok);
    EXPECT_EQ(deleteDatabaseFile(dir, "Twice", error), StoreResult::NotFound);

    // A file whose header names another database is refused, not misread.
    Database d;
    d.name = "Other";
    ASSERT_TRUE(writeFileAtomically(dir + "/Wrong.pdb", serializeDatabase(d), error));
    EXPECT_EQ(db.load(dir, "Wrong", error), StoreResult::Damaged);
    EXPECT_NE(error.find("\"Other\""), std::string::npos);
    std::vector<DatabaseEntry> list = listDatabases(dir);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].valid);
    // The content is readable, so the entry is valid, but Wrong.pdb is not the file name that
    // belongs to the name "Other" in the header, so it is not canonical.
    EXPECT_FALSE(list[0].canonical);

    ASSERT_TRUE(writeFileAtomically(dir + "/Junk.pdb", {1, 2, 3}, error));
    list = listDatabases(dir);
    ASSERT_EQ(list.size(), 2u);
    // Junk.pdb is listed ahead of Wrong.pdb. An unreadable file stays in the list with its error
    // instead of being left out or ending the listing.
    EXPECT_FALSE(list[0].valid);
    EXPECT_NE(list[0].error.find("too short"), std::string::npos);
}

TEST_F(HandheldTest, DeviceDescriptionRoundTripAndRomVersions) {
    DeviceDescription d;
    d.user = "Alice Smith";
    d.romVersion = 0x04010000;
    d.freeStorage = 123456;
    d.productId = "Test unit";
    ASSERT_TRUE(writeDeviceDescription(dir, d, error)) << error;
    DeviceDescription back;
    ASSERT_TRUE(readDeviceDescription(dir, back, error)) << error;
    EXPECT_EQ(back.user, "Alice Smith");
    EXPECT_EQ(back.romVersion, 0x04010000u);
    EXPECT_EQ(back.freeStorage, 123456u);
    EXPECT_EQ(back.productId, "Test unit");

    uint32_t rom = 0;
    EXPECT_TRUE(parseRomVersion("3.5", rom));
    // The major version goes into the top byte and the minor into the next. Both are read as
    // decimal numbers, so "5.12" gives 0x05 and 0x0C. A value starting with 0x is taken as it
    // stands.
    EXPECT_EQ(rom, 0x03050000u);
    EXPECT_TRUE(parseRomVersion("5.12", rom));
    EXPECT_EQ(rom, 0x050C0000u);
    EXPECT_TRUE(parseRomVersion("0x03503000", rom));
    EXPECT_EQ(rom, 0x03503000u);
    // "256.1" fails because the major version has to fit in one byte, and "3.5.1" because only two
    // parts are accepted.
    for (const char *bad : {"", "3.", ".5", "256.1", "3.5.1", "x", "-1"}) EXPECT_FALSE(parseRomVersion(bad, rom)) << bad;

    d.user = "bad\nname";
    // A line break inside a value makes the whole write fail.
    EXPECT_FALSE(writeDeviceDescription(dir, d, error));
}

TEST_F(HandheldTest, OneSessionAtATimePerHandheld) {
    HandheldLock first, second;
    bool busy = false;
    ASSERT_TRUE(first.acquire(dir, busy, error)) << error;
    // Two lock objects exclude each other even within one process. The busy flag tells a lock held
    // elsewhere from other failures.
    EXPECT_FALSE(second.acquire(dir, busy, error));
    EXPECT_TRUE(busy);
    EXPECT_NE(error.find("in use"), std::string::npos);
    first.release();
    EXPECT_TRUE(second.acquire(dir, busy, error)) << error;
}

TEST_F(HandheldTest, ALockLeftByAnEndedHolderIsTakenOver) {
    // The holder starts a helper that inherits the lock and outlives it: the
    // lock stays held, but by nobody who works on the handheld.
    int pids[2];
    // The pipe brings the helper's process id back to the test, which needs it to kill the helper
    // at the end.
    ASSERT_EQ(::pipe(pids), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        HandheldLock lock;
        bool b = false;
        std::string e;
        if (!lock.acquire(dir, b, e)) _exit(1);
        // The fork comes after the lock was acquired, so the helper inherits the open lock
        // descriptor.
        pid_t helper = ::fork();
        if (helper == 0) {
            // The helper drops the standard streams and the pipe but not the lock descriptor.
            // Otherwise a reader of the test's output could wait for the helper's whole sleep.
            for (int fd : {0, 1, 2, pids[0], pids[1]}) ::close(fd);
            ::sleep(30);
            _exit(0);
        }
        (void)!::write(pids[1], &helper, sizeof helper);
        _exit(0);  // the helper keeps the descriptor
    }
    ::close(pids[1]);
    pid_t helper = 0;
    // The test has closed its own write end, so if the holder exits without writing, the read
    // returns 0 and the check fails instead of blocking.
    ASSERT_EQ(::read(pids[0], &helper, sizeof helper), ssize_t(sizeof helper));
    ::close(pids[0]);
    int status = 0;
    // Reaping the holder before trying the lock matters: until then its process id still exists,
    // although the process has ended.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    HandheldLock lock;
    bool busy = false;
    // The helper is still sleeping with the descriptor open, so this succeeds only if the lock is
    // judged by its recorded holder and not by the descriptor alone.
    EXPECT_TRUE(lock.acquire(dir, busy, error)) << error;
    // A holder that is alive keeps its lock.
    HandheldLock other;
    EXPECT_FALSE(other.acquire(dir, busy, error));
    EXPECT_TRUE(busy);
    EXPECT_NE(error.find("(process " + std::to_string(::getpid()) + ")"), std::string::npos) << error;
    ::kill(helper, SIGKILL);
}

TEST_F(HandheldTest, AKilledWriterLeavesTheOldOrTheNewDatabase) {
    // Generation g: 400 records of 8 KiB filled with the byte g (3 MiB).
    auto generation = [](uint8_t g) {
        Database d;
        d.name = "Large";
        d.modificationNumber = g;
        for (uint32_t i = 0; i < 400; ++i) d.records.push_back({0, i + 1, std::vector<uint8_t>(8192, g)});
        return serializeDatabase(d);
    };
    std::string path = dir + "/Large.pdb";
    // Generation 0 is in place before the first child starts, so there is a whole file to read
    // after any kill.
    ASSERT_TRUE(writeFileAtomically(path, generation(0), error));
    std::mt19937 random(12345);
    int killedWhileWriting = 0;
    for (int round = 0; round < 12; ++round) {
        // The child says when its first write is done, so that on a loaded
        // machine the kill still falls among writes, not before the first.
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The images are made before the writing starts, so that the
            // child's time (even under a sanitizer) goes to writing them.
            std::vector<std::vector<uint8_t>> images;
            for (uint8_t g = 1; g <= 4; ++g) images.push_back(generation(g));
            std::string e;
            bool told = false;
            // The loop has no end of its own: the child writes generations 1 to 4 in turn until it
            // is killed. It reports only once, after the first write.
            for (size_t i = 0;; i = (i + 1) % images.size()) {
                writeFileAtomically(path, images[i], e);
                if (!told && ::write(started[1], "s", 1) != 1) ::_exit(2);
                told = true;
            }
        }
        char c = 0;
        // Blocks until the first write is complete. The kill then follows after a random 2 to 42
        // ms, which spreads the rounds over different points of a write.
        ASSERT_EQ(::read(started[0], &c, 1), 1);
        ::close(started[0]);
        ::close(started[1]);
        ::usleep(2000 + random() % 40000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Confirms that the signal ended the child. A child that had left by itself with status 2
        // would not have tested anything.
        ASSERT_TRUE(WIFSIGNALED(status));

        // A temporary file left behind means the kill came before the new file was renamed into
        // place. These are counted to show that the test hits the case it is meant for.
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".tmp-") != std::string::npos) ++killedWhileWriting;
        Database d;
        ASSERT_TRUE(readDatabaseFile(path, d, error)) << "round " << round << ": " << error;
        ASSERT_EQ(d.records.size(), 400u);
        // The header says which generation this is, and every record must then agree with it.
        uint8_t g = uint8_t(d.modificationNumber);
        for (const Record &r : d.records)
            ASSERT_EQ(r.data, std::vector<uint8_t>(8192, g)) << "a torn file in round " << round;
        // Leftovers are cleared in each round, so the next round counts only the file of its own
        // kill.
        removeStaleTemporaries(dir);
    }
    // The kills land in the middle of writes, not only between them.
    EXPECT_GT(killedWhileWriting, 0);
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
}

TEST_F(HandheldTest, AKilledSessionThatSpillsLeavesTheOldOrTheNewDatabase) {
    // A session rewrites all 400 records of 8 KiB (3 MiB, so they go to
    // the spill file) with the byte g and saves, again and again, until it
    // is killed: the file always holds one whole generation.
    Database d;
    d.name = "Large";
    for (uint32_t i = 0; i < 400; ++i) d.records.push_back({0, i + 1, std::vector<uint8_t>(8192, 0)});
    std::string path = dir + "/Large.pdb";
    ASSERT_TRUE(writeFileAtomically(path, serializeDatabase(d), error));
    std::mt19937 random(54321);
    for (int round = 0; round < 8; ++round) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool told = false;
            // The generation runs 1, 2, 3, 4 and back to 1, as 4 % 4 + 1 is 1. Zero does not come
            // back, so it marks the file as first written.
            for (uint8_t g = 1;; g = uint8_t(g % 4 + 1)) {
                OpenDatabase db;
                std::string e;
                if (db.load(dir, "Large", e) != StoreResult::Ok) ::_exit(2);
                std::vector<uint8_t> bytes(8192, g);
                for (uint32_t id = 1; id <= 400; ++id) {
                    // writeRecord may change the id it is given, so it gets a copy and the loop
                    // counter stays untouched.
                    uint32_t same = id;
                    if (db.writeRecord(same, 0, bytes.data(), bytes.size()) != StoreResult::Ok) ::_exit(2);
                }
                // Counted before the save, while the database is open, and in the child, since the
                // descriptors are its own. A failed expectation here would not reach the parent,
                // so the result travels as the byte sent through the pipe.
                const char *spilled = unlinkedFilesIn(dir) == 1 ? "s" : "m";
                if (db.save(e) != StoreResult::Ok) ::_exit(2);
                if (!told && ::write(started[1], spilled, 1) != 1) ::_exit(2);
                told = true;
            }
        }
        char c = 0;
        ASSERT_EQ(::read(started[0], &c, 1), 1);
        ::close(started[0]);
        ::close(started[1]);
        EXPECT_EQ(c, 's') << "the rewritten records were not spilled";
        ::usleep(2000 + random() % 40000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        Database back;
        ASSERT_TRUE(readDatabaseFile(path, back, error)) << "round " << round << ": " << error;
        ASSERT_EQ(back.records.size(), 400u);
        // The session does not set the modification number to g, so the generation is taken from
        // the first data byte. An empty record gives 0xFF, which no generation uses, so the
        // comparison below fails instead of an empty vector being indexed.
        uint8_t g = back.records[0].data.empty() ? 0xFF : back.records[0].data[0];
        for (const Record &r : back.records)
            ASSERT_EQ(r.data, std::vector<uint8_t>(8192, g)) << "a torn file in round " << round;
        removeStaleTemporaries(dir);
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Only the database itself remains: the spill file had no name that a killed session could
        // leave behind, and removeStaleTemporaries has taken away any unfinished save.
        EXPECT_EQ(names, std::vector<std::string>{"Large.pdb"}) << "round " << round;
    }
}
