// Loading document files, reading server auto-configuration documents with
// expat, and building subscription payloads.
#include "docreader/DocumentReader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expat.h>

#include "mal/AGBase64.h"
#include "mal/AGDigest.h"
#include "mal/AGSecret.h"

// Turns files handed over by web sites into checked memory blocks, server records and submission
// payloads. DocumentLoadFile yields a bounded, NUL-terminated buffer, and ReadServerDocument
// passes it on to ServerDocumentRead, which feeds it to expat block by block. The parser's
// handlers write attributes straight into the caller's record through a shared ReadContext, while
// the password flags wait there until the parse has succeeded. Failures come back through a
// DocumentError that the caller may leave out. BuildSubscriptionPayload stands apart from this
// path: it works on text already in memory and puts it in place of the "%s" below.
extern "C" const char kSubscriptionEnvelope[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><!DOCTYPE zezozer_subs_file [ <!ELEMENT sub "
    "(#PCDATA)>]><sub>%s</sub>";

namespace {

void setError(DocumentError *error, int32_t code, int32_t sysErrno = 0) {
    if (!error) return;
    // Clears the whole structure, line and detail included, so those two have to be filled after
    // this call.
    memset(error, 0, sizeof *error);
    error->code = code;
    error->sysErrno = sysErrno;
}

// What the start-element handler fills while the document is read.
struct ReadContext {
    AGServerConfig *record;
    ServerDocumentExtras *extras;
    // The two password flags are kept here and not acted on at once, because their attributes may
    // come before or after the password itself.
    bool passwordIsHashed = false;
    bool passwordIsEncoded = false;
    int depth = 0;
    // Tells a stop made by onStart apart from a fault found by expat, which would report the
    // former just as an aborted parse.
    bool tooDeep = false;
    XML_Parser parser = nullptr;
};

// Anything but "true" in some mix of cases counts as false, so "1" and "yes" do too.
bool isTrue(const char *value) { return strcasecmp(value, "TRUE") == 0; }

void replaceText(char **slot, const char *value) {
    // The value belongs to expat and is good only during the handler call, so the record needs its
    // own copy. Copying before freeing keeps the old text when memory runs out.
    char *copy = strdup(value);
    if (!copy) return;  // out of memory: the old value stays
    free(*slot);
    *slot = copy;
}

// The password goes into secret memory (left out of core dumps).
void replaceSecret(char **slot, const char *value) {
    // Same order as in replaceText: the old secret is released only once its replacement exists.
    char *copy = AGSecretDup(value);
    if (!copy) return;
    AGSecretFree(*slot);
    *slot = copy;
}

// A port as a decimal number; anything outside 1 to 32767 reads as 0, which
// the validity check refuses (the record keeps a signed 16-bit port).
int16_t parsePort(const char *value) {
    // Reading stops at the first character that is not a digit: "8080x" gives 8080, "x" gives 0. A
    // number too big for long is clamped by strtol and so ends as 0 below.
    long port = strtol(value, nullptr, 10);
    return port >= 1 && port <= 32767 ? static_cast<int16_t>(port) : 0;
}

// Names match in any case and unknown ones are ignored. When several "MALServer" elements set the
// same attribute, the last one wins, since each value overwrites the one before.
void applyAttribute(ReadContext *c, const char *name, const char *value) {
    AGServerConfig *r = c->record;
    if (strcasecmp(name, "hostname") == 0) replaceText(&r->hostname, value);
    else if (strcasecmp(name, "port") == 0) r->port = parsePort(value);
    else if (strcasecmp(name, "username") == 0) replaceText(&r->username, value);
    else if (strcasecmp(name, "password") == 0) replaceSecret(&r->password, value);
    else if (strcasecmp(name, "passwordIsHashed") == 0) c->passwordIsHashed = isTrue(value);
    else if (strcasecmp(name, "passwordIsEncoded") == 0) c->passwordIsEncoded = isTrue(value);
    else if (strcasecmp(name, "disabled") == 0) r->disabled = isTrue(value);
    else if (strcasecmp(name, "friendlyName") == 0) replaceText(&r->friendlyName, value);
    else if (strcasecmp(name, "serverType") == 0) replaceText(&r->serverType, value);
    else if (strcasecmp(name, "userUrl") == 0) replaceText(&r->userUrl, value);
    else if (strcasecmp(name, "description") == 0) replaceText(&r->description, value);
    else if (strcasecmp(name, "serverUri") == 0) replaceText(&r->serverUri, value);
    else if (strcasecmp(name, "sendDeviceInfo") == 0) r->sendDeviceInfo = isTrue(value);
    else if (strcasecmp(name, "hashPassword") == 0)
        r->hashPassword = isTrue(value) ? AG_HASH_PASSWORD_YES : AG_HASH_PASSWORD_NO;
    else if (strcasecmp(name, "confirmation") == 0)
        replaceText(&c->extras->confirmation, value);
    else if (strcasecmp(name, "confirmationcaption") == 0)
        replaceText(&c->extras->confirmationCaption, value);
}

void XMLCALL onStart(void *userData, const XML_Char *name, const XML_Char **attributes) {
    auto *c = static_cast<ReadContext *>(userData);
    // The root element has depth 1, so 256 nested elements pass and the 257th stops the parser for
    // good.
    if (++c->depth > DOC_DEPTH_MAX) {
        c->tooDeep = true;
        XML_StopParser(c->parser, XML_FALSE);
        return;
    }
    if (strcasecmp(name, "MALServer") != 0) return;
    c->extras->serverElements++;
    // Expat hands attributes over as name, value, name, value, closed by a null pointer, hence the
    // step of two.
    for (int i = 0; attributes[i] && attributes[i + 1]; i += 2)
        applyAttribute(c, attributes[i], attributes[i + 1]);
}

// Only counts the depth; the content of elements carries no meaning.
void XMLCALL onEnd(void *userData, const XML_Char *) {
    static_cast<ReadContext *>(userData)->depth--;
}

// The stored password is always Base64 text; with hashing on, only its
// digest is kept.
void applyPasswordHandling(ReadContext *c) {
    AGServerConfig *r = c->record;
    // A password given in clear is encoded first, so the code below can assume Base64 in either
    // case: "ann" becomes "YW5u".
    if (r->password && !c->passwordIsEncoded) {
        char *encoded = AGBase64Encode(reinterpret_cast<const uint8_t *>(r->password), 0);
        AGSecretFree(r->password);
        r->password = encoded;  // NULL when memory ran out: no password
        AGSecretAdopt(&r->password);
    }
    // With hashing on, the Base64 text is decoded again and dropped from the record. Clear bytes
    // are digested with MD5; a password marked as hashed already is the digest and is copied,
    // provided it has exactly 16 bytes. Any other length leaves passwordDigest as it was.
    if (r->hashPassword == AG_HASH_PASSWORD_YES && r->password) {
        int32_t length = 0;
        uint8_t *clear = AGBase64Decode(r->password, &length);
        AGSecretFree(r->password);
        r->password = nullptr;
        if (!clear) return;
        if (!c->passwordIsHashed)
            AGMd5(clear, length, r->passwordDigest);
        else if (length == 16)
            memcpy(r->passwordDigest, clear, 16);
        free(clear);
    }
}

}  // namespace

extern "C" {

const char *DocumentErrorName(int32_t code) {
    switch (code) {
    case DOC_OK: return "no error";
    case DOC_PATH_TOO_LONG: return "the file name is empty or too long";
    case DOC_MISSING: return "the file does not exist";
    case DOC_UNREADABLE: return "the file cannot be read";
    case DOC_NOT_A_FILE: return "the name is not that of a regular file";
    case DOC_TOO_LARGE: return "the file is too large";
    case DOC_ZERO_BYTE: return "the file holds a zero byte inside its text";
    case DOC_NOT_XML: return "the file is not well-formed XML";
    case DOC_DAMAGED: return "the server description is damaged";
    case DOC_TOO_DEEP: return "the XML is nested too deeply";
    case DOC_AMPLIFICATION: return "the XML expands its entities beyond the allowed limits";
    }
    return "unknown error";
}

uint8_t *DocumentLoadFile(const char *fileName, size_t *length, DocumentError *error) {
    setError(error, DOC_OK);
    if (length) *length = 0;
    // A null name counts as an empty one and is refused with the same code.
    size_t nameLength = fileName ? strlen(fileName) : 0;
    if (nameLength == 0 || nameLength > DOC_PATH_MAX) {
        setError(error, DOC_PATH_TOO_LONG);
        return nullptr;
    }
    // Non-blocking, so that a named pipe cannot hold the program; refused
    // below as not a regular file.
    int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because later calls may change errno.
        int e = errno;
        // ENOTDIR means that a leading part of the path is not a directory, so the file cannot
        // exist either.
        if (e == ENOENT || e == ENOTDIR) setError(error, DOC_MISSING, e);
        else if (e == EISDIR) setError(error, DOC_NOT_A_FILE, e);
        else setError(error, DOC_UNREADABLE, e);
        return nullptr;
    }
    struct stat st;
    // Asks about the open descriptor, not the name, so the checks hold for the very file that is
    // read even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        setError(error, DOC_UNREADABLE, errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, DOC_NOT_A_FILE);
        close(fd);
        return nullptr;
    }
    if (st.st_size > DOC_SIZE_MAX) {
        setError(error, DOC_TOO_LARGE);
        close(fd);
        return nullptr;
    }
    // The file may grow while it is read: read up to one byte past the
    // limit to notice.
    uint8_t *data = static_cast<uint8_t *>(malloc(DOC_SIZE_MAX + 2));
    if (!data) {
        setError(error, DOC_UNREADABLE, ENOMEM);
        close(fd);
        return nullptr;
    }
    size_t have = 0;
    for (;;) {
        // The count is at least 1 here, because have never exceeds DOC_SIZE_MAX at this point. A
        // result of 0 therefore means the end of the file.
        ssize_t n = read(fd, data + have, DOC_SIZE_MAX + 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            setError(error, DOC_UNREADABLE, errno);
            free(data);
            close(fd);
            return nullptr;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
        if (have > DOC_SIZE_MAX) {
            setError(error, DOC_TOO_LARGE);
            free(data);
            close(fd);
            return nullptr;
        }
    }
    close(fd);
    // At most DOC_SIZE_MAX bytes were kept, so this index lies inside the buffer. The NUL is not
    // part of the reported length.
    data[have] = 0;
    // The text ends at the first zero byte; only zero bytes may follow it.
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, have));
    if (zero) {
        size_t text = static_cast<size_t>(zero - data);
        // "abc" followed by two zero bytes is accepted with length 3; "abc", a zero byte and "d"
        // is refused.
        for (size_t i = text; i < have; i++)
            if (data[i] != 0) {
                setError(error, DOC_ZERO_BYTE);
                free(data);
                return nullptr;
            }
        have = text;
    }
    if (length) *length = have;
    return data;
}

