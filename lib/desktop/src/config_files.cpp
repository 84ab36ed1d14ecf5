/*
** The server list files and the location configuration file on disk.
**
** Every open goes through the exclusive file layer, so the only lock
** between the programs is the exclusive open itself: an open that finds
** the file held fails at once. The update handle returned by the readers
** for update keeps the lock until the writer consumes it; the writer
** rewrites the content from the start and commits it crash-safely
** (temporary file, flush, rename), truncated at the writer's position.
*/
#include "desktop/AGConfigFiles.h"

#include "desktop/AGPath.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "files/ExclusiveFile.h"
#include "files/RegularFile.h"
#include "mal/AGBufferReader.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <cstring>

namespace {

int32_t readFromFile(void *context, void *dst, int32_t length) {
    int32_t n = ExclusiveFileRead((ExclusiveFile *)context, dst, length);
    return n > 0 ? n : 0;
}

int32_t writeToFile(void *context, const void *src, int32_t length) {
    return ExclusiveFileWrite((ExclusiveFile *)context, src, length);
}

template <typename Record, typename ReadFn>
Record *readRecord(ExclusiveFile *f, ReadFn read) {
    AGReader reader;
    AGReaderInit(&reader, f, readFromFile);
    Record *r = read(&reader);
    AGReaderFinalize(&reader);
    return r;
}

template <typename Record, typename WriteFn>
void writeRecord(Record *record, AGFileHandle handle, WriteFn write) {
    if (handle == AG_INVALID_FILE_HANDLE) return;
    if (record) {
        ExclusiveFileRewind(handle);
        AGWriter writer;
        AGWriterInit(&writer, handle, writeToFile);
        write(record, &writer);
        AGWriterFinalize(&writer);
    }
    ExclusiveFileCommit(handle);
}

template <typename Record, typename ReadFn>
Record *readPlain(const char *path, ReadFn read) {
    ExclusiveFile *f = ExclusiveFileOpen(path, EXCLUSIVE_READ);
    if (!f) return nullptr;
    Record *r = readRecord<Record>(f, read);
    ExclusiveFileClose(f);
    return r;
}

template <typename Record, typename ReadFn>
Record *readForUpdate(const char *path, AGFileHandle *handle, ReadFn read) {
    ExclusiveFile *f = ExclusiveFileOpen(path, EXCLUSIVE_UPDATE);
    if (!f) {
        f = ExclusiveFileOpen(path, EXCLUSIVE_UPDATE_CREATE);
        // The first try may have failed only because another program held the
        // file and has let go since: then this open finds the file with its
        // content, which must be read rather than rewritten from nothing.
        if (!f || ExclusiveFileSize(f) <= 0) {
            if (handle) {
                *handle = f;
            } else {
                ExclusiveFileCommit(f);
            }
            return nullptr;
        }
    }
    Record *r = readRecord<Record>(f, read);
    if (handle) {
        *handle = f;
    } else {
        ExclusiveFileClose(f);
    }
    return r;
}

// A server list holds a few servers; this bounds what a damaged or
// substituted file can make a reader allocate.
constexpr int64_t kMaxServerListFile = 16 << 20;

// Host and user names and titles are texts: control bytes mean damage.
bool printableText(const char *text) {
    if (text == nullptr) return true;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return false;
    return true;
}

AGUserConfig *newUserConfig(AGReader *r) { return AGUserConfigNewAndReadData(r); }
AGLocationConfig *newLocationConfig(AGReader *r) { return AGLocationConfigNewAndReadData(r); }
void writeUserConfig(AGUserConfig *c, AGWriter *w) { AGUserConfigWriteData(c, w); }
void writeLocationConfig(AGLocationConfig *c, AGWriter *w) { AGLocationConfigWriteData(c, w); }

}  // namespace

