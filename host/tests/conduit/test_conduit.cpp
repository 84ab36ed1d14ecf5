/*
** A conduit for the host's tests. It answers the five entry points, writes
** every call it receives to the trace file $HOTSYNC_TEST_TRACE (one line
** each, so a test sees the host's call order), and in OpenConduit does what
** $HOTSYNC_TEST_MODE asks:
**
**   exercise (default)  every sync-interface call, checking results and
**                       the host records at their byte offsets; failed
**                       checks are logged and make the result 0x4001
**   crash               writes records into "CrashDB", then crashes
**   fail                logs a message and returns 0x4001
**   hang                never returns
**
** A copy of the library under another file name is a second conduit,
** "HostTest2", which takes its mode from $HOTSYNC_TEST_MODE2 instead.
**
** OpenConduit also traces which of the two processes, the host (its
** parent) and its own, have Qt's widgets loaded ("qt host=no child=yes").
**
** ConfigureConduit sets action and duration from $HOTSYNC_TEST_CONFIGURE
** ("ACTION DURATION"); without it the record is left alone (Cancel).
** Records are built as byte arrays at the documented offsets, not through
** the header's structures, so a layout fault in the host shows.
*/
#include <csignal>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "hotsync/Conduit.h"
#include "hotsync/HotSyncLog.h"
#include "hotsync/SyncInterface.h"

namespace {

// The file is opened, appended to and closed for each line, so a line is on disk before a crash or
// a hang can lose it, and both conduits can share one trace. With the variable unset or empty, or
// the file not writable, the line is dropped without changing what the caller returns.
void trace(const std::string &line) {
    const char *path = std::getenv("HOTSYNC_TEST_TRACE");
    if (path == nullptr || *path == '\0') return;
    FILE *f = std::fopen(path, "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

// dladdr looks up which shared object holds this function's own address, so each copy of the
// library sees its own file name. A path such as "/tmp/x/second_conduit.so" lacks the usual
// library name and gives true; a failed lookup counts as the first conduit.
bool isSecond() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void *>(&isSecond), &info) == 0 || info.dli_fname == nullptr) return false;
    return std::strstr(info.dli_fname, "libhotsync_test_conduit") == nullptr;
}

std::string conduitName() { return isSecond() ? "HostTest2" : "HostTest"; }

// Both copies live under one environment, so each needs its own variable: a test can crash the
// first and let the second run normally. A word other than crash, fail or hang ends in exercise()
// too, because OpenConduit compares with just those three.
std::string mode() {
    const char *m = std::getenv(isSecond() ? "HOTSYNC_TEST_MODE2" : "HOTSYNC_TEST_MODE");
    return m != nullptr ? m : "exercise";
}

