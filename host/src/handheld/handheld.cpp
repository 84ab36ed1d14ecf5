/*
** The handheld store: database files in a handheld directory, the device
** description, crash-safe replacement of files, the directory lock, and the
** in-memory working copy of an open database (see Handheld.h).
*/
#include "handheld/Handheld.h"
#include "files/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <climits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvane::handheld {

namespace {

// Avoids a doubled slash: "/hh/" and "a.pdb" give "/hh/a.pdb". An empty dir yields the bare name,
// which the system resolves against the working directory.
std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A rename or unlink changes the directory, not the file, so fsync on the file alone does not make
// the new entry durable. The directory itself has to be opened and synced.
bool fsyncDirectory(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Gives a usable directory in every case: "a/b.pdb" gives "a", "/b.pdb" gives "/" and a bare
// "b.pdb" gives ".". The temporary file is built in this directory, so the later rename stays
// within one directory.
std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Removing \r as well lets a description file with CRLF line ends read the same as one with plain
// newlines.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. value is written only on success,
// so a caller must not use it after false.
bool parseUnsigned(const std::string &text, uint64_t max, uint64_t &value) {
    if (text.empty()) return false;
    // strtoull reports overflow only through errno, and success does not clear it, so an old error
    // would otherwise be mistaken for one of this call.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The minus sign is refused because strtoull accepts it and wraps: "-18446744073709551615"
    // would come back as 1 with no error. Trailing characters are refused through *end, so "12k"
    // is not read as 12.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || v > max) return false;
    value = v;
    return true;
}

// The description file holds one key=value per line, so a newline inside a value would start
// another line and be read back as a key of its own. Bytes from 0x80 up pass, which keeps accented
// and UTF-8 names; the unsigned type is needed so that they do not compare as negative.
bool validDeviceText(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

// Accepts either the raw 32-bit value in hexadecimal or "major" and "major.minor". For example
// "4.1" becomes 4 << 24 | 1 << 16 = 0x04010000. rom is left alone when the text is refused.
bool parseRomVersion(const std::string &text, uint32_t &rom) {
    uint64_t v;
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        if (!parseUnsigned(text, 0xFFFFFFFFu, v)) return false;
        rom = uint32_t(v);
        return true;
    }
    size_t dot = text.find('.');
    uint64_t major, minor = 0;
    if (dot == std::string::npos) {
        if (!parseUnsigned(text, 255, major)) return false;
    } else {
        std::string a = text.substr(0, dot), b = text.substr(dot + 1);
        // Only digits may stand on either side of the dot, so "4.", ".1", "4.1.2" and "4.-1" all
        // fail here before any conversion.
        if (a.empty() || b.empty() || a.find_first_not_of("0123456789") != std::string::npos ||
            b.find_first_not_of("0123456789") != std::string::npos)
            return false;
        if (!parseUnsigned(a, 255, major) || !parseUnsigned(b, 255, minor)) return false;
    }
    rom = (uint32_t(major) << 24) | (uint32_t(minor) << 16);
    return true;
}

// Shows the two version bytes and then the full value, since the low 16 bits have no place in the
// short form: 0x04010000 prints as "4.1 (0x04010000)".
std::string romVersionText(uint32_t rom) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u (0x%08X)", rom >> 24, (rom >> 16) & 0xFF, rom);
    return buf;
}

constexpr int64_t kMaxDeviceFileSize = 64 * 1024;

// Reads key=value lines until the first one it cannot read, and reports that one by its line
// number. On failure device may already hold the values of earlier lines, so it counts only when
// the result is true.
bool readDeviceDescription(const std::string &dir, DeviceDescription &device, std::string &error) {
    std::string path = join(dir, kDeviceFileName);
    // A device description is a handful of short lines; a FIFO or a device
    // put in its place must neither block nor feed the reader forever.
    char *data = nullptr;
    int64_t length = 0;
    if (RegularFileReadAll(path.c_str(), kMaxDeviceFileSize, &data, &length) != 0) {
        error = path + ": " + RegularFileErrorText(errno);
        return false;
    }
    std::string text(data, size_t(length));
    std::free(data);
    // Starting from defaults means a key missing from the file keeps its default and nothing
    // survives from the caller's previous description.
    device = DeviceDescription();
    int number = 0;
    bool ok = true;
    size_t at = 0;
    while (ok && at < text.size()) {
        ++number;
        size_t end = text.find('\n', at);
        // A last line without a newline is still read: end becomes the text size, and at then
        // passes it and ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string s = text.substr(at, end - at);
        at = end + 1;
        s = trim(s);
        if (s.empty() || s[0] == '#') continue;
        // The split is at the first '=', so a value may itself contain '='. A line with none is an
        // error, not a key with an empty value.
        size_t eq = s.find('=');
        std::string key = eq == std::string::npos ? s : trim(s.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(s.substr(eq + 1));
        uint64_t v;
        if (eq == std::string::npos) {
            ok = false;
        } else if (key == "user") {
            device.user = value;
        } else if (key == "rom-version") {
            ok = parseRomVersion(value, device.romVersion);
        } else if (key == "free-storage") {
            ok = parseUnsigned(value, 0xFFFFFFFFu, v);
            device.freeStorage = uint32_t(v);
        } else if (key == "product-id") {
            device.productId = value.substr(0, 127);
        }  // unknown keys are kept for later versions and ignored here
        if (!ok) error = path + ":" + std::to_string(number) + ": cannot read \"" + s.substr(0, 200) + "\"";
    }
    return ok;
}

// Writes the keys that readDeviceDescription understands, so a new field has to be added in both.
// The file is rebuilt from device alone, so comments and unknown keys that were in the old one are
// lost.
bool writeDeviceDescription(const std::string &dir, const DeviceDescription &device, std::string &error) {
    if (!validDeviceText(device.user) || !validDeviceText(device.productId)) {
        error = "user name and product id must not contain control characters";
        return false;
    }
    char rom[16];
    // The version is written in hexadecimal because "major.minor" would drop the low 16 bits on
    // the way back in.
    std::snprintf(rom, sizeof rom, "0x%08X", device.romVersion);
    std::string text = "# Corvane handheld: its HotSync user, ROM version, free storage (bytes)\n";
    text += "user=" + device.user + "\n";
    text += std::string("rom-version=") + rom + "\n";
    text += "free-storage=" + std::to_string(device.freeStorage) + "\n";
    text += "product-id=" + device.productId + "\n";
    return writeFileAtomically(join(dir, kDeviceFileName), std::vector<uint8_t>(text.begin(), text.end()), error);
}

bool writeFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error) {
    return writePiecesAtomically(path, {ByteSpan{bytes.data(), bytes.size()}}, error);
}

namespace {

// Writes every piece in order, as few calls as the kernel allows.
bool writeAll(int fd, const std::vector<ByteSpan> &pieces) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    // Empty pieces are left out because a writev of nothing but empty pieces returns 0, which the
    // loop below takes for a failure. With no bytes at all the loop never runs and the result is
    // true.
    for (const ByteSpan &p : pieces)
        if (p.size > 0) iov.push_back({const_cast<uint8_t *>(p.data), p.size});
    size_t next = 0;
    while (next < iov.size()) {
        // writev refuses more than IOV_MAX pieces in one call, so a database with many records
        // goes out in several batches.
        int count = int(std::min<size_t>(iov.size() - next, IOV_MAX));
        ssize_t n = ::writev(fd, iov.data() + next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Skip what was written, the partly written piece trimmed.
        size_t done = size_t(n);
        while (next < iov.size() && done >= iov[next].iov_len) done -= iov[next++].iov_len;
        // A short write can end inside a piece. With pieces of 100, 50 and 200 bytes and 120
        // written, the first is skipped, done falls to 20, and the second goes on from byte 20
        // with 30 left.
        if (done > 0) {
            iov[next].iov_base = static_cast<uint8_t *>(iov[next].iov_base) + done;
            iov[next].iov_len -= done;
        }
    }
    return true;
}

// Copies size bytes at offset of from to the position of to, in the
// kernel where the file system allows, else through a small buffer.
bool copyRange(int from, uint64_t offset, uint64_t size, int to) {
    // Both calls below take an explicit source offset, so the file position of from never moves.
    // Bytes are appended at the position of to, which copy_file_range and writeAll both advance.
    loff_t at = loff_t(offset);
    while (size > 0) {
        ssize_t n = ::copy_file_range(from, &at, to, nullptr, size_t(std::min<uint64_t>(size, 1u << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            size -= uint64_t(n);
            continue;
        }
        if (n == 0) return false;  // the spill file is shorter than it should be
        // These errors mean that the kernel cannot copy between these two descriptors, not that
        // the data is bad, so the copy goes on by hand. at and size already account for what was
        // copied before, and the inner loop starts exactly there. Other errors, such as a full
        // disk, end the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
            return false;
        std::vector<uint8_t> buffer(64 * 1024);
        while (size > 0) {
            ssize_t got = ::pread(from, buffer.data(), size_t(std::min<uint64_t>(size, buffer.size())), at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            if (!writeAll(to, {ByteSpan{buffer.data(), size_t(got)}})) return false;
            at += got;
            size -= uint64_t(got);
        }
    }
    return true;
}

// The crash-safe replacement of path: fill writes the content into a
// temporary file beside it, which is fsynced and renamed over path.
bool commitFile(const std::string &path, const std::function<bool(int)> &fill, std::string &error) {
    // The temporary name begins with a dot and contains ".tmp-", for example
    // ".Memo.pdb.tmp-a1B2c3". listDatabases and databaseBytes skip dot names, and
    // removeStaleTemporaries finds leftovers by that pattern, so the three must agree.
    std::string dir = directoryOf(path);
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string tmpl = join(dir, "." + base + ".tmp-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot create a temporary file: " + std::strerror(errno);
        return false;
    }
    // fill can return false without any system call having set errno, for instance when copyRange
    // meets an early end of file. The preset EIO gives the message a sensible reason then.
    errno = EIO;
    bool ok = fill(fd);
    int savedErrno = ok ? 0 : errno;
    // The content must reach the disk before the rename. In the other order a crash could leave
    // the new name on a file whose data was never written.
    if (ok && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)) {
        ok = false;
        savedErrno = errno;
    }
    // A file system may report a failed write only at close, so that result counts too. An error
    // saved earlier is kept, because it is the first cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        error = path + ": cannot be written: " + std::strerror(savedErrno);
        return false;
    }
    // By now path holds the complete new content, so the result stays true whatever this sync
    // returns; it only makes the rename itself durable.
    fsyncDirectory(dir);
    return true;
}

}  // namespace

// The spans are only borrowed, so the memory behind them must stay unchanged until this returns.
bool writePiecesAtomically(const std::string &path, const std::vector<ByteSpan> &pieces, std::string &error) {
    return commitFile(path, [&](int fd) { return writeAll(fd, pieces); }, error);
}

// Maps a database name to a file name that cannot leave the directory: "Net/Mail" becomes
// "Net%2FMail.pdb". Since '%' is not in the kept set it becomes "%25", so two different names
// never share a file name.
std::string databaseFileName(const std::string &name, bool resource) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr(" -_.+,()", c) != nullptr;
        // A leading dot is escaped because the directory scans skip dot names: ".x" is stored as
        // "%2Ex.pdb" and is still listed.
        if (c == '.' && i == 0) keep = false;
        // strchr also matches the terminating NUL of its string, so a zero byte would otherwise
        // count as a character to keep.
        if (c == '\0') keep = false;
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out + (resource ? ".prc" : ".pdb");
}

// Creates each missing parent in turn: for "/a/b" first "/a", then "/a/b". Directories it makes
// are open to their owner only, while existing ones keep their mode.
bool ensureDirectory(const std::string &dir, std::string &error) {
    if (dir.empty()) {
        error = "empty directory name";
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = dir.find('/', pos + 1);
        partial = dir.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        // EEXIST is also returned when a plain file has that name. The stat after the loop catches
        // this for the last component, and a file in the middle makes the next mkdir fail.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = partial + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    return true;
}

// Adds up file sizes from the directory alone without opening the databases, so damaged ones count
// too. A directory that cannot be opened gives 0, the same as an empty one.
uint64_t databaseBytes(const std::string &dir) {
    uint64_t total = 0;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name[0] == '.') continue;
        std::string ext = name.substr(name.size() - 4);
        struct stat st;
        if ((ext == ".pdb" || ext == ".prc") && ::stat(join(dir, name).c_str(), &st) == 0) total += uint64_t(st.st_size);
    }
    ::closedir(d);
    return total;
}

