/*
** Reading, writing and dumping Palm database files (see PalmDatabase.h).
**
** Block boundaries come from offsets in the file, so the reader insists on
** the order the format lays blocks out in: app info, sort info, then the
** entries' data in list order, all between the end of the list and the end
** of the file. Anything else (an offset past the end, data before the
** list, a record starting inside the previous one) is refused, as are
** duplicate unique ids and duplicate resources, which would make records
** unaddressable.
*/
#include "handheld/PalmDatabase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace corvane::handheld {

namespace {

// Palm files store multi-byte numbers high byte first, whatever the host's order, so the bytes are
// put together by hand. None of these readers checks a length; the caller must have made sure that
// the bytes exist.
uint16_t get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get24(const uint8_t *p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
// Each byte is widened to unsigned before shifting. A plain uint8_t would promote to int, and a
// top byte of 0x80 or more shifted by 24 would not fit a signed 32-bit value.
uint32_t get32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
// Drops the top byte of v, matching get24: 0x00012345 is written as 01 23 45.
void put24(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

// The sum is made in 64 bits and then cut to its low 32, so a time outside the unsigned 32-bit
// Palm range wraps instead of being reported.
uint32_t palmTimeFromUnix(std::time_t t) {
    return uint32_t(uint64_t(int64_t(t)) + kPalmEpochOffset);
}

// Widening to 64 bits first lets a Palm date that falls before the Unix epoch come out negative
// instead of wrapping to a huge value.
std::time_t unixFromPalmTime(uint32_t palm) { return std::time_t(int64_t(palm) - kPalmEpochOffset); }

// The limit of 31 leaves one byte for the terminator in the 32-byte header field. An embedded NUL
// is refused because parseDatabase ends the name at the first one, so the rest would be lost on
// reading back.
bool validDatabaseName(const std::string &name) {
    return !name.empty() && name.size() <= 31 && name.find('\0') == std::string::npos;
}

// Works from the high byte down and writes unprintable bytes as \xNN. The backslash itself is
// escaped too, so an escape can't be mistaken for literal text: 0x41005C42 becomes A\x00\x5CB. The
// result is 4 to 16 characters long.
std::string typeCodeText(uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t c = uint8_t(code >> shift);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(char(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Takes exactly four raw bytes, so "data" gives 0x64617461. It does not undo the \xNN escapes of
// typeCodeText, and code is left untouched when the length is wrong.
bool parseTypeCode(const std::string &text, uint32_t &code) {
    if (text.size() != 4) return false;
    code = get32(reinterpret_cast<const uint8_t *>(text.data()));
    return true;
}

// Passing no place list makes the full parser copy each record's bytes into the Database.
bool parseDatabase(const uint8_t *data, size_t size, Database &db, std::string &error) {
    return parseDatabase(data, size, db, nullptr, error);
}

// With recordPlaces set, record data is not copied: each Record keeps an empty data vector, and
// recordPlaces[i] gives the offset and length of record i within the input. Resources are copied
// either way and leave the list empty. On failure db may be partly filled, so callers should use
// it only after true.
bool parseDatabase(const uint8_t *data, size_t size, Database &db, std::vector<ByteRange> *recordPlaces,
                   std::string &error) {
    db = Database();
    if (recordPlaces != nullptr) recordPlaces->clear();
    // Must come before any field is read, since the last header field, the entry count, occupies
    // bytes 76 and 77.
    if (data == nullptr || size < kHeaderSize) {
        error = "too short for a Palm database header (" + std::to_string(size) + " bytes, need 78)";
        return false;
    }
    if (size > kMaxFileSize) {
        error = "larger than a handheld database can be (" + std::to_string(size) + " bytes)";
        return false;
    }
    // The search stops at the field's 32 bytes, so a name without a terminator can't run on into
    // the attributes that follow.
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, 32));
    if (nul == nullptr) {
        error = "database name is not terminated within its 32 bytes";
        return false;
    }
    db.name.assign(reinterpret_cast<const char *>(data), size_t(nul - data));
    if (db.name.empty()) {
        error = "database name is empty";
        return false;
    }
    db.attributes = get16(data + 32);
    db.version = get16(data + 34);
    db.creationDate = get32(data + 36);
    db.modificationDate = get32(data + 40);
    db.lastBackupDate = get32(data + 44);
    db.modificationNumber = get32(data + 48);
    // For both of these offsets, zero means that the block is absent, not that it starts at the
    // beginning of the file.
    uint32_t appInfoOffset = get32(data + 52);
    uint32_t sortInfoOffset = get32(data + 56);
    db.type = get32(data + 60);
    db.creator = get32(data + 64);
    db.uniqueIdSeed = get32(data + 68);
    if (get32(data + 72) != 0) {
        error = "chained record lists are not supported (next list at " + hex32(get32(data + 72)) + ")";
        return false;
    }
    size_t count = get16(data + 76);
    bool resource = db.isResource();
    size_t entrySize = resource ? kResourceEntrySize : kRecordEntrySize;
    // The count comes from 16 bits, so this product stays small. With 78 header bytes and 8 bytes
    // per record entry, three records end the list at 102. A file that stops exactly there passes
    // this check, so the two filler bytes the writer adds are not required when reading.
    size_t listEnd = kHeaderSize + count * entrySize;
    if (listEnd > size) {
        error = "the " + std::string(resource ? "resource" : "record") + " list of " +
                std::to_string(count) + " entries runs past the end of the file";
        return false;
    }

    // Block starts in file order: app info, sort info, then each entry.
    struct Block {
        size_t offset;
        const char *what;
        size_t index;
    };
    std::vector<Block> blocks;
    blocks.reserve(count + 2);
    if (appInfoOffset != 0) blocks.push_back({appInfoOffset, "app info block", 0});
    if (sortInfoOffset != 0) blocks.push_back({sortInfoOffset, "sort info block", 0});
    const uint8_t *entry = data + kHeaderSize;
    for (size_t i = 0; i < count; ++i, entry += entrySize) {
        // A resource entry holds type, id and then offset, while a record entry begins with its
        // offset.
        size_t offset = resource ? get32(entry + 6) : get32(entry);
        blocks.push_back({offset, resource ? "resource" : "record", i});
    }
    // Every start is checked before any data is copied. Afterwards all starts lie between listEnd
    // and size and never decrease, which is what makes the pointer ranges taken below valid.
    for (size_t b = 0; b < blocks.size(); ++b) {
        const Block &blk = blocks[b];
        std::string who = std::string(blk.what) +
                          (std::strcmp(blk.what, "record") == 0 || std::strcmp(blk.what, "resource") == 0
                               ? " " + std::to_string(blk.index)
                               : "");
        if (blk.offset < listEnd) {
            error = who + " starts at " + hex32(uint32_t(blk.offset)) + ", inside the header or list";
            return false;
        }
        // A start equal to size is accepted: it describes an empty block at the very end, such as
        // a last record without data.
        if (blk.offset > size) {
            error = who + " starts at " + hex32(uint32_t(blk.offset)) + ", past the end of the file (" +
                    std::to_string(size) + " bytes)";
            return false;
        }
        // Equal starts are allowed and make the earlier block empty; only a step backwards is
        // refused.
        if (b > 0 && blk.offset < blocks[b - 1].offset) {
            error = who + " starts at " + hex32(uint32_t(blk.offset)) + ", inside the block before it";
            return false;
        }
    }

    // The format stores no lengths, so a block runs to the start of the next one, or to the end of
    // the file for the last. Starts of 104, 110 and 110 in a 130-byte file give lengths of 6, 0
    // and 20.
    auto blockEnd = [&](size_t b) { return b + 1 < blocks.size() ? blocks[b + 1].offset : size; };
    // This index must advance in the order the blocks were pushed: the optional app info and sort
    // info first, then one per entry.
    size_t b = 0;
    if (appInfoOffset != 0) {
        db.appInfo.assign(data + blocks[b].offset, data + blockEnd(b));
        ++b;
    }
    if (sortInfoOffset != 0) {
        db.sortInfo.assign(data + blocks[b].offset, data + blockEnd(b));
        ++b;
    }
    entry = data + kHeaderSize;
    if (resource) {
        db.resources.resize(count);
        std::set<uint64_t> seen;
        for (size_t i = 0; i < count; ++i, ++b, entry += entrySize) {
            Resource &r = db.resources[i];
            r.type = get32(entry);
            r.id = get16(entry + 4);
            // Type and id are packed into one 48-bit key, so resources may share a type or an id
            // but not both.
            if (!seen.insert((uint64_t(r.type) << 16) | r.id).second) {
                error = "resource " + typeCodeText(r.type) + " " + std::to_string(r.id) + " appears twice";
                return false;
            }
            r.data.assign(data + blocks[b].offset, data + blockEnd(b));
        }
    } else {
        db.records.resize(count);
        std::unordered_set<uint32_t> seen;
        seen.reserve(count);
        for (size_t i = 0; i < count; ++i, ++b, entry += entrySize) {
            Record &r = db.records[i];
            r.attributes = entry[4];
            r.uniqueId = get24(entry + 5);
            // Id 0 means "not yet assigned"; the store gives those records ids.
            if (r.uniqueId != 0 && !seen.insert(r.uniqueId).second) {
                error = "unique id " + std::to_string(r.uniqueId) + " is used by two records";
                return false;
            }
            if (recordPlaces != nullptr)
                recordPlaces->push_back({blocks[b].offset, blockEnd(b) - blocks[b].offset});
            else
                r.data.assign(data + blocks[b].offset, data + blockEnd(b));
        }
    }
    return true;
}

size_t serializedSize(const Database &db) {
    // The 2 is the filler after the entry list. Record sizes come from the data held in memory, so
    // records parsed with a place list count as empty here.
    size_t n = kHeaderSize + 2 + db.appInfo.size() + db.sortInfo.size();
    if (db.isResource()) {
        n += db.resources.size() * kResourceEntrySize;
        for (const Resource &r : db.resources) n += r.data.size();
    } else {
        n += db.records.size() * kRecordEntrySize;
        for (const Record &r : db.records) n += r.data.size();
    }
    return n;
}

// Writes everything before the first data block: header, entry list and filler. recordSize lets
// the caller supply the length of record i when its bytes are not in db; if it is empty, the size
// of r.data is used. Resources never consult it. The data must then follow in the order app info,
// sort info, entries, with exactly these lengths, or the offsets will be wrong.
void serializeDatabaseHead(const Database &db, const std::function<size_t(size_t)> &recordSize,
                           std::vector<uint8_t> &out) {
    out.clear();
    bool resource = db.isResource();
    size_t count = resource ? db.resources.size() : db.records.size();
    // Includes the two filler bytes, so it is where the first data block starts. Two records and
    // 10 bytes of app info give 78 + 16 + 2 = 96 for the app info and 106 for what follows it.
    size_t listEnd = kHeaderSize + count * (resource ? kResourceEntrySize : kRecordEntrySize) + 2;
    out.reserve(listEnd);
    uint32_t appInfoOffset = db.appInfo.empty() ? 0 : uint32_t(listEnd);
    uint32_t sortInfoOffset = db.sortInfo.empty() ? 0 : uint32_t(listEnd + db.appInfo.size());

    char name[32] = {};
    // At most 31 bytes are copied into the zeroed buffer, so a terminator always remains, and a
    // longer name is cut.
    std::memcpy(name, db.name.data(), std::min<size_t>(db.name.size(), 31));
    out.insert(out.end(), name, name + 32);
    put16(out, db.attributes);
    put16(out, db.version);
    put32(out, db.creationDate);
    put32(out, db.modificationDate);
    put32(out, db.lastBackupDate);
    put32(out, db.modificationNumber);
    put32(out, appInfoOffset);
    put32(out, sortInfoOffset);
    put32(out, db.type);
    put32(out, db.creator);
    put32(out, db.uniqueIdSeed);
    // No further record list follows; parseDatabase refuses any other value here.
    put32(out, 0);
    put16(out, uint16_t(count));

    uint32_t offset = uint32_t(listEnd + db.appInfo.size() + db.sortInfo.size());
    if (resource) {
        for (const Resource &r : db.resources) {
            put32(out, r.type);
            put16(out, r.id);
            put32(out, offset);
            offset += uint32_t(r.data.size());
        }
    } else {
        for (size_t i = 0; i < db.records.size(); ++i) {
            const Record &r = db.records[i];
            put32(out, offset);
            out.push_back(r.attributes);
            put24(out, r.uniqueId);
            offset += uint32_t(recordSize ? recordSize(i) : r.data.size());
        }
    }
    put16(out, 0);  // the customary filler after the list
}

// The file is out followed by the blocks in order. The spans point into db's own vectors, so db
// must outlive them and stay unchanged until they are written. Empty blocks are left out, which
// shifts nothing because they take no space in the offsets either.
void serializeDatabasePieces(const Database &db, std::vector<uint8_t> &out, std::vector<ByteSpan> &blocks) {
    serializeDatabaseHead(db, nullptr, out);
    blocks.clear();
    bool resource = db.isResource();
    blocks.reserve((resource ? db.resources.size() : db.records.size()) + 2);
    auto block = [&](const std::vector<uint8_t> &bytes) {
        if (!bytes.empty()) blocks.push_back({bytes.data(), bytes.size()});
    };
    block(db.appInfo);
    block(db.sortInfo);
    if (resource) {
        for (const Resource &r : db.resources) block(r.data);
    } else {
        for (const Record &r : db.records) block(r.data);
    }
}

std::vector<uint8_t> serializeDatabase(const Database &db) {
    std::vector<uint8_t> out;
    std::vector<ByteSpan> blocks;
    serializeDatabasePieces(db, out, blocks);
    // The head is already in out, so reserving the full size here lets the data be appended
    // without further reallocation.
    out.reserve(serializedSize(db));
    for (const ByteSpan &b : blocks) out.insert(out.end(), b.data, b.data + b.size);
    return out;
}

bool readDatabaseFile(const std::string &path, Database &db, std::string &error) {
    // Non-blocking: a FIFO in a database's place must not hang the store.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, not on the path, so it describes the same file
    // that is read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size_t(st.st_size) > kMaxFileSize) {
        ::close(fd);
        error = path + ": larger than a handheld database can be (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated until the buffer is full. A result of zero means the file shrank after fstat; the
    // loop then ends and the length check below reports it.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    if (got != bytes.size()) {
        error = path + ": could not be read completely";
        return false;
    }
    std::string why;
    if (!parseDatabase(bytes.data(), bytes.size(), db, why)) {
        error = path + ": not a valid Palm database: " + why;
        return false;
    }
    return true;
}

namespace {

std::string dateText(uint32_t palm) {
    // Zero is shown as an unset date, not as the start of the Palm epoch. A date that can't be
    // formatted falls back to the raw number.
    if (palm == 0) return "never";
    std::time_t t = unixFromPalmTime(palm);
    struct tm tmv;
    char buf[32];
    if (gmtime_r(&t, &tmv) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tmv) == 0)
        return std::to_string(palm);
    return buf;
}

// Text when every byte is printable ASCII, tab or line break (a trailing
// NUL is allowed); else hex, 16 bytes a line.
std::string bytesText(const std::vector<uint8_t> &data, const std::string &indent) {
    if (data.empty()) return indent + "(empty)\n";
    size_t n = data.size();
    // Only one trailing NUL is set aside. Data that is a single zero byte leaves n at 0 and is
    // therefore shown as hex.
    if (data[n - 1] == 0) --n;
    bool text = n > 0;
    for (size_t i = 0; i < n && text; ++i) {
        uint8_t c = data[i];
        text = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
    }
    std::string out;
    if (text) {
        out += indent + "\"";
        for (size_t i = 0; i < n; ++i) {
            char c = char(data[i]);
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c == '"' || c == '\\') { out += '\\'; out += c; }
            else out += c;
        }
        // The sizes differ only when a trailing NUL was set aside, and it is then shown as \0
        // before the closing quote.
        out += data.size() != n ? "\\0\"\n" : "\"\n";
        return out;
    }
    char buf[8];
    // Runs over the full size rather than n, so a trailing NUL appears in the hex too. Twenty
    // bytes give one line of 16 and one of 4.
    for (size_t i = 0; i < data.size(); i += 16) {
        out += indent;
        for (size_t j = i; j < std::min(data.size(), i + 16); ++j) {
            std::snprintf(buf, sizeof buf, "%02X ", data[j]);
            out += buf;
        }
        // Each line ends in the space after its last byte, which is turned into the line break.
        out.back() = '\n';
    }
    return out;
}

// Each flag brings its own leading space, so the result fits straight after the comma in
// dumpDatabase: "category 2, dirty 12 bytes", or "category 2, 12 bytes" when none is set.
std::string recordFlags(uint8_t attributes) {
    std::string flags;
    if (attributes & kRecDeleted) flags += " deleted";
    if (attributes & kRecDirty) flags += " dirty";
    if (attributes & kRecBusy) flags += " busy";
    if (attributes & kRecSecret) flags += " secret";
    return flags;
}

}  // namespace

// Sizes and contents come from the data vectors, so records parsed with a place list are shown as
// empty.
std::string dumpDatabase(const Database &db) {
    std::string out;
    char buf[160];
    out += "name:          \"" + db.name + "\"\n";
    out += std::string("kind:          ") + (db.isResource() ? "resource database (.prc)\n" : "record database (.pdb)\n");
    out += "type/creator:  " + typeCodeText(db.type) + " / " + typeCodeText(db.creator) + "\n";
    std::snprintf(buf, sizeof buf, "attributes:    0x%04X\nversion:       %u\n", db.attributes, db.version);
    out += buf;
    out += "created:       " + dateText(db.creationDate) + "\n";
    out += "modified:      " + dateText(db.modificationDate) + "\n";
    out += "backed up:     " + dateText(db.lastBackupDate) + "\n";
    out += "modifications: " + std::to_string(db.modificationNumber) + "\n";
    out += "id seed:       " + std::to_string(db.uniqueIdSeed) + "\n";
    if (!db.appInfo.empty()) out += "app info:      " + std::to_string(db.appInfo.size()) + " bytes\n" + bytesText(db.appInfo, "    ");
    if (!db.sortInfo.empty()) out += "sort info:     " + std::to_string(db.sortInfo.size()) + " bytes\n" + bytesText(db.sortInfo, "    ");
    if (db.isResource()) {
        out += "resources:     " + std::to_string(db.resources.size()) + "\n";
        for (size_t i = 0; i < db.resources.size(); ++i) {
            const Resource &r = db.resources[i];
            std::snprintf(buf, sizeof buf, "  [%zu] %s %u, %zu bytes\n", i, typeCodeText(r.type).c_str(), r.id,
                          r.data.size());
            out += buf;
            out += bytesText(r.data, "      ");
        }
    } else {
        out += "records:       " + std::to_string(db.records.size()) + "\n";
        for (size_t i = 0; i < db.records.size(); ++i) {
            const Record &r = db.records[i];
            // The category shares the attributes byte with the flags, so it is masked out for the
            // number while recordFlags reads the flag bits.
            std::snprintf(buf, sizeof buf, "  [%zu] id %u, category %u,%s %zu bytes\n", i, r.uniqueId,
                          r.attributes & kRecCategoryMask, recordFlags(r.attributes).c_str(), r.data.size());
            out += buf;
            out += bytesText(r.data, "      ");
        }
    }
    return out;
}

}  // namespace corvane::handheld
