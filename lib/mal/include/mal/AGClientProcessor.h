/*
** The client processor: one MAL exchange with one server.
**
** It composes the request stream (stream header, HELLO, DEVICEINFO, the
** handheld's records of each configured database, the embedding
** program's own commands, END) from the server record and the client
** callbacks, sends it as the body of an HTTP POST through its embedded
** transport, reads the reply stream and hands every server command to the
** perform function (the command processor's AGCPPerformCommand).
**
** It is a step machine: start an exchange with AGClientProcessorSync or
** AGClientProcessorPing, then call AGClientProcessorProcess until it
** returns something other than STEP_CONTINUE. Each call does at most one
** transport step and one protocol step.
**
** The reply is performed in one of three ways: command by command as it
** arrives (direct), collected and performed after the connection closed
** (AGClientProcessorSetBufferServerCommands), or threaded: a receiving
** thread runs AGClientProcessorProcess and appends the commands to
** sharedCommands under commandLock, while the embedding program's thread
** performs them in AGClientProcessorBeginCommandDispatcher. The two
** threads share only sharedCommands, dispatchOffset, receivedSize,
** receiveDone and the processor's commandReady condition, always under
** the lock. The dispatcher sleeps on commandReady while nothing is
** waiting (woken once 64 KiB wait for it, when the reply is complete, or
** at its idle interval), takes every whole command received so far at once (it swaps
** the buffer of sharedCommands for an empty one of its own, so the
** receiver never moves what is being performed) and performs them in
** place, outside the lock.
**
** Flow control: the receiver does not run ahead of the dispatcher by more
** than AG_CLIENT_MAX_BACKLOG bytes of received, unperformed commands (one
** larger command is still taken whole). Over that it sleeps on
** commandRoom until the dispatcher has performed half of the backlog, or
** has returned (cancelled): then nothing will perform the rest and the
** receiver goes on unbounded, as it did without a dispatcher, so that it
** can always finish. The shared fields for this are backlog and
** dispatcherLeft, also under the lock.
*/
#ifndef CORVANE_AGCLIENTPROCESSOR_H
#define CORVANE_AGCLIENTPROCESSOR_H

#include <pthread.h>

#include "mal/AGTypes.h"
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGDBConfig.h"
#include "mal/AGDeviceInfo.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGRecord.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"

AG_BEGIN_DECLS

/* Exchange states. */
#define AG_CLIENT_STATE_IDLE 0
#define AG_CLIENT_STATE_CONNECTING 1
#define AG_CLIENT_STATE_PING_SENT 2
#define AG_CLIENT_STATE_HELLO_SENT 3
#define AG_CLIENT_STATE_DEVICEINFO_SENT 4
#define AG_CLIENT_STATE_UPLOADING 5
#define AG_CLIENT_STATE_EXPANSIONS 6
#define AG_CLIENT_STATE_END_SENT 7
#define AG_CLIENT_STATE_HEADER_SENT 8
#define AG_CLIENT_STATE_BODY_SENT 9
#define AG_CLIENT_STATE_REPLY_HEADER 10
#define AG_CLIENT_STATE_STREAM_HEADER 11
#define AG_CLIENT_STATE_COMMANDS 12
#define AG_CLIENT_STATE_PERFORMING 13
#define AG_CLIENT_STATE_FAILED 14

/* The most reply bytes kept in memory by the collecting and the threaded
** modes; a longer reply fails the exchange with 5459. */
#define AG_CLIENT_MAX_KEPT_REPLY (64 * 1024 * 1024)

/* Threaded mode: the most bytes of received commands not yet performed
** before the receiver waits for the dispatcher. */
#define AG_CLIENT_MAX_BACKLOG (1024 * 1024)

/* Results of the record callbacks. */
#define AG_CLIENT_RECORD_NONE 0      /* no more records */
#define AG_CLIENT_RECORD_DELIVERED 1 /* a record was delivered */
#define AG_CLIENT_RECORD_FAILED 2    /* failure */

/* The embedding program's side. Any callback may be NULL. */
typedef struct AGClientCallbacks {
    void *context;  /* first argument of the four data callbacks */
    /* The next changed record (nextModifiedRecord) or the next record
    ** (nextRecord) of the database openDatabase opened. The record stays
    ** the callback's and must stay valid until the next callback call. */
    int32_t (*nextModifiedRecord)(void *context, AGRecord **record,
                                  int32_t *errCode);
    int32_t (*nextRecord)(void *context, AGRecord **record, int32_t *errCode);
    /* Prepares the handheld database for reading: 0 opened, any other
    ** value not available. */
    int32_t (*openDatabase)(void *context, AGDBConfig *dbConfig,
                            int32_t *errCode);
    /* Non-zero: one more command (code, body length, body bytes) to append
    ** to the request; the bytes stay the callback's. 0: no more. */
    int32_t (*nextExpansionCommand)(void *context, int32_t *command,
                                    int32_t *length, const uint8_t **bytes);
    void *performCommandContext;        /* the AGCommandProcessor */
    AGPerformCommandFunc performCommand; /* AGCPPerformCommand */
} AGClientCallbacks;

