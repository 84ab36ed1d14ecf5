/*
** Local conversations between the programs of one desktop user: the
** initiate / execute / acknowledge / terminate exchange a browser uses to
** hand a document to CorvaneLink, and the single-instance hand-over of a
** second start's command line to the running instance.
**
** A server listens on a named endpoint: the Unix-domain socket
** "<name>.sock" in the runtime directory (the name in lower case: names
** match without regard to case), which is, in order of precedence,
**
**   $CORVANE_RUNTIME_DIR
**   $XDG_RUNTIME_DIR/corvane
**   /tmp/corvane-<uid>
**
** The directory is created with mode 0700 when missing and refused when it
** is not a real directory owned by the user with no group or other
** permissions. Both ends check the peer's credentials: only a process of
** the same user can talk to a server.
**
** An endpoint has at most one server. The server holds a lock on
** "<name>.lock" for its lifetime; the kernel drops the lock when the
** process ends in any way, so a crashed server leaves at most a stale
** socket file, which the next server replaces. Creating the server is thus
** also the single-instance claim: IpcServerNew fails with IPC_IN_USE while
** another process serves the name, and that process can be handed a
** command line with IpcHandOver.
**
** The server never blocks: IpcServerFd gives one descriptor that becomes
** readable whenever the server has work, and IpcServerProcess does that
** work; an event loop watches the one and calls the other. Callbacks run
** inside IpcServerProcess. A callback may run a nested event loop that
** calls IpcServerProcess again (other conversations are then served; the
** one in its callback waits), but must not free the server.
**
** The client calls block, with a timeout in milliseconds (negative: no
** limit). Texts are NUL-terminated 8-bit strings.
*/
#ifndef CORVANE_LOCALIPC_H
#define CORVANE_LOCALIPC_H

#include <stdint.h>

#include "ipc/IpcFrame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define IPC_OK 0
#define IPC_FAILED (-1)       /* a system call failed; errno tells which */
#define IPC_IN_USE (-2)       /* another process serves the name */
#define IPC_UNSAFE_DIR (-3)   /* the runtime directory may be entered by others */
#define IPC_BAD_NAME (-4)     /* empty, too long, "/" inside, or a leading "." */
#define IPC_NOBODY (-5)       /* no server for the name, or it refused */
#define IPC_LOST (-6)         /* the peer broke off, sent garbage or timed out */

/* The status word of an acknowledgement. */
#define IPC_ACK_POSITIVE 0x8000 /* the request was carried out */
#define IPC_ACK_BUSY 0x4000     /* the server was busy */
#define IPC_ACK_APP_BITS 0x00FF /* status bits of the application's own */

/* Longest endpoint name. */
#define IPC_ENDPOINT_MAX 64

/* The runtime directory, created and checked as above, into buffer (size
** bytes). Returns IPC_OK, IPC_UNSAFE_DIR, or IPC_FAILED (errno; ENAMETOOLONG
** when it does not fit). */
int32_t IpcRuntimeDir(char *buffer, uint32_t size);

/* ---- Server ---- */

typedef struct IpcServer IpcServer;

/* Callbacks with the context pointer first. Any of them may be NULL: a
** missing initiate refuses every conversation, a missing execute answers
** 0 (negative), a missing handover ignores hand-overs. */
typedef struct IpcServerCallbacks {
    void *context;
    /* A client asks for a conversation on application and topic (either may
    ** be empty). Return nonzero to accept. The callback may replace the
    ** topic the conversation is known by (topic holds IPC_NAME_MAX + 1
    ** bytes), which goes back to the client, and may set *conversation to
    ** its own per-conversation pointer. */
    int32_t (*initiate)(void *context, const char *application, char *topic,
                        void **conversation);
    /* An execute request; returns the status word of the acknowledgement. */
    uint16_t (*execute)(void *context, void *conversation, const char *topic,
                        const char *command);
    /* The conversation ended: the client terminated, went away, or broke
    ** the protocol. Called once for every accepted conversation. */
    void (*terminate)(void *context, void *conversation, const char *topic);
    /* A second instance handed over its command line. The second instance
    ** has already been answered when this runs. */
    void (*handover)(void *context, const char *commandLine);
} IpcServerCallbacks;

