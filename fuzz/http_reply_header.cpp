/*
** Fuzz target: the sync transport reading what a server (or anything
** answering on its port) sends back - the HTTP reply header line by line,
** then the stream header and commands - through a network table that
** serves the input in pieces. The first input byte chooses the piece
** size, so status lines and compact integers split at every place.
*/
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGSyncProcessor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Feed {
  AGNet net; /* first: the functions get &net */
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t piece;
};

int32_t FeedRecv(AGNet *net, AGSocket *, uint8_t *buffer, int32_t length, AGBool) {
  Feed *f = reinterpret_cast<Feed *>(net);
  if (f->pos >= f->size) return 0; /* the peer closed */
  size_t n = f->size - f->pos;
  if (n > f->piece) n = f->piece;
  if (n > static_cast<size_t>(length)) n = static_cast<size_t>(length);
  std::memcpy(buffer, f->data + f->pos, n);
  f->pos += n;
  return static_cast<int32_t>(n);
}

int32_t FeedConnect(AGNet *, AGSocket *socket, uint32_t, uint16_t, AGBool) {
  socket->socketState = AG_SOCKET_CONNECTED;
  return 0;
}

AGSocket *FeedSocketNew(AGNet *) {
  AGSocket *s = static_cast<AGSocket *>(std::calloc(1, sizeof(AGSocket)));
  if (s) {
    s->socketHandle = -1;
    s->socketState = AG_SOCKET_CREATED;
  }
  return s;
}

int32_t FeedClose(AGNet *, AGSocket *) { return 0; }

int32_t Run(AGSyncProcessor *tp) {
  int32_t rc = 1;
  for (int i = 0; rc == 1 && i < 1000000; i++) rc = AGSyncProcessorProcess(tp);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Feed feed;
  feed.data = data + 1;
  feed.size = size - 1;
  feed.pos = 0;
  feed.piece = (data[0] % 16) + 1;
  AGNetSetIOFuncs(&feed.net, nullptr, FeedConnect, FeedRecv, FeedClose, FeedSocketNew, nullptr, 0);

  /* With proxy credentials on an HTTP proxy a 401 restarts once. */
  AGLocationConfig lc;
  AGLocationConfigInit(&lc);
  lc.useHttpProxy = TRUE;
  lc.useProxyAuthentication = TRUE;
  lc.proxyUsername = strdup("u");
  lc.proxyPassword = strdup("p");

  AGSyncProcessor tp;
  AGSyncProcessorInit(&tp, "127.0.0.1", 80, nullptr, nullptr, "127.0.0.1", 3128, nullptr, 0, &feed.net);
  tp.locationConfig = &lc;
  for (int attempt = 0; attempt < 3; attempt++) {
    AGSyncProcessorConnect(&tp);
    if (Run(&tp) != 0) break;
    AGSyncProcessorGetHeader(&tp);
    int32_t rc = Run(&tp);
    if (rc == STEP_RESTART) continue;
    if (rc != 0) break;
    if (tp.httpStatus != 200) std::abort(); /* only a 200 reply ends the header job */
    AGSyncProcessorGetMagic(&tp);
    if (Run(&tp) != 0) break;
    for (int c = 0; c < 1000; c++) {
      AGSyncProcessorGetNextCommand(&tp);
      if (Run(&tp) != 0) break;
      if (tp.commandCode < 0 || tp.commandCode > 20 || tp.commandLength < 0 || tp.commandLength > 4194304)
        std::abort();
      if (tp.offset > tp.capacity) std::abort();
    }
    break;
  }
  AGSyncProcessorFinalize(&tp);
  AGLocationConfigFinalize(&lc);
  return 0;
}
