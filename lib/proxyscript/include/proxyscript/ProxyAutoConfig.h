/*
** Proxy auto-configuration evaluator.
**
** EvaluateProxyAutoConfig() downloads a proxy auto-configuration script
** (http://, https:// or file://, always fetched directly, never through a
** proxy), runs it together with the support script "nsProxyAutoConfig.js"
** from the installation directory ("Home") in the JavaScript engine,
** calls FindProxyForURL and hands back the text it returned. Nothing of a
** script survives a call: every evaluation gets a fresh global object (its
** own realm of the process's one engine context), and the script is
** downloaded anew.
**
** Programs link corvane_proxyscript; a library that should load the
** engine only when a script is evaluated links corvane_proxyscript_loader,
** which offers the same calls and loads the evaluator module beside it on
** first use.
**
** Every evaluation is bounded: its running time (then the script is
** interrupted and the result is empty), the memory it may use, and the
** size of the downloaded script.
**
** The answer ("PROXY host:port; DIRECT" and the like) is interpreted by the
** sync transport (AGProxyParseAutoConfigAnswer in mal/AGProxy.h).
*/
#ifndef CORVANE_PROXYSCRIPT_PROXYAUTOCONFIG_H
#define CORVANE_PROXYSCRIPT_PROXYAUTOCONFIG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the caller's result buffer: at most 259 characters and a zero. */
#define PROXY_AUTO_CONFIG_RESULT_SIZE 260

/* File name of the support script inside the "Home" directory. */
#define PROXY_AUTO_CONFIG_SUPPORT_SCRIPT "nsProxyAutoConfig.js"

/*
** Evaluate the script at scriptUrl and call
**     FindProxyForURL("<firstArgument>","<secondArgument>")
** Both arguments are passed as the exact text given (quotes, backslashes
** and control characters are escaped inside the string literals, so an
** argument can never change the expression). An absent or empty second
** argument stands for the first one, so that scripts testing the host
** parameter see the server's host name.
**
** result must hold PROXY_AUTO_CONFIG_RESULT_SIZE bytes; it is written
** only when the script produced an answer (cut to 259 characters and
** zero-terminated). Callers zero-fill it and treat an empty buffer as
** "no proxy determined": a failed download, a missing support script, a
** script that does not compile, throws, returns undefined or runs out of
** time or memory all leave it untouched.
**
** Returns 1 when the JavaScript engine cannot be started, otherwise 0.
** Evaluations are serialised inside the process; it is safe to call from
** any thread. Nothing is reported to the user or logged.
*/
int EvaluateProxyAutoConfig(const char *scriptUrl, char *result,
                            const char *firstArgument,
                            const char *secondArgument);

/*
** Source of the "Home" directory (the installation directory holding
** nsProxyAutoConfig.js). The provider returns a malloc'd path the
** evaluator frees, or NULL when none is known. Passing NULL restores the
** default provider: the environment variable CORVANE_HOME when set and
** non-empty, else the directory the support script is installed to
** (ProxyScriptInstalledHome()). The preference-store-backed provider is
** installed by the programs at start-up.
*/
typedef char *(*ProxyScriptHomeProvider)(void);
void ProxyScriptSetHomeProvider(ProxyScriptHomeProvider provider);

/* The "Home" directory the current provider gives (malloc'd, or NULL). */
char *ProxyScriptGetHome(void);

/* Directory the build installs nsProxyAutoConfig.js to (static text). */
const char *ProxyScriptInstalledHome(void);

/*
** Limits of one evaluation. timeoutMs bounds the running time of the
** scripts (0 restores the default, 3000 ms); memoryBytes bounds both the
** engine's heap and what the process may allocate beyond its use at the
** start of the evaluation (0 restores the default, 64 MiB). Meant for the
** programs' set-up and for tests; the defaults suit real scripts.
*/
void ProxyScriptSetLimits(unsigned timeoutMs, size_t memoryBytes);

/* Largest script accepted from a download; longer scripts are rejected. */
#define PROXY_AUTO_CONFIG_MAX_SCRIPT (1024 * 1024)

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_PROXYSCRIPT_PROXYAUTOCONFIG_H */
