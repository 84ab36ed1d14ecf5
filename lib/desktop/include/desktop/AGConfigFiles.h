/*
** The configuration files on disk: the desktop and synchronised server
** list files in a MAL directory and the location (proxy) configuration
** file. Every open is exclusive across processes and fails at once when
** another holder exists; reads then find no record and writes are dropped.
** The read-for-update calls hand back an update handle that keeps the file
** locked until the matching write consumes it. Writes are crash-safe: a
** kill at any moment leaves the old or the new file.
*/
#ifndef CORVANE_AGCONFIGFILES_H
#define CORVANE_AGCONFIGFILES_H

#include "mal/AGTypes.h"
#include "mal/AGUserConfig.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGServerConfig.h"

AG_BEGIN_DECLS

struct ExclusiveFile;
/* The update handle; AG_INVALID_FILE_HANDLE (NULL) when the open failed. */
typedef struct ExclusiveFile *AGFileHandle;
#define AG_INVALID_FILE_HANDLE ((AGFileHandle)0)

AG_EXPORT AGUserConfig *AGReadUserConfigFromDisk(const char *path);
/* NULL with a valid *handle: the file did not exist and was created
** empty. NULL with an invalid *handle: it cannot be opened (held). */
AG_EXPORT AGUserConfig *AGReadUserConfigFromDiskAtomically(const char *path, AGFileHandle *handle);
/* Consumes handle: rewrites the file from the start with config (none when
** NULL), truncates at the position and closes. Invalid handle: nothing. */
AG_EXPORT void AGWriteUserConfigToDiskAtomically(AGUserConfig *config, AGFileHandle handle);
AG_EXPORT void AGWriteUserConfigToDisk(const char *path, AGUserConfig *config);

/* A strict plain read of a server list file, for callers that write the
** list back: the file must read cleanly to its end. Results: */
#define AG_CONFIG_FILE_OK 0       /* *config holds the record */
#define AG_CONFIG_FILE_MISSING 1  /* there is no such file */
#define AG_CONFIG_FILE_HELD 2     /* another program holds it open */
#define AG_CONFIG_FILE_DAMAGED 3  /* empty, cut, trailing bytes, a record that is not valid,
                                  ** or not a regular file */
#define AG_CONFIG_FILE_UNREADABLE 4 /* cannot be opened (permissions, I/O) */
/* *config is NULL unless the result is AG_CONFIG_FILE_OK; when why is
** given it receives a short reason (malloc'd) for results 3 and 4. */
AG_EXPORT int32_t AGReadUserConfigFromDiskChecked(const char *path, AGUserConfig **config, char **why);

AG_EXPORT AGLocationConfig *AGReadLocationConfigFromDisk(const char *path);
AG_EXPORT AGLocationConfig *AGReadLocationConfigFromDiskAtomically(const char *path, AGFileHandle *handle);
/* path is not used. */
AG_EXPORT void AGWriteLocationConfigToDiskAtomically(const char *path, AGLocationConfig *config,
                                                     AGFileHandle handle);
AG_EXPORT void AGWriteLocationConfigToDisk(const char *path, AGLocationConfig *config);

/* Paths of the current device's server list files into 260-byte buffers
** (either may be NULL); empty when there is no current device. */
AG_EXPORT void GetServerListPaths(char *desktopPath, char *synchronizedPath);
AG_EXPORT AGBool ServerInFile(const char *path, const char *hostName, int16_t port);
/* The file's user configuration takes ownership of server. */
AG_EXPORT void AddServerToFile(AGServerConfig *server, const char *path);
AG_EXPORT void RemoveServerFromFile(const char *hostName, int16_t port, const char *path);

AG_END_DECLS

#endif /* CORVANE_AGCONFIGFILES_H */
