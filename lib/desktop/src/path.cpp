/*
** The system's path functions with the Linux analogs: '/' separates, an
** absolute path stands for a drive path, comparisons are case-sensitive.
*/
#include "desktop/AGPath.h"

#include <cstring>
#include <string>

extern "C" {

char *PathCombine(char *destination, const char *directory, const char *fileName) {
    if (!destination || !directory || !fileName) return destination;
    std::string r = directory;
    if (!r.empty() && r.back() != AG_PATH_SEPARATOR) r += AG_PATH_SEPARATOR;
    r += fileName;
    if (r.size() >= AG_MAX_PATH) {
        destination[0] = '\0';
        return destination;
    }
    memcpy(destination, r.c_str(), r.size() + 1);
    return destination;
}

AGBool PathAppend(char *path, const char *more) {
    if (!path || !more) return TRUE;
    size_t pathLen = strlen(path);
    size_t common = 0;
    if (more[0] == AG_PATH_SEPARATOR) {
        while (path[common] && more[common] && path[common] == more[common]) ++common;
    }
    const char *appended = more + common;
    // The unmatched rest of path ends where path ends; it is empty when the
    // whole of path matched.
    bool restEmpty = common >= pathLen;
    bool slash = !restEmpty && path[pathLen - 1] != AG_PATH_SEPARATOR && appended[0] != AG_PATH_SEPARATOR;
    size_t total = pathLen + (slash ? 1 : 0) + strlen(appended);
    if (total >= AG_MAX_PATH) return FALSE;
    if (slash) path[pathLen++] = AG_PATH_SEPARATOR;
    memmove(path + pathLen, appended, strlen(appended) + 1);
    return TRUE;
}

AGBool PathRemoveFileSpec(char *path) {
    if (!path) return FALSE;
    char *last = strrchr(path, AG_PATH_SEPARATOR);
    if (!last) return FALSE;
    *last = '\0';
    return TRUE;
}

char *PathFindExtension(const char *path) {
    if (!path) return nullptr;
    return (char *)strrchr(path, '.');
}

AGBool PathIsURL(const char *text) { return TRUE; }

}  // extern "C"
