/*
** The desktop's proxy settings: GNOME's through gsettings, else the
** environment's, turned into a proxy list of "scheme=host:port" entries.
**
** gsettings is started with posix_spawn and an argument vector; its output
** is read up to a small limit and it is given a few seconds before it is
** stopped, so a broken desktop session cannot hang the detection.
*/
#include "proxy/SystemProxy.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t kOutputLimit = 4096;
/* All gsettings calls of one query share this much time. */
constexpr int kTimeoutMs = 5000;
constexpr size_t kHostLimit = 1024;

/* The gsettings program to run, or "" when GNOME is not consulted. */
std::string gsettingsProgram() {
    if (const char *chosen = getenv("CORVANE_GSETTINGS"))
        return access(chosen, X_OK) == 0 ? chosen : "";
    const char *path = getenv("PATH");
    if (!path)
        return "";
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/gsettings";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Runs "gsettings get schema key"; true with its output when it exits 0
** before the deadline. */
bool gsettingsGet(const std::string &program, long long deadline, const char *schema,
                  const char *key, std::string *output) {
    if (nowMs() >= deadline)
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("get"),
                    const_cast<char *>(schema), const_cast<char *>(key), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return false;
    }

    output->clear();
    bool complete = false;
    char chunk[512];
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0)
            break;
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int ready = poll(&pfd, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        if (output->size() + size_t(n) > kOutputLimit)
            break;
        output->append(chunk, size_t(n));
    }
    close(fds[0]);
    if (!complete)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b]))
        ++b;
    while (e > b && isspace((unsigned char)s[e - 1]))
        --e;
    return s.substr(b, e - b);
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

/* A host (or host:port) the list form can carry: no separators, blanks,
** control characters or IPv6 brackets. */
bool listSafe(const std::string &host) {
    if (host.empty() || host.size() > kHostLimit)
        return false;
    for (unsigned char c : host)
        if (c <= ' ' || c == '=' || c == ';' || c == '[' || c == ']' || c == 127)
            return false;
    return true;
}

void addEntry(std::string *list, const char *scheme, const std::string &host, long port) {
    if (!listSafe(host) || host.find(':') != std::string::npos)
        return;
    if (!list->empty())
        *list += ' ';
    *list += scheme;
    *list += '=';
    *list += host;
    if (port > 0 && port <= 65535)
        *list += ':' + std::to_string(port);
}

char *dupOrNull(const std::string &s, bool keep) {
    return keep ? strdup(s.c_str()) : nullptr;
}

/* GNOME's settings; false when GNOME has none to offer. */
bool queryGnome(SystemProxyInfo *info) {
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
        info->accessType = INTERNET_OPEN_TYPE_DIRECT;
        info->autoConfigUrl = strdup(url.c_str());
        return true;
    }
    if (mode != "manual")
        return false;

    std::string list;
    static const struct {
        const char *schema;
        const char *scheme;
    } kinds[] = {{"org.gnome.system.proxy.http", "http"},
                 {"org.gnome.system.proxy.https", "https"},
                 {"org.gnome.system.proxy.socks", "socks"}};
    for (const auto &kind : kinds) {
        std::string host;
        long port = 0;
        if (!gsettingsGet(program, deadline, kind.schema, "host", &out) ||
            !gvariantString(out, &host) || host.empty())
            continue;
        if (!gsettingsGet(program, deadline, kind.schema, "port", &out) || !gvariantInt(out, &port))
            port = 0;
        addEntry(&list, kind.scheme, host, port);
    }
    std::string bypass;
    if (gsettingsGet(program, deadline, schema, "ignore-hosts", &out))
        for (const std::string &host : gvariantStrings(out))
            if (listSafe(host))
                bypass += (bypass.empty() ? "" : " ") + host;

    info->accessType = list.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
    info->proxy = dupOrNull(list, !list.empty());
    info->bypass = dupOrNull(bypass, !bypass.empty());
    return true;
}

const char *env(const char *lowerName, const char *upperName) {
    const char *v = getenv(lowerName);
    if (!v || !*v)
        v = getenv(upperName);
    return v && *v ? v : nullptr;
}

/* "scheme://user:secret@host:port/path" to host:port; the scheme is
** returned lower-cased in *scheme ("" when there is none). */
std::string proxyAddress(const char *url, std::string *scheme) {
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

void addEnvEntry(std::string *list, const char *scheme, const std::string &address) {
    if (!listSafe(address))
        return;
    size_t colon = address.find(':');
    std::string host = address.substr(0, colon);
    long port = 0;
    if (colon != std::string::npos) {
        std::string digits = address.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return;
        port = strtol(digits.c_str(), nullptr, 10);
        if (port <= 0 || port > 65535)
            return;
    }
    addEntry(list, scheme, host, port);
}

void queryEnvironment(SystemProxyInfo *info) {
    std::string list, scheme;
    const char *http = env("http_proxy", "HTTP_PROXY");
    const char *https = env("https_proxy", "HTTPS_PROXY");
    const char *all = env("all_proxy", "ALL_PROXY");
    if (http)
        addEnvEntry(&list, "http", proxyAddress(http, &scheme));
    if (https)
        addEnvEntry(&list, "https", proxyAddress(https, &scheme));
    if (all) {
        std::string address = proxyAddress(all, &scheme);
        if (scheme.compare(0, 5, "socks") == 0)
            addEnvEntry(&list, "socks", address);
        else if (!http && (scheme.empty() || scheme == "http"))
            addEnvEntry(&list, "http", address);
    }
    std::string bypass;
    if (const char *noProxy = env("no_proxy", "NO_PROXY")) {
        std::string hosts = noProxy;
        for (char &c : hosts)
            if (c == ',')
                c = ' ';
        std::string host;
        for (size_t i = 0; i <= hosts.size(); ++i) {
            if (i == hosts.size() || hosts[i] == ' ') {
                if (listSafe(host))
                    bypass += (bypass.empty() ? "" : " ") + host;
                host.clear();
            } else {
                host.push_back(hosts[i]);
            }
        }
    }
    info->accessType = list.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
    info->proxy = dupOrNull(list, !list.empty());
    info->bypass = dupOrNull(bypass, !bypass.empty());
}

} // namespace

extern "C" {

int32_t QuerySystemProxy(SystemProxyInfo *info) {
    if (!info)
        return -1;
    memset(info, 0, sizeof *info);
    if (!queryGnome(info)) {
        SystemProxyInfoFinalize(info);
        queryEnvironment(info);
    }
    return 0;
}

void SystemProxyInfoFinalize(SystemProxyInfo *info) {
    if (!info)
        return;
    free(info->proxy);
    free(info->bypass);
    free(info->autoConfigUrl);
    memset(info, 0, sizeof *info);
}

} // extern "C"