// The fields lie at odd offsets, so they are copied out with memcpy: dereferencing a cast pointer
// there would be a misaligned access. at<uint32_t>(bytes, 1), for example, takes bytes 1 to 4 in
// the machine's own byte order.
template <typename T> T at(const uint8_t *p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
// Callers name T explicitly because it fixes how many bytes are overwritten. A wrong width would
// run into the next field: the 16-bit index at 5 must stop before the attributes at 7.
template <typename T> void put(uint8_t *p, size_t offset, T v) { std::memcpy(p + offset, &v, sizeof v); }

// With 8-byte pointers this is 36 bytes: the buffer pointer at 20 ends at 28, and the 8 bytes
// behind it stay zero.
constexpr size_t kRawSize = 24 + sizeof(void *) + 4;

// Raw record at its offsets: 0 handle, 1 id, 5 index, 7 attributes,
// 8 category, 10 conduit id, 14 size, 18 buffer size, 20 buffer.
struct Raw {
    uint8_t bytes[kRawSize] = {};
    // This is the same memory, not a copy, so whatever a call writes back is what id(), index(),
    // attributes() and size() read afterwards.
    HotSyncRawRecord *rec() { return reinterpret_cast<HotSyncRawRecord *>(bytes); }
    // Clears the whole record first, so results of an earlier call cannot leak into the next one;
    // that is why the tests set it again before each call. Writes pass the length in size and 0 as
    // bufferSize, reads the other way round. Only the pointer is stored, so data has to stay alive
    // until the call returns.
    void set(uint8_t handle, uint32_t id, uint16_t index, uint8_t attributes, const void *data, uint32_t size,
             uint16_t bufferSize) {
        std::memset(bytes, 0, sizeof bytes);
        bytes[0] = handle;
        put<uint32_t>(bytes, 1, id);
        put<uint16_t>(bytes, 5, index);
        bytes[7] = attributes;
        put<uint32_t>(bytes, 14, size);
        put<uint16_t>(bytes, 18, bufferSize);
        put<const void *>(bytes, 20, data);
    }
    uint32_t id() const { return at<uint32_t>(bytes, 1); }
    uint16_t index() const { return at<uint16_t>(bytes, 5); }
    uint8_t attributes() const { return bytes[7]; }
    uint32_t size() const { return at<uint32_t>(bytes, 14); }
};

// Counts failures instead of stopping, so one run reports every check that went wrong; exercise()
// turns the count into the conduit's result at the end.
struct Checker {
    int failures = 0;
    void expect(bool ok, const std::string &what) {
        if (ok) return;
        ++failures;
        HotSyncLogAddEntry(("check failed: " + what).c_str(), HOTSYNC_LOG_MESSAGE, 0);
        // The command line tests search the trace for this "FAIL" to see that a check went wrong
        // inside the conduit.
        trace("FAIL " + what);
    }
    void code(int32_t got, int32_t want, const std::string &what) {
        // The longest text, with two eight-digit codes, is 34 characters and the terminator, so 64
        // bytes hold it. The casts to unsigned print a negative code as its bit pattern.
        char buf[64];
        std::snprintf(buf, sizeof buf, " (got 0x%X, want 0x%X)", unsigned(got), unsigned(want));
        expect(got == want, what + buf);
    }
};

// The record starts as zeros, so a first byte that is still 0 after the call means no handle was
// given. The handle is returned even when a check failed, and the caller goes on with it.
uint8_t createDatabase(Checker &c, const char *name, uint32_t creator, uint32_t type, uint32_t flags) {
    // Create-database record: 0 handle, 1 creator, 5 flags, 9 card,
    // 10 name[32], 42 type, 46 version, 48 reserved.
    uint8_t cr[52] = {};
    put<uint32_t>(cr, 1, creator);
    put<uint32_t>(cr, 5, flags);
    // At most 31 of the 32 name bytes are filled, so the zero at offset 41 stays as terminator and
    // the type at 42 is not touched.
    std::strncpy(reinterpret_cast<char *>(cr + 10), name, 31);
    put<uint32_t>(cr, 42, type);
    c.code(HotSyncCreateDatabase(reinterpret_cast<HotSyncCreateDatabaseRecord *>(cr)), HOTSYNC_OK,
           std::string("create ") + name);
    c.expect(cr[0] != 0, std::string("create gives a handle for ") + name);
    return cr[0];
}

// An id of 0 asks for a new record, another id replaces that record. The id is read back from the
// record after the call, which is how callers learn a new one. The size leaves out the string's
// terminator.
uint32_t writeText(Checker &c, uint8_t db, uint32_t id, uint8_t attributes, const std::string &text) {
    Raw raw;
    raw.set(db, id, 0, attributes, text.data(), uint32_t(text.size()), 0);
    c.code(HotSyncWriteRecord(raw.rec()), HOTSYNC_OK, "write record \"" + text + "\"");
    return raw.id();
}

// Returns a copy of the contents, so the shared static buffer can be reused by the next call. A
// failed read gives an empty string, just as an empty record would; the caller tells them apart by
// result. raw is left filled so that the id can be checked as well.
std::string readIndex(Checker &c, uint8_t db, uint16_t index, int32_t &result, Raw &raw) {
    static uint8_t buffer[65535];
    raw.set(db, 0, index, 0, buffer, 0, 65535);
    result = HotSyncReadRecordByIndex(raw.rec());
    return result == HOTSYNC_OK ? std::string(reinterpret_cast<char *>(buffer), raw.size()) : std::string();
}

// The steps build on each other: record positions checked later depend on what was written,
// deleted and purged before, so a step cannot be moved or added alone. HostTestDB is left behind
// with three records, which the command line test then reads from its file; HostTestRes is deleted
// again.
int32_t exercise(HotSyncProperties *properties) {
    Checker c;
    const uint8_t *props = reinterpret_cast<const uint8_t *>(properties);
    // Sync properties: action at 0, user name at 516.
    trace("properties action=" + std::to_string(at<int32_t>(props, 0)) +
          " user=" + std::string(reinterpret_cast<const char *>(props + 516)));

    HotSyncLogAddEntry("", HOTSYNC_LOG_STARTED, 0);
    HotSyncConduitHandle conduit = 0;
    Raw raw;
    uint8_t early = 0;
    // This must stay ahead of HotSyncRegisterConduit, since afterwards the refusal for an
    // unregistered conduit could no longer be provoked.
    c.code(HotSyncOpenDatabase("HostTestDB", 0, &early, 0xC0), HOTSYNC_ERR_NOT_REGISTERED,
           "open before registering");
    c.code(HotSyncRegisterConduit(&conduit), HOTSYNC_OK, "register");
    c.expect(conduit != 0, "register gives a handle");

    // System information: ROM version at 0, buffer size at 9, buffer at 10.
    char product[127] = {};
    uint8_t sys[10 + sizeof(void *) + 4] = {};
    // The capacity field is a single byte, which the 127 bytes of product fit.
    sys[9] = sizeof product;
    put<char *>(sys, 10, product);
    c.code(HotSyncReadSystemInfo(reinterpret_cast<HotSyncSystemInfo *>(sys)), HOTSYNC_OK, "system info");
    char rom[16];
    std::snprintf(rom, sizeof rom, "0x%08X", at<uint32_t>(sys, 0));
    // The product text is cut by the length in byte 8, not by a terminator. The ROM version is
    // traced as eight hex digits, so 4.1 appears as 0x04010000.
    trace(std::string("rom=") + rom + " product=" + std::string(product, sys[8]));

    // Card information: card number at 0, free storage at 15.
    uint8_t card[85] = {};
    c.code(HotSyncReadSingleCardInfo(reinterpret_cast<HotSyncCardInfo *>(card)), HOTSYNC_OK, "card info");
    trace("free=" + std::to_string(at<uint32_t>(card, 15)));
    // Only the card number changes; the rest still holds the first answer.
    card[0] = 1;
    c.code(HotSyncReadSingleCardInfo(reinterpret_cast<HotSyncCardInfo *>(card)), HOTSYNC_ERR_NOT_FOUND,
           "card 1 does not exist");

    // A record database from nothing (a previous run's is deleted first).
    HotSyncDeleteDatabase("HostTestDB", 0);
    uint8_t db = 0;
    // The delete before this is not checked, because a first run has nothing to delete. This
    // failing open shows that the database is gone in either case.
    c.code(HotSyncOpenDatabase("HostTestDB", 0, &db, 0xC0), HOTSYNC_ERR_NOT_FOUND, "open missing database");
    db = createDatabase(c, "HostTestDB", 0x43525654 /* CRVT */, 0x44415441 /* DATA */, 0);
    uint32_t a = writeText(c, db, 0, 0, "alpha");
    uint32_t b = writeText(c, db, 0, 0, "beta");
    uint32_t g = writeText(c, db, 0, 0, "gamma");
    c.expect(a != 0 && b != 0 && g != 0 && a != b && b != g && a != g, "new records get distinct ids");
    // A Palm database file stores a record's id in three bytes, so a larger one would not survive
    // being saved.
    c.expect(a <= 0xFFFFFF && b <= 0xFFFFFF && g <= 0xFFFFFF, "ids fit in 24 bits");
    c.expect(writeText(c, db, b, 0, "BETA") == b, "replacing keeps the id");
    raw.set(db, g, 0, 0, nullptr, 0, 0);
    c.code(HotSyncDeleteRecord(raw.rec()), HOTSYNC_OK, "delete record");
    // The record is filled in afresh because the first call may have changed it; the id is the
    // same, so the second delete has nothing left to find.
    raw.set(db, g, 0, 0, nullptr, 0, 0);
    c.code(HotSyncDeleteRecord(raw.rec()), HOTSYNC_ERR_NOT_FOUND, "delete it again");
    c.code(HotSyncCloseDatabase(db), HOTSYNC_OK, "close");
    c.code(HotSyncCloseDatabase(db), HOTSYNC_ERR_BAD_HANDLE, "close twice");

    c.code(HotSyncOpenDatabase("HostTestDB", 0, &db, 0xC0), HOTSYNC_OK, "reopen");
    int32_t r;
    // The && matters here: readIndex() fills raw before raw.id() is read. With gamma deleted,
    // alpha and BETA hold indexes 0 and 1.
    c.expect(readIndex(c, db, 0, r, raw) == "alpha" && raw.id() == a, "index 0 is alpha");
    c.expect(readIndex(c, db, 1, r, raw) == "BETA" && raw.id() == b, "index 1 is the replaced beta");
    readIndex(c, db, 2, r, raw);
    c.code(r, HOTSYNC_ERR_NOT_FOUND, "index 2 is past the end");
    raw.set(db, 0, 0, 0, nullptr, 0, 0);
    c.code(HotSyncReadNextModifiedRecord(raw.rec()), HOTSYNC_ERR_NOT_FOUND, "records written clean are not modified");

    // Modified records: a dirty one and one marked deleted.
    uint32_t d = writeText(c, db, 0, HOTSYNC_RECORD_DIRTY, "dirty");
    // The new records follow alpha and BETA, so "dirty" gets index 2 and "deleted" index 3.
    uint32_t x = writeText(c, db, 0, HOTSYNC_RECORD_DELETED, "deleted");
    static uint8_t buffer[64];
    // Two bytes cannot hold the five of "dirty". The next read expects that same record again, so
    // a read refused for its buffer must not move on to the following record.
    raw.set(db, 0, 0, 0, buffer, 0, 2);
    c.code(HotSyncReadNextModifiedRecord(raw.rec()), HOTSYNC_ERR_TOO_BIG, "modified record in a small buffer");
    raw.set(db, 0, 0, 0, buffer, 0, sizeof buffer);
    c.code(HotSyncReadNextModifiedRecord(raw.rec()), HOTSYNC_OK, "first modified");
    c.expect(raw.id() == d && (raw.attributes() & HOTSYNC_RECORD_DIRTY) && raw.index() == 2, "first modified is the dirty one");
    raw.set(db, 0, 0, 0, buffer, 0, sizeof buffer);
    c.code(HotSyncReadNextModifiedRecord(raw.rec()), HOTSYNC_OK, "second modified");
    c.expect(raw.id() == x && (raw.attributes() & HOTSYNC_RECORD_DELETED), "second modified is the deleted one");
    raw.set(db, 0, 0, 0, buffer, 0, sizeof buffer);
    c.code(HotSyncReadNextModifiedRecord(raw.rec()), HOTSYNC_ERR_NOT_FOUND, "no third modified");
    raw.set(db, 0, 0, 0, buffer, 0, 2);
    c.code(HotSyncReadRecordByIndex(raw.rec()), HOTSYNC_ERR_TOO_BIG, "small buffer");
    c.expect(raw.size() == 5, "small buffer still reports the size");

    // The purge takes out "deleted" and the reset clears the mark on "dirty", so the search for
    // modified records finds nothing, while "dirty" itself is still at index 2 and index 3 is past
    // the end.
    c.code(HotSyncPurgeDeletedRecords(db), HOTSYNC_OK, "purge deleted");
    c.code(HotSyncResetModifiedFlags(db), HOTSYNC_OK, "reset modified");
    raw.set(db, 0, 0, 0, buffer, 0, sizeof buffer);
    c.code(HotSyncReadNextModifiedRecord(raw.rec()), HOTSYNC_ERR_NOT_FOUND, "nothing modified after clearing");
    c.expect(readIndex(c, db, 2, r, raw) == "dirty", "the dirty record stays");
    readIndex(c, db, 3, r, raw);
    c.code(r, HOTSYNC_ERR_NOT_FOUND, "the deleted record is gone");
    // db is still open at this point, which is the condition under test; after the close below the
    // delete would be allowed.
    c.code(HotSyncDeleteDatabase("HostTestDB", 0), HOTSYNC_ERR_DB_OPEN, "delete an open database");
    raw.set(db, 0, 7, 0, "x", 1, 0);
    c.code(HotSyncWriteResourceRecord(raw.rec()), HOTSYNC_ERR_WRONG_KIND, "resource write to a record database");
    c.code(HotSyncCloseDatabase(db), HOTSYNC_OK, "close again");

    // A resource database.
    uint8_t res = createDatabase(c, "HostTestRes", 0x43525654, 0x52535243 /* RSRC */, HOTSYNC_DB_RESOURCE);
    // For a resource the id field carries the type and the index field the resource's own number,
    // here tSTR 1000. Writing the same pair again has to replace the first, so index 1 is later
    // expected to be missing.
    raw.set(res, 0x74535452 /* tSTR */, 1000, 0, "old", 3, 0);
    c.code(HotSyncWriteResourceRecord(raw.rec()), HOTSYNC_OK, "write resource");
    raw.set(res, 0x74535452, 1000, 0, "resource", 8, 0);
    c.code(HotSyncWriteResourceRecord(raw.rec()), HOTSYNC_OK, "replace resource");
    raw.set(res, 0, 0, 0, "rec", 3, 0);
    c.code(HotSyncWriteRecord(raw.rec()), HOTSYNC_ERR_WRONG_KIND, "record write to a resource database");
    c.code(HotSyncCloseDatabase(res), HOTSYNC_OK, "close resource database");
    c.code(HotSyncOpenDatabase("HostTestRes", 0, &res, 0xC0), HOTSYNC_OK, "reopen resource database");
    c.expect(readIndex(c, res, 0, r, raw) == "resource" && raw.id() == 0x74535452, "resource read back");
    readIndex(c, res, 1, r, raw);
    c.code(r, HOTSYNC_ERR_NOT_FOUND, "one resource only");
    c.code(HotSyncCloseDatabase(res), HOTSYNC_OK, "close resource database again");
    c.code(HotSyncDeleteDatabase("HostTestRes", 0), HOTSYNC_OK, "delete database");
    c.code(HotSyncDeleteDatabase("HostTestRes", 0), HOTSYNC_ERR_NOT_FOUND, "delete it again");
    c.code(HotSyncOpenDatabase("HostTestRes", 0, &res, 0xC0), HOTSYNC_ERR_NOT_FOUND, "deleted database is gone");
    c.code(HotSyncOpenDatabase("../escape", 0, &res, 0xC0), HOTSYNC_ERR_NOT_FOUND, "a name with a slash stays inside");

    c.code(HotSyncUnregisterConduit(conduit), HOTSYNC_OK, "unregister");
    // Written after the last check, so that the count includes unregistering.
    trace("checks failed=" + std::to_string(c.failures));
    if (c.failures != 0) {
        HotSyncLogAddEntry(conduitName().c_str(), HOTSYNC_LOG_FAILED, 0);
        return HOTSYNC_CONDUIT_FAILED;
    }
    HotSyncLogAddEntry(conduitName().c_str(), HOTSYNC_LOG_OK, 0);
    return HOTSYNC_CONDUIT_OK;
}

// Registers, writes 100 records and dies without closing the database or unregistering. The log
// entries come first, so a test can see that they outlive the crash.
int32_t crash() {
    HotSyncLogAddEntry("", HOTSYNC_LOG_STARTED, 0);
    HotSyncLogAddEntry("about to crash", HOTSYNC_LOG_MESSAGE, 0);
    HotSyncConduitHandle conduit = 0;
    HotSyncRegisterConduit(&conduit);
    uint8_t db = 0;
    // CrashDB is opened, never created: a test that wants lost writes has to make it beforehand,
    // otherwise the conduit just crashes.
    if (HotSyncOpenDatabase("CrashDB", 0, &db, 0xC0) == HOTSYNC_OK) {
        for (int i = 0; i < 100; ++i) {
            Raw raw;
            raw.set(db, 0, 0, 0, "lost", 4, 0);
            HotSyncWriteRecord(raw.rec());
        }
    }
    trace("crashing");
    // The abort behind this ends the process should the raised signal be ignored or handled, so
    // the function never returns.
    std::raise(SIGSEGV);
    std::abort();
}

}  // namespace