// Every database is read and parsed in full here, so the cost grows with the whole content of the
// directory. A file that does not parse still gets an entry, with valid unset and error holding
// the reason.
std::vector<DatabaseEntry> listDatabases(const std::string &dir) {
    std::vector<DatabaseEntry> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.size() < 5) continue;
        std::string ext = name.substr(name.size() - 4);
        if (ext != ".pdb" && ext != ".prc") continue;
        DatabaseEntry entry;
        entry.fileName = name;
        Database db;
        std::string path = join(dir, name);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) entry.fileSize = size_t(st.st_size);
        if (readDatabaseFile(path, db, entry.error)) {
            entry.valid = true;
            // canonical tells whether the file carries the name its own header calls for.
            // findDatabaseFile looks only under that name, so a renamed file is listed but cannot
            // be opened by its database name.
            entry.canonical = databaseFileName(db.name, db.isResource()) == name;
            entry.recordCount = db.isResource() ? db.resources.size() : db.records.size();
            for (const Record &r : db.records)
                if (r.attributes & (kRecDirty | kRecDeleted)) ++entry.modifiedCount;
            // The entry keeps only the header part. Dropping the contents after counting means
            // that one database at a time is held in memory during the listing.
            db.records.clear();
            db.resources.clear();
            entry.header = std::move(db);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    // readdir returns names in no particular order, so sorting gives the same listing each time.
    std::sort(out.begin(), out.end(),
              [](const DatabaseEntry &a, const DatabaseEntry &b) { return a.fileName < b.fileName; });
    return out;
}

