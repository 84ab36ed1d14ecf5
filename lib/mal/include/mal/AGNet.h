/*
** The network layer of the sync protocol library: a small table of socket
** functions (AGNet) that a network plug-in may replace, its default
** functions over non-blocking IPv4 sockets, host name resolution, line
** reading for HTTP header lines and the SOCKS version 4 handshake.
**
** Every I/O function takes a block flag. AG_NET_WOULDBLOCK (-30) always
** means "not finished yet, call again later"; other negative values are
** the error codes below.
*/
#ifndef CORVANE_AGNET_H
#define CORVANE_AGNET_H

#include "mal/AGTypes.h"

#include <netinet/in.h>

AG_BEGIN_DECLS

/* Result codes of the network layer. */
#define AG_NET_OK 0
#define AG_NET_WOULDBLOCK (-30)
#define AG_NET_ERROR (-5)
#define AG_NET_ISCONN (-6)
#define AG_NET_CONNECT_FAILED (-8)
#define AG_NET_SOCKS_ERROR_HOST (-10)
#define AG_NET_SOCKS_ERROR_CONNECT (-99)
#define AG_NET_SOCKS_ERROR (-100)
/* SOCKS: the proxy refused the request (reply status other than 90). */
#define AG_NET_SOCKS_REFUSED (-101)

/* Socket states. */
#define AG_SOCKET_CLOSED 1
#define AG_SOCKET_CREATED 2
#define AG_SOCKET_CONNECTING 3
#define AG_SOCKET_CONNECTED 4

/* Length of a SOCKS 4 CONNECT request and of its reply. */
#define AG_SOCKS_REQUEST_LENGTH 15
#define AG_SOCKS_REPLY_LENGTH 8

/* Operating system socket handle; -1 when closed. */
typedef int AGSocketHandle;

/* A SOCKS handshake in course. buffer holds the request and then
** receives the 8-byte reply. */
typedef struct AGSocksProgress {
  int32_t bytesReceived;
  int32_t bytesSent;
  int32_t requestLength;
  uint8_t *buffer;
} AGSocksProgress;

typedef struct AGSocket {
  int32_t socketState;           /* AG_SOCKET_... */
  AGSocketHandle socketHandle;   /* -1 once closed */
  uint32_t remoteAddress;        /* resolved by the transport, network order */
  struct sockaddr_in socketAddress;
  AGSocksProgress *socksProgress;
} AGSocket;

typedef struct AGNet AGNet;

typedef int32_t (*AGNetSendFunc)(AGNet *net, AGSocket *socket, const uint8_t *data, int32_t length,
                                 AGBool block);
/* address in network order, port in host order */
typedef int32_t (*AGNetConnectFunc)(AGNet *net, AGSocket *socket, uint32_t address, uint16_t port,
                                    AGBool block);
typedef int32_t (*AGNetRecvFunc)(AGNet *net, AGSocket *socket, uint8_t *buffer, int32_t length,
                                 AGBool block);
typedef int32_t (*AGNetCloseFunc)(AGNet *net, AGSocket *socket);
typedef AGSocket *(*AGNetSocketNewFunc)(AGNet *net);
typedef void (*AGNetSocketFreeFunc)(AGNet *net, AGSocket *socket);

/* A plug-in may allocate a larger context as long as this table is at
** its start. */
struct AGNet {
  AGNetSendFunc sendFunc;
  AGNetConnectFunc connectFunc;
  AGNetRecvFunc recvFunc;
  AGNetCloseFunc closeFunc;
  AGNetSocketNewFunc socketNewFunc;
  AGNetSocketFreeFunc socketFreeFunc;
  int32_t userValue;
};

/* Starts the socket library once per process and fills the table with
** the defaults; 0 on success, -1 on failure. */
AG_EXPORT int32_t AGNetInit(AGNet *net);
/* Clears the table and marks the library as stopped. */
AG_EXPORT int32_t AGNetClose(AGNet *net);
/* Fills the table; every absent function gets its default. */
AG_EXPORT void AGNetSetIOFuncs(AGNet *net, AGNetSendFunc sendFunc, AGNetConnectFunc connectFunc,
                               AGNetRecvFunc recvFunc, AGNetCloseFunc closeFunc,
                               AGNetSocketNewFunc socketNewFunc, AGNetSocketFreeFunc socketFreeFunc,
                               int32_t userValue);

/* The default functions, callable directly by replacement functions. */
AG_EXPORT int32_t AGNetSend(AGNet *net, AGSocket *socket, const uint8_t *data, int32_t length,
                            AGBool block);
AG_EXPORT int32_t AGNetConnect(AGNet *net, AGSocket *socket, uint32_t address, uint16_t port,
                               AGBool block);
AG_EXPORT int32_t AGNetRead(AGNet *net, AGSocket *socket, uint8_t *buffer, int32_t length,
                            AGBool block);
AG_EXPORT int32_t AGNetSocketClose(AGNet *net, AGSocket *socket);
AG_EXPORT AGSocket *AGNetSocketNew(AGNet *net);
AG_EXPORT void AGNetSocketFree(AGNet *net, AGSocket *socket);

/* IPv4 address in network order; 0 when name is absent or cannot be
** resolved. A dotted-decimal name is converted without a lookup (an
** invalid one gives 0xFFFFFFFF). */
AG_EXPORT uint32_t AGNetGetHostAddr(AGNet *net, const char *name);

/* Reads one line, the line feed included, into buffer (NUL-terminated).
** Returns the bytes stored, AG_NET_WOULDBLOCK with *count set to the bytes
** stored so far, or a negative error. */
AG_EXPORT int32_t AGNetGets(AGNet *net, AGSocket *socket, uint8_t *buffer, int32_t size,
                            int32_t *count, AGBool block);

/* Advances the SOCKS 4 handshake one step: 0 when the socket carries the
** connection to the destination, AG_NET_WOULDBLOCK, or a negative code.
** socksAddress in network order, ports in host order. */
AG_EXPORT int32_t AGSocksConnect(AGNet *net, AGSocket *socket, uint32_t socksAddress,
                                 uint16_t socksPort, const char *destHost, uint16_t destPort,
                                 AGBool block);
/* A new 15-byte CONNECT request (malloc) for destAddress (network order)
** and destPort (host order); NULL when memory runs out. */
AG_EXPORT uint8_t *AGSocksBufCreate(uint32_t destAddress, uint16_t destPort, int32_t *length);
/* Result of the handshake for a complete 8-byte reply: 0 when the request
** was granted (status 90), AG_NET_SOCKS_REFUSED for any other status. */
AG_EXPORT int32_t AGSocksGetResponse(const uint8_t *reply);

AG_END_DECLS

#endif /* CORVANE_AGNET_H */
