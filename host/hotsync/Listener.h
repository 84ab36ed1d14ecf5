/*
** The listening mode of hotsync (see listener.cpp).
*/
#ifndef CORVANE_HOTSYNC_LISTENER_H
#define CORVANE_HOTSYNC_LISTENER_H

namespace corvane::hotsync {

// Runs until SIGINT or SIGTERM; returns the exit code.
int runListener();

}  // namespace corvane::hotsync

#endif  // CORVANE_HOTSYNC_LISTENER_H
