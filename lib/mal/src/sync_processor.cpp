/*
** The sync transport: a step machine over one connection of the network
** layer. Each AGSyncProcessorProcess call does one non-blocking step of
** the current job; when the network would block, the step waits at most
** 5 ms for the socket to become ready and returns, so the caller can pump
** its messages. Stall limits count only time spent inside steps.
**
** The reply is read through a read-ahead buffer per connection: one
** receive takes whatever the socket has (up to kReadAheadSize), and the
** header lines and command fields are taken from it without further
** calls; a large body with nothing buffered is received straight into its
** place.
**
** State numbers are kept as the system defines them; SetState is the
** only place that changes the state.
*/
#include "protect/AGProtect.h"
#include "mal/AGSyncProcessor.h"

#include "mal/AGLocationConfig.h"
#include "mal/AGProxy.h"

#include "net_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>

/* The evaluator of the proxy script library, when the program links it. */
extern "C" int EvaluateProxyAutoConfig(const char *scriptUrl, char *result, const char *firstArgument,
                                       const char *secondArgument) __attribute__((weak));

namespace {

constexpr int32_t kStepDone = 0;
constexpr int32_t kStepContinue = 1;
constexpr int32_t kStepError = 2;
constexpr int32_t kStepRestart = STEP_RESTART;

/* Status numbers of the transport. */
constexpr int32_t kErrResolveServer = 5453;
constexpr int32_t kErrConnect = 5455;
constexpr int32_t kErrUnknown = 5459;
constexpr int32_t kErrSend = 5461;
constexpr int32_t kErrRead = 5463;
constexpr int32_t kErrProxyConnect = 5473;
constexpr int32_t kErrSocks = 5476;
constexpr int32_t kErrResolveProxy = 5477;
constexpr int32_t kErrResolveSocks = 5478;
constexpr int32_t kErrProxyAuth = 5479;
constexpr int32_t kErrAuth = 5484;

constexpr int kStepWaitMs = 5;
constexpr uint32_t kHeaderBufferSize = 1024;
constexpr uint32_t kMinGrowth = 50;
constexpr int kPacResultSize = 260;
constexpr uint32_t kReadAheadSize = 128 * 1024;
/* Bodies at least this long, with nothing read ahead, skip the copy. */
constexpr uint32_t kDirectReadSize = 32 * 1024;

AGSyncClockFunc g_clock = nullptr;
AGProxyAutoConfigFunc g_pacFunc = nullptr;
/* The diagnostics sink. The transport of a connection test runs on a
** worker thread while the interface thread may switch the sink: the
** function is read without a lock to keep a switched-off echo free, every
** call into the sink holds g_echoLock, so a sink switched off is no longer
** running when AGSetDiagnosticsEcho returns and pieces of one trace are
** never interleaved with another thread's. */
std::atomic<AGDiagnosticsEchoFunc> g_echoFunc{nullptr};
void *g_echoContext = nullptr; /* guarded by g_echoLock */
std::mutex g_echoLock;

/* Whole seconds of a monotonic clock, so that a change of the wall clock
** can neither fake nor hide a stall; never 0 (0 means "not armed"). */
uint32_t DefaultClock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec) + 1;
}

uint32_t Now() {
  uint32_t t = g_clock ? g_clock() : DefaultClock();
  return t ? t : 1;
}

