/*
** Tests of the sync transport over a scripted network table and a test
** clock: the reply header and its statuses, the single 401 retry, the
** stream header and command limits, sending, the stall rule in step time,
** the proxy script consultation, connection failures and their numbers,
** and the HTTP request header.
*/
#include "mal/AGLocationConfig.h"
#include "mal/AGSyncProcessor.h"

#include "net_fake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kDone = 0, kContinue = 1, kError = 2;

uint32_t g_now = 1000;
uint32_t TestClock() { return g_now; }

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    AGSyncSetClock(TestClock);
    FakeNetInit(&fake, &state);
    AGSyncProcessorInit(&tp, "127.0.0.1", 8000, nullptr, nullptr, nullptr, 0, nullptr, 0, &fake.net);
  }
  void TearDown() override {
    AGSyncProcessorFinalize(&tp);
    AGSyncSetClock(nullptr);
    AGSyncSetProxyAutoConfigFunc(nullptr);
    AGSetDiagnosticsEcho(nullptr, nullptr);
  }
  /* Steps the current job until it stops answering STEP_CONTINUE. */
  int32_t Run(int maxSteps = 200) {
    int32_t rc = kContinue;
    steps = 0;
    while (rc == kContinue && steps < maxSteps) {
      rc = AGSyncProcessorProcess(&tp);
      steps++;
    }
    return rc;
  }
  void Connected() {
    AGSyncProcessorConnect(&tp);
    ASSERT_EQ(Run(), kDone);
  }
  FakeNetState state;
  FakeNet fake;
  AGSyncProcessor tp;
  int steps = 0;
};

/* ---- reply header ---- */

TEST_F(TransportTest, StatusLineNumbers) {
  struct Case {
    const char *reply;
    int32_t result;
    int32_t error;
    int32_t status;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", kDone, 0, 200},
      {"HTTP/1.1 200 OK\nServer: x\n\n", kDone, 0, 200},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", kError, 5479, 407},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", kError, 5455, 502},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", kError, 5459, 500},
      {"HTTP/1.0 404 Not Found\r\n\r\n", kError, 5459, 404},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", kError, 5484, 401}, /* no location record: no retry */
      {"\r\n", kError, 5459, 0},
  };
  for (const Case &c : cases) {
    AGSyncProcessorFinalize(&tp);
    AGSyncProcessorInit(&tp, "127.0.0.1", 8000, nullptr, nullptr, nullptr, 0, nullptr, 0, &fake.net);
    state.recv.clear();
    Connected();
    state.Data(c.reply);
    state.Data("\xDA\x7E");
    AGSyncProcessorGetHeader(&tp);
    EXPECT_EQ(Run(), c.result) << c.reply;
    EXPECT_EQ(tp.errorCode, c.error) << c.reply;
    EXPECT_EQ(tp.httpStatus, c.status) << c.reply;
    if (c.result == kError) {
      EXPECT_EQ(tp.socket, nullptr);  // closed on the failing report
      EXPECT_EQ(tp.state, AG_SYNC_STATE_IDLE);
    } else {
      /* The header job stops at the blank line: the stream is untouched. */
      EXPECT_EQ(state.recv.front().data, "\xDA\x7E");
    }
  }
}

TEST_F(TransportTest, StatusLineSplitOverSteps) {
  Connected();
  state.Data("HTTP/1.0 2");
  state.Code(AG_NET_WOULDBLOCK);
  state.Data("00 OK\r\nContent-Type: application/x-mal-server-data\r\n");
  state.Code(AG_NET_WOULDBLOCK);
  state.Data("\r\n");
  std::string echo;
  AGSetDiagnosticsEcho([](void *ctx, const char *text) { *static_cast<std::string *>(ctx) += text; }, &echo);
  AGSyncProcessorGetHeader(&tp);
  EXPECT_EQ(Run(), kDone);
  EXPECT_EQ(tp.httpStatus, 200);
  EXPECT_EQ(echo, ">> HTTP/1.0 200 OK\r\n\n>> Content-Type: application/x-mal-server-data\r\n\n>> \r\n\n");
}

