/*
** Password protection at rest: libsodium secretbox (XSalsa20-Poly1305)
** under a per-user key file.
**
** The key file holds exactly crypto_secretbox_KEYBYTES random bytes. It
** is created on first use: the key is written to a private temporary
** file beside it and then linked into place, so a reader never sees a
** partly written key and two processes racing to create it agree on one
** key (the loser of link() reads the winner's file).
**
** The key is cached per process, keyed by path and file identity, so a
** program that saves many records reads the file once.
*/
#include "protect/AGProtect.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacBytes = crypto_secretbox_MACBYTES;
constexpr size_t kMarkerLength = sizeof(AG_PROTECT_MARKER) - 1;
/* Passwords are short; this bounds what a damaged file can make us
** decode. */
constexpr size_t kMaxProtectedLength = 64 * 1024;

struct KeyCache {
    std::mutex mutex;
    bool valid = false;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {};
    /* Guarded memory (sodium_malloc): locked in RAM, left out of core
    ** dumps, fenced by guard pages. */
    unsigned char *key = nullptr;
};

KeyCache &cache()
{
    static KeyCache c;
    return c;
}

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const char *envValue(const char *name)
{
    const char *v = getenv(name);
    return (v && *v) ? v : nullptr;
}

std::string keyFilePath()
{
    if (const char *f = envValue("CORVANE_KEY_FILE"))
        return f;
    if (const char *d = envValue("CORVANE_CONFIG_DIR"))
        return std::string(d) + "/protect.key";
    if (const char *x = envValue("XDG_CONFIG_HOME"); x && x[0] == '/')
        return std::string(x) + "/corvane/protect.key";
    const char *home = envValue("HOME");
    if (!home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home)
        return std::string();
    return std::string(home) + "/.config/corvane/protect.key";
}

/* Creates the missing directories above path, private to the user. */
void makeParents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

bool readAll(int fd, unsigned char *dst, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

bool writeAll(int fd, const unsigned char *src, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, src + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += size_t(w);
    }
    return true;
}

enum class Load { Ok, Missing, Bad };

/* Why the key could not be used the last time, and how many sealed texts
** this process found that it could not open: while there are any, no new
** key is made, since it could never open them either. */
std::atomic<int> g_lastProblem{AG_PROTECT_KEY_OK};
std::atomic<int> g_unopened{0};
std::mutex g_unopenedMutex;
std::set<std::string> g_unopenedKeys; /* key paths they were tried with */

void noteUnopened(const std::string &keyPath)
{
    ++g_unopened;
    std::lock_guard<std::mutex> lock(g_unopenedMutex);
    g_unopenedKeys.insert(keyPath);
}

bool unopenedWith(const std::string &keyPath)
{
    std::lock_guard<std::mutex> lock(g_unopenedMutex);
    return g_unopenedKeys.count(keyPath) != 0;
}

Load loadKeyFile(const std::string &path, unsigned char *key, struct stat *st)
{
    /* Non-blocking, so that a FIFO in the key's place cannot hang us. */
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            g_lastProblem = AG_PROTECT_KEY_MISSING;
            return Load::Missing;
        }
        g_lastProblem = AG_PROTECT_KEY_UNREADABLE;
        return Load::Bad;
    }
    Load result = Load::Bad;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))
        g_lastProblem = AG_PROTECT_KEY_UNREADABLE;
    else if (st->st_size != off_t(kKeyBytes))
        g_lastProblem = AG_PROTECT_KEY_DAMAGED;
    /* Like ssh with a private key: a key that others may read is no
    ** longer the user's alone, and is not used. */
    else if ((st->st_mode & 077) != 0)
        g_lastProblem = AG_PROTECT_KEY_INSECURE;
    else if (!readAll(fd, key, kKeyBytes))
        g_lastProblem = AG_PROTECT_KEY_DAMAGED;
    else
        result = Load::Ok;
    close(fd);
    return result;
}

/* Writes a fresh key to a temporary file and links it into place.
** Returns true when this process created the key file, false when it
** could not (another process may have won the race: the caller rereads). */
bool createKeyFile(const std::string &path)
{
    makeParents(path);
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    unsigned char key[kKeyBytes];
    crypto_secretbox_keygen(key);
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, key, kKeyBytes) &&
              fsync(fd) == 0;
    sodium_memzero(key, sizeof key);
    close(fd);
    if (ok)
        ok = link(tmpl.c_str(), path.c_str()) == 0;
    unlink(tmpl.c_str());
    return ok;
}

/* Fills key with the user's key. With create, a missing key file is
** created, unless sealed texts that no key opened have been seen. */
bool userKey(unsigned char *key, bool create)
{
    if (!sodiumReady())
        return false;
    std::string path = keyFilePath();
    if (path.empty())
        return false;

    KeyCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.key) {
        c.key = static_cast<unsigned char *>(sodium_malloc(kKeyBytes));
        if (!c.key)
            return false;
        sodium_memzero(c.key, kKeyBytes);
    }
    struct stat st;
    if (c.valid && c.path == path && stat(path.c_str(), &st) == 0 &&
        st.st_dev == c.device && st.st_ino == c.inode &&
        st.st_mtim.tv_sec == c.modified.tv_sec &&
        st.st_mtim.tv_nsec == c.modified.tv_nsec) {
        memcpy(key, c.key, kKeyBytes);
        g_lastProblem = AG_PROTECT_KEY_OK;
        return true;
    }
    c.valid = false;

    for (int attempt = 0; attempt < 3; ++attempt) {
        Load l = loadKeyFile(path, key, &st);
        if (l == Load::Ok) {
            c.valid = true;
            c.path = path;
            c.device = st.st_dev;
            c.inode = st.st_ino;
            c.modified = st.st_mtim;
            memcpy(c.key, key, kKeyBytes);
            g_lastProblem = AG_PROTECT_KEY_OK;
            return true;
        }
        /* A key file of the wrong size is left alone: replacing it would
        ** lose every password it protects. */
        if (l == Load::Bad || !create || unopenedWith(path))
            return false;
        createKeyFile(path);
    }
    return false;
}

