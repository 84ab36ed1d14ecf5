/*
** Fuzz target: the server list file (a user configuration with its
** server records, database configurations and saved passwords).
**
** Any input must read without fault; what was read must write and read
** back to the same lists; the merge and enumeration must cope with
** whatever the damaged input produced.
*/
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGUserConfig.h"

#include "private_key_file.h"

static int32_t listCount(const AGArray *a) { return AGArrayCount(a); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    AGBufferReader reader;
    AGBufferReaderInit(&reader, data, int32_t(size));
    AGUserConfig *config = AGUserConfigNewAndReadData(&reader.reader);
    if (!config)
        return 0;

    AGBufferWriter *writer = AGBufferWriterNew(256);
    AGUserConfigWriteData(config, &writer->writer);
    AGBufferReader again;
    AGBufferReaderInit(&again, writer->data, writer->size);
    AGUserConfig *reread = AGUserConfigNewAndReadData(&again.reader);
    if (writer->writer.errorState != 0 || again.reader.errorState != 0 ||
        AGBufferReaderRemaining(&again) != 0 ||
        listCount(config->deviceServers) != listCount(reread->deviceServers) ||
        listCount(config->desktopServers) != listCount(reread->desktopServers) ||
        listCount(config->desktopDeletedServers) !=
            listCount(reread->desktopDeletedServers) ||
        config->nextUID != reread->nextUID)
        __builtin_trap();
    for (int32_t i = 0; i < AGUserConfigCount(config); ++i) {
        const AGServerConfig *a = AGUserConfigGetServerByIndex(config, i);
        const AGServerConfig *b = AGUserConfigGetServerByIndex(reread, i);
        if (AGArrayCount(a->dbConfigs) != AGArrayCount(b->dbConfigs) ||
            a->cookieLength != b->cookieLength || a->uid != b->uid)
            __builtin_trap();
    }

    AGUserConfig *merged = AGUserConfigSynchronize(config, reread, config);
    AGUserConfigResetCookies(merged);
    AGUserConfigEnumerateState *state = nullptr;
    while (AGUserConfigEnumerate(config, &state)) {
    }

    AGUserConfigFree(merged);
    AGUserConfigFree(reread);
    AGBufferWriterFree(writer);
    AGUserConfigFree(config);
    return 0;
}
