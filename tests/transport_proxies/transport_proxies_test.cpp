/*
** The sync transport against real peers on loopback. Each test starts
** what it needs - the scripted HTTP server, tinyproxy with Basic
** authentication, dante serving SOCKS 4 - in a temporary directory on a
** port of 20000-21999, runs whole exchanges (connect, POST header and
** body, reply header, stream header, commands) through the transport's
** non-blocking steps, and stops the peers again.
*/
#include "mal/AGClientProcessor.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"

#ifdef CORVANE_HAVE_PROXYSCRIPT
#include "proxyscript/ProxyAutoConfig.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_test::Clock;
using corvane_test::MalServer;
using corvane_test::Peer;
using corvane_test::PortClaims;
using corvane_test::installed;
using corvane_test::portFree;

constexpr int32_t kDone = 0, kContinue = 1, kError = 2;
// The length is given because the bytes contain zeros: built from the bare literal, the string
// would end after DA 7E 01.
const std::string kRequestBody("\xDA\x7E\x01\x00\x13\x00\x00\x00", 8);  // stream header, PING, END

std::string ReadFile(const fs::path &p) { return corvane_test::readFile(p.string()); }

// Counts newline characters, so a last line without one is not counted. Applied to an origin log,
// the result is the number of requests that reached the server.
size_t CountLines(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// What Exchange reports. The result starts as an error, so only an exchange that ran to its end
// shows kDone; codes holds the commands in the order read, including the closing 0.
struct Outcome {
  int32_t result = kError;
  int32_t error = 0;
  int restarts = 0;
  uint16_t magic = 0;
  std::vector<int32_t> codes;
};

// A test starts the peers it needs, describes the proxies in lc_ with UseHttpProxy and UseSocks,
// and then runs Exchange, which drives the transport step by step, or ClientSync, which leaves
// that to the client processor. What the peers logged then shows the path the request took.
class TransportPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-transport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    AGNetInit(&net_);
    AGLocationConfigInit(&lc_);
  }
  // The peers stop before their directory is removed. After a failure the directory stays, so that
  // the logs can be read.
  void TearDown() override {
    origin_.stop();
    malServer_.stop();
    proxy_.stop();
    socks_.stop();
    AGLocationConfigFinalize(&lc_);
    AGNetClose(&net_);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  void StartOrigin() {
    originLog_ = dir_ / "origin.jsonl";
    ASSERT_TRUE(origin_.start({PYTHON3_PROGRAM, SCRIPTED_SERVER, "--range", "20000", "20499", "--log", originLog_},
                              dir_ / "origin.err", true));
    // The server picks a port in the range itself and reports it: "PORT 20017" gives 20017 from
    // the sixth character on.
    std::string line = origin_.readLine(10000);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    originPort_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }

  // With basicAuth the proxy asks for "user" and "secret", the same pair that UseHttpProxy fills
  // in by default. Port 0 means that the proxy did not start.
  void StartTinyproxy(bool basicAuth) {
    if (!installed(TINYPROXY_PROGRAM)) GTEST_SKIP() << "tinyproxy is not installed";
    proxyPort_ = static_cast<uint16_t>(
        corvane_test::startTinyproxy(claims_, proxy_, dir_, 20500, 20999, basicAuth ? "user secret" : ""));
    ASSERT_NE(proxyPort_, 0) << ReadFile(dir_ / "tinyproxy.log");
  }

  void StartDante() {
    if (!installed(DANTED_PROGRAM)) GTEST_SKIP() << "danted is not installed";
    /* One destination port refused, to see status 91. */
    const std::string refuse =
        "socks block {\n  from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(kRefusedPort) + "\n}\n";
    socksPort_ = static_cast<uint16_t>(corvane_test::startDante(claims_, socks_, dir_, 21000, 21499, refuse));
    ASSERT_NE(socksPort_, 0) << ReadFile(dir_ / "danted.log") << ReadFile(dir_ / "danted.err");
  }

  // Call it after StartTinyproxy, since it copies proxyPort_. The pointers are overwritten without
  // freeing the old strings, so a test that changes the proxy finalizes and initialises the record
  // first.
  void UseHttpProxy(bool credentials, const char *password = "secret") {
    lc_.useHttpProxy = TRUE;
    lc_.httpProxyHost = strdup("127.0.0.1");
    lc_.httpProxyPort = proxyPort_;
    if (credentials) {
      lc_.useProxyAuthentication = TRUE;
      lc_.proxyUsername = strdup("user");
      lc_.proxyPassword = strdup(password);
    }
  }

  // The port is a parameter, not socksPort_, so that a test can also name a port where nobody
  // listens.
  void UseSocks(uint16_t port) {
    lc_.useSocksProxy = TRUE;
    lc_.socksProxyHost = strdup("127.0.0.1");
    lc_.socksProxyPort = port;
  }

  /* Steps the current job until it ends; gives up after 20 s. */
  int32_t Run(AGSyncProcessor *tp) {
    // The deadline keeps a hanging peer from blocking the test program. When it passes, the result
    // is still kContinue, which callers treat as a failure because it is not kDone; any other
    // code, STEP_RESTART included, ends the loop at once.
    auto end = Clock::now() + std::chrono::seconds(20);
    int32_t rc = kContinue;
    while (rc == kContinue && Clock::now() < end) rc = AGSyncProcessorProcess(tp);
    return rc;
  }

  /* One exchange the way the client processor drives it, proxies chosen
  ** from the location record. */
  Outcome Exchange(const char *path, uint16_t serverPort = 0, uint32_t timeout = 0) {
    // Port 0 stands for the origin started by the test.
    if (!serverPort) serverPort = originPort_;
    // A proxy counts only when its flag, host and port are all set; otherwise the transport gets a
    // null host for it.
    bool http = lc_.useHttpProxy && lc_.httpProxyHost && lc_.httpProxyPort;
    bool socks = lc_.useSocksProxy && lc_.socksProxyHost && lc_.socksProxyPort;
    AGSyncProcessor tp;
    AGSyncProcessorInit(&tp, "127.0.0.1", serverPort, nullptr, nullptr, http ? lc_.httpProxyHost : nullptr,
                        lc_.httpProxyPort, socks ? lc_.socksProxyHost : nullptr, lc_.socksProxyPort, &net_);
    // The transport works on the fixture's own record, not a copy, so what an exchange changes
    // there is still in force for the next one.
    tp.locationConfig = &lc_;
    if (timeout) AGSyncProcessorSetTimeouts(&tp, timeout, timeout, timeout);
    Outcome out;
    // The error code is read before the transport is finalized.
    auto fail = [&](int32_t rc) {
      out.result = rc;
      out.error = tp.errorCode;
      AGSyncProcessorFinalize(&tp);
      return out;
    };
    // Each pass is one complete request on a new connection. Only a restart asked for while
    // reading the reply header leads to another pass.
    for (;;) {
      AGSyncProcessorConnect(&tp);
      int32_t rc = Run(&tp);
      if (rc != kDone) return fail(rc);
      // Built again in each pass, because the record may have changed since the last one: after a
      // 401 the repeated request has to carry the authorization.
      char *header = AGSyncCreateRequestHeader(&lc_, "127.0.0.1", serverPort, path,
                                               static_cast<int32_t>(kRequestBody.size()));
      AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>(header), std::strlen(header));
      rc = Run(&tp);
      // Freed only after Run has finished with the send job that was given this buffer.
      std::free(header);
      if (rc != kDone) return fail(rc);
      AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>(kRequestBody.data()), kRequestBody.size());
      if ((rc = Run(&tp)) != kDone) return fail(rc);
      AGSyncProcessorGetHeader(&tp);
      rc = Run(&tp);
      // Has to be tested before the general check below, which would report the restart as a
      // failure. Three restarts are allowed; the fourth ends the exchange.
      if (rc == STEP_RESTART) {
        out.restarts++;
        if (out.restarts > 3) return fail(rc);
        continue;
      }
      if (rc != kDone) return fail(rc);
      break;
    }
    AGSyncProcessorGetMagic(&tp);
    int32_t rc = Run(&tp);
    if (rc != kDone) return fail(rc);
    out.magic = static_cast<uint16_t>(tp.magic);
    // The limit ends a reply that never sends code 0. Such a reply still yields kDone, but with
    // 100 codes, so the comparison in ExpectFullReply fails.
    for (int i = 0; i < 100; i++) {
      AGSyncProcessorGetNextCommand(&tp);
      if ((rc = Run(&tp)) != kDone) return fail(rc);
      out.codes.push_back(tp.commandCode);
      if (tp.commandCode == 0) break;
    }
    AGSyncProcessorDisconnect(&tp);
    out.result = kDone;
    out.error = tp.errorCode;
    AGSyncProcessorFinalize(&tp);
    return out;
  }

  // The expected reply is the stream header DA 7E followed by command 14 and the closing 0, with
  // no error left behind.
  void ExpectFullReply(const Outcome &o) {
    EXPECT_EQ(o.result, kDone) << "error " << o.error;
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.magic, 0xDA7E);
    EXPECT_EQ(o.codes, (std::vector<int32_t>{14, 0}));
  }

  std::string OriginLog() { return ReadFile(originLog_); }

  /* The reference MAL server as origin instead of the scripted one. */
  void StartMalServer(const std::string &scenario) {
    ASSERT_TRUE(malServer_.start((dir_ / "malserver").string(), scenario, "20000-20499")) << malServer_.errors();
    // Pointing originLog_ at this server's record lets OriginLog and CountLines work for either
    // kind of origin.
    originLog_ = malServer_.recordPath();
    originPort_ = static_cast<uint16_t>(malServer_.port());
  }

  /* A whole synchronisation exchange by the client processor, its
  ** commands performed into a server record; the cookie it ends with. */
  std::string ClientSync(int32_t *error) {
    // The command processor writes into this server record, which is why the cookie the server
    // sent can be read from it after the run.
    AGServerConfig *sc = AGServerConfigNew();
    sc->hostname = strdup("127.0.0.1");
    // The field is a signed 16-bit number; the ports used here, up to 20499, fit.
    sc->port = static_cast<int16_t>(originPort_);
    AGCommandProcessor *cp = AGCommandProcessorNew(sc);
    AGClientCallbacks callbacks{};
    callbacks.performCommandContext = cp;
    callbacks.performCommand = AGCommandProcessorGetPerformFunc(cp);
    AGClientProcessor *client = AGClientProcessorNew(sc, nullptr, &lc_, &callbacks, TRUE, &net_);
    AGClientProcessorSync(client);
    auto end = Clock::now() + std::chrono::seconds(20);
    // If the loop ends without kDone, the caller gets the client's error code, or -1 when there is
    // none, as after a timeout. A 0 therefore always means success.
    int32_t rc = kContinue;
    while (rc == kContinue && Clock::now() < end) rc = AGClientProcessorProcess(client);
    *error = rc == kDone ? 0 : (client->errorCode ? client->errorCode : -1);
    // The cookie is copied by its length, and before the record that holds it is freed. A missing
    // cookie becomes an empty string.
    std::string cookie(reinterpret_cast<const char *>(sc->cookie ? sc->cookie : reinterpret_cast<const uint8_t *>("")),
                       static_cast<size_t>(sc->cookie ? sc->cookieLength : 0));
    // Freed in reverse order of creation: the client refers to the command processor, and that one
    // to the server record.
    AGClientProcessorFree(client);
    AGCommandProcessorFree(cp);
    AGServerConfigFree(sc);
    return cookie;
  }

  // Outside the ranges of the origin, tinyproxy and dante, and beyond 21998, where the searches
  // for an unused port stop, so the block rule touches no other test.
  static constexpr uint16_t kRefusedPort = 21999;
  fs::path dir_;
  AGNet net_;
  AGLocationConfig lc_;
  PortClaims claims_;  // outlives the peers below
  Peer origin_, proxy_, socks_;
  MalServer malServer_;
  fs::path originLog_;
  uint16_t originPort_ = 0, proxyPort_ = 0, socksPort_ = 0;
};

