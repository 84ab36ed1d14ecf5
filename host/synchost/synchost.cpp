/*
** libcorvane_synchost.so: the sync interface and HotSync log that conduits
** call, implemented over the handheld store for the one host session of
** the process (see SyncInterface.h, HotSyncLog.h, HotSyncHost.h).
**
** Every entry point takes the session lock, so conduit threads may call in
** from any thread, and catches everything: failures are result codes, never
** exceptions crossing the C interface. Only the declared entry points are
** exported; the store inside is hidden.
*/
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

#include "handheld/Handheld.h"
#include "hotsync/HotSyncHost.h"
#include "hotsync/HotSyncLog.h"
#include "hotsync/SyncInterface.h"

using namespace corvane::handheld;

namespace {

// Enough for any conduit; bounds the memory loaded databases can take.
constexpr size_t kMaxOpenDatabases = 16;

// One open database as a handle sees it. The entry is the sole owner of the loaded OpenDatabase,
// so erasing it from the map frees the loaded copy, saved or not.
struct OpenHandle {
    std::unique_ptr<OpenDatabase> db;
    // Kept beside the database so that isOpenByName can refuse a second open, and closeHandle can
    // name the database in its log message.
    std::string name;
    uint8_t mode = 0;
};

// All state between HotSyncHostBegin and HotSyncHostEnd. Members are destroyed in reverse order,
// so databases still in open go before lock does; keep open declared after lock.
struct Session {
    std::string dir;
    DeviceDescription device;
    HandheldLock lock;
    HotSyncLogSink sink = nullptr;
    void *sinkContext = nullptr;
    // Handle of the current registration, 0 when there is none. Only one exists at a time.
    HotSyncConduitHandle registered = 0;
    // Last number given out. It survives unregistering, so a conduit that registers later does not
    // get the number just given up.
    HotSyncConduitHandle lastHandle = 0;
    // Keyed by the handle numbers conduits hold. Map nodes do not move, so a pointer from
    // handleFor stays valid while other entries come and go, until its own entry is erased.
    std::map<uint8_t, OpenHandle> open;
};

// Guards g_session and everything in it. It is not recursive: code running under it, the log sink
// included, must not call an entry point that takes it again.
std::mutex g_lock;
// Null means no session. It owns the Session from the release() in HotSyncHostBegin until
// HotSyncHostEnd takes it back into a unique_ptr.
Session *g_session = nullptr;

int32_t codeFor(StoreResult r) {
    // There is no default case, so a compiler can warn when StoreResult gains a value that has no
    // code here. The return after the switch covers a value outside the enumeration.
    switch (r) {
    case StoreResult::Ok: return HOTSYNC_OK;
    case StoreResult::NotFound: return HOTSYNC_ERR_NOT_FOUND;
    case StoreResult::Exists: return HOTSYNC_ERR_EXISTS;
    case StoreResult::BadArgument: return HOTSYNC_ERR_BAD_ARGUMENT;
    case StoreResult::TooBig: return HOTSYNC_ERR_TOO_BIG;
    case StoreResult::WrongKind: return HOTSYNC_ERR_WRONG_KIND;
    case StoreResult::Full: return HOTSYNC_ERR_FULL;
    case StoreResult::Damaged: return HOTSYNC_ERR_DAMAGED;
    case StoreResult::Failed: return HOTSYNC_ERR_FAILED;
    }
    return HOTSYNC_ERR_FAILED;
}

void copyError(char *error, size_t size, const std::string &text) {
    if (error == nullptr || size == 0) return;
    // One byte is held back for the terminator, so long text is cut but still ends in NUL: with
    // size 8, a text of 20 characters gives 7 characters and the NUL. A size of 0 has to return
    // earlier, or size - 1 would wrap around.
    size_t n = std::min(size - 1, text.size());
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// Runs body under the session lock; no session, or an exception, becomes a
// result code.
template <typename F> int32_t withSession(bool needRegistration, F body) {
    try {
        // Held until body has returned, so the Session reference passed to body cannot be ended by
        // another thread meanwhile.
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_session == nullptr) return HOTSYNC_ERR_NO_SESSION;
        // Calls that pass false here work without a registered conduit: logging, registering,
        // unregistering, closing and discarding. A conduit can thus still release its handles
        // after it has unregistered.
        if (needRegistration && g_session->registered == 0) return HOTSYNC_ERR_NOT_REGISTERED;
        return body(*g_session);
    } catch (const std::bad_alloc &) {
        return HOTSYNC_ERR_FAILED;
    } catch (...) {
        return HOTSYNC_ERR_FAILED;
    }
}

// The caller must already hold g_lock. Without a sink the text is dropped silently. The pointer
// given to the sink belongs to text, which the caller owns.
void logLocked(Session &s, const std::string &text, int32_t activity) {
    if (s.sink != nullptr) s.sink(s.sinkContext, text.c_str(), activity);
}

// A name field of a record: NUL-terminated within its 32 bytes, 1..31 bytes.
bool takeName(const char *name, std::string &out) {
    if (name == nullptr) return false;
    // The search stops at 32 bytes, so a field without a terminator is refused instead of being
    // read past its end. A NUL in the first byte gives an empty name, which is left to
    // validDatabaseName to judge.
    const void *nul = std::memchr(name, 0, 32);
    if (nul == nullptr) return false;
    out.assign(name, static_cast<const char *>(nul));
    return validDatabaseName(out);
}

// A name argument: a C string. Longer than a database name can be, it names
// no database (HOTSYNC_ERR_NOT_FOUND), as on a handheld.
int32_t takeNameArgument(const char *name, std::string &out) {
    if (name == nullptr || name[0] == '\0') return HOTSYNC_ERR_BAD_ARGUMENT;
    // Looking one byte beyond the longest name is enough to tell a name of exactly
    // HOTSYNC_MAX_DB_NAME bytes from a longer one, without reading the rest of a long string.
    size_t n = strnlen(name, HOTSYNC_MAX_DB_NAME + 1);
    if (n > HOTSYNC_MAX_DB_NAME) return HOTSYNC_ERR_NOT_FOUND;
    out.assign(name, n);
    return HOTSYNC_OK;
}

OpenHandle *handleFor(Session &s, uint8_t handle) {
    auto it = s.open.find(handle);
    return it == s.open.end() ? nullptr : &it->second;
}

// Compares the exact bytes of the names. Open and create use it because two loaded copies of one
// database would overwrite each other's changes when saved; delete uses it because closing the
// handle later would save the database again.
bool isOpenByName(Session &s, const std::string &name) {
    for (auto &entry : s.open)
        if (entry.second.name == name) return true;
    return false;
}

// Gives the database the lowest free number: with 1 and 3 in use it gets 2. Numbers are reused as
// soon as they are free, so a conduit must forget a handle once it is closed. 0 is never given
// out, which lets callers use it for no handle.
int32_t addHandle(Session &s, std::unique_ptr<OpenDatabase> db, const std::string &name, uint8_t mode,
                  uint8_t &handle) {
    // The counter is wider than the handle on purpose: a uint8_t would wrap from 255 to 0 and the
    // loop condition would never become false.
    for (unsigned h = 1; h <= 255; ++h) {
        if (s.open.count(uint8_t(h)) == 0) {
            OpenHandle &entry = s.open[uint8_t(h)];
            entry.db = std::move(db);
            entry.name = name;
            entry.mode = mode;
            handle = uint8_t(h);
            return HOTSYNC_OK;
        }
    }
    return HOTSYNC_ERR_TOO_MANY_OPEN;
}

// Saves the database and then drops it. The handle is gone even when the save fails, so a second
// close of the same number gives HOTSYNC_ERR_BAD_HANDLE, and the failure is reported just once, as
// a log message and as the result.
int32_t closeHandle(Session &s, uint8_t handle) {
    auto it = s.open.find(handle);
    if (it == s.open.end()) return HOTSYNC_ERR_BAD_HANDLE;
    std::string error;
    StoreResult r = it->second.db->save(error);
    // Copied because erase destroys the entry, and the message below still needs the name.
    std::string name = it->second.name;
    s.open.erase(it);
    if (r != StoreResult::Ok) {
        logLocked(s, "HotSync could not write back database \"" + name + "\": " + error, HOTSYNC_LOG_MESSAGE);
        return codeFor(r);
    }
    return HOTSYNC_OK;
}

// Both must allow writing: the mode the handle was opened with and the database's own attributes.
// The attributes are read again on each call, so the answer follows the database's current state.
bool writable(const OpenHandle &h) {
    return (h.mode & HOTSYNC_MODE_WRITE) != 0 && (h.db->attributes() & HOTSYNC_DB_READ_ONLY) == 0;
}

void fillFromRecord(HotSyncRawRecord *raw, const Record &r) {
    raw->recordId = r.uniqueId;
    // The stored byte holds flags and category together. The high four bits go out as attributes,
    // so 0x43 gives 0x40, and the category is masked into its own field. HotSyncWriteRecord joins
    // the two again.
    raw->attributes = uint8_t(r.attributes & 0xF0);
    raw->category = uint16_t(r.attributes & kRecCategoryMask);
    raw->recordSize = uint32_t(r.data.size());
}

// Copies data to the caller's buffer: no buffer asks for the size only.
int32_t copyOut(HotSyncRawRecord *raw, const std::vector<uint8_t> &data) {
    // The callers fill in recordSize before they come here, so the size is known after
    // HOTSYNC_ERR_TOO_BIG as well. A record of 300 bytes with a bufferSize of 256 reports 300 and
    // copies nothing; there are no partial copies.
    if (raw->buffer == nullptr) return HOTSYNC_OK;
    if (data.size() > raw->bufferSize) return HOTSYNC_ERR_TOO_BIG;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(raw->buffer, data.data(), data.size());
    return HOTSYNC_OK;
}

}  // namespace

