// Tests of the MAL protocol commands: byte-exact encodings, a random
// round trip for every command, and decoding bounded by the body length.
#include "mal/AGArray.h"
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGProtocol.h"

#include "exact_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes through a buffer writer and checks that a counting writer
// arrives at the same size.
Bytes encode(const std::function<void(AGWriter *)> &f) {
    AGBufferWriter w;
    EXPECT_NE(AGBufferWriterInit(&w, 8), nullptr);
    f(&w.writer);
    EXPECT_EQ(w.writer.errorState, 0);
    Bytes out(w.data, w.data + w.size);
    AGBufferWriterFinalize(&w);

    AGWriter counter;
    AGWriterInit(&counter, nullptr, nullptr);
    f(&counter);
    EXPECT_EQ(counter.byteCount, (int32_t)out.size());
    return out;
}

// Frames one whole command, checks its code and that the declared body
// length covers exactly the bytes after the header, runs the body reader
// and checks it used the whole body.
void readBack(const Bytes &bytes, int32_t code, const std::function<int32_t(AGReader *)> &read) {
    ExactBuffer buf(bytes);
    AGBufferReader stream, body;
    AGBufferReaderInit(&stream, buf.data, buf.length);
    int32_t length = -2;
    ASSERT_EQ(AGReadCommandFrame(&stream, &body, &length), code);
    EXPECT_EQ(stream.position, buf.length);
    EXPECT_EQ(body.length, length);
    EXPECT_EQ(read(&body.reader), 0);
    EXPECT_EQ(body.reader.errorState, 0);
    EXPECT_EQ(AGBufferReaderRemaining(&body), 0);
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes nonce16 = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

TEST(ProtocolBytes, ExactEncodings) {
    const uint8_t zero[16] = {};
    const uint8_t rec[2] = {0xAA, 0xBB};
    const uint8_t res[3] = {'a', 'b', 0};
    struct Case {
        const char *name;
        std::function<void(AGWriter *)> write;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"stream header",
         [](AGWriter *w) {
             AGWriteMAGIC(w);
             AGWriteMAJORVERSION(w, AG_PROTOCOL_MAJOR_VERSION);
             AGWriteMINORVERSION(w, AG_PROTOCOL_MINOR_VERSION);
         },
         {0xDA, 0x7E, 0x01, 0x00}},
        {"END", AGWriteEND, {0x00, 0x00}},
        {"PING", AGWritePING, {0x13, 0x00}},
        {"CLOSEDATABASE", AGWriteCLOSEDATABASE, {0x0D, 0x00}},
        {"CLEARMODS", AGWriteCLEARMODS, {0x0E, 0x00}},
        {"SENDDEVICEINFO true",
         [](AGWriter *w) { AGWriteSENDDEVICEINFO(w, 7); },
         {0x04, 0x01, 0x01}},
        {"NONCE", [](AGWriter *w) { AGWriteNONCE(w, nonce16.data()); }, cat({0x08, 0x10}, nonce16)},
        {"OPENDATABASE",
         [](AGWriter *w) { AGWriteOPENDATABASE(w, "MemoDB"); },
         {0x0C, 0x07, 0x06, 'M', 'e', 'm', 'o', 'D', 'B'}},
        {"DELETEDATABASE absent",
         [](AGWriter *w) { AGWriteDELETEDATABASE(w, nullptr); },
         {0x0B, 0x01, 0x00}},
        {"UNKNOWNDATABASE",
         [](AGWriter *w) { AGWriteUNKNOWNDATABASE(w, "x"); },
         {0x11, 0x02, 0x01, 'x'}},
        {"HELLO2 minimal",
         [&](AGWriter *w) { AGWriteHELLO2(w, "ab", zero, nullptr, 0, 0, nullptr, 3); },
         {0x02, 0x08, 0x02, 0x61, 0x62, 0x00, 0x00, 0x00, 0x00, 0x03}},
        {"HELLO with digest",
         [&](AGWriter *w) { AGWriteHELLO(w, nullptr, nonce16.data(), zero, 300, 0, nullptr); },
         cat(cat({0x02, 0x17, 0x00, 0x10}, nonce16), {0x00, 0xFE, 0x01, 0x2C, 0x00})},
        {"NEWIDS absent", [](AGWriter *w) { AGWriteNEWIDS(w, nullptr); }, {0x12, 0x01, 0x00}},
        {"RECORD",
         [&](AGWriter *w) { AGWriteRECORD(w, 258, 2, 2, rec, 0, nullptr); },
         {0x10, 0x09, 0x00, 0x00, 0x01, 0x02, 0x02, 0x02, 0xAA, 0xBB, 0x00}},
        {"SERVERCONFIG flags",
         [](AGWriter *w) {
             AGWriteSERVERCONFIG(w, nullptr, nullptr, nullptr, nullptr, TRUE, TRUE, 1, 2, 3);
         },
         {0x06, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}},
        {"SERVERCONFIG second flag only",
         [](AGWriter *w) { AGWriteSERVERCONFIG(w, "n", "", "", "", FALSE, 5, 0, 0, 0); },
         {0x06, 0x09, 0x01, 'n', 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"GOODBYE",
         [](AGWriter *w) { AGWriteGOODBYE(w, 1, 300, "bye"); },
         {0x0F, 0x08, 0x01, 0xFE, 0x01, 0x2C, 0x03, 'b', 'y', 'e'}},
        {"TASK", [](AGWriter *w) { AGWriteTASK(w, "t", TRUE); }, {0x09, 0x03, 0x01, 't', 0x01}},
        {"ITEM",
         [](AGWriter *w) { AGWriteITEM(w, 2, 9, nullptr); },
         {0x0A, 0x03, 0x02, 0x09, 0x00}},
        {"COOKIE absent", [](AGWriter *w) { AGWriteCOOKIE(w, 5, nullptr); }, {0x07, 0x01, 0x00}},
        {"XMLDATA",
         [&](AGWriter *w) { AGWriteXMLDATA(w, 2, rec); },
         {0x14, 0x03, 0x02, 0xAA, 0xBB}},
        {"DATABASECONFIG",
         [&](AGWriter *w) { AGWriteDATABASECONFIG(w, "D", 1, TRUE, 2, rec); },
         {0x05, 0x07, 0x01, 'D', 0x01, 0x01, 0x02, 0xAA, 0xBB}},
        {"DEVICEINFO",
         [](AGWriter *w) {
             AGWriteDEVICEINFO(w, "P", "3", 8, 160, 160, nullptr, "en", nullptr, 0, nullptr);
         },
         {0x03, 0x0D, 0x01, 'P', 0x01, '3', 0x08, 0xA0, 0xA0, 0x00, 0x02, 'e', 'n', 0x00, 0x00}},
        {"EXPANSION",
         [&](AGWriter *w) { AGWriteEXPANSION(w, 7, 2, rec); },
         {0x01, 0x04, 0x07, 0x02, 0xAA, 0xBB}},
        {"EXPANSION_RESOURCE",
         [&](AGWriter *w) { AGWriteEXPANSION_RESOURCE(w, AG_RESOURCE_SERVERTYPE, 3, res); },
         {0x01, 0x07, 0x00, 0x05, 0x00, 0x03, 'a', 'b', 0x00}},
        {"EXPANSION_CHANGESERVERCONFIG",
         [&](AGWriter *w) {
             AGWriteEXPANSION_CHANGESERVERCONFIG(w, FALSE, 0x0B, "h", 8080, nullptr, 2, rec, TRUE);
         },
         {0x01, 0x0E, 0x01, 0x0C, 0x00, 0x0B, 0x01, 'h', 0xFE, 0x1F, 0x90, 0x00, 0x02, 0xAA, 0xBB,
          0x01}},
        {"AGWriteCommand",
         [&](AGWriter *w) { AGWriteCommand(w, 9, 2, rec); },
         {0x09, 0x02, 0xAA, 0xBB}},
        {"AGWriteCommand empty",
         [](AGWriter *w) { AGWriteCommand(w, 300, 0, nullptr); },
         {0xFE, 0x01, 0x2C, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.write), c.bytes);
    }
}

TEST(ProtocolBytes, LengthPrefixAtTheCompactBoundaries) {
    struct Case {
        int32_t blockLength;
        Bytes header; // code, body length, block length prefix
    };
    const std::vector<Case> cases = {
        {252, {0x07, 0xFD, 0xFC}},
        {253, {0x07, 0xFE, 0x00, 0xFE, 0xFD}},
        {65535, {0x07, 0xFF, 0x00, 0x01, 0x00, 0x02, 0xFE, 0xFF, 0xFF}},
        {65536, {0x07, 0xFF, 0x00, 0x01, 0x00, 0x05, 0xFF, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blockLength);
        Bytes block(c.blockLength, 0x5A);
        Bytes bytes = encode([&](AGWriter *w) { AGWriteCOOKIE(w, c.blockLength, block.data()); });
        ASSERT_EQ(bytes.size(), c.header.size() + block.size());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.header.size()), c.header);
        readBack(bytes, AG_COOKIE_CMD, [&](AGReader *r) {
            int32_t n = 0;
            uint8_t *d = nullptr;
            int32_t rc = AGReadCOOKIE(r, &n, &d);
            EXPECT_EQ(n, c.blockLength);
            EXPECT_EQ(Bytes(d, d + n), block);
            free(d);
            return rc;
        });
    }
    // A string of exactly 65535 characters counts 3 bytes for its length.
    std::string name(65535, 'n');
    Bytes bytes = encode([&](AGWriter *w) { AGWriteOPENDATABASE(w, name.c_str()); });
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9),
              (Bytes{0x0C, 0xFF, 0x00, 0x01, 0x00, 0x02, 0xFE, 0xFF, 0xFF}));
}

