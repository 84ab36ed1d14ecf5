/*
** HotSync user enumeration: the Palm desktop user library bound at run
** time, or else a scan of "users.dat" for (name, directory) pairs.
**
** The scan does not parse the file's structure. A text field is a length
** byte L (signed, 1..127) and L bytes of 0x20 or above, all inside the
** file; a user record is two fields in a row. The scan takes a record
** where one starts and continues after it, and otherwise moves on by one
** byte.
*/
#include "desktop/AGDesktopInfoPalm.h"

#include "desktop/AGPath.h"
#include "desktop/AGSyncCommon.h"
#include "desktop_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using desktop::KeyGuard;

namespace {

/* Length of a valid text field at pos, or 0. */
int64_t fieldAt(const uint8_t *data, int64_t length, int64_t pos) {
    if (pos >= length) return 0;
    int8_t l = (int8_t)data[pos];
    if (l < 1) return 0;
    if (pos + 1 + l > length) return 0;
    for (int64_t i = pos + 1; i <= pos + l; ++i) {
        if (data[i] < 0x20) return 0;
    }
    return l;
}

char *copyField(const uint8_t *data, int64_t pos, int64_t len) {
    char *s = (char *)malloc((size_t)len + 1);
    if (!s) return nullptr;
    memcpy(s, data + pos + 1, (size_t)len);
    s[len] = '\0';
    return s;
}

/* Reads the desktop path ("Path") into a 260-byte buffer; "" when missing. */
void readDesktopPath(RegistryKey *key, char *buffer) {
    buffer[0] = '\0';
    char *text = nullptr;
    if (key && RegistryReadText(key, "Path", AG_MAX_PATH - 1, &text) == REG_OK) {
        strcpy(buffer, text);
    }
    free(text);
}

void *loadLibrary(char *buffer) {
    PathAppend(buffer, AG_PALM_USER_LIBRARY);
    return dlopen(buffer, RTLD_NOW | RTLD_LOCAL);
}

AGArray *scanFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        close(fd);
        return nullptr;
    }
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return nullptr;
    AGArray *list = AGDesktopInfoPalmScanUsers((const uint8_t *)map, (int64_t)st.st_size);
    munmap(map, (size_t)st.st_size);
    return list;
}

}  // namespace

