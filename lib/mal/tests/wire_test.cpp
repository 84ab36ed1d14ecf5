// Tests of the wire encoding: AGReader, AGWriter, AGBufferReader and
// AGBufferWriter, their sentinels and their sticky failure state.
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"

#include "exact_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Everything a buffer writer holds, as a vector.
Bytes contents(AGBufferWriter *w) {
    // Copies the bytes out, so the vector stays usable after the writer is finalised or its buffer
    // is handed away.
    return Bytes(w->data, w->data + w->size);
}

// Runs f against a fresh buffer writer and returns what it wrote. The bytes are copied before the
// writer is finalised, and a write that fails inside f is reported here, so callers compare only
// the bytes.
template <typename F> Bytes encode(F f) {
    AGBufferWriter w;
    EXPECT_NE(AGBufferWriterInit(&w, 16), nullptr);
    f(&w.writer);
    EXPECT_EQ(w.writer.errorState, 0);
    Bytes out = contents(&w);
    AGBufferWriterFinalize(&w);
    return out;
}

// A source that hands out its bytes at most `chunk` at a time and counts
// the calls made to it.
struct ScriptedSource {
    Bytes bytes;
    size_t pos = 0;
    // The default of one byte per call forces a reader to loop for anything longer than a byte.
    int32_t chunk = 1;
    int calls = 0;
    int32_t largestAsk = 0; // the most bytes asked for in one call
    static int32_t read(void *ctx, void *dst, int32_t length) {
        auto *s = (ScriptedSource *)ctx;
        s->calls++;
        // Recorded before the clamping below, so it shows what the reader asked for and not what
        // it received.
        s->largestAsk = std::max(s->largestAsk, length);
        size_t left = s->bytes.size() - s->pos;
        // The smallest of the request, the chunk and the remainder wins: with chunk 2 and two
        // bytes left, a request for 4 yields 2 and the following call yields 0, which is how the
        // source signals its end.
        size_t n = std::min<size_t>({(size_t)length, (size_t)s->chunk, left});
        if (n == 0)
            return 0;
        memcpy(dst, s->bytes.data() + s->pos, n);
        s->pos += n;
        return (int32_t)n;
    }
};

// A sink that accepts at most `chunk` bytes per call and fails after
// `limit` bytes.
struct ScriptedSink {
    Bytes bytes;
    // The defaults for chunk and limit are so large that the sink takes whatever it is offered; a
    // test lowers one of them to provoke partial or failing writes.
    int32_t chunk = 1 << 30;
    size_t limit = (size_t)-1;
    int calls = 0;
    int32_t failResult = 0;
    static int32_t write(void *ctx, const void *src, int32_t length) {
        auto *s = (ScriptedSink *)ctx;
        s->calls++;
        // Testing the limit first keeps the subtraction below from wrapping around. With a limit
        // of 3 and an offer of four bytes, the first call accepts 3 and the next one returns
        // failResult.
        if (s->bytes.size() >= s->limit)
            return s->failResult;
        size_t n = std::min<size_t>({(size_t)length, (size_t)s->chunk, s->limit - s->bytes.size()});
        s->bytes.insert(s->bytes.end(), (const uint8_t *)src, (const uint8_t *)src + n);
        return (int32_t)n;
    }
};

