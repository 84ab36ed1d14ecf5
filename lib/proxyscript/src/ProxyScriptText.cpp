/*
** Text helpers of the proxy script evaluator: UTF-8 validation and the
** FindProxyForURL call expression with its arguments escaped, so that no
** argument (a host name from a server record) can change the code run.
*/
#include "ProxyScriptInternal.h"

#include <cstdio>
#include <cstring>

namespace proxyscript {

bool isUtf8(const std::string &text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        size_t need;
        unsigned long cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if ((size_t)(end - p) <= need)
            return false;
        for (size_t i = 1; i <= need; i++) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += need + 1;
    }
    return true;
}

namespace {

void appendLiteral(std::string &out, const char *arg)
{
    std::string text = arg != nullptr ? arg : "";
    bool utf8 = isUtf8(text);
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            /* Control characters would end the literal (a newline) or hide
            ** in it; bytes of a text that is not UTF-8 are taken as Latin-1. */
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
}

} // namespace

std::string buildCallExpression(const char *first, const char *second)
{
    if (second == nullptr || *second == '\0')
        second = first;
    std::string out = "FindProxyForURL(\"";
    appendLiteral(out, first);
    out += "\",\"";
    appendLiteral(out, second);
    out += "\")";
    return out;
}

} // namespace proxyscript