HandheldLock::~HandheldLock() { release(); }

namespace {

// The lock file names its holder ("pid\n"), so that a lock left behind by a
// process that has ended can be told from one in use. flock() drops a lock
// when its last descriptor closes; a descriptor inherited by a process the
// holder started keeps it, after the holder itself has gone.
pid_t lockHolder(int fd) {
    // The buffer is zeroed and one byte is held back, so the text is terminated for strtol
    // whatever the file contains. An empty or unreadable file gives 0, meaning the holder is not
    // known.
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return pid > 1 && end != text ? pid_t(pid) : 0;
}

// Signal 0 delivers nothing and only tests for the process. Only ESRCH means it is gone: EPERM
// comes from a live process of another user, which must still count as a holder.
bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The number is information only; flock is what holds the lock. A failed write is therefore
// ignored, and the worst result is that a later session cannot name this holder.
void nameHolder(int fd) {
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

int openLockFile(const std::string &path, std::string &error) {
    // The file is opened without truncating, because at this point it may still carry the pid of
    // another holder, which lockHolder has to read.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) error = path + ": " + std::strerror(errno);
    return fd;
}

}  // namespace

// busy separates a handheld in use from a real error; both return false with error set. Any lock
// this object held is given up first, so a failed acquire leaves it holding none.
bool HandheldLock::acquire(const std::string &dir, bool &busy, std::string &error) {
    busy = false;
    release();
    std::string path = join(dir, kLockFileName);
    fd_ = openLockFile(path, error);
    if (fd_ < 0) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved at once because reading the holder and trying the takeover make further
        // system calls that can overwrite it, and both busy and the message depend on it.
        int e = errno;
        pid_t holder = e == EWOULDBLOCK ? lockHolder(fd_) : 0;
        if (holder != 0 && processGone(holder)) {
            // Take over a lock whose holder has ended: a fresh lock file
            // replaces the one a leftover descriptor still holds.
            std::string fresh = path + ".new";
            ::unlink(fresh.c_str());
            int nfd = openLockFile(fresh, error);
            if (nfd >= 0 && ::flock(nfd, LOCK_EX | LOCK_NB) == 0 && ::rename(fresh.c_str(), path.c_str()) == 0) {
                ::close(fd_);
                fd_ = nfd;
                nameHolder(fd_);
                return true;
            }
            if (nfd >= 0) ::close(nfd);
        }
        busy = e == EWOULDBLOCK;
        error = busy ? dir + ": the handheld is in use by another HotSync session" +
                           (holder != 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                           "; try again when it has finished"
                     : path + ": " + std::strerror(e);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    nameHolder(fd_);
    return true;
}

// Only the descriptor is closed; the lock file stays in the directory with the old pid in it. The
// call may be repeated, as the destructor does after an explicit release.
void HandheldLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Matches by name alone, so it would also remove a temporary that a running writer still needs.
// Call it only while nobody else writes in this directory. Names are collected first so that the
// directory does not change while it is being read.
void removeStaleTemporaries(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos) stale.push_back(name);
    }
    ::closedir(d);
    for (const std::string &name : stale) ::unlink(join(dir, name).c_str());
}

