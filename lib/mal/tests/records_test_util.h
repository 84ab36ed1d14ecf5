/*
** Shared fixtures of the configuration record tests: a private key
** location per test process, byte helpers over buffer readers and
** writers, and field-by-field record comparison.
*/
#ifndef CORVANE_RECORDS_TEST_UTIL_H
#define CORVANE_RECORDS_TEST_UTIL_H

#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGDBConfig.h"
#include "mal/AGServerConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace records_test {

using Bytes = std::vector<uint8_t>;

/* Points every location at a fresh temporary directory for the whole
** test process, so saved passwords use a key of their own. */
class PrivateLocations : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane-records-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("CORVANE_CONFIG_DIR", (dir + "/config").c_str(), 1);
        setenv("CORVANE_KEY_FILE", (dir + "/config/protect.key").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    static std::string dir;
};
inline std::string PrivateLocations::dir;

inline const ::testing::Environment *const privateLocations =
    ::testing::AddGlobalTestEnvironment(new PrivateLocations);

/* Runs write(record, writer) into a buffer and returns the bytes. */
template <typename F> Bytes written(F write)
{
    AGBufferWriter *w = AGBufferWriterNew(16);
    write(&w->writer);
    EXPECT_EQ(w->writer.errorState, 0);
    Bytes out(w->data, w->data + w->size);
    AGBufferWriterFree(w);
    return out;
}

/* A buffer reader over bytes, for read(reader); returns the reader's
** failure state after the read. */
template <typename F> int32_t readFrom(const Bytes &bytes, F read)
{
    AGBufferReader *r = AGBufferReaderNew(bytes.data(), int32_t(bytes.size()));
    read(&r->reader);
    int32_t state = r->reader.errorState;
    AGBufferReaderFree(r);
    return state;
}

inline bool contains(const Bytes &hay, const std::string &needle)
{
    return !needle.empty() &&
           std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) !=
               hay.end();
}

inline std::string str(const char *s) { return s ? s : "<null>"; }

inline std::string block(const uint8_t *data, int32_t length)
{
    return data ? std::string(reinterpret_cast<const char *>(data), size_t(length))
                : std::string("<null>");
}

inline void expectSameDBConfig(const AGDBConfig *a, const AGDBConfig *b)
{
    ASSERT_TRUE(a && b);
    EXPECT_EQ(str(a->dbName), str(b->dbName));
    EXPECT_EQ(a->sendRecordsMode, b->sendRecordsMode);
    EXPECT_EQ(a->sendRecordPlatformData, b->sendRecordPlatformData);
    EXPECT_EQ(a->platformDataLength, b->platformDataLength);
    EXPECT_EQ(block(a->platformData, a->platformDataLength),
              block(b->platformData, b->platformDataLength));
    ASSERT_EQ(AGArrayCount(a->newIds), AGArrayCount(b->newIds));
    for (int32_t i = 0; i < AGArrayCount(a->newIds); ++i)
        EXPECT_EQ(AGArrayElementAt(a->newIds, i), AGArrayElementAt(b->newIds, i));
}

/* Every field but serverType, which the file form does not keep; an
** absent and an empty database list count as the same. */
inline void expectSameServer(const AGServerConfig *a, const AGServerConfig *b)
{
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->uid, b->uid);
    EXPECT_EQ(a->status, b->status);
    EXPECT_EQ(str(a->hostname), str(b->hostname));
    EXPECT_EQ(a->port, b->port);
    EXPECT_EQ(str(a->username), str(b->username));
    EXPECT_EQ(str(a->password), str(b->password));
    EXPECT_EQ(0, memcmp(a->passwordDigest, b->passwordDigest, 16));
    EXPECT_EQ(a->disabled, b->disabled);
    EXPECT_EQ(str(a->friendlyName), str(b->friendlyName));
    EXPECT_EQ(str(a->userUrl), str(b->userUrl));
    EXPECT_EQ(str(a->description), str(b->description));
    EXPECT_EQ(str(a->serverUri), str(b->serverUri));
    EXPECT_EQ(block(a->cookie, a->cookieLength), block(b->cookie, b->cookieLength));
    ASSERT_EQ(AGArrayCount(a->dbConfigs), AGArrayCount(b->dbConfigs));
    for (int32_t i = 0; i < AGArrayCount(a->dbConfigs); ++i)
        expectSameDBConfig(static_cast<AGDBConfig *>(AGArrayElementAt(a->dbConfigs, i)),
                           static_cast<AGDBConfig *>(AGArrayElementAt(b->dbConfigs, i)));
    EXPECT_EQ(0, memcmp(a->nonce, b->nonce, 16));
    EXPECT_EQ(a->sendDeviceInfo, b->sendDeviceInfo);
    EXPECT_EQ(a->hashPassword, b->hashPassword);
    EXPECT_EQ(a->connectTimeout, b->connectTimeout);
    EXPECT_EQ(a->writeTimeout, b->writeTimeout);
    EXPECT_EQ(a->readTimeout, b->readTimeout);
    EXPECT_EQ(a->secureConnection, b->secureConnection);
    EXPECT_EQ(a->serverConfigFlag, b->serverConfigFlag);
}

inline char *text(const char *s) { return strdup(s); }

inline uint8_t *bytesOf(std::initializer_list<uint8_t> b)
{
    uint8_t *out = static_cast<uint8_t *>(malloc(b.size()));
    std::copy(b.begin(), b.end(), out);
    return out;
}

} // namespace records_test

#endif /* CORVANE_RECORDS_TEST_UTIL_H */
