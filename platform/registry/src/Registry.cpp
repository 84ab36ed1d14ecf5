/*
** The registry stand-in on SQLite.
**
** Two tables hold the tree: keys(id, parent, name) with the three hives as
** fixed rows 1..3 under parent 0, and vals(key, name, type, data). Names
** use NOCASE collation so that lookups and uniqueness ignore ASCII case.
** The database runs in WAL mode with a busy timeout; every change is one
** IMMEDIATE transaction, so concurrent writers queue rather than fail and
** a value is never half-written. A key handle is just the store path and
** the key's row id; the process keeps one connection open (see Shared).
*/
#include "registry/Registry.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

struct RegistryKey {
    char *store;
    sqlite3_int64 id;
    int32_t access;
};

namespace {

constexpr int kBusyTimeoutMs = 30000;

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB,"
    " PRIMARY KEY(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES"
    " (1, 0, 'HKEY_CLASSES_ROOT'), (2, 0, 'HKEY_CURRENT_USER'), (3, 0, 'HKEY_LOCAL_MACHINE');";

std::string envOr(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

std::string storePath() {
    std::string p = envOr("CORVANE_REGISTRY");
    if (!p.empty()) return p;
    std::string dir = envOr("CORVANE_CONFIG_DIR");
    if (dir.empty()) {
        std::string xdg = envOr("XDG_CONFIG_HOME");
        if (!xdg.empty()) {
            dir = xdg + "/corvane";
        } else {
            std::string home = envOr("HOME");
            if (home.empty()) return std::string();
            dir = home + "/.config/corvane";
        }
    }
    return dir + "/registry.db";
}

/* mkdir -p of the directory part of path, mode 0700 for new parts. */
bool makeParentDirs(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

/* Mapping of a SQLite failure: busy after the timeout or a broken file. */
int32_t storeError(int rc) {
    if (rc == SQLITE_READONLY || rc == SQLITE_CANTOPEN || rc == SQLITE_PERM) return REG_ERR_ACCESS;
    if (rc == SQLITE_NOMEM) return REG_ERR_NO_MEMORY;
    return REG_ERR_STORE;
}

/* The process's connection to the store, kept open between calls: opening
** SQLite afresh for each call rebuilt the WAL index and checkpointed every
** time. It is reused only for the same path and the same file (a store
** removed or replaced by another program is opened anew), only in the
** process that opened it (a connection must not cross a fork: it is closed
** before one), and one call at a time (the mutex). Each call is still its
** own transaction, so other processes see every change at once.
**
** The state is plain data with static storage (a POSIX mutex, the path in
** an array): nothing to destroy, so it stays usable until the very end and
** leaves nothing behind when a library holding a copy of the registry is
** unloaded. */
struct Shared {
    pthread_mutex_t mutex;
    sqlite3 *db;
    char path[PATH_MAX];
    dev_t dev;
    ino_t ino;
    pid_t pid;
    bool schema;
};

Shared g_shared = {PTHREAD_MUTEX_INITIALIZER, nullptr, {}, 0, 0, 0, false};

Shared &shared() { return g_shared; }

/* Holds the shared state's mutex for a scope. */
class SharedLock {
public:
    SharedLock() { pthread_mutex_lock(&g_shared.mutex); }
    ~SharedLock() { pthread_mutex_unlock(&g_shared.mutex); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;
};

void closeShared(Shared &s) {
    // A connection inherited through a fork belongs to the parent; it is
    // dropped without touching the files.
    if (s.db && s.pid == getpid()) sqlite3_close_v2(s.db);
    s.db = nullptr;
    s.path[0] = 0;
    s.schema = false;
}

void closeAtExit() {
    Shared &s = shared();
    pthread_mutex_lock(&s.mutex);
    closeShared(s);
    pthread_mutex_unlock(&s.mutex);
}

void forkPrepare() {
    Shared &s = shared();
    pthread_mutex_lock(&s.mutex);
    closeShared(s);
}
void forkParent() { pthread_mutex_unlock(&shared().mutex); }
// The child's thread is not the owner the mutex records: it starts with a
// fresh, unlocked one.
void forkChild() { pthread_mutex_init(&shared().mutex, nullptr); }

/* Lease of the shared connection for one call. */
class Db {
public:
    Db() = default;
    sqlite3 *get() const { return db_; }

    /* Opens the store. For reads a missing store is simply "not found";
    ** writes create the file and its schema. */
    int32_t open(const char *store, bool forWrite) {
        if (!store || !*store) return REG_ERR_NOT_FOUND;
        Shared &s = shared();
        struct stat st;
        bool exists = stat(store, &st) == 0;
        // A FIFO, device or directory in the store's place would block or
        // mislead SQLite: it is a store that cannot be read.
        if (exists && !S_ISREG(st.st_mode)) {
            closeShared(s);
            return REG_ERR_STORE;
        }
        if (!exists && !forWrite) {
            closeShared(s);
            return REG_ERR_NOT_FOUND;
        }
        if (exists && s.db && s.pid == getpid() && std::strcmp(s.path, store) == 0 && s.dev == st.st_dev &&
            s.ino == st.st_ino) {
            db_ = s.db;
            if (forWrite && !s.schema) return makeSchema();
            return REG_OK;
        }
        closeShared(s);
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
        if (forWrite) {
            if (!makeParentDirs(store)) return REG_ERR_ACCESS;
            // The store holds the user's settings: private from the start,
            // whatever the umask (SQLite gives its journals the same mode).
            if (!exists) {
                int fd = ::open(store, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd >= 0) ::close(fd);
                else if (errno != EEXIST) return REG_ERR_ACCESS;
            }
            flags |= SQLITE_OPEN_CREATE;
        }
        if (stat(store, &st) != 0) return forWrite ? REG_ERR_ACCESS : REG_ERR_NOT_FOUND;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(store, &db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return forWrite ? REG_ERR_ACCESS : REG_ERR_STORE;
        }
        db_ = db;
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 0);
        // SQLite reads the file lazily: make a damaged one show up here,
        // not as a missing key later.
        int probe = exec("SELECT count(*) FROM sqlite_master");
        if (probe != SQLITE_OK && probe != SQLITE_BUSY) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return storeError(probe);
        }
        sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        static bool hooked = false;
        if (!hooked) {
            hooked = true;
            atexit(closeAtExit);
            // Programs that end with quick_exit (the conduit child) still
            // close the store: its last checkpoint makes the session's
            // changes durable.
            at_quick_exit(closeAtExit);
            pthread_atfork(forkPrepare, forkParent, forkChild);
        }
        s.db = db_;
        // A path too long to remember matches no later call: the connection
        // serves this call only.
        if (std::strlen(store) < sizeof s.path)
            std::strcpy(s.path, store);
        else
            s.path[0] = 0;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.pid = getpid();
        s.schema = hasSchema();
        if (forWrite && !s.schema) return makeSchema();
        return REG_OK;
    }

    int exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    int32_t makeSchema() {
        // journal_mode cannot change inside a transaction; it is persistent.
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (exec("BEGIN IMMEDIATE") != SQLITE_OK) return REG_ERR_STORE;
        if (exec(kSchema) != SQLITE_OK) {
            exec("ROLLBACK");
            return REG_ERR_STORE;
        }
        if (exec("COMMIT") != SQLITE_OK) {
            exec("ROLLBACK");
            return REG_ERR_STORE;
        }
        shared().schema = true;
        return REG_OK;
    }

    bool hasSchema() {
        sqlite3_stmt *st = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys','vals')",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            found = sqlite3_column_int(st, 0) == 2;
        }
        sqlite3_finalize(st);
        return found;
    }

    SharedLock lock_;
    sqlite3 *db_ = nullptr;
};

class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(st_); }
    bool ok() const { return st_ != nullptr; }
    sqlite3_stmt *get() const { return st_; }
    void bind(int i, sqlite3_int64 v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, const std::string &s) {
        sqlite3_bind_text(st_, i, s.data(), (int)s.size(), SQLITE_TRANSIENT);
    }
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

