// libFuzzer target: arbitrary bytes as a MAL reply stream.
//
// The input is read as a stream header followed by commands, each framed
// by AGReadCommandFrame and decoded with its command reader through a
// buffer reader bounded to the body. Each body is decoded a second time
// through a plain AGReader whose source hands out the bytes in small,
// input-dependent pieces, so the stream paths of the readers (growing
// allocations, partial deliveries) see the same bytes.
#include "mal/AGArray.h"
#include "mal/AGBufferReader.h"
#include "mal/AGProtocol.h"
#include "mal/AGReader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Decodes each framed command body twice, once from a bounded memory reader and once from a source
// that delivers it piecemeal. The entry function reads the stream header, then loops:
// AGReadCommandFrame sets up the body, decodeBody picks the field reader by command code, and a
// ChunkSource replays the same bytes. Decoded values are not compared between the passes; they are
// released after each one.
struct ChunkSource {
    const uint8_t *data;
    int32_t length;
    int32_t position;
    int32_t chunk;
    // Gives at most chunk bytes per call, so a request for 10 with chunk 4 and enough data takes
    // calls returning 4, 4 and 2.
    static int32_t read(void *ctx, void *dst, int32_t want) {
        auto *s = (ChunkSource *)ctx;
        int32_t n = s->length - s->position;
        if (n > want)
            n = want;
        if (n > s->chunk)
            n = s->chunk;
        // Zero tells the caller that the body is used up, and memcpy never sees a negative count.
        if (n <= 0)
            return 0;
        memcpy(dst, s->data + s->position, (size_t)n);
        s->position += n;
        return n;
    }
};

// The pointers start null so that they can be freed whether or not the read filled them.
void decodeChangeServerConfig(AGReader *r) {
    AGBool disable, secure;
    int32_t mask, passwordLength;
    uint16_t port;
    char *host = nullptr, *user = nullptr;
    uint8_t *password = nullptr;
    AGReadEXPANSION_CHANGESERVERCONFIG(r, &disable, &mask, &host, &port, &user, &passwordLength,
                                       &password, &secure);
    free(host);
    free(user);
    free(password);
}