char *Dup(const char *s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char *d = static_cast<char *>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

void SetState(AGSyncProcessor *p, int16_t state) { p->state = state; }

void Reset(AGSyncProcessor *p) {
  SetState(p, AG_SYNC_STATE_IDLE);
  p->commandCode = 0;
  p->commandLength = 0;
  p->deadline = 0;
  p->errorCode = 0;
  p->offset = 0;
  p->wanted = 0;
  p->got = 0;
}

/* The failing step returns STEP_CONTINUE; the next one reports. */
int32_t Fail(AGSyncProcessor *p, int32_t number) {
  p->errorCode = number;
  SetState(p, AG_SYNC_STATE_FAILED);
  return kStepContinue;
}

/* Forgets a caller's block, releases an owned one. */
void DropBuffer(AGSyncProcessor *p) {
  if (p->ownsBuffer) std::free(p->buffer);
  p->buffer = nullptr;
  p->capacity = 0;
  p->ownsBuffer = FALSE;
}

/* Makes room for n more wanted bytes at offset. */
bool Room(AGSyncProcessor *p, uint32_t n) {
  if (p->buffer && !p->ownsBuffer) DropBuffer(p);
  p->wanted += n;
  uint32_t grow = n > kMinGrowth ? n : kMinGrowth;
  if (p->buffer) {
    if (p->capacity < p->offset + n) {
      uint8_t *b = static_cast<uint8_t *>(std::realloc(p->buffer, p->offset + grow));
      if (!b) return false;
      p->buffer = b;
      p->capacity = p->offset + grow;
    }
  } else {
    p->buffer = static_cast<uint8_t *>(std::malloc(grow));
    if (!p->buffer) {
      p->capacity = 0;
      return false;
    }
    p->capacity = grow;
    p->offset = 0;
  }
  p->ownsBuffer = TRUE;
  return true;
}

/* Waits up to one step's wait for the socket to become ready: data that
** arrives early is taken at once instead of after a blind sleep. */
void StepWait(AGSyncProcessor *p, short events) {
  if (p->socket && p->socket->socketHandle >= 0) {
    struct pollfd pfd = {p->socket->socketHandle, events, 0};
    poll(&pfd, 1, kStepWaitMs);
  } else {
    usleep(kStepWaitMs * 1000);
  }
}

int32_t Stall(AGSyncProcessor *p, uint32_t timeout, int32_t number, short events) {
  uint32_t now = Now();
  if (p->deadline == 0) {
    p->deadline = now + timeout;
  } else if (now >= p->deadline) {
    return Fail(p, number);
  }
  StepWait(p, events);
  return kStepContinue;
}

AGNetSocketFreeFunc FreeFunc(AGNet *net) {
  return net && net->socketFreeFunc ? net->socketFreeFunc : AGNetSocketFree;
}

void FreeSocket(AGSyncProcessor *p) {
  if (p->socket) FreeFunc(p->net)(p->net, p->socket);
  p->socket = nullptr;
}

/* One header line with the value of a credentials header
** ("Authorization", "Proxy-Authorization", any scheme) replaced by
** "<assigned>": the scheme word stays, the line end stays. */
std::string MaskCredentialLine(const std::string &line) {
  static const char *const kNames[] = {"Authorization:", "Proxy-Authorization:"};
  for (const char *name : kNames) {
    size_t n = std::strlen(name);
    if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) continue;
    size_t end = line.find_first_of("\r\n", n);
    if (end == std::string::npos) end = line.size();
    size_t at = line.find_first_not_of(' ', n);
    if (at == std::string::npos || at > end) at = end;
    std::string out(line, 0, at);
    size_t blank = line.find(' ', at);
    /* "Basic xyz": keep "Basic ". A lone token is all secret. */
    if (blank != std::string::npos && blank < end && line.find_first_not_of(' ', blank) < end)
      out.append(line, at, blank - at + 1);
    out += "<assigned>";
    out.append(line, end, std::string::npos);
    return out;
  }
  return line;
}

/* Every line of text, credentials masked. */
std::string MaskCredentials(const char *text) {
  std::string out;
  const char *p = text;
  while (*p) {
    const char *eol = std::strchr(p, '\n');
    size_t lineLength = eol ? static_cast<size_t>(eol - p) + 1 : std::strlen(p);
    out += MaskCredentialLine(std::string(p, lineLength));
    p += lineLength;
  }
  return out;
}

void Echo3(const char *a, const char *b, const char *c) {
  if (!g_echoFunc.load(std::memory_order_acquire)) return;
  std::string masked = MaskCredentials(b);
  std::lock_guard<std::mutex> hold(g_echoLock);
  AGDiagnosticsEchoFunc func = g_echoFunc.load(std::memory_order_relaxed);
  if (!func) return;
  func(g_echoContext, a);
  func(g_echoContext, masked.c_str());
  func(g_echoContext, c);
}

