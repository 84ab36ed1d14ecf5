/*
** The proxy preferences of a browser profile's prefs.js.
**
** The file is read as the browser writes it: a sequence of words separated
** by white space, where a word such as user_pref("network.proxy.http",
** announces the value that follows (an integer or a quoted text). Words
** and values are kept in fixed storage; a longer word matches nothing and
** a longer value is dropped, and reading goes on after either.
*/
#include "proxy/BrowserProxy.h"

#include "browser_internal.h"

#include <climits>
#include <cstring>

namespace {

enum class Key {
    ProxyType,
    SocksHost,
    HttpHost,
    AutoConfigUrl,
    NoProxiesOn,
    SocksPort,
    HttpPort,
    FirefoxSocksHost,
    SocksVersion,
};

const struct {
    const char *word;
    Key key;
} kKeys[] = {
    {"user_pref(\"network.proxy.type\",", Key::ProxyType},
    {"user_pref(\"network.hosts.socks_server\",", Key::SocksHost},
    {"user_pref(\"network.proxy.http\",", Key::HttpHost},
    {"user_pref(\"network.proxy.autoconfig_url\",", Key::AutoConfigUrl},
    {"user_pref(\"network.proxy.no_proxies_on\",", Key::NoProxiesOn},
    {"user_pref(\"network.hosts.socks_serverport\",", Key::SocksPort},
    {"user_pref(\"network.proxy.http_port\",", Key::HttpPort},
    /* The names later Mozilla-family browsers give the SOCKS proxy. */
    {"user_pref(\"network.proxy.socks\",", Key::FirefoxSocksHost},
    {"user_pref(\"network.proxy.socks_port\",", Key::SocksPort},
    {"user_pref(\"network.proxy.socks_version\",", Key::SocksVersion},
};

bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int skipBlanks(FILE *f) {
    int c;
    while ((c = getc(f)) != EOF && isBlank(c)) {
    }
    return c;
}

/* The next word into word; false at the end of the file. A word that does
** not fit is read to its end and comes back empty. */
bool readWord(FILE *f, char *word, size_t size) {
    int c = skipBlanks(f);
    if (c == EOF)
        return false;
    size_t n = 0;
    bool fits = true;
    for (; c != EOF && !isBlank(c); c = getc(f)) {
        if (n + 1 < size)
            word[n++] = char(c);
        else
            fits = false;
    }
    word[fits ? n : 0] = '\0';
    return true;
}

/* A decimal number after optional white space; false when none follows.
** Values beyond the int range saturate. */
bool readInteger(FILE *f, long *value) {
    int c = skipBlanks(f);
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = getc(f);
    }
    if (c < '0' || c > '9') {
        if (c != EOF)
            ungetc(c, f);
        return false;
    }
    long v = 0;
    for (; c >= '0' && c <= '9'; c = getc(f))
        if (v <= INT_MAX)
            v = v * 10 + (c - '0');
    if (c != EOF)
        ungetc(c, f);
    if (v > INT_MAX)
        v = INT_MAX;
    *value = negative ? -v : v;
    return true;
}

/* Skips to the first double quote and takes what follows up to the next
** one, which is left to begin the next word. False when the file ends
** first or the value does not fit. */
bool readQuoted(FILE *f, char *value, size_t size) {
    int c;
    while ((c = getc(f)) != EOF && c != '"') {
    }
    if (c == EOF)
        return false;
    size_t n = 0;
    bool fits = true;
    while ((c = getc(f)) != EOF && c != '"') {
        if (n + 1 < size)
            value[n++] = char(c);
        else
            fits = false;
    }
    if (c == EOF)
        return false;
    ungetc(c, f);
    value[n] = '\0';
    return fits;
}

bool isPort(long v) {
    return v >= 0 && v <= 65535;
}

} // namespace

namespace browserproxy {

void readPrefsStream(PrefsState *state, FILE *prefs) {
    char word[BROWSER_PREFS_WORD_MAX];
    char value[BROWSER_PREFS_WORD_MAX];
    while (readWord(prefs, word, sizeof word)) {
        const Key *key = nullptr;
        for (const auto &entry : kKeys)
            if (strcmp(word, entry.word) == 0) {
                key = &entry.key;
                break;
            }
        if (!key)
            continue;
        long number = 0;
        switch (*key) {
        case Key::ProxyType:
            if (readInteger(prefs, &number)) {
                state->proxyType = number;
                state->typeSeen = true;
            }
            break;
        case Key::SocksPort:
            /* A number that is no port leaves the working value. */
            if (readInteger(prefs, &number) && isPort(number))
                state->socksPort = number;
            break;
        case Key::HttpPort:
            if (readInteger(prefs, &number) && isPort(number))
                state->httpPort = number;
            break;
        case Key::SocksVersion:
            if (readInteger(prefs, &number))
                state->socksVersion = number;
            break;
        case Key::SocksHost:
        case Key::FirefoxSocksHost:
            if (readQuoted(prefs, value, sizeof value)) {
                state->socksHost = value;
                if (state->socksPort < 0)
                    state->socksPort = 1080;
                state->socksSeen = true;
                state->socksIsNetscapeKey = *key == Key::SocksHost;
            }
            break;
        case Key::HttpHost:
            if (readQuoted(prefs, value, sizeof value)) {
                state->httpHost = value;
                if (state->httpPort < 0)
                    state->httpPort = 80;
                state->httpSeen = true;
            }
            break;
        case Key::AutoConfigUrl:
            if (readQuoted(prefs, value, sizeof value)) {
                state->autoConfigUrl = value;
                state->urlSeen = true;
            }
            break;
        case Key::NoProxiesOn:
            if (readQuoted(prefs, value, sizeof value)) {
                state->noProxies = value;
                state->noProxiesSeen = true;
            }
            break;
        }
    }
}

} // namespace browserproxy

/* The parsing step on its own: the record as the preferences leave it,
** proxies on only for the manual type. */
extern "C" void ReadNetscapePrefs(AGLocationConfig *config, FILE *prefs) {
    if (!config || !prefs)
        return;
    browserproxy::PrefsState state;
    browserproxy::clearExceptions(config);
    browserproxy::readPrefsStream(&state, prefs);
    if (state.socksSeen) {
        browserproxy::replaceString(&config->socksProxyHost, state.socksHost.c_str());
        config->useSocksProxy = TRUE;
    }
    if (state.httpSeen) {
        browserproxy::replaceString(&config->httpProxyHost, state.httpHost.c_str());
        config->useHttpProxy = TRUE;
    }
    if (state.urlSeen)
        browserproxy::replaceString(&config->autoConfigUrl, state.autoConfigUrl.c_str());
    if (state.socksPort >= 0)
        config->socksProxyPort = uint16_t(state.socksPort);
    if (state.httpPort >= 0)
        config->httpProxyPort = uint16_t(state.httpPort);
    config->reservedFlag = FALSE;
    if (state.proxyType != 1) {
        config->useHttpProxy = FALSE;
        config->useSocksProxy = FALSE;
    }
}