TEST_F(TransportTest, HeaderFailures) {
  /* A line longer than the 1024-byte buffer. */
  Connected();
  state.Data("HTTP/1.0 200 OK\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n");
  AGSyncProcessorGetHeader(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5463);

  /* Connection closed before a header line. */
  state.recv.clear();
  Connected();
  state.Data("HTTP/1.0 200 OK\r\n");
  state.Closed();
  AGSyncProcessorGetHeader(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5459);

  /* A receive error. */
  state.recv.clear();
  Connected();
  state.Code(AG_NET_ERROR);
  AGSyncProcessorGetHeader(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5463);
}

TEST_F(TransportTest, LongestHeaderLineFitsWhereverItIsSplit) {
  /* 1023 bytes with the line feed fill the 1024-byte buffer with its
  ** terminator; one byte more does not fit. Where the network splits the
  ** line must not change the outcome. */
  struct Case {
    size_t lineLength; /* the line feed included */
    size_t split;      /* bytes delivered before the network would block */
    int32_t result;
    int32_t error;
  } cases[] = {
      {1023, 1023, kDone, 0}, {1023, 1021, kDone, 0}, {1023, 1022, kDone, 0},
      {1024, 1022, kError, 5463}, {1024, 1023, kError, 5463},
  };
  for (const Case &c : cases) {
    state.recv.clear();
    Connected();
    std::string line = "X-Pad: " + std::string(c.lineLength - 9, 'a') + "\r\n";
    ASSERT_EQ(line.size(), c.lineLength);
    state.Data("HTTP/1.0 200 OK\r\n" + line.substr(0, c.split));
    state.Code(AG_NET_WOULDBLOCK);
    state.Data(line.substr(c.split) + "\r\n");
    AGSyncProcessorGetHeader(&tp);
    std::string label = std::to_string(c.lineLength) + "/" + std::to_string(c.split);
    EXPECT_EQ(Run(), c.result) << label;
    EXPECT_EQ(tp.errorCode, c.error) << label;
    AGSyncProcessorDisconnect(&tp);
  }
}

/* ---- 401 retry ---- */

class RetryTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    AGLocationConfigInit(&lc);
    lc.useHttpProxy = TRUE;
    lc.httpProxyHost = strdup("127.0.0.1");
    lc.httpProxyPort = 3128;
    lc.useProxyAuthentication = TRUE;
    lc.proxyUsername = strdup("user");
    lc.proxyPassword = strdup("secret");
    AGSyncProcessorFinalize(&tp);
    AGSyncProcessorInit(&tp, "127.0.0.1", 8000, nullptr, nullptr, "127.0.0.1", 3128, nullptr, 0, &fake.net);
    tp.locationConfig = &lc;
  }
  void TearDown() override {
    TransportTest::TearDown();
    AGLocationConfigFinalize(&lc);
  }
  AGLocationConfig lc;
};

TEST_F(RetryTest, RestartsOnceThenFails) {
  Connected();
  EXPECT_EQ(state.lastConnectPort, 3128);
  state.Data("HTTP/1.0 401 Unauthorized\r\n\r\n");
  AGSyncProcessorGetHeader(&tp);
  EXPECT_EQ(Run(), STEP_RESTART);
  EXPECT_TRUE(lc.useAuthorizationHeader);
  EXPECT_EQ(tp.state, AG_SYNC_STATE_OPEN);
  EXPECT_EQ(tp.httpStatus, 0);
  EXPECT_EQ(tp.socket, nullptr);
  EXPECT_EQ(state.freeCalls, 1);

  char *header = AGSyncCreateRequestHeader(&lc, "mal.example", 80, nullptr, 8);
  ASSERT_NE(header, nullptr);
  EXPECT_NE(std::strstr(header, "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"), nullptr);
  std::free(header);

  /* The retried request is answered 401 again: no second restart. */
  state.recv.clear();  // what was left of the first connection
  EXPECT_EQ(Run(), kDone);  // state 1 and 2 again
  EXPECT_EQ(state.socketsCreated, 2);
  state.Data("HTTP/1.0 401 Unauthorized\r\n\r\n");
  AGSyncProcessorGetHeader(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5484);
}

