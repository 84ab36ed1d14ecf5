/*
** The sync transport: one TCP connection to a MAL server, directly,
** through an HTTP proxy, a SOCKS 4 proxy or a SOCKS proxy to an HTTP
** proxy. The embedding client processor starts a job (connect, send a
** block, read the HTTP reply header, the stream header, one command) and
** calls AGSyncProcessorProcess until the job is done; every call is one
** short non-blocking step, so the caller can pump its messages between
** steps. Time spent between steps does not count against the time-outs.
**
** The HTTP framing of an exchange lives here too: the request header
** (AGSyncCreateRequestHeader) and the handling of the reply header.
*/
#ifndef CORVANE_AGSYNCPROCESSOR_H
#define CORVANE_AGSYNCPROCESSOR_H

#include "mal/AGTypes.h"
#include "mal/AGNet.h"

AG_BEGIN_DECLS

struct AGLocationConfig;
struct AGClientProcessor;

/* Step results. STEP_DONE (0), STEP_CONTINUE (1) and STEP_ERROR (2) are
** shared with the command and client processors; the transport adds: */
#ifndef STEP_RESTART
#define STEP_RESTART 3 /* restarted for the 401 retry: send the request again */
#endif

/* Job states. */
#define AG_SYNC_STATE_IDLE 0
#define AG_SYNC_STATE_OPEN 1
#define AG_SYNC_STATE_CONNECTING 2
#define AG_SYNC_STATE_HEADER_START 3
#define AG_SYNC_STATE_HEADER_LINES 4
#define AG_SYNC_STATE_MAGIC 5
#define AG_SYNC_STATE_COMMAND_CODE 6
#define AG_SYNC_STATE_COMMAND_LENGTH 7
#define AG_SYNC_STATE_COMMAND_BODY 8
#define AG_SYNC_STATE_SENDING 9
#define AG_SYNC_STATE_FAILED 10

/* Default time-outs in seconds. */
#define AG_SYNC_DEFAULT_TIMEOUT 5
/* Largest command body the transport accepts. */
#define AG_SYNC_MAX_COMMAND_LENGTH 4194304
/* Largest command code the transport accepts. */
#define AG_SYNC_MAX_COMMAND_CODE 20

/* Where sends go: returns bytes taken, AG_NET_WOULDBLOCK or a negative
** error. netContext is the transport's AGNet. */
typedef int32_t (*AGSyncSendDataFunc)(void *sendDataContext, AGNet *netContext, AGSocket *socket,
                                      const uint8_t *data, int32_t length, AGBool block);

typedef struct AGSyncProcessor {
  char *serverName;
  uint16_t serverPort;
  int16_t state;
  int32_t commandCode;
  int32_t commandLength;
  int32_t errorCode;
  AGSocket *socket;
  AGBool ownsBuffer;
  uint8_t *buffer;
  uint32_t capacity;
  uint32_t offset;
  uint32_t wanted;
  int32_t got;
  AGSyncSendDataFunc sendDataFunc;
  void *sendDataContext;
  char *httpProxyHost;
  char *socksProxyHost;
  uint16_t httpProxyPort;
  uint16_t socksProxyPort;
  int32_t httpStatus;
  uint32_t deadline;
  int32_t lastStepEnd;
  uint32_t connectTimeout;
  uint32_t writeTimeout;
  uint32_t readTimeout;
  int16_t magic;
  uint8_t majorVersion;
  uint8_t minorVersion;
  AGNet *net;
  struct AGLocationConfig *locationConfig; /* not owned; changed by PAC and the 401 retry */
  struct AGClientProcessor *owner;         /* not owned */
  /* Read-ahead of the current connection: bytes received and not yet
  ** taken are readAhead[readAheadStart, readAheadEnd). Owned; emptied when
  ** the connection ends. */
  uint8_t *readAhead;
  uint32_t readAheadStart;
  uint32_t readAheadEnd;
} AGSyncProcessor;

/* Proxy names are copied when given (NULL: none). sendDataFunc NULL: the
** network send. */
AG_EXPORT AGSyncProcessor *AGSyncProcessorNew(const char *serverName, uint16_t serverPort,
                                              void *sendDataContext,
                                              AGSyncSendDataFunc sendDataFunc,
                                              const char *httpProxy, uint16_t httpProxyPort,
                                              const char *socksProxy, uint16_t socksProxyPort,
                                              AGNet *netContext);
AG_EXPORT AGSyncProcessor *AGSyncProcessorInit(AGSyncProcessor *processor, const char *serverName,
                                               uint16_t serverPort, void *sendDataContext,
                                               AGSyncSendDataFunc sendDataFunc,
                                               const char *httpProxy, uint16_t httpProxyPort,
                                               const char *socksProxy, uint16_t socksProxyPort,
                                               AGNet *netContext);
