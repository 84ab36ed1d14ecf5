/*
** Preloaded into hotsync by a test: changing the environment while the
** process runs a second thread aborts it. A setenv that grows the
** environment frees the array that a getenv on another thread may be
** reading; such a crash happens once in many runs, this check every time.
*/
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int threads(void) {
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == NULL) return 0;
    int n = 0;
    for (struct dirent *e; (e = readdir(tasks)) != NULL;)
        if (e->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

static void alone(const char *call, const char *name) {
    if (threads() > 1) {
        fprintf(stderr, "%s(%s) while other threads run\n", call, name);
        abort();
    }
}

int setenv(const char *name, const char *value, int overwrite) {
    static int (*real)(const char *, const char *, int);
    if (real == NULL) real = (int (*)(const char *, const char *, int))dlsym(RTLD_NEXT, "setenv");
    alone("setenv", name);
    return real(name, value, overwrite);
}

int unsetenv(const char *name) {
    static int (*real)(const char *);
    if (real == NULL) real = (int (*)(const char *))dlsym(RTLD_NEXT, "unsetenv");
    alone("unsetenv", name);
    return real(name);
}

int putenv(char *text) {
    static int (*real)(char *);
    if (real == NULL) real = (int (*)(char *))dlsym(RTLD_NEXT, "putenv");
    alone("putenv", text);
    return real(text);
}
