/*
** Server configurations: defaults, deep copy, file form, database
** configuration list, validity, password states, resets and the
** three-way merge, together with the merge rules that the user and
** database configuration merges share.
**
** The password is kept in memory as the Base64 text of the clear
** password; in the file it is sealed for the desktop user (see
** protectForFile below), and a plain Base64 text saved by an older
** version is still accepted when reading.
*/
#include "mal/AGServerConfig.h"
#include "mal/AGBase64.h"
#include "mal/AGDigest.h"

#include "protect/AGProtect.h"
#include "records_internal.h"

using namespace corvane_records;

namespace corvane_records {

char *protectForFile(const char *clear)
{
    if (!clear || !*clear)
        return nullptr;
    /* A sealed text that could not be opened goes back as it came. */
    if (AGProtectIsProtected(clear))
        return strdup(clear);
    return AGProtectText(clear);
}

char *openFromFile(char *stored)
{
    if (!AGProtectIsProtected(stored)) {
        /* A plain Base64 text of an older version is a secret as well. */
        AGSecretAdopt(&stored);
        return stored;
    }
    char *clear = AGUnprotectText(stored);
    if (!clear) {
        /* Wrong, damaged or missing key: the sealed text is kept as it
        ** is, so that it is written back unchanged and opens again once
        ** the right key is back. Users of the field skip such a text. */
        return stored;
    }
    free(stored);
    if (!*clear) {
        free(clear);
        clear = nullptr;
    }
    AGSecretAdopt(&clear);
    return clear;
}

} // namespace corvane_records