typedef struct AGClientProcessor {
    AGServerConfig *serverConfig;     /* not owned */
    AGDeviceInfo *deviceInfo;         /* not owned; may be NULL */
    AGLocationConfig *locationConfig; /* not owned; may be NULL; the
                                         transport may change it */
    AGClientCallbacks *callbacks;     /* not owned */
    AGBool bufferRequest;     /* build the body in memory, send it after the
                                 HTTP header; else count it, then stream it:
                                 the upload and expansion callbacks are then
                                 run twice and must deliver the same
                                 sequence both times */
    AGBool countingPass;
    AGBool bufferServerCommands;
    AGBool pingMode;
    AGBool lastTaskBufferable;
    int16_t state;            /* AG_CLIENT_STATE_... */
    int32_t errorCode;        /* 0, or the status number that ended it */
    int32_t dbIndex;
    AGBool dbOpen;
    char *requestHeader;      /* owned */
    AGBool requestValid;
    AGBool requestIsReply;    /* request holds collected server commands only */
    AGBufferWriter request;   /* commands being sent; collected commands */
    AGBufferWriter *body;     /* owned: body collector or counting writer */
    AGSyncProcessor transport;
    AGBufferReader *commandReader; /* owned: over the collected commands */
    /* Threaded mode, set up by the embedding program before the exchange
    ** and released by it afterwards. receiveThread is any non-NULL handle
    ** of the receiving thread (only its presence is used). */
    void *receiveThread;
    pthread_mutex_t *commandLock;
    int32_t dispatchOffset;   /* bytes of sharedCommands performed */
    int32_t receivedSize;     /* bytes of sharedCommands received */
    int32_t receiveDone;
    AGBufferWriter *sharedCommands;
    /* Owned, made by Init: signalled under commandLock when commands or
    ** receiveDone arrive while the dispatcher waits for them. */
    pthread_cond_t commandReady;
    int32_t dispatcherWaiting;
    int64_t receivedTotal;    /* reply bytes appended in this exchange */
    /* Flow control, under commandLock: bytes appended and not yet
    ** performed, the most there were in this exchange, and whether the
    ** dispatcher has returned. Sync and Ping reset them. */
    int64_t backlog;
    int64_t backlogPeak;
    int32_t dispatcherLeft;
    int32_t receiverWaiting;
    /* Owned, made by Init: signalled under commandLock when the
    ** dispatcher has made room or returned while the receiver waits. */
    pthread_cond_t commandRoom;
} AGClientProcessor;

/* The dispatcher's wait for commands ends at least this often, so the
** embedding program's idle function (its message pump) runs every
** AG_CLIENT_IDLE_INTERVAL_MS while the reply streams in. */
#define AG_CLIENT_IDLE_INTERVAL_MS 15

/* Called by the dispatcher about every AG_CLIENT_IDLE_INTERVAL_MS, at its
** first and at its last iteration. */
typedef void (*AGClientIdleFunc)(AGClientProcessor *processor);

/* NULL when memory runs out. netContext is handed to the transport. */
AG_EXPORT AGClientProcessor *AGClientProcessorNew(AGServerConfig *serverConfig,
                                                  AGDeviceInfo *deviceInfo,
                                                  AGLocationConfig *locationConfig,
                                                  AGClientCallbacks *callbacks,
                                                  AGBool bufferRequest,
                                                  AGNet *netContext);
AG_EXPORT AGClientProcessor *AGClientProcessorInit(AGClientProcessor *processor,
                                                   AGServerConfig *serverConfig,
                                                   AGDeviceInfo *deviceInfo,
                                                   AGLocationConfig *locationConfig,
                                                   AGClientCallbacks *callbacks,
                                                   AGBool bufferRequest,
                                                   AGNet *netContext);
/* Releases what the processor owns and disconnects; records, callbacks
** and the threaded-mode objects are not touched. Both accept NULL. */
AG_EXPORT void AGClientProcessorFinalize(AGClientProcessor *processor);
AG_EXPORT void AGClientProcessorFree(AGClientProcessor *processor);

/* Call before the exchange starts. */
AG_EXPORT void AGClientProcessorSetBufferServerCommands(AGClientProcessor *processor,
                                                        AGBool flag);
/* Start a synchronisation or a ping exchange. Ping returns 1. */
AG_EXPORT void AGClientProcessorSync(AGClientProcessor *processor);
AG_EXPORT int32_t AGClientProcessorPing(AGClientProcessor *processor);
/* One step: STEP_CONTINUE (call again), STEP_DONE (ended normally),
** STEP_ERROR (failed; errorCode set, except when a collected command
** failed). Any other result of the perform function is passed through
** unchanged, once; the exchange then counts as failed (5459 when the
** command was performed on arrival). */
AG_EXPORT int32_t AGClientProcessorProcess(AGClientProcessor *processor);
/* Threaded mode, dispatching side: performs the received commands on the
** calling thread until all are performed after receiveDone, or until
** *cancelFlag becomes non-zero (checked before every command and at
** least every AG_CLIENT_IDLE_INTERVAL_MS). idleFunc and cancelFlag may be
** NULL. Returns 0. On return sharedCommands holds only what was not
** performed, and a receiver waiting for room goes on. */
AG_EXPORT int32_t AGClientProcessorBeginCommandDispatcher(AGClientProcessor *processor,
                                                          AGClientIdleFunc idleFunc,
                                                          int32_t *cancelFlag);

AG_END_DECLS

#endif /* CORVANE_AGCLIENTPROCESSOR_H */