extern "C" {

AGUserConfig *AGReadUserConfigFromDisk(const char *path) {
    return readPlain<AGUserConfig>(path, newUserConfig);
}

AGUserConfig *AGReadUserConfigFromDiskAtomically(const char *path, AGFileHandle *handle) {
    return readForUpdate<AGUserConfig>(path, handle, newUserConfig);
}

void AGWriteUserConfigToDiskAtomically(AGUserConfig *config, AGFileHandle handle) {
    writeRecord(config, handle, writeUserConfig);
}

void AGWriteUserConfigToDisk(const char *path, AGUserConfig *config) {
    AGWriteUserConfigToDiskAtomically(config, ExclusiveFileOpen(path, EXCLUSIVE_WRITE));
}

int32_t AGReadUserConfigFromDiskChecked(const char *path, AGUserConfig **config, char **why) {
    if (config) *config = nullptr;
    if (why) *why = nullptr;
    auto reason = [why](const std::string &text) {
        if (why) *why = strdup(text.c_str());
    };
    uint8_t *data = nullptr;
    int64_t length = 0;
    if (ExclusiveFileReadAll(path, kMaxServerListFile, &data, &length, 0) != 0) {
        int e = errno;
        if (e == ENOENT) return AG_CONFIG_FILE_MISSING;
        if (e == EWOULDBLOCK) return AG_CONFIG_FILE_HELD;
        if (e == EINVAL || e == EISDIR || e == EFBIG) {
            reason(RegularFileErrorText(e));
            return AG_CONFIG_FILE_DAMAGED;
        }
        reason(std::strerror(e));
        return AG_CONFIG_FILE_UNREADABLE;
    }
    // Every list this system writes holds at least its header: an empty
    // file was cut or overwritten.
    if (length == 0) {
        free(data);
        reason("the file is empty");
        return AG_CONFIG_FILE_DAMAGED;
    }
    AGBufferReader reader;
    AGBufferReaderInit(&reader, data, (int32_t)length);
    AGUserConfig *record = AGUserConfigNewAndReadData(&reader.reader);
    std::string problem;
    if (record == nullptr)
        problem = "out of memory";
    else if (reader.reader.errorState != 0)
        problem = "it ends in the middle of a record";
    else if (AGBufferReaderRemaining(&reader) != 0)
        problem = std::to_string(AGBufferReaderRemaining(&reader)) + " bytes follow the server list";
    else {
        for (int32_t i = 0; problem.empty() && i < AGUserConfigCount(record); ++i) {
            const AGServerConfig *server = AGUserConfigGetServerByIndex(record, i);
            if (server == nullptr) continue;
            if (server->port < 0 || !printableText(server->hostname) || !printableText(server->friendlyName) ||
                !printableText(server->username))
                problem = "server record " + std::to_string(i + 1) + " is not valid";
        }
    }
    AGBufferReaderFinalize(&reader);
    // The file's bytes hold the password digests.
    explicit_bzero(data, size_t(length));
    free(data);
    if (!problem.empty()) {
        AGUserConfigFree(record);
        reason(problem);
        return AG_CONFIG_FILE_DAMAGED;
    }
    if (config)
        *config = record;
    else
        AGUserConfigFree(record);
    return AG_CONFIG_FILE_OK;
}

AGLocationConfig *AGReadLocationConfigFromDisk(const char *path) {
    return readPlain<AGLocationConfig>(path, newLocationConfig);
}

AGLocationConfig *AGReadLocationConfigFromDiskAtomically(const char *path, AGFileHandle *handle) {
    return readForUpdate<AGLocationConfig>(path, handle, newLocationConfig);
}

void AGWriteLocationConfigToDiskAtomically(const char *path, AGLocationConfig *config, AGFileHandle handle) {
    writeRecord(config, handle, writeLocationConfig);
}

void AGWriteLocationConfigToDisk(const char *path, AGLocationConfig *config) {
    AGWriteLocationConfigToDiskAtomically(path, config, ExclusiveFileOpen(path, EXCLUSIVE_WRITE));
}

void GetServerListPaths(char *desktopPath, char *synchronizedPath) {
    if (desktopPath) desktopPath[0] = '\0';
    if (synchronizedPath) synchronizedPath[0] = '\0';
    AGVazuraRodeDeviceEntry *device = AGVazuraRodeGetCurrentDevice();
    if (!device || !device->path) {
        AGVazuraRodeDeviceEntryFree(device);
        return;
    }
    struct {
        char *buffer;
        int32_t index;
    } files[] = {
        {desktopPath, AG_PREFERENCES_FILENAME},
        {synchronizedPath, AG_SYNCHRONIZED_PREFERENCES_FILENAME},
    };
    for (const auto &f : files) {
        if (!f.buffer) continue;
        char *name = (char *)AGSyncCommonGetStringConstant(f.index, FALSE);
        PathCombine(f.buffer, device->path, name);  // a missing name leaves it empty
        free(name);
    }
    AGVazuraRodeDeviceEntryFree(device);
}

AGBool ServerInFile(const char *path, const char *hostName, int16_t port) {
    AGUserConfig *config = AGReadUserConfigFromDisk(path);
    if (!config) return FALSE;
    AGBool found = AGUserConfigGetServerByNameAndPort(config, hostName, port, 0) != nullptr ? TRUE : FALSE;
    AGUserConfigFree(config);
    return found;
}

void AddServerToFile(AGServerConfig *server, const char *path) {
    AGFileHandle handle = AG_INVALID_FILE_HANDLE;
    AGUserConfig *config = AGReadUserConfigFromDiskAtomically(path, &handle);
    if (!config) config = AGUserConfigNew();
    if (!config) {
        AGServerConfigFree(server);
        ExclusiveFileClose(handle);
        return;
    }
    AGUserConfigAddServerToDesktop(config, server);
    AGWriteUserConfigToDiskAtomically(config, handle);
    AGUserConfigFree(config);
}

void RemoveServerFromFile(const char *hostName, int16_t port, const char *path) {
    AGFileHandle handle = AG_INVALID_FILE_HANDLE;
    AGUserConfig *config = AGReadUserConfigFromDiskAtomically(path, &handle);
    if (config) AGUserConfigRemoveServerFromDesktop(config, hostName, port);
    AGWriteUserConfigToDiskAtomically(config, handle);
    AGUserConfigFree(config);
}

}  // extern "C"
