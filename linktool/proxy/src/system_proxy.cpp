/*
** The desktop's proxy settings: GNOME's through gsettings, KDE Plasma's
** from kioslaverc, else the environment's, turned into a proxy list of
** "scheme=host:port" entries.
*/
#include "proxy/SystemProxy.h"

#include "browser_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

using browserproxy::isIPv6Host;
using browserproxy::nowMs;
using browserproxy::trim;

namespace {

constexpr size_t kOutputLimit = 4096;
/* All gsettings calls of one query share this much time. */
constexpr int kTimeoutMs = 5000;
constexpr size_t kHostLimit = 1024;

/* What one source said. */
struct Answer {
    std::string list;
    std::string bypass;
    std::string refused;
    std::string autoConfigUrl;
    bool hasAutoConfig = false;
    bool direct = false; /* a no-proxy entry "*" */
    int socksVersion = 0;

    void refuse(const std::string &text) {
        if (!refused.empty())
            refused += '\n';
        refused += text;
    }
};

/* The gsettings program to run, or "" when GNOME is not consulted. */
std::string gsettingsProgram() {
    if (const char *chosen = getenv("CORVANE_GSETTINGS"))
        return access(chosen, X_OK) == 0 ? chosen : "";
    return browserproxy::findOnPath("gsettings");
}

bool gsettingsGet(const std::string &program, long long deadline, const char *schema,
                  const char *key, std::string *output) {
    return browserproxy::runProgram({program, "get", schema, key}, deadline, output, kOutputLimit);
}

/* Reads one quoted GVariant string at s[*pos]; false when there is none. */
bool parseQuoted(const std::string &s, size_t *pos, std::string *value) {
    if (*pos >= s.size() || (s[*pos] != '\'' && s[*pos] != '"'))
        return false;
    char quote = s[(*pos)++];
    value->clear();
    while (*pos < s.size()) {
        char c = s[(*pos)++];
        if (c == quote)
            return true;
        if (c == '\\' && *pos < s.size())
            c = s[(*pos)++];
        value->push_back(c);
    }
    return false;
}

bool gvariantString(const std::string &text, std::string *value) {
    std::string t = trim(text);
    size_t pos = 0;
    return parseQuoted(t, &pos, value) && pos == t.size();
}

bool gvariantInt(const std::string &text, long *value) {
    std::string t = trim(text);
    /* A type annotation such as "int32 8080" may come first. */
    size_t blank = t.rfind(' ');
    if (blank != std::string::npos)
        t = t.substr(blank + 1);
    if (t.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

std::vector<std::string> gvariantStrings(const std::string &text) {
    std::vector<std::string> items;
    std::string t = trim(text);
    size_t pos = t.find('[');
    if (pos == std::string::npos)
        return items;
    ++pos;
    while (pos < t.size()) {
        char c = t[pos];
        if (c == '\'' || c == '"') {
            std::string item;
            if (!parseQuoted(t, &pos, &item))
                break;
            items.push_back(item);
        } else if (c == ']') {
            break;
        } else {
            ++pos;
        }
    }
    return items;
}

/* A host the list form can carry: no separators, blanks, control
** characters or brackets. */
bool listSafe(const std::string &host) {
    if (host.empty() || host.size() > kHostLimit)
        return false;
    for (unsigned char c : host)
        if (c <= ' ' || c == '=' || c == ';' || c == '[' || c == ']' || c == 127)
            return false;
    return true;
}

/* A host as a log may show it: printable, and not too long. */
std::string shown(const std::string &host) {
    std::string s;
    for (unsigned char c : host.substr(0, 100))
        s.push_back(c < ' ' || c == 127 ? '?' : char(c));
    return host.size() > 100 ? s + "..." : s;
}

/* Adds "scheme=host[:port]"; true when it was added. label names the
** setting in the reason of a refusal. */
bool addEntry(Answer *answer, const char *scheme, const std::string &host, long port,
              const std::string &label) {
    if (isIPv6Host(host)) {
        answer->refuse(label + " names the IPv6 address " + shown(host) +
                       "; CorvaneLink reaches proxies by IPv4 address or host name only, so it "
                       "is left out. Enter the proxy's host name or IPv4 address instead.");
        return false;
    }
    if (!listSafe(host)) {
        answer->refuse(label + " names \"" + shown(host) + "\", which is no proxy address; it "
                       "is left out.");
        return false;
    }
    if (!answer->list.empty())
        answer->list += ' ';
    answer->list += scheme;
    answer->list += '=';
    answer->list += host;
    if (port > 0 && port <= 65535)
        answer->list += ':' + std::to_string(port);
    return true;
}

/* Adds the host names of a no-proxy list; "*" alone means every host. */
void addBypass(Answer *answer, const std::string &host) {
    std::string h = trim(host);
    if (h == "*") {
        answer->direct = true;
        return;
    }
    if (listSafe(h))
        answer->bypass += (answer->bypass.empty() ? "" : " ") + h;
}

void addBypassList(Answer *answer, const std::string &hosts) {
    std::string host;
    for (size_t i = 0; i <= hosts.size(); ++i) {
        if (i == hosts.size() || hosts[i] == ' ' || hosts[i] == ',' || hosts[i] == '\t') {
            if (!host.empty())
                addBypass(answer, host);
            host.clear();
        } else {
            host.push_back(hosts[i]);
        }
    }
}

/* GNOME's settings; false when GNOME has none to offer. */
bool queryGnome(Answer *answer) {
    std::string program = gsettingsProgram();
    if (program.empty())
        return false;
    const char *schema = "org.gnome.system.proxy";
    long long deadline = nowMs() + kTimeoutMs;
    std::string out, mode;
    if (!gsettingsGet(program, deadline, schema, "mode", &out) || !gvariantString(out, &mode))
        return false;

    if (mode == "auto") {
        std::string url;
        if (!gsettingsGet(program, deadline, schema, "autoconfig-url", &out) ||
            !gvariantString(out, &url))
            url.clear();
        answer->hasAutoConfig = true;
        answer->autoConfigUrl = url;
        return true;
    }
    if (mode != "manual")
        return false;

    static const struct {
        const char *schema;
        const char *scheme;
        const char *label;
    } kinds[] = {{"org.gnome.system.proxy.http", "http", "The GNOME HTTP proxy"},
                 {"org.gnome.system.proxy.https", "https", "The GNOME secure proxy"},
                 {"org.gnome.system.proxy.socks", "socks", "The GNOME SOCKS proxy"}};
    bool httpNamed = false;
    for (const auto &kind : kinds) {
        std::string host;
        long port = 0;
        if (!gsettingsGet(program, deadline, kind.schema, "host", &out) ||
            !gvariantString(out, &host) || host.empty())
            continue;
        bool isSocks = strcmp(kind.scheme, "socks") == 0;
        if (isSocks && httpNamed)
            continue; /* HTTP wins for HTTP traffic */
        if (!gsettingsGet(program, deadline, kind.schema, "port", &out) || !gvariantInt(out, &port))
            port = 0;
        addEntry(answer, kind.scheme, host, port, kind.label);
        if (strcmp(kind.scheme, "http") == 0)
            httpNamed = true;
    }
    if (gsettingsGet(program, deadline, schema, "ignore-hosts", &out))
        for (const std::string &host : gvariantStrings(out))
            addBypass(answer, host);
    return true;
}

std::string homeDirectory() {
    const char *home = getenv("HOME");
    return home ? home : "";
}

/* "scheme://user:secret@host:port/path" to host:port; the scheme is
** returned lower-cased in *scheme ("" when there is none). */
std::string proxyAddress(const std::string &url, std::string *scheme) {
    std::string s = url;
    scheme->clear();
    size_t sep = s.find("://");
    if (sep != std::string::npos) {
        for (size_t i = 0; i < sep; ++i)
            scheme->push_back(char(tolower((unsigned char)s[i])));
        s = s.substr(sep + 3);
    }
    size_t end = s.find_first_of("/?#");
    if (end != std::string::npos)
        s = s.substr(0, end);
    size_t at = s.rfind('@');
    if (at != std::string::npos)
        s = s.substr(at + 1);
    return s;
}

/* Splits host[:port] (or [v6]:port) and adds it; a port that is no
** number leaves the address out. */
bool addAddress(Answer *answer, const char *scheme, const std::string &address,
                const std::string &label) {
    std::string host = address;
    long port = 0;
    size_t colon = std::string::npos;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':')
            colon = close + 1;
    } else if (address.find(':') == address.rfind(':')) {
        colon = address.find(':');
    }
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        std::string digits = address.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            answer->refuse(label + " names \"" + shown(address) +
                           "\", whose port is no number; it is left out.");
            return false;
        }
        port = strtol(digits.c_str(), nullptr, 10);
        if (port <= 0 || port > 65535) {
            answer->refuse(label + " names \"" + shown(address) +
                           "\", whose port is out of range; it is left out.");
            return false;
        }
    }
    return addEntry(answer, scheme, host, port, label);
}

