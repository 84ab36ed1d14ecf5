/*
** A network plug-in with three of its four entries (no NetPreSyncHook).
** The conduit must leave such a plug-in alone and use its built-in network
** layer; every call that does arrive is appended to the file named by
** $CORVANE_TEST_PLUGIN_TRACE, so a test sees any call that should not be.
*/
#include <cstdio>
#include <cstdlib>

#include "mal/AGNet.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void trace(const char *call) {
    const char *path = std::getenv("CORVANE_TEST_PLUGIN_TRACE");
    if (path == nullptr || path[0] == '\0') return;
    if (FILE *file = std::fopen(path, "a")) {
        std::fprintf(file, "partial %s\n", call);
        std::fclose(file);
    }
}

}  // namespace

PLUGIN_EXPORT int32_t NetGetCtxSize(void) {
    trace("NetGetCtxSize");
    return (int32_t)sizeof(AGNet);
}

PLUGIN_EXPORT int32_t NetInit(AGNet *net) {
    trace("NetInit");
    return net != nullptr ? AGNetInit(net) : -1;
}

PLUGIN_EXPORT int32_t NetClose(AGNet *net) {
    trace("NetClose");
    return net != nullptr ? AGNetClose(net) : 0;
}
