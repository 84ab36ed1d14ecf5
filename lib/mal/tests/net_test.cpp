/*
** Tests of the network layer: the default socket functions on loopback,
** host resolution, line reading, the SOCKS 4 handshake, the proxy
** credentials header, the exclusion list and the reading of proxy
** auto-configuration answers.
*/
#include "mal/AGArray.h"
#include "mal/AGCollection.h"
#include "mal/AGNet.h"
#include "mal/AGProxy.h"

#include "net_fake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* ---- table set-up ---- */

int g_replacementCloses = 0;
int32_t CountingClose(AGNet *net, AGSocket *socket) {
  g_replacementCloses++;
  return AGNetSocketClose(net, socket);
}

TEST(NetTable, InitFillsDefaultsAndCloseClearsThem) {
  AGNet net;
  std::memset(&net, 0xAB, sizeof(net));
  ASSERT_EQ(AGNetInit(&net), 0);
  EXPECT_EQ(net.sendFunc, &AGNetSend);
  EXPECT_EQ(net.connectFunc, &AGNetConnect);
  EXPECT_EQ(net.recvFunc, &AGNetRead);
  EXPECT_EQ(net.closeFunc, &AGNetSocketClose);
  EXPECT_EQ(net.socketNewFunc, &AGNetSocketNew);
  EXPECT_EQ(net.socketFreeFunc, &AGNetSocketFree);
  EXPECT_EQ(net.userValue, 0);
  /* Already started: a second call only fills the table. */
  AGNet second;
  std::memset(&second, 0, sizeof(second));
  EXPECT_EQ(AGNetInit(&second), 0);
  EXPECT_EQ(second.recvFunc, &AGNetRead);
  EXPECT_EQ(AGNetClose(&net), 0);
  EXPECT_EQ(net.sendFunc, nullptr);
  EXPECT_EQ(net.socketFreeFunc, nullptr);
  EXPECT_EQ(AGNetInit(nullptr), -1);
}

TEST(NetTable, ReplacementCloseIsUsedByDefaultFree) {
  AGNet net;
  AGNetSetIOFuncs(&net, nullptr, nullptr, nullptr, CountingClose, nullptr, nullptr, 42);
  EXPECT_EQ(net.socketFreeFunc, &AGNetSocketFree);
  EXPECT_EQ(net.sendFunc, &AGNetSend);
  EXPECT_EQ(net.userValue, 42);
  AGSocket *socket = net.socketNewFunc(&net);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->socketState, AG_SOCKET_CREATED);
  EXPECT_GE(socket->socketHandle, 0);
  g_replacementCloses = 0;
  net.socketFreeFunc(&net, socket);
  EXPECT_EQ(g_replacementCloses, 1);
}

/* ---- resolution ---- */

TEST(NetHostAddr, ConvertsDottedDecimalAndRejectsAbsentNames) {
  EXPECT_EQ(AGNetGetHostAddr(nullptr, nullptr), 0u);
  EXPECT_EQ(AGNetGetHostAddr(nullptr, "192.168.0.1"), inet_addr("192.168.0.1"));
  EXPECT_EQ(AGNetGetHostAddr(nullptr, "127.0.0.1"), htonl(INADDR_LOOPBACK));
  /* Digits and dots that are no address, the empty name included. */
  EXPECT_EQ(AGNetGetHostAddr(nullptr, "300.1.2.3"), 0xFFFFFFFFu);
  EXPECT_EQ(AGNetGetHostAddr(nullptr, ""), 0xFFFFFFFFu);
  EXPECT_EQ(AGNetGetHostAddr(nullptr, "localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(AGNetGetHostAddr(nullptr, UnresolvableHost().c_str()), 0u);
}

/* ---- line reading ---- */

class NetGetsTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeNetInit(&fake, &state); socket.socketState = AG_SOCKET_CONNECTED; }
  FakeNetState state;
  FakeNet fake;
  AGSocket socket{};
  uint8_t buf[64] = {};
  int32_t count = -1;
};

TEST_F(NetGetsTest, LongLineIsCutAtSizeMinusOneAndContinues) {
  state.Data("HTTP/1.0 200 OK\nX");
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 10, &count, FALSE), 9);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "HTTP/1.0 ");
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 10, &count, FALSE), 7);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "200 OK\n");
  /* Exactly one byte per receive: the byte after the line stays unread. */
  EXPECT_EQ(state.recv.front().data, "X");
}

TEST_F(NetGetsTest, WouldBlockReportsThePartialCount) {
  state.Data("abc");
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 64, &count, FALSE), AG_NET_WOULDBLOCK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  state.Data("d\r\n");
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf + 3, 61, &count, FALSE), 3);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "abcd\r\n");
}

