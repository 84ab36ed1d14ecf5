/*
** Location configurations: life cycle, file form (versions 1 and 0) and
** deep copy. The proxy password is sealed for the desktop user in the
** file; a plain text saved by an older version is still accepted.
*/
#include "mal/AGLocationConfig.h"

#include "records_internal.h"

using namespace corvane_records;

namespace {

// Frees the host strings before the array, because the array holds the pointers needed to reach
// them.
void releaseExceptions(AGArray *list)
{
    if (!list)
        return;
    for (int32_t i = list->count - 1; i >= 0; --i)
        free(list->elements[i]);
    AGArrayFree(list);
}

} // namespace

extern "C" {

// Clears without freeing, so it suits raw memory only; a filled configuration goes through
// AGLocationConfigFinalize.
AGLocationConfig *AGLocationConfigInit(AGLocationConfig *config)
{
    if (config)
        memset(config, 0, sizeof *config);
    return config;
}

AGLocationConfig *AGLocationConfigNew(void)
{
    return static_cast<AGLocationConfig *>(calloc(1, sizeof(AGLocationConfig)));
}

void AGLocationConfigFinalize(AGLocationConfig *config)
{
    if (!config)
        return;
    free(config->httpProxyHost);
    free(config->proxyUsername);
    // The password is released through wipeFree, unlike the other strings, which use plain free.
    wipeFree(config->proxyPassword);
    free(config->socksProxyHost);
    free(config->secureProxyHost);
    free(config->autoConfigUrl);
    releaseExceptions(config->proxyExceptions);
    // A plain memset just before the free in AGLocationConfigFree could be optimized away;
    // explicit_bzero is not. It also leaves the struct zeroed for reuse.
    explicit_bzero(config, sizeof *config);
}

void AGLocationConfigFree(AGLocationConfig *config)
{
    AGLocationConfigFinalize(config);
    free(config);
}

// Reads in the order used by AGLocationConfigWriteData. On failure it returns -1 and keeps what
// was read so far, with the previous contents already gone.
int32_t AGLocationConfigReadData(AGLocationConfig *config, AGReader *r)
{
    if (!config || !r)
        return -1;
    AGLocationConfigFinalize(config);
    int32_t version = AGReadCompactInt(r);
    config->source = AGReadCompactInt(r);
    config->useHttpProxy = AGReadBoolean(r);
    config->httpProxyHost = AGReadCString(r);
    config->httpProxyPort = AGReadInt16(r);
    config->useProxyAuthentication = AGReadBoolean(r);
    config->proxyUsername = AGReadCString(r);
    config->proxyPassword = openFromFile(AGReadCString(r));
    config->useSocksProxy = AGReadBoolean(r);
    config->socksProxyHost = AGReadCString(r);
    config->socksProxyPort = AGReadInt16(r);

    // Created before the count is known, so a configuration without exclusions gets an empty list
    // rather than a null one.
    config->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    int32_t count = AGReadCompactInt(r);
    /* A damaged file may announce more exclusions than it holds: the list
    ** grows only with what is read, and stops at the first failure. */
    for (int32_t i = 0; i < count && !failed(r) && config->proxyExceptions; ++i) {
        // A null string is skipped, so the list can end up shorter than the announced count.
        char *host = AGReadCString(r);
        if (host)
            AGArrayAppend(config->proxyExceptions, host);
    }

    config->reservedFlag = AGReadBoolean(r);
    config->autoConfigUrl = AGReadCString(r);
    // Only the low 16 bits of the version count: 1 and 0x10001 read the secure proxy fields, 0 and
    // 0x10000 do not. When they are not read, the fields stay null and 0 from the finalize above.
    if ((version & 0xFFFF) != 0) {
        config->secureProxyHost = AGReadCString(r);
        config->secureProxyPort = AGReadInt16(r);
    }
    return failed(r) ? -1 : 0;
}

// Null means allocation failure; a failed read still returns the partly filled object.
AGLocationConfig *AGLocationConfigNewAndReadData(AGReader *r)
{
    AGLocationConfig *c = AGLocationConfigNew();
    if (c)
        AGLocationConfigReadData(c, r);
    return c;
}

// Always writes the layout that includes the secure proxy fields, so the low 16 bits of
// AG_LOCATIONCONFIG_VERSION must not be 0, or the reader would leave those fields unread.
int32_t AGLocationConfigWriteData(const AGLocationConfig *config, AGWriter *w)
{
    if (!config || !w)
        return -1;
    AGWriteCompactInt(w, AG_LOCATIONCONFIG_VERSION);
    AGWriteCompactInt(w, uint32_t(config->source));
    AGWriteBoolean(w, config->useHttpProxy);
    AGWriteCString(w, config->httpProxyHost);
    AGWriteInt16(w, config->httpProxyPort);
    AGWriteBoolean(w, config->useProxyAuthentication);
    AGWriteCString(w, config->proxyUsername);
    /* Left out rather than stored in clear when it cannot be sealed. */
    char *sealed = protectForFile(config->proxyPassword);
    AGWriteCString(w, sealed);
    // The sealed text is a temporary owned by this function; config keeps its own password
    // unchanged.
    free(sealed);
    AGWriteBoolean(w, config->useSocksProxy);
    AGWriteCString(w, config->socksProxyHost);
    AGWriteInt16(w, config->socksProxyPort);
    int32_t count = AGArrayCount(config->proxyExceptions);
    AGWriteCompactInt(w, uint32_t(count));
    for (int32_t i = 0; i < count; ++i)
        AGWriteCString(w, static_cast<const char *>(config->proxyExceptions->elements[i]));
    AGWriteBoolean(w, config->reservedFlag);
    AGWriteCString(w, config->autoConfigUrl);
    AGWriteCString(w, config->secureProxyHost);
    AGWriteInt16(w, config->secureProxyPort);
    return writerResult(w);
}

void AGLocationConfigCopy(AGLocationConfig *dst, const AGLocationConfig *src)
{
    // Copying onto itself must stop here, since the finalize below would free the source.
    if (!dst || !src || dst == src)
        return;
    AGLocationConfigFinalize(dst);
    *dst = *src;
    // After the struct assignment both configurations point to the same strings. Each owned
    // pointer must be replaced by a copy here, or both would free it; a new pointer field needs
    // its own line.
    dst->httpProxyHost = dup(src->httpProxyHost);
    dst->proxyUsername = dup(src->proxyUsername);
    dst->proxyPassword = AGSecretDup(src->proxyPassword);
    dst->socksProxyHost = dup(src->socksProxyHost);
    dst->secureProxyHost = dup(src->secureProxyHost);
    dst->autoConfigUrl = dup(src->autoConfigUrl);
    // A null source list becomes an empty list in the copy.
    dst->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    for (int32_t i = 0; i < AGArrayCount(src->proxyExceptions) && dst->proxyExceptions;
         ++i)
        if (char *host = dup(static_cast<const char *>(src->proxyExceptions->elements[i])))
            AGArrayAppend(dst->proxyExceptions, host);
}

// Returns a static string that the caller must not free. Source 3 gives "Internet Explorer", while
// -1 or 6 falls outside the table and gives null.
const char *AGLocationConfigSourceName(int32_t source)
{
    static const char *const names[] = {"incomplete", "failed", "user supplied",
                                        "Internet Explorer", "Netscape", "Opera"};
    if (source < 0 || source >= int32_t(sizeof names / sizeof names[0]))
        return nullptr;
    return names[source];
}

} // extern "C"
