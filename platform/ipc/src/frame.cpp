/*
** Encoding and incremental decoding of the local conversation frames.
** The reader never trusts a length: the frame length is checked against
** IPC_FRAME_MAX before any byte of the payload is awaited, so a peer
** cannot make the reader wait for or hold more than one bounded frame.
*/
#include "ipc/IpcFrame.h"

#include <cstring>

namespace {

struct Layout {
    int texts;          // counted texts in the payload (0, 1 or 2)
    size_t firstMax;    // bound of the first text
    bool status;        // a status word instead of texts
};

bool layoutOf(int32_t type, Layout *layout) {
    switch (type) {
    case IPC_MSG_INITIATE:
    case IPC_MSG_INITIATE_ACK:
        *layout = {2, IPC_NAME_MAX, false};
        return true;
    case IPC_MSG_EXECUTE:
    case IPC_MSG_HANDOVER:
        *layout = {1, IPC_TEXT_MAX, false};
        return true;
    case IPC_MSG_ACK:
        *layout = {0, 0, true};
        return true;
    case IPC_MSG_INITIATE_REFUSED:
    case IPC_MSG_TERMINATE:
    case IPC_MSG_HANDOVER_ACK:
        *layout = {0, 0, false};
        return true;
    default:
        return false;
    }
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t get16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }

uint32_t get32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads one counted text at *pos of payload[0, end) into out (bound max).
bool takeText(const uint8_t *payload, size_t end, size_t *pos, size_t max, char *out,
              uint16_t *outLength) {
    if (end - *pos < 2)
        return false;
    size_t n = get16(payload + *pos);
    *pos += 2;
    if (n > max || end - *pos < n)
        return false;
    if (memchr(payload + *pos, 0, n))
        return false;
    memcpy(out, payload + *pos, n);
    out[n] = 0;
    *outLength = static_cast<uint16_t>(n);
    *pos += n;
    return true;
}

} // namespace

extern "C" {

int32_t IpcFrameEncode(const IpcMessage *message, uint8_t *out, size_t capacity) {
    Layout layout;
    if (!message || !out || !layoutOf(message->type, &layout))
        return -1;
    const char *texts[2] = {message->first, message->second};
    size_t bounds[2] = {layout.firstMax, IPC_NAME_MAX};
    size_t lengths[2] = {0, 0};
    size_t payload = 1;
    for (int i = 0; i < layout.texts; i++) {
        // The texts are NUL-terminated in their arrays; a missing terminator
        // within the bound makes the message unencodable.
        const void *nul = memchr(texts[i], 0, bounds[i] + 1);
        if (!nul)
            return -1;
        lengths[i] = static_cast<const char *>(nul) - texts[i];
        payload += 2 + lengths[i];
    }
    if (layout.status)
        payload += 2;
    if (payload > IPC_FRAME_MAX || capacity < IPC_FRAME_HEADER + payload)
        return -1;
    out[0] = 0;
    out[1] = 0;
    put16(out + 2, static_cast<uint32_t>(payload));
    uint8_t *p = out + IPC_FRAME_HEADER;
    *p++ = static_cast<uint8_t>(message->type);
    for (int i = 0; i < layout.texts; i++) {
        put16(p, static_cast<uint32_t>(lengths[i]));
        memcpy(p + 2, texts[i], lengths[i]);
        p += 2 + lengths[i];
    }
    if (layout.status) {
        put16(p, message->status);
        p += 2;
    }
    return static_cast<int32_t>(p - out);
}

void IpcFrameReaderInit(IpcFrameReader *reader) {
    reader->have = 0;
    reader->start = 0;
    reader->failed = 0;
}

// Moves the undelivered bytes to the front of the buffer.
static void compact(IpcFrameReader *reader) {
    if (reader->start == 0)
        return;
    memmove(reader->buffer, reader->buffer + reader->start, reader->have - reader->start);
    reader->have -= reader->start;
    reader->start = 0;
}

size_t IpcFrameReaderSpace(IpcFrameReader *reader, uint8_t **where) {
    if (reader->failed)
        return 0;
    compact(reader);
    *where = reader->buffer + reader->have;
    return sizeof reader->buffer - reader->have;
}

void IpcFrameReaderCommit(IpcFrameReader *reader, size_t count) {
    size_t room = sizeof reader->buffer - reader->have;
    reader->have += count < room ? count : room;
}

size_t IpcFrameReaderFeed(IpcFrameReader *reader, const uint8_t *data, size_t length) {
    uint8_t *where;
    size_t room = IpcFrameReaderSpace(reader, &where);
    size_t n = length < room ? length : room;
    if (n)
        memcpy(where, data, n);
    IpcFrameReaderCommit(reader, n);
    return n;
}

int32_t IpcFrameReaderNext(IpcFrameReader *reader, IpcMessage *message) {
    if (reader->failed)
        return -1;
    const uint8_t *at = reader->buffer + reader->start;
    size_t held = reader->have - reader->start;
    if (held < IPC_FRAME_HEADER)
        return 0;
    uint32_t length = get32(at);
    if (length == 0 || length > IPC_FRAME_MAX) {
        reader->failed = 1;
        return -1;
    }
    if (held < IPC_FRAME_HEADER + length)
        return 0;

    const uint8_t *payload = at + IPC_FRAME_HEADER;
    Layout layout;
    int32_t type = payload[0];
    bool ok = layoutOf(type, &layout);
    size_t pos = 1;
    message->type = type;
    message->status = 0;
    message->firstLength = message->secondLength = 0;
    message->first[0] = message->second[0] = 0;
    if (ok && layout.texts >= 1)
        ok = takeText(payload, length, &pos, layout.firstMax, message->first, &message->firstLength);
    if (ok && layout.texts >= 2)
        ok = takeText(payload, length, &pos, IPC_NAME_MAX, message->second, &message->secondLength);
    if (ok && layout.status) {
        ok = length - pos >= 2;
        if (ok) {
            message->status = static_cast<uint16_t>(get16(payload + pos));
            pos += 2;
        }
    }
    if (!ok || pos != length) {
        reader->failed = 1;
        return -1;
    }
    reader->start += IPC_FRAME_HEADER + length;
    return 1;
}

} // extern "C"
