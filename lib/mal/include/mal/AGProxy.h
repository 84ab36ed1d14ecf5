/*
** Proxy helpers of the network layer: the HTTP Basic credentials header
** sent to an HTTP proxy, the proxy exclusion list match, and the reading
** of a proxy auto-configuration answer ("PROXY host:port; DIRECT").
*/
#ifndef CORVANE_AGPROXY_H
#define CORVANE_AGPROXY_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

struct AGArray;

/* A new header line (malloc) "Proxy-authorization: Basic <b64>\r\n", or
** "Authorization: Basic <b64>\r\n" when useAuthorizationHeader is set,
** where <b64> is the Base64 text of "user:password". NULL when memory runs
** out. Absent user name or password count as empty. */
AG_EXPORT char *AGProxyCreateAuthHeader(const char *username, const char *password,
                                        AGBool useAuthorizationHeader);

/* 1 when hostname ends with one of the exclusions (exact, case-sensitive
** suffix; a leading dot restricts it to names below that domain), else 0.
** exclusions is an AGArray of char* texts; absent or empty gives 0. */
AG_EXPORT int32_t AGProxyCheckExclusionArray(struct AGArray *exclusions, const char *hostname);

/* Kinds of proxy a proxy auto-configuration answer can name. */
#define AG_PAC_NONE 0
#define AG_PAC_HTTP 1  /* a "PROXY host:port" entry */
#define AG_PAC_SOCKS 2 /* a "SOCKS host:port" entry */

/* Reads the answer of a proxy auto-configuration script. When it contains
** "PROXY", the host starts 6 characters after it and runs to the next ':',
** the port is the decimal number after that ':' (';' ends the entry);
** otherwise "SOCKS" is read the same way. An entry whose host has no ':'
** (before the end of the entry) names no proxy. On AG_PAC_HTTP or
** AG_PAC_SOCKS *host receives a new text (malloc) and *port the port; on
** AG_PAC_NONE both are left untouched. host and port may not be NULL. */
AG_EXPORT int32_t AGProxyParseAutoConfigAnswer(const char *answer, char **host, uint16_t *port);

AG_END_DECLS

#endif /* CORVANE_AGPROXY_H */
