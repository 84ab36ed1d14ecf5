/*
** nsreg.dat reader: files laid out by hand from the byte format (valid,
** old top-level names, shorter than a header, read-only, damaged), key
** path walks, string values, and shared open records.
*/
#include "proxy/NetscapeRegistry.h"

#include "proxy_fixture.h"
#include "../src/netscape_registry_testing.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds small registry files as byte images, opens them through the reader and checks result
// codes, returned offsets and, where it matters, the bytes left on disk. Descriptors lie at fixed
// offsets, 32 bytes apart from 128 on, and the tests compare returned keys with these numbers
// directly, because a key is the file offset of its descriptor. A typical test puts an image at
// the fixture's path, opens a handle, looks up keys and strings, and closes the handle before
// reading the file back. Most images start as standardRegistry() with one part altered, so a
// result can be traced to that change.
constexpr uint32_t kRoot = 128, kUsers = 160, kCommon = 192, kVersions = 224, kPrivate = 288,
                   kNetscape = 256, kManager = 352, kLastUser = 384, kJdoe = 320, kLocation = 416,
                   kBinary = 448;

/* The registry a Netscape installation leaves: the four top-level keys,
** Common/Netscape/ProfileManager with LastNetscapeUser "jdoe", and
** Users/jdoe with ProfileLocation and a binary value. Stored names differ
** from the looked-up ones in letter case. */
ByteImage standardRegistry(const std::string &profile = "/home/jdoe/.netscape/jdoe")
{
    ByteImage f;
    // A key's arguments are its own offset, name offset, name length, type, next sibling, first
    // child, first value, a length that is 0 for keys, and parent. Name lengths count the final
    // zero, so "/" takes 2. The root's child chain runs Users, Common, Version Registry, Private
    // Arenas by way of the sibling links, not by position.
    f.node(kRoot, 1000, 2, NSREG_TYPE_KEY, 0, kUsers, 0, 0, 0);
    f.node(kUsers, 1010, 6, NSREG_TYPE_KEY, kCommon, kJdoe, 0, 0, kRoot);
    f.node(kCommon, 1020, 7, NSREG_TYPE_KEY, kVersions, kNetscape, 0, 0, kRoot);
    f.node(kVersions, 1030, 17, NSREG_TYPE_KEY, kPrivate, 0, 0, 0, kRoot);
    f.node(kNetscape, 1070, 9, NSREG_TYPE_KEY, 0, kManager, 0, 0, kCommon);
    f.node(kPrivate, 1050, 15, NSREG_TYPE_KEY, 0, 0, 0, 0, kRoot);
    f.node(kJdoe, 1120, 5, NSREG_TYPE_KEY, 0, 0, kLocation, 0, kUsers);
    f.node(kManager, 1080, 15, NSREG_TYPE_KEY, 0, 0, kLastUser, 0, kNetscape);
    // In a value entry the sibling link leads to the next value of the same key, and the seventh
    // and eighth arguments give the offset and length of the data. Here that is 5 bytes at 1200,
    // "jdoe" with its zero.
    f.node(kLastUser, 1100, 17, NSREG_TYPE_STRING, 0, 16, 1200, 5, kManager);
    // The length follows the profile argument, so a longer path stays consistent. The default has
    // 25 characters and is stored as 26 bytes.
    f.node(kLocation, 1130, 16, NSREG_TYPE_STRING, kBinary, 256, 1300, uint32_t(profile.size() + 1), kJdoe);
    // Its type is not the string type, though its data is the same text at 1200. A refusal
    // therefore comes from the type and not from the contents.
    f.node(kBinary, 1150, 7, 0x0013, 0, 16, 1200, 5, kJdoe);
    f.name(1000, "/");
    f.name(1010, "Users");
    f.name(1020, "Common");
    f.name(1030, "Version Registry");
    f.name(1050, "Private Arenas");
    f.name(1070, "NETSCAPE");
    f.name(1080, "profilemanager");
    f.name(1100, "LastNetscapeUser");
    f.name(1120, "jdoe");
    f.name(1130, "ProfileLocation");
    f.name(1150, "Binary");
    f.name(1200, "jdoe");
    f.name(1300, profile);
    // Written last because the available offset is the image's final size. With the default
    // profile that is 1300 + 26 = 1326.
    f.header(1, 2, uint32_t(f.bytes.size()), kRoot);
    return f;
}

