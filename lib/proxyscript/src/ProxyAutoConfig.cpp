/*
** The proxy auto-configuration evaluator: runs a downloaded script and the
** support script in a JavaScript engine (SpiderMonkey) and returns what
** FindProxyForURL answers for a host.
**
** The engine is started once per process (it cannot be started twice),
** and so is its context, on a thread of its own that runs every
** evaluation: a context belongs to the thread that made it, and making one
** (with the engine's self-hosted code) costs far more than an evaluation.
** The script is downloaded on the caller's thread.
** Each evaluation runs in the realm of a fresh global object, so no script
** state survives a call; the old globals are left to the collector. A
** watchdog thread interrupts an evaluation that runs too long or makes the
** process allocate too much; the engine's own heap limit bounds its GC
** heap.
*/
#include "ProxyScriptInternal.h"

#include <jsapi.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/experimental/JSStencil.h>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifndef CORVANE_PROXYSCRIPT_HOME
#define CORVANE_PROXYSCRIPT_HOME "/usr/local/share/corvane"
#endif

/* Present when the program runs under AddressSanitizer, whose allocator
** glibc's statistics do not see. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace {

constexpr unsigned kDefaultTimeoutMs = 3000;
constexpr size_t kDefaultHeapBytes = 64u * 1024 * 1024;
/* The call expression holds two copies of a host name of up to 253
** characters, each possibly escaped. */
constexpr size_t kMaxCallExpression = 1023;
constexpr size_t kResultLength = PROXY_AUTO_CONFIG_RESULT_SIZE - 1;
constexpr auto kWatchdogPoll = std::chrono::milliseconds(10);

std::atomic<ProxyScriptHomeProvider> homeProvider{nullptr};
std::atomic<unsigned> timeoutMs{kDefaultTimeoutMs};
std::atomic<size_t> heapBytes{kDefaultHeapBytes};

/* Evaluations never overlap: the engine's first context must be created
** alone, and callers expect one evaluation at a time anyway. */
std::mutex evaluationLock;

/* The engine requires the global flags on a global object's class. */
const JSClass globalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr,
                             nullptr, nullptr};

bool startEngine()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = JS_Init(); });
    return started;
}

size_t allocatedBytes()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/*
** Interrupts the context when the time is up or the process has grown by
** more than the memory limit since the evaluation began. Memory is taken
** from the allocator because the engine's heap limit does not cover the
** malloc'd storage of arrays and strings. One watchdog thread serves the
** evaluator for the life of the process; arm() and disarm() bracket each
** evaluation.
*/
class Watchdog {
public:
    explicit Watchdog(JSContext *cx) : cx_(cx) { thread_ = std::thread([this] { watch(); }); }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void arm(unsigned limitMs, size_t memoryLimit)
    {
        std::lock_guard<std::mutex> guard(lock_);
        baseline_ = allocatedBytes();
        memoryLimit_ = memoryLimit;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        expired_ = false;
        armed_ = true;
        wake_.notify_all();
    }

    void disarm()
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = false;
    }

    bool expired() const { return expired_.load(); }

private:
    void watch()
    {
        std::unique_lock<std::mutex> guard(lock_);
        while (!done_) {
            if (!armed_) {
                wake_.wait(guard, [this] { return done_ || armed_; });
                continue;
            }
            auto next = std::min(deadline_, std::chrono::steady_clock::now() + kWatchdogPoll);
            if (wake_.wait_until(guard, next, [this] { return done_ || !armed_; }))
                continue;
            size_t now = allocatedBytes();
            bool overMemory = now > baseline_ && now - baseline_ > memoryLimit_;
            if (std::chrono::steady_clock::now() >= deadline_ || overMemory) {
                expired_ = true;
                armed_ = false;
                JS_RequestInterruptCallback(cx_);
            }
        }
    }

    JSContext *cx_;
    size_t baseline_ = 0;
    size_t memoryLimit_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    bool armed_ = false;
    std::atomic<bool> expired_{false};
    std::thread thread_;
};

bool interruptCallback(JSContext *cx)
{
    const Watchdog *dog = static_cast<const Watchdog *>(JS_GetContextPrivate(cx));
    return dog == nullptr || !dog->expired();
}

bool readSupportScript(const std::string &path, std::string &text)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    char chunk[8192];
    size_t n;
    bool ok = true;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (text.size() + n > PROXY_AUTO_CONFIG_MAX_SCRIPT) {
            ok = false;
            break;
        }
        text.append(chunk, n);
    }
    if (std::ferror(file))
        ok = false;
    std::fclose(file);
    return ok;
}

/* Compiles text as UTF-8 when it is well-formed, else as Latin-1 (the
** 8-bit code page scripts used to be written in). */
JSScript *compile(JSContext *cx, const std::string &text, const char *fileName)
{
    JS::CompileOptions options(cx);
    options.setFileAndLine(fileName, 1);
    if (proxyscript::isUtf8(text)) {
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed))
            return nullptr;
        return JS::Compile(cx, options, source);
    }
    std::vector<char16_t> wide(text.begin(), text.end());
    for (size_t i = 0; i < text.size(); i++)
        wide[i] = static_cast<unsigned char>(text[i]);
    JS::SourceText<char16_t> source;
    if (!source.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed))
        return nullptr;
    return JS::Compile(cx, options, source);
}