TEST_F(RetryTest, NoRetryWithoutProxyOrCredentials) {
  struct Case {
    const char *what;
    void (*change)(AGLocationConfig *);
  } cases[] = {
      {"no HTTP proxy", [](AGLocationConfig *l) { l->useHttpProxy = FALSE; }},
      {"no authentication", [](AGLocationConfig *l) { l->useProxyAuthentication = FALSE; }},
      {"no password", [](AGLocationConfig *l) { std::free(l->proxyPassword); l->proxyPassword = nullptr; }},
      {"already retried", [](AGLocationConfig *l) { l->useAuthorizationHeader = TRUE; }},
  };
  for (const Case &c : cases) {
    c.change(&lc);
    state.recv.clear();
    Connected();
    state.Data("HTTP/1.0 401 Unauthorized\r\n\r\n");
    AGSyncProcessorGetHeader(&tp);
    EXPECT_EQ(Run(), kError) << c.what;
    EXPECT_EQ(tp.errorCode, 5484) << c.what;
  }
}

/* ---- stream header and commands ---- */

TEST_F(TransportTest, StreamHeaderIsDecoded) {
  Connected();
  state.Data("\xDA\x7E");
  state.Code(AG_NET_WOULDBLOCK);
  state.Data(std::string("\x01\x00", 2));
  AGSyncProcessorGetMagic(&tp);
  EXPECT_EQ(Run(), kDone);
  EXPECT_EQ(static_cast<uint16_t>(tp.magic), 0xDA7E);
  EXPECT_EQ(tp.majorVersion, 1);
  EXPECT_EQ(tp.minorVersion, 0);
}

TEST_F(TransportTest, CommandCodeAndLengthLimits) {
  struct Case {
    std::string bytes;
    int32_t result;
    int32_t error;
    int32_t code;
    int32_t length;
  } cases[] = {
      {std::string("\x15", 1), kError, 5463, 0, 0},                       /* code 21 */
      {std::string("\x14\x00", 2), kDone, 0, 20, 0},                      /* code 20 */
      {std::string("\xFE\x00\x05\x00", 4), kDone, 0, 5, 0},               /* FE 00 05 is 5 */
      {std::string("\xFF\x00\x00\x00\x15", 5), kError, 5463, 0, 0},       /* 21 in the long form */
      {std::string("\xFF\xFF\xFF\xFF\xFF", 5), kError, 5463, 0, 0},       /* -1 */
      {std::string("\x05\xFF\x00\x40\x00\x01", 6), kError, 5463, 5, 0},   /* 4194305 */
      {std::string("\x05\xFF\x80\x00\x00\x00", 6), kError, 5463, 5, 0},   /* negative as Int32 */
      {std::string("\x0F\x03" "abc", 5), kDone, 0, 15, 3},
      {std::string("\x0F\x03" "ab", 4), kContinue, 0, 15, 3},             /* body incomplete */
  };
  for (const Case &c : cases) {
    state.recv.clear();
    Connected();
    /* One byte per receive, so every part boundary is crossed in steps. */
    for (char ch : c.bytes) state.Data(std::string(1, ch));
    AGSyncProcessorGetNextCommand(&tp);
    int32_t rc = Run(60);
    std::string label = ::testing::PrintToString(c.bytes);
    EXPECT_EQ(rc, c.result) << label;
    EXPECT_EQ(tp.errorCode, c.error) << label;
    if (c.result != kError) {
      EXPECT_EQ(tp.commandCode, c.code) << label;
      EXPECT_EQ(tp.commandLength, c.length) << label;
    }
    if (c.result == kDone) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(AGSyncProcessorGetCommandBuffer(&tp)), tp.offset), c.bytes)
          << label;
    }
    AGSyncProcessorDisconnect(&tp);
  }
}

TEST_F(TransportTest, LargestLengthIsAcceptedAndZeroLengthReadsNoBody) {
  Connected();
  state.Data(std::string("\x10\xFF\x00\x40\x00\x00", 6));
  AGSyncProcessorGetNextCommand(&tp);
  EXPECT_EQ(Run(60), kContinue);  // waiting for the 4 MiB body
  EXPECT_EQ(tp.state, AG_SYNC_STATE_COMMAND_BODY);
  EXPECT_EQ(tp.commandLength, 4194304);
  EXPECT_GE(tp.capacity, 4194304u + 6u);

  state.recv.clear();
  Connected();
  state.Data(std::string("\x00\x00", 2));
  AGSyncProcessorGetNextCommand(&tp);
  int calls = state.recvCalls;
  EXPECT_EQ(Run(), kDone);
  // Code and length only: no receive waits for a body (the read-ahead
  // takes both fields with one call).
  EXPECT_LE(state.recvCalls - calls, 2);
  EXPECT_EQ(tp.readAheadEnd - tp.readAheadStart, 0u);
  EXPECT_EQ(tp.commandCode, 0);
}

