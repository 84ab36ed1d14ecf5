/*
** The command processor: the receiving end of a MAL exchange.
**
** The client processor hands it the server's commands one at a time
** (AGCPPerformCommand). It decodes each command, applies the ones that
** change the client's idea of the server (settings, database
** configurations, cookie, nonce, device-info request, server type,
** changed account data) to the server record itself, and passes every
** command that concerns the handheld or the user to a callback the
** embedding program installs. The record it updates is the one saved
** back to the user configuration afterwards.
**
** Bodies are decoded within their declared length: extra trailing bytes
** of a body are ignored, and a command whose fields would need bytes
** beyond its body (or an expansion whose sub-command would need bytes
** beyond its inner block) is not performed and gives STEP_ERROR.
**
** Texts and blocks handed to callbacks belong to the processor and are
** released when the callback returns; a callback copies what it keeps.
** The processor has no lock: one thread drives it at a time.
*/
#ifndef CORVANE_AGCOMMANDPROCESSOR_H
#define CORVANE_AGCOMMANDPROCESSOR_H

#include "mal/AGTypes.h"
#include "mal/AGReader.h"
#include "mal/AGServerConfig.h"
#include "mal/AGDBConfig.h"

AG_BEGIN_DECLS

/* Step results, shared by the command processor, its callbacks, the
** client processor and the transport. */
#ifndef STEP_DONE
#define STEP_DONE 0     /* the command stream is finished */
#endif
#ifndef STEP_CONTINUE
#define STEP_CONTINUE 1 /* go on with the next command */
#endif
#ifndef STEP_ERROR
#define STEP_ERROR 2    /* stop; the exchange failed */
#endif

/* Callbacks: (context, error slot, command fields...) -> step result.
** errCode points to a slot of the caller of the perform operation where
** a callback may store an error number. */
typedef int32_t (*AGCPTaskFunc)(void *context, int32_t *errCode,
                                const char *taskName, AGBool bufferable);
typedef int32_t (*AGCPItemFunc)(void *context, int32_t *errCode,
                                int32_t currentItem, int32_t totalItems,
                                const char *itemName);
typedef int32_t (*AGCPDeleteDatabaseFunc)(void *context, int32_t *errCode,
                                          const char *dbName);
typedef int32_t (*AGCPOpenDatabaseFunc)(void *context, int32_t *errCode,
                                        const char *dbName);
typedef int32_t (*AGCPCloseDatabaseFunc)(void *context, int32_t *errCode);
typedef int32_t (*AGCPClearModsFunc)(void *context, int32_t *errCode);
typedef int32_t (*AGCPGoodbyeFunc)(void *context, int32_t *errCode,
                                   int32_t goodbyeStatus,
                                   int32_t goodbyeErrorCode,
                                   const char *goodbyeMessage);
/* newRecordId is preset to 0; it matters only for modification 4, where
** the callback stores the identifier the handheld assigned. recordData
** and platformData point into the command being performed: they are
** valid only during the call (copy what must be kept). */
typedef int32_t (*AGCPRecordFunc)(void *context, int32_t *errCode,
                                  int32_t *newRecordId, int32_t recordId,
                                  int32_t modification,
                                  int32_t recordDataLength,
                                  const uint8_t *recordData,
                                  int32_t platformDataLength,
                                  const uint8_t *platformData);
typedef int32_t (*AGCPExpansionFunc)(void *context, int32_t *errCode,
                                     int32_t expansionCode, int32_t length,
                                     const uint8_t *data);
typedef int32_t (*AGCPExpansionResourceFunc)(void *context, int32_t *errCode,
                                             int32_t resourceType,
                                             int32_t resourceLength,
                                             const uint8_t *resource);
typedef int32_t (*AGCPExpansionChangeServerConfigFunc)(
    void *context, int32_t *errCode, AGBool disable, int32_t changeMask,
    const char *hostname, uint16_t port, const char *username,
    int32_t passwordLength, const uint8_t *password,
    AGBool secureConnection);
typedef int32_t (*AGCPEndFunc)(void *context, int32_t *errCode);

typedef struct AGCommandProcessor {
    void *context;  /* first argument of every callback */
    AGCPTaskFunc onTask;
    AGCPItemFunc onItem;
    AGCPDeleteDatabaseFunc onDeleteDatabase;
    AGCPOpenDatabaseFunc onOpenDatabase;
    AGCPCloseDatabaseFunc onCloseDatabase;
    AGCPClearModsFunc onClearMods;
    AGCPGoodbyeFunc onGoodbye;
    AGCPRecordFunc onRecord;
    AGCPExpansionFunc onExpansion;
    AGCPExpansionResourceFunc onExpansionResource;
    AGCPExpansionChangeServerConfigFunc onExpansionChangeServerConfig;
    AGCPEndFunc onEnd;
    AGServerConfig *serverConfig;  /* the server synchronised; not owned */
    AGDBConfig *currentDbConfig;   /* entry named by the last OPENDATABASE;
                                      not owned; NULL when none */
    int32_t syncAgain;             /* the server asked for another exchange */
} AGCommandProcessor;

/* The perform function of the client callbacks: performs one command read
** from reader and returns a step result. */
typedef int32_t (*AGPerformCommandFunc)(void *context, int32_t *errCode,
                                        AGReader *reader);

