/*
** Preloaded into hotsync by a test: gives the process a second thread from
** its start, which a host must not fork without re-executing.
*/
#include <pthread.h>
#include <unistd.h>

static void *idle(void *unused) {
    for (;;) pause();
    return unused;
}

__attribute__((constructor)) static void startSecondThread(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, idle, NULL) == 0) pthread_detach(thread);
}
