/*
** A scripted network table for the network layer and transport tests:
** receives come from a queue of chunks and result codes, connects and
** sends answer from their own queues, and everything sent is recorded.
** Sockets are plain records without an operating system handle.
*/
#ifndef CORVANE_TESTS_NET_FAKE_H
#define CORVANE_TESTS_NET_FAKE_H

#include "mal/AGNet.h"

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

struct FakeNetState {
  struct Chunk {
    int32_t code;     /* 0: deliver data (empty data: peer closed) */
    std::string data;
  };
  std::deque<Chunk> recv;          /* empty queue: would block */
  std::deque<int32_t> connect;     /* empty queue: connected */
  std::deque<int32_t> send;        /* >0: accept at most that many; empty: accept all */
  std::string sent;
  uint32_t lastConnectAddress = 0;
  uint16_t lastConnectPort = 0;
  int recvCalls = 0;
  int connectCalls = 0;
  int closeCalls = 0;
  int freeCalls = 0;
  int socketsCreated = 0;
  bool failSocketNew = false;
  std::function<void()> onWouldBlock; /* called whenever a fake call would block */

  void Data(const std::string &d) { recv.push_back({0, d}); }
  void Code(int32_t c) { recv.push_back({c, {}}); }
  void Closed() { recv.push_back({0, {}}); }
};

struct FakeNet {
  AGNet net; /* must stay first: the functions get &net */
  FakeNetState *state;
};

inline FakeNetState *FakeStateOf(AGNet *net) { return reinterpret_cast<FakeNet *>(net)->state; }

inline void FakeWouldBlock(FakeNetState *s) {
  if (s->onWouldBlock) s->onWouldBlock();
}

inline int32_t FakeRecv(AGNet *net, AGSocket *, uint8_t *buffer, int32_t length, AGBool) {
  FakeNetState *s = FakeStateOf(net);
  s->recvCalls++;
  if (s->recv.empty()) {
    FakeWouldBlock(s);
    return AG_NET_WOULDBLOCK;
  }
  FakeNetState::Chunk &c = s->recv.front();
  if (c.code != 0) {
    int32_t code = c.code;
    s->recv.pop_front();
    if (code == AG_NET_WOULDBLOCK) FakeWouldBlock(s);
    return code;
  }
  if (c.data.empty()) return 0; /* closed stays closed */
  int32_t n = static_cast<int32_t>(c.data.size()) < length ? static_cast<int32_t>(c.data.size()) : length;
  c.data.copy(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
  c.data.erase(0, static_cast<size_t>(n));
  if (c.data.empty()) s->recv.pop_front();
  return n;
}

inline int32_t FakeSend(AGNet *net, AGSocket *, const uint8_t *data, int32_t length, AGBool) {
  FakeNetState *s = FakeStateOf(net);
  int32_t n = length;
  if (!s->send.empty()) {
    int32_t r = s->send.front();
    s->send.pop_front();
    if (r <= 0) {
      if (r == AG_NET_WOULDBLOCK) FakeWouldBlock(s);
      return r;
    }
    if (r < n) n = r;
  }
  s->sent.append(reinterpret_cast<const char *>(data), static_cast<size_t>(n));
  return n;
}

inline int32_t FakeConnect(AGNet *net, AGSocket *socket, uint32_t address, uint16_t port, AGBool) {
  FakeNetState *s = FakeStateOf(net);
  s->connectCalls++;
  s->lastConnectAddress = address;
  s->lastConnectPort = port;
  int32_t r = 0;
  if (!s->connect.empty()) {
    r = s->connect.front();
    s->connect.pop_front();
  }
  if (r == 0) socket->socketState = AG_SOCKET_CONNECTED;
  if (r == AG_NET_WOULDBLOCK) FakeWouldBlock(s);
  return r;
}

inline int32_t FakeClose(AGNet *net, AGSocket *) {
  FakeStateOf(net)->closeCalls++;
  return 0;
}

inline AGSocket *FakeSocketNew(AGNet *net) {
  FakeNetState *s = FakeStateOf(net);
  if (s->failSocketNew) return nullptr;
  AGSocket *socket = static_cast<AGSocket *>(std::calloc(1, sizeof(AGSocket)));
  socket->socketHandle = -1;
  socket->socketState = AG_SOCKET_CREATED;
  s->socketsCreated++;
  return socket;
}

inline void FakeSocketFree(AGNet *net, AGSocket *socket) {
  FakeStateOf(net)->freeCalls++;
  net->closeFunc(net, socket);
  if (socket->socksProgress) {
    std::free(socket->socksProgress->buffer);
    std::free(socket->socksProgress);
  }
  std::free(socket);
}

inline void FakeNetInit(FakeNet *f, FakeNetState *state) {
  f->state = state;
  AGNetSetIOFuncs(&f->net, FakeSend, FakeConnect, FakeRecv, FakeClose, FakeSocketNew, FakeSocketFree, 0);
}

/* A host name the resolver rejects without asking any server: a label of
** more than 63 characters cannot be put into a DNS query. */
inline std::string UnresolvableHost() { return std::string(70, 'x') + ".invalid"; }

#endif /* CORVANE_TESTS_NET_FAKE_H */
