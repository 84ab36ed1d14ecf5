/*
** The Palm desktop stand-in: desktop directory, "users.dat", the Palm
** desktop registry key.
**
** "users.dat" is rewritten through the exclusive file layer: an update
** holds the file's lock from the read to the write (waiting for another
** writer rather than failing), and the new list replaces the old one with
** a rename, so readers that open the file plainly see the old or the new
** list, never a mix.
*/
#include "files/RegularFile.h"
#include "palmdesktop/PalmDesktop.h"

#include "files/ExclusiveFile.h"
#include "registry/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every change to the user list goes through updateUsers, which decodes the file under its lock,
// lets a callback edit the vector and encodes it back, while lookups go through readUsers, which
// takes no lock. The exported functions turn C arguments into strings, work out the desktop
// directory afresh from the environment on each call, and copy results into malloc'd memory. No
// state is kept between calls, so the file is the one thing callers and processes share. User
// directories are made before their user is stored and deleted after the user is gone from the
// list.
const uint8_t kMagic[8] = {0x00, 'C', 'R', 'V', 'U', 'S', 'R', 0x01};
// 16 << 20 is 16777216 bytes; a longer file is reported as PALM_ERR_CORRUPT by both the plain and
// the locked read.
const int64_t kMaxUsersFile = 16 << 20;

struct User {
    std::string name;
    std::string directory;
};

// A variable set to the empty string counts as unset, so the caller moves on to its next choice.
std::string envOr(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

std::string desktopDir() {
    std::string d = envOr("CORVANE_PALM_DIR");
    if (d.empty()) {
        std::string data = envOr("CORVANE_DATA_DIR");
        if (data.empty()) {
            std::string xdg = envOr("XDG_DATA_HOME");
            if (!xdg.empty()) {
                data = xdg + "/corvane";
            } else {
                std::string home = envOr("HOME");
                // Without HOME there is nothing left to try; the empty result is what callers test
                // for, and makeDirs refuses it too.
                if (home.empty()) return std::string();
                data = home + "/.local/share/corvane";
            }
        }
        d = data + "/palm";
    }
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    // Trailing slashes are gone by now, so "/x/palm//" becomes "/x/palm" and callers can append
    // "/" plus a name; a lone "/" is kept.
    return d;
}

// Makes each leading part in turn: "/a/b" gives mkdir("/a") and then mkdir("/a/b"). Starting at
// index 1 skips the root slash, which would otherwise give an empty part.
bool makeDirs(const std::string &dir) {
    if (dir.empty()) return false;
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            // EEXIST is accepted because parents usually exist and another process may make the
            // same directory at the same moment. New directories are open to their owner alone.
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    // EEXIST is also reported when a plain file has the name, so the last word is whether the full
    // path really is a directory.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bytes are taken as unsigned so that 0x80 and above, as in UTF-8 names, pass the 0x20 test.
// Refusing control bytes also keeps NUL out of a field, which lets the strings be handed out as C
// strings without being cut short.
bool validField(const std::string &s) {
    if (s.empty() || s.size() > PALM_MAX_FIELD) return false;
    for (unsigned char c : s) {
        if (c < 0x20) return false;
    }
    return true;
}

/* A stored directory that may be deleted: one plain name below the desktop. */
bool plainDirectoryName(const std::string &d) {
    // Absolute paths, nested paths, "." and ".." are turned down, since joining them to the
    // desktop directory could lead the recursive delete elsewhere or to the desktop directory
    // itself.
    return !d.empty() && d != "." && d != ".." && d.find('/') == std::string::npos;
}

// Expects fields that already pass validField: the length is stored in one byte. User "Bob" with
// directory "Bob" becomes 00 03 'B' 'o' 'b' 03 'B' 'o' 'b' after the header; an empty list gives
// just the 8 header bytes.
std::vector<uint8_t> encode(const std::vector<User> &users) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    for (const User &u : users) {
        out.push_back(0x00);
        for (const std::string *f : {&u.name, &u.directory}) {
            out.push_back((uint8_t)f->size());
            out.insert(out.end(), f->begin(), f->end());
        }
    }
    return out;
}

// Accepts nothing but whole records up to the last byte. On PALM_ERR_CORRUPT the vector may still
// hold the records read before the bad one, so callers must not use it.
int32_t decode(const uint8_t *data, size_t len, std::vector<User> &users) {
    users.clear();
    if (len == 0) return PALM_OK;  // created empty: no users yet
    if (len < sizeof kMagic || memcmp(data, kMagic, sizeof kMagic) != 0) return PALM_ERR_CORRUPT;
    size_t i = sizeof kMagic;
    while (i < len) {
        if (data[i++] != 0x00) return PALM_ERR_CORRUPT;
        User u;
        for (std::string *f : {&u.name, &u.directory}) {
            if (i >= len) return PALM_ERR_CORRUPT;
            size_t n = data[i++];
            // i is at most len here, so len - i cannot wrap around; comparing n with what is left
            // avoids reading past the end. With 2 bytes left, a length of 3 is rejected.
            if (n < 1 || n > PALM_MAX_FIELD || n > len - i) return PALM_ERR_CORRUPT;
            f->assign((const char *)data + i, n);
            i += n;
            if (!validField(*f)) return PALM_ERR_CORRUPT;
        }
        users.push_back(std::move(u));
    }
    return PALM_OK;
}

/* Plain read of "users.dat" (no lock: the file is only ever replaced whole). */
int32_t readUsers(const std::string &dir, std::vector<User> &users) {
    users.clear();
    std::string path = dir + "/" + PALM_USERS_FILE_NAME;
    FILE *f = RegularFileOpenStream(path.c_str(), kMaxUsersFile);
    // A missing file means no users yet and is a success. The three errno values grouped next
    // describe something at that path that cannot be a user file; other failures are plain I/O
    // errors.
    if (!f) return errno == ENOENT ? PALM_OK : errno == EFBIG || errno == EINVAL || errno == EISDIR ? PALM_ERR_CORRUPT : PALM_ERR_IO;
    std::vector<uint8_t> buf;
    uint8_t chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        buf.insert(buf.end(), chunk, chunk + n);
        // Counts the bytes really read, so the buffer cannot grow more than one chunk beyond the
        // limit.
        if ((int64_t)buf.size() > kMaxUsersFile) {
            fclose(f);
            return PALM_ERR_CORRUPT;
        }
    }
    bool err = ferror(f) != 0;
    fclose(f);
    // fread returns 0 both at the end and on an error, so the stream's error flag, saved before
    // fclose, tells a short read from a complete one.
    if (err) return PALM_ERR_IO;
    return decode(buf.data(), buf.size(), users);
}

