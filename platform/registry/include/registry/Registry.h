/*
** The registry stand-in: a hierarchical key/value store kept in one SQLite
** file, shared by every program of the user.
**
** Keys form a tree below three hives; a key path names the key below its
** hive with '\\' between the parts ("Software\\Corvane"). Key and value
** names compare case-insensitively (ASCII), as the system expects of a
** registry. A value has a type (REG_SZ, REG_DWORD, REG_BINARY, or any other
** number, kept as given) and its bytes exactly as they were stored; the
** empty name "" (or NULL) is the key's unnamed default value.
**
** The store is $CORVANE_REGISTRY, else $CORVANE_CONFIG_DIR/registry.db,
** else $XDG_CONFIG_HOME/corvane/registry.db, else ~/.config/corvane/...
** It is created on the first write. Every call is its own transaction, so
** each value is written atomically and two processes writing at once lose
** nothing. A RegistryKey is a light reference (store path and key id);
** the process keeps one connection to the store open for all its calls
** (closed at exit and before a fork). Callers open and close a key
** around each use.
**
** Results are Windows-style codes: REG_OK (0) or one of the REG_ERR_ codes.
*/
#ifndef CORVANE_REGISTRY_H
#define CORVANE_REGISTRY_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Hives. */
typedef enum RegistryHive {
    HKEY_CLASSES_ROOT = 1,
    HKEY_CURRENT_USER = 2,
    HKEY_LOCAL_MACHINE = 3
} RegistryHive;

/* Value types (the Windows numbers). */
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

/* Result codes (the Windows numbers). */
#define REG_OK 0
#define REG_ERR_NOT_FOUND 2      /* no such key or value */
#define REG_ERR_ACCESS 5         /* key opened for reading, or store not writable */
#define REG_ERR_NO_MEMORY 8
#define REG_ERR_INVALID 87       /* bad argument (NULL key, bad path) */
#define REG_ERR_MORE_DATA 234    /* the buffer is too small; *size holds the need */
#define REG_ERR_NO_MORE_ITEMS 259 /* enumeration index past the end */
#define REG_ERR_STORE 1009       /* the store file is unreadable or corrupt */

/* Access of an opened key. */
#define REG_ACCESS_READ 1
#define REG_ACCESS_WRITE 2

/* Longest key part or value name. */
#define REG_MAX_NAME 255
/* Longest value data the store accepts (1 MiB). */
#define REG_MAX_DATA (1024 * 1024)

typedef struct RegistryKey RegistryKey;

/* Full path of the store file in use (malloc'd), NULL when none can be
** found. */
AG_EXPORT char *RegistryStorePath(void);

/* Whether the store can be read: REG_OK, REG_ERR_NOT_FOUND when there is
** no store yet, REG_ERR_STORE when the file is damaged or not a regular
** file, REG_ERR_ACCESS when it cannot be opened. Lets callers tell "no
** such key" from "no readable store". */
AG_EXPORT int32_t RegistryCheckStore(void);

/* Opens an existing key; path NULL or "" opens the hive itself. */
AG_EXPORT int32_t RegistryOpenKey(RegistryHive hive, const char *path, int32_t access,
                                  RegistryKey **key);
/* Opens a key for writing, creating it and its missing parents. *created
** (when not NULL) tells whether the key was new. */
AG_EXPORT int32_t RegistryCreateKey(RegistryHive hive, const char *path, RegistryKey **key,
                                    AGBool *created);
/* Opens a subkey of an open key (same access). */
AG_EXPORT int32_t RegistryOpenSubKey(RegistryKey *parent, const char *path, int32_t access,
                                     RegistryKey **key);
/* Releases the key; NULL is accepted. */
AG_EXPORT void RegistryCloseKey(RegistryKey *key);

/* Reads a value. type (may be NULL) receives its type. With data NULL,
** *size receives the stored size. Otherwise *size is the buffer size on
** entry; when the data fits they are copied and *size is the stored size,
** else REG_ERR_MORE_DATA and *size the stored size (nothing copied). */
AG_EXPORT int32_t RegistryQueryValue(RegistryKey *key, const char *name, int32_t *type,
                                     uint8_t *data, int32_t *size);
/* Stores a value, replacing any previous one, in one transaction. */
AG_EXPORT int32_t RegistrySetValue(RegistryKey *key, const char *name, int32_t type,
                                   const uint8_t *data, int32_t size);
/* Removes a value. */
AG_EXPORT int32_t RegistryDeleteValue(RegistryKey *key, const char *name);
/* Removes the key named by path below the hive, with all its subkeys and
** values. A hive itself cannot be removed. */
AG_EXPORT int32_t RegistryDeleteKey(RegistryHive hive, const char *path);

/* Enumerates the subkeys (sorted by name): *name receives a malloc'd copy
** of the index-th subkey's name; REG_ERR_NO_MORE_ITEMS past the end. */
AG_EXPORT int32_t RegistryEnumKey(RegistryKey *key, int32_t index, char **name);
/* Enumerates the values (sorted by name, the default value first): name,
** type and a malloc'd copy of the data (NULL when empty; the caller frees
** both). Any out argument may be NULL. */
AG_EXPORT int32_t RegistryEnumValue(RegistryKey *key, int32_t index, char **name,
                                    int32_t *type, uint8_t **data, int32_t *size);

/* Convenience reads and writes built on the calls above. */

/* Reads a text value into a new string: at most maxLength bytes of the
** stored data are kept, and the result is always NUL-terminated (stored
** data that holds a NUL ends there). *text is NULL on failure. A stored
** size of 0 gives an empty string. */
AG_EXPORT int32_t RegistryReadText(RegistryKey *key, const char *name, int32_t maxLength,
                                   char **text);
/* Stores text as REG_SZ with its terminating NUL. */
AG_EXPORT int32_t RegistryWriteText(RegistryKey *key, const char *name, const char *text);
/* Reads a 32-bit value (little-endian, of any type): stored data longer than
** 4 bytes fail with REG_ERR_MORE_DATA, shorter data fill the low-order
** bytes. *value is left unchanged on failure. */
AG_EXPORT int32_t RegistryReadDword(RegistryKey *key, const char *name, uint32_t *value);
/* Stores a 32-bit value as REG_DWORD (4 bytes, little-endian). */
AG_EXPORT int32_t RegistryWriteDword(RegistryKey *key, const char *name, uint32_t value);

/* Parses a key name such as "HKCU\\Software\\Corvane" or
** "HKEY_LOCAL_MACHINE\\Hardware": *hive receives the hive and *path points
** into name just after the hive's separator (to "" for a bare hive).
** Returns REG_ERR_INVALID when the name does not start with a hive. */
AG_EXPORT int32_t RegistryParseKeyName(const char *name, RegistryHive *hive, const char **path);
/* Full name of a hive ("HKEY_CURRENT_USER"); NULL for an unknown one. */
AG_EXPORT const char *RegistryHiveName(RegistryHive hive);

AG_END_DECLS

#endif /* CORVANE_REGISTRY_H */