extern "C" {

HOTSYNC_API int32_t HotSyncHostBegin(const HotSyncHostSetup *setup, char *error, size_t errorSize) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_session != nullptr) {
            copyError(error, errorSize, "a HotSync session is already running in this process");
            return HOTSYNC_ERR_FAILED;
        }
        if (setup == nullptr || setup->handheldDir == nullptr || setup->handheldDir[0] == '\0') {
            copyError(error, errorSize, "no handheld directory given");
            return HOTSYNC_ERR_BAD_ARGUMENT;
        }
        // Owned locally until every step has succeeded. Each early return below destroys the
        // half-built session, lock member included, and leaves g_session null, so the host can try
        // again.
        auto s = std::make_unique<Session>();
        s->dir = setup->handheldDir;
        struct stat st;
        // Checked ahead of the lock, so that a missing directory is reported as
        // HOTSYNC_ERR_NOT_FOUND and not as a locking failure.
        if (::stat(s->dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            copyError(error, errorSize, s->dir + ": no such handheld directory");
            return HOTSYNC_ERR_NOT_FOUND;
        }
        std::string why;
        bool busy = false;
        // busy separates the two failures for the host: HOTSYNC_ERR_BUSY when it is set,
        // HOTSYNC_ERR_FAILED for other locking errors.
        if (!s->lock.acquire(s->dir, busy, why)) {
            copyError(error, errorSize, why);
            return busy ? HOTSYNC_ERR_BUSY : HOTSYNC_ERR_FAILED;
        }
        if (!readDeviceDescription(s->dir, s->device, why)) {
            copyError(error, errorSize, why);
            return HOTSYNC_ERR_NOT_FOUND;
        }
        // Must come after the lock is acquired: before that, temporaries in the directory could
        // belong to another process that is still writing them.
        removeStaleTemporaries(s->dir);
        s->sink = setup->logSink;
        s->sinkContext = setup->logContext;
        g_session = s.release();
        return HOTSYNC_OK;
    } catch (...) {
        copyError(error, errorSize, "out of memory");
        return HOTSYNC_ERR_FAILED;
    }
}

