// Fuzz target for the Palm database file reader of the handheld store:
// any bytes are refused cleanly or read into a database whose file form
// reads back to the same file form, and whose dump can be made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "handheld/PalmDatabase.h"

using namespace corvane::handheld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Database db;
    std::string error;
    if (!parseDatabase(data, size, db, error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    // The filler the writer adds may push a file at the size limit over it.
    if (serializedSize(db) > kMaxFileSize) return 0;
    std::vector<uint8_t> bytes = serializeDatabase(db);
    if (bytes.size() != serializedSize(db)) std::abort();
    Database again;
    if (!parseDatabase(bytes.data(), bytes.size(), again, error)) std::abort();
    if (serializeDatabase(again) != bytes) std::abort();
    (void)dumpDatabase(again);
    return 0;
}