private:
    sqlite3_stmt *st_ = nullptr;
};

/* Splits a key path at '\\' (empty parts are skipped). */
bool splitPath(const char *path, std::vector<std::string> &parts) {
    if (!path) return true;
    std::string_view p(path);
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('\\', start);
        if (end == std::string_view::npos) end = p.size();
        if (end > start) {
            if (end - start > REG_MAX_NAME) return false;
            parts.emplace_back(p.substr(start, end - start));
        }
        start = end + 1;
    }
    return true;
}

bool validName(const char *name) { return !name || strlen(name) <= REG_MAX_NAME; }


/* Walks parts from id; *found receives the key's id, or 0 when missing. */
int32_t lookup(sqlite3 *db, sqlite3_int64 id, const std::vector<std::string> &parts,
               sqlite3_int64 *found) {
    Stmt st(db, "SELECT id FROM keys WHERE parent = ? AND name = ?");
    if (!st.ok()) return REG_ERR_NOT_FOUND;  // no schema yet: nothing stored
    for (const std::string &part : parts) {
        st.reset();
        st.bind(1, id);
        st.bind(2, part);
        int rc = st.step();
        if (rc == SQLITE_ROW) {
            id = sqlite3_column_int64(st.get(), 0);
        } else if (rc == SQLITE_DONE) {
            *found = 0;
            return REG_OK;
        } else {
            return storeError(rc);
        }
    }
    // The starting key itself may have been removed by another process.
    Stmt ex(db, "SELECT 1 FROM keys WHERE id = ?");
    ex.bind(1, id);
    int rc = ex.step();
    if (rc == SQLITE_ROW) {
        *found = id;
        return REG_OK;
    }
    if (rc == SQLITE_DONE) {
        *found = 0;
        return REG_OK;
    }
    return storeError(rc);
}

