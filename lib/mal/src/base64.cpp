/*
** Base64 with the standard alphabet. The decoder is lenient the way the
** passwords and credentials of this system need: characters outside the
** alphabet are skipped (line breaks, spaces) and the first '=' ends the
** data.
*/
#include "mal/AGBase64.h"

#include <stdlib.h>
#include <string.h>

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *AGBase64Encode(const uint8_t *data, int32_t length)
{
    if (!data || length < 0)
        return nullptr;
    size_t n = length == 0 ? strlen(reinterpret_cast<const char *>(data)) : static_cast<size_t>(length);
    size_t outLen = (n + 2) / 3 * 4;
    char *out = static_cast<char *>(malloc(outLen + 1));
    if (!out)
        return nullptr;
    char *o = out;
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (i < n) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < n)
            v |= uint32_t(data[i + 1]) << 8;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return out;
}

void AGBase64EncodedBufferFree(char *text)
{
    free(text);
}

static int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

uint8_t *AGBase64Decode(const char *text, int32_t *outLength)
{
    if (outLength)
        *outLength = 0;
    if (!text)
        return nullptr;

    /* Size the buffer once from the alphabet characters before the first
    ** '=': a whole number of 256-byte steps that holds the bytes and the
    ** closing NUL. */
    size_t values = 0;
    const char *end = text;
    for (; *end && *end != '='; ++end)
        if (sextet(static_cast<unsigned char>(*end)) >= 0)
            ++values;
    size_t maxBytes = values / 4 * 3 + (values % 4 ? values % 4 - 1 : 0);
    if (maxBytes > static_cast<size_t>(INT32_MAX) - 1)
        return nullptr;
    size_t cap = (maxBytes + 1 + 255) / 256 * 256;
    uint8_t *out = static_cast<uint8_t *>(malloc(cap));
    if (!out)
        return nullptr;

    size_t n = 0;
    uint32_t acc = 0;
    int pending = 0;
    for (const char *p = text; p < end; ++p) {
        int v = sextet(static_cast<unsigned char>(*p));
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++pending == 4) {
            out[n++] = static_cast<uint8_t>(acc >> 16);
            out[n++] = static_cast<uint8_t>(acc >> 8);
            out[n++] = static_cast<uint8_t>(acc);
            acc = 0;
            pending = 0;
        }
    }
    /* A partial group (ended by '=' or by the end of the text) yields the
    ** whole bytes it holds; a single leftover value holds none. */
    if (pending == 2) {
        out[n++] = static_cast<uint8_t>(acc >> 4);
    } else if (pending == 3) {
        out[n++] = static_cast<uint8_t>(acc >> 10);
        out[n++] = static_cast<uint8_t>(acc >> 2);
    }
    out[n] = '\0';
    if (outLength)
        *outLength = static_cast<int32_t>(n);
    return out;
}
