// Password presentation, the port rule and the field kinds of the server
// dialogs and the wizard.
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QValidator>

#include <cstdlib>
#include <cstring>

#include "ServersInternal.h"
#include "mal/AGBase64.h"
#include "mal/AGDigest.h"
#include "mal/AGSecret.h"
#include "servers/ServerDialogs.h"

namespace servers {

namespace {

// Turns the contents of a server record into field text and typed text back into the record, with
// validators that limit what can be typed. The password helpers all branch on hashPassword:
// passwordFieldText shows the placeholder for a saved digest, and storePassword recognises the
// same placeholder and leaves the digest alone. Ports are read and shown through the same 16 bits.
// The wizard's test port is one value shared by the whole process.
int32_t testPort = 80;

// Accepts only what an 8-bit record text can hold, so nothing the user
// types is silently turned into another character when it is stored.
class Latin1Validator : public QValidator {
public:
    using QValidator::QValidator;
    // Intermediate is never returned: an empty text is Acceptable, while one control character or
    // one character above 0xFF makes the whole input Invalid, so the field refuses that edit.
    State validate(QString &input, int &) const override {
        for (QChar c : input)
            if (c.unicode() > 0xFF || c.unicode() < 0x20) return Invalid;
        return Acceptable;
    }
};

}  // namespace

QString fromRecord(const char *text) { return QString::fromLatin1(text ? text : ""); }

char *toRecord(const QString &text) { return strdup(text.toLatin1().constData()); }

QString passwordFieldText(const AGServerConfig *server) {
    if (!server) return {};
    if (server->hashPassword == AG_HASH_PASSWORD_YES)
        return AGDigestNull(server->passwordDigest) ? QString() : QString(LINK_PASSWORD_PLACEHOLDER);
    if (!server->password) return {};
    int32_t length = 0;
    uint8_t *clear = AGBase64Decode(server->password, &length);
    if (!clear) return {};
    QString text = QString::fromLatin1(reinterpret_cast<const char *>(clear), length);
    // The decoded clear text is overwritten before its buffer goes back to the heap.
    std::memset(clear, 0, static_cast<size_t>(length));
    std::free(clear);
    return text;
}

void storePassword(AGServerConfig *server, const QString &typed) {
    if (!server) return;
    QByteArray bytes = typed.toLatin1();
    if (server->hashPassword == AG_HASH_PASSWORD_YES) {
        // Must come before the hashing, or an untouched field would replace the saved digest with
        // the MD5 of the placeholder.
        if (typed == QLatin1String(LINK_PASSWORD_PLACEHOLDER)) return;
        if (bytes.isEmpty())
            AGDigestSetToNull(server->passwordDigest);
        else
            AGMd5(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<int32_t>(bytes.size()),
                  server->passwordDigest);
    } else {
        AGSecretFree(server->password);
        server->password =
            bytes.isEmpty() ? nullptr
                            : AGBase64Encode(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                             static_cast<int32_t>(bytes.size()));
        AGSecretAdopt(&server->password);
    }
    bytes.fill('\0');
}

bool hasPassword(const AGServerConfig *server) {
    if (!server) return false;
    if (server->hashPassword == AG_HASH_PASSWORD_YES) return !AGDigestNull(server->passwordDigest);
    return server->password && *server->password;
}

int16_t portFromText(const QString &text, int maxChars) {
    // Digit by digit modulo 2^16: the low 16 bits of the whole number,
    // however many digits it has.
    uint32_t value = 0;
    int n = std::min<int>(static_cast<int>(text.size()), maxChars);
    for (int i = 0; i < n; ++i) {
        char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') break;
        // The sum is at most 65535 * 10 + 9 = 655359 before the mask, so it cannot overflow; for
        // 70000 the last step gives 70000 - 65536 = 4464.
        value = (value * 10 + static_cast<uint32_t>(c - u'0')) & 0xFFFFu;
    }
    // Ports above 32767 turn negative here: 40000 is stored as -25536, and portText reads it back
    // as 40000.
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

QString portText(int16_t port) { return QString::number(static_cast<uint16_t>(port)); }

// The field is the validator's parent and deletes it.
void setUpTextField(QLineEdit *field) { field->setValidator(new Latin1Validator(field)); }

void setUpPortField(QLineEdit *field) {
    field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field));
    field->setInputMethodHints(Qt::ImhDigitsOnly);
}

void setUpPasswordField(QLineEdit *field) {
    field->setEchoMode(QLineEdit::Password);
    field->setValidator(new Latin1Validator(field));
}

void SetWizardTestPort(int32_t port) { testPort = port; }
int32_t WizardTestPort() { return testPort; }

}  // namespace servers