int32_t newKey(const char *store, sqlite3_int64 id, int32_t access, RegistryKey **key) {
    RegistryKey *k = (RegistryKey *)calloc(1, sizeof(RegistryKey));
    char *s = store ? strdup(store) : nullptr;
    if (!k || !s) {
        free(k);
        free(s);
        return REG_ERR_NO_MEMORY;
    }
    k->store = s;
    k->id = id;
    k->access = access;
    *key = k;
    return REG_OK;
}

int32_t openFrom(const char *store, sqlite3_int64 base, const char *path, int32_t access,
                 RegistryKey **key) {
    std::vector<std::string> parts;
    if (!splitPath(path, parts)) return REG_ERR_INVALID;
    Db db;
    int32_t rc = db.open(store, false);
    if (rc != REG_OK) return rc;
    sqlite3_int64 id = 0;
    rc = lookup(db.get(), base, parts, &id);
    if (rc != REG_OK) return rc;
    if (id == 0) return REG_ERR_NOT_FOUND;
    return newKey(store, id, access, key);
}

bool validHive(RegistryHive hive) { return hive >= HKEY_CLASSES_ROOT && hive <= HKEY_LOCAL_MACHINE; }

/* Runs one write in an IMMEDIATE transaction; body returns a REG_ code. */
template <typename F>
int32_t writeTransaction(const char *store, F body) {
    Db db;
    int32_t rc = db.open(store, true);
    if (rc != REG_OK) return rc;
    int src = db.exec("BEGIN IMMEDIATE");
    if (src != SQLITE_OK) return storeError(src);
    rc = body(db.get());
    if (rc == REG_OK) {
        src = db.exec("COMMIT");
        if (src != SQLITE_OK) {
            db.exec("ROLLBACK");
            return storeError(src);
        }
    } else {
        db.exec("ROLLBACK");
    }
    return rc;
}

/* Reads the first row of sql, a query bound to the key's id and then to
** second, from the key's store: calls fn(statement) on it. Without such a
** row (or without a schema yet) the result is none. */
template <typename T, typename F>
int32_t readRow(const RegistryKey *key, const char *sql, const T &second, int32_t none, F fn) {
    Db db;
    int32_t rc = db.open(key->store, false);
    if (rc != REG_OK) return rc;
    Stmt st(db.get(), sql);
    if (!st.ok()) return none;
    st.bind(1, key->id);
    st.bind(2, second);
    int src = st.step();
    if (src == SQLITE_DONE) return none;
    if (src != SQLITE_ROW) return storeError(src);
    return fn(st.get());
}

/* Reads one value row: calls fn(type, blob, length). */
template <typename F>
int32_t readValue(RegistryKey *key, const char *name, F fn) {
    if (!key || !validName(name)) return REG_ERR_INVALID;
    return readRow(key, "SELECT type, data FROM vals WHERE key = ? AND name = ?",
                   std::string(name ? name : ""), REG_ERR_NOT_FOUND, [&](sqlite3_stmt *st) {
                       int32_t type = sqlite3_column_int(st, 0);
                       const uint8_t *blob = (const uint8_t *)sqlite3_column_blob(st, 1);
                       int32_t len = sqlite3_column_bytes(st, 1);
                       return fn(type, blob, len);
                   });
}

}  // namespace