/* ---- direct ---- */

TEST_F(TransportPeers, DirectPostReadsTheWholeReply) {
  StartOrigin();
  ExpectFullReply(Exchange("/sync"));
  std::string log = OriginLog();
  // A single line also shows that the request was not repeated.
  EXPECT_EQ(CountLines(log), 1u);
  EXPECT_NE(log.find("\"request_line\": \"POST /sync HTTP/1.0\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"user-agent\": \"Mozilla/3.0 (compatible; MAL  0.7)\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"host\": \"127.0.0.1\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"content-type\": \"application/x-mal-client-data\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"body_hex\": \"da7e010013000000\""), std::string::npos) << log;
}

TEST_F(TransportPeers, DirectStatusesAndBrokenReplies) {
  StartOrigin();
  struct Case {
    const char *path;
    int32_t error;
  } cases[] = {
      {"/status/401", 5484}, {"/status/407", 5479}, {"/status/502", 5455}, {"/status/500", 5459},
      {"/status/404", 5459}, {"/drop", 5459},       {"/dropmid", 5463},    {"/badcode", 5463},
  };
  // One origin serves all cases. The record holds no credentials here, so even the 401 must end
  // without a restart; with credentials it is tried once more, as a later test shows.
  for (const Case &c : cases) {
    Outcome o = Exchange(c.path);
    EXPECT_EQ(o.result, kError) << c.path;
    EXPECT_EQ(o.error, c.error) << c.path;
    EXPECT_EQ(o.restarts, 0) << c.path;
  }
}