// Gives each test a home directory with .netscape in it but no registry file. A test has to call
// put() or writeFile() before open(), unless the missing file is what it checks.
class NetscapeRegistryTest : public ProxyTest {
protected:
    void SetUp() override {
        // Must run before the lines below, which build on home_.
        ProxyTest::SetUp();
        mkdirs(home_ + "/.netscape");
        path_ = home_ + "/.netscape/nsreg.dat";
    }
    void put(const ByteImage &f) { writeFile(path_, f.bytes); }
    /* Makes the file unwritable even for root; false when this file
    ** system cannot. */
    bool makeReadOnly() {
        // Clearing the write bits is enough for an ordinary user. Root passes permission checks
        // regardless, so it needs the immutable attribute instead.
        if (geteuid() != 0)
            return chmod(path_.c_str(), 0444) == 0;
        std::string cmd = "chattr +i '" + path_ + "' 2>/dev/null";
        if (system(cmd.c_str()) != 0)
            return false;
        // The command's exit status alone does not prove that writing is blocked, so a real open
        // for writing decides. The leading :: is needed because the member open() hides the system
        // call.
        int fd = ::open(path_.c_str(), O_RDWR);
        if (fd >= 0) {
            close(fd);
            return false;
        }
        return true;
    }
    // The name selects the shared open record, not the file; whichever name is passed, the file
    // read is the one at path_. A failed open is recorded but does not stop the test, so callers
    // assert that the handle is not null before using it.
    NetscapeRegistryHandle *open(const char *name = "nsreg") {
        NetscapeRegistryHandle *h = nullptr;
        EXPECT_EQ(OpenNetscapeRegistry(name, &h), NSREG_OK);
        return h;
    }
    std::string path_;
};

TEST_F(NetscapeRegistryTest, MissingFileIsNotCreated)
{
    // A non-null start value shows that a failed open itself sets the handle to null, and does not
    // merely leave it untouched.
    NetscapeRegistryHandle *h = reinterpret_cast<NetscapeRegistryHandle *>(1);
    EXPECT_EQ(OpenNetscapeRegistry("nsreg", &h), NSREG_NOFILE);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(exists(path_));
}

TEST_F(NetscapeRegistryTest, RefusesForeignMagicAndNewerMajorVersion)
{
    ByteImage f = standardRegistry();
    // The last argument replaces the magic number that header() otherwise writes. The rest of the
    // image stays valid, so only the magic can cause the refusal.
    f.header(1, 2, uint32_t(f.bytes.size()), kRoot, 0x12345678);
    put(f);
    NetscapeRegistryHandle *h = nullptr;
    EXPECT_EQ(OpenNetscapeRegistry("nsreg", &h), NSREG_BADMAGIC);
    EXPECT_EQ(h, nullptr);

    f.header(2, 0, uint32_t(f.bytes.size()), kRoot);
    put(f);
    EXPECT_EQ(OpenNetscapeRegistry("nsreg", &h), NSREG_VERSION);
    // A file of an unknown major version must come through the refused open byte for byte, since
    // its layout may differ.
    EXPECT_EQ(readFile(path_), f.bytes);

    // Only a newer major version is refused: 2 fails above, while 0 opens here even though its
    // minor number, 5, is higher than the 2 in the standard image.
    f.header(0, 5, uint32_t(f.bytes.size()), kRoot);
    put(f);
    ASSERT_EQ(OpenNetscapeRegistry("nsreg", &h), NSREG_OK);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
}

