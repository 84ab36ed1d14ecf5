/*
** Fuzz target: the reading of a proxy auto-configuration answer into the
** proxy the sync transport uses (AGProxyParseAutoConfigAnswer). The answer
** is whatever a downloaded script chose to return.
*/
#include "mal/AGProxy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The evaluator hands over at most 259 characters; longer texts are
    ** read the same way, so take the input whole. */
    std::string answer(reinterpret_cast<const char *>(data), size);
    answer = answer.c_str(); /* up to the first zero, as a C text */

    char *host = nullptr;
    uint16_t port = 0;
    int32_t kind = AGProxyParseAutoConfigAnswer(answer.c_str(), &host, &port);
    if (kind == AG_PAC_NONE) {
        if (host != nullptr)
            std::abort(); /* no proxy, yet a host was handed out */
        return 0;
    }
    if (kind != AG_PAC_HTTP && kind != AG_PAC_SOCKS)
        std::abort();
    /* A named proxy has a non-empty host taken from the answer, free of
    ** the separators, and a usable port. */
    if (host == nullptr || *host == '\0' || port == 0)
        std::abort();
    if (std::strchr(host, ':') != nullptr || std::strchr(host, ';') != nullptr)
        std::abort();
    if (answer.find(std::string(host) + ":") == std::string::npos)
        std::abort();
    if (kind == AG_PAC_SOCKS && answer.find("SOCKS") == std::string::npos)
        std::abort();
    if (kind == AG_PAC_HTTP && answer.find("PROXY") == std::string::npos)
        std::abort();
    std::free(host);
    return 0;
}
