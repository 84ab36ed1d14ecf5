/*
** libcorvane_tls.so: the network plug-in ("Security DLL") that secures the
** connection of an exchange whose server has secureConnection set.
**
** Its context starts with the AGNet table; the conduit hands that table to
** every transport. For an exchange that is not secure the table's functions
** are the plain socket functions. For a secure one the socket carries TLS
** (OpenSSL 3, TLS 1.2 at least, no renegotiation, no compression), with
** the server's certificate checked against the system trust store and the
** CA file of the "Secure CA File" preference, and its name checked against
** the server record's host name (also sent as SNI).
**
** Every call stays non-blocking: the TCP connection, a CONNECT tunnel
** through an HTTP proxy and the TLS handshake advance one step per call
** and answer -30 (AG_NET_WOULDBLOCK) until done, so the transport's
** time-outs apply as they do to a plain connection.
**
**  - Direct, or through an HTTP proxy: the connect function does it all.
**    With an HTTP proxy it connects to the location record's secure proxy
**    (secureProxyHost, secureProxyPort; else the HTTP proxy), asks for a
**    CONNECT tunnel to the server with the proxy's Basic credentials and
**    runs TLS inside it. The request inside the tunnel is the one of a
**    direct exchange (origin-form target, no proxy credentials), so the
**    location record's useHttpProxy is cleared while the tunnelled socket
**    lives and restored when it closes.
**  - Through SOCKS: the transport's SOCKS handshake runs in clear over the
**    plain functions; the tunnel through an HTTP proxy behind it (when
**    there is one) and the TLS handshake then run in the first send or
**    receive of the exchange.
**
** A failure fails the call like a failed socket call (the transport then
** reports its usual connection error) and its reason (expired certificate,
** unknown issuer, name mismatch, no TLS on the port, ...) goes to the
** diagnostics echo at once and to the HotSync log at the next hook call.
** The host program's HotSync log is looked up when it is written, so the
** plug-in also loads into a program without one (CorvaneLink's connection
** test, which shows the reasons of its echo).
*/
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hotsync/HotSyncLog.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGProxy.h"
#include "mal/AGSecret.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"
#include "registry/Registry.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// OpenSSL is loaded on the first secure connection, not with the plug-in:
// a HotSync whose servers are all plain never maps libssl and libcrypto,
// whose loading and binding would cost every HotSync a few milliseconds.
// The OpenSSL calls below go through this table of the library's
// functions (the #defines after it), so they read as direct calls.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the plug-in loads OpenSSL 3 by its soname libssl.so.3");

#define CORVANE_OPENSSL_FUNCTIONS(X) \
    X(BIO_clear_flags) \
    X(BIO_free) \
    X(BIO_get_data) \
    X(BIO_get_new_index) \
    X(BIO_meth_new) \
    X(BIO_meth_set_ctrl) \
    X(BIO_meth_set_read) \
    X(BIO_meth_set_write) \
    X(BIO_new) \
    X(BIO_set_data) \
    X(BIO_set_flags) \
    X(BIO_set_init) \
    X(ERR_clear_error) \
    X(ERR_error_string_n) \
    X(ERR_peek_last_error) \
    X(SSL_CIPHER_get_name) \
    X(SSL_CTX_ctrl) \
    X(SSL_CTX_free) \
    X(SSL_CTX_load_verify_locations) \
    X(SSL_CTX_new) \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_CTX_set_options) \
    X(SSL_CTX_set_verify) \
    X(SSL_ctrl) \
    X(SSL_do_handshake) \
    X(SSL_free) \
    X(SSL_get0_param) \
    X(SSL_get_current_cipher) \
    X(SSL_get_error) \
    X(SSL_get_verify_result) \
    X(SSL_get_version) \
    X(SSL_new) \
    X(SSL_read) \
    X(SSL_set1_host) \
    X(SSL_set_bio) \
    X(SSL_set_connect_state) \
    X(SSL_shutdown) \
    X(SSL_write) \
    X(TLS_client_method) \
    X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_VERIFY_PARAM_set_hostflags) \
    X(X509_verify_cert_error_string)