// An empty result has two meanings, told apart by error: untouched when there is no such database,
// set when both a .pdb and a .prc exist. Callers must pass in an empty error and check it.
std::string findDatabaseFile(const std::string &dir, const std::string &name, std::string &error) {
    std::string pdb = join(dir, databaseFileName(name, false));
    std::string prc = join(dir, databaseFileName(name, true));
    bool hasPdb = ::access(pdb.c_str(), F_OK) == 0;
    bool hasPrc = ::access(prc.c_str(), F_OK) == 0;
    if (hasPdb && hasPrc) {
        error = "both " + pdb + " and " + prc + " exist for database \"" + name + "\"";
        return "";
    }
    return hasPdb ? pdb : hasPrc ? prc : "";
}

bool databaseExists(const std::string &dir, const std::string &name) {
    std::string ignored;
    // A name with both files present counts as existing, although no single path can be given for
    // it.
    return !findDatabaseFile(dir, name, ignored).empty() || !ignored.empty();
}

StoreResult deleteDatabaseFile(const std::string &dir, const std::string &name, std::string &error) {
    if (!validDatabaseName(name)) {
        error = "not a valid database name";
        return StoreResult::BadArgument;
    }
    std::string pdb = join(dir, databaseFileName(name, false));
    std::string prc = join(dir, databaseFileName(name, true));
    bool removed = false;
    // Both forms are tried, so deleting also clears the state in which a .pdb and a .prc exist
    // side by side and findDatabaseFile refuses the name.
    for (const std::string &p : {pdb, prc}) {
        if (::unlink(p.c_str()) == 0) {
            removed = true;
        } else if (errno != ENOENT) {
            error = p + ": " + std::strerror(errno);
            return StoreResult::Failed;
        }
    }
    if (!removed) {
        error = "no database \"" + name + "\"";
        return StoreResult::NotFound;
    }
    fsyncDirectory(dir);
    return StoreResult::Ok;
}

// ---- OpenDatabase ----

StoreResult OpenDatabase::load(const std::string &dir, const std::string &name, std::string &error) {
    if (!validDatabaseName(name)) {
        error = "not a valid database name";
        return StoreResult::BadArgument;
    }
    std::string e;
    std::string path = findDatabaseFile(dir, name, e);
    if (!e.empty()) {
        error = e;
        return StoreResult::Damaged;
    }
    if (path.empty()) {
        error = "no database \"" + name + "\"";
        return StoreResult::NotFound;
    }
    Database db;
    std::vector<ByteRange> places;
    struct stat st;
    // This check of the path only selects the way of loading. loadLayout checks type and size
    // again on the descriptor it has opened.
    bool large = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) > kSpillThreshold &&
                 path.size() > 4 && path.compare(path.size() - 4, 4, ".pdb") == 0;
    int file = -1;
    if (large) {
        // The records stay in the file and are read from it when needed.
        if (!loadLayout(path, db, places, file, error)) return StoreResult::Damaged;
        if (db.isResource()) {  // resources are always held in memory
            ::close(file);
            file = -1;
            places.clear();
            if (!readDatabaseFile(path, db, error)) return StoreResult::Damaged;
        }
    } else if (!readDatabaseFile(path, db, error)) {
        return StoreResult::Damaged;
    }
    // The header must carry the name that was asked for, since a later save writes to this path. A
    // file copied under another database's name is refused here.
    if (db.name != name) {
        if (file >= 0) ::close(file);
        error = path + ": holds database \"" + db.name + "\", not \"" + name + "\"";
        return StoreResult::Damaged;
    }
    // Every check is done before this point, so a failed load leaves the object as it was.
    // dropSpill also clears spilled_ and heldBytes_ and closes fileFd_, so it has to come before
    // those are filled below.
    dropSpill();
    dir_ = dir;
    path_ = path;
    db_ = std::move(db);
    onDisk_ = true;
    changed_ = false;
    cursor_ = 0;
    gone_.assign(db_.records.size(), 0);
    spilled_.assign(db_.records.size(), Spilled());
    for (const Record &r : db_.records) heldBytes_ += r.data.size();
    fileFd_ = file;
    for (size_t i = 0; i < places.size() && i < spilled_.size(); ++i)
        spilled_[i] = Spilled{places[i].offset, uint32_t(places[i].size), places[i].size > 0, true};
    goneCount_ = 0;
    // The index has to exist before ids are handed out below, because assignUniqueId uses it to
    // avoid ids already in the file.
    rebuildIndex();
    bytes_ = serializedSize(db_);
    // Records left in the file have no bytes in db_, so serializedSize does not see them and their
    // sizes are added here. bytes_ is then the size the saved file would have, and later writes
    // are checked against it.
    for (const ByteRange &p : places) bytes_ += p.size;
    // Records without an id yet (files from other tools) get one now.
    for (Record &r : db_.records) {
        if (r.uniqueId == 0) {
            r.uniqueId = assignUniqueId();
            byId_[r.uniqueId] = size_t(&r - db_.records.data());
            changed_ = true;
        }
    }
    return StoreResult::Ok;
}