extern "C" {

HOTSYNC_CONDUIT_EXPORT int32_t GetConduitName(char *buffer, uint16_t size) {
    trace("GetConduitName");
    if (buffer == nullptr || size == 0) return 0;
    // snprintf cuts a long name to fit and still terminates it: "HostTest" needs 9 bytes, and with
    // a size of 5 the host would get "Host".
    std::snprintf(buffer, size, "%s", conduitName().c_str());
    return 0;
}

HOTSYNC_CONDUIT_EXPORT uint32_t GetConduitVersion(void) {
    trace("GetConduitVersion");
    return 0x0201;
}

// The output pointer and its size are checked before the kind, so even an unknown kind is first
// refused for a missing output. The kind is traced before any refusal, which lets a test see the
// order of the host's questions.
HOTSYNC_CONDUIT_EXPORT int32_t GetConduitInfo(int32_t kind, void *input, void *output, uint32_t *outputSize) {
    trace("GetConduitInfo " + std::to_string(kind));
    if (output == nullptr) return HOTSYNC_INFO_ERR_NO_OUTPUT;
    if (outputSize == nullptr) return HOTSYNC_INFO_ERR_NO_SIZE;
    switch (kind) {
    case HOTSYNC_INFO_HOST: {
        if (input == nullptr) return HOTSYNC_INFO_ERR_NO_INPUT;
        const uint8_t *in = static_cast<const uint8_t *>(input);
        if (at<uint32_t>(in, 0) != 1 || at<uint32_t>(in, 4) != 80) return HOTSYNC_INFO_ERR_BAD_INPUT;
        trace("host=" + std::string(reinterpret_cast<const char *>(in + 12)));
        return 0;
    }
    case HOTSYNC_INFO_TOOLKIT_VERSION:
        // The answer is written as four bytes, so any other size is refused before output is
        // touched.
        if (*outputSize != 4) return HOTSYNC_INFO_ERR_SIZE;
        put<uint32_t>(static_cast<uint8_t *>(output), 0, 0x500);
        return 0;
    case HOTSYNC_INFO_DEFAULT_ACTION: {
        if (*outputSize != 4) return HOTSYNC_INFO_ERR_SIZE;
        const char *def = std::getenv("HOTSYNC_TEST_DEFAULT_ACTION");
        put<uint32_t>(static_cast<uint8_t *>(output), 0, def != nullptr ? uint32_t(std::atoi(def)) : 0);
        return 0;
    }
    default:
        return HOTSYNC_INFO_ERR_UNKNOWN_KIND;
    }
}

// The trace lines come before any decision, so they appear whichever mode follows. Do-nothing is
// tested before the mode: a conduit set to crash or hang still returns normally when its action is
// to do nothing.
HOTSYNC_CONDUIT_EXPORT int32_t OpenConduit(HotSyncProgressFunction progress, HotSyncProperties *properties) {
    trace("OpenConduit");
    // The maps file in /proc lists the libraries a process has mapped. Copying through rdbuf()
    // leaves the state of in alone, so !in afterwards means the file could not be opened, and the
    // answer is "unknown" instead of a false "no".
    auto qtIn = [](const std::string &maps) {
        std::ifstream in(maps);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return std::string("unknown");
        return std::string(text.str().find("/libQt6Widgets.so") != std::string::npos ? "yes" : "no");
    };
    trace("qt host=" + qtIn("/proc/" + std::to_string(::getppid()) + "/maps") + " child=" + qtIn("/proc/self/maps"));
    {
        std::ifstream comm("/proc/self/comm"), cmdline("/proc/self/cmdline");
        // A forked child keeps its parent's command line, so the word searched for appears only
        // after a re-execution. The arguments are separated by zero bytes, which the string search
        // passes over. The extra parentheses stop the line from being parsed as a function
        // declaration.
        std::string name, words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::getline(comm, name);
        trace("process " + name + (words.find("__conduit-call") != std::string::npos ? " re-executed" : ""));
    }
    // A stream the conduit never closes, as some do: the child flushes it
    // as it ends.
    if (const char *path = std::getenv("HOTSYNC_TEST_TRACE"); path != nullptr && *path != '\0') {
        // The text stays in the stream's buffer until the process exits in the normal way; ending
        // it with _exit() would lose the line. Append mode makes each run add one.
        static FILE *left = std::fopen((std::string(path) + ".stream").c_str(), "a");
        if (left != nullptr) std::fputs("left open\n", left);
    }
    if (properties == nullptr) return HOTSYNC_CONDUIT_FAILED;
    const uint8_t *props = reinterpret_cast<const uint8_t *>(properties);
    if (at<int32_t>(props, 0) == HOTSYNC_ACTION_DO_NOTHING) {
        trace("action do-nothing");
        return HOTSYNC_CONDUIT_OK;
    }
    std::string m = mode();
    if (m == "crash") return crash();
    if (m == "fail") {
        HotSyncLogAddEntry("HostTest could not reach its server", HOTSYNC_LOG_MESSAGE, 0);
        HotSyncLogAddEntry("HostTest", HOTSYNC_LOG_FAILED, 0);
        return HOTSYNC_CONDUIT_FAILED;
    }
    if (m == "hang") {
        // pause() returns after a handled signal, so it takes the loop to hang for good.
        for (;;) ::pause();
    }
    return exercise(properties);
}

// The values are traced before they are changed, so the trace shows what the host offered.
HOTSYNC_CONDUIT_EXPORT int32_t ConfigureConduit(HotSyncConduitPreferences *preferences) {
    uint8_t *prefs = reinterpret_cast<uint8_t *>(preferences);
    // Preferences: duration at 516, action at 520.
    trace("ConfigureConduit action=" + std::to_string(at<int32_t>(prefs, 520)) +
          " duration=" + std::to_string(at<int32_t>(prefs, 516)) +
          " user=" + std::string(reinterpret_cast<const char *>(prefs + 4)));
    const char *choice = std::getenv("HOTSYNC_TEST_CONFIGURE");
    int action = 0, duration = 0;
    // Both numbers are needed: "6 2" sets action 6 and duration 2, while "6" alone leaves the
    // record as it came. Parsing into locals keeps a half-read choice out of the record.
    if (choice != nullptr && std::sscanf(choice, "%d %d", &action, &duration) == 2) {
        put<int32_t>(prefs, 520, action);
        put<int32_t>(prefs, 516, duration);
    }
    return 0;
}

}  // extern "C"