TEST_F(NetscapeRegistryTest, ReadsTheProfileOfTheLastUserWithoutChangingACompleteFile)
{
    ByteImage f = standardRegistry();
    put(f);
    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);

    uint32_t netscape = 0, manager = 0, user = 0;
    // The walk takes either a selector such as NSREG_ROOT_COMMON or the offset of a key found
    // earlier as its start. Each step below feeds on the result of the one before. The stored name
    // is "NETSCAPE", so the match has to ignore case.
    ASSERT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape", &netscape), NSREG_OK);
    EXPECT_EQ(netscape, kNetscape);
    ASSERT_EQ(GetNetscapeRegistryKey(h, netscape, "ProfileManager", &manager), NSREG_OK);
    EXPECT_EQ(manager, kManager);
    char name[260];
    ASSERT_EQ(GetNetscapeRegistryString(h, manager, "lastnetscapeuser", name, sizeof name), NSREG_OK);
    EXPECT_STREQ(name, "jdoe");
    // The user name read from the file becomes the path of the next lookup, as a caller searching
    // for the current profile would do it.
    ASSERT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_USERS, name, &user), NSREG_OK);
    char location[260];
    ASSERT_EQ(GetNetscapeRegistryString(h, user, "ProfileLocation", location, sizeof location), NSREG_OK);
    EXPECT_STREQ(location, "/home/jdoe/.netscape/jdoe");

    /* The same key by every road to it. */
    uint32_t key = 0;
    // One leading slash is skipped, and further down one trailing slash as well. An empty path, a
    // null path and a lone "/" all give the starting key itself.
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "/Netscape", &key), NSREG_OK);
    EXPECT_EQ(key, kNetscape);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_KEY, "Common/netscape/PROFILEMANAGER", &key), NSREG_OK);
    EXPECT_EQ(key, kManager);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape/ProfileManager/", &key), NSREG_OK);
    EXPECT_EQ(key, kManager);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "", &key), NSREG_OK);
    EXPECT_EQ(key, kCommon);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_VERSIONS, nullptr, &key), NSREG_OK);
    EXPECT_EQ(key, kVersions);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_PRIVATE, "/", &key), NSREG_OK);
    EXPECT_EQ(key, kPrivate);

    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
    // Compared after closing, so that anything still buffered in the stream would have reached the
    // file and would show up.
    EXPECT_EQ(readFile(path_), f.bytes);
}

TEST_F(NetscapeRegistryTest, PathRulesAndSelectors)
{
    put(standardRegistry());
    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    // The table first covers path syntax, then names that do not exist, then bad starting points.
    // A name of 511 characters is still searched for, while 512 is too long. 3 and 127 are neither
    // selectors nor offsets at or above the first descriptor at 128. kCommon + 1 is 193, where the
    // bytes read do not state 193 as their own location. 0x7FFFFFF0 lies past the end of the file.
    struct Case {
        uint32_t root;
        std::string path;
        int32_t result;
    } cases[] = {
        {NSREG_ROOT_COMMON, "//Netscape", NSREG_BADNAME},
        {NSREG_ROOT_COMMON, "Netscape//ProfileManager", NSREG_BADNAME},
        {NSREG_ROOT_COMMON, " Netscape", NSREG_BADNAME},
        {NSREG_ROOT_COMMON, "Netscape ", NSREG_BADNAME},
        {NSREG_ROOT_COMMON, "Net\tscape", NSREG_BADNAME},
        {NSREG_ROOT_COMMON, std::string(511, 'a'), NSREG_NOFIND},
        {NSREG_ROOT_COMMON, std::string(512, 'a'), NSREG_NAMETOOLONG},
        {NSREG_ROOT_COMMON, "Mozilla", NSREG_NOFIND},
        {NSREG_ROOT_COMMON, "Netscape/ProfileManager/Deeper", NSREG_NOFIND},
        {3, "Netscape", NSREG_PARAM},
        {127, "Netscape", NSREG_PARAM},
        {kCommon + 1, "Netscape", NSREG_BADLOCATION},
        {0x7FFFFFF0, "Netscape", NSREG_SHORT_READ},
    };
    for (const Case &c : cases) {
        uint32_t key = 99;
        // The message shows only the first 20 characters of the path, which keeps the 511 and 512
        // character cases readable.
        EXPECT_EQ(GetNetscapeRegistryKey(h, c.root, c.path.c_str(), &key), c.result)
            << c.root << " " << c.path.substr(0, 20);
    }
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape", nullptr), NSREG_PARAM);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
}

