/*
** Non-blocking, bounded opens of regular files (see RegularFile.h).
*/
#include "files/RegularFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

// Checks a file only after opening it: fstat looks at the descriptor already held, so the file
// that passes the checks is the one later read, even if the path is swapped in between.
// RegularFileReadAll and RegularFileOpenStream take their descriptor from here, with the same
// refusals, and close it when a later step of theirs fails. Failures come back as -1 or null with
// the reason in errno, which RegularFileErrorText turns into words.
int RegularFileOpen(const char *path, int flags, int64_t maxSize) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (flags & O_CREAT) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (maxSize >= 0 && st.st_size > maxSize)
        error = EFBIG;
    else if (!(flags & O_NONBLOCK)) {
        // Non-blocking mode was only needed to get past the open; it is cleared unless the caller
        // asked for it.
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int RegularFileReadAll(const char *path, int64_t maxSize, char **data, int64_t *length) {
    if (data == nullptr || length == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *data = nullptr;
    *length = 0;
    int fd = RegularFileOpen(path, O_RDONLY, maxSize);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // The file may grow while it is read: never past the limit.
    int64_t cap = st.st_size;
    // The extra byte holds the terminator and keeps the request above zero: an empty file
    // allocates 1 byte.
    char *buffer = static_cast<char *>(std::malloc(size_t(cap) + 1));
    if (buffer == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    int64_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, buffer + got, size_t(cap - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            std::free(buffer);
            ::close(fd);
            errno = e;
            return -1;
        }
        // The file shrank after fstat; *length then reports the bytes read, fewer than cap.
        if (n == 0) break;
        got += n;
    }
    ::close(fd);
    buffer[got] = '\0';
    *data = buffer;
    *length = got;
    return 0;
}

FILE *RegularFileOpenStream(const char *path, int64_t maxSize) {
    int fd = RegularFileOpen(path, O_RDONLY, maxSize);
    if (fd < 0) return nullptr;
    FILE *f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

const char *RegularFileErrorText(int error) {
    switch (error) {
    case EINVAL:
        return "is not a regular file";
    case EISDIR:
        return "is a directory, not a file";
    case EFBIG:
        return "is larger than any such file can be";
    default:
        return std::strerror(error);
    }
}

// A null, missing or unreachable path also gives 0, so 0 does not prove that a regular file is
// there.
int RegularFileIsSpecial(const char *path) {
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode) ? 1 : 0;
}

}  // extern "C"
