/*
** Location configuration: how this desktop reaches the network - an
** HTTP proxy with optional Basic credentials, a SOCKS proxy, a proxy for
** secure connections, a proxy auto-configuration script address, and
** the host names reached without a proxy. The desktop keeps one such
** record in a file of its own; the proxy password is saved protected.
*/
#ifndef CORVANE_AGLOCATIONCONFIG_H
#define CORVANE_AGLOCATIONCONFIG_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"

AG_BEGIN_DECLS

/* Values of source. */
#define AG_LOCATION_SOURCE_INCOMPLETE 0
#define AG_LOCATION_SOURCE_FAILED     1
#define AG_LOCATION_SOURCE_USER       2
#define AG_LOCATION_SOURCE_IE         3
#define AG_LOCATION_SOURCE_NETSCAPE   4
#define AG_LOCATION_SOURCE_OPERA      5

#define AG_LOCATIONCONFIG_VERSION 1

typedef struct AGLocationConfig {
    int32_t source;                /* AG_LOCATION_SOURCE_... */
    AGBool useHttpProxy;
    char *httpProxyHost;
    uint16_t httpProxyPort;
    AGBool useProxyAuthentication; /* Basic credentials to the HTTP proxy */
    char *proxyUsername;
    char *proxyPassword;           /* clear in secret memory (AGSecret.h: release with
                                      AGSecretFree), protected on disk */
    AGBool useSocksProxy;
    char *socksProxyHost;
    uint16_t socksProxyPort;
    char *secureProxyHost;
    uint16_t secureProxyPort;
    char *autoConfigUrl;
    AGArray *proxyExceptions;      /* char *, owned by the record, or NULL */
    AGBool reservedFlag;
    AGBool useAuthorizationHeader; /* not saved */
} AGLocationConfig;

/* A cleared record. Init accepts NULL. */
AG_EXPORT AGLocationConfig *AGLocationConfigNew(void);
AG_EXPORT AGLocationConfig *AGLocationConfigInit(AGLocationConfig *config);
/* Both accept NULL. */
AG_EXPORT void AGLocationConfigFinalize(AGLocationConfig *config);
AG_EXPORT void AGLocationConfigFree(AGLocationConfig *config);

/*
** File form: version 1 (version 0 lacks the secure proxy). ReadData
** releases what the record held, then reads; it always creates
** proxyExceptions. Returns 0, or -1 when the reader failed.
** WriteData returns 0, or -1 when the writer is failed.
*/
AG_EXPORT int32_t AGLocationConfigReadData(AGLocationConfig *config,
                                           AGReader *r);
AG_EXPORT AGLocationConfig *AGLocationConfigNewAndReadData(AGReader *r);
AG_EXPORT int32_t AGLocationConfigWriteData(const AGLocationConfig *config,
                                            AGWriter *w);

/* Deep copy; nothing when either argument is NULL. Whatever dst held is
** released first. */
AG_EXPORT void AGLocationConfigCopy(AGLocationConfig *dst,
                                    const AGLocationConfig *src);

/* The diagnostic text of a source value ("incomplete", "failed",
** "user supplied", "Internet Explorer", "Netscape", "Opera"), or NULL. */
AG_EXPORT const char *AGLocationConfigSourceName(int32_t source);

AG_END_DECLS

#endif /* CORVANE_AGLOCATIONCONFIG_H */
