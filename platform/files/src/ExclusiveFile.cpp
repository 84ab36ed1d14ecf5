/*
** Exclusive, crash-safe configuration file opens.
**
** The lock is flock() on "<path>.lock": flock locks belong to the open file
** description, so a second open conflicts even inside the same process.
** While the lock is held no one else writes "<path>.new", so the temporary
** name can be fixed; a stale one left by a killed writer is simply
** overwritten. The commit is write, fsync, rename, fsync of the directory;
** content equal to the file's is not rewritten. New content up to 1 MiB is
** kept in memory until the commit, so an unchanged file (the usual case for
** the server lists of a HotSync) never gets a temporary file at all.
*/
#include "files/ExclusiveFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct ExclusiveFile {
    std::string path;
    std::string tmpPath;
    int mode;
    int lockFd;
    int fd;         // the original file, for reading (-1 when none)
    int64_t size;   // size of the original content
    int64_t pos;
    int tmpFd;      // the new content once it went to the temporary file
    bool failed;    // a write failed: commit stores nothing
    mode_t fileMode;
    bool started;        // new content begun (in memory or in tmpFd)
    std::string memory;  // the new content while it is small and tmpFd is -1
};

namespace {

// New content larger than this goes to the temporary file as it is written;
// smaller content is compared with the file before anything is written.
constexpr int64_t kMaxInMemory = 1 << 20;

int openLock(const std::string &path, bool wait) {
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const void *data, size_t n) {
    const char *p = (const char *)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* Copies the first n bytes of the original content into the new one. */
bool copyPrefix(ExclusiveFile *f, int64_t n) {
    char buf[65536];
    int64_t done = 0;
    while (done < n) {
        size_t want = (size_t)((n - done) < (int64_t)sizeof buf ? (n - done) : (int64_t)sizeof buf);
        ssize_t r = pread(f->fd, buf, want, (off_t)done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (f->tmpFd >= 0) {
            if (!writeAll(f->tmpFd, buf, (size_t)r)) return false;
        } else {
            f->memory.append(buf, (size_t)r);
        }
        done += r;
    }
    return true;
}

// Drops the new content held in memory, wiped as the comparison buffers
// are (server lists hold password digests).
void dropMemory(ExclusiveFile *f) {
    explicit_bzero(f->memory.data(), f->memory.size());
    std::string().swap(f->memory);
}

// Moves the new content from memory to the temporary file.
bool toTemporaryFile(ExclusiveFile *f) {
    if (f->tmpFd >= 0) return true;
    f->tmpFd = open(f->tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f->tmpFd < 0) return false;
    bool ok = writeAll(f->tmpFd, f->memory.data(), f->memory.size());
    dropMemory(f);
    return ok;
}

// Begins the new content with what precedes the position: the original's
// bytes, and zeros for a position past its end (not reachable by reads).
bool startNewContent(ExclusiveFile *f) {
    if (f->started) return true;
    f->started = true;
    if (f->pos > kMaxInMemory && !toTemporaryFile(f)) return false;
    try {
        // Room for content the size of the file's, so that growing leaves
        // no unwiped copies behind in the usual case.
        if (f->tmpFd < 0) f->memory.reserve((size_t)std::min<int64_t>(f->size + 4096, kMaxInMemory));
        if (f->pos > 0 && !copyPrefix(f, f->pos < f->size ? f->pos : f->size)) return false;
        if (f->pos > f->size) {
            if (f->tmpFd >= 0) return ftruncate(f->tmpFd, (off_t)f->pos) == 0;
            f->memory.resize((size_t)f->pos, '\0');
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool appendNewContent(ExclusiveFile *f, const void *data, size_t n) {
    if (f->tmpFd < 0 && (int64_t)(f->memory.size() + n) > kMaxInMemory && !toTemporaryFile(f)) return false;
    if (f->tmpFd >= 0) return writeAll(f->tmpFd, data, n);
    try {
        f->memory.append(static_cast<const char *>(data), n);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void syncDirectory(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
}

/* Whether the new content equals what the file holds now: then the commit
** keeps the file as it is (a rewrite would only cost two fsyncs). Small
** files only; the lock keeps cooperating writers out meanwhile. */
bool unchanged(ExclusiveFile *f) {
    off_t newSize = (off_t)f->memory.size();
    if (f->tmpFd >= 0) {
        struct stat ns;
        if (fstat(f->tmpFd, &ns) != 0 || ns.st_size > kMaxInMemory) return false;
        newSize = ns.st_size;
    }
    int old = f->fd >= 0 ? dup(f->fd) : open(f->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (old < 0) return false;
    struct stat os;
    bool same = fstat(old, &os) == 0 && S_ISREG(os.st_mode) && os.st_size == newSize &&
                (os.st_mode & 07777) == f->fileMode;
    char a[8192], b[8192];
    for (off_t at = 0; same && at < newSize;) {
        size_t want = (size_t)std::min<off_t>(newSize - at, (off_t)sizeof a);
        ssize_t ra = pread(old, a, want, at);
        const char *fresh = f->memory.data() + at;
        if (f->tmpFd >= 0) {
            fresh = b;
            if (pread(f->tmpFd, b, want, at) != (ssize_t)want) same = false;
        }
        if (ra != (ssize_t)want || (same && memcmp(a, fresh, want) != 0)) same = false;
        at += (off_t)want;
    }
    // Server lists hold password digests.
    explicit_bzero(a, sizeof a);
    explicit_bzero(b, sizeof b);
    // What is there may not have reached the disk yet: it must, as a commit would.
    if (same) same = fsync(old) == 0;
    close(old);
    return same;
}

void release(ExclusiveFile *f) {
    dropMemory(f);
    if (f->tmpFd >= 0) {
        close(f->tmpFd);
        unlink(f->tmpPath.c_str());
    }
    if (f->fd >= 0) close(f->fd);
    if (f->lockFd >= 0) close(f->lockFd);  // closing drops the flock
    delete f;
}

/* Gives up opening f: releases it and fails with err in errno. */
ExclusiveFile *abandon(ExclusiveFile *f, int err) {
    release(f);
    errno = err;
    return nullptr;
}

}  // namespace

extern "C" {

ExclusiveFile *ExclusiveFileOpen(const char *path, int32_t mode) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    bool wait = (mode & EXCLUSIVE_WAIT) != 0;
    int base = mode & 0xFF;
    if (base < EXCLUSIVE_READ || base > EXCLUSIVE_WRITE) {
        errno = EINVAL;
        return nullptr;
    }
    ExclusiveFile *f = new (std::nothrow) ExclusiveFile{
        path, std::string(path) + ".new", base, -1, -1, 0, 0, -1, false, 0600, false, std::string()};
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    f->lockFd = openLock(f->path, wait);
    if (f->lockFd < 0) return abandon(f, errno);
    if (base != EXCLUSIVE_WRITE) {
        // Non-blocking: a FIFO or device in the file's place is refused
        // below instead of blocking the open or feeding reads forever.
        f->fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (f->fd < 0 && errno == ENOENT && base == EXCLUSIVE_UPDATE_CREATE) {
            int c = open(f->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (c >= 0) {
                fsync(c);
                close(c);
                syncDirectory(f->path);
                f->fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            }
        }
        if (f->fd < 0) return abandon(f, errno);
        struct stat st;
        if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return abandon(f, EINVAL);
        f->size = st.st_size;
        f->fileMode = st.st_mode & 07777;
    } else {
        struct stat st;
        if (stat(f->path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return abandon(f, EISDIR);
            f->fileMode = st.st_mode & 07777;
        }
    }
    return f;
}

int32_t ExclusiveFileRead(ExclusiveFile *f, void *buffer, int32_t count) {
    if (!f || !buffer || count <= 0 || f->fd < 0 || f->started) return 0;
    if (f->pos >= f->size) return 0;
    int64_t left = f->size - f->pos;
    size_t want = (size_t)(count < left ? count : left);
    ssize_t r;
    do {
        r = pread(f->fd, buffer, want, (off_t)f->pos);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    f->pos += r;
    return (int32_t)r;
}

int32_t ExclusiveFileWrite(ExclusiveFile *f, const void *data, int32_t count) {
    if (!f || f->mode == EXCLUSIVE_READ || count < 0 || (count > 0 && !data) || f->failed) return -1;
    if (!startNewContent(f) || !appendNewContent(f, data, (size_t)count)) {
        f->failed = true;
        return -1;
    }
    f->pos += count;
    return count;
}

int32_t ExclusiveFileRewind(ExclusiveFile *f) {
    if (!f) return -1;
    if (f->tmpFd >= 0) {
        if (ftruncate(f->tmpFd, 0) != 0 || lseek(f->tmpFd, 0, SEEK_SET) != 0) f->failed = true;
    }
    explicit_bzero(f->memory.data(), f->memory.size());
    f->memory.clear();
    f->pos = 0;
    return 0;
}

int64_t ExclusiveFilePosition(ExclusiveFile *f) { return f ? f->pos : 0; }

int64_t ExclusiveFileSize(ExclusiveFile *f) { return f ? f->size : 0; }

int32_t ExclusiveFileCommit(ExclusiveFile *f) {
    if (!f) return -1;
    if (f->mode == EXCLUSIVE_READ) {
        release(f);
        return 0;
    }
    if (f->failed) {
        release(f);
        return -1;
    }
    if (!f->started) {
        // Nothing written: the content is the original cut at the position.
        if (f->mode != EXCLUSIVE_WRITE && f->pos >= f->size) {
            release(f);
            return 0;
        }
        if (!startNewContent(f)) {
            release(f);
            return -1;
        }
    }
    if (unchanged(f)) {
        release(f);
        return 0;
    }
    if (!toTemporaryFile(f)) {
        release(f);
        return -1;
    }
    // The new file keeps the old one's permissions; failing that, 0600 stays.
    (void)fchmod(f->tmpFd, f->fileMode);
    bool ok = fsync(f->tmpFd) == 0;
    ok = (close(f->tmpFd) == 0) && ok;
    f->tmpFd = -1;
    if (ok && rename(f->tmpPath.c_str(), f->path.c_str()) == 0) {
        syncDirectory(f->path);
    } else {
        unlink(f->tmpPath.c_str());
        ok = false;
    }
    release(f);
    return ok ? 0 : -1;
}

void ExclusiveFileClose(ExclusiveFile *f) {
    if (f) release(f);
}

int32_t ExclusiveFileReplace(const char *path, const void *data, int64_t length, int32_t flags) {
    if (length < 0 || (length > 0 && !data)) return -1;
    ExclusiveFile *f = ExclusiveFileOpen(path, EXCLUSIVE_WRITE | (flags & EXCLUSIVE_WAIT));
    if (!f) return -1;
    const char *p = (const char *)data;
    while (length > 0) {
        int32_t chunk = length > (1 << 30) ? (1 << 30) : (int32_t)length;
        if (ExclusiveFileWrite(f, p, chunk) != chunk) {
            ExclusiveFileClose(f);
            return -1;
        }
        p += chunk;
        length -= chunk;
    }
    return ExclusiveFileCommit(f);
}

int32_t AtomicFileReplace(const char *path, const void *data, int64_t length, uint32_t mode) {
    if (!path || !*path || length < 0 || (length > 0 && !data)) return -1;
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = writeAll(fd, data, (size_t)length) && fchmod(fd, (mode_t)mode) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path) == 0) {
        syncDirectory(path);
        return 0;
    }
    unlink(tmp.c_str());
    return -1;
}

int32_t ExclusiveFileReadAll(const char *path, int64_t maxLength, uint8_t **data, int64_t *length,
                             int32_t flags) {
    if (!data || !length) return -1;
    *data = nullptr;
    *length = 0;
    ExclusiveFile *f = ExclusiveFileOpen(path, EXCLUSIVE_READ | (flags & EXCLUSIVE_WAIT));
    if (!f) return -1;
    if (f->size > maxLength) {
        ExclusiveFileClose(f);
        errno = EFBIG;
        return -1;
    }
    uint8_t *buf = (uint8_t *)malloc((size_t)f->size + 1);
    if (!buf) {
        ExclusiveFileClose(f);
        return -1;
    }
    int64_t got = 0, size = f->size;
    while (got < size) {
        int64_t left = size - got;
        int32_t r = ExclusiveFileRead(f, buf + got, left > (1 << 30) ? (1 << 30) : (int32_t)left);
        if (r <= 0) break;
        got += r;
    }
    ExclusiveFileClose(f);
    if (got != size) {
        free(buf);
        return -1;
    }
    *data = buf;
    *length = got;
    return 0;
}

}  // extern "C"