/* Runs text; false when it does not compile. The outcome of running it is
** returned in *ran. */
bool compileAndRun(JSContext *cx, const std::string &text, const char *fileName, bool *ran,
                   JS::MutableHandleValue value)
{
    JS::RootedScript script(cx, compile(cx, text, fileName));
    if (!script) {
        JS_ClearPendingException(cx);
        return false;
    }
    *ran = JS_ExecuteScript(cx, script, value);
    if (!*ran)
        JS_ClearPendingException(cx);
    return true;
}

/* Runs the support script in the current realm. Its compiled form is kept
** and instantiated again while the file's text stays the same, so each
** evaluation does not parse it anew. Runs on the evaluator thread only. */
bool runSupportScript(JSContext *cx, const std::string &text, const std::string &path,
                      JS::MutableHandleValue value)
{
    static std::string cachedText, cachedPath;
    static RefPtr<JS::Stencil> cached;
    JS::CompileOptions options(cx);
    options.setFileAndLine(path.c_str(), 1);
    if (!cached || text != cachedText || path != cachedPath) {
        cached = nullptr;
        if (!proxyscript::isUtf8(text))
            return false;
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed))
            return false;
        cached = JS::CompileGlobalScriptToStencil(cx, options, source);
        if (!cached) {
            JS_ClearPendingException(cx);
            return false;
        }
        cachedText = text;
        cachedPath = path;
    }
    JS::InstantiateOptions instantiate(options);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, cached));
    if (!script) {
        JS_ClearPendingException(cx);
        return false;
    }
    if (!JS_ExecuteScript(cx, script, value))
        JS_ClearPendingException(cx);
    return true;
}

/* Copies at most kResultLength bytes of text, never splitting a UTF-8
** sequence, and terminates the result. */
void copyResult(char *result, const char *text)
{
    size_t len = std::strlen(text);
    if (len > kResultLength) {
        len = kResultLength;
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
            len--;
    }
    std::memcpy(result, text, len);
    result[len] = '\0';
}

/* Runs the support script, the downloaded script and the call, inside the
** realm of a fresh global, and copies the answer. */
void evaluate(JSContext *cx, const Watchdog &dog, const std::string &script, char *result,
              const char *firstArgument, const char *secondArgument)
{
    if (script.empty())
        return;

    /* Without a "Home" there is no support script: a bare file name would
    ** be looked up in whatever the current directory happens to be. */
    char *home = ProxyScriptGetHome();
    std::string supportPath = home != nullptr ? home : "";
    std::free(home);
    if (supportPath.empty())
        return;
    if (supportPath.back() != '/')
        supportPath += '/';
    supportPath += PROXY_AUTO_CONFIG_SUPPORT_SCRIPT;

    std::string support;
    if (!readSupportScript(supportPath, support))
        return;
    bool ran = false;
    JS::RootedValue value(cx);
    if (!runSupportScript(cx, support, supportPath, &value) || dog.expired())
        return;

    if (!compileAndRun(cx, script, "proxy.pac", &ran, &value) || dog.expired())
        return;

    std::string call = proxyscript::buildCallExpression(firstArgument, secondArgument);
    if (call.size() > kMaxCallExpression)
        return;
    JS_ClearPendingException(cx);
    if (!compileAndRun(cx, call, "call", &ran, &value) || !ran || dog.expired())
        return;
    if (value.isUndefined())
        return;

    JS::RootedString text(cx, JS::ToString(cx, value));
    if (!text || dog.expired()) {
        JS_ClearPendingException(cx);
        return;
    }
    JS::UniqueChars bytes = JS_EncodeStringToUTF8(cx, text);
    if (!bytes) {
        JS_ClearPendingException(cx);
        return;
    }
    copyResult(result, bytes.get());
}

char *defaultHome()
{
    const char *env = std::getenv("CORVANE_HOME");
    return strdup(env != nullptr && *env != '\0' ? env : CORVANE_PROXYSCRIPT_HOME);
}

} // namespace

extern "C" void ProxyScriptSetHomeProvider(ProxyScriptHomeProvider provider)
{
    homeProvider.store(provider);
}

extern "C" char *ProxyScriptGetHome(void)
{
    ProxyScriptHomeProvider provider = homeProvider.load();
    return provider != nullptr ? provider() : defaultHome();
}

extern "C" const char *ProxyScriptInstalledHome(void)
{
    return CORVANE_PROXYSCRIPT_HOME;
}

extern "C" void ProxyScriptSetLimits(unsigned limitMs, size_t limitBytes)
{
    timeoutMs.store(limitMs != 0 ? limitMs : kDefaultTimeoutMs);
    heapBytes.store(limitBytes != 0 ? limitBytes : kDefaultHeapBytes);
}

