/*
** Netscape's client registry file (nsreg.dat): opening with header repair,
** the top-level key upgrade and completion, key path walks and string
** values.
**
** Every read positions the stream and reads a fixed number of bytes, so a
** hostile offset gives a short read and a hostile length is refused before
** anything is read. Sibling and value chains are followed for at most as
** many steps as the file has bytes, so a chain that loops ends.
*/
#include "proxy/NetscapeRegistry.h"

#include "netscape_registry_testing.h"
#include "files/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The header packs magic (4 bytes), major and minor version (2 each), available (4) and root (4)
// into these 16 bytes.
constexpr uint32_t kHeaderSize = 16;
// Seven 4-byte and two 2-byte fields, laid out by encodeDescriptor and read back by readDescriptor
// at the same positions.
constexpr uint32_t kDescriptorSize = 32;
// Where initializeRegistry starts appending in a new file; the bytes between the header and this
// offset hold no record.
constexpr uint32_t kFirstRecord = 128;
// Room for the longest name validateName accepts plus its terminating zero.
constexpr uint32_t kNameBuffer = NSREG_MAX_NAME + 1;

} // namespace

// One open registry, shared by every handle opened under the same name. It is allocated with
// calloc and released with free, so its members must stay plain data that is valid when all bytes
// are zero.
struct NetscapeRegistryFile {
    FILE *file;
    uint32_t magic;
    uint16_t majorVersion;
    uint16_t minorVersion;
    // Offset at which the next name or descriptor is appended. appendName and appendDescriptor
    // move it forward only after their bytes were written.
    uint32_t available;
    uint32_t root;
    // Number of handles pointing here; the record is freed when CloseNetscapeRegistry takes it to
    // zero.
    int32_t refCount;
    // Set when available has moved, and cleared once writeHeader succeeds, so a header write that
    // failed is tried again on close.
    bool headerChanged;
    // True only during the first readHeader, which alone may correct available from the file's
    // length.
    bool opening;
    bool readOnly;
    char *name;
    // This and the next three are descriptor offsets of the top-level keys; 0 means the key could
    // be neither found nor created.
    uint32_t users;
    uint32_t common;
    uint32_t versions;
    uint32_t privateArenas;
    NetscapeRegistryFile *next;
};

namespace {

/* The process-wide list of open registries. */
NetscapeRegistryFile *openRegistries = nullptr;

/* nsreg.dat as a stream: only a regular file, opened without blocking, so
** a FIFO or device in its place fails the open instead of hanging it. */
FILE *openRegistryFile(const char *path, const char *mode) {
    bool update = std::strchr(mode, '+') != nullptr;
    int fd = RegularFileOpen(path, update ? O_RDWR : O_RDONLY, -1);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        // The close may change errno, and OpenNetscapeRegistry chooses its fallback and result by
        // it.
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

// Every registry open goes through this pointer. A replacement must set errno when it returns
// null, because the caller inspects it.
nsregtest::OpenFunction openFunction = openRegistryFile;

// A 32-byte record in memory, used both for keys and for the value entries of a key. Offsets count
// from the start of the file, and 0 ends a chain.
struct Descriptor {
    uint32_t location;
    uint32_t nameOffset;
    uint16_t nameLength;
    uint16_t type;
    uint32_t next;
    uint32_t down;      /* keys: first child */
    uint32_t valueSize; /* entries: reserved space (low 16 bits) */
    // For a key, the offset of its first value entry; for a string entry, the offset of its data.
    uint32_t value;
    uint32_t valueLength;
    uint32_t parent;
};

// Numbers are stored lowest byte first whatever the machine's own order: bytes 10 02 00 00 (hex)
// give 0x210, which is 528.
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t get16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameName(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b))
            return false;
    // The loop stops at the end of the shorter name, so the two are equal only if both have ended:
    // "Users" against "User" compares 's' with zero and fails.
    return *a == *b;
}