namespace {

constexpr const char *kOpenSslLibrary = "libssl.so.3";

struct OpenSslFunctions {
#define CORVANE_OPENSSL_FIELD(name) decltype(&::name) name = nullptr;
    CORVANE_OPENSSL_FUNCTIONS(CORVANE_OPENSSL_FIELD)
#undef CORVANE_OPENSSL_FIELD
};

OpenSslFunctions g_openSsl;
std::once_flag g_openSslOnce;
bool g_openSslLoaded = false;
char g_openSslProblem[512] = "the TLS library cannot be loaded";  // why it could not be

// Loads OpenSSL once (never unloaded: its own exit handlers run at exit);
// false with the reason when it cannot be.
bool loadOpenSsl(std::string &why) {
    std::call_once(g_openSslOnce, [] {
        void *library = dlopen(kOpenSslLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char *e = dlerror();
            std::snprintf(g_openSslProblem, sizeof g_openSslProblem,
                          "the TLS library %s cannot be loaded (%s); install OpenSSL 3 (Debian package libssl3)",
                          kOpenSslLibrary, e != nullptr ? e : "unknown error");
            return;
        }
        std::string missing;
#define CORVANE_OPENSSL_BIND(name)                                                       \
    g_openSsl.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
    if (g_openSsl.name == nullptr) missing += " " #name;
        CORVANE_OPENSSL_FUNCTIONS(CORVANE_OPENSSL_BIND)
#undef CORVANE_OPENSSL_BIND
        if (!missing.empty()) {
            std::snprintf(g_openSslProblem, sizeof g_openSslProblem,
                          "the TLS library %s lacks%s; install OpenSSL 3 (Debian package libssl3)", kOpenSslLibrary,
                          missing.c_str());
            return;
        }
        g_openSslLoaded = true;
    });
    if (!g_openSslLoaded) why = g_openSslProblem;
    return g_openSslLoaded;
}

}  // namespace

#define BIO_clear_flags (g_openSsl.BIO_clear_flags)
#define BIO_free (g_openSsl.BIO_free)
#define BIO_get_data (g_openSsl.BIO_get_data)
#define BIO_get_new_index (g_openSsl.BIO_get_new_index)
#define BIO_meth_new (g_openSsl.BIO_meth_new)
#define BIO_meth_set_ctrl (g_openSsl.BIO_meth_set_ctrl)
#define BIO_meth_set_read (g_openSsl.BIO_meth_set_read)
#define BIO_meth_set_write (g_openSsl.BIO_meth_set_write)
#define BIO_new (g_openSsl.BIO_new)
#define BIO_set_data (g_openSsl.BIO_set_data)
#define BIO_set_flags (g_openSsl.BIO_set_flags)
#define BIO_set_init (g_openSsl.BIO_set_init)
#define ERR_clear_error (g_openSsl.ERR_clear_error)
#define ERR_error_string_n (g_openSsl.ERR_error_string_n)
#define ERR_peek_last_error (g_openSsl.ERR_peek_last_error)
#define SSL_CIPHER_get_name (g_openSsl.SSL_CIPHER_get_name)
#define SSL_CTX_ctrl (g_openSsl.SSL_CTX_ctrl)
#define SSL_CTX_free (g_openSsl.SSL_CTX_free)
#define SSL_CTX_load_verify_locations (g_openSsl.SSL_CTX_load_verify_locations)
#define SSL_CTX_new (g_openSsl.SSL_CTX_new)
#define SSL_CTX_set_default_verify_paths (g_openSsl.SSL_CTX_set_default_verify_paths)
#define SSL_CTX_set_options (g_openSsl.SSL_CTX_set_options)
#define SSL_CTX_set_verify (g_openSsl.SSL_CTX_set_verify)
#define SSL_ctrl (g_openSsl.SSL_ctrl)
#define SSL_do_handshake (g_openSsl.SSL_do_handshake)
#define SSL_free (g_openSsl.SSL_free)
#define SSL_get0_param (g_openSsl.SSL_get0_param)
#define SSL_get_current_cipher (g_openSsl.SSL_get_current_cipher)
#define SSL_get_error (g_openSsl.SSL_get_error)
#define SSL_get_verify_result (g_openSsl.SSL_get_verify_result)
#define SSL_get_version (g_openSsl.SSL_get_version)
#define SSL_new (g_openSsl.SSL_new)
#define SSL_read (g_openSsl.SSL_read)
#define SSL_set1_host (g_openSsl.SSL_set1_host)
#define SSL_set_bio (g_openSsl.SSL_set_bio)
#define SSL_set_connect_state (g_openSsl.SSL_set_connect_state)
#define SSL_shutdown (g_openSsl.SSL_shutdown)
#define SSL_write (g_openSsl.SSL_write)
#define TLS_client_method (g_openSsl.TLS_client_method)
#define X509_VERIFY_PARAM_set1_ip_asc (g_openSsl.X509_VERIFY_PARAM_set1_ip_asc)
#define X509_VERIFY_PARAM_set_hostflags (g_openSsl.X509_VERIFY_PARAM_set_hostflags)
#define X509_verify_cert_error_string (g_openSsl.X509_verify_cert_error_string)

