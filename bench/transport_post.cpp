/*
** Throughput of the sync transport against curl on loopback.
**
** A server thread on 127.0.0.1 (port 21500-21799) reads one POST (header
** and Content-Length body) per connection and answers with a 20 MiB MAL
** reply (stream header, twenty 1 MiB commands, END). Each iteration posts
** a 1 MiB body and receives the whole reply:
**   - Transport: the sync transport driven step by step as the client
**     processor drives it (connect, header, body, reply header, stream
**     header, one command per job);
**   - Libcurl: libcurl in this process (loaded at run time), same bytes;
**   - CurlProgram: the curl program, same bytes (process start included).
** At the end the mean times and the ratios transport / curl are printed.
*/
#include "mal/AGNet.h"
#include "mal/AGSyncProcessor.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp, so the curl child gets the same environment as the benchmark, PATH
// included.
extern char **environ;

namespace {

constexpr size_t kRequestBytes = 1 << 20;
constexpr int kCommands = 20;
// Written as a four-byte length in front of each command body: 1 << 20 gives the bytes 00 10 00
// 00.
constexpr uint32_t kCommandBody = 1 << 20;

std::string g_request;  // 1 MiB body
std::string g_reply;    // HTTP header + 20 MiB MAL stream
// Length of the stream without its HTTP header. A contender must receive exactly this many bytes
// for its exchange to count as complete.
size_t g_replyStream = 0;
uint16_t g_port = 0;
std::atomic<size_t> g_bodiesReceived{0};

/* Mean wall time per iteration of each contender, for the summary. */
std::map<std::string, std::pair<double, long>> g_times;

// The first call for a name creates a zeroed entry. Google Benchmark may call a benchmark function
// several times while it looks for the iteration count, and those trial exchanges enter the mean
// as well.
void Record(const char *name, double seconds) {
  auto &t = g_times[name];
  t.first += seconds;
  t.second++;
}

// Must finish before StartServer, because the connection threads read g_reply without a lock and
// rely on it not changing any more.
void BuildPayloads() {
  g_request.assign(kRequestBytes, '\0');
  // Keeps the low byte of i * 131, so i = 2 gives 262 - 256 = 6. As 131 is odd, any 256
  // neighbouring bytes are all different. The first byte is 0, so the body can't be passed on as a
  // C string.
  for (size_t i = 0; i < g_request.size(); i++) g_request[i] = static_cast<char>(i * 131u);
  // The explicit length keeps the trailing zero byte, at which the plain string constructor would
  // stop.
  std::string stream("\xDA\x7E\x01\x00", 4);
  for (int c = 0; c < kCommands; c++) {
    stream += '\x10';  // RECORD
    stream += '\xFF';
    // Writes the length high byte first. With the code and the 0xFF before it, a command takes 6 +
    // 1048576 = 1048582 bytes.
    for (int s = 24; s >= 0; s -= 8) stream += static_cast<char>((kCommandBody >> s) & 0xFF);
    stream.append(kCommandBody, static_cast<char>('a' + c));
  }
  stream += std::string("\x00\x00", 2);  // END
  // 4 bytes of stream header, 20 commands of 1048582 bytes and 2 bytes of END make 20971646.
  g_replyStream = stream.size();
  g_reply = "HTTP/1.0 200 OK\r\nContent-Type: application/x-mal-server-data\r\nContent-Length: " +
            std::to_string(stream.size()) + "\r\n\r\n" + stream;
}

// Handles one connection: reads the header up to its blank line, counts off the body, sends the
// prepared reply and waits for the client to close. The caller keeps ownership of fd, so the early
// returns needn't close it.
void Serve(int fd) {
  std::string in;
  char buf[65536];
  size_t headerEnd = std::string::npos;
  // Searches the whole input after each recv, since the blank line may arrive split over two
  // reads.
  while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  const char *cl = strcasestr(in.c_str(), "\r\nContent-Length:");
  // 17 is the length of the search text, CR LF included. strtoul skips the blank after the colon
  // and stops at the CR. Without the field the length stays 0 and the reply goes out at once.
  if (cl) length = std::strtoul(cl + 17, nullptr, 10);
  // The last recv of the header may already have brought part of the body; these bytes must count,
  // or the next loop would wait for data that never comes.
  size_t have = in.size() - headerEnd - 4;
  while (have < length) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
  }
  if (have >= kRequestBytes) g_bodiesReceived++;
  size_t sent = 0;
  while (sent < g_reply.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the client into an error return; otherwise SIGPIPE would end the whole benchmark.
    ssize_t n = send(fd, g_reply.data() + sent, g_reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Ends the reply but keeps reading until the client closes. Closing the socket with unread input
  // could reset the connection and cost the client the end of the reply.
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

bool StartServer() {
  int listener = -1;
  for (uint16_t p = 21500; p < 21800; p++) {
    // Close-on-exec keeps the listening socket out of the curl processes that BM_CurlProgram
    // spawns.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that is in use fails here and the next one is tried. Once listen succeeds the kernel
    // queues connections, so a client may connect before the accept thread runs.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 16) == 0) {
      listener = fd;
      g_port = p;
      break;
    }
    close(fd);
  }
  if (listener < 0) return false;
  // Both the accept thread and the connection threads are detached and end with the process; the
  // listener stays open until then.
  std::thread([listener] {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // Each connection has its own thread, which owns fd and closes it after Serve, however Serve
      // returned.
      std::thread([fd] {
        Serve(fd);
        close(fd);
      }).detach();
    }
  }).detach();
  return true;
}

// Drives the step that was set up last. A result of 1 means call again; any other value ends the
// step, and the caller takes 0 as success.
int32_t Run(AGSyncProcessor *tp) {
  int32_t rc;
  do rc = AGSyncProcessorProcess(tp);
  while (rc == 1);
  return rc;
}

/* One exchange through the transport; the bytes of the commands read. */
size_t TransportExchange(AGNet *net) {
  AGSyncProcessor tp;
  AGSyncProcessorInit(&tp, "127.0.0.1", g_port, nullptr, nullptr, nullptr, 0, nullptr, 0, net);
  size_t received = 0;
  AGSyncProcessorConnect(&tp);
  // Each step is set up by one call and then driven to its end by Run, and the next is set up only
  // after a 0. A failed step leaves the count short, which BM_Transport reports.
  if (Run(&tp) == 0) {
    char *header = AGSyncCreateRequestHeader(nullptr, "127.0.0.1", g_port, nullptr,
                                             static_cast<int32_t>(g_request.size()));
    AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>(header), std::strlen(header));
    int32_t rc = Run(&tp);
    // Freed only after Run, so the header stays valid while it is being sent.
    std::free(header);
    if (rc == 0) {
      AGSyncProcessorSendBuffer(&tp, reinterpret_cast<const uint8_t *>(g_request.data()), g_request.size());
      rc = Run(&tp);
    }
    if (rc == 0) {
      AGSyncProcessorGetHeader(&tp);
      rc = Run(&tp);
    }
    if (rc == 0) {
      AGSyncProcessorGetMagic(&tp);
      rc = Run(&tp);
      // The four bytes of stream header, which the command loop below doesn't count.
      received += 4;
    }
    while (rc == 0) {
      AGSyncProcessorGetNextCommand(&tp);
      if ((rc = Run(&tp)) != 0) break;
      // For the total to match g_replyStream, offset has to cover the whole command with its code
      // and length: 1048582 for a RECORD, 2 for END.
      received += tp.offset;
      // Code 0 is END. Asking for another command after it would read past the end of the stream.
      if (tp.commandCode == 0) break;
    }
  }
  AGSyncProcessorFinalize(&tp);
  return received;
}