TEST_F(NetGetsTest, PeerCloseErrorsAndTinySizes) {
  state.Data("ab");
  state.Closed();
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 64, &count, FALSE), 2);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "ab");
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 64, &count, FALSE), 0);

  state.recv.clear();
  state.Code(AG_NET_ERROR);
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 64, &count, FALSE), AG_NET_ERROR);
  EXPECT_EQ(socket.socketState, AG_SOCKET_CLOSED);

  /* Size 1 reads one byte and writes no terminator; size 0 reads nothing. */
  state.recv.clear();
  state.Data("QR");
  buf[1] = 0x7F;
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 1, &count, FALSE), 1);
  EXPECT_EQ(buf[0], 'Q');
  EXPECT_EQ(buf[1], 0x7F);
  int calls = state.recvCalls;
  EXPECT_EQ(AGNetGets(&fake.net, &socket, buf, 0, &count, FALSE), 0);
  EXPECT_EQ(state.recvCalls, calls);
}

/* ---- SOCKS 4 ---- */

TEST(Socks, RequestByteLayout) {
  int32_t length = 0;
  uint8_t *req = AGSocksBufCreate(inet_addr("192.168.0.1"), 80, &length);
  ASSERT_NE(req, nullptr);
  const uint8_t expected[] = {0x04, 0x01, 0x00, 0x50, 0xC0, 0xA8, 0x00, 0x01,
                              'A',  'G',  'U',  's',  'e',  'r',  0x00};
  ASSERT_EQ(length, 15);
  EXPECT_EQ(std::memcmp(req, expected, sizeof(expected)), 0);
  std::free(req);
}

TEST(Socks, ReplyStatusDecidesTheHandshake) {
  struct Case {
    uint8_t status;
    int32_t result;
  } cases[] = {{90, 0}, {91, AG_NET_SOCKS_REFUSED}, {92, AG_NET_SOCKS_REFUSED},
               {93, AG_NET_SOCKS_REFUSED}, {0, AG_NET_SOCKS_REFUSED}};
  for (const Case &c : cases) {
    uint8_t reply[8] = {0, c.status, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(AGSocksGetResponse(reply), c.result) << int(c.status);
  }
}

class SocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNetInit(&fake, &state);
    socket = fake.net.socketNewFunc(&fake.net);
  }
  void TearDown() override { fake.net.socketFreeFunc(&fake.net, socket); }
  int32_t Step() { return AGSocksConnect(&fake.net, socket, inet_addr("127.0.0.1"), 1080, "10.1.2.3", 8080, FALSE); }
  /* Runs the handshake until it stops answering "call again". */
  int32_t Run(int maxSteps = 50) {
    int32_t rc = AG_NET_WOULDBLOCK;
    for (int i = 0; i < maxSteps && rc == AG_NET_WOULDBLOCK; i++) rc = Step();
    return rc;
  }
  static std::string Reply(uint8_t status) { return std::string("\x00", 1) + char(status) + std::string(6, '\0'); }
  FakeNetState state;
  FakeNet fake;
  AGSocket *socket = nullptr;
};

TEST_F(SocksTest, ReplyInTwoPiecesCompletesOnlyAfterTheSecond) {
  std::string reply = Reply(90);
  state.Data(reply.substr(0, 5));
  EXPECT_EQ(Run(), AG_NET_WOULDBLOCK);  // stops at the missing three bytes
  ASSERT_NE(socket->socksProgress, nullptr);
  EXPECT_EQ(socket->socksProgress->bytesReceived, 5);
  state.Data(reply.substr(5));
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(socket->socksProgress, nullptr);
  EXPECT_EQ(socket->socketState, AG_SOCKET_CONNECTED);
  EXPECT_EQ(state.lastConnectAddress, inet_addr("127.0.0.1"));
  EXPECT_EQ(state.lastConnectPort, 1080);
  const char expected[] = "\x04\x01\x1f\x90\x0a\x01\x02\x03" "AGUser";
  EXPECT_EQ(state.sent, std::string(expected, sizeof(expected)));
}

TEST_F(SocksTest, PartialSendOfTheRequestContinues) {
  state.send = {4, AG_NET_WOULDBLOCK, 6, 100};
  state.Data(Reply(90));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(state.sent.size(), 15u);
}

