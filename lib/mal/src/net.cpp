/*
** Default network functions: non-blocking IPv4 TCP sockets behind the
** AGNet table, the process-wide start-up flag, host name resolution and
** the one-byte-at-a-time line reader used for HTTP header lines.
**
** Sockets are non-blocking from the first connect. A call with the block
** flag set waits for readiness in 30 ms polls; without it every call that
** would block answers AG_NET_WOULDBLOCK at once, and the transport does its
** own short wait.
*/
#include "mal/AGNet.h"

#include "net_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Supplies the function table through which a connection is made, used and released, with POSIX
// sockets as the defaults. AGNetInit fills the table and AGNetSetIOFuncs can replace its entries.
// AGNetConnect moves a socket from created through connecting to connected, and without the block
// flag it is called again for as long as it answers AG_NET_WOULDBLOCK. A failed connect or a hard
// transfer error marks the socket closed. AGNetGets reads through the table's receive entry, so it
// also works over replaced functions.
constexpr int kBlockingPollMs = 30;

/* The system's error mapping: "in progress" and "would block" mean call
** again, "already connected" is its own code, everything else is -5. */
int32_t MapError(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, because equal case labels would not compile.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
      return AG_NET_WOULDBLOCK;
    case EISCONN:
      return AG_NET_ISCONN;
    default:
      return AG_NET_ERROR;
  }
}

// The outcome of the poll is dropped on purpose: the caller repeats its send or recv, and that
// call shows whether the socket is ready, still blocked or failed.
void WaitFor(int fd, short events, int ms) {
  struct pollfd p = {fd, events, 0};
  while (poll(&p, 1, ms) < 0 && errno == EINTR) {
  }
}

void FillDefaults(AGNet *net) {
  net->sendFunc = AGNetSend;
  net->connectFunc = AGNetConnect;
  net->recvFunc = AGNetRead;
  net->closeFunc = AGNetSocketClose;
  net->socketNewFunc = AGNetSocketNew;
  net->socketFreeFunc = AGNetSocketFree;
  net->userValue = 0;
}

// Setting the handle to -1 keeps a later close from hitting a descriptor number the system may
// have given out again. The closed state makes further AGNetConnect calls fail at once.
void FailConnect(AGSocket *socket) {
  if (socket->socketHandle != -1) close(socket->socketHandle);
  socket->socketHandle = -1;
  socket->socketState = AG_SOCKET_CLOSED;
}

}  // namespace

extern "C" {

int32_t AGNetInit(AGNet *net) {
  if (!net) return -1;
  /* POSIX sockets need no library start-up; SIGPIPE is avoided per call
  ** with MSG_NOSIGNAL, so starting cannot fail here. */
  std::memset(net, 0, sizeof(*net));
  FillDefaults(net);
  return 0;
}

int32_t AGNetClose(AGNet *net) {
  // Leaves null function pointers behind, so the table needs AGNetInit or AGNetSetIOFuncs before
  // its entries are called again. Sockets are not touched.
  if (net) std::memset(net, 0, sizeof(*net));
  return 0;
}

void AGNetSetIOFuncs(AGNet *net, AGNetSendFunc sendFunc, AGNetConnectFunc connectFunc,
                     AGNetRecvFunc recvFunc, AGNetCloseFunc closeFunc,
                     AGNetSocketNewFunc socketNewFunc, AGNetSocketFreeFunc socketFreeFunc,
                     int32_t userValue) {
  if (!net) return;
  // A null argument selects the built-in function, so passing null for all six restores the
  // defaults.
  net->sendFunc = sendFunc ? sendFunc : AGNetSend;
  net->connectFunc = connectFunc ? connectFunc : AGNetConnect;
  net->recvFunc = recvFunc ? recvFunc : AGNetRead;
  net->closeFunc = closeFunc ? closeFunc : AGNetSocketClose;
  net->socketNewFunc = socketNewFunc ? socketNewFunc : AGNetSocketNew;
  net->socketFreeFunc = socketFreeFunc ? socketFreeFunc : AGNetSocketFree;
  net->userValue = userValue;
}

AGSocket *AGNetSocketNew(AGNet *) {
  // Zeroed memory leaves socksProgress null, which AGNetSocketFree relies on when no handshake was
  // begun.
  AGSocket *socket = static_cast<AGSocket *>(std::calloc(1, sizeof(AGSocket)));
  if (!socket) return nullptr;
  socket->socketHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket->socketHandle < 0) {
    std::free(socket);
    return nullptr;
  }
  socket->socketState = AG_SOCKET_CREATED;
  return socket;
}

