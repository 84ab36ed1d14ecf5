/*
** Server configuration: everything kept about one server a handheld
** user synchronises with - its address, the account, the settings the
** server sends, and the state carried from one synchronisation to the
** next (cookie, nonce, password digest, database configurations).
**
** Password states (hashPassword): 0 the server takes the clear password,
** 1 it takes hashed passwords (only passwordDigest is kept), 2 not yet
** known. While the password is recoverable, `password` holds the Base64
** text of the clear password; the file form stores it protected so that
** only the same desktop user can recover it. The record's own functions
** keep `password` in secret memory (AGSecret.h); a caller may still set
** it with strdup, and releases or replaces it with AGSecretFree, never
** free(). The records the functions allocate lie in secret memory as a
** whole, because passwordDigest stands for the password with a server
** that takes hashed passwords; AGServerConfigFree also takes a record a
** caller allocated with malloc.
**
** Also here: the three-way merge rules shared by the server, user and
** database configuration merges. The device side wins conflicts.
*/
#ifndef CORVANE_AGSERVERCONFIG_H
#define CORVANE_AGSERVERCONFIG_H

#include "mal/AGTypes.h"
#include "mal/AGArray.h"
#include "mal/AGReader.h"
#include "mal/AGWriter.h"
#include "mal/AGDBConfig.h"

AG_BEGIN_DECLS

/* Values of hashPassword. */
#define AG_HASH_PASSWORD_NO      0
#define AG_HASH_PASSWORD_YES     1
#define AG_HASH_PASSWORD_UNKNOWN 2

/* serverType of every new or freshly read record. */
#define AG_DEFAULT_SERVER_TYPE "ZezozEr"

/* Version written at the head of the file form. */
#define AG_SERVERCONFIG_VERSION 1

typedef struct AGServerConfig {
    int32_t uid;                /* id within its user configuration; 0 none */
    uint16_t status;            /* kept, saved, copied and merged */
    char *hostname;
    int16_t port;               /* usable from 1 to 32767 */
    char *username;
    char *password;             /* Base64 of the clear password, or NULL */
    uint8_t passwordDigest[16]; /* MD5 of the clear password; zero = none */
    AGBool disabled;
    char *friendlyName;
    char *serverType;           /* not saved; AG_DEFAULT_SERVER_TYPE */
    char *userUrl;
    char *description;
    char *serverUri;            /* request path; NULL means "/sync" */
    int32_t cookieLength;
    uint8_t *cookie;
    AGArray *dbConfigs;         /* AGDBConfig *, callback type 4, or NULL */
    uint8_t nonce[16];          /* latest NONCE; zero = none */
    AGBool sendDeviceInfo;
    uint8_t hashPassword;       /* AG_HASH_PASSWORD_... */
    int32_t connectTimeout;     /* seconds; 0 keeps the transport default */
    int32_t writeTimeout;
    int32_t readTimeout;
    AGBool secureConnection;
    AGBool serverConfigFlag;
} AGServerConfig;

/* A cleared record with hashPassword 2 and serverType "ZezozEr".
** Init returns its argument (NULL stays NULL). */
AG_EXPORT AGServerConfig *AGServerConfigNew(void);
AG_EXPORT AGServerConfig *AGServerConfigInit(AGServerConfig *config);
/* Release everything the record owns; both accept NULL. */
AG_EXPORT void AGServerConfigFinalize(AGServerConfig *config);
AG_EXPORT void AGServerConfigFree(AGServerConfig *config);

/* Deep copy into dst, which is zeroed or initialised: what it held is
** released first. Returns dst, or NULL when memory ran out (dst is
** then left cleared). */
AG_EXPORT AGServerConfig *AGServerConfigCopy(AGServerConfig *dst,
                                             const AGServerConfig *src);
AG_EXPORT AGServerConfig *AGServerConfigDup(const AGServerConfig *src);

/*
** File form, version 1 (version 0 is read too: it lacks the trailing
** serverConfigFlag). ReadData releases what the record held, then
** reads; it does not stop at a failed read (later fields take failure
** values) and returns 0, or -1 when the reader failed. serverType is
** not saved: a record read always has "ZezozEr". The password comes
** back as its Base64 text; a protected one that cannot be opened (other
** user's key, damaged text) reads as no password.
** WriteData returns 0, or -1 when the writer is failed.
*/
AG_EXPORT int32_t AGServerConfigReadData(AGServerConfig *config, AGReader *r);
AG_EXPORT AGServerConfig *AGServerConfigNewAndReadData(AGReader *r);
AG_EXPORT int32_t AGServerConfigWriteData(const AGServerConfig *config,
                                          AGWriter *w);

/* Database configuration list. Names compare exactly (case-sensitive). */
AG_EXPORT AGDBConfig *AGServerConfigGetDBConfigNamed(const AGServerConfig *config,
                                                     const char *dbName);
/* Takes the match out of the list; the caller releases it. */
AG_EXPORT AGDBConfig *AGServerConfigDeleteDBConfigNamed(AGServerConfig *config,
                                                        const char *dbName);
/* Replaces (and releases) a configuration of the same name, then
** appends; the record owns the given configuration. */
AG_EXPORT void AGServerConfigAddDBConfig(AGServerConfig *config,
                                         AGDBConfig *dbConfig);
AG_EXPORT void AGServerConfigFreeDBConfigArray(AGServerConfig *config);
AG_EXPORT void AGServerConfigDupDBConfigArray(AGServerConfig *dst,
                                              const AGServerConfig *src);

/* 1 when friendlyName, hostname and username are non-empty and port is
** 1 to 32767. */
AG_EXPORT AGBool AGServerConfigIsValid(const AGServerConfig *config);

/* Set the password from its clear text (NULL or "" clears it). */
AG_EXPORT void AGServerConfigChangePassword(AGServerConfig *config,
                                            const char *newPassword);
/* Move the password state; state 1 is final until a reset. */
AG_EXPORT void AGServerConfigChangeHashPasswordState(AGServerConfig *config,
                                                     uint8_t newState);

AG_EXPORT void AGServerConfigResetCookie(AGServerConfig *config);
AG_EXPORT void AGServerConfigResetNonce(AGServerConfig *config);
AG_EXPORT void AGServerConfigResetHashState(AGServerConfig *config);
AG_EXPORT void AGServerConfigResetStates(AGServerConfig *config);

/* Three-way merge of one server; returns a new record, NULL when
** memory runs out. NULL arguments count as default records. */
AG_EXPORT AGServerConfig *AGServerConfigSynchronize(const AGServerConfig *agreed,
                                                    const AGServerConfig *device,
                                                    const AGServerConfig *desktop);

/* The shared merge rules. */
/* Scalar: the device value if it differs from agreed, else desktop. */
AG_EXPORT int32_t AGSynchronizeInt32(int32_t agreed, int32_t device,
                                     int32_t desktop);
/* String: returns a new copy (or NULL); see the rule in the merge. */
AG_EXPORT char *AGSynchronizeString(const char *agreed, const char *device,
                                    const char *desktop);
/* 16 bytes: device if it differs from agreed, else desktop. */
AG_EXPORT void AGSynchronizeData16(const uint8_t *agreed, const uint8_t *device,
                                   const uint8_t *desktop, uint8_t *out);

AG_END_DECLS

#endif /* CORVANE_AGSERVERCONFIG_H */