/* Big-endian compact integer; the caller made sure all its bytes are
** there. */
uint32_t CompactAt(const uint8_t *b) {
  if (b[0] == 254) return (uint32_t(b[1]) << 8) | b[2];
  if (b[0] == 255) return (uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | b[4];
  return b[0];
}

uint32_t CompactSize(uint8_t lead) { return lead == 254 ? 3 : lead == 255 ? 5 : 1; }

/* ---- state 1: socket, proxy script, address ---- */

void ApplyAutoConfig(AGSyncProcessor *p) {
  AGLocationConfig *lc = p->locationConfig;
  if (!lc || !lc->autoConfigUrl) return;
  AGProxyAutoConfigFunc evaluate = g_pacFunc ? g_pacFunc : EvaluateProxyAutoConfig;
  char result[kPacResultSize];
  std::memset(result, 0, sizeof(result));
  if (evaluate) evaluate(lc->autoConfigUrl, result, p->serverName ? p->serverName : "", nullptr);
  result[kPacResultSize - 1] = 0;
  /* Once per location record: every later server of the run keeps what
  ** the script answered now. */
  std::free(lc->autoConfigUrl);
  lc->autoConfigUrl = nullptr;

  char *host = nullptr;
  uint16_t port = 0;
  int32_t kind = AGProxyParseAutoConfigAnswer(result, &host, &port);
  if (kind == AG_PAC_NONE) return;
  char *recordCopy = Dup(host);
  if (kind == AG_PAC_HTTP) {
    std::free(p->httpProxyHost);
    p->httpProxyHost = host;
    p->httpProxyPort = port;
    std::free(lc->httpProxyHost);
    lc->httpProxyHost = recordCopy;
    lc->httpProxyPort = port;
    lc->useHttpProxy = TRUE;
  } else {
    std::free(p->socksProxyHost);
    p->socksProxyHost = host;
    p->socksProxyPort = port;
    std::free(lc->socksProxyHost);
    lc->socksProxyHost = recordCopy;
    lc->socksProxyPort = port;
    lc->useSocksProxy = TRUE;
  }
}

int32_t StepOpen(AGSyncProcessor *p) {
  /* A previous attempt that failed here left its socket behind. */
  FreeSocket(p);
  if (p->net && p->net->socketNewFunc) p->socket = p->net->socketNewFunc(p->net);
  if (!p->socket) {
    p->errorCode = kErrResolveServer;
    return kStepError;
  }
  ApplyAutoConfig(p);

  const char *name = p->serverName;
  int32_t number = kErrResolveServer;
  if (p->socksProxyHost) {
    name = p->socksProxyHost;
    number = kErrResolveSocks;
  } else if (p->httpProxyHost) {
    name = p->httpProxyHost;
    number = kErrResolveProxy;
  }
  uint32_t address = AGNetGetHostAddr(p->net, name);
  if (address == 0) {
    p->errorCode = number;
    return kStepError;
  }
  p->socket->remoteAddress = address;
  Reset(p);
  SetState(p, AG_SYNC_STATE_CONNECTING);
  return kStepContinue;
}

/* ---- state 2: connect ---- */

int32_t StepConnect(AGSyncProcessor *p) {
  int32_t rc;
  if (!p->socket || !p->net) return Fail(p, kErrConnect);
  if (p->socksProxyHost) {
    const char *dest = p->httpProxyHost ? p->httpProxyHost : p->serverName;
    uint16_t destPort = p->httpProxyHost ? p->httpProxyPort : p->serverPort;
    rc = AGSocksConnect(p->net, p->socket, p->socket->remoteAddress, p->socksProxyPort, dest, destPort,
                        FALSE);
    if (rc == AG_NET_WOULDBLOCK) {
      AGSocksProgress *sp = p->socket->socksProgress;
      short events = sp && sp->bytesSent >= sp->requestLength ? POLLIN : POLLOUT;
      return Stall(p, p->connectTimeout, kErrConnect, events);
    }
    if (rc == AG_NET_SOCKS_ERROR_CONNECT) return Fail(p, kErrProxyConnect);
    if (rc == AG_NET_SOCKS_ERROR_HOST) return Fail(p, p->httpProxyHost ? kErrResolveProxy : kErrResolveServer);
    if (rc != 0) return Fail(p, kErrSocks);
  } else {
    uint16_t port = p->httpProxyHost ? p->httpProxyPort : p->serverPort;
    rc = p->net->connectFunc(p->net, p->socket, p->socket->remoteAddress, port, FALSE);
    if (rc == AG_NET_WOULDBLOCK) return Stall(p, p->connectTimeout, kErrConnect, POLLOUT);
    if (rc != 0) return Fail(p, p->httpProxyHost ? kErrProxyConnect : kErrConnect);
  }
  Reset(p);
  return kStepDone;
}

/* ---- state 9: send ---- */

int32_t StepSend(AGSyncProcessor *p) {
  if (static_cast<uint32_t>(p->got) < p->capacity) {
    int32_t rc = p->sendDataFunc(p->sendDataContext, p->net, p->socket, p->buffer + p->offset,
                                 static_cast<int32_t>(p->capacity - static_cast<uint32_t>(p->got)), FALSE);
    if (rc == AG_NET_WOULDBLOCK) return Stall(p, p->writeTimeout, kErrSend, POLLOUT);
    if (rc <= 0) return Fail(p, kErrRead);
    uint32_t remaining = p->capacity - static_cast<uint32_t>(p->got);
    uint32_t sent = static_cast<uint32_t>(rc) < remaining ? static_cast<uint32_t>(rc) : remaining;
    p->offset += sent;
    p->got += static_cast<int32_t>(sent);
    p->deadline = 0;
    if (static_cast<uint32_t>(p->got) < p->capacity) return kStepContinue;
  }
  /* The block stays the caller's: forget it. */
  p->buffer = nullptr;
  p->ownsBuffer = FALSE;
  p->capacity = 0;
  p->offset = 0;
  p->wanted = 0;
  p->got = 0;
  p->errorCode = 0;
  p->deadline = 0;
  SetState(p, AG_SYNC_STATE_IDLE);
  return kStepDone;
}

/* ---- states 3 and 4: the HTTP reply header ---- */

int32_t StepHeaderStart(AGSyncProcessor *p) {
  Reset(p);
  if (p->capacity < kHeaderBufferSize || !p->ownsBuffer) {
    if (!p->ownsBuffer) {
      p->buffer = nullptr;
      p->capacity = 0;
    }
    uint8_t *b = static_cast<uint8_t *>(std::realloc(p->buffer, kHeaderBufferSize));
    if (!b) return Fail(p, kErrUnknown);
    p->buffer = b;
    p->capacity = kHeaderBufferSize;
    p->ownsBuffer = TRUE;
  }
  SetState(p, AG_SYNC_STATE_HEADER_LINES);
  return kStepContinue;
}

int32_t StatusNumber(int32_t status) {
  switch (status) {
    case 401:
      return kErrAuth;
    case 407:
      return kErrProxyAuth;
    case 502:
      return kErrConnect;
    default:
      return kErrUnknown;
  }
}

int32_t AheadGets(AGSyncProcessor *p, uint8_t *buffer, int32_t size, int32_t *count);

int32_t StepHeaderLine(AGSyncProcessor *p) {
  /* Room for at least the line feed and the terminating NUL. */
  int64_t room = static_cast<int64_t>(p->capacity) - p->got;
  if (room < 2) return Fail(p, kErrRead);
  int32_t count = 0;
  uint8_t *at = p->buffer + p->got;
  int32_t rc = p->socket && p->net && p->net->recvFunc ? AheadGets(p, at, static_cast<int32_t>(room), &count) : 0;
  if (rc == AG_NET_WOULDBLOCK) {
    p->got += count;
    if (count > 0) p->deadline = 0;
    return Stall(p, p->readTimeout, kErrRead, POLLIN);
  }
  if (rc < 0) return Fail(p, kErrRead);
  if (rc == 0) return Fail(p, kErrUnknown);
  /* A line that fills the buffer without its line feed does not fit. */
  if (at[rc - 1] != '\n' && rc == room - 1) return Fail(p, kErrRead);
  /* The line reader leaves a one-byte read unterminated (a line whose last
  ** byte arrives alone at the end of the buffer); rc < room always. */
  at[rc] = 0;

  const char *line = reinterpret_cast<const char *>(p->buffer);
  Echo3(">> ", line, "\n");
  p->got = 0;
  if (p->httpStatus == 0) {
    const char *s = line;
    while (*s && *s != ' ') s++;
    while (*s == ' ') s++;
    p->httpStatus = std::atoi(s);
    if (p->httpStatus != 200) return Fail(p, StatusNumber(p->httpStatus));
  }
  if (std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0) {
    Reset(p);
    return kStepDone;
  }
  return kStepContinue;
}

/* The single 401 retry: with proxy credentials on the HTTP proxy path, try
** once more with them in an "Authorization:" header. */
bool CanRetryAuth(const AGSyncProcessor *p) {
  const AGLocationConfig *lc = p->locationConfig;
  return lc && !lc->useAuthorizationHeader && lc->useProxyAuthentication && lc->proxyUsername &&
         lc->proxyPassword && lc->useHttpProxy;
}

/* ---- states 5 to 8: stream header and commands ---- */

uint32_t Buffered(const AGSyncProcessor *p) { return p->readAheadEnd - p->readAheadStart; }

/* What RecvReadAhead returns when the buffer cannot be allocated. */
constexpr int32_t kNoReadAhead = INT32_MIN;

/* One receive into the empty read-ahead buffer (allocated on first use):
** the network layer's result, kNoReadAhead without memory. */
int32_t RecvReadAhead(AGSyncProcessor *p) {
  if (!p->readAhead) {
    p->readAhead = static_cast<uint8_t *>(std::malloc(kReadAheadSize));
    if (!p->readAhead) return kNoReadAhead;
  }
  p->readAheadStart = p->readAheadEnd = 0;
  int32_t rc = p->net->recvFunc(p->net, p->socket, p->readAhead, static_cast<int32_t>(kReadAheadSize), FALSE);
  if (rc > 0)
    p->readAheadEnd = static_cast<uint32_t>(rc) < kReadAheadSize ? static_cast<uint32_t>(rc) : kReadAheadSize;
  return rc;
}

/* One receive into the empty read-ahead buffer. Returns kStepContinue when
** bytes arrived, else what the step returns (a stall or a failure). */
int32_t FillReadAhead(AGSyncProcessor *p, bool *filled) {
  *filled = false;
  int32_t rc = RecvReadAhead(p);
  if (rc == kNoReadAhead) return Fail(p, kErrUnknown);
  if (rc == AG_NET_WOULDBLOCK) return Stall(p, p->readTimeout, kErrRead, POLLIN);
  if (rc <= 0) return Fail(p, kErrRead);
  p->deadline = 0;
  *filled = true;
  return kStepContinue;
}

int32_t Receive(AGSyncProcessor *p) {
  if (!p->socket) return Fail(p, kErrRead);
  uint32_t want = p->wanted - static_cast<uint32_t>(p->got);
  if (Buffered(p) == 0) {
    if (want >= kDirectReadSize) {
      int32_t rc = p->net->recvFunc(p->net, p->socket, p->buffer + p->offset, static_cast<int32_t>(want), FALSE);
      if (rc == AG_NET_WOULDBLOCK) return Stall(p, p->readTimeout, kErrRead, POLLIN);
      if (rc <= 0) return Fail(p, kErrRead);
      uint32_t n = static_cast<uint32_t>(rc) < want ? static_cast<uint32_t>(rc) : want;
      p->offset += n;
      p->got += static_cast<int32_t>(n);
      p->deadline = 0;
      return kStepContinue;
    }
    bool filled = false;
    int32_t step = FillReadAhead(p, &filled);
    if (!filled) return step;
  }
  uint32_t n = Buffered(p) < want ? Buffered(p) : want;
  std::memcpy(p->buffer + p->offset, p->readAhead + p->readAheadStart, n);
  p->readAheadStart += n;
  p->offset += n;
  p->got += static_cast<int32_t>(n);
  return kStepContinue;
}

/* A header line from the read-ahead, as the network layer's line reader
** gives it: the bytes stored (the line feed included, NUL-terminated),
** AG_NET_WOULDBLOCK with *count bytes stored so far, 0 at the end of the
** stream with nothing stored, or a negative error. */
int32_t AheadGets(AGSyncProcessor *p, uint8_t *buffer, int32_t size, int32_t *count) {
  *count = 0;
  int32_t limit = size > 1 ? size - 1 : size;
  if (limit <= 0) return 0;
  int32_t stored = 0;
  for (;;) {
    if (Buffered(p) == 0) {
      int32_t rc = RecvReadAhead(p);
      if (rc == kNoReadAhead) return AG_NET_ERROR;
      if (rc <= 0) return AGNetLineStopped(rc, buffer, stored, count, p->socket);
    }
    const uint8_t *from = p->readAhead + p->readAheadStart;
    uint32_t take = Buffered(p);
    if (take > static_cast<uint32_t>(limit - stored)) take = static_cast<uint32_t>(limit - stored);
    const void *lf = std::memchr(from, '\n', take);
    if (lf) take = static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - from) + 1;
    std::memcpy(buffer + stored, from, take);
    p->readAheadStart += take;
    stored += static_cast<int32_t>(take);
    if (stored == limit || lf) return AGNetLineDone(buffer, stored, limit, count);
  }
}

