/*
** The proxy script evaluator, loaded on first use.
**
** A library that only needs the evaluator when a proxy script is
** configured (the conduit) links this instead of the evaluator itself, so
** the JavaScript engine and libcurl are not loaded with it. The first call
** that needs the evaluator loads the evaluator module
** (PROXY_SCRIPT_MODULE_FILE) from the directory of the file this code is
** part of, found with dladdr: the conduit's own directory, in the build
** tree and in the install tree alike. The module stays loaded for the
** life of the process.
**
** The calls behave as the evaluator's own (ProxyAutoConfig.h). Without the
** module EvaluateProxyAutoConfig returns 1 (no engine) and leaves the
** result untouched; standard error tells once where the module was looked
** for.
*/
#include "proxyscript/ProxyAutoConfig.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using EvaluateFunc = int (*)(const char *, char *, const char *, const char *);
using SetHomeFunc = void (*)(ProxyScriptHomeProvider);
using GetHomeFunc = char *(*)(void);
using InstalledHomeFunc = const char *(*)(void);
using SetLimitsFunc = void (*)(unsigned, size_t);

struct Module {
    EvaluateFunc evaluate = nullptr;
    SetHomeFunc setHome = nullptr;
    GetHomeFunc getHome = nullptr;
    InstalledHomeFunc installedHome = nullptr;
    SetLimitsFunc setLimits = nullptr;
    bool loaded = false;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Module g_module;
bool g_tried = false;
/* What the caller set before the module was loaded; handed over on load. */
ProxyScriptHomeProvider g_provider = nullptr;
bool g_haveLimits = false;
unsigned g_timeoutMs = 0;
size_t g_memoryBytes = 0;

/* The module beside the file holding this code. */
std::string modulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&modulePath), &info) == 0 || info.dli_fname == nullptr)
        return PROXY_SCRIPT_MODULE_FILE;
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return PROXY_SCRIPT_MODULE_FILE;
    return self.substr(0, slash + 1) + PROXY_SCRIPT_MODULE_FILE;
}

template <typename F> F symbol(void *library, const char *name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

/* The loaded module, or nullptr. Under g_lock. */
const Module *loadLocked()
{
    if (g_tried)
        return g_module.loaded ? &g_module : nullptr;
    g_tried = true;
    std::string path = modulePath();
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        std::fprintf(stderr,
                     "proxy scripts cannot be evaluated: %s (%s); reinstall Corvane so that %s "
                     "lies beside the conduit\n",
                     path.c_str(), why ? why : "cannot be loaded", PROXY_SCRIPT_MODULE_FILE);
        return nullptr;
    }
    Module m;
    m.evaluate = symbol<EvaluateFunc>(library, "EvaluateProxyAutoConfig");
    m.setHome = symbol<SetHomeFunc>(library, "ProxyScriptSetHomeProvider");
    m.getHome = symbol<GetHomeFunc>(library, "ProxyScriptGetHome");
    m.installedHome = symbol<InstalledHomeFunc>(library, "ProxyScriptInstalledHome");
    m.setLimits = symbol<SetLimitsFunc>(library, "ProxyScriptSetLimits");
    if (!m.evaluate || !m.setHome || !m.getHome || !m.installedHome || !m.setLimits) {
        std::fprintf(stderr, "proxy scripts cannot be evaluated: %s is not the evaluator module; "
                             "reinstall Corvane\n",
                     path.c_str());
        dlclose(library);
        return nullptr;
    }
    m.loaded = true;
    m.setHome(g_provider);
    if (g_haveLimits)
        m.setLimits(g_timeoutMs, g_memoryBytes);
    g_module = m;
    return &g_module;
}

const Module *load()
{
    pthread_mutex_lock(&g_lock);
    const Module *m = loadLocked();
    pthread_mutex_unlock(&g_lock);
    return m;
}

} // namespace

extern "C" {

int EvaluateProxyAutoConfig(const char *scriptUrl, char *result, const char *firstArgument,
                            const char *secondArgument)
{
    const Module *m = load();
    return m != nullptr ? m->evaluate(scriptUrl, result, firstArgument, secondArgument) : 1;
}

/* Remembered until the module is loaded; setting it loads nothing. */
void ProxyScriptSetHomeProvider(ProxyScriptHomeProvider provider)
{
    pthread_mutex_lock(&g_lock);
    g_provider = provider;
    if (g_module.loaded)
        g_module.setHome(provider);
    pthread_mutex_unlock(&g_lock);
}

char *ProxyScriptGetHome(void)
{
    const Module *m = load();
    return m != nullptr ? m->getHome() : nullptr;
}

const char *ProxyScriptInstalledHome(void)
{
    const Module *m = load();
    return m != nullptr ? m->installedHome() : "";
}

void ProxyScriptSetLimits(unsigned timeoutMs, size_t memoryBytes)
{
    pthread_mutex_lock(&g_lock);
    g_haveLimits = true;
    g_timeoutMs = timeoutMs;
    g_memoryBytes = memoryBytes;
    if (g_module.loaded)
        g_module.setLimits(timeoutMs, memoryBytes);
    pthread_mutex_unlock(&g_lock);
}

} // extern "C"