void BM_Transport(benchmark::State &state) {
  // One network context serves all iterations, so its set-up isn't timed, while each exchange
  // opens a connection of its own.
  AGNet net;
  AGNetInit(&net);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t got = TransportExchange(&net);
    Record("transport", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (got != g_replyStream) {
      state.SkipWithError("transport did not receive the whole reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kRequestBytes + g_replyStream));
  AGNetClose(&net);
}

/* libcurl, loaded at run time so the benchmark needs no extra link. */
struct Libcurl {
  void *handle = nullptr;
  CURL *(*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL *, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL *) = nullptr;
  CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL *) = nullptr;
  curl_slist *(*slist_append)(curl_slist *, const char *) = nullptr;
  void (*slist_free_all)(curl_slist *) = nullptr;
  // Fails if the library or any one of the functions is missing, so after a true result all the
  // pointers can be called.
  bool Load() {
    handle = dlopen("libcurl.so.4", RTLD_NOW);
    if (!handle) return false;
    easy_init = reinterpret_cast<decltype(easy_init)>(dlsym(handle, "curl_easy_init"));
    easy_setopt = reinterpret_cast<decltype(easy_setopt)>(dlsym(handle, "curl_easy_setopt"));
    easy_perform = reinterpret_cast<decltype(easy_perform)>(dlsym(handle, "curl_easy_perform"));
    easy_getinfo = reinterpret_cast<decltype(easy_getinfo)>(dlsym(handle, "curl_easy_getinfo"));
    easy_cleanup = reinterpret_cast<decltype(easy_cleanup)>(dlsym(handle, "curl_easy_cleanup"));
    slist_append = reinterpret_cast<decltype(slist_append)>(dlsym(handle, "curl_slist_append"));
    slist_free_all = reinterpret_cast<decltype(slist_free_all)>(dlsym(handle, "curl_slist_free_all"));
    return easy_init && easy_setopt && easy_perform && easy_getinfo && easy_cleanup && slist_append &&
           slist_free_all;
  }
};

// libcurl takes a return value other than the size it offered as a write error and aborts the
// transfer, so the full count is returned though the data is dropped.
size_t CountBytes(char *, size_t size, size_t n, void *ctx) {
  *static_cast<size_t *>(ctx) += size * n;
  return size * n;
}

void BM_Libcurl(benchmark::State &state) {
  // Static, so the library is loaded once, outside the timed loop, even when the benchmark
  // function is called again.
  static Libcurl curl;
  static bool loaded = curl.Load();
  if (!loaded) {
    state.SkipWithError("libcurl.so.4 not found");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/sync";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // A new handle for each iteration prevents libcurl from reusing a connection, so connecting is
    // part of its time as it is for the transport.
    CURL *h = curl.easy_init();
    curl_slist *headers = curl.slist_append(nullptr, "Content-Type: application/x-mal-client-data");
    // A header without a value removes the one libcurl would add. With "Expect: 100-continue" it
    // would hold back the body for a while, as Serve never sends the interim answer.
    headers = curl.slist_append(headers, "Expect:");
    size_t got = 0;
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_PROXY, "");
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, g_request.data());
    // The size must be given because the body contains zero bytes. libcurl doesn't copy the POST
    // data, so g_request has to outlive the transfer.
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(g_request.size()));
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, CountBytes);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &got);
    CURLcode rc = curl.easy_perform(h);
    // The handle refers to this list during the transfer, so it may be freed only after
    // easy_perform.
    curl.slist_free_all(headers);
    curl.easy_cleanup(h);
    Record("libcurl", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != CURLE_OK || got != g_replyStream) {
      state.SkipWithError("libcurl did not receive the whole reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kRequestBytes + g_replyStream));
}

void BM_CurlProgram(benchmark::State &state) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/corvane-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string body = std::string(dir) + "/request.bin";
  FILE *f = std::fopen(body.c_str(), "wb");
  std::fwrite(g_request.data(), 1, g_request.size(), f);
  std::fclose(f);
  std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/sync";
  std::string data = "@" + body;
  // With -f an HTTP error gives a non-zero exit code, and --data-binary sends the file without
  // stripping line breaks. The array points into data and url, which must live as long as it is
  // used.
  const char *argv[] = {"curl", "-s", "-f", "-o", "/dev/null", "--noproxy", "*", "-H",
                        "Content-Type: application/x-mal-client-data", "-H", "Expect:", "--data-binary",
                        data.c_str(), url.c_str(), nullptr};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // Stays -1 when the spawn fails, so the check below catches that as well as a curl that exits
    // with an error.
    int status = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) == 0)
      waitpid(pid, &status, 0);
    Record("curl program", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kRequestBytes + g_replyStream));
  unlink(body.c_str());
  rmdir(dir);
}