// Nothing is written yet: the database exists only in memory until save. With changed_ set and
// onDisk_ false, the first save writes it even if no record was ever added.
StoreResult OpenDatabase::create(const std::string &dir, const std::string &name, uint32_t creator,
                                 uint32_t type, uint16_t flags, uint16_t version, std::string &error) {
    if (!validDatabaseName(name)) {
        error = "not a valid database name";
        return StoreResult::BadArgument;
    }
    std::string e;
    if (!findDatabaseFile(dir, name, e).empty() || !e.empty()) {
        error = "database \"" + name + "\" exists";
        return StoreResult::Exists;
    }
    dropSpill();
    dir_ = dir;
    db_ = Database();
    db_.name = name;
    db_.attributes = flags;
    db_.version = version;
    db_.creator = creator;
    db_.type = type;
    db_.creationDate = db_.modificationDate = palmTimeFromUnix(std::time(nullptr));
    db_.uniqueIdSeed = 1;
    path_ = join(dir, databaseFileName(name, db_.isResource()));
    onDisk_ = false;
    changed_ = true;
    cursor_ = 0;
    gone_.clear();
    goneCount_ = 0;
    rebuildIndex();
    bytes_ = serializedSize(db_);
    return StoreResult::Ok;
}

// Needed whenever positions change. Resources are keyed by type and id together, type in the upper
// bits: type 0x636F6465 with id 1 gives 0x636F64650001. If two entries share a key, the later one
// wins.
void OpenDatabase::rebuildIndex() {
    byId_.clear();
    byResource_.clear();
    if (db_.isResource()) {
        byResource_.reserve(db_.resources.size());
        for (size_t i = 0; i < db_.resources.size(); ++i)
            byResource_[(uint64_t(db_.resources[i].type) << 16) | db_.resources[i].id] = i;
    } else {
        byId_.reserve(db_.records.size());
        for (size_t i = 0; i < db_.records.size(); ++i)
            if (db_.records[i].uniqueId != 0 && !(i < gone_.size() && gone_[i])) byId_[db_.records[i].uniqueId] = i;
    }
}

// Closes the gaps left by deletions in one pass. Positions shift and records move, so pointers and
// indexes obtained earlier no longer hold. records, spilled_ and gone_ must keep the same length
// and order.
void OpenDatabase::compact() {
    if (goneCount_ == 0) return;
    size_t out = 0, newCursor = 0;
    for (size_t i = 0; i < db_.records.size(); ++i) {
        // The read cursor follows its record. With A, B, C, D, where B and C are gone and the
        // cursor is at 3, D moves to position 1 and so does the cursor. A cursor on a removed
        // record lands on the next one that remains.
        if (i == cursor_) newCursor = out;
        if (gone_[i]) continue;
        if (out != i) {
            db_.records[out] = std::move(db_.records[i]);
            spilled_[out] = spilled_[i];
        }
        ++out;
    }
    if (cursor_ >= db_.records.size()) newCursor = out;
    db_.records.resize(out);
    spilled_.resize(out);
    gone_.assign(out, 0);
    goneCount_ = 0;
    cursor_ = newCursor;
    rebuildIndex();
}

const Database &OpenDatabase::database() {
    compact();
    unspillAll();
    return db_;
}

// Deleted records stay in the vector until compact runs, so they are subtracted here.
size_t OpenDatabase::recordCount() {
    return db_.isResource() ? db_.resources.size() : db_.records.size() - goneCount_;
}

StoreResult OpenDatabase::save(std::string &error) {
    // An untouched database is not rewritten, which leaves its file and modification date alone.
    // If a write below fails, changed_ stays set and a later save tries again.
    if (!changed_ && onDisk_) return StoreResult::Ok;
    compact();
    db_.modificationDate = palmTimeFromUnix(std::time(nullptr));
    if (onDisk_) db_.modificationNumber++;
    // Header and list from one small buffer, the blocks from their own.
    std::vector<uint8_t> head;
    if (spillFd_ >= 0 || fileFd_ >= 0) {
        // Sizes come through recordSize because a record held in a file has an empty data vector,
        // and the offsets in the head would otherwise be wrong.
        serializeDatabaseHead(db_, [this](size_t i) { return recordSize(i); }, head);
        // When records are read from the database file itself, the rename replaces only its name.
        // fileFd_ still refers to the old content, so the stored offsets stay valid during the
        // write and after it.
        if (!commitFile(path_, [&](int fd) { return writeSpilled(fd, head); }, error)) return StoreResult::Failed;
    } else {
        std::vector<ByteSpan> pieces;
        serializeDatabasePieces(db_, head, pieces);
        // The head span can be made only once head is filled, since growing the vector may move
        // its bytes.
        pieces.insert(pieces.begin(), ByteSpan{head.data(), head.size()});
        if (!writePiecesAtomically(path_, pieces, error)) return StoreResult::Failed;
    }
    onDisk_ = true;
    changed_ = false;
    return StoreResult::Ok;
}

