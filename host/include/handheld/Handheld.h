/*
** The handheld store: a handheld is a directory holding one Palm database
** file per database (NAME.pdb or NAME.prc) and its device description
** ("device.conf": user, ROM version, free storage, product id).
**
** A database name becomes a file name by keeping letters, digits and
** " -_.+,()" and writing every other byte (and a leading '.') as %XX, so no
** name can leave the directory or hide a file. Files are replaced
** crash-safely: a temporary file beside the target, fsync, rename, fsync of
** the directory. Writers hold an exclusive lock on the directory's ".lock"
** for as long as they work, so two sessions never share a handheld.
**
** An OpenDatabase is a database loaded into memory for the sync interface:
** every record operation is O(1) amortised, and save() writes the whole file
** once, so n writes then a close cost O(n). Once the record bytes written
** into it pass kSpillThreshold, further record bytes go to a spill file
** instead of the heap: an unlinked temporary file in the handheld
** directory, read back when a record is read and copied into the new file
** by save(). A large HotSync so keeps about none of its records in memory;
** the file is still replaced crash-safely, and a killed session leaves the
** old file and no spill file. A database file larger than kSpillThreshold
** is opened the same way: only its header and lists are read, and its
** records are read from the file itself when they are read or saved.
*/
#ifndef CORVANE_HANDHELD_HANDHELD_H
#define CORVANE_HANDHELD_HANDHELD_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "handheld/PalmDatabase.h"

namespace corvane::handheld {

constexpr const char *kDeviceFileName = "device.conf";
constexpr const char *kLockFileName = ".lock";

struct DeviceDescription {
    std::string user;
    uint32_t romVersion = 0x03050000;  // 3.5: major byte, minor byte, then fix and stage
    uint32_t freeStorage = 4u * 1024 * 1024;
    std::string productId = "Corvane handheld";
};

// "3.5" -> 0x03050000 (major in the top byte, minor in the next), or a hex
// "0x03050000" as it stands; false on anything else.
bool parseRomVersion(const std::string &text, uint32_t &rom);
std::string romVersionText(uint32_t rom);

bool readDeviceDescription(const std::string &dir, DeviceDescription &device,
                           std::string &error);
bool writeDeviceDescription(const std::string &dir, const DeviceDescription &device,
                            std::string &error);

// Writes bytes to path crash-safely (see above).
bool writeFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes,
                         std::string &error);
// The same for a file made of pieces that stay in their own buffers,
// written in order with vectored writes.
bool writePiecesAtomically(const std::string &path, const std::vector<ByteSpan> &pieces,
                           std::string &error);

// File name (without directory) of a database.
std::string databaseFileName(const std::string &name, bool resource);
// Creates the directory (and parents) with mode 0700 when missing.
bool ensureDirectory(const std::string &dir, std::string &error);

struct DatabaseEntry {
    std::string fileName;
    bool valid = false;   // the file parsed
    std::string error;    // why not
    bool canonical = false;  // the file name is the one of its database name
    Database header;      // records and resources left empty
    size_t recordCount = 0;
    size_t modifiedCount = 0;
    size_t fileSize = 0;
};

// Total size of the handheld's database files.
uint64_t databaseBytes(const std::string &dir);

// Every .pdb/.prc file of the handheld, sorted by file name.
std::vector<DatabaseEntry> listDatabases(const std::string &dir);

// Exclusive lock on a handheld directory for the life of the object.
class HandheldLock {
public:
    HandheldLock() = default;
    ~HandheldLock();
    HandheldLock(const HandheldLock &) = delete;
    HandheldLock &operator=(const HandheldLock &) = delete;
    // false with busy set when another process holds it.
    bool acquire(const std::string &dir, bool &busy, std::string &error);
    void release();

private:
    int fd_ = -1;
};

// Removes stale temporary files of interrupted writes (call with the lock).
void removeStaleTemporaries(const std::string &dir);

enum class StoreResult {
    Ok,
    NotFound,
    Exists,
    BadArgument,
    TooBig,
    WrongKind,
    Full,
    Damaged,
    Failed
};

// Record bytes an open database holds in memory before it spills.
constexpr size_t kSpillThreshold = 1024 * 1024;

