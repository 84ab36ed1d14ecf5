/*
** The network plug-in named by "Security DLL" (see AGNetPlugin.h).
*/
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/AGNetPlugin.h"
#include "desktop/AGSyncCommon.h"

namespace {

// A plug-in context larger than this is taken as a broken plug-in.
constexpr int32_t kMaxPluginContext = 16 * 1024 * 1024;

// Adds a separator just where one is needed: "/opt/c" and "/opt/c/" both give "/opt/c/plugins".
std::string joinPath(const char *directory, const char *name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

void setProblem(char **problem, const std::string &text) {
    if (problem != nullptr) *problem = strdup(text.c_str());
}

}  // namespace

extern "C" {

// An absolute value is taken as it stands, and a bare file name is looked up under home: "net.so"
// with home "/opt/c" gives "/opt/c/plugins/net.so". A relative path such as "lib/net.so" gives
// null. The caller frees the result.
char *AGNetPluginResolvePath(const char *value, const char *home) {
    if (value == nullptr || value[0] == '\0') return nullptr;
    if (value[0] == '/') return strdup(value);
    if (std::strchr(value, '/') != nullptr) return nullptr;
    // These two contain no slash, so they pass the test above, yet they name directories.
    if (std::strcmp(value, ".") == 0 || std::strcmp(value, "..") == 0) return nullptr;
    if (home == nullptr || home[0] == '\0') return nullptr;
    return strdup(joinPath(joinPath(home, "plugins").c_str(), value).c_str());
}

// Call this before AGNetPluginOpenNetwork, which decides by the loaded flag set here. A text left
// in *problem is the caller's to free; when no plug-in is configured there is none.
int32_t AGNetPluginBind(AGNetPlugin *plugin, char **problem) {
    if (problem != nullptr) *problem = nullptr;
    if (plugin == nullptr) return AG_NET_PLUGIN_NONE;
    std::memset(plugin, 0, sizeof *plugin);
    char *name = GetSecurityDllName();
    if (name == nullptr) return AG_NET_PLUGIN_NONE;
    char *home = AGSyncCommonGetHome();
    char *path = AGNetPluginResolvePath(name, home);
    free(home);
    // A bare name also ends here when no home directory is stored.
    if (path == nullptr) {
        setProblem(problem, std::string("network plug-in \"") + name +
                                "\" is not an absolute path or a file name of the plug-in directory");
        free(name);
        return AG_NET_PLUGIN_BAD_NAME;
    }
    free(name);
    // Never unloaded: a context, or a thread it started, may outlive any
    // one user of it.
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message once read, so the result is kept instead of calling it twice.
        const char *why = dlerror();
        setProblem(problem, std::string("network plug-in ") + path + " cannot be loaded: " + (why ? why : "unknown error"));
        free(path);
        return AG_NET_PLUGIN_NOT_LOADED;
    }
    plugin->init = reinterpret_cast<AGNetPluginInitFunc>(dlsym(library, "NetInit"));
    plugin->close = reinterpret_cast<AGNetPluginCloseFunc>(dlsym(library, "NetClose"));
    plugin->contextSize = reinterpret_cast<AGNetPluginContextSizeFunc>(dlsym(library, "NetGetCtxSize"));
    plugin->preSyncHook = reinterpret_cast<AGNetPluginSyncHookFunc>(dlsym(library, "NetPreSyncHook"));
    plugin->postSyncHook = plugin->preSyncHook;
    // One missing entry point rejects the whole plug-in. Pointers that were found stay set, so
    // test loaded and not the single pointers.
    plugin->loaded = plugin->init && plugin->close && plugin->contextSize && plugin->preSyncHook;
    if (!plugin->loaded) {
        std::string missing;
        // Collects the absent names for the message, for example "NetInit", "NetClose".
        for (const auto &[entry, bound] : {std::pair<const char *, bool>{"NetInit", plugin->init != nullptr},
                                           {"NetClose", plugin->close != nullptr},
                                           {"NetGetCtxSize", plugin->contextSize != nullptr},
                                           {"NetPreSyncHook", plugin->preSyncHook != nullptr}}) {
            if (bound) continue;
            missing += missing.empty() ? "\"" : ", \"";
            missing += std::string(entry) + "\"";
        }
        setProblem(problem, std::string("network plug-in ") + path + " lacks " + missing);
        free(path);
        return AG_NET_PLUGIN_INCOMPLETE;
    }
    free(path);
    return AG_NET_PLUGIN_LOADED;
}

AGNet *AGNetPluginOpenNetwork(AGNetPlugin *plugin) {
    if (plugin != nullptr && plugin->loaded) {
        int32_t size = plugin->contextSize();
        if (size >= 0 && size <= kMaxPluginContext) {
            // The block is never smaller than an AGNet, since callers use it as one; a reported
            // size of 0 still gives sizeof(AGNet) bytes.
            size_t bytes = (size_t)size < sizeof(AGNet) ? sizeof(AGNet) : (size_t)size;
            AGNet *net = static_cast<AGNet *>(calloc(1, bytes));
            if (net == nullptr) return nullptr;
            plugin->init(net);
            return net;
        }
        // An unusable size drops the plug-in for good, so the built-in network opened below is
        // later closed by AGNetClose and not by the plug-in.
        plugin->loaded = 0;
    }
    AGNet *net = static_cast<AGNet *>(calloc(1, sizeof(AGNet)));
    if (net != nullptr) AGNetInit(net);
    return net;
}

// The close function is chosen by the loaded flag, so that flag must still be what it was when net
// was opened.
void AGNetPluginCloseNetwork(AGNetPlugin *plugin, AGNet *net) {
    if (net == nullptr) return;
    if (plugin != nullptr && plugin->loaded)
        plugin->close(net);
    else
        AGNetClose(net);
    // The block was allocated by AGNetPluginOpenNetwork in both cases, so it is released here
    // after either close function.
    free(net);
}

}  // extern "C"
