/*
** SOCKS version 4 CONNECT handshake over the AGNet table, one step per
** call so that the transport can keep its user interface alive. The
** request and then the 8-byte reply live in the socket's progress record
** until the handshake ends either way.
*/
#include "mal/AGNet.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kSocksVersion = 4;
constexpr uint8_t kSocksConnect = 1;
constexpr uint8_t kSocksGranted = 90;
const char kSocksUser[] = "AGUser";

void ReleaseProgress(AGSocket *socket) {
  if (!socket->socksProgress) return;
  std::free(socket->socksProgress->buffer);
  std::free(socket->socksProgress);
  socket->socksProgress = nullptr;
}

}  // namespace

extern "C" {

uint8_t *AGSocksBufCreate(uint32_t destAddress, uint16_t destPort, int32_t *length) {
  uint8_t *buf = static_cast<uint8_t *>(std::malloc(AG_SOCKS_REQUEST_LENGTH));
  if (!buf) return nullptr;
  buf[0] = kSocksVersion;
  buf[1] = kSocksConnect;
  buf[2] = static_cast<uint8_t>(destPort >> 8);
  buf[3] = static_cast<uint8_t>(destPort & 0xFF);
  std::memcpy(buf + 4, &destAddress, 4); /* already in network order */
  std::memcpy(buf + 8, kSocksUser, sizeof(kSocksUser));  /* the NUL included */
  if (length) *length = AG_SOCKS_REQUEST_LENGTH;
  return buf;
}

int32_t AGSocksGetResponse(const uint8_t *reply) {
  if (!reply) return AG_NET_SOCKS_ERROR;
  /* 91 (rejected) and 92/93 (identification failed) - or anything that is
  ** not a grant - leave the socket talking to the proxy, not to the
  ** destination. */
  return reply[1] == kSocksGranted ? 0 : AG_NET_SOCKS_REFUSED;
}

int32_t AGSocksConnect(AGNet *net, AGSocket *socket, uint32_t socksAddress, uint16_t socksPort,
                       const char *destHost, uint16_t destPort, AGBool block) {
  if (!net || !socket) return AG_NET_SOCKS_ERROR;
  AGSocksProgress *progress = socket->socksProgress;

  if (!progress) {
    if (socket->socketState == AG_SOCKET_CONNECTED) return AG_NET_SOCKS_ERROR;
    int32_t rc = net->connectFunc(net, socket, socksAddress, socksPort, block);
    if (rc == AG_NET_WOULDBLOCK) return AG_NET_WOULDBLOCK;
    if (rc < 0) return AG_NET_SOCKS_ERROR_CONNECT;
    socket->socketState = AG_SOCKET_CONNECTED;
    uint32_t destAddress = AGNetGetHostAddr(net, destHost);
    if (destAddress == 0) return AG_NET_SOCKS_ERROR_HOST;
    int32_t length = 0;
    uint8_t *request = AGSocksBufCreate(destAddress, destPort, &length);
    if (!request) return AG_NET_SOCKS_ERROR;
    progress = static_cast<AGSocksProgress *>(std::calloc(1, sizeof(AGSocksProgress)));
    if (!progress) {
      std::free(request);
      return AG_NET_SOCKS_ERROR;
    }
    progress->buffer = request;
    progress->requestLength = length;
    socket->socksProgress = progress;
    return AG_NET_WOULDBLOCK;
  }

  if (progress->bytesSent < progress->requestLength) {
    int32_t rc = net->sendFunc(net, socket, progress->buffer + progress->bytesSent,
                               progress->requestLength - progress->bytesSent, block);
    if (rc == AG_NET_WOULDBLOCK) return AG_NET_WOULDBLOCK;
    if (rc < 0) {
      ReleaseProgress(socket);
      return AG_NET_SOCKS_ERROR;
    }
    progress->bytesSent += rc;
    return AG_NET_WOULDBLOCK;
  }

  if (progress->bytesReceived < AG_SOCKS_REPLY_LENGTH) {
    int32_t rc = net->recvFunc(net, socket, progress->buffer + progress->bytesReceived,
                               AG_SOCKS_REPLY_LENGTH - progress->bytesReceived, block);
    if (rc == AG_NET_WOULDBLOCK) return AG_NET_WOULDBLOCK;
    /* A proxy that hangs up before its reply is complete never will
    ** complete it. */
    if (rc <= 0) {
      ReleaseProgress(socket);
      socket->socketState = AG_SOCKET_CLOSED;
      return AG_NET_SOCKS_ERROR;
    }
    progress->bytesReceived += rc;
    if (progress->bytesReceived < AG_SOCKS_REPLY_LENGTH) return AG_NET_WOULDBLOCK;
  }

  int32_t result = AGSocksGetResponse(progress->buffer);
  ReleaseProgress(socket);
  if (result != 0) socket->socketState = AG_SOCKET_CLOSED;
  return result;
}

}  // extern "C"