namespace {

constexpr uint32_t kMarker = 0x544C5321;  // "TLS!"
constexpr const char *kProductKey = "Software\\Corvane";
constexpr const char *kCaFileValue = "Secure CA File";
constexpr size_t kMaxProxyReply = 8192;
constexpr int kBlockPollMs = 30;

// Where a secure socket stands.
enum Phase {
    kPlain,         // not secured: the plain socket functions
    kStart,         // secured, nothing done yet
    kSocks,         // the transport runs its SOCKS handshake in clear
    kTcp,           // connecting to the server or the proxy
    kProxyRequest,  // sending the CONNECT request
    kProxyReply,    // reading the proxy's answer
    kHandshake,     // TLS handshake
    kReady,         // TLS established
    kFailed
};

struct TlsContext;


// Text in secret memory (AGSecret.h): the CONNECT request carries the
// proxy's Basic credentials. Every block it grows through is wiped when
// released and lies outside core dumps.
template <typename T> struct SecretAllocator {
    using value_type = T;
    SecretAllocator() = default;
    template <typename U> SecretAllocator(const SecretAllocator<U> &) {}
    T *allocate(size_t n) {
        void *p = AGSecretAlloc(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { AGSecretFree(p); }
    template <typename U> bool operator==(const SecretAllocator<U> &) const { return true; }
    template <typename U> bool operator!=(const SecretAllocator<U> &) const { return false; }
};
using SecretString = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

struct TlsSocket {
    AGSocket base;  // first: the transport and the network layer use it as an AGSocket
    TlsContext *owner;
    AGSyncProcessor *transport;
    Phase phase;
    SSL *ssl;
    std::string *host;  // the server's name: SNI and name check
    uint16_t port;
    // Where the TCP connection goes (network order) and, with a tunnel, the
    // CONNECT request and the proxy's answer so far.
    uint32_t tcpAddress;
    uint16_t tcpPort;
    bool tunnel;
    bool socks;
    std::string *proxyName;
    SecretString *request;
    size_t requestSent;
    std::string *reply;
    // The location record whose useHttpProxy this socket cleared.
    AGLocationConfig *clearedLocation;
    bool reported;
};

typedef void (*EchoFunc)(const char *);
typedef AGBool (*EchoEnabledFunc)(void);

struct TlsContext {
    AGNet net;  // first: the conduit and the transport use it as an AGNet
    uint32_t marker;
    SSL_CTX *ssl;
    bool sslTried;
    std::string *sslError;
    // The exchange the next socket belongs to (set by the hook).
    AGSyncProcessor *transport;
    AGLocationConfig *location;
    AGBool secure;
    std::string *serverHost;
    uint16_t serverPort;
    // The host program's diagnostics echo.
    EchoFunc echo;
    EchoEnabledFunc echoEnabled;
    // Reasons waiting for the HotSync log (written on the calling thread).
    std::mutex *lock;
    std::vector<std::string> *pendingLog;
};

TlsContext *contextOf(AGNet *net) {
    TlsContext *c = reinterpret_cast<TlsContext *>(net);
    return c != nullptr && c->marker == kMarker ? c : nullptr;
}

std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

/* ---- reasons ---- */

void report(TlsSocket *s, const std::string &reason) {
    if (s->reported) return;
    s->reported = true;
    TlsContext *c = s->owner;
    std::string text = formatText("Secure connection to %s:%u failed: %s.", s->host->c_str(),
                                  (unsigned)s->port, reason.c_str());
    if (c->echo != nullptr && (c->echoEnabled == nullptr || c->echoEnabled()))
        c->echo(("*** " + text + "\n").c_str());
    std::lock_guard<std::mutex> guard(*c->lock);
    c->pendingLog->push_back(text);
}

void flushLog(TlsContext *c) {
    std::vector<std::string> entries;
    {
        std::lock_guard<std::mutex> guard(*c->lock);
        entries.swap(*c->pendingLog);
    }
    if (entries.empty()) return;
    typedef int32_t (*LogFunc)(const char *, int32_t, int32_t);
    LogFunc addEntry = reinterpret_cast<LogFunc>(dlsym(RTLD_DEFAULT, "HotSyncLogAddEntry"));
    if (addEntry == nullptr) return;
    for (const std::string &e : entries) addEntry(e.c_str(), HOTSYNC_LOG_MESSAGE, 0);
}

std::string verifyReason(long result, const std::string &host) {
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the server's certificate is not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "the server's certificate has an unknown issuer (it is not in the system's trust "
               "store or the CA file of the \"Secure CA File\" preference)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the server's certificate does not match the host name \"" + host + "\" (name mismatch)";
    case X509_V_ERR_CERT_REVOKED:
        return "the server's certificate has been revoked";
    case X509_V_ERR_INVALID_PURPOSE:
        return "the server's certificate is not meant for a TLS server";
    default:
        return std::string("the server's certificate was not accepted: ") +
               X509_verify_cert_error_string(result);
    }
}

// Why a handshake step failed.
std::string handshakeReason(TlsSocket *s, int sslError) {
    long verify = SSL_get_verify_result(s->ssl);
    if (verify != X509_V_OK) return verifyReason(verify, *s->host);
    unsigned long e = ERR_peek_last_error();
    int reason = ERR_GET_REASON(e);
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
        reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return "the server closed the connection during the secure handshake";
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_HTTP_REQUEST ||
        reason == SSL_R_UNKNOWN_PROTOCOL)
        return "the server did not answer in TLS (is it a plain HTTP server on this port?)";
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
        return "the server offers no TLS version of 1.2 or later";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return e != 0 ? std::string("the secure handshake failed: ") + text
                  : std::string("the secure handshake failed");
}

/* ---- the socket BIO: send without SIGPIPE, recv, non-blocking ---- */

int bioWrite(BIO *bio, const char *data, int length) {
    int fd = (int)(intptr_t)BIO_get_data(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = send(fd, data, (size_t)length, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
        return -1;
    }
    return (int)n;
}

int bioRead(BIO *bio, char *buffer, int length) {
    int fd = (int)(intptr_t)BIO_get_data(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(fd, buffer, (size_t)length, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
        return -1;
    }
    return (int)n;
}

long bioCtrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD *socketMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
        }
        return m;
    }();
    return method;
}

/* ---- the TLS client settings of a run ---- */

std::string caFilePreference() {
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, kProductKey, REG_ACCESS_READ, &key) != REG_OK) return "";
    char *text = nullptr;
    std::string value;
    if (RegistryReadText(key, kCaFileValue, 4096, &text) == REG_OK && text != nullptr) value = text;
    free(text);
    RegistryCloseKey(key);
    return value;
}