/* Both accept NULL. Finalize disconnects and releases what is owned. */
AG_EXPORT void AGSyncProcessorFinalize(AGSyncProcessor *processor);
AG_EXPORT void AGSyncProcessorFree(AGSyncProcessor *processor);

/* Each non-zero value replaces its time-out (seconds). */
AG_EXPORT void AGSyncProcessorSetTimeouts(AGSyncProcessor *processor, uint32_t connectTimeout,
                                          uint32_t writeTimeout, uint32_t readTimeout);
AG_EXPORT void AGSyncProcessorSetSendDataFunc(AGSyncProcessor *processor, void *sendDataContext,
                                              AGSyncSendDataFunc sendDataFunc);
/* The network send: the network context's sendFunc. */
AG_EXPORT int32_t AGSyncProcessorNetSend(void *sendDataContext, AGNet *netContext,
                                         AGSocket *socket, const uint8_t *data, int32_t length,
                                         AGBool block);

/* Jobs. */
AG_EXPORT void AGSyncProcessorConnect(AGSyncProcessor *processor);
/* data stays the caller's and must live until the job is done. */
AG_EXPORT void AGSyncProcessorSendBuffer(AGSyncProcessor *processor, const uint8_t *data,
                                         uint32_t length);
AG_EXPORT void AGSyncProcessorGetHeader(AGSyncProcessor *processor);
AG_EXPORT void AGSyncProcessorGetMagic(AGSyncProcessor *processor);
AG_EXPORT void AGSyncProcessorGetNextCommand(AGSyncProcessor *processor);
/* After a completed command job: the whole command (code, length, body);
** its size is offset (== got of the three parts). */
AG_EXPORT uint8_t *AGSyncProcessorGetCommandBuffer(AGSyncProcessor *processor);
AG_EXPORT void AGSyncProcessorDisconnect(AGSyncProcessor *processor);
/* One step of the current job: STEP_DONE, STEP_CONTINUE, STEP_ERROR
** (errorCode set) or STEP_RESTART. */
AG_EXPORT int32_t AGSyncProcessorProcess(AGSyncProcessor *processor);

/*
** The HTTP request header of an exchange, a new text (malloc), NULL when
** memory runs out:
**   POST <target> HTTP/1.0, User-Agent, Host: <hostname>, Content-Type,
**   [the proxy credentials line], Content-Length: <contentLength>, blank line.
** With the HTTP proxy in use (location record present, useHttpProxy,
** httpProxyHost, non-zero httpProxyPort) the target is
** "http://host:port<uri>", else <uri>; an absent serverUri is "/sync".
** The credentials line is added only with the HTTP proxy in use and
** useProxyAuthentication with proxyUsername and proxyPassword present.
*/
AG_EXPORT char *AGSyncCreateRequestHeader(const struct AGLocationConfig *locationConfig,
                                          const char *hostname, int32_t port,
                                          const char *serverUri, int32_t contentLength);

/*
** Diagnostics echo: when a sink is set (the configuration program sets
** one while its diagnostics log is open), the transport writes ">> ", each
** completed reply header line and "\n" to it. Process-wide; NULL switches
** it off. Credentials never reach it: the value of every "Authorization:"
** or "Proxy-Authorization:" line (any case, any scheme) shows as
** "<assigned>". Thread-safe: calls into the sink are serialised, and once
** AGSetDiagnosticsEcho returns the previous sink is no longer called.
*/
typedef void (*AGDiagnosticsEchoFunc)(void *context, const char *text);
AG_EXPORT void AGSetDiagnosticsEcho(AGDiagnosticsEchoFunc func, void *context);
AG_EXPORT AGBool AGDiagnosticsEchoEnabled(void);
/* Writes text to the sink when one is set. */
AG_EXPORT void AGDiagnosticsEcho(const char *text);
/* Writes a request header to the sink with the credentials of an
** "Authorization:" or "Proxy-authorization:" line replaced by
** "<assigned>" (the scheme word, such as "Basic", stays). */
AG_EXPORT void AGDiagnosticsEchoRequestHeader(const char *header);

/*
** The proxy auto-configuration evaluator the transport consults, once per
** location record: (script URL, zero-filled 260-byte result, host name,
** second argument or NULL). The default is EvaluateProxyAutoConfig of the
** proxy script library when the program links it; programs that link it
** should register it explicitly, which also keeps the linker from
** dropping it. NULL restores the default.
*/
typedef int (*AGProxyAutoConfigFunc)(const char *scriptUrl, char *result, const char *firstArg,
                                     const char *secondArg);
AG_EXPORT void AGSyncSetProxyAutoConfigFunc(AGProxyAutoConfigFunc func);

/* The clock of the time-outs, whole seconds, never 0. Process-wide; NULL
** restores the default (a monotonic clock). Tests set their own. */
typedef uint32_t (*AGSyncClockFunc)(void);
AG_EXPORT void AGSyncSetClock(AGSyncClockFunc func);

AG_END_DECLS

#endif /* CORVANE_AGSYNCPROCESSOR_H */