// Every call has its own result slots, so the two passes share nothing. The pointer slots s and b
// start null and are freed at the end; the integers are not initialised and may be used only after
// a read that succeeded.
void decodeBody(int32_t code, AGReader *r) {
    char *s[8] = {};
    uint8_t *b[2] = {};
    int32_t i[4];
    AGBool f[2];
    uint8_t d1[16], d2[16];
    switch (code) {
    case AG_END_CMD:
    case AG_CLOSEDATABASE_CMD:
    case AG_CLEARMODS_CMD:
    case AG_PING_CMD:
        AGReadEND(r);
        break;
    case AG_EXPANSION_CMD: {
        int32_t length = 0;
        // Both tests must pass before i[0] and length are used, as a failed read may leave them
        // unset.
        if (AGReadEXPANSION(r, &i[0], &length, &b[0]) == 0 && b[0] != nullptr) {
            AGBufferReader inner;
            // The nested reader is limited to the expansion's block and borrows it, so b[0] has to
            // live until the inner decoding is done.
            AGBufferReaderInit(&inner, b[0], length);
            if (i[0] == AG_EXPANSION_CHANGESERVERCONFIG) {
                decodeChangeServerConfig(&inner.reader);
            } else if (i[0] == AG_EXPANSION_RESOURCE) {
                int32_t type = 0, n = 0;
                if (AGReadEXPANSION_RESOURCE(&inner.reader, &type, &n, &b[1]) == 0 &&
                    b[1] != nullptr && type == AG_RESOURCE_SERVERTYPE) {
                    AGBufferReader res;
                    // A third level: the resource bytes in b[1] get a reader of their own, bounded
                    // by n.
                    AGBufferReaderInit(&res, b[1], n);
                    free(AGReadCString(&res.reader));
                }
            }
        }
        break;
    }
    case AG_HELLO_CMD:
        AGReadHELLO2(r, &s[0], d1, d2, &i[0], &i[1], &b[0], &i[2]);
        break;
    case AG_DEVICEINFO_CMD:
        AGReadDEVICEINFO(r, &s[0], &s[1], &i[0], &i[1], &i[2], &s[2], &s[3], &s[4], &i[3], &b[0]);
        break;
    case AG_SENDDEVICEINFO_CMD:
        AGReadSENDDEVICEINFO(r, &f[0]);
        break;
    case AG_DATABASECONFIG_CMD:
        AGReadDATABASECONFIG(r, &s[0], &i[0], &f[0], &i[1], &b[0]);
        break;
    case AG_SERVERCONFIG_CMD:
        AGReadSERVERCONFIG(r, &s[0], &s[1], &s[2], &s[3], &f[0], &f[1], &i[0], &i[1], &i[2]);
        break;
    case AG_COOKIE_CMD:
    case AG_XMLDATA_CMD:
        AGReadCOOKIE(r, &i[0], &b[0]);
        break;
    case AG_NONCE_CMD:
        AGReadNONCE(r, d1);
        break;
    case AG_TASK_CMD:
        AGReadTASK(r, &s[0], &f[0]);
        break;
    case AG_ITEM_CMD:
    case AG_GOODBYE_CMD:
        AGReadITEM(r, &i[0], &i[1], &s[0]);
        break;
    case AG_DELETEDATABASE_CMD:
    case AG_OPENDATABASE_CMD:
    case AG_UNKNOWNDATABASE_CMD:
        AGReadOPENDATABASE(r, &s[0]);
        break;
    case AG_RECORD_CMD:
        AGReadRECORD(r, &i[0], &i[1], &i[2], &b[0], &i[3], &b[1]);
        break;
    case AG_NEWIDS_CMD:
        // The array is returned rather than stored in a slot, so it is freed on the spot.
        AGArrayFree(AGReadNEWIDS(r));
        break;
    default:
        // Codes without a body reader: exercise the plain field readers.
        free(AGReadString(r));
        // These calls share one reader, so each starts where the one before it stopped.
        free(AGReadCString(r));
        AGSkipString(r);
        AGSkipCString(r);
        AGReadBoolean(r);
        AGReadInt24(r);
        break;
    }
    // Slots the chosen case did not fill are still null, which free accepts.
    for (char *p : s)
        free(p);
    for (uint8_t *p : b)
        free(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 24))
        return 0;
    AGBufferReader stream;
    AGBufferReaderInit(&stream, data, (int32_t)size);

    uint16_t magic = 0;
    uint8_t major = 0, minor = 0;
    // The header values are not checked, so a wrong magic number or version alone does not keep
    // the commands from being decoded.
    AGReadMAGIC(&stream.reader, &magic);
    AGReadMAJORVERSION(&stream.reader, &major);
    AGReadMINORVERSION(&stream.reader, &minor);

    // The piece size runs from 1 to 13: a last byte of 32 gives 1 + 32 % 13 = 7, and empty input
    // gives 1.
    int32_t chunk = 1 + (size > 0 ? data[size - 1] % 13 : 0);
    for (int commands = 0; stream.reader.errorState == 0 && commands < 4096; commands++) {
        AGBufferReader body;
        int32_t length = 0;
        int32_t code = AGReadCommandFrame(&stream, &body, &length);
        if (code < 0)
            break;
        decodeBody(code, &body.reader);

        // The source is limited to this body's length, so the second pass cannot run on into the
        // next command.
        ChunkSource src = {body.data, length, 0, chunk};
        AGReader pieces;
        AGReaderInit(&pieces, &src, ChunkSource::read);
        decodeBody(code, &pieces);
        // Tested after both passes, so the body of the end command is decoded too.
        if (code == AG_END_CMD)
            break;
    }
    return 0;
}