TEST(ProtocolHeader, ReadsMagicAndVersions) {
    ExactBuffer buf({0xDA, 0x7E, 0x01, 0x00});
    AGBufferReader r;
    AGBufferReaderInit(&r, buf.data, buf.length);
    uint16_t magic = 0;
    uint8_t major = 9, minor = 9;
    EXPECT_EQ(AGReadMAGIC(&r.reader, &magic), 0);
    EXPECT_EQ(AGReadMAJORVERSION(&r.reader, &major), 0);
    EXPECT_EQ(AGReadMINORVERSION(&r.reader, &minor), 0);
    EXPECT_EQ(magic, AG_PROTOCOL_MAGIC);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    // Nothing left: the out-parameter keeps its value.
    EXPECT_EQ(AGReadMINORVERSION(&r.reader, &minor), -1);
    EXPECT_EQ(minor, 0);
}

TEST(ProtocolNames, CodeTable) {
    struct Case {
        int32_t code;
        const char *name;
    };
    const std::vector<Case> cases = {
        {0, "AG_END_CMD"},
        {1, "AG_EXPANSION_CMD"},
        {8, "AG_NONCE_CMD"},
        {16, "AG_RECORD_CMD"},
        {17, "AG_UNKNOWNDATABASE_CMD"},
        {19, "AG_PING_CMD"},
        {20, "AG_XMLDATA_CMD"},
        {21, "AG_LASTCOMMAND"},
        {22, nullptr},
        {-1, nullptr},
        {1000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        if (c.name == nullptr)
            EXPECT_EQ(AGProtocolCommandName(c.code), nullptr);
        else
            EXPECT_STREQ(AGProtocolCommandName(c.code), c.name);
    }
}

TEST(ProtocolNames, SharedOperationsAreOneFunction) {
    EXPECT_EQ((void *)AGReadPING, (void *)AGReadEND);
    EXPECT_EQ((void *)AGReadCLOSEDATABASE, (void *)AGReadEND);
    EXPECT_EQ((void *)AGReadCLEARMODS, (void *)AGReadEND);
    EXPECT_EQ((void *)AGReadEXPANSION_RESOURCE, (void *)AGReadEXPANSION);
    EXPECT_EQ((void *)AGReadXMLDATA, (void *)AGReadCOOKIE);
    EXPECT_EQ((void *)AGReadGOODBYE, (void *)AGReadITEM);
    EXPECT_EQ((void *)AGReadOPENDATABASE, (void *)AGReadDELETEDATABASE);
    EXPECT_EQ((void *)AGReadUNKNOWNDATABASE, (void *)AGReadDELETEDATABASE);
    EXPECT_EQ((void *)AGWriteMINORVERSION, (void *)AGWriteMAJORVERSION);
    EXPECT_EQ((void *)AGReadMINORVERSION, (void *)AGReadMAJORVERSION);
}

TEST(ProtocolHello, DigestFieldLengthOtherThanSixteenStillReadsSixteen) {
    Bytes body = cat(cat({0x01, 'u', 0x05}, nonce16), {0x00, 0x07, 0x00, 0x03});
    Bytes bytes = cat({AG_HELLO_CMD, (uint8_t)body.size()}, body);
    readBack(bytes, AG_HELLO_CMD, [](AGReader *r) {
        char *user = nullptr;
        uint8_t digest[16], nonce[16];
        memset(nonce, 0x77, sizeof(nonce));
        int32_t avail = -1, cookieLength = -1, uid = -1;
        uint8_t *cookie = (uint8_t *)1;
        int32_t rc = AGReadHELLO2(r, &user, digest, nonce, &avail, &cookieLength, &cookie, &uid);
        EXPECT_STREQ(user, "u");
        EXPECT_EQ(Bytes(digest, digest + 16), nonce16);
        EXPECT_EQ(Bytes(nonce, nonce + 16), Bytes(16, 0)); // CI 0: a null nonce
        EXPECT_EQ(avail, 7);
        EXPECT_EQ(cookieLength, 0);
        EXPECT_EQ(cookie, nullptr);
        EXPECT_EQ(uid, 3);
        free(user);
        return rc;
    });
}

// ---- random round trip of every command ----

struct Rand {
    std::mt19937 gen{20261218};
    int32_t below(int32_t n) { return (int32_t)(gen() % (uint32_t)n); }
    // Compact-integer values spread over the three encoded sizes.
    int32_t ci() {
        switch (below(3)) {
        case 0:
            return below(254);
        case 1:
            return 254 + below(65536 - 254);
        default:
            return 65536 + below(0x7FFFFFFF - 65536);
        }
    }
    int32_t i32() { return (int32_t)gen(); }
    AGBool flag() { return below(2); }
    std::optional<std::string> str() {
        if (below(5) == 0)
            return std::nullopt;
        std::string s(below(4) == 0 ? below(400) : below(20), ' ');
        for (char &c : s)
            c = (char)(1 + below(255));
        return s;
    }
    std::optional<Bytes> block() {
        if (below(5) == 0)
            return std::nullopt;
        Bytes b(below(4) == 0 ? below(70000) : below(40));
        for (uint8_t &c : b)
            c = (uint8_t)gen();
        return b;
    }
    Bytes digest() {
        Bytes d(16, 0);
        if (below(3) != 0)
            for (uint8_t &c : d)
                c = (uint8_t)gen();
        return d;
    }
};

const char *cstr(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}
int32_t blen(const std::optional<Bytes> &b) {
    return b ? (int32_t)b->size() : 0;
}
const uint8_t *bptr(const std::optional<Bytes> &b) {
    return b ? b->data() : nullptr;
}

// Absent and empty strings both come back absent; the caller's copy is
// freed here.
void expectStr(char *got, const std::optional<std::string> &want) {
    if (!want || want->empty())
        EXPECT_EQ(got, nullptr);
    else
        EXPECT_STREQ(got, want->c_str());
    free(got);
}

void expectBlock(int32_t length, uint8_t *data, const std::optional<Bytes> &want) {
    if (!want || want->empty()) {
        EXPECT_EQ(length, 0);
        EXPECT_EQ(data, nullptr);
    } else {
        EXPECT_EQ(length, (int32_t)want->size());
        EXPECT_TRUE(data != nullptr && memcmp(data, want->data(), want->size()) == 0);
    }
    free(data);
}

TEST(ProtocolRoundTrip, EveryCommandWithRandomFields) {
    Rand rnd;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);

        for (auto [code, w] : std::vector<std::pair<int32_t, void (*)(AGWriter *)>>{
                 {AG_END_CMD, AGWriteEND},
                 {AG_PING_CMD, AGWritePING},
                 {AG_CLOSEDATABASE_CMD, AGWriteCLOSEDATABASE},
                 {AG_CLEARMODS_CMD, AGWriteCLEARMODS}}) {
            Bytes bytes = encode(w);
            EXPECT_EQ(bytes.size(), 2u);
            readBack(bytes, code, AGReadEND);
        }

        {
            int32_t code = rnd.ci();
            auto data = rnd.block();
            readBack(
                encode([&](AGWriter *w) { AGWriteEXPANSION(w, code, blen(data), bptr(data)); }),
                AG_EXPANSION_CMD, [&](AGReader *r) {
                    int32_t c = -1, n = -1;
                    uint8_t *d = nullptr;
                    int32_t rc = AGReadEXPANSION(r, &c, &n, &d);
                    EXPECT_EQ(c, code);
                    expectBlock(n, d, data);
                    return rc;
                });
        }

        {
            int32_t type = rnd.ci();
            auto data = rnd.block();
            readBack(encode([&](AGWriter *w) {
                         AGWriteEXPANSION_RESOURCE(w, type, blen(data), bptr(data));
                     }),
                     AG_EXPANSION_CMD, [&](AGReader *r) {
                         int32_t code = -1, n = -1;
                         uint8_t *inner = nullptr;
                         int32_t rc = AGReadEXPANSION(r, &code, &n, &inner);
                         EXPECT_EQ(code, AG_EXPANSION_RESOURCE);
                         AGBufferReader ir;
                         AGBufferReaderInit(&ir, inner, n);
                         int32_t t = -1, rn = -1;
                         uint8_t *res = nullptr;
                         EXPECT_EQ(AGReadEXPANSION_RESOURCE(&ir.reader, &t, &rn, &res), 0);
                         EXPECT_EQ(AGBufferReaderRemaining(&ir), 0);
                         EXPECT_EQ(t, type);
                         expectBlock(rn, res, data);
                         free(inner);
                         return rc;
                     });
        }

        {
            AGBool disable = rnd.flag(), secure = rnd.flag();
            int32_t mask = rnd.below(32);
            auto host = rnd.str(), user = rnd.str();
            uint16_t port = (uint16_t)rnd.below(65536);
            auto password = rnd.block();
            readBack(encode([&](AGWriter *w) {
                         AGWriteEXPANSION_CHANGESERVERCONFIG(w, disable, mask, cstr(host), port,
                                                             cstr(user), blen(password),
                                                             bptr(password), secure);
                     }),
                     AG_EXPANSION_CMD, [&](AGReader *r) {
                         int32_t code = -1, n = -1;
                         uint8_t *inner = nullptr;
                         int32_t rc = AGReadEXPANSION(r, &code, &n, &inner);
                         EXPECT_EQ(code, AG_EXPANSION_CHANGESERVERCONFIG);
                         AGBufferReader ir;
                         AGBufferReaderInit(&ir, inner, n);
                         AGBool d = -1, s = -1;
                         int32_t m = -1, pn = -1;
                         uint16_t p = 0;
                         char *h = nullptr, *u = nullptr;
                         uint8_t *pw = nullptr;
                         EXPECT_EQ(AGReadEXPANSION_CHANGESERVERCONFIG(&ir.reader, &d, &m, &h, &p,
                                                                      &u, &pn, &pw, &s),
                                   0);
                         EXPECT_EQ(AGBufferReaderRemaining(&ir), 0);
                         EXPECT_EQ(d, disable);
                         EXPECT_EQ(m, mask);
                         expectStr(h, host);
                         EXPECT_EQ(p, port);
                         expectStr(u, user);
                         expectBlock(pn, pw, password);
                         EXPECT_EQ(s, secure);
                         free(inner);
                         return rc;
                     });
        }

        for (bool two : {false, true}) {
            auto user = rnd.str();
            Bytes digest = rnd.digest(), nonce = rnd.digest();
            int32_t avail = rnd.ci(), uid = rnd.ci();
            auto cookie = rnd.block();
            Bytes bytes = encode([&](AGWriter *w) {
                if (two)
                    AGWriteHELLO2(w, cstr(user), digest.data(), nonce.data(), avail, blen(cookie),
                                  bptr(cookie), uid);
                else
                    AGWriteHELLO(w, cstr(user), digest.data(), nonce.data(), avail, blen(cookie),
                                 bptr(cookie));
            });
            readBack(bytes, AG_HELLO_CMD, [&](AGReader *r) {
                char *u = nullptr;
                uint8_t d[16], n[16];
                int32_t a = -1, cl = -1, id = -1;
                uint8_t *c = nullptr;
                int32_t rc = two ? AGReadHELLO2(r, &u, d, n, &a, &cl, &c, &id)
                                 : AGReadHELLO(r, &u, d, n, &a, &cl, &c);
                expectStr(u, user);
                EXPECT_EQ(Bytes(d, d + 16), digest);
                EXPECT_EQ(Bytes(n, n + 16), nonce);
                EXPECT_EQ(a, avail);
                expectBlock(cl, c, cookie);
                if (two) {
                    EXPECT_EQ(id, uid);
                }
                return rc;
            });
        }

        {
            auto os = rnd.str(), ver = rnd.str(), serial = rnd.str(), lang = rnd.str(),
                 charset = rnd.str();
            int32_t depth = rnd.ci(), width = rnd.ci(), height = rnd.ci();
            auto platform = rnd.block();
            readBack(
                encode([&](AGWriter *w) {
                    AGWriteDEVICEINFO(w, cstr(os), cstr(ver), depth, width, height, cstr(serial),
                                      cstr(lang), cstr(charset), blen(platform), bptr(platform));
                }),
                AG_DEVICEINFO_CMD, [&](AGReader *r) {
                    char *o, *v, *s, *l, *c;
                    int32_t dd, ww, hh, pn;
                    uint8_t *p;
                    int32_t rc = AGReadDEVICEINFO(r, &o, &v, &dd, &ww, &hh, &s, &l, &c, &pn, &p);
                    expectStr(o, os);
                    expectStr(v, ver);
                    EXPECT_EQ(dd, depth);
                    EXPECT_EQ(ww, width);
                    EXPECT_EQ(hh, height);
                    expectStr(s, serial);
                    expectStr(l, lang);
                    expectStr(c, charset);
                    expectBlock(pn, p, platform);
                    return rc;
                });
        }

        {
            AGBool send = rnd.flag();
            readBack(encode([&](AGWriter *w) { AGWriteSENDDEVICEINFO(w, send); }),
                     AG_SENDDEVICEINFO_CMD, [&](AGReader *r) {
                         AGBool s = -1;
                         int32_t rc = AGReadSENDDEVICEINFO(r, &s);
                         EXPECT_EQ(s, send);
                         return rc;
                     });
        }

        {
            auto name = rnd.str();
            int32_t mode = rnd.ci();
            AGBool platformFlag = rnd.flag();
            auto platform = rnd.block();
            readBack(encode([&](AGWriter *w) {
                         AGWriteDATABASECONFIG(w, cstr(name), mode, platformFlag, blen(platform),
                                               bptr(platform));
                     }),
                     AG_DATABASECONFIG_CMD, [&](AGReader *r) {
                         char *n;
                         int32_t m, pn;
                         AGBool f;
                         uint8_t *p;
                         int32_t rc = AGReadDATABASECONFIG(r, &n, &m, &f, &pn, &p);
                         expectStr(n, name);
                         EXPECT_EQ(m, mode);
                         EXPECT_EQ(f, platformFlag);
                         expectBlock(pn, p, platform);
                         return rc;
                     });
        }

        {
            auto friendly = rnd.str(), url = rnd.str(), desc = rnd.str(), uri = rnd.str();
            AGBool hash = rnd.flag(), flag = rnd.flag();
            int32_t ct = rnd.ci(), wt = rnd.ci(), rt = rnd.ci();
            readBack(encode([&](AGWriter *w) {
                         AGWriteSERVERCONFIG(w, cstr(friendly), cstr(url), cstr(desc), cstr(uri),
                                             hash, flag, ct, wt, rt);
                     }),
                     AG_SERVERCONFIG_CMD, [&](AGReader *r) {
                         char *f, *u, *d, *i;
                         AGBool h, s;
                         int32_t c, w, t;
                         int32_t rc = AGReadSERVERCONFIG(r, &f, &u, &d, &i, &h, &s, &c, &w, &t);
                         expectStr(f, friendly);
                         expectStr(u, url);
                         expectStr(d, desc);
                         expectStr(i, uri);
                         EXPECT_EQ(h, hash);
                         EXPECT_EQ(s, flag);
                         EXPECT_EQ(c, ct);
                         EXPECT_EQ(w, wt);
                         EXPECT_EQ(t, rt);
                         return rc;
                     });
        }

        for (auto [code, write] :
             std::vector<std::pair<int32_t, void (*)(AGWriter *, int32_t, const uint8_t *)>>{
                 {AG_COOKIE_CMD, AGWriteCOOKIE}, {AG_XMLDATA_CMD, AGWriteXMLDATA}}) {
            auto data = rnd.block();
            readBack(encode([&](AGWriter *w) { write(w, blen(data), bptr(data)); }), code,
                     [&](AGReader *r) {
                         int32_t n;
                         uint8_t *d;
                         int32_t rc = AGReadXMLDATA(r, &n, &d);
                         expectBlock(n, d, data);
                         return rc;
                     });
        }

        {
            Bytes nonce = rnd.digest();
            Bytes bytes = encode([&](AGWriter *w) { AGWriteNONCE(w, nonce.data()); });
            EXPECT_EQ(bytes.size(), 18u);
            readBack(bytes, AG_NONCE_CMD, [&](AGReader *r) {
                uint8_t n[16];
                int32_t rc = AGReadNONCE(r, n);
                EXPECT_EQ(Bytes(n, n + 16), nonce);
                return rc;
            });
        }

        {
            auto name = rnd.str();
            AGBool bufferable = rnd.flag();
            readBack(encode([&](AGWriter *w) { AGWriteTASK(w, cstr(name), bufferable); }),
                     AG_TASK_CMD, [&](AGReader *r) {
                         char *n;
                         AGBool b;
                         int32_t rc = AGReadTASK(r, &n, &b);
                         expectStr(n, name);
                         EXPECT_EQ(b, bufferable);
                         return rc;
                     });
        }

        for (auto [code, write] :
             std::vector<std::pair<int32_t, void (*)(AGWriter *, int32_t, int32_t, const char *)>>{
                 {AG_ITEM_CMD, AGWriteITEM}, {AG_GOODBYE_CMD, AGWriteGOODBYE}}) {
            int32_t a = rnd.ci(), b = rnd.ci();
            auto text = rnd.str();
            readBack(encode([&](AGWriter *w) { write(w, a, b, cstr(text)); }), code,
                     [&](AGReader *r) {
                         int32_t x, y;
                         char *t;
                         int32_t rc = AGReadGOODBYE(r, &x, &y, &t);
                         EXPECT_EQ(x, a);
                         EXPECT_EQ(y, b);
                         expectStr(t, text);
                         return rc;
                     });
        }

        for (auto [code, write] :
             std::vector<std::pair<int32_t, void (*)(AGWriter *, const char *)>>{
                 {AG_DELETEDATABASE_CMD, AGWriteDELETEDATABASE},
                 {AG_OPENDATABASE_CMD, AGWriteOPENDATABASE},
                 {AG_UNKNOWNDATABASE_CMD, AGWriteUNKNOWNDATABASE}}) {
            auto name = rnd.str();
            readBack(encode([&](AGWriter *w) { write(w, cstr(name)); }), code, [&](AGReader *r) {
                char *n;
                int32_t rc = AGReadOPENDATABASE(r, &n);
                expectStr(n, name);
                return rc;
            });
        }

        {
            int32_t id = rnd.i32(), mod = rnd.ci();
            auto data = rnd.block(), platform = rnd.block();
            readBack(encode([&](AGWriter *w) {
                         AGWriteRECORD(w, id, mod, blen(data), bptr(data), blen(platform),
                                       bptr(platform));
                     }),
                     AG_RECORD_CMD, [&](AGReader *r) {
                         int32_t i, m, dn, pn;
                         uint8_t *d, *p;
                         int32_t rc = AGReadRECORD(r, &i, &m, &dn, &d, &pn, &p);
                         EXPECT_EQ(i, id);
                         EXPECT_EQ(m, mod);
                         expectBlock(dn, d, data);
                         expectBlock(pn, p, platform);
                         return rc;
                     });
        }

        {
            AGArray *ids = AGArrayNew(AG_ELEMENTS_PLAIN, 0);
            int32_t n = rnd.below(3) == 0 ? 0 : rnd.below(300);
            std::vector<int32_t> values;
            for (int32_t i = 0; i < n; i++) {
                values.push_back(rnd.i32());
                AGArrayAppend(ids, (void *)(intptr_t)values.back());
            }
            Bytes bytes = encode([&](AGWriter *w) { AGWriteNEWIDS(w, ids); });
            AGArrayFree(ids);
            readBack(bytes, AG_NEWIDS_CMD, [&](AGReader *r) {
                AGArray *got = AGReadNEWIDS(r);
                if (n == 0) {
                    EXPECT_EQ(got, nullptr);
                } else {
                    EXPECT_EQ(AGArrayCount(got), n);
                    for (int32_t i = 0; i < n && i < AGArrayCount(got); i++)
                        EXPECT_EQ((int32_t)(intptr_t)AGArrayElementAt(got, i), values[i]);
                }
                AGArrayFree(got);
                return r->errorState;
            });
        }
    }
}