HOTSYNC_API int32_t HotSyncHostEnd(int32_t *leftOpen) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        // Set before the session check, so the host reads a defined count even when there is no
        // session.
        if (leftOpen != nullptr) *leftOpen = 0;
        if (g_session == nullptr) return HOTSYNC_ERR_NO_SESSION;
        // Declared after guard and so destroyed before it: the session and its directory lock are
        // gone by the time another thread can enter HotSyncHostBegin.
        std::unique_ptr<Session> s(g_session);
        g_session = nullptr;
        int32_t result = HOTSYNC_OK;
        int32_t count = 0;
        // closeHandle erases the entry whether or not its save worked, so the loop ends. Each
        // database gets its save, and the first failure is the one returned: with three open and
        // the second and third failing, leftOpen is 3 and the result is the second's code.
        while (!s->open.empty()) {
            ++count;
            int32_t r = closeHandle(*s, s->open.begin()->first);
            if (r != HOTSYNC_OK && result == HOTSYNC_OK) result = r;
        }
        if (leftOpen != nullptr) *leftOpen = count;
        return result;
    } catch (...) {
        return HOTSYNC_ERR_FAILED;
    }
}

// The cancel request and the conduit's flag; lock-free, since the request
// comes from a signal handler.
namespace {
std::atomic<int32_t *> g_cancelFlag{nullptr};
std::atomic<int> g_cancelAsked{0};
// A signal handler may only touch atomics that are lock-free; with a hidden lock, it could wait
// for the very thread it interrupted.
static_assert(std::atomic<int32_t *>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
}  // namespace

HOTSYNC_API int32_t HotSyncWatchCancel(int32_t *flag) {
    g_cancelFlag.store(flag);
    // The flag is stored first and the request read second, while HotSyncHostCancel does the
    // reverse. With sequentially consistent operations at least one side sees the other, so a
    // cancel arriving during this call is not lost. One that came earlier sets the new flag at
    // once.
    if (flag != nullptr && g_cancelAsked.load() != 0) __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
    return HOTSYNC_OK;
}

HOTSYNC_API void HotSyncHostCancel(void) {
    g_cancelAsked.store(1);
    // Written through the pointer at whatever moment the signal comes, so the conduit's flag must
    // stay alive until HotSyncWatchCancel has replaced it, with null for instance. The builtin
    // makes the store atomic although the flag is a plain int32_t.
    int32_t *flag = g_cancelFlag.load();
    if (flag != nullptr) __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
}

HOTSYNC_API int32_t HotSyncHostConduitRegistered(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Without a session the answer is 0, not HOTSYNC_ERR_NO_SESSION, which is why this does not go
    // through withSession.
    return g_session != nullptr && g_session->registered != 0 ? 1 : 0;
}

HOTSYNC_API int32_t HotSyncLogAddEntry(const char *text, int32_t activity, int32_t reserved) {
    return withSession(false, [&](Session &s) {
        std::string t;
        // Cuts the text at HOTSYNC_LOG_MAX_TEXT bytes and reads no further, so a longer text is
        // logged shortened instead of refused. The copy also supplies the terminator the sink
        // relies on. Null text logs an empty entry.
        if (text != nullptr) t.assign(text, strnlen(text, HOTSYNC_LOG_MAX_TEXT));
        logLocked(s, t, activity);
        return HOTSYNC_OK;
    });
}

HOTSYNC_API int32_t HotSyncRegisterConduit(HotSyncConduitHandle *handle) {
    return withSession(false, [&](Session &s) {
        if (handle == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        // Replaces any earlier registration, whose handle HotSyncUnregisterConduit then refuses.
        // The first handle of a session is 1.
        s.registered = ++s.lastHandle;
        // 0 stands for not registered, so a counter that has wrapped around to it moves on by one
        // more.
        if (s.registered == 0) s.registered = ++s.lastHandle;
        *handle = s.registered;
        return HOTSYNC_OK;
    });
}

HOTSYNC_API int32_t HotSyncUnregisterConduit(HotSyncConduitHandle handle) {
    return withSession(false, [&](Session &s) {
        if (handle == 0 || handle != s.registered) return HOTSYNC_ERR_BAD_ARGUMENT;
        // Only the registration ends. Databases stay open until they are closed, discarded or
        // written back by HotSyncHostEnd.
        s.registered = 0;
        return HOTSYNC_OK;
    });
}

HOTSYNC_API int32_t HotSyncReadSystemInfo(HotSyncSystemInfo *info) {
    return withSession(true, [&](Session &s) {
        if (info == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        info->romVersion = s.device.romVersion;
        info->locale = 0;
        info->productIdLength = 0;
        if (info->productId != nullptr && info->productIdBufferSize > 0) {
            // The caller sets productId and productIdBufferSize beforehand. A longer id is cut to
            // the buffer and no terminator is added, so productIdLength alone tells how many bytes
            // count.
            size_t n = std::min<size_t>(info->productIdBufferSize, s.device.productId.size());
            std::memcpy(info->productId, s.device.productId.data(), n);
            info->productIdLength = uint8_t(n);
        }
        return HOTSYNC_OK;
    });
}

HOTSYNC_API int32_t HotSyncReadSingleCardInfo(HotSyncCardInfo *info) {
    return withSession(true, [&](Session &s) {
        if (info == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        // cardNo is input here; the other fields are filled in.
        if (info->cardNo != HOTSYNC_CARD_MAIN) return HOTSYNC_ERR_NOT_FOUND;
        uint64_t used = databaseBytes(s.dir);
        info->cardVersion = 1;
        info->creationDate = 0;
        info->romSize = 2u * 1024 * 1024;
        // Free storage plus what the databases take, added in 64 bits because the sum can pass 32:
        // 0xFFFFFF00 free and 0x200 used make 0x100000100, which is reported as 0xFFFFFFFF rather
        // than wrapping to 0x100.
        uint64_t ram = uint64_t(s.device.freeStorage) + used;
        info->ramSize = ram > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ram);
        info->freeRam = s.device.freeStorage;
        std::memset(info->cardName, 0, sizeof info->cardName);
        std::memset(info->makerName, 0, sizeof info->makerName);
        std::strcpy(info->cardName, "RAM");
        std::strcpy(info->makerName, "Corvane");
        info->cardNameLength = uint8_t(std::strlen(info->cardName));
        info->makerNameLength = uint8_t(std::strlen(info->makerName));
        return HOTSYNC_OK;
    });
}

HOTSYNC_API int32_t HotSyncOpenDatabase(const char *name, int32_t cardNo, uint8_t *handle, uint8_t mode) {
    return withSession(true, [&](Session &s) {
        std::string n;
        if (handle == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        *handle = 0;
        // The handle was set to 0 just before, so a conduit that ignores the result code is left
        // with a number that is never a valid handle.
        if (int32_t code = takeNameArgument(name, n); code != HOTSYNC_OK) return code;
        if (cardNo != HOTSYNC_CARD_MAIN) return HOTSYNC_ERR_NOT_FOUND;
        if (isOpenByName(s, n)) return HOTSYNC_ERR_DB_OPEN;
        // Checked before load, so a refused open costs no memory. It also keeps a number free for
        // addHandle, since at most 15 handles are in use past this point.
        if (s.open.size() >= kMaxOpenDatabases) return HOTSYNC_ERR_TOO_MANY_OPEN;
        auto db = std::make_unique<OpenDatabase>();
        std::string error;
        StoreResult r = db->load(s.dir, n, error);
        if (r == StoreResult::Damaged)
            logLocked(s, "HotSync cannot open database \"" + n + "\": " + error, HOTSYNC_LOG_MESSAGE);
        // A damaged database is the only failure logged above, as the user should hear of it. The
        // others reach the conduit as codes alone.
        if (r != StoreResult::Ok) return codeFor(r);
        return addHandle(s, std::move(db), n, mode, *handle);
    });
}

HOTSYNC_API int32_t HotSyncCreateDatabase(HotSyncCreateDatabaseRecord *record) {
    return withSession(true, [&](Session &s) {
        std::string n;
        if (record == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        record->dbHandle = 0;
        if (!takeName(record->name, n)) return HOTSYNC_ERR_BAD_ARGUMENT;
        if (record->cardNo != HOTSYNC_CARD_MAIN) return HOTSYNC_ERR_NOT_FOUND;
        if (isOpenByName(s, n)) return HOTSYNC_ERR_DB_OPEN;
        if (s.open.size() >= kMaxOpenDatabases) return HOTSYNC_ERR_TOO_MANY_OPEN;
        auto db = std::make_unique<OpenDatabase>();
        std::string error;
        // Only the low 16 bits of flags are passed on. If this or the save fails, db is dropped on
        // return and dbHandle stays 0.
        StoreResult r = db->create(s.dir, n, record->creator, record->type, uint16_t(record->flags),
                                   record->version, error);
        // The new database exists on the handheld from now on, whatever
        // happens to the conduit later.
        if (r == StoreResult::Ok) r = db->save(error);
        if (r != StoreResult::Ok) return codeFor(r);
        uint8_t handle = 0;
        // A new database is always opened for reading and writing; the record has no say in the
        // mode.
        int32_t code = addHandle(s, std::move(db), n, HOTSYNC_MODE_READ_WRITE, handle);
        record->dbHandle = handle;
        return code;
    });
}

HOTSYNC_API int32_t HotSyncCloseDatabase(uint8_t handle) {
    return withSession(false, [&](Session &s) { return closeHandle(s, handle); });
}

HOTSYNC_API int32_t HotSyncDiscardDatabase(uint8_t handle) {
    return withSession(false, [&](Session &s) {
        auto it = s.open.find(handle);
        if (it == s.open.end()) return HOTSYNC_ERR_BAD_HANDLE;
        // Erased without a save, unlike closeHandle, so changes held only in the loaded copy are
        // lost. A database made by HotSyncCreateDatabase still remains as it was saved there.
        s.open.erase(it);
        return HOTSYNC_OK;
    });
}

HOTSYNC_API int32_t HotSyncDeleteDatabase(const char *name, int32_t cardNo) {
    return withSession(true, [&](Session &s) {
        std::string n;
        if (int32_t code = takeNameArgument(name, n); code != HOTSYNC_OK) return code;
        if (cardNo != HOTSYNC_CARD_MAIN) return HOTSYNC_ERR_NOT_FOUND;
        if (isOpenByName(s, n)) return HOTSYNC_ERR_DB_OPEN;
        std::string error;
        return codeFor(deleteDatabaseFile(s.dir, n, error));
    });
}

HOTSYNC_API int32_t HotSyncReadRecordByIndex(HotSyncRawRecord *record) {
    return withSession(true, [&](Session &s) {
        if (record == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        OpenHandle *h = handleFor(s, record->dbHandle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        if (h->db->isResource()) {
            const Resource *res = nullptr;
            StoreResult r = h->db->resourceAt(record->recordIndex, res);
            if (r != StoreResult::Ok) return codeFor(r);
            // For a resource, recordId carries the type, as it does in HotSyncWriteResourceRecord.
            // Attributes and category are zeroed so that no values from an earlier call remain.
            record->recordId = res->type;
            record->attributes = 0;
            record->category = 0;
            record->recordSize = uint32_t(res->data.size());
            return copyOut(record, res->data);
        }
        const Record *rec = nullptr;
        StoreResult r = h->db->recordAt(record->recordIndex, rec);
        if (r != StoreResult::Ok) return codeFor(r);
        fillFromRecord(record, *rec);
        return copyOut(record, rec->data);
    });
}

HOTSYNC_API int32_t HotSyncReadNextModifiedRecord(HotSyncRawRecord *record) {
    return withSession(true, [&](Session &s) {
        if (record == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        OpenHandle *h = handleFor(s, record->dbHandle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        const Record *rec = nullptr;
        size_t index = 0;
        // The position in the walk belongs to the OpenDatabase, not to the caller's record, so
        // each handle goes through its modified records on its own. recordIndex is output here,
        // unlike in HotSyncReadRecordByIndex.
        StoreResult r = h->db->nextModified(rec, index);
        if (r != StoreResult::Ok) return codeFor(r);
        fillFromRecord(record, *rec);
        record->recordIndex = uint16_t(index);
        int32_t code = copyOut(record, rec->data);
        // A record that did not fit stays next, for a call with a larger buffer.
        if (code == HOTSYNC_ERR_TOO_BIG) h->db->rewindModified(index);
        return code;
    });
}

HOTSYNC_API int32_t HotSyncWriteRecord(HotSyncRawRecord *record) {
    return withSession(true, [&](Session &s) {
        // A larger category would spill into the attribute bits when the two are joined below.
        if (record == nullptr || record->category > kRecCategoryMask) return HOTSYNC_ERR_BAD_ARGUMENT;
        OpenHandle *h = handleFor(s, record->dbHandle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        if (h->db->isResource()) return HOTSYNC_ERR_WRONG_KIND;
        if (!writable(*h)) return HOTSYNC_ERR_READ_ONLY;
        if (record->recordSize > HOTSYNC_MAX_RECORD_SIZE) return HOTSYNC_ERR_TOO_BIG;
        uint32_t id = record->recordId;
        // Low bits of the caller's attributes are dropped first: attributes 0x45 with category 3
        // give 0x43.
        uint8_t attributes = uint8_t((record->attributes & 0xF0) | record->category);
        StoreResult r = h->db->writeRecord(id, attributes, record->buffer, record->recordSize);
        // The store works on the local id, so the caller's recordId changes only when the write
        // succeeded.
        if (r == StoreResult::Ok) record->recordId = id;
        return codeFor(r);
    });
}

HOTSYNC_API int32_t HotSyncWriteResourceRecord(HotSyncRawRecord *record) {
    return withSession(true, [&](Session &s) {
        if (record == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        OpenHandle *h = handleFor(s, record->dbHandle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        // The mirror image of the check in HotSyncWriteRecord: each write call accepts one kind of
        // database and answers HOTSYNC_ERR_WRONG_KIND for the other.
        if (!h->db->isResource()) return HOTSYNC_ERR_WRONG_KIND;
        if (!writable(*h)) return HOTSYNC_ERR_READ_ONLY;
        if (record->recordSize > HOTSYNC_MAX_RECORD_SIZE) return HOTSYNC_ERR_TOO_BIG;
        return codeFor(h->db->writeResource(record->recordId, record->recordIndex, record->buffer,
                                            record->recordSize));
    });
}

HOTSYNC_API int32_t HotSyncDeleteRecord(HotSyncRawRecord *record) {
    return withSession(true, [&](Session &s) {
        if (record == nullptr) return HOTSYNC_ERR_BAD_ARGUMENT;
        OpenHandle *h = handleFor(s, record->dbHandle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        if (h->db->isResource()) return HOTSYNC_ERR_WRONG_KIND;
        if (!writable(*h)) return HOTSYNC_ERR_READ_ONLY;
        // The record is found by its recordId; recordIndex plays no part.
        return codeFor(h->db->deleteRecord(record->recordId));
    });
}

HOTSYNC_API int32_t HotSyncPurgeDeletedRecords(uint8_t handle) {
    return withSession(true, [&](Session &s) {
        OpenHandle *h = handleFor(s, handle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        // Purging changes the database just as a write does, so it needs the same permission. The
        // result is written back when the handle is closed.
        if (!writable(*h)) return HOTSYNC_ERR_READ_ONLY;
        return codeFor(h->db->purgeDeleted());
    });
}

HOTSYNC_API int32_t HotSyncResetModifiedFlags(uint8_t handle) {
    return withSession(true, [&](Session &s) {
        OpenHandle *h = handleFor(s, handle);
        if (h == nullptr) return HOTSYNC_ERR_BAD_HANDLE;
        // Clearing the flags is a change as well: a conduit that opened the database without
        // HOTSYNC_MODE_WRITE can walk the modified records but cannot mark them as synced.
        if (!writable(*h)) return HOTSYNC_ERR_READ_ONLY;
        return codeFor(h->db->resetModified());
    });
}

}  // extern "C"