/* Read-modify-write of "users.dat" under its lock. change returns a
** PALM_ code; only PALM_OK stores the changed list. */
template <typename F>
int32_t updateUsers(const std::string &dir, F change) {
    if (!makeDirs(dir)) return PALM_ERR_IO;
    std::string path = dir + "/" + PALM_USERS_FILE_NAME;
    // The lock is taken before the read, so two updates cannot both start from the same old list
    // and lose one of the additions. The file is created when missing, and decode takes its zero
    // length as no users.
    ExclusiveFile *f = ExclusiveFileOpen(path.c_str(), EXCLUSIVE_UPDATE_CREATE | EXCLUSIVE_WAIT);
    if (!f) return PALM_ERR_IO;
    std::vector<uint8_t> buf;
    uint8_t chunk[8192];
    int32_t n;
    while ((n = ExclusiveFileRead(f, chunk, sizeof chunk)) > 0) {
        buf.insert(buf.end(), chunk, chunk + n);
        if ((int64_t)buf.size() > kMaxUsersFile) {
            ExclusiveFileClose(f);
            return PALM_ERR_CORRUPT;
        }
    }
    std::vector<User> users;
    int32_t rc = decode(buf.data(), buf.size(), users);
    // The callback runs while the lock is held, so what it checks, such as whether a name is free,
    // still holds when the list is written.
    if (rc == PALM_OK) rc = change(users);
    if (rc != PALM_OK) {
        ExclusiveFileClose(f);
        return rc;
    }
    std::vector<uint8_t> out = encode(users);
    // Reading left the position at the end; the new list has to be written from the start.
    ExclusiveFileRewind(f);
    if (ExclusiveFileWrite(f, out.data(), (int32_t)out.size()) != (int32_t)out.size()) {
        ExclusiveFileClose(f);
        return PALM_ERR_IO;
    }
    // Success is reported only after the commit, since the new list does not take the old one's
    // place before then.
    return ExclusiveFileCommit(f) == 0 ? PALM_OK : PALM_ERR_IO;
}

// A stored directory may be absolute, such as "/abs/eve", and is then used as it stands instead of
// being put below the desktop directory.
std::string fullDirectory(const std::string &dir, const std::string &rel) {
    if (!rel.empty() && rel[0] == '/') return rel;
    return dir + "/" + rel;
}