char *dupString(const std::string &s)
{
    char *out = static_cast<char *>(malloc(s.size() + 1));
    if (out)
        memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

} // namespace

extern "C" {

int AGProtectIsProtected(const char *text)
{
    return text && strncmp(text, AG_PROTECT_MARKER, kMarkerLength) == 0;
}

int AGProtectUnopenedCount(void)
{
    return g_unopened.load();
}

int AGProtectKeyProblem(void)
{
    return g_lastProblem.load();
}

char *AGProtectDescribeKeyProblem(void)
{
    std::string path = keyFilePath();
    std::string text;
    switch (g_lastProblem.load()) {
    case AG_PROTECT_KEY_OK:
        text = "the key file " + path + " is readable";
        break;
    case AG_PROTECT_KEY_MISSING:
        text = "the key file " + path + " is missing; restore it from a backup";
        break;
    case AG_PROTECT_KEY_DAMAGED:
        text = "the key file " + path + " is damaged (it must hold exactly " +
               std::to_string(kKeyBytes) + " bytes); restore it from a backup";
        break;
    case AG_PROTECT_KEY_INSECURE:
        text = "the key file " + path +
               " may be read by other users and is not used; make it private with \"chmod 600 " + path + "\"";
        break;
    case AG_PROTECT_KEY_UNREADABLE:
        text = "the key file " + path + " cannot be read (it must be a regular file the user can read)";
        break;
    case AG_PROTECT_TEXT_DAMAGED:
        text = "a saved password is damaged; enter it again in CorvaneLink";
        break;
    case AG_PROTECT_KEY_WRONG:
        text = "the key file " + path +
               " is not the key they were saved with; put the right key file back";
        break;
    default:
        text = "the key file " + path + " cannot be used";
    }
    return dupString(text);
}

char *AGProtectKeyFilePath(void)
{
    std::string p = keyFilePath();
    return p.empty() ? nullptr : dupString(p);
}

char *AGProtectText(const char *clear)
{
    if (!clear)
        return nullptr;
    size_t clearLength = strlen(clear);
    if (clearLength > kMaxProtectedLength)
        return nullptr;
    unsigned char key[kKeyBytes];
    if (!userKey(key, true))
        return nullptr;

    size_t boxLength = kNonceBytes + kMacBytes + clearLength;
    unsigned char *box = static_cast<unsigned char *>(malloc(boxLength));
    char *out = nullptr;
    if (box) {
        randombytes_buf(box, kNonceBytes);
        crypto_secretbox_easy(box + kNonceBytes,
                              reinterpret_cast<const unsigned char *>(clear),
                              clearLength, box, key);
        size_t b64Length = sodium_base64_ENCODED_LEN(
            boxLength, sodium_base64_VARIANT_ORIGINAL);
        out = static_cast<char *>(malloc(kMarkerLength + b64Length));
        if (out) {
            memcpy(out, AG_PROTECT_MARKER, kMarkerLength);
            sodium_bin2base64(out + kMarkerLength, b64Length, box, boxLength,
                              sodium_base64_VARIANT_ORIGINAL);
        }
        free(box);
    }
    sodium_memzero(key, sizeof key);
    return out;
}

char *AGUnprotectText(const char *text)
{
    if (!AGProtectIsProtected(text))
        return nullptr;
    const char *b64 = text + kMarkerLength;
    size_t b64Length = strlen(b64);
    if (b64Length > kMaxProtectedLength * 2)
        return nullptr;

    size_t maxBox = b64Length / 4 * 3 + 3;
    unsigned char *box = static_cast<unsigned char *>(malloc(maxBox));
    if (!box)
        return nullptr;
    size_t boxLength = 0;
    char *out = nullptr;
    unsigned char key[kKeyBytes];
    bool haveKey = false;
    if (sodiumReady() &&
        sodium_base642bin(box, maxBox, b64, b64Length, nullptr, &boxLength,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        boxLength >= kNonceBytes + kMacBytes &&
        (haveKey = userKey(key, false))) {
        size_t clearLength = boxLength - kNonceBytes - kMacBytes;
        out = static_cast<char *>(malloc(clearLength + 1));
        if (out) {
            if (crypto_secretbox_open_easy(
                    reinterpret_cast<unsigned char *>(out), box + kNonceBytes,
                    boxLength - kNonceBytes, box, key) == 0 &&
                memchr(out, 0, clearLength) == nullptr) {
                out[clearLength] = 0;
            } else {
                /* Wrong key, damaged text, or an embedded NUL that a C
                ** string could not carry: no password at all. */
                sodium_memzero(out, clearLength + 1);
                free(out);
                out = nullptr;
                g_lastProblem = AG_PROTECT_KEY_WRONG;
            }
        }
    }
    /* Only a sealed text that a key could have opened counts: one too
    ** damaged to be a box says nothing about the key. */
    if (!out && boxLength >= kNonceBytes + kMacBytes)
        noteUnopened(keyFilePath());
    else if (!out && !haveKey)
        g_lastProblem = AG_PROTECT_TEXT_DAMAGED;
    if (haveKey)
        sodium_memzero(key, sizeof key);
    free(box);
    return out;
}

} // extern "C"