TEST_F(TransportTest, CommandBufferIsReusedAndGrowsInSteps) {
  Connected();
  state.Data(std::string("\x10\x02xy\x10\x3C", 6) + std::string(60, 'z'));
  AGSyncProcessorGetNextCommand(&tp);
  ASSERT_EQ(Run(), kDone);
  EXPECT_EQ(tp.capacity, 50u);
  uint8_t *first = tp.buffer;
  AGSyncProcessorGetNextCommand(&tp);
  ASSERT_EQ(Run(), kDone);
  EXPECT_EQ(tp.commandLength, 60);
  EXPECT_EQ(tp.capacity, 2u + 60u);
  EXPECT_EQ(tp.buffer[0], 0x10);
  EXPECT_EQ(tp.buffer[2], 'z');
  (void)first;

  /* The peer closes in the middle of a body. */
  state.Data(std::string("\x10\x05" "ab", 4));
  state.Closed();
  AGSyncProcessorGetNextCommand(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5463);
}

/* ---- sending ---- */

TEST_F(TransportTest, SendsInPiecesAndForgetsTheBlock) {
  Connected();
  std::string block(1000, 'b');
  state.send = {300, AG_NET_WOULDBLOCK, 500};
  AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>(block.data()), 1000);
  EXPECT_EQ(Run(), kDone);
  EXPECT_EQ(state.sent, block);
  EXPECT_EQ(tp.buffer, nullptr);
  EXPECT_EQ(tp.capacity, 0u);
  EXPECT_EQ(tp.deadline, 0u);

  state.sent.clear();
  AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>(""), 0);
  EXPECT_EQ(AGSyncProcessorProcess(&tp), kDone);
  EXPECT_EQ(state.sent, "");
}

TEST_F(TransportTest, SendFailuresAndCustomDestination) {
  for (int32_t answer : {AG_NET_ERROR, 0}) {
    state.recv.clear();
    Connected();
    state.send = {answer};
    AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(Run(), kError) << answer;
    EXPECT_EQ(tp.errorCode, 5463) << answer;
  }

  std::string collected;
  AGSyncProcessorSetSendDataFunc(&tp, &collected,
                                 [](void *ctx, AGNet *, AGSocket *, const uint8_t *d, int32_t n, AGBool) -> int32_t {
                                   static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(d), n);
                                   return n;
                                 });
  AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>("body"), 4);
  EXPECT_EQ(Run(), kDone);
  EXPECT_EQ(collected, "body");
  AGSyncProcessorSetSendDataFunc(&tp, nullptr, nullptr);
  EXPECT_EQ(tp.sendDataFunc, &AGSyncProcessorNetSend);
}

/* ---- stall rule ---- */

TEST_F(TransportTest, StallCountsOnlyTimeInsideSteps) {
  Connected();
  state.onWouldBlock = [] { g_now += 1; };  // a second passes inside each waiting step
  AGSyncProcessorGetMagic(&tp);
  int waiting = 0;
  int32_t rc = kContinue;
  while (rc == kContinue && waiting < 100) {
    g_now += 1000;  // the caller is busy between steps: not counted
    rc = AGSyncProcessorProcess(&tp);
    waiting++;
  }
  EXPECT_EQ(rc, kError);
  EXPECT_EQ(tp.errorCode, 5463);
  /* Armed at the first wait, 5 s of step time later it fails; the report
  ** comes one step after. */
  EXPECT_GE(waiting, 6);
  EXPECT_LE(waiting, 8);
}

TEST_F(TransportTest, NoStallWhileOnlyTheCallerTakesTime) {
  Connected();
  AGSyncProcessorGetMagic(&tp);
  for (int i = 0; i < 30; i++) {
    g_now += 100;
    ASSERT_EQ(AGSyncProcessorProcess(&tp), kContinue) << i;
  }
  /* Data arriving disarms the deadline. */
  state.Data("\xDA\x7E\x01");
  EXPECT_EQ(AGSyncProcessorProcess(&tp), kContinue);
  EXPECT_EQ(tp.deadline, 0u);
}

