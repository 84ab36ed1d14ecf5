/*
** Browser proxy detection: fills the desktop's location record from the
** proxy settings of the installed web browsers, the default one first.
**
** "Internet Explorer" here is the desktop's own proxy settings (see
** SystemProxy.h) with the auto-configuration address from the registry
** store's Internet Settings key; "Netscape" is the prefs.js of the current
** profile of a Netscape or Mozilla-family browser, found through nsreg.dat,
** then the registry store, then the Mozilla profiles.ini files of this
** desktop. The detection only reads browser settings.
**
** On this desktop the default browser is the desktop's own choice
** (xdg-settings get default-web-browser, else xdg-mime query default
** x-scheme-handler/http), asked each time detection runs; a Mozilla-family
** browser means "Netscape", any other "Internet Explorer". Without an
** answer from the desktop the registry store's default-browser value
** decides, and without that nothing is tried.
**
** Results: 0 when settings were found, 2 when none were, 1 when the
** record is absent (DetectBrowserProxySettings only).
*/
#ifndef CORVANE_BROWSERPROXY_H
#define CORVANE_BROWSERPROXY_H

#include "mal/AGLocationConfig.h"

#include <stdio.h>

AG_BEGIN_DECLS

/* Limits of the working storage, in bytes with the terminating zero. */
#define BROWSER_APP_NAME_MAX 260      /* default-browser application name */
#define BROWSER_PROXY_INFO_MAX 1024   /* the desktop's proxy list */
#define BROWSER_AUTOCONFIG_MAX 1024   /* AutoConfigURL value */
#define BROWSER_PROXY_LIST_MAX 4096   /* proxy list with "http=" added */
#define BROWSER_HOST_MAX 260          /* one proxy host from the list */
#define BROWSER_PORT_TEXT_MAX 16      /* one port text from the list */
#define BROWSER_PROFILE_PATH_MAX 4096 /* profile directory and prefs.js path */
#define BROWSER_PREFS_WORD_MAX 260    /* one prefs.js word or quoted value */
#define BROWSER_USER_NAME_MAX 260     /* last Netscape user name */

/* Fills config from the first browser that yields settings: the default
** browser first, or the other one when otherBrowserFirst is true. */
AG_EXPORT int32_t DetectBrowserProxySettings(AGLocationConfig *config, AGBool otherBrowserFirst);

/* What a detection found out beyond the record, for the connection test's
** log. Every text is zero-terminated and cut to its storage. */
#define BROWSER_NOTE_MAX 512
typedef struct BrowserProxyNotes {
    /* The SOCKS version the settings name for the SOCKS proxy in the
    ** record: 5 (the transport still tries SOCKS 4, which many SOCKS 5
    ** proxies also speak), 4, or 0 when the source does not say. */
    int32_t socksVersion;
    /* The desktop's default browser entry ("firefox.desktop"), "" when
    ** the desktop did not say. */
    char defaultBrowser[BROWSER_APP_NAME_MAX];
    /* Where the settings in the record came from ("GNOME settings",
    ** "KDE settings", "environment variables", a prefs.js path, ...). */
    char origin[BROWSER_NOTE_MAX];
    /* Proxy addresses the settings named that were left out, each with
    ** its reason, separated by "\n" ("" when none). */
    char refused[BROWSER_NOTE_MAX];
} BrowserProxyNotes;

/* DetectBrowserProxySettings, and what it found out into notes (may be
** NULL; cleared first). */
AG_EXPORT int32_t DetectBrowserProxySettingsWithNotes(AGLocationConfig *config,
                                                      AGBool otherBrowserFirst,
                                                      BrowserProxyNotes *notes);
/* The notes as log lines ending in "\r\n", or NULL when there is
** nothing to say. The caller frees the text. */
AG_EXPORT char *BrowserProxyNotesText(const BrowserProxyNotes *notes);
/* The line to log when the SOCKS proxy refused the SOCKS 4 request: names
** the likely cause (a SOCKS 5 only proxy) when the settings named SOCKS 5.
** A static text. */
AG_EXPORT const char *BrowserProxySocksRefusedText(const BrowserProxyNotes *notes);
AG_EXPORT int32_t ReadInternetExplorerProxySettings(AGLocationConfig *config);
AG_EXPORT int32_t ReadNetscapeProxySettings(AGLocationConfig *config);
/* The current Netscape profile's directory into buffer (at most size
** bytes with the zero), or "" when none is found. */
AG_EXPORT void FindNetscapeProfileDirectory(char *buffer, uint32_t size);

/* The parsing steps of the two readers, on their own. */

/* Applies a proxy list of the desktop's named-proxy settings
** ("host:port", or entries "http=host:port" and "socks=host:port"
** separated by blanks) to the HTTP and SOCKS proxy fields. */
AG_EXPORT void ApplyInternetProxyList(AGLocationConfig *config, const char *list);
/* Reads the proxy preferences of an open prefs.js stream into config. */
AG_EXPORT void ReadNetscapePrefs(AGLocationConfig *config, FILE *prefs);

AG_END_DECLS

#endif /* CORVANE_BROWSERPROXY_H */