bool PartComplete(const AGSyncProcessor *p) { return static_cast<uint32_t>(p->got) == p->wanted; }

int32_t StepMagic(AGSyncProcessor *p) {
  if (!PartComplete(p)) return Receive(p);
  const uint8_t *b = p->buffer;
  p->magic = static_cast<int16_t>((b[0] << 8) | b[1]);
  p->majorVersion = b[2];
  p->minorVersion = b[3];
  SetState(p, AG_SYNC_STATE_IDLE);
  return kStepDone;
}

/* One compact integer of a command, starting at 'start' of the buffer:
** after its lead byte, fetches the rest of its bytes. Returns true when
** the whole integer is there. */
bool CompactReady(AGSyncProcessor *p, uint32_t start, bool *failed) {
  uint32_t have = static_cast<uint32_t>(p->got) - start;
  uint32_t size = CompactSize(p->buffer[start]);
  if (have == 1 && size > 1) {
    if (!Room(p, size - 1)) *failed = true;
    return false;
  }
  return true;
}

int32_t StepCommandCode(AGSyncProcessor *p) {
  if (!PartComplete(p)) return Receive(p);
  bool failed = false;
  if (!CompactReady(p, 0, &failed)) return failed ? Fail(p, kErrUnknown) : kStepContinue;
  uint32_t code = CompactAt(p->buffer);
  if (code > AG_SYNC_MAX_COMMAND_CODE) return Fail(p, kErrRead);
  p->commandCode = static_cast<int32_t>(code);
  if (!Room(p, 1)) return Fail(p, kErrUnknown);
  SetState(p, AG_SYNC_STATE_COMMAND_LENGTH);
  return kStepContinue;
}