TEST_F(TransportTest, EachJobHasItsTimeoutAndNumber) {
  state.onWouldBlock = [] { g_now += 1; };
  AGSyncProcessorSetTimeouts(&tp, 0, 0, 0);
  EXPECT_EQ(tp.connectTimeout, 5u);
  EXPECT_EQ(tp.writeTimeout, 5u);
  EXPECT_EQ(tp.readTimeout, 5u);
  AGSyncProcessorSetTimeouts(&tp, 2, 4, 0);
  EXPECT_EQ(tp.readTimeout, 5u);

  /* A second of step time per waiting step: a job with time-out t arms at
  ** its first wait, fails t seconds later and reports one step after, so
  ** the step counts (2 + 2 + 1 with the open step, 4 + 2, 5 + 2) tell the
  ** three time-outs apart. */
  state.connect = std::deque<int32_t>(50, AG_NET_WOULDBLOCK);
  AGSyncProcessorConnect(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5455);
  EXPECT_EQ(steps, 5);

  state.connect.clear();
  Connected();
  state.send = std::deque<int32_t>(50, AG_NET_WOULDBLOCK);
  AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>("x"), 1);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5461);
  EXPECT_EQ(steps, 6);

  Connected();
  AGSyncProcessorGetMagic(&tp);
  EXPECT_EQ(Run(), kError);
  EXPECT_EQ(tp.errorCode, 5463);
  EXPECT_EQ(steps, 7);
}

/* ---- proxy script ---- */

int g_pacCalls = 0;
std::string g_pacAnswer;
std::string g_pacHost;
bool g_pacSecondAbsent = false;
int FakeEvaluate(const char *url, char *result, const char *first, const char *second) {
  g_pacCalls++;
  g_pacHost = first ? first : "";
  g_pacSecondAbsent = second == nullptr;
  std::strncpy(result, g_pacAnswer.c_str(), 259);
  return 0;
}

class PacTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    AGSyncSetProxyAutoConfigFunc(FakeEvaluate);
    g_pacCalls = 0;
    AGLocationConfigInit(&lc);
    lc.autoConfigUrl = strdup("http://127.0.0.1:1/proxy.pac");
    tp.locationConfig = &lc;
  }
  void TearDown() override {
    TransportTest::TearDown();
    AGLocationConfigFinalize(&lc);
  }
  AGLocationConfig lc;
};

TEST_F(PacTest, ProxyAnswerIsUsedAndEvaluatedOncePerRecord) {
  g_pacAnswer = "PROXY 127.0.0.2:8080; DIRECT";
  AGSyncProcessorConnect(&tp);
  EXPECT_EQ(Run(), kDone);
  EXPECT_EQ(g_pacCalls, 1);
  EXPECT_EQ(g_pacHost, "127.0.0.1");
  EXPECT_TRUE(g_pacSecondAbsent);
  EXPECT_EQ(lc.autoConfigUrl, nullptr);
  EXPECT_TRUE(lc.useHttpProxy);
  EXPECT_STREQ(lc.httpProxyHost, "127.0.0.2");
  EXPECT_EQ(lc.httpProxyPort, 8080);
  EXPECT_STREQ(tp.httpProxyHost, "127.0.0.2");
  EXPECT_EQ(state.lastConnectAddress, inet_addr("127.0.0.2"));
  EXPECT_EQ(state.lastConnectPort, 8080);

  AGSyncProcessor second;
  AGSyncProcessorInit(&second, "127.0.0.1", 8000, nullptr, nullptr, lc.httpProxyHost, lc.httpProxyPort, nullptr, 0,
                      &fake.net);
  second.locationConfig = &lc;
  AGSyncProcessorConnect(&second);
  int32_t rc = kContinue;
  for (int i = 0; i < 10 && rc == kContinue; i++) rc = AGSyncProcessorProcess(&second);
  EXPECT_EQ(rc, kDone);
  EXPECT_EQ(g_pacCalls, 1);
  AGSyncProcessorFinalize(&second);
}