/* The directory name for a new user: the name's safe characters, made
** unique among the listed users. */
std::string directoryFor(const std::string &name, const std::vector<User> &users) {
    std::string base;
    for (unsigned char c : name) {
        // Cutting at 32 bytes leaves ample room for the leading "_" and the numbered suffix within
        // the 127 bytes a field can hold.
        if (base.size() >= 32) break;
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ' ';
        base += safe ? (char)c : '_';
    }
    while (!base.empty() && base.back() == ' ') base.pop_back();
    // The leading "_" avoids an empty name, a hidden directory, and the special names "." and
    // "..": ".." becomes "_..".
    if (base.empty() || base[0] == '.') base.insert(base.begin(), '_');
    std::string candidate = base;
    // Numbering starts at 2 and is always added to the base, not to the last candidate: "a_b",
    // "a_b_2", "a_b_3". Only directories of listed users count as taken, so one left on disk by a
    // removed user can be given out again.
    for (int k = 2;; ++k) {
        bool taken = false;
        for (const User &u : users) {
            if (u.directory == candidate) taken = true;
        }
        if (!taken) return candidate;
        candidate = base + "_" + std::to_string(k);
    }
}

char *dup(const std::string &s) { return strdup(s.c_str()); }

/* Copies users into a C array the caller frees with PalmDesktopFreeUsers;
** no users leave *out NULL and *count 0. */
int32_t handOut(const std::vector<User> &users, PalmDesktopUser **out, int32_t *count) {
    // Relies on the caller having set *out to NULL and *count to 0 beforehand.
    if (users.empty()) return PALM_OK;
    PalmDesktopUser *list = (PalmDesktopUser *)calloc(users.size(), sizeof(PalmDesktopUser));
    if (!list) return PALM_ERR_NO_MEMORY;
    for (size_t i = 0; i < users.size(); ++i) {
        list[i].name = dup(users[i].name);
        list[i].directory = dup(users[i].directory);
        if (!list[i].name || !list[i].directory) {
            // i + 1 includes the entry that failed halfway; calloc left its missing string NULL,
            // which free accepts.
            PalmDesktopFreeUsers(list, (int32_t)i + 1);
            return PALM_ERR_NO_MEMORY;
        }
    }
    *out = list;
    *count = (int32_t)users.size();
    return PALM_OK;
}

// Callback for nftw: a nonzero result from remove stops the walk and becomes nftw's own result.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Reads the source completely before touching the target, so a failed read leaves an existing copy
// as it was. Mode 0755 makes the copy readable and executable for everyone.
bool copyFile(const std::string &from, const std::string &to) {
    FILE *f = RegularFileOpenStream(from.c_str(), -1);
    if (!f) return false;
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
    bool err = ferror(f) != 0;
    fclose(f);
    if (err) return false;
    return AtomicFileReplace(to.c_str(), buf.data(), (int64_t)buf.size(), 0755) == 0;
}

}  // namespace