TEST_F(SocksTest, RefusedRequestFailsAndIsNotConnected) {
  for (uint8_t status : {91, 92, 93}) {
    fake.net.socketFreeFunc(&fake.net, socket);
    socket = fake.net.socketNewFunc(&fake.net);
    state.recv.clear();
    state.Data(Reply(status));
    EXPECT_EQ(Run(), AG_NET_SOCKS_REFUSED) << int(status);
    EXPECT_NE(socket->socketState, AG_SOCKET_CONNECTED);
    EXPECT_EQ(socket->socksProgress, nullptr);
  }
}

TEST_F(SocksTest, FailuresOfEachPhase) {
  state.connect = {AG_NET_WOULDBLOCK, AG_NET_CONNECT_FAILED};
  EXPECT_EQ(Step(), AG_NET_WOULDBLOCK);
  EXPECT_EQ(Step(), AG_NET_SOCKS_ERROR_CONNECT);

  /* Destination that cannot be resolved. */
  fake.net.socketFreeFunc(&fake.net, socket);
  socket = fake.net.socketNewFunc(&fake.net);
  std::string bad = UnresolvableHost();
  EXPECT_EQ(AGSocksConnect(&fake.net, socket, inet_addr("127.0.0.1"), 1080, bad.c_str(), 80, FALSE),
            AG_NET_SOCKS_ERROR_HOST);
  /* Connected, but no handshake in course. */
  EXPECT_EQ(Step(), AG_NET_SOCKS_ERROR);

  /* Send failure releases the handshake. */
  fake.net.socketFreeFunc(&fake.net, socket);
  socket = fake.net.socketNewFunc(&fake.net);
  state.send = {AG_NET_ERROR};
  EXPECT_EQ(Run(), AG_NET_SOCKS_ERROR);
  EXPECT_EQ(socket->socksProgress, nullptr);

  /* The proxy hangs up before its reply is complete. */
  fake.net.socketFreeFunc(&fake.net, socket);
  socket = fake.net.socketNewFunc(&fake.net);
  state.Data(Reply(90).substr(0, 3));
  state.Closed();
  EXPECT_EQ(Run(), AG_NET_SOCKS_ERROR);
  EXPECT_EQ(socket->socksProgress, nullptr);
}

/* ---- default functions on loopback ---- */

/* Listens on 127.0.0.1 on the first free port of this suite's range. */
int ListenLoopback(uint16_t *port) {
  for (uint16_t p = 21800; p < 21990; p++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 4) == 0) {
      *port = p;
      return fd;
    }
    close(fd);
  }
  return -1;
}

TEST(NetDefault, ConnectSendReceiveAndPeerClose) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  AGNet net;
  AGNetInit(&net);
  AGSocket *socket = net.socketNewFunc(&net);
  ASSERT_NE(socket, nullptr);
  int32_t rc = AG_NET_WOULDBLOCK;
  for (int i = 0; i < 200 && rc == AG_NET_WOULDBLOCK; i++) {
    rc = net.connectFunc(&net, socket, htonl(INADDR_LOOPBACK), port, FALSE);
    if (rc == AG_NET_WOULDBLOCK) usleep(1000);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(socket->socketState, AG_SOCKET_CONNECTED);
  EXPECT_EQ(socket->socketAddress.sin_port, htons(port));
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  uint8_t buf[16];
  EXPECT_EQ(net.recvFunc(&net, socket, buf, sizeof(buf), FALSE), AG_NET_WOULDBLOCK);
  const uint8_t hello[] = "hello";
  EXPECT_EQ(net.sendFunc(&net, socket, hello, 5, TRUE), 5);
  char got[8] = {};
  pollfd p{peer, POLLIN, 0};
  poll(&p, 1, 2000);
  EXPECT_EQ(recv(peer, got, 5, 0), 5);
  EXPECT_STREQ(got, "hello");

  /* A blocking receive fills the buffer, or stops when the peer closes. */
  ASSERT_EQ(::send(peer, "0123456789ab", 12, 0), 12);
  EXPECT_EQ(net.recvFunc(&net, socket, buf, 8, TRUE), 8);
  close(peer);
  EXPECT_EQ(net.recvFunc(&net, socket, buf, 8, TRUE), 4);
  EXPECT_EQ(std::memcmp(buf, "89ab", 4), 0);
  EXPECT_EQ(net.recvFunc(&net, socket, buf, 8, FALSE), 0);

  net.socketFreeFunc(&net, socket);
  close(listener);
  AGNetClose(&net);
}

