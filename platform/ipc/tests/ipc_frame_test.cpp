/*
** Tests of the conversation frames: every message survives encoding and
** decoding however the bytes are split, and every kind of malformed input
** fails the reader for good without waiting for more bytes than a frame.
*/
#include "ipc/IpcFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the zeroed message that the tests encode. Both length fields stay 0, so the encoder has
// to find each length from the text's terminator. A text too long for its field is cut to fit, so
// a text without a terminator cannot be made here and must be written into the field afterwards.
std::unique_ptr<IpcMessage> message(int32_t type, const std::string &first = "",
                                    const std::string &second = "", uint16_t status = 0) {
    auto m = std::make_unique<IpcMessage>();
    memset(m.get(), 0, sizeof *m);
    m->type = type;
    m->status = status;
    // Copying at most one byte less than the field holds leaves the last zero byte from the memset
    // as the terminator.
    memcpy(m->first, first.data(), std::min(first.size(), sizeof m->first - 1));
    memcpy(m->second, second.data(), std::min(second.size(), sizeof m->second - 1));
    return m;
}

// Encodes into a buffer as large as the largest frame, so a failure comes from the message and not
// from lack of room. The check is not fatal: after a failure the caller gets an empty vector.
Bytes encode(const IpcMessage &m) {
    Bytes out(IPC_FRAME_HEADER + IPC_FRAME_MAX);
    int32_t n = IpcFrameEncode(&m, out.data(), out.size());
    EXPECT_GT(n, 0) << "type " << m.type;
    // A result of -1 passed to resize would convert to an enormous size.
    out.resize(n > 0 ? n : 0);
    return out;
}

// Puts the four-byte length, high byte first, before any payload without checking it, so malformed
// payloads can be framed too. A payload of 261 bytes gets the header 0, 0, 1, 5.
Bytes frame(const Bytes &payload) {
    Bytes out = {uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16),
                 uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Owns one frame reader and the message it decodes into. feed() returns how many bytes were taken,
// which may be fewer than offered. next() returns 1 when m holds a new message, 0 when more bytes
// are needed and -1 once the reader has failed.
struct Reader {
    std::unique_ptr<IpcFrameReader> r = std::make_unique<IpcFrameReader>();
    std::unique_ptr<IpcMessage> m = std::make_unique<IpcMessage>();
    Reader() { IpcFrameReaderInit(r.get()); }
    size_t feed(const Bytes &b) { return IpcFrameReaderFeed(r.get(), b.data(), b.size()); }
    int32_t next() { return IpcFrameReaderNext(r.get(), m.get()); }
};

const std::string kLongText(IPC_TEXT_MAX, 'c');
const std::string kLongName(IPC_NAME_MAX, 'n');

// Includes empty texts and texts of exactly the maximum length, because an error of one in a bound
// shows there first.
std::vector<std::unique_ptr<IpcMessage>> everyMessage() {
    std::vector<std::unique_ptr<IpcMessage>> all;
    all.push_back(message(IPC_MSG_INITIATE, "MAL.Server", "Subscription"));
    all.push_back(message(IPC_MSG_INITIATE, "MAL.Server", ""));
    all.push_back(message(IPC_MSG_INITIATE, kLongName, kLongName));
    all.push_back(message(IPC_MSG_INITIATE_ACK, "MAL.Server", "XML"));
    all.push_back(message(IPC_MSG_INITIATE_REFUSED));
    all.push_back(message(IPC_MSG_EXECUTE, "*/home/u/Downloads/offer.sub"));
    all.push_back(message(IPC_MSG_EXECUTE, ""));
    all.push_back(message(IPC_MSG_EXECUTE, kLongText));
    all.push_back(message(IPC_MSG_ACK, "", "", 0x8000));
    all.push_back(message(IPC_MSG_ACK, "", "", 0xC0FF));
    all.push_back(message(IPC_MSG_ACK, "", "", 0));
    all.push_back(message(IPC_MSG_TERMINATE));
    // The byte 0xe9 before an ASCII letter is not valid UTF-8, so this passes only if texts travel
    // as plain bytes.
    all.push_back(message(IPC_MSG_HANDOVER, "\xe9t\xe9 \"quoted\" doc.crv"));
    all.push_back(message(IPC_MSG_HANDOVER_ACK));
    return all;
}

// Takes the expected lengths from strlen, since message() leaves those of want at 0. Fields that a
// type does not carry must come out empty or zero, even if the message object held something else
// before.
void expectSame(const IpcMessage &want, const IpcMessage &got) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_STREQ(got.first, want.first);
    EXPECT_EQ(got.firstLength, strlen(want.first));
    if (want.type == IPC_MSG_INITIATE || want.type == IPC_MSG_INITIATE_ACK) {
        EXPECT_STREQ(got.second, want.second);
        EXPECT_EQ(got.secondLength, strlen(want.second));
    } else {
        EXPECT_STREQ(got.second, "");
    }
    EXPECT_EQ(got.status, want.type == IPC_MSG_ACK ? want.status : 0);
}

