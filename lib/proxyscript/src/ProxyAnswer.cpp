/*
** Interpretation of a FindProxyForURL answer ("PROXY host:port; SOCKS
** host:port; DIRECT") into the one proxy the sync transport uses.
*/
#include "proxyscript/ProxyAutoConfig.h"

#include <cstdlib>
#include <cstring>

namespace {

/*
** Parse the entry whose keyword starts at kw: the host begins one character
** after the keyword and runs to the next ':' inside the entry (an entry ends
** at ';' or at the end of the text); the port is the decimal number after
** the ':'. Returns 1 and fills *host (malloc'd) and *port when the entry is
** usable.
*/
int parseEntry(const char *kw, size_t kwLen, char **host, int *port)
{
    const char *p = kw + kwLen;
    if (*p == '\0')
        return 0;
    p++; /* the separator after the keyword */
    const char *colon = p;
    while (*colon != '\0' && *colon != ':' && *colon != ';')
        colon++;
    if (*colon != ':' || colon == p)
        return 0;
    const char *d = colon + 1;
    long value = 0;
    int digits = 0;
    while (*d >= '0' && *d <= '9') {
        value = value * 10 + (*d - '0');
        if (value > 65535)
            return 0;
        d++;
        digits++;
    }
    if (digits == 0 || value == 0)
        return 0;
    size_t len = (size_t)(colon - p);
    char *copy = (char *)std::malloc(len + 1);
    if (copy == NULL)
        return 0;
    std::memcpy(copy, p, len);
    copy[len] = '\0';
    *host = copy;
    *port = (int)value;
    return 1;
}

int findEntry(const char *answer, const char *keyword, char **host, int *port)
{
    size_t kwLen = std::strlen(keyword);
    for (const char *kw = std::strstr(answer, keyword); kw != NULL;
         kw = std::strstr(kw + kwLen, keyword)) {
        if (parseEntry(kw, kwLen, host, port))
            return 1;
    }
    return 0;
}

} // namespace

extern "C" int ProxyAutoConfigParseAnswer(const char *answer, char **host, int *port)
{
    char *h = NULL;
    int p = 0;
    int kind = PROXY_ANSWER_NONE;
    if (answer != NULL) {
        if (findEntry(answer, "PROXY", &h, &p))
            kind = PROXY_ANSWER_HTTP;
        else if (findEntry(answer, "SOCKS", &h, &p))
            kind = PROXY_ANSWER_SOCKS;
    }
    if (host != NULL)
        *host = h;
    else
        std::free(h);
    if (port != NULL)
        *port = p;
    return kind;
}