// Starts at the stored seed and wraps from kMaxUniqueId to 1, never giving 0, which stands for "no
// id". The id is not entered in byId_ here: the caller must do so before asking for another.
uint32_t OpenDatabase::assignUniqueId() {
    uint32_t id = db_.uniqueIdSeed;
    if (id == 0 || id > kMaxUniqueId) id = 1;
    // At most 65535 records exist, so a free id is always near.
    while (byId_.count(id) != 0) {
        ++id;
        if (id > kMaxUniqueId) id = 1;
    }
    db_.uniqueIdSeed = id + 1 > kMaxUniqueId ? 1 : id + 1;
    return id;
}

// index counts only records that still exist, hence the compact first. The pointer may lead to
// scratch_, which the next read of a held record overwrites, so it must be used before any further
// call.
StoreResult OpenDatabase::recordAt(size_t index, const Record *&record) {
    if (db_.isResource()) return StoreResult::WrongKind;
    compact();
    if (index >= db_.records.size()) return StoreResult::NotFound;
    return readRecord(index, record);
}

StoreResult OpenDatabase::resourceAt(size_t index, const Resource *&resource) {
    if (!db_.isResource()) return StoreResult::WrongKind;
    if (index >= db_.resources.size()) return StoreResult::NotFound;
    resource = &db_.resources[index];
    return StoreResult::Ok;
}

// Returns records with the dirty or the deleted mark and moves on past each. Records added during
// the scan go to the end and are still found; a record rewritten behind the cursor is not seen
// again until it is reset.
StoreResult OpenDatabase::nextModified(const Record *&record, size_t &index) {
    if (db_.isResource()) return StoreResult::NotFound;
    compact();
    while (cursor_ < db_.records.size()) {
        size_t i = cursor_++;
        if (db_.records[i].attributes & (kRecDirty | kRecDeleted)) {
            index = i;
            StoreResult r = readRecord(i, record);
            // A record whose bytes could not be read is not skipped: the cursor goes back so that
            // the next call tries it again.
            if (r != StoreResult::Ok) cursor_ = i;
            return r;
        }
    }
    return StoreResult::NotFound;
}

// uniqueId is both input and output: 0 asks for a new id, a known id replaces that record at its
// position, and an unknown one is added at the end. The id of a deleted record is no longer in
// byId_, so it counts as unknown.
StoreResult OpenDatabase::writeRecord(uint32_t &uniqueId, uint8_t attributes, const uint8_t *data, size_t size) {
    if (db_.isResource()) return StoreResult::WrongKind;
    if (uniqueId > kMaxUniqueId || (size > 0 && data == nullptr)) return StoreResult::BadArgument;
    if (size > 0xFFFF) return StoreResult::TooBig;
    attributes &= uint8_t(~kRecBusy);
    auto it = uniqueId != 0 ? byId_.find(uniqueId) : byId_.end();
    if (it != byId_.end()) {
        size_t old = recordSize(it->second);
        // The limit is tested with the old size taken out, and before anything changes, so a
        // refused write leaves the record intact. Replacing 300 bytes by 500 needs room for only
        // 200 more.
        if (bytes_ - old + size > kMaxFileSize) return StoreResult::Full;
        bytes_ = bytes_ - old + size;
        setRecordData(it->second, data, size);
        db_.records[it->second].attributes = attributes;
    } else {
        if (recordCount() >= kMaxEntries || bytes_ + kRecordEntrySize + size > kMaxFileSize) return StoreResult::Full;
        Record r;
        r.uniqueId = uniqueId != 0 ? uniqueId : assignUniqueId();
        r.attributes = attributes;
        db_.records.push_back(std::move(r));
        // gone_ and spilled_ run parallel to records and must grow with it before setRecordData,
        // which indexes spilled_ at the new position.
        gone_.push_back(0);
        spilled_.push_back(Spilled());
        setRecordData(db_.records.size() - 1, data, size);
        byId_[db_.records.back().uniqueId] = db_.records.size() - 1;
        bytes_ += kRecordEntrySize + size;
        uniqueId = db_.records.back().uniqueId;
    }
    changed_ = true;
    return StoreResult::Ok;
}

// Same scheme as writeRecord, but the caller always supplies type and id, and the bytes stay in
// memory, since resources are never spilled.
StoreResult OpenDatabase::writeResource(uint32_t type, uint16_t id, const uint8_t *data, size_t size) {
    if (!db_.isResource()) return StoreResult::WrongKind;
    if (size > 0 && data == nullptr) return StoreResult::BadArgument;
    if (size > 0xFFFF) return StoreResult::TooBig;
    uint64_t key = (uint64_t(type) << 16) | id;
    auto it = byResource_.find(key);
    if (it != byResource_.end()) {
        Resource &r = db_.resources[it->second];
        if (bytes_ - r.data.size() + size > kMaxFileSize) return StoreResult::Full;
        bytes_ = bytes_ - r.data.size() + size;
        r.data.assign(data, data + size);
    } else {
        if (db_.resources.size() >= kMaxEntries || bytes_ + kResourceEntrySize + size > kMaxFileSize)
            return StoreResult::Full;
        Resource r;
        r.type = type;
        r.id = id;
        r.data.assign(data, data + size);
        db_.resources.push_back(std::move(r));
        byResource_[key] = db_.resources.size() - 1;
        bytes_ += kResourceEntrySize + size;
    }
    changed_ = true;
    return StoreResult::Ok;
}