// All messages back to back come out whole and in order, whether the bytes
// arrive at once (as far as the buffer takes them) or one at a time.
TEST(IpcFrameTest, MessagesRoundTripHoweverTheBytesArrive) {
    auto all = everyMessage();
    Bytes stream;
    for (auto &m : all) {
        Bytes f = encode(*m);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // One byte at a time splits the stream at every possible place, while 7 makes the cuts drift
    // through headers and payloads.
    for (size_t chunk : {stream.size(), size_t(1), size_t(7)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Reader reader;
        size_t pos = 0, got = 0;
        // Bytes are fed only after next() has returned 0. No complete frame is then waiting in the
        // buffer, so feed() must have room and take at least one byte.
        while (got < all.size()) {
            int32_t r = reader.next();
            ASSERT_GE(r, 0);
            if (r == 1) {
                expectSame(*all[got], *reader.m);
                got++;
                continue;
            }
            ASSERT_LT(pos, stream.size()) << "reader wants more than was sent";
            Bytes part(stream.begin() + pos, stream.begin() + std::min(stream.size(), pos + chunk));
            size_t taken = reader.feed(part);
            ASSERT_GT(taken, 0u);
            // Advancing by what was taken, not by the chunk size, offers the refused rest again in
            // the next round.
            pos += taken;
        }
        EXPECT_EQ(pos, stream.size());
        EXPECT_EQ(reader.next(), 0);
    }
}

// The frame form is the one the header documents, byte for byte.
TEST(IpcFrameTest, EncodingIsTheDocumentedLayout) {
    // The length 8 counts the type byte, then 2 + 1 bytes for "A" and 2 + 2 for "xy", but not the
    // header itself.
    EXPECT_EQ(encode(*message(IPC_MSG_INITIATE, "A", "xy")),
              (Bytes{0, 0, 0, 8, IPC_MSG_INITIATE, 0, 1, 'A', 0, 2, 'x', 'y'}));
    EXPECT_EQ(encode(*message(IPC_MSG_ACK, "ignored", "ignored", 0x8001)),
              (Bytes{0, 0, 0, 3, IPC_MSG_ACK, 0x80, 0x01}));
    EXPECT_EQ(encode(*message(IPC_MSG_TERMINATE, "ignored")), (Bytes{0, 0, 0, 1, IPC_MSG_TERMINATE}));
    // The longest text fills the largest frame exactly: one type byte, two count bytes and
    // IPC_TEXT_MAX characters.
    EXPECT_EQ(encode(*message(IPC_MSG_EXECUTE, kLongText)).size(),
              size_t(IPC_FRAME_HEADER + IPC_FRAME_MAX));
}

TEST(IpcFrameTest, UnencodableMessagesAreRefused) {
    uint8_t out[IPC_FRAME_HEADER + IPC_FRAME_MAX];
    EXPECT_EQ(IpcFrameEncode(message(0).get(), out, sizeof out), -1);
    EXPECT_EQ(IpcFrameEncode(message(9).get(), out, sizeof out), -1);
    EXPECT_EQ(IpcFrameEncode(nullptr, out, sizeof out), -1);
    // A name without its terminator within the bound.
    auto name = message(IPC_MSG_INITIATE, "MAL.Server", "");
    memset(name->second, 'x', sizeof name->second);
    EXPECT_EQ(IpcFrameEncode(name.get(), out, sizeof out), -1);
    // This name is terminated, so it is refused for its length alone.
    auto longFirst = message(IPC_MSG_INITIATE, std::string(IPC_NAME_MAX + 1, 'a'), "t");
    EXPECT_EQ(IpcFrameEncode(longFirst.get(), out, sizeof out), -1);
    auto text = message(IPC_MSG_EXECUTE);
    memset(text->first, 'x', sizeof text->first);
    EXPECT_EQ(IpcFrameEncode(text.get(), out, sizeof out), -1);
    // Too small a buffer.
    auto fine = message(IPC_MSG_EXECUTE, "doc.sub");
    // The frame needs 4 header bytes, 1 type byte, 2 count bytes and 7 characters, 14 in all, so
    // 13 is one short.
    EXPECT_EQ(IpcFrameEncode(fine.get(), out, 13), -1);
    EXPECT_EQ(IpcFrameEncode(fine.get(), out, 14), 14);
}

// Each malformed frame fails the reader, which stays failed and takes no
// further bytes; a good frame before it is still delivered.
TEST(IpcFrameTest, MalformedFramesFailTheReaderForGood) {
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // The count bytes 1 and 0 stand for 256, which matches the characters that follow.
    Bytes name256(2 + 256, 'n');
    name256[0] = 1;
    name256[1] = 0;
    Bytes initiate256 = {IPC_MSG_INITIATE};
    initiate256.insert(initiate256.end(), name256.begin(), name256.end());
    // An empty second name completes the frame, leaving the overlong first name as its only fault.
    initiate256.insert(initiate256.end(), {0, 0});
    const std::vector<Case> cases = {
        {"zero length", {0, 0, 0, 0}},
        {"huge length", {0xff, 0xff, 0xff, 0xff}},
        {"one past the bound", {0, 0, (IPC_FRAME_MAX + 1) >> 8, (IPC_FRAME_MAX + 1) & 0xff}},
        {"unknown type", frame({42})},
        {"type zero", frame({0})},
        {"text count beyond the payload", frame({IPC_MSG_EXECUTE, 0, 5, 'a', 'b'})},
        {"missing text", frame({IPC_MSG_HANDOVER})},
        {"half a count", frame({IPC_MSG_EXECUTE, 0})},
        {"trailing byte", frame({IPC_MSG_EXECUTE, 0, 1, 'a', 'b'})},
        {"trailing byte after nothing", frame({IPC_MSG_TERMINATE, 0})},
        {"NUL inside a text", frame({IPC_MSG_EXECUTE, 0, 3, 'a', 0, 'b'})},
        {"NUL inside a topic", frame({IPC_MSG_INITIATE, 0, 1, 'a', 0, 1, 0})},
        {"second name missing", frame({IPC_MSG_INITIATE, 0, 1, 'a'})},
        {"name over the bound", frame(initiate256)},
        {"short status", frame({IPC_MSG_ACK, 0x80})},
        {"long status", frame({IPC_MSG_ACK, 0x80, 0, 0})},
    };
    Bytes good = encode(*message(IPC_MSG_EXECUTE, "first.sub"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        Bytes stream = good;
        stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
        // feed() takes the malformed bytes as well; they are judged only when next() reaches them.
        ASSERT_EQ(reader.feed(stream), stream.size());
        ASSERT_EQ(reader.next(), 1);
        EXPECT_STREQ(reader.m->first, "first.sub");
        EXPECT_EQ(reader.next(), -1);
        EXPECT_EQ(reader.next(), -1);
        EXPECT_EQ(reader.feed(good), 0u);
        uint8_t *where = nullptr;
        // Space for writing directly into the buffer must be denied too, or bytes could still
        // enter a failed reader by that way.
        EXPECT_EQ(IpcFrameReaderSpace(reader.r.get(), &where), 0u);
    }
}

// An oversized length is judged on the four header bytes alone: the reader
// does not wait for a payload it would never accept.
TEST(IpcFrameTest, OversizedLengthFailsBeforeAnyPayload) {
    Reader reader;
    // With three of the four header bytes the length is still unknown, so the reader can only
    // wait. The fourth makes it 0x1003, or 4099.
    ASSERT_EQ(reader.feed({0, 0, 0x10}), 3u);
    EXPECT_EQ(reader.next(), 0);
    ASSERT_EQ(reader.feed({0x03}), 1u);
    EXPECT_EQ(reader.next(), -1);
}

// The buffer never holds more than one frame's worth: a whole maximal
// frame fits, and the reader takes bytes again once it is delivered.
TEST(IpcFrameTest, BufferHoldsExactlyOneMaximalFrame) {
    Bytes big = encode(*message(IPC_MSG_EXECUTE, kLongText));
    Bytes two = big;
    two.insert(two.end(), big.begin(), big.end());
    Reader reader;
    EXPECT_EQ(reader.feed(two), big.size());
    // The undelivered frame still fills the buffer, so nothing is taken until next() has handed it
    // out.
    EXPECT_EQ(reader.feed(two), 0u);
    ASSERT_EQ(reader.next(), 1);
    EXPECT_EQ(reader.m->firstLength, IPC_TEXT_MAX);
    EXPECT_EQ(reader.next(), 0);
    // The reader kept nothing of the second frame, so the caller has to offer it again from its
    // first byte.
    Bytes rest(two.begin() + big.size(), two.end());
    EXPECT_EQ(reader.feed(rest), big.size());
    ASSERT_EQ(reader.next(), 1);
    EXPECT_EQ(std::string(reader.m->first), kLongText);
}

} // namespace