void ServerDocumentExtrasFinalize(ServerDocumentExtras *extras) {
    if (!extras) return;
    free(extras->confirmation);
    free(extras->confirmationCaption);
    // Leaves null pointers and a zero count, so a second call does no harm and the structure can
    // be used for another read.
    memset(extras, 0, sizeof *extras);
}

// The handlers free old texts and add to serverElements, so extras must start zeroed or come from
// an earlier read. Attributes are applied as they are met: after a failure the record may already
// be partly changed. Well-formed XML without a "MALServer" element still returns 0, and only
// serverElements tells.
int32_t ServerDocumentRead(const uint8_t *data, size_t length, AGServerConfig *record,
                           ServerDocumentExtras *extras, DocumentError *error) {
    setError(error, DOC_OK);
    ServerDocumentExtras scratch{};
    if (!extras) extras = &scratch;
    ReadContext c{record, extras};
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        setError(error, DOC_UNREADABLE, ENOMEM);
        return -1;
    }
    c.parser = parser;
    XML_SetUserData(parser, &c);
    XML_SetElementHandler(parser, onStart, onEnd);
    // External entities are never fetched (no handler), and expat's
    // protection against entity amplification stays at its defaults.
    int32_t result = 0;
    size_t offset = 0;
    do {
        size_t block = length - offset < DOC_BLOCK_SIZE ? length - offset : DOC_BLOCK_SIZE;
        // A short block marks the end. 1000 bytes go as 512 and a final 488; 1024 go as 512, 512
        // and a final empty block. An empty document makes one empty final call, which expat
        // refuses.
        int final = block < DOC_BLOCK_SIZE;
        if (XML_Parse(parser, reinterpret_cast<const char *>(data) + offset,
                      static_cast<int>(block), final) != XML_STATUS_OK) {
            result = -1;
            break;
        }
        offset += block;
        if (final) break;
    } while (true);
    if (result != 0 && error) {
        enum XML_Error code = XML_GetErrorCode(parser);
        int32_t kind;
        // The most specific cause comes first. A count above zero means that a server description
        // had begun, which turns a plain XML fault into DOC_DAMAGED.
        if (c.tooDeep) kind = DOC_TOO_DEEP;
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4)
        else if (code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) kind = DOC_AMPLIFICATION;