// The record is only marked as gone, and compact closes the gap when a later call needs positions.
// Many deletions in a row therefore cost one pass, not one shift each.
StoreResult OpenDatabase::deleteRecord(uint32_t uniqueId) {
    if (db_.isResource()) return StoreResult::WrongKind;
    auto it = uniqueId != 0 ? byId_.find(uniqueId) : byId_.end();
    if (it == byId_.end()) return StoreResult::NotFound;
    size_t i = it->second;
    byId_.erase(it);
    // The size must be taken before setRecordData empties the record, after which recordSize would
    // return 0 and bytes_ would stay too high.
    bytes_ -= kRecordEntrySize + recordSize(i);
    setRecordData(i, nullptr, 0);
    gone_[i] = 1;
    ++goneCount_;
    changed_ = true;
    return StoreResult::Ok;
}

// Turns the deleted mark into a real removal, with the same bookkeeping as deleteRecord. Resource
// databases have no such marks, so the call succeeds without doing anything.
StoreResult OpenDatabase::purgeDeleted() {
    if (db_.isResource()) return StoreResult::Ok;
    for (size_t i = 0; i < db_.records.size(); ++i) {
        if (!gone_[i] && (db_.records[i].attributes & kRecDeleted)) {
            byId_.erase(db_.records[i].uniqueId);
            bytes_ -= kRecordEntrySize + recordSize(i);
            setRecordData(i, nullptr, 0);
            gone_[i] = 1;
            ++goneCount_;
            changed_ = true;
        }
    }
    return StoreResult::Ok;
}

// Only the dirty bit is cleared. A record still marked deleted would be returned by nextModified
// again, which is why the purge comes first.
StoreResult OpenDatabase::resetModified() {
    for (size_t i = 0; i < db_.records.size(); ++i) {
        if (!gone_[i] && (db_.records[i].attributes & kRecDirty)) {
            db_.records[i].attributes &= uint8_t(~kRecDirty);
            changed_ = true;
        }
    }
    // The backup date is part of the header, so the database counts as changed even when no record
    // was dirty.
    db_.lastBackupDate = palmTimeFromUnix(std::time(nullptr));
    changed_ = true;
    cursor_ = 0;
    return StoreResult::Ok;
}

OpenDatabase::~OpenDatabase() { dropSpill(); }

// Parses a large database file without reading its records: the file is
// mapped and only its header, lists and info blocks are touched. file gets
// the descriptor, for reading the records later.
bool OpenDatabase::loadLayout(const std::string &path, Database &db, std::vector<ByteRange> &places, int &file,
                              std::string &error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last component. The type is then checked on the open descriptor, so it is the file that
    // will really be read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (size_t(st.st_size) > kMaxFileSize) {
        ::close(fd);
        error = path + ": larger than a handheld database can be (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    void *map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        error = path + ": could not be read: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::string why;
    // places receives offsets and sizes within the file, not pointers into the mapping, so they
    // remain usable after munmap through the descriptor that is handed out.
    bool ok = parseDatabase(static_cast<const uint8_t *>(map), size_t(st.st_size), db, &places, why);
    ::munmap(map, size_t(st.st_size));
    if (!ok) {
        ::close(fd);
        error = path + ": not a valid Palm database: " + why;
        return false;
    }
    file = fd;
    return true;
}

// Returns the storage side to its empty state. The spill file has no name, so closing it also
// frees its disk space. Records whose bytes were only in a file are lost, so this is for replacing
// or destroying the database.
void OpenDatabase::dropSpill() {
    if (spillFd_ >= 0) ::close(spillFd_);
    if (fileFd_ >= 0) ::close(fileFd_);
    spillFd_ = -1;
    fileFd_ = -1;
    spillEnd_ = 0;
    spillFailed_ = false;
    spilled_.clear();
    heldBytes_ = 0;
    scratch_ = Record();
}

// A held record has its bytes in a file and an empty data vector, so the size has to come from
// spilled_. Use this, not data.size(), wherever a length matters.
size_t OpenDatabase::recordSize(size_t index) const {
    return spilled_[index].held ? spilled_[index].size : db_.records[index].data.size();
}

// The record's bytes in memory while few are held, else in the spill file
// (in memory again when it cannot be written).
void OpenDatabase::setRecordData(size_t index, const uint8_t *data, size_t size) {
    Record &r = db_.records[index];
    Spilled &where = spilled_[index];
    // The old bytes live until the new ones are placed: data may be them.
    std::vector<uint8_t> old = std::move(r.data);
    r.data = std::vector<uint8_t>();
    // heldBytes_ counts only bytes in db_.records, so a record that was in a file takes nothing
    // off here. The min keeps the unsigned counter from wrapping below zero.
    heldBytes_ -= std::min(heldBytes_, old.size());
    where = Spilled();
    if (size == 0) return;
    // Spilling is decided for each record as it is written: earlier ones stay in memory, and this
    // one goes to the file if it would pass the threshold. When spill refuses, the bytes are kept
    // in memory and the threshold is exceeded.
    if (heldBytes_ + size > kSpillThreshold && spill(data, size, where)) return;
    r.data.assign(data, data + size);
    heldBytes_ += size;
}