TEST_F(NetscapeRegistryTest, StringValueResults)
{
    put(standardRegistry());
    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    char buffer[32];

    memset(buffer, 'x', sizeof buffer);
    // The entry is found but has the wrong type, which is reported differently from a name that is
    // absent.
    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, "Binary", buffer, sizeof buffer), NSREG_BADTYPE);
    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, "Missing", buffer, sizeof buffer), NSREG_NOFIND);
    // Values are searched only in the key given. ProfileLocation belongs to jdoe, and asking its
    // parent Users does not descend to it.
    EXPECT_EQ(GetNetscapeRegistryString(h, kUsers, "ProfileLocation", buffer, sizeof buffer), NSREG_NOFIND);

    /* 26 bytes with the zero into 10: refused, and the buffer still ends
    ** with a zero. */
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, "ProfileLocation", buffer, 10), NSREG_BUFTOOSMALL);
    EXPECT_EQ(buffer[9], '\0');
    // The byte just past the stated size of 10 keeps its fill, so the size argument is the limit
    // and not the real array length of 32.
    EXPECT_EQ(buffer[10], 'x');
    /* Exactly fitting. */
    EXPECT_EQ(GetNetscapeRegistryString(h, kManager, "LastNetscapeUser", buffer, 5), NSREG_OK);
    EXPECT_STREQ(buffer, "jdoe");

    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, "", buffer, sizeof buffer), NSREG_PARAM);
    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, nullptr, buffer, sizeof buffer), NSREG_PARAM);
    // Arguments are checked before the lookup: with a usable buffer this same name gives
    // NSREG_BADTYPE, as above.
    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, "Binary", nullptr, sizeof buffer), NSREG_PARAM);
    EXPECT_EQ(GetNetscapeRegistryString(h, kJdoe, "Binary", buffer, 0), NSREG_PARAM);
    EXPECT_EQ(GetNetscapeRegistryString(nullptr, kJdoe, "Binary", buffer, sizeof buffer), NSREG_PARAM);
    // A wrong mark with a null record pointer: the mark has to be tested before the pointer is
    // followed, or these calls would crash. The object lives on the stack, so the close below must
    // refuse it without trying to free it.
    NetscapeRegistryHandle forged = {0x12345678, nullptr};
    EXPECT_EQ(GetNetscapeRegistryString(&forged, kJdoe, "Binary", buffer, sizeof buffer), NSREG_BADMAGIC);
    uint32_t key = 0;
    EXPECT_EQ(GetNetscapeRegistryKey(&forged, NSREG_ROOT_COMMON, "Netscape", &key), NSREG_BADMAGIC);
    EXPECT_EQ(CloseNetscapeRegistry(&forged), NSREG_BADMAGIC);
    EXPECT_EQ(CloseNetscapeRegistry(nullptr), NSREG_PARAM);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
}