uint64_t fileLength(NetscapeRegistryFile *reg) {
    struct stat st;
    // Without the flush, bytes still in the stream's buffer would be missing from the size fstat
    // reports. A failure counts as length 0.
    if (fflush(reg->file) != 0 || fstat(fileno(reg->file), &st) != 0 || st.st_size < 0)
        return 0;
    return uint64_t(st.st_size);
}

/* Longest chain worth following: distinct descriptors cannot outnumber the
** file's bytes. */
uint64_t stepLimit(NetscapeRegistryFile *reg) {
    return fileLength(reg) + 1;
}

int32_t readAt(NetscapeRegistryFile *reg, uint32_t offset, void *buffer, size_t count) {
    // Seeking before every transfer also meets the C library's rule that an update stream be
    // repositioned between reading and writing.
    if (fseek(reg->file, long(offset), SEEK_SET) != 0)
        return NSREG_FAIL;
    // A read error and the end of the file both come back as NSREG_SHORT_READ.
    if (count && fread(buffer, 1, count, reg->file) != count)
        return NSREG_SHORT_READ;
    return NSREG_OK;
}

int32_t writeAt(NetscapeRegistryFile *reg, uint32_t offset, const void *data, size_t count) {
    if (reg->readOnly)
        return NSREG_READONLY;
    if (fseek(reg->file, long(offset), SEEK_SET) != 0)
        return NSREG_FAIL;
    if (fwrite(data, 1, count, reg->file) != count)
        return NSREG_FAIL;
    return NSREG_OK;
}

int32_t writeHeader(NetscapeRegistryFile *reg) {
    uint8_t bytes[kHeaderSize];
    put32(bytes, reg->magic);
    put16(bytes + 4, reg->majorVersion);
    put16(bytes + 6, reg->minorVersion);
    put32(bytes + 8, reg->available);
    put32(bytes + 12, reg->root);
    int32_t err = writeAt(reg, 0, bytes, sizeof bytes);
    if (err == NSREG_OK) {
        fflush(reg->file);
        reg->headerChanged = false;
    }
    return err;
}

// Checks a single name before it is stored. A slash is allowed here, since initializeRegistry
// stores the root key under the name "/"; walkPath splits paths at slashes before a name gets this
// far.
int32_t validateName(const char *name) {
    if (!name || !*name)
        return NSREG_PARAM;
    size_t length = strlen(name);
    if (length > NSREG_MAX_NAME)
        return NSREG_NAMETOOLONG;
    for (const char *p = name; *p; ++p)
        if ((*p >= 1 && *p <= 31) || *p == '=')
            return NSREG_BADNAME;
    return NSREG_OK;
}

// Writes name with its zero at the end of the used space and reports where it went. The bytes
// belong to no key until a descriptor holding that offset is written.
int32_t appendName(NetscapeRegistryFile *reg, const char *name, uint32_t *offset) {
    int32_t err = validateName(name);
    if (err != NSREG_OK)
        return err;
    if (reg->readOnly)
        return NSREG_READONLY;
    size_t length = strlen(name) + 1;
    // Added in 64 bits, so a sum past the 32-bit offset range is seen instead of wrapping to a
    // small offset.
    if (uint64_t(reg->available) + length > UINT32_MAX)
        return NSREG_FAIL;
    err = writeAt(reg, reg->available, name, length);
    if (err != NSREG_OK)
        return err;
    *offset = reg->available;
    // Moved after the write succeeded, so the header never counts bytes that were not written.
    reg->available += uint32_t(length);
    reg->headerChanged = true;
    return writeHeader(reg);
}

void encodeDescriptor(const Descriptor &d, uint8_t *bytes) {
    put32(bytes, d.location);
    put32(bytes + 4, d.nameOffset);
    put16(bytes + 8, d.nameLength);
    put16(bytes + 10, d.type);
    put32(bytes + 12, d.next);
    // Keys and entries share these four bytes: the type decides whether they hold the first child
    // or the reserved space.
    put32(bytes + 16, (d.type & NSREG_TYPE_ENTRY) ? d.valueSize : d.down);
    put32(bytes + 20, d.value);
    put32(bytes + 24, d.valueLength);
    put32(bytes + 28, d.parent);
}