SSL_CTX *clientSettings(TlsContext *c) {
    if (c->sslTried) return c->ssl;
    c->sslTried = true;
    if (!loadOpenSsl(*c->sslError)) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *c->sslError = "the TLS library cannot be started";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    std::string caFile = caFilePreference();
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        *c->sslError = "the CA file \"" + caFile +
                       "\" of the \"Secure CA File\" preference cannot be read or holds no certificate";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    c->ssl = ctx;
    return ctx;
}

/* ---- the phases of a secure socket ---- */

int32_t fail(TlsSocket *s, const std::string &reason) {
    if (!reason.empty()) report(s, reason);
    s->phase = kFailed;
    s->base.socketState = AG_SOCKET_CLOSED;
    return AG_NET_CONNECT_FAILED;
}

void restoreLocation(TlsSocket *s) {
    if (s->clearedLocation != nullptr) {
        s->clearedLocation->useHttpProxy = 1;
        s->clearedLocation = nullptr;
    }
}

// The request inside a tunnel is that of a direct exchange.
void clearHttpProxy(TlsSocket *s) {
    AGLocationConfig *l = s->owner->location;
    if (l != nullptr && l->useHttpProxy) {
        l->useHttpProxy = 0;
        s->clearedLocation = l;
    }
}

int32_t buildConnectRequest(TlsSocket *s) {
    std::string target = *s->host + ":" + std::to_string(s->port);
    SecretString &request = *s->request;
    request.clear();
    request.reserve(512);
    request.append("CONNECT ").append(target).append(" HTTP/1.0\r\nHost: ").append(target);
    request.append("\r\nUser-Agent: Mozilla/3.0 (compatible; MAL  0.7)\r\n");
    AGLocationConfig *l = s->owner->location;
    if (l != nullptr && l->useProxyAuthentication && l->proxyUsername != nullptr &&
        l->proxyPassword != nullptr) {
        char *line = AGProxyCreateAuthHeader(l->proxyUsername, l->proxyPassword, FALSE);
        if (line == nullptr) return fail(s, "out of memory");
        request.reserve(request.size() + strlen(line) + 2);
        request += line;
        explicit_bzero(line, strlen(line));
        free(line);
    }
    request += "\r\n";
    s->requestSent = 0;
    return 0;
}

