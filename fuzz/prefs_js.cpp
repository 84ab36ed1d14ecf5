/*
** Fuzz target: a browser profile's prefs.js, read into a location record.
**
** Any input must read without fault; afterwards the record has no
** exception list, the flag after it is clear, a proxy in use has its host,
** and the credentials and secure proxy are as they were.
*/
#include "proxy/BrowserProxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 20)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f)
        return 0;
    AGLocationConfig *config = AGLocationConfigNew();
    config->proxyUsername = strdup("user");
    config->secureProxyHost = strdup("ssl");
    config->reservedFlag = TRUE;
    config->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    AGArrayAppend(config->proxyExceptions, strdup("intranet"));
    ReadNetscapePrefs(config, f);
    fclose(f);
    if (config->proxyExceptions || config->reservedFlag ||
        (config->useHttpProxy && !config->httpProxyHost) ||
        (config->useSocksProxy && !config->socksProxyHost) ||
        (config->httpProxyHost && strlen(config->httpProxyHost) >= BROWSER_PREFS_WORD_MAX) ||
        !config->proxyUsername || strcmp(config->proxyUsername, "user") != 0 ||
        !config->secureProxyHost || strcmp(config->secureProxyHost, "ssl") != 0)
        __builtin_trap();
    AGLocationConfigFree(config);
    return 0;
}
