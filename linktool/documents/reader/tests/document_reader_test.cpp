// The document reader: attributes into the record, password forms, the
// validity it leads to, the faults it refuses, file loading, payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "docreader/DocumentReader.h"
#include "mal/AGBase64.h"
#include "mal/AGDigest.h"

namespace {

// Checks the document reader with XML held in memory, with files on disk and with payload
// arguments. Read runs ServerDocumentRead in its constructor and keeps result, record, extras and
// error for the test to inspect; its destructor then releases the record and what the extras hold.
// The DocumentFile fixture gives a test its own temporary directory, where write makes a file and
// load passes its path to DocumentLoadFile. The password tests compare raw 16-byte digests through
// md5 and digestOf. The payload tests free each returned buffer themselves.
struct Read {
    AGServerConfig *record = AGServerConfigNew();
    ServerDocumentExtras extras{};
    DocumentError error{};
    int32_t result = 0;
    // The argument is often a temporary that is gone once the constructor returns, so later checks
    // hold only if record and extras keep no pointers into xml.
    explicit Read(const std::string &xml) {
        result = ServerDocumentRead(reinterpret_cast<const uint8_t *>(xml.data()), xml.size(), record,
                                    &extras, &error);
    }
    ~Read() {
        AGServerConfigFree(record);
        ServerDocumentExtrasFinalize(&extras);
    }
    // Building a std::string from a null pointer is undefined, so an unset field becomes "(null)"
    // and shows up as an ordinary mismatch.
    std::string s(const char *v) const { return v ? v : "(null)"; }
};

// Returns the 16 raw digest bytes, not hex text. The explicit length matters because a digest may
// contain a zero byte.
std::string md5(const std::string &text) {
    uint8_t d[16];
    AGMd5(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int32_t>(text.size()), d);
    return std::string(reinterpret_cast<char *>(d), 16);
}

std::string digestOf(const AGServerConfig *r) {
    return std::string(reinterpret_cast<const char *>(r->passwordDigest), 16);
}

TEST(ServerDocument, AttributesIntoOneRecordWithoutRegardToCase) {
    Read r(R"(<?xml version="1.0"?>
<site><malserver HOSTNAME="sync.example.org" Port="8081" bogus="x" username="ann"
  friendlyName="Example &amp; Co" disabled="True" sendDeviceInfo="yes" serverUri="/mal"
  userUrl="http://example.org/u" description="News" serverType="Custom"
  confirmation="Welcome!" confirmationCaption="Example says"/>
<other hostname="ignored.example.org"><MALSERVER port="8082"/></other>text</site>)");
    ASSERT_EQ(r.result, 0) << r.error.detail;
    EXPECT_EQ(r.s(r.record->hostname), "sync.example.org");
    EXPECT_EQ(r.record->port, 8082);  // the later element wins
    EXPECT_EQ(r.s(r.record->username), "ann");
    EXPECT_EQ(r.s(r.record->friendlyName), "Example & Co");
    EXPECT_TRUE(r.record->disabled);
    EXPECT_FALSE(r.record->sendDeviceInfo);  // only "TRUE" is true
    EXPECT_EQ(r.s(r.record->serverUri), "/mal");
    EXPECT_EQ(r.s(r.record->userUrl), "http://example.org/u");
    EXPECT_EQ(r.s(r.record->description), "News");
    EXPECT_EQ(r.s(r.record->serverType), "Custom");
    EXPECT_EQ(r.s(r.extras.confirmation), "Welcome!");
    EXPECT_EQ(r.s(r.extras.confirmationCaption), "Example says");
    // malserver and MALSERVER are counted; site and other are not, and the hostname on other
    // leaves the record alone.
    EXPECT_EQ(r.extras.serverElements, 2);
    // Without a hashPassword attribute the state stays unknown, which differs from the NO state
    // that a value other than TRUE gives in PasswordForms.
    EXPECT_EQ(r.record->hashPassword, AG_HASH_PASSWORD_UNKNOWN);
    EXPECT_EQ(r.record->password, nullptr);
    EXPECT_TRUE(AGServerConfigIsValid(r.record));
}

// Port 65616 is 65536 + 80, so cutting it to 16 bits would yield the acceptable port 80. In
// "32767x" the leading digits count and the trailing letter does no harm.
TEST(ServerDocument, Validity) {
    struct Case {
        const char *xml;
        bool valid;
    } cases[] = {
        {R"(<MALServer friendlyName="A" hostname="h" port="80" username="u"/>)", true},
        {R"(<MALServer friendlyName="A" hostname="h" port="80"/>)", false},
        {R"(<MALServer friendlyName="A" hostname="h" port="0" username="u"/>)", false},
        // A port outside the record's range is refused, not wrapped round.
        {R"(<MALServer friendlyName="A" hostname="h" port="65616" username="u"/>)", false},
        {R"(<MALServer friendlyName="A" hostname="h" port="-5" username="u"/>)", false},
        {R"(<MALServer friendlyName="A" hostname="h" port="32767x" username="u"/>)", true},
        {R"(<MALServer hostname="h" port="80" username="u"/>)", false},
        {R"(<Subscription><item/></Subscription>)", false},
    };
    for (const Case &c : cases) {
        Read r(c.xml);
        // Reading succeeds for the invalid cases too: a missing attribute or server element is not
        // a read fault, and only AGServerConfigIsValid tells them apart.
        ASSERT_EQ(r.result, 0) << c.xml;
        EXPECT_EQ(bool(AGServerConfigIsValid(r.record)), c.valid) << c.xml;
    }
}

TEST(ServerDocument, PasswordForms) {
    char *plainB64 = AGBase64Encode(reinterpret_cast<const uint8_t *>("secret"), 0);
    std::string digest16 = md5("other");
    // The length is given as 16 because raw digest bytes may include a zero.
    char *digestB64 = AGBase64Encode(reinterpret_cast<const uint8_t *>(digest16.data()), 16);
    // The tag is left open, with a trailing space, so that each block can append its own password
    // attributes and the closing "/>".
    std::string base = R"(<MALServer friendlyName="A" hostname="h" port="80" username="u" )";
    {  // clear password kept as Base64
        Read r(base + R"(password="secret"/>)");
        EXPECT_EQ(r.s(r.record->password), plainB64);
        EXPECT_TRUE(AGDigestNull(r.record->passwordDigest));
    }
    {  // already Base64
        Read r(base + R"(password="c2VjcmV0" passwordIsEncoded="true"/>)");
        EXPECT_EQ(r.s(r.record->password), "c2VjcmV0");
    }
    {  // hashed: only the digest of the clear bytes
        Read r(base + R"(password="secret" hashPassword="TRUE"/>)");
        EXPECT_EQ(r.record->password, nullptr);
        EXPECT_EQ(digestOf(r.record), md5("secret"));
        EXPECT_EQ(r.record->hashPassword, AG_HASH_PASSWORD_YES);
    }
    {  // a digest handed over as it is
        // The 16 bytes travel as 24 Base64 characters. The reader has to decode them and store the
        // result without hashing it again.
        Read r(base + "password=\"" + digestB64 +
               R"(" passwordIsHashed="TRUE" passwordIsEncoded="TRUE" hashPassword="TRUE"/>)");
        EXPECT_EQ(r.record->password, nullptr);
        EXPECT_EQ(digestOf(r.record), digest16);
    }
    {  // a "digest" of another length gives none
        // c2VjcmV0 decodes to the six bytes of "secret", not 16, so neither a digest nor a
        // password is stored.
        Read r(base + R"(password="c2VjcmV0" passwordIsHashed="TRUE" passwordIsEncoded="TRUE" hashPassword="TRUE"/>)");
        EXPECT_EQ(r.record->password, nullptr);
        EXPECT_TRUE(AGDigestNull(r.record->passwordDigest));
    }
    {  // hashPassword other than TRUE: state 0, password kept
        Read r(base + R"(password="secret" hashPassword="no"/>)");
        EXPECT_EQ(r.record->hashPassword, AG_HASH_PASSWORD_NO);
        EXPECT_EQ(r.s(r.record->password), plainB64);
    }
    free(plainB64);
    free(digestB64);
}

TEST(ServerDocument, FaultsAreRefused) {
    std::string deep;
    // The tags are never closed, so the depth limit has to stop the parse before the missing end
    // tags are reported as a different fault.
    for (int i = 0; i < DOC_DEPTH_MAX + 10; i++) deep += "<a>";
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a0 \"aaaaaaaaaaaaaaaaaaaa\">";
    for (int i = 1; i < 12; i++)
    {
        // Each entity is ten of the one before: 20 * 10^11 characters.
        std::string refs;
        for (int k = 0; k < 10; k++) refs += "&a" + std::to_string(i - 1) + ";";
        bomb += "<!ENTITY a" + std::to_string(i) + " \"" + refs + "\">";
    }
    // Using a11 in an attribute value forces the expansion: a1 stands for 200 characters, a2 for
    // 2000, and so on, from a document of less than a kilobyte.
    bomb += "]><MALServer friendlyName=\"&a11;\" hostname=\"h\" port=\"1\" username=\"u\"/>";
    // In these cases DOC_DAMAGED goes with a fault after a complete MALServer element, and
    // DOC_NOT_XML with one before any such element was finished.
    struct Case {
        std::string xml;
        int32_t code;
    } cases[] = {
        {"abc", DOC_NOT_XML},
        {"", DOC_NOT_XML},
        {"<doc><item></doc>", DOC_NOT_XML},
        {R"(<MALServer friendlyName="A" hostname="h" port="80" username="u"/><x>)", DOC_DAMAGED},
        {R"(<s><MALServer friendlyName="A" hostname="h")", DOC_NOT_XML},  // broke off inside the tag
        {R"(<s><MALServer friendlyName="A"/><MALServer hostname="h)", DOC_DAMAGED},
        {deep, DOC_TOO_DEEP},
        {bomb, DOC_AMPLIFICATION},
    };
    for (const Case &c : cases) {
        Read r(c.xml);
        EXPECT_EQ(r.result, -1) << c.xml.substr(0, 80);
        EXPECT_EQ(r.error.code, c.code) << c.xml.substr(0, 80) << ": " << r.error.detail;
        // The detail must not be empty, since ShowDocumentError puts it into the message for
        // damaged and non-XML documents.
        EXPECT_NE(r.error.detail[0], 0);
    }
}

TEST(ServerDocument, LargeDocumentFedInBlocks) {
    // Attribute values crossing many 512-byte blocks.
    std::string name(5000, 'n');
    // The 5000-character value spreads over ten blocks, so it comes back whole only if the parser
    // carries its state from one block to the next.
    Read r("<MALServer friendlyName=\"" + name + R"(" hostname="h" port="80" username="u"/>)");
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.s(r.record->friendlyName), name);
}

