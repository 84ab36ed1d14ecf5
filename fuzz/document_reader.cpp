/*
** Fuzz target: the server auto-configuration document reader (expat, the
** "MALServer" attributes, the password forms) and the payload built from
** the same bytes.
**
** Any input must read without fault; a read that succeeds leaves a record
** whose texts are whole strings and whose password is either absent or
** decodable Base64.
*/
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "docreader/DocumentReader.h"
#include "mal/AGBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DOC_SIZE_MAX)
        return 0;
    AGServerConfig *record = AGServerConfigNew();
    ServerDocumentExtras extras{};
    DocumentError error;
    if (ServerDocumentRead(data, size, record, &extras, &error) == 0) {
        for (const char *text : {record->hostname, record->username, record->friendlyName,
                                 record->serverUri, extras.confirmation, extras.confirmationCaption})
            if (text)
                (void)strlen(text);
        if (record->password) {
            int32_t length = 0;
            free(AGBase64Decode(record->password, &length));
        }
        (void)AGServerConfigIsValid(record);
    } else if (error.code < DOC_NOT_XML || error.code > DOC_AMPLIFICATION) {
        abort();  // a parse of memory fails only for XML reasons
    }
    AGServerConfigFree(record);
    ServerDocumentExtrasFinalize(&extras);

    int32_t length = 0;
    uint8_t *payload = BuildSubscriptionPayload(reinterpret_cast<const char *>(data), size, 1, &length);
    if (!payload || payload[length - 1] != 0)
        abort();
    free(payload);
    return 0;
}