int32_t writeDescriptor(NetscapeRegistryFile *reg, const Descriptor &d) {
    uint8_t bytes[kDescriptorSize];
    encodeDescriptor(d, bytes);
    return writeAt(reg, d.location, bytes, sizeof bytes);
}

int32_t appendDescriptor(NetscapeRegistryFile *reg, Descriptor *d) {
    if (reg->readOnly)
        return NSREG_READONLY;
    if (uint64_t(reg->available) + kDescriptorSize > UINT32_MAX)
        return NSREG_FAIL;
    // The record stores its own offset, which readDescriptor compares with the place it reads
    // from; it must be set before encoding.
    d->location = reg->available;
    int32_t err = writeDescriptor(reg, *d);
    if (err != NSREG_OK)
        return err;
    reg->available += kDescriptorSize;
    reg->headerChanged = true;
    return writeHeader(reg);
}

int32_t readDescriptor(NetscapeRegistryFile *reg, uint32_t offset, Descriptor *d) {
    uint8_t bytes[kDescriptorSize];
    int32_t err = readAt(reg, offset, bytes, sizeof bytes);
    if (err != NSREG_OK)
        return err;
    d->location = get32(bytes);
    // A record that does not name its own offset is no descriptor, so a stray offset into names or
    // data is refused here.
    if (d->location != offset)
        return NSREG_BADLOCATION;
    d->nameOffset = get32(bytes + 4);
    d->nameLength = get16(bytes + 8);
    d->type = get16(bytes + 10);
    // Deleted records fail the read, leaving the fields after the type unset in d.
    if (d->type & NSREG_TYPE_DELETED)
        return NSREG_DELETED;
    d->next = get32(bytes + 12);
    if (d->type & NSREG_TYPE_ENTRY) {
        d->valueSize = get16(bytes + 16);
        d->down = 0;
    } else {
        d->down = get32(bytes + 16);
        d->valueSize = 0;
    }
    d->value = get32(bytes + 20);
    d->valueLength = get32(bytes + 24);
    d->parent = get32(bytes + 28);
    return NSREG_OK;
}

// The buffer must hold kNameBuffer bytes. The stored length includes the zero, so "Users" has
// length 6.
int32_t readName(NetscapeRegistryFile *reg, const Descriptor &d, char *buffer) {
    if (d.nameLength > kNameBuffer)
        return NSREG_BUFTOOSMALL;
    int32_t err = readAt(reg, d.nameOffset, buffer, d.nameLength);
    if (err != NSREG_OK)
        return err;
    /* A stored name without its zero ends where its length says. */
    buffer[d.nameLength < kNameBuffer ? d.nameLength : kNameBuffer - 1] = '\0';
    return NSREG_OK;
}

/* The next component of path starting at *pos, into component. */
int32_t nextComponent(const char *path, size_t *pos, char *component) {
    if (!path)
        return NSREG_NOMORE;
    const char *p = path + *pos;
    if (*p == '\0')
        return NSREG_NOMORE;
    // At most one slash is skipped per component. With "a/b/" the calls give "a", then "b", then
    // NSREG_NOMORE at the trailing slash, while "a//b" fails at the second component.
    if (*p == '/') {
        ++p;
        if (*p == '\0')
            return NSREG_NOMORE;
        if (*p == '/')
            return NSREG_BADNAME;
    }
    // Spaces are refused only at either end of a component; inside they are fine, as in "Version
    // Registry".
    if (*p == ' ')
        return NSREG_BADNAME;
    size_t length = 0;
    while (p[length] && p[length] != '/') {
        if (length >= NSREG_MAX_NAME)
            return NSREG_NAMETOOLONG;
        if (p[length] >= 1 && p[length] <= 31)
            return NSREG_BADNAME;
        ++length;
    }
    // The length is at least 1 here, because an end of string or a slash at p has already
    // returned.
    if (p[length - 1] == ' ')
        return NSREG_BADNAME;
    // The loop above stops at NSREG_MAX_NAME characters, so component needs kNameBuffer bytes.
    memcpy(component, p, length);
    component[length] = '\0';
    *pos = size_t(p - path) + length;
    return NSREG_OK;
}

