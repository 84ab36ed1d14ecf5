// Fuzz target: arbitrary bytes as a Base64 text (cut at the first NUL, as
// the decoder sees texts), and as a block to encode. Decoding must stay in
// bounds and within the size the text allows; encoding then decoding must
// give the block back; decoding, encoding and decoding again must be
// stable.
#include "mal/AGBase64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size); // adds the NUL

    int32_t n = -1;
    uint8_t *decoded = AGBase64Decode(text.c_str(), &n);
    if (!decoded)
        abort();
    size_t textLen = strlen(text.c_str());
    if (n < 0 || static_cast<size_t>(n) > textLen / 4 * 3 + 2 || decoded[n] != 0)
        abort();

    if (n > 0) {
        char *again = AGBase64Encode(decoded, n);
        if (!again)
            abort();
        int32_t m = -1;
        uint8_t *twice = AGBase64Decode(again, &m);
        if (!twice || m != n || memcmp(twice, decoded, static_cast<size_t>(n)) != 0)
            abort();
        free(twice);
        free(again);
    }
    free(decoded);

    if (size > 0) {
        char *enc = AGBase64Encode(data, static_cast<int32_t>(size));
        if (!enc || strlen(enc) != (size + 2) / 3 * 4)
            abort();
        int32_t m = -1;
        uint8_t *back = AGBase64Decode(enc, &m);
        if (!back || static_cast<size_t>(m) != size || memcmp(back, data, size) != 0)
            abort();
        free(back);
        AGBase64EncodedBufferFree(enc);
    }
    return 0;
}
