/*
** Proxy helpers: the Basic credentials header line for an HTTP proxy, the
** exclusion list that sends some hosts around every proxy, and the
** reading of a proxy auto-configuration answer into one proxy.
*/
#include "mal/AGProxy.h"

#include "mal/AGArray.h"
#include "mal/AGBase64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

char *AGProxyCreateAuthHeader(const char *username, const char *password,
                              AGBool useAuthorizationHeader) {
  if (!username) username = "";
  if (!password) password = "";
  /* Put together by copying, never through stdio, whose work buffers
  ** could keep a copy of the credentials behind. */
  size_t userLength = std::strlen(username), passwordLength = std::strlen(password);
  size_t plainLength = userLength + 1 + passwordLength;
  char *plain = static_cast<char *>(std::malloc(plainLength + 1));
  if (!plain) return nullptr;
  std::memcpy(plain, username, userLength);
  plain[userLength] = ':';
  std::memcpy(plain + userLength + 1, password, passwordLength + 1);
  char *encoded = AGBase64Encode(reinterpret_cast<const uint8_t *>(plain),
                                 static_cast<int32_t>(plainLength));
  /* The clear credentials do not outlive this call. */
  explicit_bzero(plain, plainLength);
  std::free(plain);
  if (!encoded) return nullptr;
  const char *prefix = useAuthorizationHeader ? "Authorization: Basic " : "Proxy-authorization: Basic ";
  size_t prefixLength = std::strlen(prefix), encodedLength = std::strlen(encoded);
  char *line = static_cast<char *>(std::malloc(prefixLength + encodedLength + 3));
  if (line) {
    std::memcpy(line, prefix, prefixLength);
    std::memcpy(line + prefixLength, encoded, encodedLength);
    std::memcpy(line + prefixLength + encodedLength, "\r\n", 3);
  }
  /* Base64 is no protection: wipe the encoded text as well. */
  explicit_bzero(encoded, std::strlen(encoded));
  AGBase64EncodedBufferFree(encoded);
  return line;
}

int32_t AGProxyCheckExclusionArray(struct AGArray *exclusions, const char *hostname) {
  if (!hostname) return 0;
  size_t hostLength = std::strlen(hostname);
  int32_t n = AGArrayCount(exclusions);
  for (int32_t i = 0; i < n; i++) {
    const char *exclusion = static_cast<const char *>(AGArrayElementAt(exclusions, i));
    /* An empty entry (a stray separator in the settings) would otherwise
    ** match every host and silently switch the proxy off everywhere. */
    if (!exclusion || !*exclusion) continue;
    size_t length = std::strlen(exclusion);
    if (length <= hostLength && std::memcmp(hostname + hostLength - length, exclusion, length) == 0)
      return 1;
  }
  return 0;
}

/* Reads one "KEYWORD host:port" entry starting at the keyword. */
static bool ParseEntry(const char *keyword, char **host, uint16_t *port) {
  const char *p = keyword;
  for (int i = 0; i < 6; i++)
    if (!*p++) return false; /* the text ends inside "PROXY " */
  const char *hostStart = p;
  const char *colon = nullptr;
  for (const char *q = hostStart; *q && *q != ';'; q++) {
    if (*q == ':') {
      colon = q;
      break;
    }
  }
  if (!colon || colon == hostStart) return false;
  unsigned long value = 0;
  const char *d = colon + 1;
  if (*d < '0' || *d > '9') return false;
  while (*d >= '0' && *d <= '9' && value <= 65535) value = value * 10 + static_cast<unsigned>(*d++ - '0');
  if (value == 0 || value > 65535) return false;
  size_t hostLength = static_cast<size_t>(colon - hostStart);
  char *copy = static_cast<char *>(std::malloc(hostLength + 1));
  if (!copy) return false;
  std::memcpy(copy, hostStart, hostLength);
  copy[hostLength] = 0;
  *host = copy;
  *port = static_cast<uint16_t>(value);
  return true;
}

static bool FindEntry(const char *answer, const char *keyword, char **host, uint16_t *port) {
  for (const char *k = std::strstr(answer, keyword); k; k = std::strstr(k + 1, keyword))
    if (ParseEntry(k, host, port)) return true;
  return false;
}

int32_t AGProxyParseAutoConfigAnswer(const char *answer, char **host, uint16_t *port) {
  if (!answer || !host || !port) return AG_PAC_NONE;
  if (FindEntry(answer, "PROXY", host, port)) return AG_PAC_HTTP;
  if (FindEntry(answer, "SOCKS", host, port)) return AG_PAC_SOCKS;
  return AG_PAC_NONE;
}

}  // extern "C"