/* Searches a chain (children of a key, or its value entries) for name. */
int32_t findInChain(NetscapeRegistryFile *reg, uint32_t first, const char *name,
                    Descriptor *found) {
    char stored[kNameBuffer];
    uint64_t steps = stepLimit(reg);
    // found doubles as the cursor, so after NSREG_NOFIND it holds the last record read, or nothing
    // if the chain was empty. Callers may use it only after NSREG_OK.
    for (uint32_t offset = first; offset != 0; offset = found->next) {
        if (steps-- == 0)
            return NSREG_BADLOCATION;
        int32_t err = readDescriptor(reg, offset, found);
        if (err == NSREG_OK)
            err = readName(reg, *found, stored);
        // One unreadable or deleted record ends the whole search with its error, which keeps
        // walkPath from creating a key that may exist further along.
        if (err != NSREG_OK)
            return err;
        if (sameName(stored, name))
            return NSREG_OK;
    }
    return NSREG_NOFIND;
}

// Adds a key in three writes: name, descriptor, then the parent's link. The link comes last, so a
// failure before it leaves unused bytes at the end but no chain pointing at an incomplete record.
int32_t createKey(NetscapeRegistryFile *reg, Descriptor *parent, const char *name,
                  Descriptor *child) {
    uint32_t nameOffset = 0;
    int32_t err = appendName(reg, name, &nameOffset);
    if (err != NSREG_OK)
        return err;
    *child = Descriptor{};
    child->nameOffset = nameOffset;
    child->nameLength = uint16_t(strlen(name) + 1);
    child->type = NSREG_TYPE_KEY;
    // The new key goes to the front of the parent's children, and the former first child follows
    // it.
    child->next = parent->down;
    child->parent = parent->location;
    err = appendDescriptor(reg, child);
    if (err != NSREG_OK)
        return err;
    parent->down = child->location;
    return writeDescriptor(reg, *parent);
}

// Resolves path one component at a time from the key at start, searching the children of the key
// reached so far. A null or empty path yields start itself, and result is written only on success.
int32_t walkPath(NetscapeRegistryFile *reg, uint32_t start, const char *path, bool create,
                 uint32_t *result) {
    Descriptor current;
    int32_t err = readDescriptor(reg, start, &current);
    if (err != NSREG_OK)
        return err;
    char component[kNameBuffer];
    size_t pos = 0;
    for (;;) {
        err = nextComponent(path, &pos, component);
        if (err == NSREG_NOMORE) {
            *result = current.location;
            return NSREG_OK;
        }
        if (err != NSREG_OK)
            return err;
        Descriptor child;
        err = findInChain(reg, current.down, component, &child);
        // Only a child that is truly absent is created; other errors from the search are passed
        // on.
        if (err == NSREG_NOFIND && create)
            err = createKey(reg, &current, component, &child);
        if (err != NSREG_OK)
            return err;
        current = child;
    }
}

// Builds an empty registry by the same appends used later. The name "/" takes bytes 128 and 129,
// the root descriptor goes to 130, and available ends at 162.
int32_t initializeRegistry(NetscapeRegistryFile *reg) {
    if (reg->readOnly)
        return NSREG_READONLY;
    reg->magic = NETSCAPE_REGISTRY_MAGIC;
    reg->majorVersion = 1;
    reg->minorVersion = 2;
    reg->available = kFirstRecord;
    reg->root = 0;
    uint32_t nameOffset = 0;
    int32_t err = appendName(reg, "/", &nameOffset);
    if (err != NSREG_OK)
        return err;
    Descriptor root{};
    root.nameOffset = nameOffset;
    // Counts the slash and its zero.
    root.nameLength = 2;
    root.type = NSREG_TYPE_KEY;
    err = appendDescriptor(reg, &root);
    if (err != NSREG_OK)
        return err;
    // The root offset is known only after the append, so the header is written once more to record
    // it.
    reg->root = root.location;
    return writeHeader(reg);
}