TEST_F(NetscapeRegistryTest, UpgradesOldTopLevelNamesAndAddsMissingKeys)
{
    /* Minor version 1: root children ROOTKEY_USERS and ROOTKEY_COMMON, no
    ** version or private key yet. */
    ByteImage f;
    // Offsets are packed tightly here: three descriptors from 128 to 223, then names at 224, 226
    // and 240. The last name takes 15 bytes and ends the file at 255.
    f.node(128, 224, 2, NSREG_TYPE_KEY, 0, 160, 0, 0, 0);
    f.node(160, 226, 14, NSREG_TYPE_KEY, 192, 0, 0, 0, 128);
    f.node(192, 240, 15, NSREG_TYPE_KEY, 0, 0, 0, 0, 128);
    f.name(224, "/");
    f.name(226, "ROOTKEY_USERS");
    f.name(240, "ROOTKEY_COMMON");
    const uint32_t end = uint32_t(f.bytes.size());
    // The offsets expected below are counted from this end, so a slip in the hand-made layout
    // stops the test here and not in a confusing byte comparison.
    ASSERT_EQ(end, 255u);
    f.header(1, 1, end, 128);
    put(f);

    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    uint32_t key = 0;
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_KEY, "Users", &key), NSREG_OK);
    EXPECT_EQ(key, 160u);
    // The key is renamed in place, not copied: it keeps offset 160, and the old name no longer
    // leads to it.
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_KEY, "ROOTKEY_USERS", &key), NSREG_NOFIND);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);

    /* What the file must now hold, appended in order after the old end. */
    ByteImage want = f;
    // Renaming appends the new name and points the existing descriptor at it, leaving the old text
    // as dead bytes. "Users" takes 6 bytes, so "Common" starts at end + 6 and the next name at end
    // + 13.
    want.name(end, "Users");
    want.node(160, end, 6, NSREG_TYPE_KEY, 192, 0, 0, 0, 128);
    want.name(end + 6, "Common");
    want.node(192, end + 6, 7, NSREG_TYPE_KEY, 0, 0, 0, 0, 128);
    want.name(end + 13, "Version Registry");
    // A new key is written as name, then descriptor: 17 bytes from end + 13 put the descriptor at
    // end + 30. It goes in at the head of the root's child chain, so its sibling is the former
    // first child, 160.
    want.node(end + 30, end + 13, 17, NSREG_TYPE_KEY, 160, 0, 0, 0, 128);
    want.name(end + 62, "Private Arenas");
    want.node(end + 77, end + 62, 15, NSREG_TYPE_KEY, end + 30, 0, 0, 0, 128);
    // The root now leads to the key added last, giving the chain Private Arenas, Version Registry,
    // Users, Common. The available offset is end + 77 + 32 = end + 109.
    want.node(128, 224, 2, NSREG_TYPE_KEY, 0, end + 77, 0, 0, 0);
    want.header(1, 2, end + 109, 128);
    EXPECT_EQ(readFile(path_), want.bytes);
}

TEST_F(NetscapeRegistryTest, FileShorterThanAHeaderBecomesANewRegistry)
{
    // Five bytes, too few for a header. The reader starts over with a new registry, unlike the
    // case of a missing file, which is not created.
    writeFile(path_, "ADdv\x01");
    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    uint32_t key = 0;
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_KEY, "Users", &key), NSREG_OK);
    EXPECT_EQ(key, 168u);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "", &key), NSREG_OK);
    EXPECT_EQ(key, 207u);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape", &key), NSREG_NOFIND);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);

    ByteImage want;
    // Writing starts at 128, with each name directly before its descriptor. "/" fills 128 and 129,
    // so the root is at 130 and the next name at 162; "Users" takes 6 bytes, which puts its key at
    // 168. Since each new key goes in at the head, the root ends up pointing at the last one, 303.
    want.name(128, "/");
    want.node(130, 128, 2, NSREG_TYPE_KEY, 0, 303, 0, 0, 0);
    want.name(162, "Users");
    want.node(168, 162, 6, NSREG_TYPE_KEY, 0, 0, 0, 0, 130);
    want.name(200, "Common");
    want.node(207, 200, 7, NSREG_TYPE_KEY, 168, 0, 0, 0, 130);
    want.name(239, "Version Registry");
    want.node(256, 239, 17, NSREG_TYPE_KEY, 207, 0, 0, 0, 130);
    want.name(288, "Private Arenas");
    want.node(303, 288, 15, NSREG_TYPE_KEY, 256, 0, 0, 0, 130);
    want.header(1, 2, 335, 130);
    std::string got = readFile(path_);
    // The size is asserted first, since the substr() calls below would throw on a file shorter
    // than 128 bytes.
    ASSERT_EQ(got.size(), want.bytes.size());
    /* Bytes 16 to 127 are not used. */
    EXPECT_EQ(got.substr(0, 16), want.bytes.substr(0, 16));
    EXPECT_EQ(got.substr(128), want.bytes.substr(128));
}