int32_t StepCommandLength(AGSyncProcessor *p) {
  if (!PartComplete(p)) return Receive(p);
  uint32_t start = CompactSize(p->buffer[0]);
  bool failed = false;
  if (!CompactReady(p, start, &failed)) return failed ? Fail(p, kErrUnknown) : kStepContinue;
  uint32_t length = CompactAt(p->buffer + start);
  if (length > AG_SYNC_MAX_COMMAND_LENGTH) return Fail(p, kErrRead);
  p->commandLength = static_cast<int32_t>(length);
  if (length == 0) {
    SetState(p, AG_SYNC_STATE_IDLE);
    return kStepDone;
  }
  if (!Room(p, length)) return Fail(p, kErrUnknown);
  SetState(p, AG_SYNC_STATE_COMMAND_BODY);
  return kStepContinue;
}

int32_t StepCommandBody(AGSyncProcessor *p) {
  if (!PartComplete(p)) return Receive(p);
  SetState(p, AG_SYNC_STATE_IDLE);
  return kStepDone;
}

int32_t StepFailed(AGSyncProcessor *p) {
  int32_t number = p->errorCode;
  AGSyncProcessorDisconnect(p);
  p->errorCode = number;
  return kStepError;
}

}  // namespace

extern "C" {

AGSyncProcessor *AGSyncProcessorInit(AGSyncProcessor *p, const char *serverName, uint16_t serverPort,
                                     void *sendDataContext, AGSyncSendDataFunc sendDataFunc,
                                     const char *httpProxy, uint16_t httpProxyPort, const char *socksProxy,
                                     uint16_t socksProxyPort, AGNet *netContext) {
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(*p));
  p->serverName = Dup(serverName);
  p->serverPort = serverPort;
  if (httpProxy) {
    p->httpProxyHost = Dup(httpProxy);
    p->httpProxyPort = httpProxyPort;
  }
  if (socksProxy) {
    p->socksProxyHost = Dup(socksProxy);
    p->socksProxyPort = socksProxyPort;
  }
  AGSyncProcessorSetSendDataFunc(p, sendDataContext, sendDataFunc);
  p->connectTimeout = AG_SYNC_DEFAULT_TIMEOUT;
  p->writeTimeout = AG_SYNC_DEFAULT_TIMEOUT;
  p->readTimeout = AG_SYNC_DEFAULT_TIMEOUT;
  p->net = netContext;
  SetState(p, AG_SYNC_STATE_IDLE);
  return p;
}

