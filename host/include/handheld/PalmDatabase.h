/*
** Palm database files (.pdb record databases, .prc resource databases) in
** memory and in their published file form: a 78-byte big-endian header,
** the record list (8-byte entries: offset, attributes, 3-byte unique id)
** or resource list (10-byte entries: type, id, offset), two filler bytes,
** the optional app info and sort info blocks, then the data. A record's
** size is the distance to the next block or to the end of the file.
**
** The reader checks everything it is given against the file's length and
** refuses damaged or hostile files with a readable reason; it never reads
** out of bounds and allocates no more than the file's own size.
*/
#ifndef CORVANE_HANDHELD_PALMDATABASE_H
#define CORVANE_HANDHELD_PALMDATABASE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace corvane::handheld {

// Seconds from 1904-01-01 (Palm dates) to 1970-01-01.
constexpr uint32_t kPalmEpochOffset = 2082844800u;
constexpr size_t kHeaderSize = 78;
constexpr size_t kRecordEntrySize = 8;
constexpr size_t kResourceEntrySize = 10;
// Largest database file the store reads or writes; handhelds hold far less.
constexpr size_t kMaxFileSize = 64u * 1024 * 1024;
constexpr uint32_t kMaxUniqueId = 0xFFFFFF;
constexpr size_t kMaxEntries = 0xFFFF;

constexpr uint16_t kDbAttrResource = 0x0001;

// Record attribute byte: high nibble flags, low nibble category.
constexpr uint8_t kRecDeleted = 0x80;
constexpr uint8_t kRecDirty = 0x40;
constexpr uint8_t kRecBusy = 0x20;
constexpr uint8_t kRecSecret = 0x10;
constexpr uint8_t kRecCategoryMask = 0x0F;

uint32_t palmTimeFromUnix(std::time_t t);
std::time_t unixFromPalmTime(uint32_t palm);

struct Record {
    uint8_t attributes = 0;  // flags | category
    uint32_t uniqueId = 0;   // 24 bits
    std::vector<uint8_t> data;
};

struct Resource {
    uint32_t type = 0;
    uint16_t id = 0;
    std::vector<uint8_t> data;
};

struct Database {
    std::string name;  // 1..31 bytes
    uint16_t attributes = 0;
    uint16_t version = 0;
    uint32_t creationDate = 0;
    uint32_t modificationDate = 0;
    uint32_t lastBackupDate = 0;
    uint32_t modificationNumber = 0;
    uint32_t type = 0;
    uint32_t creator = 0;
    uint32_t uniqueIdSeed = 0;
    std::vector<uint8_t> appInfo;   // empty: absent
    std::vector<uint8_t> sortInfo;  // empty: absent
    std::vector<Record> records;      // record databases
    std::vector<Resource> resources;  // resource databases

    bool isResource() const { return (attributes & kDbAttrResource) != 0; }
};

// Parses a whole file. On failure returns false with a reason in error and
// leaves db unspecified.
bool parseDatabase(const uint8_t *data, size_t size, Database &db, std::string &error);
// Where bytes are in a file.
struct ByteRange {
    size_t offset;
    size_t size;
};
// The same, but the records' bytes are left in the file: their data stays
// empty and recordPlaces gets where each record's bytes are (in record
// order), so only the header, the lists and the info blocks are read.
bool parseDatabase(const uint8_t *data, size_t size, Database &db, std::vector<ByteRange> *recordPlaces,
                   std::string &error);
// Bytes that stay where they are (a view, not a copy).
struct ByteSpan {
    const uint8_t *data;
    size_t size;
};

// The file form of db (records or resources by its resource attribute).
std::vector<uint8_t> serializeDatabase(const Database &db);
// The same file form in pieces, for writing without building it whole:
// the header, the entry list and the filler in head, then the app info,
// the sort info and each entry's data as views into db, in file order
// (empty blocks left out). The views last as long as db is unchanged.
void serializeDatabasePieces(const Database &db, std::vector<uint8_t> &head, std::vector<ByteSpan> &blocks);
// Only the head of that file form, each record's size taken from
// recordSize(index) (when set) instead of its data: for a store that keeps
// record bytes elsewhere.
void serializeDatabaseHead(const Database &db, const std::function<size_t(size_t)> &recordSize,
                           std::vector<uint8_t> &head);
// Size serializeDatabase would produce.
size_t serializedSize(const Database &db);

// Checks a database name: 1..31 bytes, no NUL.
bool validDatabaseName(const std::string &name);

// Four-character code as text ("MEMO"); bytes outside printable ASCII as
// \xNN.
std::string typeCodeText(uint32_t code);
// "MEMO" -> 0x4D454D4F; false unless exactly four bytes.
bool parseTypeCode(const std::string &text, uint32_t &code);

// Reads a whole file (at most kMaxFileSize bytes) and parses it.
bool readDatabaseFile(const std::string &path, Database &db, std::string &error);

// Readable dump: header, blocks, one line per record or resource with its
// attributes and its bytes as text where they are text, else hex.
std::string dumpDatabase(const Database &db);

}  // namespace corvane::handheld

#endif  // CORVANE_HANDHELD_PALMDATABASE_H