/* A stream over the real file whose reads fail as a failing disk's do;
** writes and seeks reach the file. */
FILE *openWithFailingReads(const char *path, const char *mode)
{
    // Opens without creating or truncating, so the file's contents are still there to compare
    // afterwards. A '+' in the mode asks for writing too.
    int fd = ::open(path, strchr(mode, '+') ? O_RDWR : O_RDONLY);
    if (fd < 0)
        return nullptr;
    cookie_io_functions_t io{};
    // Returning -1 marks the stream as failed. Returning 0 would mean end of file, and the reader
    // could not tell that from a file shorter than a header, which it replaces by a new registry.
    io.read = [](void *, char *, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    io.write = [](void *c, const char *buf, size_t n) -> ssize_t {
        return ::write(int(intptr_t(c)), buf, n);
    };
    // The stream library expects the resulting position back through the offset pointer, and 0 for
    // success.
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
        off64_t at = lseek64(int(intptr_t(c)), *offset, whence);
        if (at < 0)
            return -1;
        *offset = at;
        return 0;
    };
    io.close = [](void *c) -> int { return ::close(int(intptr_t(c))); };
    // The descriptor itself travels as the cookie value, so there is nothing to allocate. From
    // here on closing the stream closes the descriptor.
    FILE *f = fopencookie(reinterpret_cast<void *>(intptr_t(fd)), mode, io);
    // Without a stream the close callback will not run, so the descriptor has to be closed here.
    if (!f)
        ::close(fd);
    return f;
}

TEST_F(NetscapeRegistryTest, ReadErrorWhileOpeningLeavesTheFileAlone)
{
    put(standardRegistry());
    std::string before = readFile(path_);
    nsregtest::setOpenFunction(openWithFailingReads);
    NetscapeRegistryHandle *h = nullptr;
    int32_t result = OpenNetscapeRegistry("nsreg", &h);
    // The normal open function is put back before any check, so the reopening further down does
    // not go through the failing stream.
    nsregtest::setOpenFunction(nullptr);
    EXPECT_EQ(result, NSREG_FAIL);
    EXPECT_EQ(h, nullptr);
    /* Not turned into a new, empty registry. */
    EXPECT_EQ(readFile(path_), before);

    /* Read again without the fault, the profile is still there. */
    h = open();
    ASSERT_NE(h, nullptr);
    uint32_t key = 0;
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_USERS, "jdoe", &key), NSREG_OK);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
}

TEST_F(NetscapeRegistryTest, SpecialFileInItsPlaceFailsAtOnce)
{
    /* A FIFO would block the open until some writer came; /dev/zero would
    ** read for ever. A hang ends the test program through the alarm. */
    alarm(20);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    NetscapeRegistryHandle *h = reinterpret_cast<NetscapeRegistryHandle *>(1);
    EXPECT_EQ(OpenNetscapeRegistry("nsreg", &h), NSREG_FAIL);
    EXPECT_EQ(h, nullptr);
    // symlink() fails if the name already exists, so the FIFO has to go first.
    unlink(path_.c_str());
    ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0);
    EXPECT_EQ(OpenNetscapeRegistry("nsreg", &h), NSREG_FAIL);
    // Cancels the pending alarm, which would otherwise end the program during some later test.
    alarm(0);
}

TEST_F(NetscapeRegistryTest, RepairsTheAvailableOffsetOfAWritableFile)
{
    ByteImage f = standardRegistry();
    // An available offset of 0x00FFFFFF points far beyond the 1326 bytes of the file. Used as it
    // stands, it would put the next appended data there.
    f.header(1, 2, 0x00FFFFFF, kRoot);
    put(f);
    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
    ByteImage got{readFile(path_)};
    // The available offset is at byte 8 of the header. The descriptors and names from byte 16 on
    // must be unchanged by the repair.
    EXPECT_EQ(got.u32At(8), uint32_t(f.bytes.size()));
    EXPECT_EQ(got.bytes.substr(16), f.bytes.substr(16));
}

