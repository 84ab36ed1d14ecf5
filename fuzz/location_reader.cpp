/*
** Fuzz target: the location (proxy settings) file.
**
** Any input must read without fault, and what was read must write and
** read back to the same record.
*/
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGLocationConfig.h"

#include "private_key_file.h"

#include <cstring>

// Reads a location record, writes a copy of it and reads that output again, trapping when the two
// records differ in the compared fields. Texts match here when both are null or both hold equal
// characters; null and an empty text differ.
static bool same(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    AGBufferReader reader;
    AGBufferReaderInit(&reader, data, int32_t(size));
    AGLocationConfig *config = AGLocationConfigNewAndReadData(&reader.reader);
    if (!config)
        return 0;

    AGLocationConfig copy = {};
    // Writing from the copy while comparing against the original means a compared field lost by
    // AGLocationConfigCopy also traps.
    AGLocationConfigCopy(&copy, config);
    AGBufferWriter *writer = AGBufferWriterNew(64);
    AGLocationConfigWriteData(&copy, &writer->writer);
    AGBufferReader again;
    // This reader works on the writer's own buffer, so the writer is freed only after the
    // comparison.
    AGBufferReaderInit(&again, writer->data, writer->size);
    AGLocationConfig *reread = AGLocationConfigNewAndReadData(&again.reader);
    if (again.reader.errorState != 0 || AGBufferReaderRemaining(&again) != 0 ||
        AGArrayCount(config->proxyExceptions) != AGArrayCount(reread->proxyExceptions) ||
        !same(config->httpProxyHost, reread->httpProxyHost) ||
        !same(config->proxyPassword, reread->proxyPassword) ||
        !same(config->autoConfigUrl, reread->autoConfigUrl) ||
        config->httpProxyPort != reread->httpProxyPort ||
        config->source != reread->source)
        __builtin_trap();

    AGLocationConfigFree(reread);
    AGBufferWriterFree(writer);
    // The copy lives on the stack, so its contents are finalized, while the heap records are freed
    // whole.
    AGLocationConfigFinalize(&copy);
    AGLocationConfigFree(config);
    return 0;
}