AGSyncProcessor *AGSyncProcessorNew(const char *serverName, uint16_t serverPort, void *sendDataContext,
                                    AGSyncSendDataFunc sendDataFunc, const char *httpProxy,
                                    uint16_t httpProxyPort, const char *socksProxy, uint16_t socksProxyPort,
                                    AGNet *netContext) {
  AGSyncProcessor *p = static_cast<AGSyncProcessor *>(std::malloc(sizeof(AGSyncProcessor)));
  if (!p) return nullptr;
  return AGSyncProcessorInit(p, serverName, serverPort, sendDataContext, sendDataFunc, httpProxy,
                             httpProxyPort, socksProxy, socksProxyPort, netContext);
}

void AGSyncProcessorFinalize(AGSyncProcessor *p) {
  if (!p) return;
  AGSyncProcessorDisconnect(p);
  std::free(p->serverName);
  std::free(p->httpProxyHost);
  std::free(p->socksProxyHost);
  DropBuffer(p);
  std::free(p->readAhead);
  std::memset(p, 0, sizeof(*p));
}

void AGSyncProcessorFree(AGSyncProcessor *p) {
  if (!p) return;
  AGSyncProcessorFinalize(p);
  std::free(p);
}

void AGSyncProcessorSetTimeouts(AGSyncProcessor *p, uint32_t connectTimeout, uint32_t writeTimeout,
                                uint32_t readTimeout) {
  if (!p) return;
  if (connectTimeout) p->connectTimeout = connectTimeout;
  if (writeTimeout) p->writeTimeout = writeTimeout;
  if (readTimeout) p->readTimeout = readTimeout;
}

