/*
** Documents that web sites hand to CorvaneLink, without any window: loading
** a document file safely, reading a server auto-configuration document
** (XML, the attributes of "MALServer" elements) into a server record, and
** building the payload of a subscription submission.
*/
#ifndef CORVANE_DOCREADER_H
#define CORVANE_DOCREADER_H

#include <stddef.h>
#include <stdint.h>

#include "mal/AGServerConfig.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest document path: paths are handled in 260-byte buffers. */
#define DOC_PATH_MAX 259
/* Largest document file accepted. */
#define DOC_SIZE_MAX (1024 * 1024)
/* Deepest element nesting accepted in a server document. */
#define DOC_DEPTH_MAX 256
/* Block size the XML parser is fed with. */
#define DOC_BLOCK_SIZE 512

/* Why a document could not be used. */
enum {
    DOC_OK = 0,
    DOC_PATH_TOO_LONG = 1, /* more than DOC_PATH_MAX bytes, or empty */
    DOC_MISSING = 2,       /* no such file */
    DOC_UNREADABLE = 3,    /* exists but cannot be opened or read */
    DOC_NOT_A_FILE = 4,    /* a directory, a device, a pipe */
    DOC_TOO_LARGE = 5,     /* over DOC_SIZE_MAX bytes */
    DOC_ZERO_BYTE = 6,     /* a zero byte followed by more text */
    DOC_NOT_XML = 7,       /* not well-formed XML, and no "MALServer" element before the fault */
    DOC_DAMAGED = 8,       /* a server description whose XML breaks off or is damaged */
    DOC_TOO_DEEP = 9,      /* elements nested deeper than DOC_DEPTH_MAX */
    DOC_AMPLIFICATION = 10 /* entity expansion beyond the parser's limits */
};

typedef struct DocumentError {
    int32_t code;    /* DOC_... */
    int32_t sysErrno;/* errno for DOC_MISSING / DOC_UNREADABLE, else 0 */
    int32_t line;    /* XML faults: line of the fault (1-based), else 0 */
    char detail[160];/* XML faults: the parser's description, else "" */
} DocumentError;

/* Loads fileName into a new buffer (followed by one NUL, not counted in
** *length). The text of a document ends at its first zero byte; zero bytes
** are accepted only at the very end. Returns NULL with *error filled on
** any failure. Release with free(). */
uint8_t *DocumentLoadFile(const char *fileName, size_t *length, DocumentError *error);

/* What a server document said besides the record. */
typedef struct ServerDocumentExtras {
    char *confirmationCaption; /* "confirmationcaption", or NULL */
    char *confirmation;        /* "confirmation", or NULL */
    int32_t serverElements;    /* "MALServer" elements seen */
} ServerDocumentExtras;

/* Reads a server document from memory into record (a new record: what the
** document does not name keeps its value), fed in DOC_BLOCK_SIZE blocks.
** Returns 0, or -1 with *error filled (DOC_NOT_XML, DOC_DAMAGED,
** DOC_TOO_DEEP, DOC_AMPLIFICATION). The password handling (Base64 form,
** digest) is applied only after a successful read. extras' texts are
** replaced; release them with ServerDocumentExtrasFinalize. */
int32_t ServerDocumentRead(const uint8_t *data, size_t length, AGServerConfig *record,
                           ServerDocumentExtras *extras, DocumentError *error);

/* ReadServerDocument: loads the file and reads it. 0, or -1 with *error. */
int32_t ReadServerDocument(const char *fileName, AGServerConfig *record,
                           ServerDocumentExtras *extras, DocumentError *error);

void ServerDocumentExtrasFinalize(ServerDocumentExtras *extras);

/* The subscription payload: the text (its bytes up to the first zero),
** wrapped in the subscription envelope when envelope is nonzero, followed
** by one terminating zero byte. *payloadLength counts that zero. NULL when
** memory runs out or the result would be over INT32_MAX bytes. Release
** with free(). */
uint8_t *BuildSubscriptionPayload(const char *text, size_t textLength, int32_t envelope,
                                  int32_t *payloadLength);

/* The envelope's format, "%s" standing for the text. */
extern const char kSubscriptionEnvelope[];

/* An English sentence for error (for the diagnostics, not for windows). */
const char *DocumentErrorName(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_DOCREADER_H */