// The cases sit on the borders between the three forms: one byte up to 253, 0xFE plus two bytes up
// to 65535, and 0xFF plus four bytes above that, high byte first. 254 already needs three bytes
// because 0xFE and 0xFF are taken as lead bytes.
TEST(WireCompactInt, EncodingSizesAndReadBack) {
    struct Case {
        uint32_t value;
        Bytes bytes;
        // Kept apart from value because reading yields a signed number, so 0xFFFFFFFF comes back
        // as -1.
        int32_t readBack;
    };
    const std::vector<Case> cases = {
        {0, {0x00}, 0},
        {253, {0xFD}, 253},
        {254, {0xFE, 0x00, 0xFE}, 254},
        {0x1234, {0xFE, 0x12, 0x34}, 0x1234},
        {65535, {0xFE, 0xFF, 0xFF}, 65535},
        {65536, {0xFF, 0x00, 0x01, 0x00, 0x00}, 65536},
        {0x7FFFFFFF, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Bytes got = encode([&](AGWriter *w) {
            EXPECT_EQ(AGWriteCompactInt(w, c.value), (int32_t)c.bytes.size());
        });
        EXPECT_EQ(got, c.bytes);
        // The size computed from the value and the size computed from the lead byte must both
        // agree with the bytes really written, or callers that size a buffer or a message in
        // advance would be off.
        EXPECT_EQ(AGCompactIntSize(c.value), (int32_t)c.bytes.size());
        EXPECT_EQ(AGCompactIntSizeFromLeadByte(c.bytes[0]), (int32_t)c.bytes.size());
        EXPECT_EQ(AGConvertToCompactInt(c.bytes.data()), c.readBack);

        ExactBuffer buf(c.bytes);
        AGBufferReader r;
        AGBufferReaderInit(&r, buf.data, buf.length);
        EXPECT_EQ(AGReadCompactInt(&r.reader), c.readBack);
        // All ones reads back as -1 although nothing failed: only the
        // failure state tells the two apart.
        EXPECT_EQ(r.reader.errorState, 0);
        // The reader must stop exactly behind the number; a wrong size would shift whatever field
        // follows it.
        EXPECT_EQ(r.position, buf.length);
    }
    EXPECT_EQ(AGCompactIntSizeFromLeadByte(0x00), 1);
    EXPECT_EQ(AGCompactIntSizeFromLeadByte(0xFD), 1);
    // The array holds a single byte, so a conversion that looked beyond the lead byte of the short
    // form would read outside it.
    const uint8_t seven[] = {0x7F};
    EXPECT_EQ(AGConvertToCompactInt(seven), 127);
}

TEST(WireIntegers, BigEndianRoundTrip) {
    Bytes got = encode([](AGWriter *w) {
        AGWriteInt8(w, 0xAB);
        AGWriteInt16(w, 0x1234);
        AGWriteInt24(w, 0x7F123456); // only the low 24 bits travel
        AGWriteInt32(w, (int32_t)0x89ABCDEF);
        // A boolean is reduced to 0x01 or 0x00 on the wire, so the 42 itself cannot be recovered
        // by the reader.
        AGWriteBoolean(w, 42);
        AGWriteBoolean(w, 0);
    });
    EXPECT_EQ(got, (Bytes{0xAB, 0x12, 0x34, 0x12, 0x34, 0x56, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x00}));
    ExactBuffer buf(got);
    AGBufferReader r;
    AGBufferReaderInit(&r, buf.data, buf.length);
    EXPECT_EQ(AGReadInt8(&r.reader), 0xAB);
    EXPECT_EQ(AGReadInt16(&r.reader), 0x1234);
    EXPECT_EQ(AGReadInt24(&r.reader), 0x123456);
    // The top bit of this value is set, which makes the signed result negative; the cast compares
    // the bit pattern instead.
    EXPECT_EQ((uint32_t)AGReadInt32(&r.reader), 0x89ABCDEFu);
    EXPECT_EQ(AGReadBoolean(&r.reader), TRUE);
    EXPECT_EQ(AGReadBoolean(&r.reader), FALSE);
    EXPECT_EQ(r.reader.errorState, 0);
}

// Non-zero is not the same as TRUE here. 0x01 and 0x7F read as TRUE, while 0x80 and 0xFE, negative
// as signed bytes, read as FALSE without failing. 0xFF also gives FALSE but sets the failure
// state, although the byte was present.
TEST(WireBoolean, ByteValues) {
    struct Case {
        uint8_t byte;
        AGBool value;
        bool fails;
    };
    const std::vector<Case> cases = {
        {0x00, FALSE, false}, {0x01, TRUE, false},  {0x7F, TRUE, false},
        {0x80, FALSE, false}, {0xFE, FALSE, false}, {0xFF, FALSE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.byte);
        ExactBuffer buf({c.byte});
        AGBufferReader r;
        AGBufferReaderInit(&r, buf.data, buf.length);
        EXPECT_EQ(AGReadBoolean(&r.reader), c.value);
        EXPECT_EQ(r.reader.errorState != 0, c.fails);
    }
}

// Writes the same text in both forms, then reads both back. Null and the empty string share one
// encoding, a single zero byte, so a reader cannot tell them apart. The length applies to the
// counted form alone, which is why the row with -5 still writes "ab" in the terminated form.
TEST(WireStrings, CountedAndTerminatedForms) {
    struct Case {
        const char *text;
        int32_t length;
        Bytes counted;
        Bytes terminated;
    };
    const std::vector<Case> cases = {
        {nullptr, 0, {0x00}, {0x00}},
        {"", 0, {0x00}, {0x00}},
        {"ab", 2, {0x02, 'a', 'b'}, {'a', 'b', 0x00}},
        {"ab", -5, {0x00}, {'a', 'b', 0x00}}, // a negative length writes 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        EXPECT_EQ(encode([&](AGWriter *w) { AGWriteString(w, c.text, c.length); }), c.counted);
        EXPECT_EQ(encode([&](AGWriter *w) { AGWriteCString(w, c.text); }), c.terminated);

        ExactBuffer counted(c.counted), terminated(c.terminated);
        AGBufferReader r;
        AGBufferReaderInit(&r, counted.data, counted.length);
        char *s = AGReadString(&r.reader);
        // A one-byte encoding is nothing but the zero length, so there is no text to return.
        if (c.counted.size() == 1)
            EXPECT_EQ(s, nullptr); // empty and absent both read as absent
        else
            EXPECT_STREQ(s, c.text);
        // The returned string belongs to the caller; freeing the null of the absent case does
        // nothing.
        free(s);
        EXPECT_EQ(r.position, counted.length);

        // Initialising the same reader again puts it at the start of the new data, so the position
        // checked below counts from zero.
        AGBufferReaderInit(&r, terminated.data, terminated.length);
        s = AGReadCString(&r.reader);
        if (c.terminated.size() == 1)
            EXPECT_EQ(s, nullptr);
        else
            EXPECT_STREQ(s, c.text);
        free(s);
        EXPECT_EQ(r.position, terminated.length);
        EXPECT_EQ(r.reader.errorState, 0);
    }
}

// The lengths lie just around 150 and 300 and well beyond them, so storage that grows in steps
// while the terminator is being sought would show a lost or doubled byte at such a border. The
// same text goes through a one-byte-per-call source and through a buffer reader.
TEST(WireStrings, LongTerminatedStringThroughByteSourceAndBuffer) {
    for (size_t n : {149u, 150u, 151u, 300u, 301u, 1000u}) {
        SCOPED_TRACE(n);
        std::string text(n, 'x');
        // The repeating alphabet makes a dropped, doubled or misplaced piece visible, which a run
        // of equal letters would hide.
        for (size_t i = 0; i < n; i++)
            text[i] = (char)('a' + i % 26);
        Bytes bytes(text.begin(), text.end());
        bytes.push_back(0);
        bytes.push_back('z'); // must stay unread

        ScriptedSource src;
        src.bytes = bytes;
        AGReader r;
        AGReaderInit(&r, &src, ScriptedSource::read);
        char *s = AGReadCString(&r);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), text);
        free(s);
        // The text and its terminator are consumed and nothing more: for 149 letters the position
        // is 150, with 'z' still waiting.
        EXPECT_EQ(src.pos, n + 1);

        ExactBuffer buf(bytes);
        AGBufferReader br;
        AGBufferReaderInit(&br, buf.data, buf.length);
        s = AGReadCString(&br.reader);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), text);
        free(s);
        EXPECT_EQ(br.position, (int32_t)n + 1);
    }
}