namespace {

/* Runs one evaluation in a fresh global of cx. */
int evaluateInFreshRealm(JSContext *cx, Watchdog &dog, const std::string &script, char *result,
                         const char *firstArgument, const char *secondArgument)
{
    size_t memory = heapBytes.load();
    JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<size_t>(memory, UINT32_MAX)));
    int rc = 0;
    {
        JS::RealmOptions options;
        JS::RootedObject global(cx, JS_NewGlobalObject(cx, &globalClass, nullptr,
                                                       JS::FireOnNewGlobalHook, options));
        if (!global) {
            rc = 1;
        } else {
            /* The global's class resolves the standard classes when a script
            ** first names one, which is far cheaper than making them all. */
            JSAutoRealm realm(cx, global);
            if (result != nullptr) {
                dog.arm(timeoutMs.load(), memory);
                evaluate(cx, dog, script, result, firstArgument, secondArgument);
                dog.disarm();
            }
        }
        JS_ClearPendingException(cx);
    }
    /* The realm is garbage now. A full collection once the heap holds a
    ** quarter of its limit: the engine's own heuristics leave the globals
    ** of earlier calls behind until the limit is reached and evaluations
    ** fail for want of memory. */
    if (JS_GetGCParameter(cx, JSGC_BYTES) > memory / 4)
        JS_GC(cx);
    else
        JS_MaybeGC(cx);
    return rc;
}

/*
** The evaluator thread: owns the process's context and runs one job at a
** time for the callers, who wait for it. It ends (destroying the context
** before the engine shuts down) when the program or library is unloaded.
*/
class Evaluator {
public:
    struct Job {
        const std::string &script;
        char *result;
        const char *firstArgument;
        const char *secondArgument;
        int rc = 1;
        bool done = false;
    };

    static Evaluator *instance()
    {
        static std::once_flag once;
        static Evaluator *evaluator = nullptr;
        std::call_once(once, [] {
            if (!startEngine())
                return;
            evaluator = new Evaluator;
            std::atexit([] {
                evaluator->stop();
                JS_ShutDown();
            });
        });
        return evaluator;
    }

    int run(Job &job)
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!ready_)
            return 1;
        job_ = &job;
        wake_.notify_all();
        finished_.wait(guard, [&] { return job.done; });
        return job.rc;
    }

private:
    Evaluator()
    {
        /* A thread with a known, roomy stack: the engine's recursion limit
        ** is measured from it. */
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kStackBytes);
        started_ = pthread_create(&thread_, &attr, [](void *self) -> void * {
            static_cast<Evaluator *>(self)->loop();
            return nullptr;
        }, this) == 0;
        pthread_attr_destroy(&attr);
        std::unique_lock<std::mutex> guard(lock_);
        if (started_)
            finished_.wait(guard, [this] { return initialised_; });
    }

    void stop()
    {
        if (!started_)
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        pthread_join(thread_, nullptr);
        started_ = false;
    }

    void loop()
    {
        size_t memory = heapBytes.load();
        JSContext *cx = JS_NewContext(static_cast<uint32_t>(std::min<size_t>(memory, UINT32_MAX)));
        if (cx != nullptr) {
            JS_SetNativeStackQuota(cx, kStackBytes / 2);
            if (!JS::InitSelfHostedCode(cx)) {
                JS_DestroyContext(cx);
                cx = nullptr;
            } else {
                JS_AddInterruptCallback(cx, interruptCallback);
            }
        }
        std::unique_ptr<Watchdog> dog;
        if (cx != nullptr) {
            dog = std::make_unique<Watchdog>(cx);
            JS_SetContextPrivate(cx, dog.get());
        }
        std::unique_lock<std::mutex> guard(lock_);
        ready_ = cx != nullptr;
        initialised_ = true;
        finished_.notify_all();
        while (ready_) {
            wake_.wait(guard, [this] { return stopping_ || job_ != nullptr; });
            if (job_ != nullptr) {
                Job *job = job_;
                guard.unlock();
                job->rc = evaluateInFreshRealm(cx, *dog, job->script, job->result, job->firstArgument,
                                               job->secondArgument);
                guard.lock();
                job->done = true;
                job_ = nullptr;
                finished_.notify_all();
            } else if (stopping_) {
                break;
            }
        }
        ready_ = false;
        guard.unlock();
        dog.reset();
        if (cx != nullptr)
            JS_DestroyContext(cx);
    }

    static constexpr size_t kStackBytes = 8u * 1024 * 1024;
    pthread_t thread_{};
    bool started_ = false;
    std::mutex lock_;
    std::condition_variable wake_, finished_;
    bool initialised_ = false;
    bool ready_ = false;
    bool stopping_ = false;
    Job *job_ = nullptr;
};

} // namespace

extern "C" int EvaluateProxyAutoConfig(const char *scriptUrl, char *result,
                                       const char *firstArgument, const char *secondArgument)
{
    Evaluator *evaluator = Evaluator::instance();
    if (evaluator == nullptr)
        return 1;
    std::lock_guard<std::mutex> serial(evaluationLock);
    /* The download runs on the caller's thread, the script on the
    ** evaluator's. */
    std::string script;
    proxyscript::downloadScript(scriptUrl, script);
    Evaluator::Job job{script, result, firstArgument, secondArgument};
    return evaluator->run(job);
}
