/*
** Fuzz target: arbitrary reply streams performed by the command processor.
** The first byte chooses the reader (over memory, or through a read
** function delivering a few bytes per call); the rest is performed command
** after command until the stream ends, fails or finishes. Callbacks read
** every byte they are handed, so a block that lies about its size shows.
*/
#include "mal/AGBufferReader.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGServerConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Feeds a byte stream to one AGCommandProcessor and reads back whatever it reports. The entry
// function takes the selector byte off the input, installs the handlers, then performs commands
// through a single AGReader pointer that hides which of the two sources is in use. Names and
// blocks return through the handlers, which sum them into the shared counter g_sink. The handlers
// all answer STEP_CONTINUE, so a run ends by the processor's own result or by the iteration cap.
uint32_t touch(const void *data, int32_t length)
{
    uint32_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (int32_t i = 0; p != nullptr && i < length; ++i)
        sum += p[i];
    return sum;
}

// A null text counts as zero; for others strlen already walks to the terminator, so a missing one
// shows before touch runs.
uint32_t touchText(const char *text) { return text ? touch(text, static_cast<int32_t>(strlen(text))) : 0; }

uint32_t g_sink; /* keeps the reads from being optimised away */

// Relaxed order is enough, since no other data is published through the counter; the sum may wrap.
void sink(uint32_t v) { __atomic_fetch_add(&g_sink, v, __ATOMIC_RELAXED); }

int32_t onTask(void *, int32_t *, const char *name, AGBool) { sink(touchText(name)); return STEP_CONTINUE; }
int32_t onItem(void *, int32_t *, int32_t, int32_t, const char *name) { sink(touchText(name)); return STEP_CONTINUE; }
int32_t onName(void *, int32_t *, const char *name) { sink(touchText(name)); return STEP_CONTINUE; }
int32_t onPlain(void *, int32_t *) { return STEP_CONTINUE; }
int32_t onGoodbye(void *, int32_t *, int32_t, int32_t, const char *msg) { sink(touchText(msg)); return STEP_CONTINUE; }
int32_t onRecord(void *, int32_t *, int32_t *newId, int32_t id, int32_t, int32_t len, const uint8_t *data,
                 int32_t plen, const uint8_t *pdata)
{
    *newId = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);  // wraps at 0x7FFFFFFF, no overflow
    // Each block goes with its own length, and a null one adds nothing.
    sink(touch(data, len) + touch(pdata, plen));
    return STEP_CONTINUE;
}
int32_t onExpansion(void *, int32_t *, int32_t, int32_t len, const uint8_t *data) { sink(touch(data, len)); return STEP_CONTINUE; }
int32_t onResource(void *, int32_t *, int32_t, int32_t len, const uint8_t *data) { sink(touch(data, len)); return STEP_CONTINUE; }
int32_t onChange(void *, int32_t *, AGBool, int32_t, const char *host, uint16_t, const char *user, int32_t len,
                 const uint8_t *pw, AGBool)
{
    sink(touchText(host) + touchText(user) + touch(pw, len));
    return STEP_CONTINUE;
}

// pos stays at or below size, which keeps size - pos from wrapping in readSome.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

// Returns the smallest of 3, the bytes left and length: with 8 bytes left and large requests it
// gives 3, 3, 2, then 0 at the end.
int32_t readSome(void *ctx, void *dst, int32_t length)
{
    auto *s = static_cast<Source *>(ctx);
    size_t n = s->size - s->pos;
    if (n > 3)
        n = 3;
    if (n > static_cast<size_t>(length))
        n = static_cast<size_t>(length);
    memcpy(dst, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // At least the selector byte must exist, and the upper limit of 1 MiB keeps the later cast to
    // int32_t exact.
    if (size < 1 || size > (1u << 20))
        return 0;
    bool viaFunction = data[0] & 1;
    ++data;
    --size;

    AGServerConfig *sc = AGServerConfigNew();
    AGServerConfigChangePassword(sc, "password");
    AGCommandProcessor *cp = AGCommandProcessorNew(sc);
    cp->onTask = onTask;
    cp->onItem = onItem;
    cp->onDeleteDatabase = onName;
    cp->onOpenDatabase = onName;
    cp->onCloseDatabase = onPlain;
    cp->onClearMods = onPlain;
    cp->onGoodbye = onGoodbye;
    cp->onRecord = onRecord;
    cp->onExpansion = onExpansion;
    cp->onExpansionResource = onResource;
    cp->onExpansionChangeServerConfig = onChange;

    AGBufferReader memory;
    AGReader function;
    Source src{data, size, 0};
    AGReader *reader;
    if (viaFunction) {
        AGReaderInit(&function, &src, readSome);
        reader = &function;
    } else {
        AGBufferReaderInit(&memory, data, static_cast<int32_t>(size));
        reader = &memory.reader;
    }
    // The cap bounds the run even if the processor keeps answering STEP_CONTINUE.
    for (int i = 0; i < 100000; ++i) {
        int32_t err = 0;
        int32_t result = AGCPPerformCommand(cp, &err, reader);
        if (result != STEP_CONTINUE)
            break;
    }
    AGCommandProcessorFree(cp);
    AGServerConfigFree(sc);
    return 0;
}