TEST(WireReader, SourceDeliveringOneBytePerCallYieldsWholeBlocks) {
    ScriptedSource src;
    src.bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFE, 0x01, 0x00, 0x03, 'a', 'b', 'c'};
    AGReader r;
    AGReaderInit(&r, &src, ScriptedSource::read);
    uint8_t block[3] = {};
    EXPECT_EQ(AGReadBytes(&r, block, 3), 3);
    EXPECT_EQ(block[2], 0x03);
    EXPECT_EQ(AGReadInt32(&r), 0x04050607);
    // The lead byte 0xFE announces two more bytes, 0x01 and 0x00, which make 0x100.
    EXPECT_EQ(AGReadCompactInt(&r), 0x100);
    char *s = AGReadString(&r);
    EXPECT_STREQ(s, "abc");
    free(s);
    EXPECT_EQ(r.errorState, 0);
    // The terms are the block, the 32-bit integer, the compact integer with its lead byte, the
    // string's length byte and its three letters. They add up to 14, the number of bytes in the
    // source, so no call was spent on looking ahead.
    EXPECT_EQ(src.calls, 3 + 4 + 3 + 1 + 3);
}

TEST(WireReader, FailureIsStickyAndStopsCallingTheSource) {
    ScriptedSource src;
    src.bytes = {0x01, 0x02, 'h', 'i', 0x00};
    AGReader r;
    AGReaderInit(&r, &src, ScriptedSource::read);
    uint8_t block[4];
    src.chunk = 2;
    // Two bytes arrive, then the source stops: the whole read fails.
    src.bytes.resize(2);
    // The first call delivers two bytes and the second returns 0. The result is -1 and not 2, so a
    // caller never has to handle a short block.
    EXPECT_EQ(AGReadBytes(&r, block, 4), -1);
    EXPECT_EQ(r.errorState, -1);

    // Refilling the source makes sure that the failures below come from the reader's remembered
    // state and not from a lack of data.
    src.bytes = {0x05, 0x06, 0x07, 0x08, 0x09, 'h', 'i', 0x00};
    src.pos = 0;
    int before = src.calls;
    // Each type reports failure with its own value, and such a value can also be real data, so
    // callers should look at errorState to decide.
    EXPECT_EQ(AGReadInt8(&r), 0xFF);
    EXPECT_EQ(AGReadInt16(&r), 0xFFFF);
    EXPECT_EQ(AGReadInt24(&r), -1);
    EXPECT_EQ(AGReadInt32(&r), -1);
    EXPECT_EQ(AGReadCompactInt(&r), -1);
    EXPECT_EQ(AGReadBoolean(&r), FALSE);
    EXPECT_EQ(AGReadBytes(&r, block, 1), -1);
    EXPECT_EQ(AGSkipBytes(&r, 1), -1);
    EXPECT_EQ(AGReadString(&r), nullptr);
    EXPECT_EQ(AGSkipString(&r), -1);
    EXPECT_EQ(AGSkipCString(&r), -1);
    EXPECT_EQ(src.calls, before);

    // A terminated-string read still consumes from the source, but the
    // failed reader's result stays absent and the state stays set.
    EXPECT_EQ(AGReadCString(&r), nullptr);
    // The read ran through all eight bytes, up to and including the zero at the end.
    EXPECT_EQ(src.pos, src.bytes.size());
    EXPECT_EQ(r.errorState, -1);

    // Initialising the reader again clears the failure, even though the source is the same and is
    // now used up.
    AGReaderInit(&r, &src, ScriptedSource::read);
    EXPECT_EQ(r.errorState, 0);
}