TEST_F(PacTest, AnswersThatChangeNothingOrChooseSocks) {
  struct Case {
    const char *answer;
    bool http;
    bool socks;
  } cases[] = {
      {"DIRECT", false, false},
      {"", false, false},
      {"PROXY 127.0.0.2; DIRECT", false, false}, /* no ':' after the host */
      {"SOCKS 127.0.0.3:1080", false, true},
  };
  for (const Case &c : cases) {
    AGLocationConfigFinalize(&lc);
    AGLocationConfigInit(&lc);
    lc.autoConfigUrl = strdup("file:///nonexistent.pac");
    AGSyncProcessorFinalize(&tp);
    AGSyncProcessorInit(&tp, "127.0.0.1", 8000, nullptr, nullptr, nullptr, 0, nullptr, 0, &fake.net);
    tp.locationConfig = &lc;
    g_pacAnswer = c.answer;
    state.Data(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));  // a SOCKS grant, used only by SOCKS
    AGSyncProcessorConnect(&tp);
    EXPECT_EQ(Run(), kDone) << c.answer;
    EXPECT_EQ(lc.autoConfigUrl, nullptr);
    EXPECT_EQ(!!lc.useHttpProxy, c.http) << c.answer;
    EXPECT_EQ(!!lc.useSocksProxy, c.socks) << c.answer;
    EXPECT_EQ(tp.httpProxyHost, nullptr) << c.answer;
    if (c.socks) {
      EXPECT_STREQ(lc.socksProxyHost, "127.0.0.3");
      EXPECT_EQ(lc.socksProxyPort, 1080);
      EXPECT_EQ(state.lastConnectAddress, inet_addr("127.0.0.3"));
    } else {
      EXPECT_EQ(state.lastConnectPort, 8000) << c.answer;
    }
    state.recv.clear();
  }
}

/* ---- opening and connecting ---- */

TEST_F(TransportTest, OpenFailuresReturnAtOnceAndStayInStateOne) {
  std::string bad = UnresolvableHost();
  struct Case {
    const char *server;
    const char *http;
    const char *socks;
    int32_t error;
  } cases[] = {
      {bad.c_str(), nullptr, nullptr, 5453},
      {"127.0.0.1", bad.c_str(), nullptr, 5477},
      {"127.0.0.1", "127.0.0.1", bad.c_str(), 5478},
  };
  for (const Case &c : cases) {
    AGSyncProcessorFinalize(&tp);
    AGSyncProcessorInit(&tp, c.server, 8000, nullptr, nullptr, c.http, 3128, c.socks, 1080, &fake.net);
    AGSyncProcessorConnect(&tp);
    EXPECT_EQ(AGSyncProcessorProcess(&tp), kError);
    EXPECT_EQ(tp.errorCode, c.error);
    EXPECT_EQ(tp.state, AG_SYNC_STATE_OPEN);
  }
  /* Trying again does not leak the socket of the failed attempt. */
  int before = state.freeCalls;
  EXPECT_EQ(AGSyncProcessorProcess(&tp), kError);
  EXPECT_EQ(state.freeCalls, before + 1);

  state.failSocketNew = true;
  AGSyncProcessorConnect(&tp);
  EXPECT_EQ(AGSyncProcessorProcess(&tp), kError);
  EXPECT_EQ(tp.errorCode, 5453);
}