TEST_F(TransportPeers, StallsFailWithTheReadTimeout) {
  StartOrigin();
  for (const char *path : {"/stall", "/stallbody"}) {
    auto start = Clock::now();
    // The 2 is used for all three timeouts of the transport.
    Outcome o = Exchange(path, 0, 2);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(o.result, kError) << path;
    EXPECT_EQ(o.error, 5463) << path;
    /* A 2-second limit on a clock of whole seconds fires after 1 to 2 s. */
    EXPECT_GE(seconds, 1.0) << path;
    // The upper bound, far below the 20 seconds of Run, shows that the transport's own limit ended
    // the exchange.
    EXPECT_LT(seconds, 4.0) << path;
  }
}

TEST_F(TransportPeers, RefusedDirectConnection) {
  // Looks for a port without a listener from 21990 on, going no further than 21998.
  uint16_t port = 21990;
  while (!portFree(port) && port < 21998) port++;
  Outcome o = Exchange("/sync", port);
  EXPECT_EQ(o.result, kError);
  EXPECT_EQ(o.error, 5455);
}

/* ---- tinyproxy ---- */

TEST_F(TransportPeers, TinyproxyAcceptsProxyAuthorization) {
  StartOrigin();
  StartTinyproxy(true);
  UseHttpProxy(true);
  ExpectFullReply(Exchange("/sync"));
  std::string log = OriginLog();
  ASSERT_EQ(CountLines(log), 1u) << log;
  // The origin sees a plain path although the transport sends the proxy a full URL; tinyproxy has
  // rewritten the line.
  EXPECT_NE(log.find("\"request_line\": \"POST /sync HTTP/1.0\""), std::string::npos) << log;
  EXPECT_NE(log.find("tinyproxy"), std::string::npos) << log;  // its Via header: the proxy carried it
  EXPECT_NE(log.find("\"body_hex\": \"da7e010013000000\""), std::string::npos) << log;
}