extern "C" {

void AGDesktopInfoPalmUserFree(void *p) {
    AGDesktopInfoPalmUser *u = (AGDesktopInfoPalmUser *)p;
    if (!u) return;
    free(u->name);
    free(u->directory);
    free(u);
}

AGArray *AGDesktopInfoPalmScanUsers(const uint8_t *data, int64_t length) {
    AGArray *list = AGArrayNew(0, 0);
    if (!list) return nullptr;
    AGArraySetCallbacks(list, nullptr, nullptr, AGDesktopInfoPalmUserFree);
    if (!data || length <= 0) return list;
    int64_t pos = 0;
    while (pos < length) {
        int64_t nameLen = fieldAt(data, length, pos);
        int64_t dirPos = pos + 1 + nameLen;
        int64_t dirLen = nameLen ? fieldAt(data, length, dirPos) : 0;
        if (!dirLen) {
            ++pos;
            continue;
        }
        AGDesktopInfoPalmUser *u = (AGDesktopInfoPalmUser *)calloc(1, sizeof *u);
        if (u) {
            u->name = copyField(data, pos, nameLen);
            u->directory = copyField(data, dirPos, dirLen);
            if (u->name && u->directory) {
                AGArrayAppend(list, u);
            } else {
                AGDesktopInfoPalmUserFree(u);  // out of memory: not listed
            }
        }
        pos = dirPos + 1 + dirLen;
    }
    return list;
}

AGDesktopInfoPalm *AGDesktopInfoPalmNew(void) {
    AGDesktopInfoPalm *info = (AGDesktopInfoPalm *)calloc(1, sizeof(AGDesktopInfoPalm));
    if (!info) return nullptr;
    KeyGuard key{desktop::openKey(AG_PALM_DESKTOP_KEY, false)};
    if (!key.key) return info;  // no Palm desktop: no users
    char buffer[AG_MAX_PATH];
    readDesktopPath(key.key, buffer);
    info->library = loadLibrary(buffer);
    if (!info->library) {
        buffer[0] = '\0';
        char *text = nullptr;
        if (RegistryReadText(key.key, "HotSyncPath", AG_MAX_PATH - 1, &text) == REG_OK) strcpy(buffer, text);
        free(text);
        PathRemoveFileSpec(buffer);
        info->library = loadLibrary(buffer);
    }
    if (info->library) {
        info->getUser = (AGPltGetUserFunc)dlsym(info->library, "PltGetUser");
        info->getUserCount = (AGPltGetUserCountFunc)dlsym(info->library, "PltGetUserCount");
        info->getUserDirectory = (AGPltGetUserDirectoryFunc)dlsym(info->library, "PltGetUserDirectory");
        return info;
    }
    readDesktopPath(key.key, buffer);
    if (PathAppend(buffer, "users.dat")) info->userList = scanFile(buffer);
    return info;
}

void AGDesktopInfoPalmFree(AGDesktopInfoPalm *info) {
    if (!info) return;
    if (info->library) dlclose(info->library);
    AGArrayFree(info->userList);
    free(info);
}

int32_t AGDesktopInfoPalmGetUserCount(AGDesktopInfoPalm *info) {
    if (!info) return 0;
    if (info->getUserCount) return info->getUserCount();
    return AGArrayCount(info->userList);
}

void AGDesktopInfoPalmGetUsername(AGDesktopInfoPalm *info, int32_t index, char *buffer, int16_t *length) {
    if (!info || !buffer || !length) return;
    if (info->getUser) {
        info->getUser((uint32_t)index, buffer, length);
        return;
    }
    if (*length < 1) return;
    if (!info->userList || index < 0 || index >= AGArrayCount(info->userList)) {
        buffer[0] = '\0';
        *length = 0;
        return;
    }
    const AGDesktopInfoPalmUser *u = (const AGDesktopInfoPalmUser *)AGArrayElementAt(info->userList, index);
    size_t n = strlen(u->name);
    if (n > (size_t)*length - 1) n = (size_t)*length - 1;
    memcpy(buffer, u->name, n);
    buffer[n] = '\0';
    *length = (int16_t)n;
}

void AGDesktopInfoPalmGetUserDirectory(AGDesktopInfoPalm *info, const char *userName, char *buffer,
                                       int32_t *length) {
    if (!info || !buffer || !length || *length < 1) return;
    // Results are cut to the caller's buffer size (callers pass 260 bytes).
    int32_t capacity = *length < AG_MAX_PATH ? *length : AG_MAX_PATH;
    char desktopPath[AG_MAX_PATH];
    {
        KeyGuard key{desktop::openKey(AG_PALM_DESKTOP_KEY, false)};
        readDesktopPath(key.key, desktopPath);
    }
    char work[AG_MAX_PATH];
    work[0] = '\0';
    if (info->getUserDirectory) {
        int32_t workLength = capacity;
        if (userName) info->getUserDirectory(userName, work, &workLength);
        work[AG_MAX_PATH - 1] = '\0';
    } else if (!info->userList) {
        buffer[0] = '\0';
        *length = 0;
        return;
    } else if (userName) {
        for (int32_t i = AGArrayCount(info->userList) - 1; i >= 0; --i) {
            const AGDesktopInfoPalmUser *u = (const AGDesktopInfoPalmUser *)AGArrayElementAt(info->userList, i);
            if (u && u->directory && strcmp(u->name, userName) == 0) {
                size_t n = strlen(u->directory);
                if (n > (size_t)capacity - 1) n = (size_t)capacity - 1;
                memcpy(work, u->directory, n);
                work[n] = '\0';
                break;
            }
        }
    }
    // A join that does not fit is refused rather than cut or left unjoined:
    // either would name another directory (the desktop path itself, say).
    size_t n = 0;
    if (PathAppend(desktopPath, work) && (n = strlen(desktopPath)) > (size_t)capacity - 1) n = 0;
    memcpy(buffer, desktopPath, n);
    buffer[n] = '\0';
    *length = (int32_t)n;
}

char *AGDesktopInfoPalmGetMALDirectory(AGDesktopInfoPalm *info, const char *userName) {
    if (!info || !userName) return nullptr;
    char dir[AG_MAX_PATH];
    int32_t length = AG_MAX_PATH;
    AGDesktopInfoPalmGetUserDirectory(info, userName, dir, &length);
    if (length <= 0) return nullptr;
    char *sub = (char *)AGSyncCommonGetStringConstant(AG_MAL_SUBDIRECTORY_NAME, FALSE);
    bool fits = !sub || PathAppend(dir, sub);
    free(sub);
    if (!fits) return nullptr;  // not the user directory in its place
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return nullptr;
    return strdup(dir);
}

}  // extern "C"