int32_t readHeader(NetscapeRegistryFile *reg) {
    uint8_t bytes[kHeaderSize];
    if (fseek(reg->file, 0, SEEK_SET) != 0)
        return NSREG_FAIL;
    if (fread(bytes, 1, sizeof bytes, reg->file) < sizeof bytes) {
        /* Only a file shorter than a header is a new registry; a read
        ** that failed leaves the file as it is. */
        if (ferror(reg->file)) {
            // The error flag would otherwise stay set on the stream.
            clearerr(reg->file);
            return NSREG_FAIL;
        }
        return initializeRegistry(reg);
    }
    reg->magic = get32(bytes);
    reg->majorVersion = get16(bytes + 4);
    reg->minorVersion = get16(bytes + 6);
    reg->available = get32(bytes + 8);
    reg->root = get32(bytes + 12);
    if (reg->magic != NETSCAPE_REGISTRY_MAGIC)
        return NSREG_BADMAGIC;
    if (reg->majorVersion > 1)
        return NSREG_VERSION;
    // On a writable first open, the file's real length replaces a differing available: if the
    // header says 500 and the file has 640 bytes, the next record goes to 640 and overwrites
    // nothing.
    if (reg->opening && !reg->readOnly) {
        uint64_t length = fileLength(reg);
        if (length <= UINT32_MAX && reg->available != uint32_t(length)) {
            reg->available = uint32_t(length);
            reg->headerChanged = true;
            return writeHeader(reg);
        }
    }
    return NSREG_OK;
}

/* Gives the old top-level names of files before minor version 2 their
** current names. */
void upgradeTopLevelNames(NetscapeRegistryFile *reg) {
    static const char *const renames[][2] = {
        {"ROOTKEY_VERSIONS", "Version Registry"},
        {"ROOTKEY_USERS", "Users"},
        {"ROOTKEY_COMMON", "Common"},
    };
    Descriptor root;
    int32_t err = readDescriptor(reg, reg->root, &root);
    if (err != NSREG_OK)
        return;
    for (const auto &rename : renames) {
        Descriptor old;
        err = findInChain(reg, root.down, rename[0], &old);
        if (err == NSREG_NOFIND)
            continue;
        // The new name is appended rather than written over the old one, as it may be longer:
        // "Version Registry" needs 17 bytes with its zero, like "ROOTKEY_VERSIONS", but each name
        // keeps its own space this way.
        if (err == NSREG_OK)
            err = appendName(reg, rename[1], &old.nameOffset);
        if (err != NSREG_OK)
            return;
        old.nameLength = uint16_t(strlen(rename[1]) + 1);
        err = writeDescriptor(reg, old);
        if (err != NSREG_OK)
            return;
    }
    // Reached only if no rename failed; after an early return the minor version stays old and the
    // next open tries again.
    reg->minorVersion = 2;
    writeHeader(reg);
}

// Finds the four top-level keys and creates those that are absent. In a read-only registry
// creation fails, the slot stays 0, and GetNetscapeRegistryKey later answers NSREG_PARAM for that
// root.
void locateTopLevelKeys(NetscapeRegistryFile *reg) {
    reg->users = reg->common = reg->versions = reg->privateArenas = 0;
    struct {
        const char *name;
        uint32_t *slot;
    } keys[] = {{"Users", &reg->users},
                {"Common", &reg->common},
                {"Version Registry", &reg->versions},
                {"Private Arenas", &reg->privateArenas}};
    for (auto &key : keys) {
        if (readHeader(reg) == NSREG_OK) {
            uint32_t offset = 0;
            if (walkPath(reg, reg->root, key.name, true, &offset) == NSREG_OK)
                *key.slot = offset;
        }
        fflush(reg->file);
    }
}

