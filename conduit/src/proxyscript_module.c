/*
** The proxy script evaluator module (libCorvaneProxyScript.so): the whole
** evaluator library, linked in by the build, with nothing of its own. The
** conduit loads it on first use (lib/proxyscript/loader).
*/
typedef int corvane_proxyscript_module_unit;