/* A processor with every field zero except serverConfig; NULL when
** memory runs out. */
AG_EXPORT AGCommandProcessor *AGCommandProcessorNew(AGServerConfig *serverConfig);
AG_EXPORT AGCommandProcessor *AGCommandProcessorInit(AGCommandProcessor *processor,
                                                     AGServerConfig *serverConfig);
/* Clear (and release) the processor; the server record is not touched.
** Both accept NULL. */
AG_EXPORT void AGCommandProcessorFinalize(AGCommandProcessor *processor);
AG_EXPORT void AGCommandProcessorFree(AGCommandProcessor *processor);

/* Clears syncAgain; call before every exchange. */
AG_EXPORT void AGCommandProcessorStart(AGCommandProcessor *processor);
AG_EXPORT int32_t AGCommandProcessorShouldSyncAgain(AGCommandProcessor *processor);
/* AGCPPerformCommand, whatever the processor. */
AG_EXPORT AGPerformCommandFunc AGCommandProcessorGetPerformFunc(AGCommandProcessor *processor);

/* Reads one command (compact code, compact body length, body) from
** reader and performs it. processor is an AGCommandProcessor. Codes 0, 1
** and 4 to 16 are performed; any other code, a failed read, or a body
** whose fields do not fit it gives STEP_ERROR. A reader that is not a
** buffer reader has its body read into memory first, at most 4 MiB. */
AG_EXPORT int32_t AGCPPerformCommand(void *processor, int32_t *errCode,
                                     AGReader *reader);

/* The per-command operations, on decoded fields (texts and blocks stay
** the caller's). Each returns a step result. */
AG_EXPORT int32_t AGCPEnd(AGCommandProcessor *processor, int32_t *errCode);
/* Calls onExpansion, then decodes data as the sub-command of codes 0
** (resource) and 1 (change server configuration). */
AG_EXPORT int32_t AGCPExpansion(AGCommandProcessor *processor, int32_t *errCode,
                                int32_t expansionCode, int32_t length,
                                const uint8_t *data);
AG_EXPORT int32_t AGCPSendDeviceInfo(AGCommandProcessor *processor,
                                     int32_t *errCode, AGBool send);
AG_EXPORT int32_t AGCPDatabaseConfig(AGCommandProcessor *processor,
                                     int32_t *errCode, const char *dbName,
                                     int32_t sendRecordsMode,
                                     AGBool sendRecordPlatformData,
                                     int32_t platformDataLength,
                                     const uint8_t *platformData);
AG_EXPORT int32_t AGCPServerConfig(AGCommandProcessor *processor,
                                   int32_t *errCode, const char *friendlyName,
                                   const char *userUrl, const char *description,
                                   const char *serverUri, AGBool hashPassword,
                                   AGBool serverConfigFlag,
                                   int32_t connectTimeout, int32_t writeTimeout,
                                   int32_t readTimeout);
AG_EXPORT int32_t AGCPCookie(AGCommandProcessor *processor, int32_t *errCode,
                             int32_t length, const uint8_t *cookie);
/* nonce: 16 bytes. */
AG_EXPORT int32_t AGCPNonce(AGCommandProcessor *processor, int32_t *errCode,
                            const uint8_t *nonce);
AG_EXPORT int32_t AGCPTask(AGCommandProcessor *processor, int32_t *errCode,
                           const char *taskName, AGBool bufferable);
AG_EXPORT int32_t AGCPItem(AGCommandProcessor *processor, int32_t *errCode,
                           int32_t currentItem, int32_t totalItems,
                           const char *itemName);
AG_EXPORT int32_t AGCPDeleteDatabase(AGCommandProcessor *processor,
                                     int32_t *errCode, const char *dbName);
AG_EXPORT int32_t AGCPOpenDatabase(AGCommandProcessor *processor,
                                   int32_t *errCode, const char *dbName);
AG_EXPORT int32_t AGCPCloseDatabase(AGCommandProcessor *processor,
                                    int32_t *errCode);
AG_EXPORT int32_t AGCPClearMods(AGCommandProcessor *processor, int32_t *errCode);
AG_EXPORT int32_t AGCPGoodbye(AGCommandProcessor *processor, int32_t *errCode,
                              int32_t goodbyeStatus, int32_t goodbyeErrorCode,
                              const char *goodbyeMessage);
/* newRecordId (may be NULL) receives the identifier onRecord stored. */
AG_EXPORT int32_t AGCPRecord(AGCommandProcessor *processor, int32_t *errCode,
                             int32_t *newRecordId, int32_t recordId,
                             int32_t modification, int32_t recordDataLength,
                             const uint8_t *recordData,
                             int32_t platformDataLength,
                             const uint8_t *platformData);
AG_EXPORT int32_t AGCPExpansionResource(AGCommandProcessor *processor,
                                        int32_t *errCode, int32_t resourceType,
                                        int32_t resourceLength,
                                        const uint8_t *resource);
AG_EXPORT int32_t AGCPExpansionChangeServerConfig(AGCommandProcessor *processor,
                                                  int32_t *errCode,
                                                  AGBool disable,
                                                  int32_t changeMask,
                                                  const char *hostname,
                                                  uint16_t port,
                                                  const char *username,
                                                  int32_t passwordLength,
                                                  const uint8_t *password,
                                                  AGBool secureConnection);

AG_END_DECLS

#endif /* CORVANE_AGCOMMANDPROCESSOR_H */