bool OpenDatabase::spill(const uint8_t *data, size_t size, Spilled &where) {
    // Bytes of replaced records stay in the spill file until it closes;
    // past this much it takes no more and the records stay in memory.
    constexpr uint64_t kMaxSpill = 4 * uint64_t(kMaxFileSize);
    if (spillFailed_ || spillEnd_ + size > kMaxSpill) return false;
    if (spillFd_ < 0) {
        // The file is made in the handheld directory, beside the database it will be copied into,
        // so that copyRange can normally work within one file system.
        spillFd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spillFd_ < 0) {
            // A file system without unnamed files: a named one, unlinked at
            // once (its name is a stale temporary if we die in between).
            std::string tmpl = join(dir_, ".spill.tmp-XXXXXX");
            std::vector<char> name(tmpl.begin(), tmpl.end());
            name.push_back('\0');
            spillFd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (spillFd_ >= 0) ::unlink(name.data());
        }
        if (spillFd_ < 0) {
            // Remembered so that later records do not try again to create a file. A failed write
            // does not set it, and a later record may still fit.
            spillFailed_ = true;
            return false;
        }
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(spillFd_, data + done, size - done, off_t(spillEnd_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a full disk: this record stays in memory
        done += size_t(n);
    }
    where.offset = spillEnd_;
    where.size = uint32_t(size);
    where.held = true;
    // The end moves only after the whole record is written, so the bytes of a failed attempt are
    // overwritten by the next one.
    spillEnd_ += size;
    return true;
}

// Gives one view of a record wherever its bytes are. A record in memory is returned directly; a
// held one is read into scratch_, the single buffer that all such reads share.
StoreResult OpenDatabase::readRecord(size_t index, const Record *&record) {
    const Record &r = db_.records[index];
    const Spilled &where = spilled_[index];
    if (!where.held) {
        record = &r;
        return StoreResult::Ok;
    }
    scratch_.attributes = r.attributes;
    scratch_.uniqueId = r.uniqueId;
    scratch_.data.resize(where.size);
    size_t done = 0;
    while (done < where.size) {
        ssize_t n = ::pread(where.inFile ? fileFd_ : spillFd_, scratch_.data.data() + done, where.size - done,
                            off_t(where.offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end of the file early also counts as a failure, so a record is never
        // returned with part of its bytes missing.
        if (n <= 0) return StoreResult::Failed;
        done += size_t(n);
    }
    record = &scratch_;
    return StoreResult::Ok;
}

// Every spilled record back in memory (for the whole-database view).
bool OpenDatabase::unspillAll() {
    bool ok = true;
    for (size_t i = 0; i < db_.records.size(); ++i) {
        if (!spilled_[i].held) continue;
        const Record *r = nullptr;
        // A record that cannot be read stays marked as held, so its place is not forgotten, and
        // the others are still brought in.
        if (readRecord(i, r) != StoreResult::Ok) {
            ok = false;
            continue;
        }
        // Moving the buffer out avoids a copy; readRecord sizes scratch_ again for the next
        // record. Marking the record as no longer held must come after the move, because
        // readRecord relies on that mark.
        db_.records[i].data = std::move(scratch_.data);
        heldBytes_ += db_.records[i].data.size();
        spilled_[i] = Spilled();
    }
    scratch_ = Record();
    return ok;
}

// The file form: head, app and sort info, then the records, those in
// memory gathered into vectored writes, runs of spilled ones copied from
// the spill file in one go.
bool OpenDatabase::writeSpilled(int fd, const std::vector<uint8_t> &head) {
    // The output has no explicit offsets, so bytes must be written strictly in file order. At any
    // moment either pending or a run holds unwritten data, not both: each kind is flushed before
    // the other begins.
    std::vector<ByteSpan> pending{{head.data(), head.size()}};
    if (!db_.appInfo.empty()) pending.push_back({db_.appInfo.data(), db_.appInfo.size()});
    if (!db_.sortInfo.empty()) pending.push_back({db_.sortInfo.data(), db_.sortInfo.size()});
    uint64_t runStart = 0, runSize = 0;
    int runFd = -1;
    auto flushMemory = [&] {
        bool ok = writeAll(fd, pending);
        pending.clear();
        return ok;
    };
    auto flushRun = [&] {
        bool ok = runSize == 0 || copyRange(runFd, runStart, runSize, fd);
        runSize = 0;
        return ok;
    };
    for (size_t i = 0; i < db_.records.size(); ++i) {
        const Spilled &where = spilled_[i];
        if (where.held) {
            if (!pending.empty() && !flushMemory()) return false;
            int from = where.inFile ? fileFd_ : spillFd_;
            // Neighbouring records in the same file are merged into one copy. Sizes 100 and 50 at
            // offsets 0 and 100 form a run of 150 bytes; a next record at 400 does not continue
            // it, so the run is copied and a new one starts.
            if (runSize > 0 && from == runFd && runStart + runSize == where.offset) {
                runSize += where.size;
                continue;
            }
            if (!flushRun()) return false;
            runFd = from;
            runStart = where.offset;
            runSize = where.size;
        } else if (!db_.records[i].data.empty()) {
            if (!flushRun()) return false;
            pending.push_back({db_.records[i].data.data(), db_.records[i].data.size()});
        }
    }
    // Only one of the two can still hold data here, so their order does not matter, and the empty
    // one succeeds without writing.
    return flushRun() && flushMemory();
}

}  // namespace corvane::handheld