int32_t AGSyncProcessorNetSend(void *, AGNet *net, AGSocket *socket, const uint8_t *data, int32_t length,
                               AGBool block) {
  if (!net || !net->sendFunc) return AG_NET_ERROR;
  return net->sendFunc(net, socket, data, length, block);
}

void AGSyncProcessorSetSendDataFunc(AGSyncProcessor *p, void *sendDataContext, AGSyncSendDataFunc func) {
  if (!p) return;
  p->sendDataContext = sendDataContext;
  p->sendDataFunc = func ? func : AGSyncProcessorNetSend;
}

void AGSyncProcessorConnect(AGSyncProcessor *p) {
  if (!p) return;
  Reset(p);
  p->readAheadStart = p->readAheadEnd = 0;
  p->httpStatus = 0;
  SetState(p, AG_SYNC_STATE_OPEN);
}

void AGSyncProcessorSendBuffer(AGSyncProcessor *p, const uint8_t *data, uint32_t length) {
  if (!p) return;
  Reset(p);
  /* A receive buffer left from an earlier job (the 401 retry reads a
  ** header before the request is sent again) is ours to release. */
  DropBuffer(p);
  p->buffer = const_cast<uint8_t *>(data);
  p->capacity = data ? length : 0;
  p->offset = 0;
  p->got = 0;
  SetState(p, AG_SYNC_STATE_SENDING);
}

void AGSyncProcessorGetHeader(AGSyncProcessor *p) {
  if (p) SetState(p, AG_SYNC_STATE_HEADER_START);
}

void AGSyncProcessorGetMagic(AGSyncProcessor *p) {
  if (!p) return;
  Reset(p);
  if (!Room(p, 4)) {
    Fail(p, kErrUnknown);
    return;
  }
  SetState(p, AG_SYNC_STATE_MAGIC);
}

void AGSyncProcessorGetNextCommand(AGSyncProcessor *p) {
  if (!p) return;
  Reset(p);
  if (!Room(p, 1)) {
    Fail(p, kErrUnknown);
    return;
  }
  SetState(p, AG_SYNC_STATE_COMMAND_CODE);
}

uint8_t *AGSyncProcessorGetCommandBuffer(AGSyncProcessor *p) { return p ? p->buffer : nullptr; }

void AGSyncProcessorDisconnect(AGSyncProcessor *p) {
  if (!p) return;
  FreeSocket(p);
  Reset(p);
  p->readAheadStart = p->readAheadEnd = 0;  // the rest of that connection's bytes
}

int32_t AGSyncProcessorProcess(AGSyncProcessor *p) {
  if (!p) return kStepError;
  if (p->deadline && p->lastStepEnd) {
    uint32_t now = Now();
    if (now > static_cast<uint32_t>(p->lastStepEnd)) p->deadline += now - static_cast<uint32_t>(p->lastStepEnd);
  }
  int32_t result;
  switch (p->state) {
    case AG_SYNC_STATE_IDLE:
      result = kStepDone;
      break;
    case AG_SYNC_STATE_OPEN:
      result = StepOpen(p);
      break;
    case AG_SYNC_STATE_CONNECTING:
      result = StepConnect(p);
      break;
    case AG_SYNC_STATE_HEADER_START:
      result = StepHeaderStart(p);
      break;
    case AG_SYNC_STATE_HEADER_LINES:
      result = StepHeaderLine(p);
      if (p->state == AG_SYNC_STATE_FAILED && p->errorCode == kErrAuth && CanRetryAuth(p)) {
        p->locationConfig->useAuthorizationHeader = TRUE;
        AGSyncProcessorDisconnect(p);
        p->httpStatus = 0;
        SetState(p, AG_SYNC_STATE_OPEN);
        result = kStepRestart;
      }
      break;
    case AG_SYNC_STATE_MAGIC:
      result = StepMagic(p);
      break;
    case AG_SYNC_STATE_COMMAND_CODE:
      result = StepCommandCode(p);
      break;
    case AG_SYNC_STATE_COMMAND_LENGTH:
      result = StepCommandLength(p);
      break;
    case AG_SYNC_STATE_COMMAND_BODY:
      result = StepCommandBody(p);
      break;
    case AG_SYNC_STATE_SENDING:
      result = StepSend(p);
      break;
    case AG_SYNC_STATE_FAILED:
      result = StepFailed(p);
      break;
    default:
      result = Fail(p, kErrUnknown);
      break;
  }
  p->lastStepEnd = p->deadline ? static_cast<int32_t>(Now()) : 0;
  return result;
}