class DocumentFile : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/docreader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const char *name, const std::string &bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    // Returns DOC_OK when a buffer came back, otherwise the error code; text is left unchanged on
    // failure.
    int32_t load(const std::string &path, std::string *text = nullptr) {
        DocumentError e;
        size_t length = 0;
        uint8_t *data = DocumentLoadFile(path.c_str(), &length, &e);
        if (data && text) text->assign(reinterpret_cast<char *>(data), length);
        if (data) {
            // The buffer holds one zero byte beyond length, which is not counted in it.
            EXPECT_EQ(data[length], 0);
        }
        free(data);
        return data ? DOC_OK : e.code;
    }
};

TEST_F(DocumentFile, LoadsAndRefuses) {
    std::string text;
    EXPECT_EQ(load(write("a.sub", "abc"), &text), DOC_OK);
    EXPECT_EQ(text, "abc");
    // Trailing zeros are dropped, so five bytes load as three. The explicit 5 is needed because a
    // plain literal would end at its first zero.
    EXPECT_EQ(load(write("b.sub", std::string("abc\0\0", 5)), &text), DOC_OK);
    EXPECT_EQ(text, "abc");
    // Here data follows the zero, so the file is refused instead of being cut short.
    EXPECT_EQ(load(write("c.sub", std::string("ab\0c", 4))), DOC_ZERO_BYTE);
    // An empty file loads without error; it is ServerDocumentRead that refuses empty text, as
    // DOC_NOT_XML.
    EXPECT_EQ(load(write("e.sub", "")), DOC_OK);
    EXPECT_EQ(load((dir / "missing.sub").string()), DOC_MISSING);
    EXPECT_EQ(load(dir.string()), DOC_NOT_A_FILE);
    // An empty path shares its code with an overlong one; ShowDocumentError separates them by
    // looking at the name.
    EXPECT_EQ(load(""), DOC_PATH_TOO_LONG);
    EXPECT_EQ(load("/" + std::string(DOC_PATH_MAX, 'x')), DOC_PATH_TOO_LONG);
    // The limit is inclusive: DOC_SIZE_MAX bytes load, and one more is refused.
    EXPECT_EQ(load(write("big.sub", std::string(DOC_SIZE_MAX + 1, 'x'))), DOC_TOO_LARGE);
    EXPECT_EQ(load(write("max.sub", std::string(DOC_SIZE_MAX, 'x'))), DOC_OK);
    std::string locked = write("locked.sub", "abc");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // Root can read a file whatever its permission bits, so the check would fail there.
    if (geteuid() != 0) {
        EXPECT_EQ(load(locked), DOC_UNREADABLE);
    }
    std::string fifo = (dir / "pipe.sub").string();
    // Nothing opens the pipe for writing, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load(fifo), DOC_NOT_A_FILE);  // and does not hang
}