TEST_F(TransportPeers, TinyproxyRejectsMissingOrWrongCredentials) {
  StartOrigin();
  StartTinyproxy(true);
  UseHttpProxy(false);
  Outcome o = Exchange("/sync");
  EXPECT_EQ(o.result, kError);
  EXPECT_EQ(o.error, 5479);

  // Empties the record, so that the second attempt differs from the first only in having
  // credentials, with a wrong password.
  AGLocationConfigFinalize(&lc_);
  AGLocationConfigInit(&lc_);
  UseHttpProxy(true, "wrong");
  o = Exchange("/sync");
  EXPECT_EQ(o.error, 5479);
  // Neither attempt got past the proxy.
  EXPECT_EQ(CountLines(OriginLog()), 0u);
}

TEST_F(TransportPeers, ServerAuthenticationIsRetriedOnceWithAuthorization) {
  StartOrigin();
  // This proxy asks for no credentials, so the ones in the record are left for the origin's own
  // 401.
  StartTinyproxy(false);
  UseHttpProxy(true);
  Outcome o = Exchange("/auth");
  ExpectFullReply(o);
  EXPECT_EQ(o.restarts, 1);
  EXPECT_TRUE(lc_.useAuthorizationHeader);
  std::string log = OriginLog();
  ASSERT_EQ(CountLines(log), 2u) << log;
  // Everything after the first newline is the log line of the repeated request.
  std::string second = log.substr(log.find('\n') + 1);
  EXPECT_NE(second.find("\"authorization\": \"Basic dXNlcjpzZWNyZXQ=\""), std::string::npos) << log;

  /* The record remembers: the next exchange sends "Authorization:" at once,
  ** and a server that keeps answering 401 gets no second retry. */
  o = Exchange("/status/401");
  EXPECT_EQ(o.error, 5484);
  EXPECT_EQ(o.restarts, 0);
  // A fresh record no longer has useAuthorizationHeader set, so the same 401 leads to one restart
  // again, and the second 401 is final.
  AGLocationConfigFinalize(&lc_);
  AGLocationConfigInit(&lc_);
  UseHttpProxy(true);
  o = Exchange("/status/401");
  EXPECT_EQ(o.error, 5484);
  EXPECT_EQ(o.restarts, 1);
}