int socksVersionOf(const std::string &scheme) {
    if (scheme == "socks5" || scheme == "socks5h")
        return 5;
    if (scheme == "socks4" || scheme == "socks4a")
        return 4;
    return 0;
}

/* KDE's "httpProxy" value: "http://host:port", "http://host port",
** "host:port" or "host port". */
bool addKdeAddress(Answer *answer, const char *scheme, const std::string &value,
                   const std::string &label, std::string *urlScheme) {
    std::string v = trim(value);
    std::string portText;
    size_t blank = v.find_first_of(" \t");
    if (blank != std::string::npos) {
        portText = trim(v.substr(blank));
        v = v.substr(0, blank);
    }
    std::string address = proxyAddress(v, urlScheme);
    if (!portText.empty() && portText != "0") {
        /* The separate port wins over one in the address. */
        if (!address.empty() && address[0] == '[') {
            size_t close = address.find(']');
            address = address.substr(0, close == std::string::npos ? address.size() : close + 1);
        } else if (address.find(':') == address.rfind(':')) {
            address = address.substr(0, address.find(':'));
        }
        address += ':' + portText;
    }
    return addAddress(answer, scheme, address, label);
}

std::string kioslavercPath() {
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::string(config) + "/kioslaverc";
    std::string home = homeDirectory();
    return home.empty() ? "" : home + "/.config/kioslaverc";
}