/* ---- HTTP request header ---- */

char *AGSyncCreateRequestHeader(const AGLocationConfig *lc, const char *hostname, int32_t port,
                                const char *serverUri, int32_t contentLength) {
  if (!hostname) hostname = "";
  bool viaProxy = lc && lc->useHttpProxy && lc->httpProxyHost && lc->httpProxyPort != 0;
  char *target;
  if (viaProxy) {
    const char *uri = serverUri ? serverUri : "/sync";
    size_t n = std::strlen(hostname) + std::strlen(uri) + 32;
    target = static_cast<char *>(std::malloc(n));
    if (!target) return nullptr;
    std::snprintf(target, n, "http://%s:%d%s", hostname, static_cast<int>(port), uri);
  } else {
    target = Dup(serverUri ? serverUri : "/sync");
    if (!target) return nullptr;
  }
  char *credentials = nullptr;
  /* A proxy password still sealed (its key is not at hand) is none. */
  if (viaProxy && lc->useProxyAuthentication && lc->proxyUsername && lc->proxyPassword &&
      !AGProtectIsProtected(lc->proxyPassword)) {
    credentials = AGProxyCreateAuthHeader(lc->proxyUsername, lc->proxyPassword, lc->useAuthorizationHeader);
    if (!credentials) {
      std::free(target);
      return nullptr;
    }
  }
  /* Put together by copying, never through stdio, whose work buffers
  ** could keep a copy of the credentials behind. */
  char lengthText[16];
  std::snprintf(lengthText, sizeof lengthText, "%d", static_cast<int>(contentLength));
  const char *pieces[] = {"POST ", target, " HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible; MAL  0.7)\r\nHost: ",
                          hostname, "\r\nContent-Type: application/x-mal-client-data\r\n",
                          credentials ? credentials : "", "Content-Length: ", lengthText, "\r\n\r\n"};
  size_t needed = 0;
  for (const char *piece : pieces) needed += std::strlen(piece);
  char *header = static_cast<char *>(std::malloc(needed + 1));
  if (header) {
    char *at = header;
    for (const char *piece : pieces) {
      size_t n = std::strlen(piece);
      std::memcpy(at, piece, n);
      at += n;
    }
    *at = 0;
  }
  std::free(target);
  if (credentials) {
    explicit_bzero(credentials, std::strlen(credentials));
    std::free(credentials);
  }
  return header;
}

/* ---- hooks ---- */

void AGSetDiagnosticsEcho(AGDiagnosticsEchoFunc func, void *context) {
  std::lock_guard<std::mutex> hold(g_echoLock);
  g_echoContext = context;
  g_echoFunc.store(func, std::memory_order_release);
}

AGBool AGDiagnosticsEchoEnabled(void) { return g_echoFunc.load(std::memory_order_acquire) ? TRUE : FALSE; }

void AGDiagnosticsEcho(const char *text) {
  if (!text || !g_echoFunc.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_echoLock);
  AGDiagnosticsEchoFunc func = g_echoFunc.load(std::memory_order_relaxed);
  if (func) func(g_echoContext, text);
}

void AGDiagnosticsEchoRequestHeader(const char *header) {
  if (!header || !g_echoFunc.load(std::memory_order_acquire)) return;
  std::string out = MaskCredentials(header);
  std::lock_guard<std::mutex> hold(g_echoLock);
  AGDiagnosticsEchoFunc func = g_echoFunc.load(std::memory_order_relaxed);
  if (func) func(g_echoContext, out.c_str());
}

void AGSyncSetProxyAutoConfigFunc(AGProxyAutoConfigFunc func) { g_pacFunc = func; }

void AGSyncSetClock(AGSyncClockFunc func) { g_clock = func; }

}  // extern "C"