TEST(WireReader, SkipsConsumeExactly) {
    ScriptedSource src;
    src.bytes = {0x02, 'x', 'y', 'a', 'b', 0x00, 0x00, 0x01, 0x02, 0x03, 0x2A};
    AGReader r;
    AGReaderInit(&r, &src, ScriptedSource::read);
    EXPECT_EQ(AGSkipString(&r), 0);
    EXPECT_EQ(AGSkipCString(&r), 0);
    EXPECT_EQ(AGSkipString(&r), 0); // length 0
    EXPECT_EQ(AGSkipBytes(&r, 3), 0);
    // The skips take 3, 3, 1 and 3 bytes. Reading 0x2A, the eleventh byte, proves that none of
    // them went too far or stopped short.
    EXPECT_EQ(AGReadInt8(&r), 0x2A);
    EXPECT_EQ(AGSkipBytes(&r, 1), -1);
    EXPECT_EQ(r.errorState, -1);
}

// Bad input through a buffer reader: every read that would pass the end
// fails the reader, returns its failure value and stays inside the data.
TEST(WireBufferReader, ReadsPastTheEndFail) {
    struct Case {
        const char *name;
        Bytes data;
        std::function<bool(AGBufferReader *)> read; // true when it gave the failure value
    };
    // Two rows test extreme lengths: 0xFF 80 00 00 00 turns negative as a signed 32-bit number,
    // and 0xFF 7F FF FF FF is the largest positive one. Adding the latter to a position would
    // overflow, so a bounds check must not depend on that sum.
    const std::vector<Case> cases = {
        {"Int8 on empty", {}, [](AGBufferReader *r) { return AGReadInt8(&r->reader) == 0xFF; }},
        {"Int16 with one byte",
         {0x01},
         [](AGBufferReader *r) { return AGReadInt16(&r->reader) == 0xFFFF; }},
        {"Int32 with three bytes",
         {1, 2, 3},
         [](AGBufferReader *r) { return AGReadInt32(&r->reader) == -1; }},
        {"compact FE cut short",
         {0xFE, 0x01},
         [](AGBufferReader *r) { return AGReadCompactInt(&r->reader) == -1; }},
        {"compact FF cut short",
         {0xFF, 0, 0, 1},
         [](AGBufferReader *r) { return AGReadCompactInt(&r->reader) == -1; }},
        {"counted string longer than data",
         {0x05, 'a', 'b'},
         [](AGBufferReader *r) { return AGReadString(&r->reader) == nullptr; }},
        {"counted string of 2^31 bytes",
         {0xFF, 0x80, 0, 0, 0, 'a'},
         [](AGBufferReader *r) { return AGReadString(&r->reader) == nullptr; }},
        {"huge counted string",
         {0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 'a'},
         [](AGBufferReader *r) { return AGReadString(&r->reader) == nullptr; }},
        {"skip string longer than data",
         {0x04, 'a'},
         [](AGBufferReader *r) { return AGSkipString(&r->reader) == -1; }},
        {"unterminated C string",
         {'a', 'b'},
         [](AGBufferReader *r) { return AGReadCString(&r->reader) == nullptr; }},
        {"skip unterminated C string",
         {'a'},
         [](AGBufferReader *r) { return AGSkipCString(&r->reader) == -1; }},
        {"read bytes past end",
         {1, 2},
         [](AGBufferReader *r) {
             uint8_t b[3];
             return AGReadBytes(&r->reader, b, 3) == -1;
         }},
        {"skip bytes past end",
         {1, 2},
         [](AGBufferReader *r) { return AGSkipBytes(&r->reader, 3) == -1; }},
        {"buffer skip past end",
         {1, 2},
         [](AGBufferReader *r) { return AGBufferReaderSkipBytes(r, 3) == r; }},
        {"buffer skip negative",
         {1, 2},
         [](AGBufferReader *r) { return AGBufferReaderSkipBytes(r, -1) == r; }},
        {"buffer skip unterminated C string",
         {'a', 'b'},
         [](AGBufferReader *r) {
             // There is no result to judge here, so the row returns true and leaves the verdict to
             // the state checks shared by all rows.
             AGBufferReaderSkipCString(r);
             return true;
         }},
        {"protected bytes past end",
         {1, 2},
         [](AGBufferReader *r) {
             uint8_t b[3];
             return AGReadProtectedBytes(r, b, 3) == -1;
         }},
        {"protected unterminated C string",
         {'a', 'b'},
         [](AGBufferReader *r) { return AGReadProtectedCString(r) == nullptr; }},
        {"raw read past end",
         {1},
         [](AGBufferReader *r) {
             uint8_t b[2];
             return AGBufferReaderRead(r, b, 2) == -1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buf(c.data);
        AGBufferReader r;
        AGBufferReaderInit(&r, buf.data, buf.length);
        // The buffer skips return the reader itself even when they fail, so for those rows the
        // real evidence is the failure state tested next.
        EXPECT_TRUE(c.read(&r));
        EXPECT_EQ(r.reader.errorState, -1);
        EXPECT_LE(r.position, r.length);
        // A failed reader reports nothing left, even if the input still had bytes when the read
        // was refused, so a loop that runs while bytes remain comes to an end.
        EXPECT_EQ(AGBufferReaderRemaining(&r), 0);
        EXPECT_EQ(AGReadInt8(&r.reader), 0xFF); // and it stays failed
    }
}

TEST(WireBufferReader, HugeLengthFromAStreamSourceFailsWithoutTheAllocation) {
    // Announces a 2 GiB string, delivers three bytes.
    ScriptedSource src;
    // A chunk of 1 MiB lets the source hand over all it has in one call, so the size of a request
    // is decided by the reader alone.
    src.chunk = 1 << 20;
    src.bytes = {0xFF, 0x7F, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c'};
    AGReader r;
    AGReaderInit(&r, &src, ScriptedSource::read);
    EXPECT_EQ(AGReadString(&r), nullptr);
    EXPECT_EQ(r.errorState, -1);
    // Every read lands in memory already allocated: had the announced
    // 2 GiB been allocated up front, the source would be asked for it.
    EXPECT_GT(src.largestAsk, 0);
    // The announced length is 0x7FFFFFF0, so a single request for all of it would exceed this
    // bound about two thousand times.
    EXPECT_LE(src.largestAsk, 1 << 20);
}

TEST(WireBufferReader, BufferOperations) {
    const Bytes bytes = {'a', 'b', 0x00, 0x00, 'c', 'd', 'e', 0x00, 0x11, 0x22, 0x33};
    ExactBuffer buf(bytes);
    AGBufferReader *r = AGBufferReaderNew(buf.data, buf.length);
    ASSERT_NE(r, nullptr);
    // The embedded reader points back at the structure that contains it. A plain copy of the
    // structure would therefore still refer to the first one.
    EXPECT_EQ(r->reader.context, r);
    EXPECT_EQ(AGBufferReaderFromReader(&r->reader), r);
    EXPECT_EQ(AGBufferReaderPeek(r), buf.data);
    // From here the position moves 0, 3, 4, 8, 9, 11: past "ab" and its zero, past the lone zero,
    // past "cde" and its zero, over one byte, then over the last two.
    AGBufferReaderSkipCString(r);
    EXPECT_EQ(r->position, 3);
    EXPECT_EQ(AGReadProtectedCString(r), nullptr); // a NUL: absent, one byte on
    EXPECT_EQ(r->position, 4);
    char *s = AGReadProtectedCString(r);
    EXPECT_STREQ(s, "cde");
    free(s);
    EXPECT_EQ(AGReadProtectedBytes(r, nullptr, 1), 1); // skips without copying
    uint8_t two[2];
    EXPECT_EQ(AGReadProtectedBytes(r, two, 2), 2);
    EXPECT_EQ(two[1], 0x33);
    // At the end, peeking gives the address just behind the data, which may be compared but not
    // read.
    EXPECT_EQ(AGBufferReaderPeek(r), buf.data + buf.length);
    EXPECT_EQ(AGBufferReaderRemaining(r), 0);
    EXPECT_EQ(r->reader.errorState, 0);
    AGBufferReaderFree(r);
    AGBufferReaderFree(nullptr);
    AGBufferReaderFinalize(nullptr);
    EXPECT_EQ(AGBufferReaderInit(nullptr, buf.data, 1), nullptr);

    // No data at all: everything is an empty read.
    AGBufferReader empty;
    // With null data the given length of 10 is ignored and becomes 0, so nothing is read through
    // the null pointer.
    AGBufferReaderInit(&empty, nullptr, 10);
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(AGBufferReaderPeek(&empty), nullptr);
    // With no bytes left, skipping or reading a terminated string leaves the state clean, unlike
    // text that lacks its terminator. Reading an integer from the same empty reader does fail.
    AGBufferReaderSkipCString(&empty);
    EXPECT_EQ(AGReadProtectedCString(&empty), nullptr);
    EXPECT_EQ(empty.reader.errorState, 0);
    EXPECT_EQ(AGReadInt8(&empty.reader), 0xFF);
    EXPECT_EQ(empty.reader.errorState, -1);

    AGReader plain;
    AGReaderInit(&plain, nullptr, ScriptedSource::read);
    // A reader that was not set up as part of a buffer reader gives null, so the result has to be
    // checked before use.
    EXPECT_EQ(AGBufferReaderFromReader(&plain), nullptr);
}

TEST(WireBufferReader, SliceKeepsReadsInsideItsBytes) {
    const Bytes bytes = {0x05, 'a', 'b', 'c', 0x09, 0x09};
    ExactBuffer buf(bytes);
    AGBufferReader parent, slice;
    AGBufferReaderInit(&parent, buf.data, buf.length);
    // The slice covers 05 'a' 'b' 'c', and the parent moves past these four bytes at once,
    // whatever is later read from the slice. The announced five letters would just fit into the
    // parent, so only the slice's own end can stop the read.
    AGBufferReaderInitSlice(&slice, &parent, 4);
    EXPECT_EQ(parent.position, 4);
    // The string's length points past the slice, into bytes that exist.
    EXPECT_EQ(AGReadString(&slice.reader), nullptr);
    EXPECT_EQ(slice.reader.errorState, -1);
    // A failure inside the slice stays there, and the parent carries on with the byte behind it.
    EXPECT_EQ(parent.reader.errorState, 0);
    EXPECT_EQ(AGReadInt8(&parent.reader), 0x09);

    // A slice longer than the remainder fails both readers and leaves the slice empty instead of
    // shortening it silently.
    AGBufferReaderInitSlice(&slice, &parent, 2); // only one byte left
    EXPECT_EQ(slice.reader.errorState, -1);
    EXPECT_EQ(parent.reader.errorState, -1);
    EXPECT_EQ(slice.length, 0);
}

TEST(WireWriter, CountingWriterStoresNothing) {
    AGWriter w;
    // Without a write function the writer only adds up lengths, which allows a message to be
    // measured before it is sent: 300 takes 3 bytes, ten more make 13, and a single byte makes 14.
    AGWriterInit(&w, nullptr, nullptr);
    EXPECT_EQ(AGWriteCompactInt(&w, 300), 3);
    uint8_t ten[10] = {};
    EXPECT_EQ(AGWriteBytes(&w, ten, 10), 10);
    EXPECT_EQ(w.byteCount, 13);
    EXPECT_EQ(AGWriteInt8(&w, 7), 0); // counting writers report 0 here
    EXPECT_EQ(w.byteCount, 14);
    EXPECT_EQ(w.errorState, 0);
    AGWriter *heap = AGWriterNew(nullptr, nullptr);
    ASSERT_NE(heap, nullptr);
    AGWriteCString(heap, "abc");
    // Three letters and the terminating zero.
    EXPECT_EQ(heap->byteCount, 4);
    AGWriterFree(heap);
}

TEST(WireWriter, PartialAndFailingSinks) {
    // A sink taking one byte per call still receives everything.
    ScriptedSink sink;
    sink.chunk = 1;
    AGWriter w;
    AGWriterInit(&w, &sink, ScriptedSink::write);
    // The sink takes one byte per call, so the writer must offer the rest again from the right
    // place; the order of the received bytes checks that.
    EXPECT_EQ(AGWriteInt32(&w, 0x01020304), 4);
    EXPECT_EQ(AGWriteInt8(&w, 5), 1);
    EXPECT_EQ(sink.bytes, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(w.byteCount, 5);

    // A sink that stops part-way fails the writer; nothing more is offered.
    ScriptedSink failing;
    failing.limit = 3;
    AGWriterInit(&w, &failing, ScriptedSink::write);
    EXPECT_EQ(AGWriteInt32(&w, 0x01020304), -1);
    EXPECT_EQ(w.errorState, -1);
    // The count covers what the sink accepted before it stopped, not the four bytes that were
    // asked for.
    EXPECT_EQ(w.byteCount, 3);
    int calls = failing.calls;
    EXPECT_EQ(AGWriteInt8(&w, 1), -1);
    EXPECT_EQ(AGWriteString(&w, "x", 1), -1);
    // On a working writer a null string would send a single zero byte; here the earlier failure
    // decides the result.
    EXPECT_EQ(AGWriteCString(&w, nullptr), -1);
    EXPECT_EQ(failing.calls, calls);

    // A failing one-byte write reports the sink's own result.
    ScriptedSink refusing;
    refusing.limit = 0;
    refusing.failResult = -7;
    AGWriterInit(&w, &refusing, ScriptedSink::write);
    // The sink's -7 reaches the caller of the one-byte write, while the writer's own state is
    // still set to -1.
    EXPECT_EQ(AGWriteInt8(&w, 1), -7);
    EXPECT_EQ(w.errorState, -1);
    AGWriterInit(&w, &refusing, ScriptedSink::write);
    EXPECT_EQ(w.errorState, 0);
    EXPECT_EQ(w.byteCount, 0);
}

TEST(WireBufferWriter, GrowsByAtLeastFiftyAndNeverShrinks) {
    AGBufferWriter *w = AGBufferWriterNew(1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->writer.context, w);
    EXPECT_EQ(w->capacity, 1);
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(AGWriteBytes(&w->writer, three, 3), 3);
    // Two bytes are missing, but the buffer grows by the minimum of 50, from 1 to 51.
    EXPECT_EQ(w->capacity, 51);
    Bytes hundred(100, 0xAA);
    EXPECT_EQ(AGWriteBytes(&w->writer, hundred.data(), 100), 100);
    // A write longer than 50 adds its whole length: 51 and 100 give 151, although 103 bytes would
    // have been enough.
    EXPECT_EQ(w->capacity, 151);
    EXPECT_EQ(AGBufferWriterGetBufferSize(w), 103);
    EXPECT_EQ(AGBufferWriterGetBuffer(w)[2], 3);

    AGBufferWriterReset(w);
    EXPECT_EQ(w->size, 0);
    EXPECT_EQ(w->capacity, 151);
    // Clearing the size does not make a failed writer usable again, so the write that follows is
    // refused and stores nothing.
    w->writer.errorState = -1; // reset keeps the failure state
    AGBufferWriterReset(w);
    EXPECT_EQ(w->writer.errorState, -1);
    EXPECT_EQ(AGWriteInt8(&w->writer, 1), -1);
    EXPECT_EQ(w->size, 0);

    // Ownership of the bytes passes to the caller, who frees them. The writer's pointer becomes
    // null, so freeing the writer afterwards does not release them twice.
    uint8_t *data = AGBufferWriterRemoveBuffer(w);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(w->data, nullptr);
    free(data);
    AGBufferWriterFree(w);
    AGBufferWriterFree(nullptr);
    AGBufferWriterFinalize(nullptr);
    EXPECT_EQ(AGBufferWriterInit(nullptr, 8), nullptr);

    // A zero capacity still works, and a buffer taken away regrows.
    AGBufferWriter z;
    ASSERT_NE(AGBufferWriterInit(&z, 0), nullptr);
    AGWriteCString(&z.writer, "hello");
    // After the buffer is taken, writing starts again at offset zero, so the result below holds
    // "again" alone and no trace of "hello".
    free(AGBufferWriterRemoveBuffer(&z));
    AGWriteCString(&z.writer, "again");
    EXPECT_EQ(contents(&z), (Bytes{'a', 'g', 'a', 'i', 'n', 0}));
    AGBufferWriterFinalize(&z);
}

TEST(WireReaderLifecycle, NewInitFinalize) {
    ScriptedSource src;
    AGReader *r = AGReaderNew(&src, ScriptedSource::read);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->context, &src);
    EXPECT_EQ(r->errorState, 0);
    r->errorState = -1;
    AGReaderInit(r, &src, ScriptedSource::read);
    EXPECT_EQ(r->errorState, 0);
    AGReaderFinalize(r);
    // Finalising clears the function but leaves the structure allocated, which is why it can still
    // be inspected here and has to be freed separately.
    EXPECT_EQ(r->readFunc, nullptr);
    AGReaderFree(r);
}

} // namespace