/* KDE Plasma's settings (group "Proxy Settings" of kioslaverc); false
** when they name neither manual proxies nor a script. */
bool queryKde(Answer *answer, std::string *origin) {
    std::string path = kioslavercPath();
    if (path.empty())
        return false;
    std::vector<std::string> lines;
    if (!browserproxy::readIniLines(path, &lines))
        return false;
    std::string type, http, https, socks, script, noProxy, reversed;
    bool inGroup = false;
    for (const std::string &t : lines) {
        if (t[0] == '[') {
            inGroup = t == "[Proxy Settings]";
            continue;
        }
        std::string key, value;
        if (!inGroup || !browserproxy::splitIniEntry(t, &key, &value))
            continue;
        /* Flags such as "[$e]" after the key name. */
        size_t flags = key.find('[');
        if (flags != std::string::npos)
            key = trim(key.substr(0, flags));
        if (key == "ProxyType")
            type = value;
        else if (key == "httpProxy")
            http = value;
        else if (key == "httpsProxy")
            https = value;
        else if (key == "socksProxy")
            socks = value;
        else if (key == "Proxy Config Script")
            script = value;
        else if (key == "NoProxyFor")
            noProxy = value;
        else if (key == "ReversedException")
            reversed = value;
    }
    *origin = "KDE settings (" + path + ")";

    if (type == "2") {
        answer->hasAutoConfig = true;
        answer->autoConfigUrl = script;
        return true;
    }
    if (type != "1")
        return false;
    std::string scheme;
    bool httpNamed = !trim(http).empty();
    if (httpNamed)
        addKdeAddress(answer, "http", http, "The KDE HTTP proxy", &scheme);
    if (!trim(https).empty())
        addKdeAddress(answer, "https", https, "The KDE secure proxy", &scheme);
    if (!trim(socks).empty() && !httpNamed && addKdeAddress(answer, "socks", socks,
                                                            "The KDE SOCKS proxy", &scheme))
        answer->socksVersion = 5; /* KDE's SOCKS proxy is a SOCKS 5 proxy */
    if (reversed == "true") {
        if (!trim(noProxy).empty())
            answer->refuse("KDE's exception list is reversed (only the listed hosts use the "
                           "proxy); CorvaneLink cannot follow it and uses the proxy for every "
                           "server.");
    } else {
        addBypassList(answer, noProxy);
    }
    return true;
}

