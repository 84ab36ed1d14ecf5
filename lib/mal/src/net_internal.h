/*
** The ends of a header-line read, shared by the network layer's line
** reader and the sync processor's read-ahead one, so both give the same
** results. Not part of the public interface.
*/
#ifndef CORVANE_NET_INTERNAL_H
#define CORVANE_NET_INTERNAL_H

#include "mal/AGNet.h"

/* The source gave rc (no bytes now, the end of the stream, or an error)
** after stored bytes: AG_NET_WOULDBLOCK, the bytes stored (NUL-terminated)
** at the end, or the error, which closes the socket. */
static inline int32_t AGNetLineStopped(int32_t rc, uint8_t *buffer, int32_t stored, int32_t *count,
                                       AGSocket *socket) {
    *count = stored;
    if (rc == AG_NET_WOULDBLOCK) return AG_NET_WOULDBLOCK;
    if (rc == 0) {
        buffer[stored] = 0;
        return stored;
    }
    if (socket) socket->socketState = AG_SOCKET_CLOSED;
    return rc;
}

/* The line is complete (its line feed stored, or limit bytes). */
static inline int32_t AGNetLineDone(uint8_t *buffer, int32_t stored, int32_t limit, int32_t *count) {
    if (limit > 1) buffer[stored] = 0;
    *count = stored;
    return stored;
}

#endif /* CORVANE_NET_INTERNAL_H */
