/*
** The desktop's own proxy settings, in the shape the browser detection
** parses: an access type, a proxy list of blank-separated entries
** "http=host:port", "https=host:port", "socks=host:port", and a bypass
** list. They come from the desktop's settings: GNOME's (gsettings, schema
** org.gnome.system.proxy, mode "manual" or "auto") or KDE Plasma's
** (kioslaverc, ProxyType 1 or 2), the one of the running desktop first,
** otherwise from the environment (http_proxy, https_proxy, all_proxy,
** no_proxy and their upper-case forms).
**
** HTTP wins over SOCKS: when the settings name an HTTP proxy, no SOCKS
** entry is given, as the desktop's programs send HTTP through the HTTP
** proxy. A no-proxy entry "*" means a direct connection. Addresses the
** network layer cannot reach (IPv6 literals) or the list cannot carry are
** left out and named in refused.
**
** gsettings is run with an argument vector, never through a shell, and
** only when it exists: $CORVANE_GSETTINGS names the program (empty: do not
** consult GNOME), otherwise it is looked up on $PATH. Credentials are never
** read: user information in a proxy address is dropped and the GNOME
** authentication keys are not queried.
*/
#ifndef CORVANE_SYSTEMPROXY_H
#define CORVANE_SYSTEMPROXY_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* Access types (the WinINet numbers). */
#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3

typedef struct SystemProxyInfo {
    int32_t accessType;  /* INTERNET_OPEN_TYPE_DIRECT or _PROXY */
    char *proxy;         /* entries separated by blanks, or NULL */
    char *bypass;        /* hosts separated by blanks, or NULL */
    char *autoConfigUrl; /* the desktop's auto-configuration address ("" for
                         ** automatic discovery), NULL when it names none */
    int32_t socksVersion; /* of the socks entry: 5, 4, or 0 when unsaid */
    char *origin;        /* where they came from, for a log: "GNOME
                         ** settings", "KDE settings (<file>)",
                         ** "environment variables", ... */
    char *refused;       /* addresses left out with the reason, lines
                         ** separated by "\n", or NULL */
} SystemProxyInfo;

/* Fills info (which it clears first). Returns 0; -1 when info is NULL. */
AG_EXPORT int32_t QuerySystemProxy(SystemProxyInfo *info);
/* Releases the strings and clears; NULL is accepted. */
AG_EXPORT void SystemProxyInfoFinalize(SystemProxyInfo *info);

AG_END_DECLS

#endif /* CORVANE_SYSTEMPROXY_H */