TEST_F(NetscapeRegistryTest, ReadOnlyFileIsReadWithoutAnyWrite)
{
    /* No "Common" key and a wrong available offset: a writable file would
    ** get both mended. */
    ByteImage f = standardRegistry();
    // The sibling link of Users now skips Common and leads to Version Registry. The Common
    // descriptor is still in the file at 192, but no chain from the root reaches it.
    f.node(kUsers, 1010, 6, NSREG_TYPE_KEY, kVersions, kJdoe, 0, 0, kRoot);
    f.header(1, 2, 5000, kRoot);
    put(f);
    if (!makeReadOnly())
        GTEST_SKIP() << "this file system cannot make a file read-only for this user";

    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    uint32_t key = 0;
    // With no Common key found at opening, its selector has nothing to stand for and is refused as
    // a parameter, even with an empty path. The Users selector below still works.
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape", &key), NSREG_PARAM);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "", &key), NSREG_PARAM);
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_USERS, "jdoe", &key), NSREG_OK);
    EXPECT_EQ(key, kJdoe);
    char location[64];
    EXPECT_EQ(GetNetscapeRegistryString(h, key, "ProfileLocation", location, sizeof location), NSREG_OK);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
    EXPECT_EQ(readFile(path_), f.bytes);

    /* A read-only file shorter than a header cannot become a registry. */
    std::string cmd = "chattr -i '" + path_ + "' 2>/dev/null; chmod 0644 '" + path_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    writeFile(path_, "short");
    ASSERT_TRUE(makeReadOnly());
    NetscapeRegistryHandle *none = nullptr;
    EXPECT_EQ(OpenNetscapeRegistry("other", &none), NSREG_READONLY);
    EXPECT_EQ(readFile(path_), "short");
}

TEST_F(NetscapeRegistryTest, DamagedNodesStopTheWalk)
{
    // Each case gives one kind of damage and two expected results. The key lookup walks down from
    // Common, while the string lookup starts directly at kManager. Damage to the Netscape
    // descriptor therefore breaks only the first, damage to the value entry only the second, and
    // the deleted manager key both. The child offset 0xFFFFFFE0 plus the 32 bytes of a descriptor
    // wraps to 0 in 32 bits, so a limit check on such a sum would miss it.
    struct Case {
        const char *what;
        void (*damage)(ByteImage &);
        int32_t keyResult;    /* Common / Netscape / ProfileManager */
        int32_t stringResult; /* LastNetscapeUser of the manager key */
    } cases[] = {
        {"child beyond the end",
         [](ByteImage &f) { f.node(kNetscape, 1070, 9, NSREG_TYPE_KEY, 0, 0xFFFFFFE0, 0, 0, kCommon); },
         NSREG_SHORT_READ, NSREG_OK},
        {"sibling that is not where it says",
         [](ByteImage &f) { f.at(kNetscape, ByteImage::u32(kNetscape + 4)); }, NSREG_BADLOCATION, NSREG_OK},
        {"deleted key",
         [](ByteImage &f) { f.node(kManager, 1080, 15, 0x0081, 0, 0, kLastUser, 0, kNetscape); },
         NSREG_DELETED, NSREG_DELETED},
        {"name longer than the name buffer",
         [](ByteImage &f) { f.node(kNetscape, 1070, 600, NSREG_TYPE_KEY, 0, kManager, 0, 0, kCommon); },
         NSREG_BUFTOOSMALL, NSREG_OK},
        {"name beyond the end",
         [](ByteImage &f) { f.node(kNetscape, 0xFFFFFF00, 9, NSREG_TYPE_KEY, 0, kManager, 0, 0, kCommon); },
         NSREG_SHORT_READ, NSREG_OK},
        {"value data beyond the end",
         [](ByteImage &f) { f.node(kLastUser, 1100, 17, NSREG_TYPE_STRING, 0, 16, 0xFFFFFF00, 5, kManager); },
         NSREG_OK, NSREG_SHORT_READ},
        {"value length larger than any buffer",
         [](ByteImage &f) { f.node(kLastUser, 1100, 17, NSREG_TYPE_STRING, 0, 16, 1200, 0xFFFFFFFF, kManager); },
         NSREG_OK, NSREG_BUFTOOSMALL},
        {"sibling chain that loops",
         [](ByteImage &f) {
             // The sibling link points back at the same descriptor. The walk must notice this and
             // report it, not go round for ever.
             f.node(kNetscape, 1070, 9, NSREG_TYPE_KEY, kNetscape, kManager, 0, 0, kCommon);
             // The name must stop matching, or the search would end at this key without following
             // the loop. "Nothing!" with its zero takes 9 bytes, just like "NETSCAPE", so the
             // stored length stays right.
             f.name(1070, "Nothing!");
         },
         NSREG_BADLOCATION, NSREG_OK},
        {"value chain that loops",
         [](ByteImage &f) {
             f.node(kLastUser, 1100, 17, NSREG_TYPE_STRING, kLastUser, 16, 1200, 5, kManager);
             // Again the same length as the name it replaces, 17 bytes with the zero, so the
             // mismatch comes from the text alone and the search goes on to the looping link.
             f.name(1100, "SomethingElse!!!");
         },
         NSREG_OK, NSREG_BADLOCATION},
    };
    for (const Case &c : cases) {
        // A fresh image for each case keeps the damage from adding up.
        ByteImage f = standardRegistry();
        c.damage(f);
        put(f);
        // Opening succeeds in spite of the damage, which is only met by the lookups that run into
        // it.
        NetscapeRegistryHandle *h = open(c.what);
        ASSERT_NE(h, nullptr) << c.what;
        uint32_t key = 0;
        EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape/ProfileManager", &key), c.keyResult)
            << c.what;
        char buffer[64] = "";
        EXPECT_EQ(GetNetscapeRegistryString(h, kManager, "LastNetscapeUser", buffer, sizeof buffer),
                  c.stringResult)
            << c.what;
        // The last byte must be zero whatever the result, in particular when a stored length of
        // 0xFFFFFFFF does not fit the buffer.
        EXPECT_EQ(buffer[sizeof buffer - 1], '\0');
        EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
    }
}