TEST_F(TransportPeers, UnreachableHttpProxy) {
  StartOrigin();
  proxyPort_ = 21991;
  while (!portFree(proxyPort_) && proxyPort_ < 21998) proxyPort_++;
  UseHttpProxy(false);
  Outcome o = Exchange("/sync");
  // A proxy that cannot be reached has its own code, distinct from the 5455 of a server that
  // refuses a direct connection.
  EXPECT_EQ(o.error, 5473);
}

/* ---- dante ---- */

TEST_F(TransportPeers, DanteCarriesTheExchange) {
  StartOrigin();
  StartDante();
  UseSocks(socksPort_);
  ExpectFullReply(Exchange("/sync"));
  std::string log = OriginLog();
  EXPECT_EQ(CountLines(log), 1u);
  EXPECT_NE(log.find("\"request_line\": \"POST /sync HTTP/1.0\""), std::string::npos) << log;
  std::string socksLog = ReadFile(dir_ / "danted.log");
  EXPECT_NE(socksLog.find("): tcp/connect"), std::string::npos) << socksLog;
  // dante writes address and port joined by a dot, for example 127.0.0.1.20017. This proves the
  // path, since the origin's request looks the same as a direct one.
  EXPECT_NE(socksLog.find("127.0.0.1." + std::to_string(originPort_)), std::string::npos) << socksLog;
}

TEST_F(TransportPeers, DanteRefusalAndAbsence) {
  // No origin is started: dante refuses the port by its rule, and in the second half the
  // connection fails at the proxy.
  StartDante();
  UseSocks(socksPort_);
  Outcome o = Exchange("/sync", kRefusedPort);
  EXPECT_EQ(o.result, kError);
  EXPECT_EQ(o.error, 5476);  // status 91 fails the handshake

  AGLocationConfigFinalize(&lc_);
  AGLocationConfigInit(&lc_);
  uint16_t nobody = 21992;
  while (!portFree(nobody) && nobody < 21998) nobody++;
  UseSocks(nobody);
  // Port 8000 is never contacted. It is passed because originPort_ is 0 in this test.
  o = Exchange("/sync", 8000);
  EXPECT_EQ(o.error, 5473);
}