// Decides at the first connect how this socket reaches the server.
int32_t planRoute(TlsSocket *s, uint32_t address, uint16_t port) {
    AGSyncProcessor *t = s->transport;
    AGLocationConfig *l = s->owner->location;
    s->socks = t != nullptr && t->socksProxyHost != nullptr;
    s->tunnel = t != nullptr && t->httpProxyHost != nullptr;
    s->tcpAddress = address;
    s->tcpPort = port;
    if (s->tunnel) {
        clearHttpProxy(s);
        if (int32_t rc = buildConnectRequest(s)) return rc;
        *s->proxyName = std::string(t->httpProxyHost) + ":" + std::to_string(t->httpProxyPort);
        // Without SOCKS the tunnel goes through the secure proxy when the
        // location record names one; behind SOCKS it goes through the HTTP
        // proxy the SOCKS connection leads to.
        if (!s->socks && l != nullptr && l->secureProxyHost != nullptr && l->secureProxyHost[0] != '\0' &&
            l->secureProxyPort != 0) {
            uint32_t secure = AGNetGetHostAddr(&s->owner->net, l->secureProxyHost);
            *s->proxyName = std::string(l->secureProxyHost) + ":" + std::to_string(l->secureProxyPort);
            if (secure == 0 || secure == 0xFFFFFFFFu)
                return fail(s, "the secure proxy " + *s->proxyName + " cannot be resolved");
            s->tcpAddress = secure;
            s->tcpPort = l->secureProxyPort;
        }
    }
    s->phase = s->socks ? kSocks : kTcp;
    return 0;
}

int32_t startHandshake(TlsSocket *s) {
    SSL_CTX *ctx = clientSettings(s->owner);
    if (ctx == nullptr) return fail(s, *s->owner->sslError);
    s->ssl = SSL_new(ctx);
    BIO *bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
    if (s->ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        return fail(s, "the TLS library cannot be started");
    }
    BIO_set_data(bio, (void *)(intptr_t)s->base.socketHandle);
    BIO_set_init(bio, 1);
    SSL_set_bio(s->ssl, bio, bio);
    const char *host = s->host->c_str();
    X509_VERIFY_PARAM *param = SSL_get0_param(s->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    in_addr v4;
    in6_addr v6;
    bool literal = inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
    if (literal) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) return fail(s, "bad server address");
    } else {
        // SNI carries names only, never an address.
        if (SSL_set_tlsext_host_name(s->ssl, host) != 1 || SSL_set1_host(s->ssl, host) != 1)
            return fail(s, "bad server name");
    }
    SSL_set_connect_state(s->ssl);
    // Once the tunnel stands, the transport sees a direct connection: a
    // failure from here on is a failure to connect to the server.
    if (s->tunnel && !s->socks && s->transport != nullptr && s->transport->httpProxyHost != nullptr) {
        free(s->transport->httpProxyHost);
        s->transport->httpProxyHost = nullptr;
    }
    s->phase = kHandshake;
    return AG_NET_WOULDBLOCK;
}

int32_t proxyStatus(TlsSocket *s) {
    const std::string &reply = *s->reply;
    int status = 0;
    size_t space = reply.find(' ');
    if (reply.compare(0, 5, "HTTP/") == 0 && space != std::string::npos)
        status = std::atoi(reply.c_str() + space + 1);
    if (status == 200) {
        s->reply->clear();
        return startHandshake(s);
    }
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    if (status == 407)
        return fail(s, "the proxy " + *s->proxyName + " refused the credentials for the tunnel (" + line + ")");
    return fail(s, "the proxy " + *s->proxyName + " refused the tunnel to the server (" +
                       (line.empty() ? std::string("no answer") : line) + ")");
}