extern "C" {

char *PalmDesktopGetDirectory(void) {
    std::string d = desktopDir();
    return d.empty() ? nullptr : dup(d);
}

int32_t PalmDesktopEnsureDirectory(void) { return makeDirs(desktopDir()) ? PALM_OK : PALM_ERR_IO; }

int32_t PalmDesktopInstall(const char *hotsyncProgram, const char *userLibrary) {
    std::string dir = desktopDir();
    if (!makeDirs(dir)) return PALM_ERR_IO;
    // The callback changes nothing; the call is made for its side effects. A missing file is
    // created with just the header, and a corrupt one stops the installation before the library or
    // the registry is touched.
    int32_t rc = updateUsers(dir, [](std::vector<User> &) { return PALM_OK; });
    if (rc != PALM_OK) return rc;
    if (userLibrary && !copyFile(userLibrary, dir + "/" + PALM_USER_LIBRARY_NAME)) return PALM_ERR_IO;
    RegistryKey *key = nullptr;
    if (RegistryCreateKey(HKEY_CURRENT_USER, PALM_DESKTOP_KEY, &key, nullptr) != REG_OK) return PALM_ERR_IO;
    rc = RegistryWriteText(key, PALM_DESKTOP_PATH_VALUE, dir.c_str()) == REG_OK ? PALM_OK : PALM_ERR_IO;
    if (rc == PALM_OK && hotsyncProgram &&
        RegistryWriteText(key, PALM_DESKTOP_HOTSYNC_PATH_VALUE, hotsyncProgram) != REG_OK) {
        rc = PALM_ERR_IO;
    }
    RegistryCloseKey(key);
    return rc;
}

// The name check, the choice of directory and the append all happen inside one locked update, so
// two callers adding the same name cannot both succeed.
int32_t PalmDesktopAddUser(const char *name, char **directoryOut) {
    if (directoryOut) *directoryOut = nullptr;
    if (!name || !validField(name)) return PALM_ERR_INVALID;
    std::string dir = desktopDir();
    if (dir.empty()) return PALM_ERR_IO;
    std::string rel;
    bool existed = false;
    int32_t rc = updateUsers(dir, [&](std::vector<User> &users) {
        for (const User &u : users) {
            if (u.name == name) {
                rel = u.directory;
                existed = true;
                return PALM_ERR_EXISTS;
            }
        }
        rel = directoryFor(name, users);
        // Make the directory before the user is listed, so a listed user
        // always has one.
        if (!makeDirs(fullDirectory(dir, rel))) return PALM_ERR_IO;
        // If storing the list fails after this, the new directory stays on disk without a listed
        // user.
        users.push_back(User{name, rel});
        return PALM_OK;
    });
    if ((rc == PALM_OK || existed) && directoryOut) {
        *directoryOut = dup(fullDirectory(dir, rel));
        // The user is already stored at this point, so PALM_ERR_NO_MEMORY here does not mean the
        // addition was undone. For an existing user PALM_ERR_EXISTS is returned even if the copy
        // fails.
        if (!*directoryOut && rc == PALM_OK) return PALM_ERR_NO_MEMORY;
    }
    return rc;
}

int32_t PalmDesktopRemoveUser(const char *name, AGBool removeDirectory) {
    if (!name || !*name) return PALM_ERR_INVALID;
    std::string dir = desktopDir();
    if (dir.empty()) return PALM_ERR_IO;
    std::string rel;
    int32_t rc = updateUsers(dir, [&](std::vector<User> &users) {
        for (size_t i = 0; i < users.size(); ++i) {
            if (users[i].name == name) {
                rel = users[i].directory;
                users.erase(users.begin() + (long)i);
                return PALM_OK;
            }
        }
        return PALM_ERR_NOT_FOUND;
    });
    // The list is rewritten first, so a failed delete leaves files behind but no listed user with
    // a half-deleted directory. A directory that is not one plain name is left on disk and the
    // call still succeeds.
    if (rc == PALM_OK && removeDirectory && plainDirectoryName(rel)) {
        std::string full = dir + "/" + rel;
        // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
        // FTW_PHYS removes symbolic links themselves instead of following them. A directory
        // already missing counts as deleted.
        if (nftw(full.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) return PALM_ERR_IO;
    }
    return rc;
}

int32_t PalmDesktopListUsers(PalmDesktopUser **out, int32_t *count) {
    if (!out || !count) return PALM_ERR_INVALID;
    *out = nullptr;
    *count = 0;
    std::string dir = desktopDir();
    if (dir.empty()) return PALM_ERR_IO;
    std::vector<User> users;
    int32_t rc = readUsers(dir, users);
    if (rc != PALM_OK) return rc;
    return handOut(users, out, count);
}

void PalmDesktopFreeUsers(PalmDesktopUser *users, int32_t count) {
    if (!users) return;
    for (int32_t i = 0; i < count; ++i) {
        free(users[i].name);
        free(users[i].directory);
    }
    free(users);
}

// NULL also stands for an unreadable or corrupt user file, so callers that must tell these apart
// need PalmDesktopListUsers.
char *PalmDesktopGetUserDirectory(const char *name) {
    if (!name) return nullptr;
    std::string dir = desktopDir();
    std::vector<User> users;
    if (dir.empty() || readUsers(dir, users) != PALM_OK) return nullptr;
    for (const User &u : users) {
        if (u.name == name) return dup(fullDirectory(dir, u.directory));
    }
    return nullptr;
}

int32_t PalmDesktopEncodeUsers(const PalmDesktopUser *users, int32_t count, uint8_t **data, int32_t *length) {
    if (!data || !length || count < 0 || (count > 0 && !users)) return PALM_ERR_INVALID;
    *data = nullptr;
    *length = 0;
    std::vector<User> list;
    for (int32_t i = 0; i < count; ++i) {
        // One bad entry fails the whole call before anything is allocated for the caller, leaving
        // *data NULL and *length 0.
        if (!users[i].name || !users[i].directory || !validField(users[i].name) ||
            !validField(users[i].directory)) {
            return PALM_ERR_INVALID;
        }
        list.push_back(User{users[i].name, users[i].directory});
    }
    std::vector<uint8_t> out = encode(list);
    uint8_t *buf = (uint8_t *)malloc(out.size());
    if (!buf) return PALM_ERR_NO_MEMORY;
    memcpy(buf, out.data(), out.size());
    *data = buf;
    *length = (int32_t)out.size();
    return PALM_OK;
}

// A zero length, even with data NULL, is a valid empty list, matching a file that was created but
// not yet written.
int32_t PalmDesktopDecodeUsers(const uint8_t *data, int32_t length, PalmDesktopUser **out, int32_t *count) {
    if (!out || !count || length < 0 || (length > 0 && !data)) return PALM_ERR_INVALID;
    *out = nullptr;
    *count = 0;
    std::vector<User> users;
    int32_t rc = decode(data, (size_t)length, users);
    if (rc != PALM_OK) return rc;
    return handOut(users, out, count);
}

}  // extern "C"
