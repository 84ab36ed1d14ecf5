/*
** The Palm desktop user library stand-in (built as libinstaide.so). It
** answers the three user entries from "users.dat" of the desktop
** directory named by the Palm desktop key's "Path" value (else the
** default desktop directory), reading the file afresh on every call so
** that users added or removed meanwhile are seen at once.
**
** Results: 0 on success, -1 for a bad argument or an unknown user, -2 when
** the user file cannot be read.
*/
#include "files/RegularFile.h"
#include "palmdesktop/PalmDesktop.h"

#include "registry/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Users {
    PalmDesktopUser *list = nullptr;
    int32_t count = 0;
    ~Users() { PalmDesktopFreeUsers(list, count); }
};

std::string desktopDirectory() {
    RegistryKey *key = nullptr;
    std::string dir;
    if (RegistryOpenKey(HKEY_CURRENT_USER, PALM_DESKTOP_KEY, REG_ACCESS_READ, &key) == REG_OK) {
        char *path = nullptr;
        if (RegistryReadText(key, PALM_DESKTOP_PATH_VALUE, 259, &path) == REG_OK && path && *path) dir = path;
        free(path);
        RegistryCloseKey(key);
    }
    if (dir.empty()) {
        char *d = PalmDesktopGetDirectory();
        if (d) dir = d;
        free(d);
    }
    return dir;
}

int loadUsers(Users &users) {
    std::string dir = desktopDirectory();
    if (dir.empty()) return -2;
    FILE *f = RegularFileOpenStream((dir + "/" + PALM_USERS_FILE_NAME).c_str(), 16 << 20);
    if (!f) return errno == ENOENT ? 0 : -2;  // no file yet: no users
    std::vector<uint8_t> buf;
    uint8_t chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && buf.size() < (16u << 20)) {
        buf.insert(buf.end(), chunk, chunk + n);
    }
    fclose(f);
    return PalmDesktopDecodeUsers(buf.data(), (int32_t)buf.size(), &users.list, &users.count) == PALM_OK ? 0 : -2;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t PltGetUserCount(void) {
    Users users;
    if (loadUsers(users) != 0) return 0;
    return users.count;
}

__attribute__((visibility("default"))) int32_t PltGetUser(uint32_t index, char *buffer, int16_t *size) {
    if (!buffer || !size || *size < 1) return -1;
    buffer[0] = '\0';
    int16_t cap = *size;
    *size = 0;
    Users users;
    int rc = loadUsers(users);
    if (rc != 0) return rc;
    if (index >= (uint32_t)users.count) return -1;
    size_t n = strlen(users.list[index].name);
    if (n > (size_t)cap - 1) n = (size_t)cap - 1;
    memcpy(buffer, users.list[index].name, n);
    buffer[n] = '\0';
    *size = (int16_t)n;
    return 0;
}

__attribute__((visibility("default"))) int32_t PltGetUserDirectory(const char *name, char *buffer, int32_t *size) {
    if (!name || !buffer || !size || *size < 1) return -1;
    buffer[0] = '\0';
    int32_t cap = *size;
    *size = 0;
    Users users;
    int rc = loadUsers(users);
    if (rc != 0) return rc;
    for (int32_t i = 0; i < users.count; ++i) {
        if (strcmp(users.list[i].name, name) != 0) continue;
        size_t n = strlen(users.list[i].directory);
        if (n > (size_t)cap - 1) n = (size_t)cap - 1;
        memcpy(buffer, users.list[i].directory, n);
        buffer[n] = '\0';
        *size = (int32_t)n;
        return 0;
    }
    return -1;
}

}  // extern "C"