TEST_F(TransportPeers, DanteToTinyproxyWithCredentials) {
  StartOrigin();
  StartTinyproxy(true);
  StartDante();
  UseHttpProxy(true);
  UseSocks(socksPort_);
  ExpectFullReply(Exchange("/sync"));
  std::string log = OriginLog();
  EXPECT_NE(log.find("tinyproxy"), std::string::npos) << log;
  // The full URL in tinyproxy's log shows that the request keeps its HTTP proxy form when the
  // connection to the proxy itself runs through dante.
  EXPECT_NE(ReadFile(dir_ / "tinyproxy.log").find("POST http://127.0.0.1:"), std::string::npos);
}

/* ---- the client processor over each path ---- */

TEST_F(TransportPeers, ClientProcessorSyncsOverEveryPath) {
  StartMalServer(R"({"cookie": "path-cookie", "serverConfig": {"friendlyName": "Peer"}})");
  StartTinyproxy(true);
  StartDante();
  struct Case {
    const char *what;
    bool http;
    bool socks;
  } cases[] = {{"direct", false, false}, {"tinyproxy", true, false}, {"dante", false, true},
               {"dante to tinyproxy", true, true}};
  for (const Case &c : cases) {
    // Each case starts from an empty record, so no proxy of the case before remains in use.
    AGLocationConfigFinalize(&lc_);
    AGLocationConfigInit(&lc_);
    if (c.http) UseHttpProxy(true);
    if (c.socks) UseSocks(socksPort_);
    int32_t error = -1;
    EXPECT_EQ(ClientSync(&error), "path-cookie") << c.what;
    EXPECT_EQ(error, 0) << c.what;
  }
  // Four cases with one request each: no path needed a retry.
  EXPECT_EQ(CountLines(OriginLog()), 4u);
}

TEST_F(TransportPeers, ClientProcessorRetriesServerAuthenticationOnce) {
  StartMalServer(R"({"cookie": "after-401", "httpAuth": {"username": "user", "password": "secret"}})");
  StartTinyproxy(false);
  UseHttpProxy(true);
  int32_t error = -1;
  EXPECT_EQ(ClientSync(&error), "after-401");
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(lc_.useAuthorizationHeader);
  // The request answered with 401 and its one repetition.
  EXPECT_EQ(CountLines(OriginLog()), 2u);
}

/* ---- proxy auto-configuration ---- */

#ifdef CORVANE_HAVE_PROXYSCRIPT
TEST_F(TransportPeers, ProxyScriptChoosesTinyproxy) {
  setenv("CORVANE_HOME", PROXYSCRIPT_HOME, 1);
  // The function is set for the whole process, so the test takes it out again at its end.
  AGSyncSetProxyAutoConfigFunc(EvaluateProxyAutoConfig);
  StartOrigin();
  StartTinyproxy(true);
  fs::path pac = dir_ / "proxy.pac";
  {
    std::ofstream f(pac);
    f << "function FindProxyForURL(url, host) {\n"
      << "  if (isPlainHostName(host) || dnsDomainIs(host, \".corp.example\")) return \"DIRECT\";\n"
      << "  if (shExpMatch(host, \"127.*\")) return \"PROXY 127.0.0.1:" << proxyPort_ << "; DIRECT\";\n"
      << "  return \"DIRECT\";\n}\n";
  }
  // Only the script and the credentials are set. The proxy's host and port are left out, so they
  // can come from the script alone.
  lc_.autoConfigUrl = strdup(("file://" + pac.string()).c_str());
  lc_.useProxyAuthentication = TRUE;
  lc_.proxyUsername = strdup("user");
  lc_.proxyPassword = strdup("secret");
  ExpectFullReply(Exchange("/sync"));
  // The address of the script is gone and its choice now stands in the ordinary proxy fields,
  // where the second exchange finds it.
  EXPECT_EQ(lc_.autoConfigUrl, nullptr);
  EXPECT_TRUE(lc_.useHttpProxy);
  EXPECT_EQ(lc_.httpProxyPort, proxyPort_);
  EXPECT_NE(OriginLog().find("tinyproxy"), std::string::npos);
  /* The same record serves the next server without evaluating again. */
  ExpectFullReply(Exchange("/sync"));
  EXPECT_EQ(CountLines(OriginLog()), 2u);
  AGSyncSetProxyAutoConfigFunc(nullptr);
}
#endif

}  // namespace