namespace {

void setNull16(uint8_t *d) { memset(d, 0, 16); }

/* A zeroed record in secret memory: its password digest is as good as
** the password to a server that takes hashed passwords. */
AGServerConfig *newRecord()
{
    return static_cast<AGServerConfig *>(AGSecretAlloc(sizeof(AGServerConfig)));
}
bool isNull16(const uint8_t *d) { return AGDigestNull(d) != 0; }

bool sameText(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

void releaseDBConfigs(AGArray *list)
{
    if (!list)
        return;
    for (int32_t i = list->count - 1; i >= 0; --i)
        AGDBConfigFree(static_cast<AGDBConfig *>(list->elements[i]));
    AGArrayFree(list);
}

AGArray *dupDBConfigs(const AGArray *src)
{
    AGArray *out = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    if (!out)
        return nullptr;
    for (int32_t i = 0; i < AGArrayCount(src); ++i)
        if (AGDBConfig *c = AGDBConfigDup(static_cast<AGDBConfig *>(src->elements[i])))
            AGArrayAppend(out, c);
    return out;
}

void setCookie(AGServerConfig *config, const uint8_t *cookie, int32_t length)
{
    free(config->cookie);
    config->cookie = dupBytes(cookie, length);
    config->cookieLength = config->cookie ? length : 0;
}

void read16(AGReader *r, uint8_t *out)
{
    /* Any non-zero length byte announces the 16 bytes. */
    uint8_t present = AGReadInt8(r);
    uint8_t bytes[16];
    setNull16(out);
    if (!failed(r) && present && AGReadBytes(r, bytes, 16) == 16)
        memcpy(out, bytes, 16);
}

void write16(AGWriter *w, const uint8_t *d)
{
    if (isNull16(d)) {
        AGWriteInt8(w, 0);
    } else {
        AGWriteInt8(w, 16);
        AGWriteBytes(w, d, 16);
    }
}

} // namespace

extern "C" {

int32_t AGSynchronizeInt32(int32_t agreed, int32_t device, int32_t desktop)
{
    return device != agreed ? device : desktop;
}

char *AGSynchronizeString(const char *agreed, const char *device,
                          const char *desktop)
{
    if (!device && !desktop)
        return nullptr;
    if (!agreed)
        return dup(device ? device : desktop);
    if (device && strcmp(device, agreed) != 0)
        return dup(device);
    if (desktop && strcmp(desktop, agreed) != 0)
        return dup(desktop);
    return dup(agreed);
}

void AGSynchronizeData16(const uint8_t *agreed, const uint8_t *device,
                         const uint8_t *desktop, uint8_t *out)
{
    static const uint8_t null16[16] = {};
    const uint8_t *a = agreed ? agreed : null16;
    const uint8_t *d = device ? device : null16;
    const uint8_t *k = desktop ? desktop : null16;
    const uint8_t *pick;
    if (memcmp(d, a, 16) == 0)
        pick = memcmp(k, a, 16) == 0 ? a : k;
    else
        pick = d;
    memmove(out, pick, 16);
}

AGServerConfig *AGServerConfigInit(AGServerConfig *config)
{
    if (!config)
        return nullptr;
    memset(config, 0, sizeof *config);
    config->hashPassword = AG_HASH_PASSWORD_UNKNOWN;
    config->serverType = dup(AG_DEFAULT_SERVER_TYPE);
    return config;
}

AGServerConfig *AGServerConfigNew(void)
{
    AGServerConfig *c = newRecord();
    return c ? AGServerConfigInit(c) : nullptr;
}

void AGServerConfigFinalize(AGServerConfig *config)
{
    if (!config)
        return;
    free(config->hostname);
    free(config->username);
    wipeFree(config->password);
    free(config->friendlyName);
    free(config->serverType);
    free(config->userUrl);
    free(config->description);
    free(config->serverUri);
    free(config->cookie);
    releaseDBConfigs(config->dbConfigs);
    explicit_bzero(config, sizeof *config);
}

void AGServerConfigFree(AGServerConfig *config)
{
    AGServerConfigFinalize(config);
    AGSecretFree(config);
}

AGServerConfig *AGServerConfigCopy(AGServerConfig *dst, const AGServerConfig *src)
{
    if (!dst || !src || dst == src)
        return dst;
    AGServerConfigFinalize(dst);
    *dst = *src;
    /* Every owned field gets its own copy. */
    dst->hostname = dup(src->hostname);
    dst->username = dup(src->username);
    dst->password = AGSecretDup(src->password);
    dst->friendlyName = dup(src->friendlyName);
    dst->serverType = dup(src->serverType);
    dst->userUrl = dup(src->userUrl);
    dst->description = dup(src->description);
    dst->serverUri = dup(src->serverUri);
    dst->cookie = nullptr;
    setCookie(dst, src->cookie, src->cookieLength);
    dst->dbConfigs = src->dbConfigs ? dupDBConfigs(src->dbConfigs) : nullptr;
    if ((src->hostname && !dst->hostname) || (src->username && !dst->username) ||
        (src->password && !dst->password) ||
        (src->friendlyName && !dst->friendlyName) ||
        (src->dbConfigs && !dst->dbConfigs)) {
        AGServerConfigFinalize(dst);
        return nullptr;
    }
    return dst;
}

AGServerConfig *AGServerConfigDup(const AGServerConfig *src)
{
    if (!src)
        return nullptr;
    AGServerConfig *c = newRecord();
    if (!c)
        return nullptr;
    if (!AGServerConfigCopy(c, src)) {
        AGSecretFree(c);
        return nullptr;
    }
    return c;
}

int32_t AGServerConfigReadData(AGServerConfig *config, AGReader *r)
{
    if (!config || !r)
        return -1;
    AGServerConfigFinalize(config);
    config->serverType = dup(AG_DEFAULT_SERVER_TYPE);

    int16_t version = int16_t(AGReadInt16(r));
    config->uid = AGReadInt32(r);
    config->status = AGReadInt16(r);
    config->hostname = AGReadCString(r);
    config->port = int16_t(AGReadInt16(r));
    config->username = AGReadCString(r);
    config->password = openFromFile(AGReadCString(r));
    read16(r, config->passwordDigest);
    read16(r, config->nonce);
    config->disabled = AGReadInt8(r) != 0 && !failed(r);
    config->friendlyName = AGReadCString(r);
    config->userUrl = AGReadCString(r);
    config->description = AGReadCString(r);
    config->serverUri = AGReadCString(r);

    int32_t cookieLength = AGReadInt32(r);
    if (!failed(r) && cookieLength > 0) {
        config->cookie = readBlock(r, cookieLength);
        config->cookieLength = config->cookie ? cookieLength : 0;
    }

    int32_t count = AGReadInt32(r);
    if (!failed(r) && count > 0) {
        /* A damaged file may announce more configurations than it holds:
        ** the list grows only with what is read. */
        config->dbConfigs = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
        for (int32_t i = 0; i < count && config->dbConfigs && !failed(r); ++i) {
            AGDBConfig *c = AGDBConfigNewAndReadData(r);
            if (!c)
                break;
            if (failed(r) && !c->dbName) {
                AGDBConfigFree(c);
                break;
            }
            AGArrayAppend(config->dbConfigs, c);
        }
    }

    config->sendDeviceInfo = AGReadInt8(r) != 0 && !failed(r);
    config->hashPassword = AGReadInt8(r);
    config->connectTimeout = AGReadCompactInt(r);
    config->writeTimeout = AGReadCompactInt(r);
    config->readTimeout = AGReadCompactInt(r);
    config->secureConnection = AGReadBoolean(r);
    if (version >= 1)
        config->serverConfigFlag = AGReadBoolean(r);
    return failed(r) ? -1 : 0;
}

AGServerConfig *AGServerConfigNewAndReadData(AGReader *r)
{
    AGServerConfig *c = newRecord();
    if (c)
        AGServerConfigReadData(c, r);
    return c;
}

int32_t AGServerConfigWriteData(const AGServerConfig *config, AGWriter *w)
{
    if (!config || !w)
        return -1;
    AGWriteInt16(w, AG_SERVERCONFIG_VERSION);
    AGWriteInt32(w, config->uid);
    AGWriteInt16(w, config->status);
    AGWriteCString(w, config->hostname);
    AGWriteInt16(w, uint16_t(config->port));
    AGWriteCString(w, config->username);
    /* The password never reaches the file in clear: when it cannot be
    ** sealed it is left out. */
    char *sealed = protectForFile(config->password);
    AGWriteCString(w, sealed);
    free(sealed);
    write16(w, config->passwordDigest);
    write16(w, config->nonce);
    AGWriteInt8(w, config->disabled ? 1 : 0);
    AGWriteCString(w, config->friendlyName);
    AGWriteCString(w, config->userUrl);
    AGWriteCString(w, config->description);
    AGWriteCString(w, config->serverUri);
    int32_t cookieLength =
        config->cookie && config->cookieLength > 0 ? config->cookieLength : 0;
    AGWriteInt32(w, cookieLength);
    if (cookieLength > 0)
        AGWriteBytes(w, config->cookie, cookieLength);
    int32_t count = AGArrayCount(config->dbConfigs);
    AGWriteInt32(w, count);
    for (int32_t i = 0; i < count; ++i)
        AGDBConfigWriteData(static_cast<AGDBConfig *>(config->dbConfigs->elements[i]),
                            w);
    AGWriteInt8(w, config->sendDeviceInfo ? 1 : 0);
    AGWriteInt8(w, config->hashPassword);
    AGWriteCompactInt(w, uint32_t(config->connectTimeout));
    AGWriteCompactInt(w, uint32_t(config->writeTimeout));
    AGWriteCompactInt(w, uint32_t(config->readTimeout));
    AGWriteBoolean(w, config->secureConnection);
    AGWriteBoolean(w, config->serverConfigFlag);
    return writerResult(w);
}

AGDBConfig *AGServerConfigGetDBConfigNamed(const AGServerConfig *config,
                                           const char *dbName)
{
    if (!config || !dbName)
        return nullptr;
    for (int32_t i = 0; i < AGArrayCount(config->dbConfigs); ++i) {
        AGDBConfig *c = static_cast<AGDBConfig *>(config->dbConfigs->elements[i]);
        if (c && c->dbName && strcmp(c->dbName, dbName) == 0)
            return c;
    }
    return nullptr;
}

AGDBConfig *AGServerConfigDeleteDBConfigNamed(AGServerConfig *config,
                                              const char *dbName)
{
    AGDBConfig *c = AGServerConfigGetDBConfigNamed(config, dbName);
    if (c)
        AGArrayRemoveAt(config->dbConfigs,
                        AGArrayIndexOf(config->dbConfigs, c, 0));
    return c;
}

void AGServerConfigAddDBConfig(AGServerConfig *config, AGDBConfig *dbConfig)
{
    if (!config || !dbConfig)
        return;
    if (!config->dbConfigs)
        config->dbConfigs = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    if (!config->dbConfigs)
        return;
    /* The configuration already listed may be the one given: then it only
    ** moves to the end. */
    for (int32_t i = config->dbConfigs->count - 1; i >= 0; --i) {
        AGDBConfig *c = static_cast<AGDBConfig *>(config->dbConfigs->elements[i]);
        if (c == dbConfig ||
            (c && sameText(c->dbName, dbConfig->dbName))) {
            AGArrayRemoveAt(config->dbConfigs, i);
            if (c != dbConfig)
                AGDBConfigFree(c);
        }
    }
    AGArrayAppend(config->dbConfigs, dbConfig);
}

void AGServerConfigFreeDBConfigArray(AGServerConfig *config)
{
    if (!config)
        return;
    releaseDBConfigs(config->dbConfigs);
    config->dbConfigs = nullptr;
}

void AGServerConfigDupDBConfigArray(AGServerConfig *dst, const AGServerConfig *src)
{
    if (!dst || !src || dst == src)
        return;
    AGArray *list = dupDBConfigs(src->dbConfigs);
    releaseDBConfigs(dst->dbConfigs);
    dst->dbConfigs = list;
}

AGBool AGServerConfigIsValid(const AGServerConfig *config)
{
    return config && config->friendlyName && *config->friendlyName &&
           config->hostname && *config->hostname && config->username &&
           *config->username && config->port > 0;
}

void AGServerConfigChangePassword(AGServerConfig *config, const char *newPassword)
{
    if (!config)
        return;
    if (!newPassword || !*newPassword) {
        wipeFree(config->password);
        config->password = nullptr;
        setNull16(config->passwordDigest);
        return;
    }
    if (config->hashPassword == AG_HASH_PASSWORD_YES) {
        AGMd5(reinterpret_cast<const uint8_t *>(newPassword),
              int32_t(strlen(newPassword)), config->passwordDigest);
    } else {
        char *encoded = AGBase64Encode(
            reinterpret_cast<const uint8_t *>(newPassword), 0);
        if (encoded) {
            AGSecretAdopt(&encoded);
            wipeFree(config->password);
            config->password = encoded;
        }
    }
}

void AGServerConfigChangeHashPasswordState(AGServerConfig *config, uint8_t newState)
{
    /* A sealed password that could not be opened has no digest to give:
    ** record and state stay as they are until its key is back. */
    if (!config || config->hashPassword == AG_HASH_PASSWORD_YES ||
        newState == AG_HASH_PASSWORD_UNKNOWN || AGProtectIsProtected(config->password))
        return;
    config->hashPassword = newState;
    if (newState == AG_HASH_PASSWORD_NO)
        return;
    setNull16(config->passwordDigest);
    if (config->password) {
        int32_t length = 0;
        uint8_t *clear = AGBase64Decode(config->password, &length);
        if (clear) {
            AGMd5(clear, length, config->passwordDigest);
            explicit_bzero(clear, size_t(length));
            free(clear);
        }
        wipeFree(config->password);
        config->password = nullptr;
    }
}

void AGServerConfigResetCookie(AGServerConfig *config)
{
    if (!config)
        return;
    free(config->cookie);
    config->cookie = nullptr;
    config->cookieLength = 0;
}

void AGServerConfigResetNonce(AGServerConfig *config)
{
    if (config)
        setNull16(config->nonce);
}

void AGServerConfigResetHashState(AGServerConfig *config)
{
    if (!config)
        return;
    setNull16(config->passwordDigest);
    config->hashPassword = AG_HASH_PASSWORD_UNKNOWN;
}

void AGServerConfigResetStates(AGServerConfig *config)
{
    AGServerConfigResetNonce(config);
    AGServerConfigResetCookie(config);
    AGServerConfigResetHashState(config);
}

AGServerConfig *AGServerConfigSynchronize(const AGServerConfig *agreed,
                                          const AGServerConfig *device,
                                          const AGServerConfig *desktop)
{
    AGServerConfig defaults;
    AGServerConfigInit(&defaults);
    const AGServerConfig *a = agreed ? agreed : &defaults;
    const AGServerConfig *d = device ? device : &defaults;
    const AGServerConfig *k = desktop ? desktop : &defaults;

    AGServerConfig *m = newRecord();
    if (!m) {
        AGServerConfigFinalize(&defaults);
        return nullptr;
    }
    auto scalar = [](int32_t x, int32_t y, int32_t z) {
        return AGSynchronizeInt32(x, y, z);
    };
    m->uid = scalar(a->uid, d->uid, k->uid);
    m->status = uint16_t(scalar(a->status, d->status, k->status));
    m->hostname = AGSynchronizeString(a->hostname, d->hostname, k->hostname);
    m->port = int16_t(scalar(a->port, d->port, k->port));
    m->username = AGSynchronizeString(a->username, d->username, k->username);
    bool userChanged = !d->username || !sameText(d->username, m->username);

    m->password = AGSynchronizeString(a->password, d->password, k->password);
    AGSecretAdopt(&m->password);
    AGSynchronizeData16(a->passwordDigest, d->passwordDigest, k->passwordDigest,
                        m->passwordDigest);
    m->disabled = scalar(a->disabled, d->disabled, k->disabled);
    m->friendlyName =
        AGSynchronizeString(a->friendlyName, d->friendlyName, k->friendlyName);
    m->serverType = AGSynchronizeString(a->serverType, d->serverType, k->serverType);
    m->userUrl = AGSynchronizeString(a->userUrl, d->userUrl, k->userUrl);
    m->description =
        AGSynchronizeString(a->description, d->description, k->description);
    m->serverUri = AGSynchronizeString(a->serverUri, d->serverUri, k->serverUri);

    if (d->cookieLength > 0 && !userChanged)
        setCookie(m, d->cookie, d->cookieLength);
    m->dbConfigs = d->dbConfigs ? dupDBConfigs(d->dbConfigs) : nullptr;
    if (userChanged)
        setNull16(m->nonce);
    else
        AGSynchronizeData16(a->nonce, d->nonce, k->nonce, m->nonce);

    m->hashPassword = uint8_t(scalar(a->hashPassword, d->hashPassword,
                                     k->hashPassword));
    m->sendDeviceInfo = scalar(a->sendDeviceInfo, d->sendDeviceInfo,
                               k->sendDeviceInfo);
    m->connectTimeout = scalar(a->connectTimeout, d->connectTimeout,
                               k->connectTimeout);
    m->writeTimeout = scalar(a->writeTimeout, d->writeTimeout, k->writeTimeout);
    m->readTimeout = scalar(a->readTimeout, d->readTimeout, k->readTimeout);
    m->secureConnection = scalar(a->secureConnection, d->secureConnection,
                                 k->secureConnection);
    m->serverConfigFlag = scalar(a->serverConfigFlag, d->serverConfigFlag,
                                 k->serverConfigFlag);
    AGServerConfigFinalize(&defaults);

    if (d->dbConfigs && !m->dbConfigs) {
        AGServerConfigFree(m);
        return nullptr;
    }
    return m;
}

} // extern "C"