// Also used for records whose open did not finish, so the file may still be null. The caller must
// have taken the record off the open list.
void freeRecord(NetscapeRegistryFile *reg) {
    if (reg->file)
        fclose(reg->file);
    free(reg->name);
    free(reg);
}

// The magic is tested before the registry pointer, so a handle that lacks it is turned away first.
int32_t checkHandle(NetscapeRegistryHandle *handle) {
    if (!handle)
        return NSREG_PARAM;
    if (handle->magic != NETSCAPE_REGISTRY_MAGIC)
        return NSREG_BADMAGIC;
    if (!handle->registry)
        return NSREG_PARAM;
    return NSREG_OK;
}

} // namespace

namespace nsregtest {

// Passing null restores the normal open.
void setOpenFunction(OpenFunction function) {
    openFunction = function ? function : openRegistryFile;
}

} // namespace nsregtest

extern "C" {

// HOME wins over the password database; an empty value counts as unset. The caller frees the
// returned string, and null means no directory was found or memory ran out.
char *NetscapeRegistryDirectory(void) {
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return nullptr;
    std::string dir = std::string(home) + "/.netscape";
    return strdup(dir.c_str());
}

int32_t OpenNetscapeRegistry(const char *name, NetscapeRegistryHandle **handle) {
    if (!handle)
        return NSREG_PARAM;
    *handle = nullptr;
    if (!name)
        name = "";

    // A name that matches an open registry, ignoring ASCII case, gets another handle on the same
    // record, so both see one header state and one stream.
    NetscapeRegistryFile *reg = openRegistries;
    while (reg && !sameName(reg->name, name))
        reg = reg->next;

    bool created = false;
    if (!reg) {
        reg = static_cast<NetscapeRegistryFile *>(calloc(1, sizeof *reg));
        if (!reg)
            return NSREG_MEMORY;
        reg->opening = true;
        reg->name = strdup(name);
        if (!reg->name) {
            free(reg);
            return NSREG_MEMORY;
        }
        char *dir = NetscapeRegistryDirectory();
        if (!dir) {
            freeRecord(reg);
            return NSREG_NOFILE;
        }
        std::string path = std::string(dir) + "/nsreg.dat";
        free(dir);

        // This mode does not create the file. A missing one ends as NSREG_NOFILE, while an
        // existing empty one is given a fresh registry by readHeader.
        reg->file = openFunction(path.c_str(), "r+b");
        if (!reg->file) {
            int error = errno;
            // Only a refusal of write access leads to the read-only attempt; other errors are
            // reported at once.
            if (error == EACCES || error == EPERM || error == EROFS) {
                reg->file = openFunction(path.c_str(), "rb");
                reg->readOnly = reg->file != nullptr;
                if (!reg->file)
                    error = errno;
            }
            if (!reg->file) {
                freeRecord(reg);
                return error == ENOENT ? NSREG_NOFILE : NSREG_FAIL;
            }
        }

        int32_t err = readHeader(reg);
        if (err != NSREG_OK) {
            freeRecord(reg);
            return err;
        }
        // Cleared before the steps below, since locateTopLevelKeys reads the header again and must
        // not repeat the length correction.
        reg->opening = false;
        // The upgrade must come first: otherwise locateTopLevelKeys would not find "Users" under
        // its old name and would create a second, empty key.
        if (reg->majorVersion == 1 && reg->minorVersion < 2)
            upgradeTopLevelNames(reg);
        locateTopLevelKeys(reg);
        reg->next = openRegistries;
        openRegistries = reg;
        created = true;
    }

    auto *h = static_cast<NetscapeRegistryHandle *>(malloc(sizeof(NetscapeRegistryHandle)));
    if (!h) {
        // A record made by this call has no other handle yet and is at the head of the list, so
        // moving the head unlinks it. A record that was already open stays.
        if (created && reg->refCount == 0) {
            openRegistries = reg->next;
            freeRecord(reg);
        }
        return NSREG_MEMORY;
    }
    h->magic = NETSCAPE_REGISTRY_MAGIC;
    h->registry = reg;
    ++reg->refCount;
    *handle = h;
    return NSREG_OK;
}

int32_t CloseNetscapeRegistry(NetscapeRegistryHandle *handle) {
    int32_t err = checkHandle(handle);
    if (err != NSREG_OK)
        return err;
    NetscapeRegistryFile *reg = handle->registry;
    // Earlier closes only drop the count; the last one writes a pending header, unlinks the record
    // and closes the file.
    if (--reg->refCount <= 0) {
        if (reg->headerChanged)
            writeHeader(reg);
        // p points at the link that leads to the record, so the head of the list needs no case of
        // its own.
        for (NetscapeRegistryFile **p = &openRegistries; *p; p = &(*p)->next)
            if (*p == reg) {
                *p = reg->next;
                break;
            }
        freeRecord(reg);
    }
    handle->magic = 0;
    handle->registry = nullptr;
    free(handle);
    return NSREG_OK;
}

// Looks up an existing key and never creates one. On failure after the argument checks key is 0.
int32_t GetNetscapeRegistryKey(NetscapeRegistryHandle *handle, uint32_t root, const char *path,
                               uint32_t *key) {
    int32_t err = checkHandle(handle);
    if (err != NSREG_OK)
        return err;
    if (!key)
        return NSREG_PARAM;
    *key = 0;
    NetscapeRegistryFile *reg = handle->registry;
    uint32_t start = 0;
    switch (root) {
    case NSREG_ROOT_USERS:
        start = reg->users;
        break;
    case NSREG_ROOT_COMMON:
        start = reg->common;
        break;
    case NSREG_ROOT_PRIVATE:
        start = reg->privateArenas;
        break;
    case NSREG_ROOT_KEY:
        start = reg->root;
        break;
    case NSREG_ROOT_VERSIONS:
        start = reg->versions;
        break;
    default:
        // Other values are taken as a descriptor offset, such as one returned by an earlier call,
        // which allows a walk to continue from a key already found. readDescriptor checks that a
        // record is there.
        if (root < NSREG_FIRST_OFFSET)
            return NSREG_PARAM;
        start = root;
    }
    if (start == 0)
        return NSREG_PARAM;
    return walkPath(reg, start, path, false, key);
}

int32_t GetNetscapeRegistryString(NetscapeRegistryHandle *handle, uint32_t key, const char *name,
                                  char *buffer, uint32_t size) {
    int32_t err = checkHandle(handle);
    if (err != NSREG_OK)
        return err;
    if (!name || !*name || !buffer || size == 0)
        return NSREG_PARAM;
    NetscapeRegistryFile *reg = handle->registry;
    Descriptor owner;
    err = readDescriptor(reg, key, &owner);
    if (err != NSREG_OK)
        return err;
    Descriptor entry;
    // A key's value entries form a chain like its children do, so the same search serves both.
    err = findInChain(reg, owner.value, name, &entry);
    if (err != NSREG_OK)
        return err;
    if (entry.type != NSREG_TYPE_STRING)
        return NSREG_BADTYPE;
    // The stored length normally includes the zero: "hello" with length 6 fits a buffer of 6, and
    // a buffer of 5 gives NSREG_BUFTOOSMALL with no data copied.
    if (entry.valueLength > size) {
        err = NSREG_BUFTOOSMALL;
    } else {
        err = readAt(reg, entry.value, buffer, entry.valueLength);
        /* Data stored without its zero end where their length says. */
        if (err == NSREG_OK && entry.valueLength < size)
            buffer[entry.valueLength] = '\0';
    }
    // Done on failure as well, so the buffer is always terminated, though its earlier bytes mean
    // something only after NSREG_OK.
    buffer[size - 1] = '\0';
    return err;
}

} // extern "C"