// Wall time is what counts here: the work is shared with server threads and, for the curl program,
// a child process, which the CPU time of this thread would leave out.
BENCHMARK(BM_Transport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Libcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BuildPayloads();
  if (!StartServer()) {
    std::fprintf(stderr, "transport_post: no free loopback port in 21500-21799\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // Gives 0 for a contender that never ran, for example one left out by a filter; the ratio lines
  // below are then skipped.
  auto mean = [](const char *name) {
    auto it = g_times.find(name);
    return it == g_times.end() || it->second.second == 0 ? 0.0 : it->second.first / it->second.second;
  };
  double transport = mean("transport"), libcurl = mean("libcurl"), program = mean("curl program");
  std::printf("\nPOST %zu bytes, reply %zu bytes, loopback port %u\n", kRequestBytes, g_replyStream,
              static_cast<unsigned>(g_port));
  std::printf("transport:    %8.2f ms per exchange\n", transport * 1e3);
  std::printf("libcurl:      %8.2f ms per exchange\n", libcurl * 1e3);
  std::printf("curl program: %8.2f ms per exchange (process start included)\n", program * 1e3);
  // Below 1 the transport is the faster one: 10 ms against 20 ms prints 0.50.
  if (transport > 0 && libcurl > 0) std::printf("ratio transport / libcurl:      %.2f\n", transport / libcurl);
  if (transport > 0 && program > 0) std::printf("ratio transport / curl program: %.2f\n", transport / program);
  benchmark::Shutdown();
  return 0;
}