TEST(NetDefault, RefusedConnectClosesTheSocket) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  close(listener); /* nothing listens there now */
  AGNet net;
  AGNetInit(&net);
  AGSocket *socket = net.socketNewFunc(&net);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(net.connectFunc(&net, socket, htonl(INADDR_LOOPBACK), port, TRUE), AG_NET_CONNECT_FAILED);
  EXPECT_EQ(socket->socketState, AG_SOCKET_CLOSED);
  EXPECT_EQ(socket->socketHandle, -1);
  uint8_t b = 0;
  EXPECT_EQ(net.sendFunc(&net, socket, &b, 1, FALSE), AG_NET_ERROR);
  net.socketFreeFunc(&net, socket);
  AGNetClose(&net);
}

/* ---- proxy helpers ---- */

TEST(ProxyAuth, HeaderLineForEitherHeaderName) {
  char *line = AGProxyCreateAuthHeader("Aladdin", "open sesame", FALSE);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "Proxy-authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  std::free(line);
  line = AGProxyCreateAuthHeader("Aladdin", "open sesame", TRUE);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  std::free(line);
  line = AGProxyCreateAuthHeader("u", "", FALSE);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "Proxy-authorization: Basic dTo=\r\n");
  std::free(line);
}

TEST(ProxyExclusion, SuffixRules) {
  AGArray *list = AGArrayNew(AG_ELEMENTS_OWNED_STRINGS, 0);
  for (const char *e : {".corvane.com", "example.org", "", "LOCAL"}) AGArrayAppend(list, strdup(e));
  struct Case {
    const char *host;
    int32_t excluded;
  } cases[] = {
      {"www.corvane.com", 1},  {"corvane.com", 0},     /* dot: only below the domain */
      {"example.org", 1},      {"www.example.org", 1}, {"badexample.org", 1}, /* no dot boundary */
      {"example.org.net", 0},  {"host.local", 0},      /* case-sensitive */
      {"HOST.LOCAL", 1},       {"org", 0},             /* exclusion longer than the host */
      {"", 0},                 {nullptr, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(AGProxyCheckExclusionArray(list, c.host), c.excluded) << (c.host ? c.host : "(null)");
  AGArrayFree(list);
  EXPECT_EQ(AGProxyCheckExclusionArray(nullptr, "www.corvane.com"), 0);
  AGArray *empty = AGArrayNew(AG_ELEMENTS_OWNED_STRINGS, 0);
  EXPECT_EQ(AGProxyCheckExclusionArray(empty, "www.corvane.com"), 0);
  AGArrayFree(empty);
}

TEST(ProxyAutoConfigAnswer, ReadsTheFirstUsableEntry) {
  struct Case {
    const char *answer;
    int32_t kind;
    const char *host;
    uint16_t port;
  } cases[] = {
      {"PROXY h:8080;DIRECT", AG_PAC_HTTP, "h", 8080},
      {"PROXY cache.corp:3128; DIRECT", AG_PAC_HTTP, "cache.corp", 3128},
      {"DIRECT", AG_PAC_NONE, nullptr, 0},
      {"", AG_PAC_NONE, nullptr, 0},
      {"SOCKS s.corp:1080", AG_PAC_SOCKS, "s.corp", 1080},
      {"SOCKS s:1080; PROXY p:80", AG_PAC_HTTP, "p", 80}, /* PROXY wins */
      {"PROXY nocolon; DIRECT", AG_PAC_NONE, nullptr, 0},
      {"PROXY nocolon; PROXY ok:81", AG_PAC_HTTP, "ok", 81},
      {"PROXY nocolon; SOCKS s:1081", AG_PAC_SOCKS, "s", 1081},
      {"PROXY :80", AG_PAC_NONE, nullptr, 0},
      {"PROXY h:", AG_PAC_NONE, nullptr, 0},
      {"PROXY h:0", AG_PAC_NONE, nullptr, 0},
      {"PROXY h:70000", AG_PAC_NONE, nullptr, 0},
      {"PROXY h:8080x", AG_PAC_HTTP, "h", 8080},
      {"PROXY", AG_PAC_NONE, nullptr, 0},
      {"PROXY ", AG_PAC_NONE, nullptr, 0},
  };
  for (const Case &c : cases) {
    char *host = nullptr;
    uint16_t port = 0;
    EXPECT_EQ(AGProxyParseAutoConfigAnswer(c.answer, &host, &port), c.kind) << c.answer;
    if (c.host) {
      EXPECT_STREQ(host, c.host) << c.answer;
      EXPECT_EQ(port, c.port) << c.answer;
    } else {
      EXPECT_EQ(host, nullptr) << c.answer;
    }
    std::free(host);
  }
  char *host = nullptr;
  uint16_t port = 0;
  EXPECT_EQ(AGProxyParseAutoConfigAnswer(nullptr, &host, &port), AG_PAC_NONE);
}

}  // namespace
