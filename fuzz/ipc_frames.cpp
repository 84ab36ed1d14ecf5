// Fuzz target: arbitrary bytes as what a local IPC peer sends. The first
// byte picks the size of the pieces the bytes arrive in. The reader must
// stay in bounds, take no bytes once failed, and deliver only messages
// whose encoding is exactly the frame they came from (the format has one
// form per message).
#include "ipc/IpcFrame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = data[0] % 64 + 1;
    data++;
    size--;

    auto reader = std::make_unique<IpcFrameReader>();
    auto message = std::make_unique<IpcMessage>();
    auto again = std::make_unique<IpcMessage>();
    auto twin = std::make_unique<IpcFrameReader>();
    uint8_t frame[IPC_FRAME_HEADER + IPC_FRAME_MAX];
    IpcFrameReaderInit(reader.get());

    size_t fed = 0;      // bytes taken by the reader
    size_t consumed = 0; // bytes of the frames delivered
    bool failed = false;
    while (!failed) {
        int32_t r = IpcFrameReaderNext(reader.get(), message.get());
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 1) {
            if (message->firstLength != strlen(message->first) ||
                message->secondLength != strlen(message->second))
                abort();
            int32_t n = IpcFrameEncode(message.get(), frame, sizeof frame);
            if (n < IPC_FRAME_HEADER || consumed + n > fed || memcmp(frame, data + consumed, n) != 0)
                abort();
            consumed += n;
            IpcFrameReaderInit(twin.get());
            if (IpcFrameReaderFeed(twin.get(), frame, n) != static_cast<size_t>(n) ||
                IpcFrameReaderNext(twin.get(), again.get()) != 1 || again->type != message->type ||
                again->status != message->status || strcmp(again->first, message->first) != 0 ||
                strcmp(again->second, message->second) != 0)
                abort();
            continue;
        }
        if (fed == size)
            break;
        size_t chunk = size - fed < piece ? size - fed : piece;
        size_t taken = IpcFrameReaderFeed(reader.get(), data + fed, chunk);
        if (taken == 0)
            abort(); // a reader waiting for more must have room for it
        fed += taken;
    }
    if (failed) {
        if (fed < size && IpcFrameReaderFeed(reader.get(), data + fed, size - fed) != 0)
            abort();
        if (IpcFrameReaderNext(reader.get(), message.get()) != -1)
            abort();
    }
    return 0;
}