extern "C" {

char *RegistryStorePath(void) {
    std::string p = storePath();
    return p.empty() ? nullptr : strdup(p.c_str());
}

int32_t RegistryCheckStore(void) {
    std::string store = storePath();
    if (store.empty()) return REG_ERR_NOT_FOUND;
    Db db;
    return db.open(store.c_str(), false);
}

int32_t RegistryOpenKey(RegistryHive hive, const char *path, int32_t access, RegistryKey **key) {
    if (!key) return REG_ERR_INVALID;
    *key = nullptr;
    if (!validHive(hive)) return REG_ERR_INVALID;
    std::string store = storePath();
    if (store.empty()) return REG_ERR_NOT_FOUND;
    return openFrom(store.c_str(), hive, path, access, key);
}

int32_t RegistryOpenSubKey(RegistryKey *parent, const char *path, int32_t access, RegistryKey **key) {
    if (!key) return REG_ERR_INVALID;
    *key = nullptr;
    if (!parent) return REG_ERR_INVALID;
    return openFrom(parent->store, parent->id, path, access, key);
}

int32_t RegistryCreateKey(RegistryHive hive, const char *path, RegistryKey **key, AGBool *created) {
    if (!key) return REG_ERR_INVALID;
    *key = nullptr;
    if (created) *created = FALSE;
    if (!validHive(hive)) return REG_ERR_INVALID;
    std::vector<std::string> parts;
    if (!splitPath(path, parts)) return REG_ERR_INVALID;
    std::string store = storePath();
    if (store.empty()) return REG_ERR_ACCESS;
    sqlite3_int64 id = hive;
    bool made = false;
    int32_t rc = writeTransaction(store.c_str(), [&](sqlite3 *db) -> int32_t {
        Stmt sel(db, "SELECT id FROM keys WHERE parent = ? AND name = ?");
        Stmt ins(db, "INSERT INTO keys(parent, name) VALUES(?, ?)");
        if (!sel.ok() || !ins.ok()) return REG_ERR_STORE;
        for (const std::string &part : parts) {
            sel.reset();
            sel.bind(1, id);
            sel.bind(2, part);
            int src = sel.step();
            if (src == SQLITE_ROW) {
                id = sqlite3_column_int64(sel.get(), 0);
                continue;
            }
            if (src != SQLITE_DONE) return storeError(src);
            ins.reset();
            ins.bind(1, id);
            ins.bind(2, part);
            src = ins.step();
            if (src != SQLITE_DONE) return storeError(src);
            id = sqlite3_last_insert_rowid(db);
            made = true;
        }
        return REG_OK;
    });
    if (rc != REG_OK) return rc;
    if (created) *created = made ? TRUE : FALSE;
    return newKey(store.c_str(), id, REG_ACCESS_READ | REG_ACCESS_WRITE, key);
}

void RegistryCloseKey(RegistryKey *key) {
    if (!key) return;
    free(key->store);
    free(key);
}

int32_t RegistryQueryValue(RegistryKey *key, const char *name, int32_t *type, uint8_t *data,
                           int32_t *size) {
    if (data && !size) return REG_ERR_INVALID;
    return readValue(key, name, [&](int32_t t, const uint8_t *blob, int32_t len) -> int32_t {
        if (type) *type = t;
        if (!data) {
            if (size) *size = len;
            return REG_OK;
        }
        if (*size < len) {
            *size = len;
            return REG_ERR_MORE_DATA;
        }
        if (len > 0) memcpy(data, blob, (size_t)len);
        *size = len;
        return REG_OK;
    });
}

int32_t RegistrySetValue(RegistryKey *key, const char *name, int32_t type, const uint8_t *data,
                         int32_t size) {
    if (!key || !validName(name) || size < 0 || size > REG_MAX_DATA || (size > 0 && !data)) {
        return REG_ERR_INVALID;
    }
    if (!(key->access & REG_ACCESS_WRITE)) return REG_ERR_ACCESS;
    std::string vname(name ? name : "");
    return writeTransaction(key->store, [&](sqlite3 *db) -> int32_t {
        Stmt ex(db, "SELECT 1 FROM keys WHERE id = ?");
        ex.bind(1, key->id);
        int src = ex.step();
        if (src == SQLITE_DONE) return REG_ERR_NOT_FOUND;  // removed meanwhile
        if (src != SQLITE_ROW) return storeError(src);
        // A value stored already, type, data and spelling of its name alike,
        // is left as it is: the transaction then changes no page, and a
        // HotSync that sets what the last one set writes nothing to disk.
        Stmt cur(db, "SELECT name, type, data FROM vals WHERE key = ? AND name = ?");
        if (!cur.ok()) return REG_ERR_STORE;
        cur.bind(1, key->id);
        cur.bind(2, vname);
        src = cur.step();
        if (src == SQLITE_ROW) {
            const char *stored = (const char *)sqlite3_column_text(cur.get(), 0);
            const void *blob = sqlite3_column_blob(cur.get(), 2);
            if (stored != nullptr && vname == stored && sqlite3_column_int(cur.get(), 1) == type &&
                sqlite3_column_bytes(cur.get(), 2) == size && (size == 0 || memcmp(blob, data, (size_t)size) == 0))
                return REG_OK;
        } else if (src != SQLITE_DONE) {
            return storeError(src);
        }
        Stmt st(db, "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?, ?, ?, ?)");
        if (!st.ok()) return REG_ERR_STORE;
        st.bind(1, key->id);
        st.bind(2, vname);
        st.bind(3, type);
        // A zero-length value is an empty blob, never NULL.
        sqlite3_bind_blob(st.get(), 4, size > 0 ? (const void *)data : (const void *)"", size,
                          SQLITE_TRANSIENT);
        src = st.step();
        return src == SQLITE_DONE ? REG_OK : storeError(src);
    });
}

int32_t RegistryDeleteValue(RegistryKey *key, const char *name) {
    if (!key || !validName(name)) return REG_ERR_INVALID;
    if (!(key->access & REG_ACCESS_WRITE)) return REG_ERR_ACCESS;
    std::string vname(name ? name : "");
    return writeTransaction(key->store, [&](sqlite3 *db) -> int32_t {
        Stmt st(db, "DELETE FROM vals WHERE key = ? AND name = ?");
        if (!st.ok()) return REG_ERR_STORE;
        st.bind(1, key->id);
        st.bind(2, vname);
        int src = st.step();
        if (src != SQLITE_DONE) return storeError(src);
        return sqlite3_changes(db) > 0 ? REG_OK : REG_ERR_NOT_FOUND;
    });
}

int32_t RegistryDeleteKey(RegistryHive hive, const char *path) {
    if (!validHive(hive)) return REG_ERR_INVALID;
    std::vector<std::string> parts;
    if (!splitPath(path, parts)) return REG_ERR_INVALID;
    if (parts.empty()) return REG_ERR_ACCESS;
    std::string store = storePath();
    if (store.empty() || access(store.c_str(), F_OK) != 0) return REG_ERR_NOT_FOUND;
    return writeTransaction(store.c_str(), [&](sqlite3 *db) -> int32_t {
        sqlite3_int64 id = 0;
        int32_t rc = lookup(db, hive, parts, &id);
        if (rc != REG_OK) return rc;
        if (id == 0) return REG_ERR_NOT_FOUND;
        static const char *const sqls[] = {
            "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL"
            " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
            " DELETE FROM vals WHERE key IN sub",
            "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL"
            " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
            " DELETE FROM keys WHERE id IN sub",
        };
        for (const char *sql : sqls) {
            Stmt st(db, sql);
            if (!st.ok()) return REG_ERR_STORE;
            st.bind(1, id);
            int src = st.step();
            if (src != SQLITE_DONE) return storeError(src);
        }
        return REG_OK;
    });
}

int32_t RegistryEnumKey(RegistryKey *key, int32_t index, char **name) {
    if (!key || !name || index < 0) return REG_ERR_INVALID;
    *name = nullptr;
    return readRow(key, "SELECT name FROM keys WHERE parent = ? ORDER BY name LIMIT 1 OFFSET ?",
                   (sqlite3_int64)index, REG_ERR_NO_MORE_ITEMS, [&](sqlite3_stmt *st) {
                       const char *n = (const char *)sqlite3_column_text(st, 0);
                       *name = strdup(n ? n : "");
                       return *name ? REG_OK : REG_ERR_NO_MEMORY;
                   });
}

int32_t RegistryEnumValue(RegistryKey *key, int32_t index, char **name, int32_t *type, uint8_t **data,
                          int32_t *size) {
    if (name) *name = nullptr;
    if (data) *data = nullptr;
    if (!key || index < 0) return REG_ERR_INVALID;
    // Copies the row out; nothing is handed out unless all of it could be.
    auto copyOut = [&](sqlite3_stmt *st) -> int32_t {
        const char *n = (const char *)sqlite3_column_text(st, 0);
        const uint8_t *blob = (const uint8_t *)sqlite3_column_blob(st, 2);
        int32_t len = sqlite3_column_bytes(st, 2);
        char *nameCopy = nullptr;
        uint8_t *dataCopy = nullptr;
        if (name && !(nameCopy = strdup(n ? n : ""))) return REG_ERR_NO_MEMORY;
        if (data && len > 0) {
            dataCopy = (uint8_t *)malloc((size_t)len);
            if (!dataCopy) {
                free(nameCopy);
                return REG_ERR_NO_MEMORY;
            }
            memcpy(dataCopy, blob, (size_t)len);
        }
        if (name) *name = nameCopy;
        if (data) *data = dataCopy;
        if (type) *type = sqlite3_column_int(st, 1);
        if (size) *size = len;
        return REG_OK;
    };
    return readRow(key, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY name LIMIT 1 OFFSET ?",
                   (sqlite3_int64)index, REG_ERR_NO_MORE_ITEMS, copyOut);
}

int32_t RegistryReadText(RegistryKey *key, const char *name, int32_t maxLength, char **text) {
    if (!text) return REG_ERR_INVALID;
    *text = nullptr;
    if (maxLength < 0) return REG_ERR_INVALID;
    // One query reads size and data together, so a concurrent writer cannot
    // change the size between the two; the copy is cut at maxLength.
    return readValue(key, name, [&](int32_t, const uint8_t *blob, int32_t len) -> int32_t {
        size_t keep = (size_t)(len < maxLength ? len : maxLength);
        char *out = (char *)calloc(keep + 1, 1);
        if (!out) return REG_ERR_NO_MEMORY;
        if (keep > 0) memcpy(out, blob, keep);
        *text = out;
        return REG_OK;
    });
}

int32_t RegistryWriteText(RegistryKey *key, const char *name, const char *text) {
    if (!text) text = "";
    size_t n = strlen(text) + 1;
    if (n > (size_t)REG_MAX_DATA) return REG_ERR_INVALID;
    return RegistrySetValue(key, name, REG_SZ, (const uint8_t *)text, (int32_t)n);
}

int32_t RegistryReadDword(RegistryKey *key, const char *name, uint32_t *value) {
    if (!value) return REG_ERR_INVALID;
    return readValue(key, name, [&](int32_t, const uint8_t *blob, int32_t len) -> int32_t {
        if (len > 4) return REG_ERR_MORE_DATA;
        uint32_t v = *value;
        for (int32_t i = 0; i < len; ++i) {
            v &= ~((uint32_t)0xFF << (8 * i));
            v |= (uint32_t)blob[i] << (8 * i);
        }
        *value = v;
        return REG_OK;
    });
}

int32_t RegistryWriteDword(RegistryKey *key, const char *name, uint32_t value) {
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    return RegistrySetValue(key, name, REG_DWORD, b, 4);
}

int32_t RegistryParseKeyName(const char *name, RegistryHive *hive, const char **path) {
    if (!name || !hive || !path) return REG_ERR_INVALID;
    static const struct {
        const char *name;
        RegistryHive hive;
    } names[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {"HKCR", HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}, {"HKCU", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKLM", HKEY_LOCAL_MACHINE},
    };
    for (const auto &n : names) {
        size_t len = strlen(n.name);
        if (strncasecmp(name, n.name, len) == 0 && (name[len] == '\0' || name[len] == '\\')) {
            *hive = n.hive;
            *path = name[len] ? name + len + 1 : name + len;
            return REG_OK;
        }
    }
    return REG_ERR_INVALID;
}

const char *RegistryHiveName(RegistryHive hive) {
    switch (hive) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    }
    return nullptr;
}

}  // extern "C"