const char *env(const char *lowerName, const char *upperName) {
    const char *v = getenv(lowerName);
    if (!v || !*v)
        v = getenv(upperName);
    return v && *v ? v : nullptr;
}

void queryEnvironment(Answer *answer) {
    std::string scheme;
    const char *http = env("http_proxy", "HTTP_PROXY");
    const char *https = env("https_proxy", "HTTPS_PROXY");
    const char *all = env("all_proxy", "ALL_PROXY");
    if (http)
        addAddress(answer, "http", proxyAddress(http, &scheme), "http_proxy");
    if (https)
        addAddress(answer, "https", proxyAddress(https, &scheme), "https_proxy");
    if (all) {
        std::string address = proxyAddress(all, &scheme);
        if (scheme.compare(0, 5, "socks") == 0) {
            /* HTTP wins for HTTP traffic. */
            if (!http && addAddress(answer, "socks", address, "all_proxy"))
                answer->socksVersion = socksVersionOf(scheme);
        } else if (!http && (scheme.empty() || scheme == "http")) {
            addAddress(answer, "http", address, "all_proxy");
        }
    }
    if (const char *noProxy = env("no_proxy", "NO_PROXY"))
        addBypassList(answer, noProxy);
}

char *dupOrNull(const std::string &s) {
    return s.empty() ? nullptr : strdup(s.c_str());
}

bool kdeDesktop() {
    const char *desktop = getenv("XDG_CURRENT_DESKTOP");
    return desktop && strstr(desktop, "KDE");
}

bool desktopKnown() {
    const char *desktop = getenv("XDG_CURRENT_DESKTOP");
    return desktop && *desktop;
}

} // namespace

extern "C" {

int32_t QuerySystemProxy(SystemProxyInfo *info) {
    if (!info)
        return -1;
    memset(info, 0, sizeof *info);
    Answer answer;
    std::string origin;
    bool answered = false;
    /* The running desktop's own settings first; KDE's file is read on
    ** another desktop only when the desktop does not say which it is. */
    if (kdeDesktop()) {
        answered = queryKde(&answer, &origin);
        if (!answered) {
            answer = Answer();
            answered = queryGnome(&answer);
            origin = "GNOME settings";
        }
    } else {
        answered = queryGnome(&answer);
        origin = "GNOME settings";
        if (!answered && !desktopKnown()) {
            answer = Answer();
            answered = queryKde(&answer, &origin);
        }
    }
    if (!answered) {
        answer = Answer();
        queryEnvironment(&answer);
        origin = answer.list.empty() && answer.refused.empty()
                     ? "the environment (no proxy set: a direct connection)"
                     : "environment variables";
    }

    if (answer.direct) {
        answer.list.clear();
        answer.bypass.clear();
        answer.socksVersion = 0;
    }
    if (answer.hasAutoConfig && answer.autoConfigUrl.empty())
        answer.refuse(origin + " ask for automatic proxy discovery without a script address, "
                               "which CorvaneLink does not do; enter the script's address or the "
                               "proxy by hand.");
    info->accessType = answer.list.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
    info->proxy = dupOrNull(answer.list);
    info->bypass = dupOrNull(answer.bypass);
    if (answer.hasAutoConfig)
        info->autoConfigUrl = strdup(answer.autoConfigUrl.c_str());
    info->socksVersion = answer.list.find("socks=") != std::string::npos ? answer.socksVersion : 0;
    info->origin = strdup(origin.c_str());
    info->refused = dupOrNull(answer.refused);
    return 0;
}

void SystemProxyInfoFinalize(SystemProxyInfo *info) {
    if (!info)
        return;
    free(info->proxy);
    free(info->bypass);
    free(info->autoConfigUrl);
    free(info->origin);
    free(info->refused);
    memset(info, 0, sizeof *info);
}

} // extern "C"