int32_t AGNetSocketClose(AGNet *, AGSocket *socket) {
  if (socket && socket->socketHandle != -1) {
    close(socket->socketHandle);
    socket->socketHandle = -1;
  }
  return 0;
}

void AGNetSocketFree(AGNet *net, AGSocket *socket) {
  if (!socket) return;
  // Closing goes through the table so that a replaced close function sees the socket before its
  // memory is freed. A table cleared by AGNetClose falls back to the default.
  if (net && net->closeFunc)
    net->closeFunc(net, socket);
  else
    AGNetSocketClose(net, socket);
  /* A handshake abandoned half-way still owns its request buffer. */
  if (socket->socksProgress) {
    std::free(socket->socksProgress->buffer);
    std::free(socket->socksProgress);
  }
  std::free(socket);
}

int32_t AGNetConnect(AGNet *, AGSocket *socket, uint32_t address, uint16_t port, AGBool block) {
  if (!socket) return AG_NET_ERROR;
  if (socket->socketState == AG_SOCKET_CONNECTED) return 0;
  if (socket->socketState == AG_SOCKET_CLOSED || socket->socketHandle == -1)
    return AG_NET_CONNECT_FAILED;

  // Only the first call uses address and port, the address in network byte order and the port in
  // host order. Later calls go straight to the poll below.
  if (socket->socketState == AG_SOCKET_CREATED) {
    std::memset(&socket->socketAddress, 0, sizeof(socket->socketAddress));
    socket->socketAddress.sin_family = AF_INET;
    socket->socketAddress.sin_port = htons(port);
    socket->socketAddress.sin_addr.s_addr = address;
    int flags = fcntl(socket->socketHandle, F_GETFL, 0);
    if (flags < 0 || fcntl(socket->socketHandle, F_SETFL, flags | O_NONBLOCK) < 0) {
      FailConnect(socket);
      return AG_NET_CONNECT_FAILED;
    }
    socket->socketState = AG_SOCKET_CONNECTING;
    int rc;
    // After an interrupted connect the attempt goes on in the kernel, so the repeat may report
    // EALREADY or EISCONN, and both are handled below.
    do {
      rc = ::connect(socket->socketHandle, reinterpret_cast<struct sockaddr *>(&socket->socketAddress),
                     sizeof(socket->socketAddress));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 || errno == EISCONN) {
      socket->socketState = AG_SOCKET_CONNECTED;
      return 0;
    }
    if (MapError(errno) != AG_NET_WOULDBLOCK) {
      FailConnect(socket);
      return AG_NET_CONNECT_FAILED;
    }
  }

  /* Connect in progress: the outcome shows as writability and SO_ERROR,
  ** which is the POSIX way of asking "has it finished". */
  for (;;) {
    struct pollfd p = {socket->socketHandle, POLLOUT, 0};
    // Without the block flag this is a single look with no wait. With it, the loop has no overall
    // time limit.
    int n = poll(&p, 1, block ? kBlockingPollMs : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (!block) return AG_NET_WOULDBLOCK;
      continue;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (n < 0 || getsockopt(socket->socketHandle, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0 || err == EISCONN) {
      socket->socketState = AG_SOCKET_CONNECTED;
      return 0;
    }
    FailConnect(socket);
    return AG_NET_CONNECT_FAILED;
  }
}

// With the block flag the result is the full length or an error code, and an error hides how much
// was already sent. Without it, the first successful send ends the call, so the caller has to send
// the rest itself.
int32_t AGNetSend(AGNet *, AGSocket *socket, const uint8_t *data, int32_t length, AGBool block) {
  if (!socket || socket->socketHandle == -1 || (!data && length > 0)) return AG_NET_ERROR;
  int32_t total = 0;
  while (total < length) {
    ssize_t n = ::send(socket->socketHandle, data + total, static_cast<size_t>(length - total),
                       MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<int32_t>(n);
      if (!block) return total;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int32_t code = n < 0 ? MapError(errno) : AG_NET_WOULDBLOCK;
    if (code == AG_NET_WOULDBLOCK) {
      if (!block) return AG_NET_WOULDBLOCK;
      WaitFor(socket->socketHandle, POLLOUT, kBlockingPollMs);
      continue;
    }
    socket->socketState = AG_SOCKET_CLOSED;
    return code;
  }
  return total;
}

int32_t AGNetRead(AGNet *, AGSocket *socket, uint8_t *buffer, int32_t length, AGBool block) {
  if (!socket || socket->socketHandle == -1 || (!buffer && length > 0)) return AG_NET_ERROR;
  int32_t total = 0;
  while (total < length) {
    ssize_t n = ::recv(socket->socketHandle, buffer + total, static_cast<size_t>(length - total), 0);
    if (n > 0) {
      total += static_cast<int32_t>(n);
      if (!block) return total;
      continue;
    }
    // End of stream: a blocking read returns what it has, so a count below length means the peer
    // stopped sending. The socket state stays as it was.
    if (n == 0) return total;
    if (errno == EINTR) continue;
    int32_t code = MapError(errno);
    if (code == AG_NET_WOULDBLOCK) {
      if (!block) return AG_NET_WOULDBLOCK;
      WaitFor(socket->socketHandle, POLLIN, kBlockingPollMs);
      continue;
    }
    socket->socketState = AG_SOCKET_CLOSED;
    return code;
  }
  return total;
}

// Returns the address in network byte order, 0 when a name is null or does not resolve, and
// 0xFFFFFFFF when a purely numeric text such as "1.2.3.4.5" is malformed.
uint32_t AGNetGetHostAddr(AGNet *, const char *name) {
  if (!name) return 0;
  if (std::strspn(name, "0123456789.") == std::strlen(name)) {
    struct in_addr a;
    if (inet_aton(name, &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t addr = 0;
  for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      addr = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return addr;
}

int32_t AGNetGets(AGNet *net, AGSocket *socket, uint8_t *buffer, int32_t size, int32_t *count,
                  AGBool block) {
  int32_t dummy = 0;
  if (!count) count = &dummy;
  *count = 0;
  // Keeps one byte for the terminating NUL: size 10 stores at most 9 bytes. Size 1 stores one byte
  // and no NUL.
  int32_t limit = size > 1 ? size - 1 : size;
  if (limit <= 0 || !buffer || !net || !net->recvFunc) return 0;
  int32_t stored = 0;
  for (;;) {
    uint8_t byte = 0;
    // Reading single bytes leaves everything after the line feed on the socket for the next
    // reader.
    int32_t rc = net->recvFunc(net, socket, &byte, 1, block);
    // On AG_NET_WOULDBLOCK the partial line stays in the buffer and count gives its length. A new
    // call stores from the start of the buffer it is given, so continuing the line means passing
    // the position after those bytes.
    if (rc <= 0) return AGNetLineStopped(rc, buffer, stored, count, socket);
    buffer[stored++] = byte;
    if (stored == limit || byte == '\n') return AGNetLineDone(buffer, stored, limit, count);
  }
}

}  // extern "C"