TEST_F(NetscapeRegistryTest, TruncatedFileFindsNoKeys)
{
    /* A header that promises descriptors the file does not hold. */
    ByteImage f = standardRegistry();
    // 200 bytes keep the header, the root and the Users descriptor, which ends at 192, but only 8
    // bytes of Common. The names from 1000 on are gone, so even the complete Users descriptor
    // cannot be matched by name.
    f.bytes.resize(200);
    put(f);
    NetscapeRegistryHandle *h = open();
    ASSERT_NE(h, nullptr);
    uint32_t key = 0;
    EXPECT_EQ(GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape", &key), NSREG_PARAM);
    // Only success is ruled out here; the exact error code is left open.
    EXPECT_NE(GetNetscapeRegistryKey(h, NSREG_ROOT_KEY, "Users", &key), NSREG_OK);
    EXPECT_EQ(CloseNetscapeRegistry(h), NSREG_OK);
}

TEST_F(NetscapeRegistryTest, OneRecordPerIdentifyingName)
{
    put(standardRegistry());
    NetscapeRegistryHandle *a = open("Profiles");
    NetscapeRegistryHandle *b = open("PROFILES");
    NetscapeRegistryHandle *c = open("Other");
    ASSERT_TRUE(a && b && c);
    // Names are compared without regard to case, so both handles share one record. "Other" gets a
    // record of its own although it reads the same file.
    EXPECT_EQ(a->registry, b->registry);
    EXPECT_NE(a->registry, c->registry);
    EXPECT_EQ(CloseNetscapeRegistry(a), NSREG_OK);

    /* The shared record stays open until its last handle closes. */
    uint32_t key = 0;
    EXPECT_EQ(GetNetscapeRegistryKey(b, NSREG_ROOT_COMMON, "Netscape", &key), NSREG_OK);
    EXPECT_EQ(CloseNetscapeRegistry(b), NSREG_OK);
    EXPECT_EQ(CloseNetscapeRegistry(c), NSREG_OK);

    /* Once closed, the name opens a fresh record that sees a new file. */
    remove(path_.c_str());
    NetscapeRegistryHandle *d = nullptr;
    // A record kept after its last close would let this open succeed without looking at the disk.
    // The missing file being reported shows that it is gone.
    EXPECT_EQ(OpenNetscapeRegistry("Profiles", &d), NSREG_NOFILE);
    EXPECT_EQ(OpenNetscapeRegistry("Profiles", nullptr), NSREG_PARAM);
}

} // namespace