// Advances the route one step: 0 once TLS stands, -30, or a failure.
int32_t advance(TlsSocket *s) {
    for (;;) {
        switch (s->phase) {
        case kTcp: {
            int32_t rc = AGNetConnect(&s->owner->net, &s->base, s->tcpAddress, s->tcpPort, FALSE);
            if (rc == AG_NET_WOULDBLOCK) return rc;
            if (rc != 0) {
                // A refused server connection is the transport's to report.
                s->phase = kFailed;
                if (s->tunnel) report(s, "the proxy " + *s->proxyName + " cannot be reached");
                return AG_NET_CONNECT_FAILED;
            }
            s->base.socketState = AG_SOCKET_CONNECTING;
            if (s->tunnel) {
                s->phase = kProxyRequest;
            } else if (int32_t h = startHandshake(s); h != AG_NET_WOULDBLOCK) {
                return h;
            }
            continue;
        }
        case kSocks:
            // The SOCKS handshake is over: the tunnel or TLS follows.
            s->base.socketState = AG_SOCKET_CONNECTING;
            if (s->tunnel) {
                s->phase = kProxyRequest;
            } else if (int32_t h = startHandshake(s); h != AG_NET_WOULDBLOCK) {
                return h;
            }
            continue;
        case kProxyRequest: {
            const SecretString &r = *s->request;
            while (s->requestSent < r.size()) {
                ssize_t n = send(s->base.socketHandle, r.data() + s->requestSent, r.size() - s->requestSent,
                                 MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    return AG_NET_WOULDBLOCK;
                if (n <= 0) return fail(s, "the proxy " + *s->proxyName + " closed the connection");
                s->requestSent += (size_t)n;
            }
            s->phase = kProxyReply;
            continue;
        }
        case kProxyReply:
            // One byte at a time: nothing of the server's side is read here.
            for (;;) {
                char c;
                ssize_t n = recv(s->base.socketHandle, &c, 1, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    return AG_NET_WOULDBLOCK;
                if (n <= 0) {
                    if (s->reply->empty())
                        return fail(s, "the proxy " + *s->proxyName + " closed the connection without an answer");
                    return proxyStatus(s);
                }
                *s->reply += c;
                size_t size = s->reply->size();
                if (size >= 4 && s->reply->compare(size - 4, 4, "\r\n\r\n") == 0) return proxyStatus(s);
                if (size >= 2 && s->reply->compare(size - 2, 2, "\n\n") == 0) return proxyStatus(s);
                if (size > kMaxProxyReply)
                    return fail(s, "the proxy " + *s->proxyName + " sent an answer too long to be a tunnel");
            }
        case kHandshake: {
            ERR_clear_error();
            int rc = SSL_do_handshake(s->ssl);
            if (rc == 1) {
                s->phase = kReady;
                s->base.socketState = AG_SOCKET_CONNECTED;
                TlsContext *c = s->owner;
                if (c->echo != nullptr && (c->echoEnabled == nullptr || c->echoEnabled()))
                    c->echo(formatText("*** Secure connection to %s:%u: %s, %s, certificate verified\n",
                                       s->host->c_str(), (unsigned)s->port, SSL_get_version(s->ssl),
                                       SSL_get_cipher_name(s->ssl))
                                .c_str());
                return 0;
            }
            int error = SSL_get_error(s->ssl, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return AG_NET_WOULDBLOCK;
            std::string reason = handshakeReason(s, error);
            ERR_clear_error();
            return fail(s, reason);
        }
        case kReady:
            return 0;
        default:
            return AG_NET_CONNECT_FAILED;
        }
    }
}

// Waits until the socket can go on (a blocking call).
void waitSocket(TlsSocket *s) {
    struct pollfd p{s->base.socketHandle, POLLIN | POLLOUT, 0};
    poll(&p, 1, kBlockPollMs);
}

// For send and receive: TLS stands (0), -30, or an error.
int32_t ready(TlsSocket *s, AGBool block) {
    for (;;) {
        int32_t rc;
        if (s->phase == kReady) return 0;
        if (s->phase == kFailed || s->phase == kStart || s->phase == kTcp) return AG_NET_ERROR;
        rc = advance(s);
        if (rc == 0) return 0;
        if (rc != AG_NET_WOULDBLOCK) return AG_NET_ERROR;
        if (!block) return rc;
        waitSocket(s);
    }
}

/* ---- the AGNet functions ---- */

TlsSocket *tlsOf(AGSocket *socket) { return reinterpret_cast<TlsSocket *>(socket); }

AGSocket *socketNew(AGNet *net) {
    TlsContext *c = contextOf(net);
    if (c == nullptr) return nullptr;
    TlsSocket *s = static_cast<TlsSocket *>(calloc(1, sizeof(TlsSocket)));
    if (s == nullptr) return nullptr;
    s->base.socketHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->base.socketHandle < 0) {
        free(s);
        return nullptr;
    }
    s->base.socketState = AG_SOCKET_CREATED;
    s->owner = c;
    s->transport = c->transport;
    s->phase = c->secure && c->transport != nullptr ? kStart : kPlain;
    if (s->phase != kPlain) {
        s->host = new std::string(*c->serverHost);
        s->port = c->serverPort;
        s->proxyName = new std::string;
        s->request = new SecretString;
        s->reply = new std::string;
    }
    return &s->base;
}

int32_t netConnect(AGNet *net, AGSocket *socket, uint32_t address, uint16_t port, AGBool block) {
    if (socket == nullptr) return AG_NET_ERROR;
    TlsSocket *s = tlsOf(socket);
    if (s->phase == kPlain) return AGNetConnect(net, socket, address, port, block);
    if (s->phase == kStart)
        if (int32_t rc = planRoute(s, address, port)) return rc;
    // Through SOCKS the transport's handshake needs the plain connection only.
    if (s->phase == kSocks) return AGNetConnect(net, socket, address, port, block);
    for (;;) {
        int32_t rc = advance(s);
        if (rc != AG_NET_WOULDBLOCK || !block) return rc;
        waitSocket(s);
    }
}

// The TLS side of a send or receive: move(offset, count) runs SSL_write or
// SSL_read on the bytes from offset. Blocking, it goes on until all length
// bytes moved; non-blocking, it returns what one call moved, else -30.
template <typename Move>
int32_t transfer(TlsSocket *s, AGSocket *socket, int32_t length, AGBool block, bool reading, Move move) {
    int32_t total = 0;
    for (;;) {
        int32_t rc = ready(s, block);
        if (rc == AG_NET_ERROR) {
            socket->socketState = AG_SOCKET_CLOSED;
            return rc;
        }
        if (rc == 0) {
            if (length - total <= 0) return total;
            ERR_clear_error();
            int n = move(total, length - total);
            if (n > 0) {
                total += n;
                if (!block || total == length) return total;
                continue;
            }
            int error = SSL_get_error(s->ssl, n);
            if (reading && error == SSL_ERROR_ZERO_RETURN) return total;  // the server closed
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                socket->socketState = AG_SOCKET_CLOSED;
                return AG_NET_ERROR;
            }
        }
        if (!block) return total > 0 ? total : AG_NET_WOULDBLOCK;
        waitSocket(s);
    }
}

int32_t netSend(AGNet *net, AGSocket *socket, const uint8_t *data, int32_t length, AGBool block) {
    if (socket == nullptr) return AG_NET_ERROR;
    TlsSocket *s = tlsOf(socket);
    if (s->phase == kPlain || (s->phase == kSocks && socket->socksProgress != nullptr))
        return AGNetSend(net, socket, data, length, block);
    return transfer(s, socket, length, block, false,
                    [&](int32_t at, int32_t count) { return SSL_write(s->ssl, data + at, count); });
}

int32_t netRecv(AGNet *net, AGSocket *socket, uint8_t *buffer, int32_t length, AGBool block) {
    if (socket == nullptr) return AG_NET_ERROR;
    TlsSocket *s = tlsOf(socket);
    if (s->phase == kPlain || (s->phase == kSocks && socket->socksProgress != nullptr))
        return AGNetRead(net, socket, buffer, length, block);
    return transfer(s, socket, length, block, true,
                    [&](int32_t at, int32_t count) { return SSL_read(s->ssl, buffer + at, count); });
}

int32_t netClose(AGNet *net, AGSocket *socket) {
    if (socket == nullptr) return 0;
    TlsSocket *s = tlsOf(socket);
    if (s->phase != kPlain) {
        // A socket the transport gives up on before TLS stands: the
        // server (or the proxy) never finished the handshake in time.
        if (!s->reported && socket->socketHandle != -1) {
            if (s->phase == kHandshake)
                report(s, "the server did not complete the secure handshake in time");
            else if (s->phase == kProxyRequest || s->phase == kProxyReply)
                report(s, "the proxy " + *s->proxyName + " did not open the tunnel in time");
        }
        if (s->ssl != nullptr && s->phase == kReady && socket->socketHandle != -1) {
            ERR_clear_error();
            SSL_shutdown(s->ssl);  // one close_notify, never waited for
            ERR_clear_error();
        }
        restoreLocation(s);
        s->phase = kFailed;
    }
    return AGNetSocketClose(net, socket);
}

void socketFree(AGNet *net, AGSocket *socket) {
    if (socket == nullptr) return;
    net->closeFunc(net, socket);
    TlsSocket *s = tlsOf(socket);
    if (s->ssl != nullptr) SSL_free(s->ssl);
    if (socket->socksProgress != nullptr) {
        free(socket->socksProgress->buffer);
        free(socket->socksProgress);
    }
    delete s->host;
    delete s->proxyName;
    delete s->request;
    delete s->reply;
    free(s);
}

// The host program's diagnostics echo: the one of the library that holds
// the transport's send function (the conduit, or the configuration
// program), else one the program exports.
void findEcho(TlsContext *c, AGSyncProcessor *transport) {
    if (c->echo != nullptr || transport == nullptr) return;
    Dl_info info;
    void *probe = reinterpret_cast<void *>(transport->sendDataFunc);
    if (probe != nullptr && dladdr(probe, &info) != 0 && info.dli_fname != nullptr) {
        void *library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (library != nullptr) {
            c->echo = reinterpret_cast<EchoFunc>(dlsym(library, "AGDiagnosticsEcho"));
            c->echoEnabled = reinterpret_cast<EchoEnabledFunc>(dlsym(library, "AGDiagnosticsEchoEnabled"));
            dlclose(library);
        }
    }
    if (c->echo == nullptr) {
        c->echo = reinterpret_cast<EchoFunc>(dlsym(RTLD_DEFAULT, "AGDiagnosticsEcho"));
        c->echoEnabled = reinterpret_cast<EchoEnabledFunc>(dlsym(RTLD_DEFAULT, "AGDiagnosticsEchoEnabled"));
    }
}

}  // namespace