TEST_F(DocumentFile, ReadServerDocumentFromFile) {
    AGServerConfig *record = AGServerConfigNew();
    ServerDocumentExtras extras{};
    DocumentError e;
    std::string path = write("s.crv", R"(<MALServer friendlyName="A" hostname="h" port="80" username="u"/>)");
    EXPECT_EQ(ReadServerDocument(path.c_str(), record, &extras, &e), 0);
    EXPECT_TRUE(AGServerConfigIsValid(record));
    // The same record and extras serve both calls and are released once, after the failing one.
    EXPECT_EQ(ReadServerDocument((dir / "none.crv").c_str(), record, &extras, &e), -1);
    EXPECT_EQ(e.code, DOC_MISSING);
    AGServerConfigFree(record);
    ServerDocumentExtrasFinalize(&extras);
}

TEST(SubscriptionPayload, EnvelopeAndTerminatingZero) {
    int32_t length = 0;
    uint8_t *p = BuildSubscriptionPayload("abc", 3, 1, &length);
    ASSERT_NE(p, nullptr);
    // The envelope takes 106 bytes, the text 3 and the final zero 1.
    EXPECT_EQ(length, 110);
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><!DOCTYPE zezozer_subs_file [ <!ELEMENT sub "
        "(#PCDATA)>]><sub>abc</sub>";
    // Written inside the literal, the zero would be lost, because std::string stops there.
    expected.push_back('\0');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), length), expected);
    free(p);

    p = BuildSubscriptionPayload("abc", 3, 0, &length);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), length), std::string("abc\0", 4));
    free(p);

    // The text ends at a zero byte; an empty text still gets its zero.
    p = BuildSubscriptionPayload("ab\0cd", 5, 0, &length);
    // Two bytes before the zero, plus the terminator.
    EXPECT_EQ(length, 3);
    free(p);
    p = BuildSubscriptionPayload("", 0, 1, &length);
    EXPECT_EQ(length, 107);
    free(p);
}

}  // namespace