class OpenDatabase {
public:
    OpenDatabase() = default;
    ~OpenDatabase();
    OpenDatabase(const OpenDatabase &) = delete;
    OpenDatabase &operator=(const OpenDatabase &) = delete;

    // Loads NAME.pdb/.prc from dir.
    StoreResult load(const std::string &dir, const std::string &name, std::string &error);
    // A new empty database (not on disk until save()).
    StoreResult create(const std::string &dir, const std::string &name, uint32_t creator,
                       uint32_t type, uint16_t flags, uint16_t version, std::string &error);
    // Writes the file back when anything changed (or when it is new).
    StoreResult save(std::string &error);

    const Database &database();  // compacted view, spilled records read back in
    bool isResource() const { return db_.isResource(); }
    uint16_t attributes() const { return db_.attributes; }
    bool changed() const { return changed_; }
    const std::string &path() const { return path_; }

    size_t recordCount();
    // Record at index (after compaction); NotFound past the end, Failed
    // when a spilled record cannot be read back. The record stays valid
    // until the next call on the database.
    StoreResult recordAt(size_t index, const Record *&record);
    StoreResult resourceAt(size_t index, const Resource *&resource);
    // Next record with the dirty or deleted bit, from the cursor on.
    StoreResult nextModified(const Record *&record, size_t &index);
    void restartModified() { cursor_ = 0; }
    // Makes the record at index (from nextModified) the next one again.
    void rewindModified(size_t index) { cursor_ = index; }

    // uniqueId 0: new record, id assigned and returned.
    StoreResult writeRecord(uint32_t &uniqueId, uint8_t attributes, const uint8_t *data,
                            size_t size);
    StoreResult writeResource(uint32_t type, uint16_t id, const uint8_t *data, size_t size);
    StoreResult deleteRecord(uint32_t uniqueId);
    // Removes the records marked deleted.
    StoreResult purgeDeleted();
    // Clears every dirty bit; restarts the modified cursor.
    StoreResult resetModified();

private:
    void compact();
    void rebuildIndex();
    uint32_t assignUniqueId();
    // Where a record's bytes are: in the Record, or in the spill file.
    struct Spilled {
        uint64_t offset = 0;
        uint32_t size = 0;
        bool held = false;    // the bytes are not in the Record
        bool inFile = false;  // held in the database's own file, not the spill file
    };
    static bool loadLayout(const std::string &path, Database &db, std::vector<ByteRange> &places, int &file,
                           std::string &error);
    size_t recordSize(size_t index) const;
    void setRecordData(size_t index, const uint8_t *data, size_t size);
    StoreResult readRecord(size_t index, const Record *&record);
    bool spill(const uint8_t *data, size_t size, Spilled &where);
    bool unspillAll();
    bool writeSpilled(int fd, const std::vector<uint8_t> &head);
    void dropSpill();

    std::string dir_;
    std::string path_;
    Database db_;
    std::vector<uint8_t> gone_;  // 1: record removed, not yet compacted
    size_t goneCount_ = 0;
    std::unordered_map<uint32_t, size_t> byId_;
    std::unordered_map<uint64_t, size_t> byResource_;
    std::vector<Spilled> spilled_;  // parallel to the records
    size_t heldBytes_ = 0;          // record bytes in memory
    int spillFd_ = -1;
    int fileFd_ = -1;               // the loaded file, while records are read from it
    bool spillFailed_ = false;      // no spill file could be made: memory only
    uint64_t spillEnd_ = 0;
    Record scratch_;                // a spilled record read back
    size_t cursor_ = 0;  // position in records (with removed ones)
    size_t bytes_ = 0;   // current serialized size
    bool changed_ = false;
    bool onDisk_ = false;
};

// Deletes a database's file; NotFound when there is none.
StoreResult deleteDatabaseFile(const std::string &dir, const std::string &name,
                               std::string &error);
// Whether a file for the database exists (either kind).
bool databaseExists(const std::string &dir, const std::string &name);
// Path of the existing file of the database, or "" (Damaged in error when
// both kinds exist).
std::string findDatabaseFile(const std::string &dir, const std::string &name,
                             std::string &error);

}  // namespace corvane::handheld

#endif  // CORVANE_HANDHELD_HANDHELD_H
