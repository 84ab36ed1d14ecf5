/*
** Reader of Netscape's client registry file, nsreg.dat: the list of the
** browser's user profiles. The profile lookup reads two values from it,
** the last user of the profile manager and that user's profile directory.
**
** The file is little-endian: a 16-byte header (magic "ADdv", major and
** minor version, available offset, root offset), then name records, value
** data and 32-byte node descriptors anywhere after it. Offsets are from the
** start of the file; 0 means no node. Opening repairs and completes the
** header and the top-level keys when the file is writable; nothing is ever
** deleted. Every offset and length read from the file is checked before it
** is used, chains that loop end after a bounded number of steps, and no
** allocation depends on a value read from the file.
**
** On this desktop the file lives in $HOME/.netscape, the folder Netscape's
** own files use on a Unix desktop (see NetscapeRegistryDirectory).
**
** Open registries are kept in one process-wide list, shared by
** identifying name (case-insensitive); the list has no lock, so the reader
** is used from one thread at a time.
*/
#ifndef CORVANE_NETSCAPEREGISTRY_H
#define CORVANE_NETSCAPEREGISTRY_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

#define NETSCAPE_REGISTRY_MAGIC 0x76644441u /* "ADdv" */

/* Result codes. */
#define NSREG_OK 0
#define NSREG_FAIL 1   /* cannot position, open or write the file */
#define NSREG_NOMORE 2 /* path walk only: no more components */
#define NSREG_NOFIND 3 /* key or value not found */
#define NSREG_SHORT_READ 4
/* 5: descriptor location does not match its offset, or a chain loops. */
#define NSREG_BADLOCATION 5
/* 6: missing handle, empty name, missing buffer, unknown root selector. */
#define NSREG_PARAM 6
#define NSREG_BADMAGIC 7
#define NSREG_NOFILE 9
#define NSREG_MEMORY 10
#define NSREG_BUFTOOSMALL 11
#define NSREG_NAMETOOLONG 12
#define NSREG_VERSION 13 /* unsupported major version */
#define NSREG_DELETED 14
#define NSREG_BADTYPE 15 /* value is not a string */
#define NSREG_BADNAME 17
#define NSREG_READONLY 18

/* Root selectors. */
#define NSREG_ROOT_USERS 1
#define NSREG_ROOT_COMMON 2
#define NSREG_ROOT_PRIVATE 4
#define NSREG_ROOT_KEY 32
#define NSREG_ROOT_VERSIONS 33
/* Selectors of 128 and above name the descriptor at that offset. */
#define NSREG_FIRST_OFFSET 128

/* Node types. */
#define NSREG_TYPE_KEY 0x0001
#define NSREG_TYPE_ENTRY 0x0010
#define NSREG_TYPE_STRING 0x0011
#define NSREG_TYPE_DELETED 0x0080

/* Longest stored or path name, in characters. */
#define NSREG_MAX_NAME 511

typedef struct NetscapeRegistryFile NetscapeRegistryFile;

/* What a caller holds: the magic and the shared open registry. */
typedef struct NetscapeRegistryHandle {
    uint32_t magic;
    NetscapeRegistryFile *registry;
} NetscapeRegistryHandle;

/* The folder that holds nsreg.dat (malloc'd; NULL when there is no home
** directory). */
AG_EXPORT char *NetscapeRegistryDirectory(void);

/* Opens nsreg.dat (the identifying name only shares open records; NULL
** counts as ""). *handle is NULL unless the result is NSREG_OK. */
AG_EXPORT int32_t OpenNetscapeRegistry(const char *name, NetscapeRegistryHandle **handle);
/* Releases the handle; the file is closed with the last handle. */
AG_EXPORT int32_t CloseNetscapeRegistry(NetscapeRegistryHandle *handle);
/* Walks path (keys separated by '/') from the starting key named by
** root; *key receives the offset of the key found. */
AG_EXPORT int32_t GetNetscapeRegistryKey(NetscapeRegistryHandle *handle, uint32_t root,
                                         const char *path, uint32_t *key);
/* Reads the string value entry called name of the key at offset key into
** buffer; once the entry is found, buffer[size - 1] is always 0. */
AG_EXPORT int32_t GetNetscapeRegistryString(NetscapeRegistryHandle *handle, uint32_t key,
                                            const char *name, char *buffer, uint32_t size);

AG_END_DECLS

#endif /* CORVANE_NETSCAPEREGISTRY_H */