// ---- bad input ----

// Every command body cut one byte short of what its fields need: the
// declared length is one less than the fields' size, the missing byte
// belongs to the command after it. The body read fails; the stream goes
// on at the next command.
TEST(ProtocolBounds, InnerLengthsNeverReachPastTheBody) {
    const uint8_t blk[3] = {1, 2, 3};
    const uint8_t dg[16] = {1};
    struct Case {
        const char *name;
        std::function<void(AGWriter *)> write;
        std::function<int32_t(AGReader *)> read;
    };
    char *s = nullptr;
    uint8_t *b = nullptr, *b2 = nullptr;
    int32_t i = 0;
    AGBool f = 0;
    uint8_t d16[16];
    uint16_t p = 0;
    auto freeOut = [&] {
        free(s);
        free(b);
        free(b2);
        s = nullptr;
        b = nullptr;
        b2 = nullptr;
    };
    const std::vector<Case> cases = {
        {"EXPANSION", [&](AGWriter *w) { AGWriteEXPANSION(w, 1, 3, blk); },
         [&](AGReader *r) { return AGReadEXPANSION(r, &i, &i, &b); }},
        {"CHANGESERVERCONFIG inner",
         [&](AGWriter *w) {
             // the inner data itself, framed like a body
             AGBufferWriter inner;
             AGBufferWriterInit(&inner, 0);
             AGWriteBoolean(&inner.writer, 1);
             AGWriteCompactInt(&inner.writer, 3);
             AGWriteString(&inner.writer, "host", 4);
             AGWriteCompactInt(&inner.writer, 80);
             AGWriteString(&inner.writer, "user", 4);
             AGWriteCompactInt(&inner.writer, 3);
             AGWriteBytes(&inner.writer, blk, 3);
             AGWriteBoolean(&inner.writer, 1);
             AGWriteCommand(w, AG_EXPANSION_CMD, inner.size, inner.data);
             AGBufferWriterFinalize(&inner);
         },
         [&](AGReader *r) {
             char *u = nullptr;
             int32_t rc = AGReadEXPANSION_CHANGESERVERCONFIG(r, &f, &i, &s, &p, &u, &i, &b, &f);
             free(u);
             return rc;
         }},
        {"HELLO2", [&](AGWriter *w) { AGWriteHELLO2(w, "user", dg, dg, 5, 3, blk, 9); },
         [&](AGReader *r) { return AGReadHELLO2(r, &s, d16, d16, &i, &i, &b, &i); }},
        {"HELLO digest", [&](AGWriter *w) { AGWriteHELLO(w, nullptr, dg, nullptr, 0, 0, nullptr); },
         [&](AGReader *r) { return AGReadHELLO(r, &s, d16, d16, &i, &i, &b); }},
        {"DEVICEINFO",
         [&](AGWriter *w) { AGWriteDEVICEINFO(w, "os", "v", 1, 2, 3, "s", "l", "c", 3, blk); },
         [&](AGReader *r) {
             char *x[4] = {};
             int32_t rc = AGReadDEVICEINFO(r, &s, &x[0], &i, &i, &i, &x[1], &x[2], &x[3], &i, &b);
             for (char *y : x)
                 free(y);
             return rc;
         }},
        {"SENDDEVICEINFO", [&](AGWriter *w) { AGWriteSENDDEVICEINFO(w, 1); },
         [&](AGReader *r) { return AGReadSENDDEVICEINFO(r, &f); }},
        {"DATABASECONFIG", [&](AGWriter *w) { AGWriteDATABASECONFIG(w, "db", 1, 1, 3, blk); },
         [&](AGReader *r) { return AGReadDATABASECONFIG(r, &s, &i, &f, &i, &b); }},
        {"SERVERCONFIG",
         [&](AGWriter *w) { AGWriteSERVERCONFIG(w, "f", "u", "d", "i", 1, 0, 1, 2, 3); },
         [&](AGReader *r) {
             char *x[3] = {};
             int32_t rc = AGReadSERVERCONFIG(r, &s, &x[0], &x[1], &x[2], &f, &f, &i, &i, &i);
             for (char *y : x)
                 free(y);
             return rc;
         }},
        {"COOKIE", [&](AGWriter *w) { AGWriteCOOKIE(w, 3, blk); },
         [&](AGReader *r) { return AGReadCOOKIE(r, &i, &b); }},
        {"NONCE", [&](AGWriter *w) { AGWriteNONCE(w, dg); },
         [&](AGReader *r) { return AGReadNONCE(r, d16); }},
        {"TASK", [&](AGWriter *w) { AGWriteTASK(w, "task", 1); },
         [&](AGReader *r) { return AGReadTASK(r, &s, &f); }},
        {"GOODBYE", [&](AGWriter *w) { AGWriteGOODBYE(w, 1, 2, "bye"); },
         [&](AGReader *r) { return AGReadGOODBYE(r, &i, &i, &s); }},
        {"OPENDATABASE", [&](AGWriter *w) { AGWriteOPENDATABASE(w, "MemoDB"); },
         [&](AGReader *r) { return AGReadOPENDATABASE(r, &s); }},
        {"RECORD", [&](AGWriter *w) { AGWriteRECORD(w, 1, 2, 3, blk, 3, blk); },
         [&](AGReader *r) { return AGReadRECORD(r, &i, &i, &i, &b, &i, &b2); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Split the encoded command into header and body.
        Bytes whole = encode(c.write);
        ExactBuffer wb(whole);
        AGBufferReader hr;
        AGBufferReaderInit(&hr, wb.data, wb.length);
        AGReadCompactInt(&hr.reader);
        int32_t length = AGReadCompactInt(&hr.reader);
        Bytes body(whole.begin() + hr.position, whole.end());
        ASSERT_EQ((int32_t)body.size(), length);

        // The intact body reads.
        ExactBuffer full(body);
        AGBufferReader fr;
        AGBufferReaderInit(&fr, full.data, full.length);
        EXPECT_EQ(c.read(&fr.reader), 0);
        freeOut();

        // Declared one byte short, followed by another command whose bytes
        // would satisfy the last field if the reader looked past the body.
        Bytes stream = encode([&](AGWriter *w) {
            AGWriteCommand(w, whole[0], length - 1, body.data());
            AGWriteCommand(w, AG_COOKIE_CMD, 3, blk);
            AGWriteEND(w);
        });
        ExactBuffer sb(stream);
        AGBufferReader sr, bodyReader;
        AGBufferReaderInit(&sr, sb.data, sb.length);
        EXPECT_EQ(AGReadCommandFrame(&sr, &bodyReader, nullptr), (int32_t)whole[0]);
        EXPECT_EQ(c.read(&bodyReader.reader), -1);
        EXPECT_EQ(bodyReader.reader.errorState, -1);
        freeOut();
        EXPECT_EQ(AGReadCommandFrame(&sr, &bodyReader, nullptr), AG_COOKIE_CMD);
        EXPECT_EQ(AGReadCommandFrame(&sr, &bodyReader, nullptr), AG_END_CMD);
        EXPECT_EQ(sr.reader.errorState, 0);
    }
}

TEST(ProtocolBounds, ReadersStopAtTheFirstFailedField) {
    // RECORD body: identifier 5, modification 1, then a data block whose
    // length points past the body.
    ExactBuffer buf({0x00, 0x00, 0x00, 0x05, 0x01, 0x09, 0xAA});
    AGBufferReader r;
    AGBufferReaderInit(&r, buf.data, buf.length);
    int32_t id = -7, mod = -7, dataLength = -7, platformLength = -7;
    uint8_t *data = (uint8_t *)&id, *platform = (uint8_t *)&id;
    EXPECT_EQ(AGReadRECORD(&r.reader, &id, &mod, &dataLength, &data, &platformLength, &platform),
              -1);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(mod, 1);
    EXPECT_EQ(dataLength, -7);
    EXPECT_EQ(data, (uint8_t *)&id);
    EXPECT_EQ(platformLength, -7);
    EXPECT_EQ(platform, (uint8_t *)&id);

    // An already failed reader fills nothing.
    char *name = (char *)"keep";
    EXPECT_EQ(AGReadOPENDATABASE(&r.reader, &name), -1);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(AGReadEND(&r.reader), -1);
    EXPECT_EQ(AGReadNEWIDS(&r.reader), nullptr);
}

TEST(ProtocolBounds, FramesThatDoNotFit) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"code only", {0x05}},
        {"length cut short", {0x05, 0xFE, 0x01}},
        {"body longer than data", {0x10, 0x05, 0x00, 0x00}},
        {"huge body length", {0x10, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}},
        {"length above 2^31", {0x10, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {"code above 2^31", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buf(c.bytes);
        AGBufferReader stream, body;
        AGBufferReaderInit(&stream, buf.data, buf.length);
        int32_t length = 77;
        EXPECT_EQ(AGReadCommandFrame(&stream, &body, &length), -1);
        EXPECT_EQ(length, 77);
        EXPECT_EQ(stream.reader.errorState, -1);
        EXPECT_EQ(body.reader.errorState, -1);
        EXPECT_EQ(body.length, 0);
    }
}

TEST(ProtocolBounds, NewIdsCountBeyondTheBodyAllocatesNothing) {
    // 2^31 - 1 values announced, one delivered.
    ExactBuffer buf({0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01});
    AGBufferReader r;
    AGBufferReaderInit(&r, buf.data, buf.length);
    EXPECT_EQ(AGReadNEWIDS(&r.reader), nullptr);
    EXPECT_EQ(r.reader.errorState, -1);

    ExactBuffer three({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00});
    AGBufferReaderInit(&r, three.data, three.length);
    EXPECT_EQ(AGReadNEWIDS(&r.reader), nullptr);
    EXPECT_EQ(r.reader.errorState, -1);
}

TEST(ProtocolWriters, FailingSinkDropsLaterFields) {
    struct Sink {
        Bytes bytes;
        static int32_t write(void *ctx, const void *src, int32_t length) {
            auto *s = (Sink *)ctx;
            if (s->bytes.size() >= 4)
                return 0;
            s->bytes.push_back(*(const uint8_t *)src);
            return 1;
        }
    } sink;
    AGWriter w;
    AGWriterInit(&w, &sink, Sink::write);
    AGWriteGOODBYE(&w, 1, 2, "a long goodbye message");
    EXPECT_EQ(w.errorState, -1);
    EXPECT_EQ(sink.bytes.size(), 4u);
    AGWriteEND(&w);
    EXPECT_EQ(sink.bytes.size(), 4u);
}

} // namespace