#endif
        else if (extras->serverElements > 0) kind = DOC_DAMAGED;
        else kind = DOC_NOT_XML;
        setError(error, kind);
        error->line = static_cast<int32_t>(XML_GetCurrentLineNumber(parser));
        const char *text = c.tooDeep ? "elements nested too deeply" : XML_ErrorString(code);
        snprintf(error->detail, sizeof error->detail, "%s", text ? text : "parse error");
    }
    XML_ParserFree(parser);
    // Needs both flags in their final state, and leaves the password untouched when the document
    // was refused.
    if (result == 0) applyPasswordHandling(&c);
    if (extras == &scratch) ServerDocumentExtrasFinalize(&scratch);
    return result;
}

int32_t ReadServerDocument(const char *fileName, AGServerConfig *record,
                           ServerDocumentExtras *extras, DocumentError *error) {
    size_t length = 0;
    uint8_t *data = DocumentLoadFile(fileName, &length, error);
    // The loader has already filled error with its own reason.
    if (!data) return -1;
    int32_t result = ServerDocumentRead(data, length, record, extras, error);
    free(data);
    return result;
}

uint8_t *BuildSubscriptionPayload(const char *text, size_t textLength, int32_t envelope,
                                  int32_t *payloadLength) {
    if (payloadLength) *payloadLength = 0;
    if (!text) textLength = 0;
    const void *zero = textLength ? memchr(text, 0, textLength) : nullptr;
    // Cuts the text at its first zero byte, so the payload's only zero is the one added at the
    // end.
    if (zero) textLength = static_cast<size_t>(static_cast<const char *>(zero) - text);
    // The envelope without its "%s".
    size_t wrap = envelope ? sizeof kSubscriptionEnvelope - 1 - 2 : 0;
    // Subtracting from the limit, not adding to textLength, keeps the comparison from wrapping
    // around. It also guarantees that the total fits the int32_t count.
    if (textLength > static_cast<size_t>(INT32_MAX) - wrap - 1) return nullptr;
    size_t total = textLength + wrap + 1;
    uint8_t *out = static_cast<uint8_t *>(malloc(total));
    if (!out) return nullptr;
    size_t at = 0;
    // Stays null without an envelope, which skips both the head and the tail: "abc" then gives a
    // payload of 4 bytes.
    const char *split = envelope ? strstr(kSubscriptionEnvelope, "%s") : nullptr;
    if (split) {
        size_t head = static_cast<size_t>(split - kSubscriptionEnvelope);
        memcpy(out, kSubscriptionEnvelope, head);
        at = head;
    }
    if (textLength) memcpy(out + at, text, textLength);
    at += textLength;
    if (split) {
        // The tail starts two characters on, past the "%s" itself.
        size_t tail = strlen(split + 2);
        memcpy(out + at, split + 2, tail);
        at += tail;
    }
    out[at++] = 0;
    if (payloadLength) *payloadLength = static_cast<int32_t>(at);
    return out;
}

}  // extern "C"