TEST_F(TransportTest, ConnectFailureNumbers) {
  std::string bad = UnresolvableHost();
  std::string grant("\x00\x5A\x00\x00\x00\x00\x00\x00", 8);
  std::string refuse("\x00\x5B\x00\x00\x00\x00\x00\x00", 8);
  struct Case {
    const char *what;
    const char *server;
    const char *http;
    const char *socks;
    int32_t connectAnswer;
    std::string socksReply;
    int32_t result;
    int32_t error;
  } cases[] = {
      {"direct refused", "127.0.0.1", nullptr, nullptr, AG_NET_CONNECT_FAILED, "", kError, 5455},
      {"direct error", "127.0.0.1", nullptr, nullptr, AG_NET_ERROR, "", kError, 5455},
      {"HTTP proxy refused", "127.0.0.1", "127.0.0.1", nullptr, AG_NET_CONNECT_FAILED, "", kError, 5473},
      {"SOCKS unreachable", "127.0.0.1", nullptr, "127.0.0.1", AG_NET_CONNECT_FAILED, "", kError, 5473},
      {"SOCKS, server unresolvable", bad.c_str(), nullptr, "127.0.0.1", 0, "", kError, 5453},
      {"SOCKS, HTTP proxy unresolvable", "127.0.0.1", bad.c_str(), "127.0.0.1", 0, "", kError, 5477},
      {"SOCKS refused", "127.0.0.1", nullptr, "127.0.0.1", 0, refuse, kError, 5476},
      {"SOCKS granted", "127.0.0.1", nullptr, "127.0.0.1", 0, grant, kDone, 0},
      {"SOCKS to HTTP proxy", "127.0.0.1", "127.0.0.4", "127.0.0.1", 0, grant, kDone, 0},
  };
  for (const Case &c : cases) {
    AGSyncProcessorFinalize(&tp);
    AGSyncProcessorInit(&tp, c.server, 8000, nullptr, nullptr, c.http, 3128, c.socks, 1080, &fake.net);
    state.recv.clear();
    state.sent.clear();
    state.connect = {c.connectAnswer};
    if (!c.socksReply.empty()) state.Data(c.socksReply);
    AGSyncProcessorConnect(&tp);
    EXPECT_EQ(Run(), c.result) << c.what;
    EXPECT_EQ(tp.errorCode, c.error) << c.what;
    if (c.result == kDone && c.http) {
      /* The SOCKS request names the HTTP proxy as destination. */
      ASSERT_GE(state.sent.size(), 8u) << c.what;
      EXPECT_EQ(state.sent.substr(2, 6), std::string("\x0C\x38\x7F\x00\x00\x04", 6)) << c.what;
    }
  }
}

/* ---- HTTP request header ---- */

TEST(RequestHeader, ExactForms) {
  char *h = AGSyncCreateRequestHeader(nullptr, "mal.example", 80, nullptr, 8);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h,
               "POST /sync HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible; MAL  0.7)\r\nHost: mal.example\r\n"
               "Content-Type: application/x-mal-client-data\r\nContent-Length: 8\r\n\r\n");
  std::free(h);

  AGLocationConfig lc;
  AGLocationConfigInit(&lc);
  lc.useHttpProxy = TRUE;
  lc.httpProxyHost = strdup("proxy");
  lc.httpProxyPort = 3128;
  h = AGSyncCreateRequestHeader(&lc, "mal.example", 8080, "/custom", 1234);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h,
               "POST http://mal.example:8080/custom HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible; MAL  0.7)\r\n"
               "Host: mal.example\r\nContent-Type: application/x-mal-client-data\r\nContent-Length: 1234\r\n\r\n");
  std::free(h);

  lc.useProxyAuthentication = TRUE;
  lc.proxyUsername = strdup("Aladdin");
  lc.proxyPassword = strdup("open sesame");
  h = AGSyncCreateRequestHeader(&lc, "mal.example", 80, nullptr, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h,
               "POST http://mal.example:80/sync HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible; MAL  0.7)\r\n"
               "Host: mal.example\r\nContent-Type: application/x-mal-client-data\r\n"
               "Proxy-authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nContent-Length: 0\r\n\r\n");

  /* The diagnostics copy never carries the credentials. */
  std::string echo;
  AGSetDiagnosticsEcho([](void *ctx, const char *text) { *static_cast<std::string *>(ctx) += text; }, &echo);
  AGDiagnosticsEchoRequestHeader(h);
  AGSetDiagnosticsEcho(nullptr, nullptr);
  EXPECT_EQ(echo.find("QWxhZGRp"), std::string::npos);
  EXPECT_NE(echo.find("Proxy-authorization: Basic <assigned>\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(echo.size(), std::strlen(h) - std::strlen("QWxhZGRpbjpvcGVuIHNlc2FtZQ==") + std::strlen("<assigned>"));
  std::free(h);

  /* SOCKS only, or a proxy without a port: the plain target, no credentials. */
  lc.httpProxyPort = 0;
  h = AGSyncCreateRequestHeader(&lc, "mal.example", 80, "/x", 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::strncmp(h, "POST /x HTTP/1.0\r\n", 18), 0);
  EXPECT_EQ(std::strstr(h, "authorization"), nullptr);
  std::free(h);
  AGLocationConfigFinalize(&lc);
}

}  // namespace