/* Creates the server of endpoint name. Returns NULL and sets *error (when
** error is not NULL) to IPC_IN_USE, IPC_UNSAFE_DIR, IPC_BAD_NAME or
** IPC_FAILED. The callbacks are copied. */
IpcServer *IpcServerNew(const char *name, const IpcServerCallbacks *callbacks, int32_t *error);

/* Stops serving: ends the open conversations (terminate is called for
** each), removes the socket file and releases the name. NULL is accepted. */
void IpcServerFree(IpcServer *server);

/* The descriptor to watch for reading. */
int IpcServerFd(const IpcServer *server);

/* Serves what is pending, waiting up to timeoutMs for something to arrive
** (0: do not wait). Returns the number of events handled, or IPC_FAILED. */
int32_t IpcServerProcess(IpcServer *server, int32_t timeoutMs);

/* A connection that has not sent its initiate or hand-over within
** timeoutMs (default 5000; 0 or less restores it) is closed. */
void IpcServerSetIdleTimeout(IpcServer *server, int32_t timeoutMs);

/* Number of connections currently open. */
int32_t IpcServerConnectionCount(const IpcServer *server);

/* ---- Client ---- */

typedef struct IpcConversation IpcConversation;

/* Opens a conversation with the server of application on topic. Returns
** NULL when nobody serves application, the server refused, or it did not
** answer within timeoutMs; *error (when not NULL) tells which. */
IpcConversation *IpcInitiate(const char *application, const char *topic, int32_t timeoutMs,
                             int32_t *error);

/* The topic the server accepted the conversation on. */
const char *IpcConversationTopic(const IpcConversation *conversation);

/* Sends an execute request and waits for its acknowledgement. Returns the
** status word (0 to 0xFFFF), or IPC_LOST / IPC_BAD_NAME (command too long
** or NULL) on failure; after IPC_LOST the conversation can only be
** terminated. */
int32_t IpcExecute(IpcConversation *conversation, const char *command, int32_t timeoutMs);

/* Ends the conversation (waiting up to timeoutMs for the server's
** confirmation) and frees it. NULL is accepted. */
void IpcTerminate(IpcConversation *conversation, int32_t timeoutMs);

/* ---- Single instance ---- */

/* Hands commandLine to the server of name and waits for its receipt.
** Returns IPC_OK; IPC_NOBODY when no instance serves the name (also when
** the instance closed the connection without a receipt); IPC_LOST
** when it did not answer within timeoutMs; IPC_BAD_NAME (also for a command
** line over IPC_TEXT_MAX bytes); IPC_UNSAFE_DIR or IPC_FAILED. */
int32_t IpcHandOver(const char *name, const char *commandLine, int32_t timeoutMs);

#define IPC_FIRST_INSTANCE 1
#define IPC_HANDED_OVER 2

/* Becomes the first instance for name or hands commandLine to it. Returns
** IPC_FIRST_INSTANCE with *server set (a server of name with callbacks),
** IPC_HANDED_OVER when the running instance received the command line, or
** an error (IPC_UNSAFE_DIR, IPC_BAD_NAME, IPC_FAILED, IPC_LOST, or
** IPC_NOBODY when the name stayed held without an answer). An instance
** that is starting, ending or has just died is waited for up to timeoutMs,
** so that exactly one of several starts becomes the first and a command
** line is not lost to an instance that ends as it arrives. */
int32_t IpcClaimOrHandOver(const char *name, const char *commandLine,
                           const IpcServerCallbacks *callbacks, int32_t timeoutMs,
                           IpcServer **server);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LOCALIPC_H */
