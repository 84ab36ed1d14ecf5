/*
** Status numbers of a MAL exchange and the texts the user sees for them.
**
** The transport and the client processor leave one of these numbers in
** their errorCode when an exchange fails; AGGetMsg turns it into text.
** Error texts end with an invitation to the product's help site, whose
** address is a build setting (AGHelpSiteAddress).
*/
#ifndef CORVANE_AGMSG_H
#define CORVANE_AGMSG_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

enum {
    AG_MSG_STARTING = 5450,
    AG_MSG_RETRYING = 5451,
    AG_MSG_LOOKING_UP_SERVER = 5452,
    AG_ERR_RESOLVE_SERVER = 5453,      /* no socket; server name unresolved */
    AG_MSG_CONNECTING = 5454,
    AG_ERR_CONNECT_SERVER = 5455,      /* connect failed or timed out; HTTP 502 */
    AG_MSG_CANCELING = 5456,
    AG_MSG_DISCONNECTING = 5457,
    AG_ERR_SERVER_CLOSED = 5458,
    AG_ERR_NETWORK = 5459,             /* no memory; closed before a header
                                          line; other HTTP status; perform
                                          failure */
    AG_MSG_SENDING = 5460,
    AG_ERR_SEND = 5461,                /* send time-out */
    AG_ERR_READ = 5463,                /* send/receive failure, receive
                                          time-out, bad command framing */
    AG_ERR_RESOLVE_NAME = 5470,
    AG_ERR_NO_CONNECT_RESPONSE = 5471,
    AG_ERR_CONNECT_PROXY_SERVER = 5472,
    AG_ERR_PROXY_CONNECT = 5473,       /* HTTP proxy or SOCKS proxy
                                          unreachable (no text) */
    AG_ERR_SOCKS = 5476,               /* other SOCKS failure (no text) */
    AG_ERR_RESOLVE_HTTP_PROXY = 5477,
    AG_ERR_RESOLVE_SOCKS_PROXY = 5478,
    AG_ERR_PROXY_AUTH = 5479,          /* HTTP status 407 */
    AG_ERR_VERSION = 5480,             /* reply major version above 1 */
    AG_ERR_SERVER_PROBLEM = 5481,      /* reply magic is not 0xDA7E */
    AG_ERR_DEVICE_READ = 5482,
    AG_ERR_CORRUPT = 5483,
    AG_ERR_HTTP_AUTH = 5484            /* HTTP status 401, no retry left;
                                          shows the text of 5479 */
};

/* The constant text for a status number, or NULL for a number without
** text. Never release or change it. */
AG_EXPORT const char *AGGetMsg(int32_t number);

/* The product's help-site address (a web address) that the error texts
** and the programs' own help texts quote. Static; never release it. */
AG_EXPORT const char *AGHelpSiteAddress(void);

AG_END_DECLS

#endif /* CORVANE_AGMSG_H */