PLUGIN_EXPORT int32_t NetGetCtxSize(void) { return (int32_t)sizeof(TlsContext); }

PLUGIN_EXPORT int32_t NetInit(AGNet *net) {
    if (net == nullptr) return -1;
    TlsContext *c = reinterpret_cast<TlsContext *>(net);
    std::memset(c, 0, sizeof *c);
    if (AGNetInit(&c->net) != 0) return -1;
    AGNetSetIOFuncs(&c->net, netSend, netConnect, netRecv, netClose, socketNew, socketFree, 0);
    c->marker = kMarker;
    c->sslError = new std::string;
    c->serverHost = new std::string;
    c->lock = new std::mutex;
    c->pendingLog = new std::vector<std::string>;
    return 0;
}

PLUGIN_EXPORT int32_t NetPreSyncHook(AGNet *net, AGServerConfig *server, AGLocationConfig *location,
                                     AGSyncProcessor *transport, AGBool secure) {
    TlsContext *c = contextOf(net);
    if (c == nullptr) return -1;
    flushLog(c);
    c->transport = transport;
    c->location = location;
    c->secure = transport != nullptr && secure ? 1 : 0;
    *c->serverHost = server != nullptr && server->hostname != nullptr ? server->hostname : "";
    c->serverPort = server != nullptr ? (uint16_t)server->port : 0;
    if (c->secure && transport->serverName != nullptr) *c->serverHost = transport->serverName;
    if (c->secure && transport->serverPort != 0) c->serverPort = transport->serverPort;
    findEcho(c, transport);
    return 0;
}

PLUGIN_EXPORT int32_t NetClose(AGNet *net) {
    TlsContext *c = contextOf(net);
    if (c == nullptr) return net != nullptr ? AGNetClose(net) : 0;
    flushLog(c);
    if (c->ssl != nullptr) SSL_CTX_free(c->ssl);
    delete c->sslError;
    delete c->serverHost;
    delete c->lock;
    delete c->pendingLog;
    c->marker = 0;
    return AGNetClose(&c->net);
}
