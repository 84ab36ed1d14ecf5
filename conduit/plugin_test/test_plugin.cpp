/*
** A network plug-in ("Security DLL") for the tests. It serves the built-in
** network layer, so exchanges work as without it, and appends one line per
** call of the plug-in interface to the file named by
** $CORVANE_TEST_PLUGIN_TRACE:
**
**   NetGetCtxSize
**   NetInit size-ok|size-wrong
**   NetPreSyncHook <host>:<port> transport|none secure=<0|1> context-ok|context-wrong
**   NetClose context-ok|context-wrong
**
** The context it asks for is larger than the network table; the tail holds
** a marker that NetInit writes and the later calls check, so a conduit that
** passes a context of the wrong size or another context shows in the trace.
*/
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mal/AGNet.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"
#include "mal/AGLocationConfig.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kMarker = 0x436F7276;  // "Corv"

struct PluginContext {
    AGNet net;  // first: the conduit and the transport use it as an AGNet
    uint32_t marker;
    uint32_t calls;
};

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

void trace(const char *format, ...) {
    const char *path = std::getenv("CORVANE_TEST_PLUGIN_TRACE");
    if (path == nullptr || path[0] == '\0') return;
    FILE *file = std::fopen(path, "a");
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

const char *contextState(AGNet *net) {
    return net != nullptr && reinterpret_cast<PluginContext *>(net)->marker == kMarker
               ? "context-ok"
               : "context-wrong";
}

}  // namespace

PLUGIN_EXPORT int32_t NetGetCtxSize(void) {
    trace("NetGetCtxSize");
    return (int32_t)sizeof(PluginContext);
}

PLUGIN_EXPORT int32_t NetInit(AGNet *net) {
    if (net == nullptr) {
        trace("NetInit none");
        return -1;
    }
    PluginContext *context = reinterpret_cast<PluginContext *>(net);
    // A context of the asked size arrives zero-filled beyond the table.
    trace("NetInit %s", context->marker == 0 && context->calls == 0 ? "size-ok" : "size-wrong");
    context->marker = kMarker;
    return AGNetInit(&context->net);
}

PLUGIN_EXPORT int32_t NetClose(AGNet *net) {
    trace("NetClose %s", contextState(net));
    return net != nullptr ? AGNetClose(net) : 0;
}

PLUGIN_EXPORT int32_t NetPreSyncHook(AGNet *net, AGServerConfig *server, AGLocationConfig *location,
                                     AGSyncProcessor *transport, AGBool secure) {
    trace("NetPreSyncHook %s:%d %s secure=%d %s", server && server->hostname ? server->hostname : "?",
          server ? server->port : 0, transport ? "transport" : "none", secure ? 1 : 0,
          contextState(net));
    return 0;
}
