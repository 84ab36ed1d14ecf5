/*
** Tests of the command processor: each command's effect on the server
** record and on the callbacks, fed as encoded command streams.
*/
#include "mal/AGCommandProcessor.h"
#include "mal/AGSecret.h"

#include "mal/AGArray.h"
#include "mal/AGBase64.h"
#include "mal/AGBufferReader.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGDigest.h"
#include "mal/AGProtocol.h"
#include "mal/AGRecord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/* Encodes commands with the protocol writers. */
Bytes encode(const std::function<void(AGWriter *)> &write)
{
    AGBufferWriter *w = AGBufferWriterNew(64);
    write(&w->writer);
    // The bytes are copied out before the writer is freed, since the vector returned must not
    // refer to the writer's own buffer.
    Bytes out(w->data, w->data + w->size);
    AGBufferWriterFree(w);
    return out;
}

// Wraps any body in a header with the given code, so a test can pair a code with a body its
// protocol writer would never produce. The declared length is the body's real size: the frame is
// sound even when the fields inside it are cut short.
Bytes frame(int32_t code, const Bytes &body)
{
    return encode([&](AGWriter *w) {
        AGWriteCommand(w, code, static_cast<int32_t>(body.size()), body.data());
    });
}

/* What the callbacks saw, in order. */
struct Seen {
    // One line of text per callback, the name followed by its arguments, so a single comparison
    // checks both the order of the calls and the fields passed.
    std::vector<std::string> calls;
    // Every callback below returns this value. Setting it to STEP_ERROR shows whether a command
    // passes its callback's result on or ignores it.
    int32_t result = STEP_CONTINUE;
    // Handed back by onRecord as the client's id for the record. The processor puts it second in
    // the pair it appends.
    int32_t newId = 0;
    // A copy of the data block of the latest RECORD, so the comparison made after the command does
    // not depend on how long the processor keeps its buffer.
    Bytes lastBlock;
};

// The context is the fixture's Seen, set in withCallbacks(), so the cast holds only for callbacks
// registered there.
Seen *seen(void *ctx) { return static_cast<Seen *>(ctx); }

// Building a std::string from a null pointer is undefined, so a null field becomes visible text
// instead. This also lets the tests tell a null name from an empty one.
std::string str(const char *s) { return s ? s : "(null)"; }

int32_t onTask(void *c, int32_t *, const char *name, AGBool bufferable)
{
    seen(c)->calls.push_back("task " + str(name) + (bufferable ? " b" : " nb"));
    return seen(c)->result;
}
int32_t onItem(void *c, int32_t *, int32_t cur, int32_t total, const char *name)
{
    seen(c)->calls.push_back("item " + std::to_string(cur) + "/" + std::to_string(total) + " " +
                             str(name));
    return seen(c)->result;
}
int32_t onDelete(void *c, int32_t *, const char *name)
{
    seen(c)->calls.push_back("delete " + str(name));
    return seen(c)->result;
}
int32_t onOpen(void *c, int32_t *, const char *name)
{
    seen(c)->calls.push_back("open " + str(name));
    return seen(c)->result;
}
int32_t onClose(void *c, int32_t *)
{
    seen(c)->calls.push_back("close");
    return seen(c)->result;
}
int32_t onClearMods(void *c, int32_t *)
{
    seen(c)->calls.push_back("clearmods");
    return seen(c)->result;
}
int32_t onGoodbye(void *c, int32_t *, int32_t status, int32_t code, const char *msg)
{
    seen(c)->calls.push_back("goodbye " + std::to_string(status) + " " + std::to_string(code) +
                             " " + str(msg));
    return seen(c)->result;
}
// Answers with the id chosen by the test and logs the id, the modification and both lengths. Only
// the data block is kept; of the platform data just the length is recorded.
int32_t onRecord(void *c, int32_t *, int32_t *newId, int32_t id, int32_t mod, int32_t len,
                 const uint8_t *data, int32_t plen, const uint8_t *)
{
    // The processor must clear the new id before calling, so a callback that leaves it alone
    // yields 0 and not a value from an earlier record.
    EXPECT_EQ(*newId, 0);
    *newId = seen(c)->newId;
    // With null data the range is null to null, which assigns an empty block whatever length was
    // passed.
    seen(c)->lastBlock.assign(data, data + (data ? len : 0));
    seen(c)->calls.push_back("record " + std::to_string(id) + " " + std::to_string(mod) + " " +
                             std::to_string(len) + " " + std::to_string(plen));
    return seen(c)->result;
}
int32_t onExpansion(void *c, int32_t *, int32_t code, int32_t len, const uint8_t *)
{
    seen(c)->calls.push_back("expansion " + std::to_string(code) + " " + std::to_string(len));
    return seen(c)->result;
}
int32_t onResource(void *c, int32_t *, int32_t type, int32_t len, const uint8_t *)
{
    seen(c)->calls.push_back("resource " + std::to_string(type) + " " + std::to_string(len));
    return seen(c)->result;
}
// Logs disable flag, mask, host, port, user, password length and secure flag, in that order. The
// password bytes are not logged; the tests check them through the server record.
int32_t onChange(void *c, int32_t *, AGBool disable, int32_t mask, const char *host, uint16_t port,
                 const char *user, int32_t pwlen, const uint8_t *, AGBool secure)
{
    seen(c)->calls.push_back("change " + std::to_string(disable) + " " + std::to_string(mask) +
                             " " + str(host) + " " + std::to_string(port) + " " + str(user) + " " +
                             std::to_string(pwlen) + " " + std::to_string(secure));
    return seen(c)->result;
}
int32_t onEnd(void *c, int32_t *)
{
    seen(c)->calls.push_back("end");
    return seen(c)->result;
}

// Flattens the id list into server id, new id, server id, new id and so on. The array stores the
// integers themselves in its pointer slots, so each goes through intptr_t and is then narrowed,
// which keeps negative ids such as -5 intact. A null configuration gives an empty list.
std::vector<int32_t> ids(const AGDBConfig *db)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; db && i < AGArrayCount(db->newIds); ++i)
        out.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(AGArrayElementAt(db->newIds, i))));
    return out;
}

class CommandProcessor : public ::testing::Test {
protected:
    // Each test gets a fresh record and a processor pointing at it, with no callbacks set. The
    // fatal assertion keeps the test body from running with a null processor.
    void SetUp() override
    {
        sc = AGServerConfigNew();
        cp = AGCommandProcessorNew(sc);
        ASSERT_NE(cp, nullptr);
    }
    // The processor only borrows the record, so both are freed here, the processor first because
    // it points at the record.
    void TearDown() override
    {
        AGCommandProcessorFree(cp);
        AGServerConfigFree(sc);
    }
    // Kept apart from SetUp() because several tests need a processor without callbacks.
    // AGCommandProcessorInit() clears the callbacks again, so a test that calls it works without
    // them from then on.
    void withCallbacks()
    {
        cp->context = &s;
        cp->onTask = onTask;
        cp->onItem = onItem;
        cp->onDeleteDatabase = onDelete;
        cp->onOpenDatabase = onOpen;
        cp->onCloseDatabase = onClose;
        cp->onClearMods = onClearMods;
        cp->onGoodbye = onGoodbye;
        cp->onRecord = onRecord;
        cp->onExpansion = onExpansion;
        cp->onExpansionResource = onResource;
        cp->onExpansionChangeServerConfig = onChange;
        cp->onEnd = onEnd;
    }
    /* Performs every command of the bytes; returns the results. */
    std::vector<int32_t> perform(const Bytes &bytes)
    {
        std::vector<int32_t> results;
        AGBufferReader r;
        AGBufferReaderInit(&r, bytes.data(), static_cast<int32_t>(bytes.size()));
        // Stops at the end of the data or once the reader itself has failed, since after a broken
        // frame the start of the next command is unknown. A command that merely returns STEP_ERROR
        // does not end the loop, so the results hold one entry for each command attempted.
        while (AGBufferReaderRemaining(&r) > 0 && r.reader.errorState == 0) {
            int32_t err = 0;
            results.push_back(AGCPPerformCommand(cp, &err, &r.reader));
        }
        return results;
    }
    // For streams that hold exactly one command; anything else fails the expectation. The -1 only
    // avoids indexing an empty vector.
    int32_t performOne(const std::function<void(AGWriter *)> &write)
    {
        auto results = perform(encode(write));
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? -1 : results[0];
    }
    // Adds a database with mode 0 and no platform data, the plain starting point for tests that
    // care only about the name.
    void configure(const char *name)
    {
        EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteDATABASECONFIG(w, name, 0, FALSE, 0, nullptr); }),
                  STEP_CONTINUE);
    }

    AGServerConfig *sc = nullptr;
    AGCommandProcessor *cp = nullptr;
    // Registered as the callbacks' context by address, so it lives in the fixture and outlasts
    // every command performed.
    Seen s;
};

TEST_F(CommandProcessor, EndAloneAndCodesNotPerformed)
{
    // Without an onEnd callback END reports STEP_DONE itself; with one, the callback's result
    // replaces it, as the next two calls show.
    EXPECT_EQ(performOne(AGWriteEND), STEP_DONE);
    withCallbacks();
    s.result = STEP_CONTINUE;
    EXPECT_EQ(performOne(AGWriteEND), STEP_CONTINUE);
    s.result = STEP_ERROR;
    EXPECT_EQ(performOne(AGWriteEND), STEP_ERROR);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"end", "end"}));

    // These codes are framed correctly with an empty body, so the error comes from the code and
    // not from the framing.
    for (int32_t code : {2, 3, 17, 18, 19, 20, 21, 200, 70000}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(perform(frame(code, {}))[0], STEP_ERROR);
    }
    // Still the two END entries: none of the refused codes reached a callback.
    EXPECT_EQ(s.calls.size(), 2u);
}

TEST_F(CommandProcessor, CallbackOnlyCommandsPassFieldsAndResults)
{
    withCallbacks();
    auto results = perform(encode([](AGWriter *w) {
        AGWriteTASK(w, "Loading", TRUE);
        AGWriteITEM(w, 2, 5, "News");
        AGWriteDELETEDATABASE(w, "OldDB");
        AGWriteCLOSEDATABASE(w);
        AGWriteCLEARMODS(w);
        AGWriteGOODBYE(w, 0, 7, "Thanks");
    }));
    EXPECT_EQ(results, std::vector<int32_t>(6, STEP_CONTINUE));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"task Loading b", "item 2/5 News", "delete OldDB",
                                                 "close", "clearmods", "goodbye 0 7 Thanks"}));
    s.result = STEP_ERROR;
    // A null name arrives at the callback as null, and the callback's error becomes the result of
    // the command.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteTASK(w, nullptr, FALSE); }), STEP_ERROR);
    EXPECT_EQ(s.calls.back(), "task (null) nb");

    // Without callbacks the same commands simply continue.
    AGCommandProcessorInit(cp, sc);
    // The Seen result is still STEP_ERROR here, so STEP_CONTINUE also shows that initializing the
    // processor removed the callbacks.
    EXPECT_EQ(perform(encode([](AGWriter *w) {
                  AGWriteTASK(w, "T", FALSE);
                  AGWriteCLEARMODS(w);
              })),
              (std::vector<int32_t>{STEP_CONTINUE, STEP_CONTINUE}));
}

TEST_F(CommandProcessor, SendDeviceInfoAndCookie)
{
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteSENDDEVICEINFO(w, TRUE); }), STEP_CONTINUE);
    EXPECT_TRUE(sc->sendDeviceInfo);
    const uint8_t cookie[] = {1, 2, 3};
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteCOOKIE(w, 3, cookie); }), STEP_CONTINUE);
    ASSERT_EQ(sc->cookieLength, 3);
    EXPECT_EQ(memcmp(sc->cookie, cookie, 3), 0);
    // A cookie of length 0 removes the stored one: both the length and the pointer are reset, not
    // the length alone.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteCOOKIE(w, 0, nullptr); }), STEP_CONTINUE);
    EXPECT_EQ(sc->cookieLength, 0);
    EXPECT_EQ(sc->cookie, nullptr);
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteSENDDEVICEINFO(w, FALSE); }), STEP_CONTINUE);
    EXPECT_FALSE(sc->sendDeviceInfo);
}

TEST_F(CommandProcessor, DatabaseConfigAddReplaceRemove)
{
    const uint8_t platform[] = {0xAA, 0xBB};
    configure("A");
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteDATABASECONFIG(w, "B", 1, TRUE, 2, platform); }),
              STEP_CONTINUE);
    configure("C");
    // Replacing A leaves one A, at the end, with the new settings.
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteDATABASECONFIG(w, "A", 1, FALSE, 0, nullptr); }),
              STEP_CONTINUE);
    // A, B, C were added in that order. Replacing removes the old A, leaving B, C, and appends the
    // new one, giving B, C, A; a second A would make the count 4.
    ASSERT_EQ(AGArrayCount(sc->dbConfigs), 3);
    std::vector<std::string> names;
    for (int32_t i = 0; i < 3; ++i)
        names.push_back(static_cast<AGDBConfig *>(AGArrayElementAt(sc->dbConfigs, i))->dbName);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "A"}));
    AGDBConfig *b = AGServerConfigGetDBConfigNamed(sc, "B");
    EXPECT_EQ(b->sendRecordsMode, 1);
    EXPECT_TRUE(b->sendRecordPlatformData);
    ASSERT_EQ(b->platformDataLength, 2);
    EXPECT_EQ(memcmp(b->platformData, platform, 2), 0);
    // A new configuration has no id list at all.
    EXPECT_EQ(b->newIds, nullptr);
    // Mode 1 comes from the replacement; the first A was configured with mode 0.
    EXPECT_EQ(AGServerConfigGetDBConfigNamed(sc, "A")->sendRecordsMode, 1);

    // Mode 2 removes; for an unknown name it changes nothing.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteDATABASECONFIG(w, "C", 2, FALSE, 0, nullptr); }),
              STEP_CONTINUE);
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteDATABASECONFIG(w, "Z", 2, FALSE, 0, nullptr); }),
              STEP_CONTINUE);
    // Three configurations less C; the removal of Z took nothing away and added nothing.
    EXPECT_EQ(AGArrayCount(sc->dbConfigs), 2);
    EXPECT_EQ(AGServerConfigGetDBConfigNamed(sc, "C"), nullptr);

    // A configuration without a name is an error.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteDATABASECONFIG(w, nullptr, 0, FALSE, 0, nullptr); }),
              STEP_ERROR);
    EXPECT_EQ(AGArrayCount(sc->dbConfigs), 2);
}

TEST_F(CommandProcessor, ServerConfigReplacesSettingsAndHashesThePassword)
{
    // Old values are seeded so that both outcomes can be seen: a null field in the command clears
    // the description, while a given one replaces the URI.
    sc->description = strdup("old description");
    sc->serverUri = strdup("/old");
    // The server's hashing choice is not known yet, so the password is held in recoverable form.
    // The command below settles the choice and must turn the held password into its digest.
    AGServerConfigChangePassword(sc, "secret");
    ASSERT_NE(sc->password, nullptr);
    EXPECT_EQ(performOne([](AGWriter *w) {
                  AGWriteSERVERCONFIG(w, "Friendly", "http://u", nullptr, "/sync", TRUE, TRUE, 7, 8, 9);
              }),
              STEP_CONTINUE);
    EXPECT_STREQ(sc->friendlyName, "Friendly");
    EXPECT_STREQ(sc->userUrl, "http://u");
    EXPECT_EQ(sc->description, nullptr);
    EXPECT_STREQ(sc->serverUri, "/sync");
    EXPECT_EQ(sc->hashPassword, AG_HASH_PASSWORD_YES);
    EXPECT_EQ(sc->password, nullptr);
    // An MD5 digest is 16 raw bytes, hence memcmp and not a string comparison. It is taken over
    // the 6 characters of the password without the terminator.
    uint8_t expect[16];
    AGMd5(reinterpret_cast<const uint8_t *>("secret"), 6, expect);
    EXPECT_EQ(memcmp(sc->passwordDigest, expect, 16), 0);
    EXPECT_TRUE(sc->serverConfigFlag);
    EXPECT_EQ(sc->connectTimeout, 7);
    EXPECT_EQ(sc->writeTimeout, 8);
    EXPECT_EQ(sc->readTimeout, 9);

    // A clear-password server keeps the password recoverable.
    AGServerConfigResetHashState(sc);
    // The reset before this matters: the earlier command left the state at AG_HASH_PASSWORD_YES,
    // and the test needs a password that is held while the state is still open.
    AGServerConfigChangePassword(sc, "pw");
    EXPECT_EQ(performOne([](AGWriter *w) {
                  AGWriteSERVERCONFIG(w, nullptr, nullptr, nullptr, nullptr, FALSE, FALSE, 0, 0, 0);
              }),
              STEP_CONTINUE);
    EXPECT_EQ(sc->hashPassword, AG_HASH_PASSWORD_NO);
    EXPECT_NE(sc->password, nullptr);
    EXPECT_EQ(sc->friendlyName, nullptr);
    EXPECT_FALSE(sc->serverConfigFlag);
}

// A nonce decides the hash state only while that state is unknown: a set nonce means yes, an
// all-zero one means no. A state already decided stays as it is, yet the nonce is stored in every
// case.
TEST_F(CommandProcessor, NonceInEachHashState)
{
    const uint8_t zero[16] = {0};
    uint8_t some[16];
    // The bytes run from 1 to 16, so none of them is zero.
    for (int i = 0; i < 16; ++i)
        some[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        uint8_t before;
        const uint8_t *nonce;
        uint8_t after;
    } cases[] = {
        {AG_HASH_PASSWORD_UNKNOWN, some, AG_HASH_PASSWORD_YES},
        {AG_HASH_PASSWORD_UNKNOWN, zero, AG_HASH_PASSWORD_NO},
        {AG_HASH_PASSWORD_NO, some, AG_HASH_PASSWORD_NO},
        {AG_HASH_PASSWORD_YES, zero, AG_HASH_PASSWORD_YES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.before) << (c.nonce == zero ? " zero" : " set"));
        sc->hashPassword = c.before;
        // The filler differs from both nonces, so the comparison below fails if the command does
        // not store its nonce.
        memset(sc->nonce, 0x55, 16);
        EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteNONCE(w, c.nonce); }), STEP_CONTINUE);
        EXPECT_EQ(sc->hashPassword, c.after);
        EXPECT_EQ(memcmp(sc->nonce, c.nonce, 16), 0);
    }
}

TEST_F(CommandProcessor, RecordCommandsNeedTheServerRecord)
{
    // The processor now has no record to write to. The fixture keeps its own pointer, so
    // TearDown() still frees the record.
    AGCommandProcessorInit(cp, nullptr);
    const uint8_t n[16] = {1};
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteNONCE(w, n); }), STEP_ERROR);
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteCOOKIE(w, 0, nullptr); }), STEP_ERROR);
    EXPECT_EQ(performOne([](AGWriter *w) {
                  AGWriteSERVERCONFIG(w, "F", nullptr, nullptr, nullptr, FALSE, FALSE, 0, 0, 0);
              }),
              STEP_ERROR);
    // Commands that only call back still work.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteOPENDATABASE(w, "X"); }), STEP_CONTINUE);
}

TEST_F(CommandProcessor, OpenDatabaseAndIdentifierPairs)
{
    withCallbacks();
    configure("Known");
    configure("Other");
    AGDBConfig *known = AGServerConfigGetDBConfigNamed(sc, "Known");
    AGDBConfig *other = AGServerConfigGetDBConfigNamed(sc, "Other");
    // Both lists start with a pair of their own, so a pair dropped from or added to the wrong
    // database shows up.
    AGDBConfigAppendNewId(known, 1, 2);
    AGDBConfigAppendNewId(other, 3, 4);

    // An unconfigured database: no callback, no current configuration,
    // no pair recorded anywhere.
    s.newId = 99;
    EXPECT_EQ(perform(encode([](AGWriter *w) {
                  AGWriteOPENDATABASE(w, "Unknown");
                  AGWriteRECORD(w, 10, AG_RECORD_NEW_TEMPORARY_ID, 0, nullptr, 0, nullptr);
              })),
              (std::vector<int32_t>{STEP_CONTINUE, STEP_CONTINUE}));
    EXPECT_EQ(cp->currentDbConfig, nullptr);
    // No "open Unknown" entry, but the RECORD after it is still offered: id 10, modification 4,
    // both lengths 0. Only the recording of the pair depends on a current configuration.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"record 10 4 0 0"}));
    EXPECT_EQ(ids(known), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(ids(other), (std::vector<int32_t>{3, 4}));

    // Opening drops the old pairs; a RECORD with modification 4 appends
    // (server id, new id) even when the callback fails; other
    // modifications append nothing.
    s.calls.clear();
    s.result = STEP_ERROR;
    s.newId = 777;
    const uint8_t data[] = {'h', 'i'};
    // Each callback fails, yet all three commands are read and performed, because a callback's
    // error does not put the reader into an error state.
    EXPECT_EQ(perform(encode([&](AGWriter *w) {
                  AGWriteOPENDATABASE(w, "Known");
                  AGWriteRECORD(w, 258, AG_RECORD_NEW_TEMPORARY_ID, 2, data, 0, nullptr);
                  AGWriteRECORD(w, 300, AG_RECORD_NEW, 2, data, 0, nullptr);
              })),
              (std::vector<int32_t>{STEP_ERROR, STEP_ERROR, STEP_ERROR}));
    EXPECT_EQ(cp->currentDbConfig, known);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"open Known", "record 258 4 2 0", "record 300 2 2 0"}));
    EXPECT_EQ(s.lastBlock, Bytes(data, data + 2));
    // Opening dropped 1, 2. Record 258 added itself and the callback's 777; record 300 has
    // modification 2 and added nothing.
    EXPECT_EQ(ids(known), (std::vector<int32_t>{258, 777}));
    EXPECT_EQ(ids(other), (std::vector<int32_t>{3, 4}));

    // CLOSEDATABASE keeps the current configuration; without onRecord the
    // pair carries 0.
    AGCommandProcessorInit(cp, sc);
    // Opening Other again drops its 3, 4, so the pair expected below can only come from this
    // RECORD, sent after the close.
    EXPECT_EQ(perform(encode([](AGWriter *w) {
                  AGWriteOPENDATABASE(w, "Other");
                  AGWriteCLOSEDATABASE(w);
                  AGWriteRECORD(w, -5, AG_RECORD_NEW_TEMPORARY_ID, 0, nullptr, 0, nullptr);
              })),
              (std::vector<int32_t>{STEP_CONTINUE, STEP_CONTINUE, STEP_CONTINUE}));
    // The negative id checks that the sign survives being stored in a pointer slot.
    EXPECT_EQ(ids(other), (std::vector<int32_t>{-5, 0}));
}

TEST_F(CommandProcessor, ReconfiguringTheOpenDatabaseKeepsRecordingIntoIt)
{
    configure("Open");
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteOPENDATABASE(w, "Open"); }), STEP_CONTINUE);
    configure("Open"); // releases the configuration the processor points at
    // The processor must have moved on to the replacement configuration; through the old pointer
    // this RECORD would write into released memory.
    EXPECT_EQ(performOne([](AGWriter *w) {
                  AGWriteRECORD(w, 5, AG_RECORD_NEW_TEMPORARY_ID, 0, nullptr, 0, nullptr);
              }),
              STEP_CONTINUE);
    EXPECT_EQ(ids(AGServerConfigGetDBConfigNamed(sc, "Open")), (std::vector<int32_t>{5, 0}));
    // Removing the open database has no replacement to point at, so the current configuration must
    // become null.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteDATABASECONFIG(w, "Open", 2, FALSE, 0, nullptr); }),
              STEP_CONTINUE);
    EXPECT_EQ(cp->currentDbConfig, nullptr);
    // With no current configuration the RECORD appends no pair but still succeeds.
    EXPECT_EQ(performOne([](AGWriter *w) {
                  AGWriteRECORD(w, 6, AG_RECORD_NEW_TEMPORARY_ID, 0, nullptr, 0, nullptr);
              }),
              STEP_CONTINUE);
}

TEST_F(CommandProcessor, GoodbyeAndSyncAgain)
{
    withCallbacks();
    // Status 2 does not ask for another sync; status 1 below does.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteGOODBYE(w, 2, 0, nullptr); }), STEP_CONTINUE);
    EXPECT_FALSE(AGCommandProcessorShouldSyncAgain(cp));
    s.result = STEP_ERROR;
    // The request to sync again is noted even though the callback fails and the command returns
    // its error.
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteGOODBYE(w, 1, 0, "again"); }), STEP_ERROR);
    EXPECT_TRUE(AGCommandProcessorShouldSyncAgain(cp));
    // Starting the processor clears the request, so one left from an earlier session cannot cause
    // another round.
    AGCommandProcessorStart(cp);
    EXPECT_FALSE(AGCommandProcessorShouldSyncAgain(cp));
    EXPECT_EQ(s.calls.back(), "goodbye 1 0 again");
}

TEST_F(CommandProcessor, ExpansionCodes)
{
    withCallbacks();
    s.result = STEP_ERROR;
    const uint8_t inner[] = {9, 9, 9};
    // Another code: offered whole, the result is STEP_CONTINUE regardless.
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION(w, 7, 3, inner); }), STEP_CONTINUE);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"expansion 7 3"}));

    // Resource type 0 names the server type; the result is the resource
    // callback's.
    s.calls.clear();
    s.result = STEP_CONTINUE;
    const uint8_t type[] = {'N', 'e', 'w', 's', 0};
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION_RESOURCE(w, 0, 5, type); }),
              STEP_CONTINUE);
    // The general callback gets the whole block first: 1 byte of type, 1 of length and 5 of text
    // make 7. The resource callback then gets just the 5 bytes of text.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"expansion 0 7", "resource 0 5"}));
    EXPECT_STREQ(sc->serverType, "News");
    // Another resource type leaves it; an empty text clears it.
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION_RESOURCE(w, 3, 5, type); }),
              STEP_CONTINUE);
    EXPECT_STREQ(sc->serverType, "News");
    const uint8_t empty[] = {0};
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION_RESOURCE(w, 0, 1, empty); }),
              STEP_CONTINUE);
    EXPECT_EQ(sc->serverType, nullptr);
    // Unterminated bytes are taken as text up to their end.
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION_RESOURCE(w, 0, 2, type); }),
              STEP_CONTINUE);
    // The block declares 2 bytes, so only "Ne" is taken although the array goes on; the text must
    // be terminated by the processor and not by the sender.
    EXPECT_STREQ(sc->serverType, "Ne");
}

TEST_F(CommandProcessor, ChangeServerConfigMaskTable)
{
    withCallbacks();
    // Puts the record back to the same old values before each row, so no row sees what the one
    // before it changed. The old values are released first because the record owns them, the
    // password through its own release function.
    auto reset = [this] {
        free(sc->hostname);
        free(sc->username);
        AGSecretFree(sc->password);
        sc->hostname = strdup("old.host");
        sc->username = strdup("olduser");
        sc->password = strdup("b2xk"); // "old"
        sc->port = 80;
        sc->secureConnection = FALSE;
    };
    const uint8_t pw[] = {'n', 'e', 'w', 'p', 'w'};
    // Each row gives a mask and the values expected afterwards. Bit 0x01 selects the host, 0x02
    // the port, 0x04 the user, 0x08 the password and 0x10 the secure flag; 0x1F is all five
    // together and 0x00 none.
    struct Case {
        int32_t mask;
        const char *host;
        int16_t port;
        const char *user;
        AGBool secure;
    } cases[] = {
        {0x00, "old.host", 80, "olduser", FALSE},
        {0x01, "new.host", 80, "olduser", FALSE},
        {0x02, "old.host", 8080, "olduser", FALSE},
        {0x04, "old.host", 80, "newuser", FALSE},
        {0x10, "old.host", 80, "olduser", TRUE},
        {0x08, "old.host", 80, "olduser", FALSE},
        {0x1F, "new.host", 8080, "newuser", TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        reset();
        // The same full set of new values is sent for every row, so the mask alone decides which
        // of them are applied.
        EXPECT_EQ(performOne([&](AGWriter *w) {
                      AGWriteEXPANSION_CHANGESERVERCONFIG(w, FALSE, c.mask, "new.host", 8080, "newuser",
                                                          5, pw, TRUE);
                  }),
                  STEP_CONTINUE);
        EXPECT_STREQ(sc->hostname, c.host);
        EXPECT_EQ(sc->port, c.port);
        EXPECT_STREQ(sc->username, c.user);
        EXPECT_EQ(sc->secureConnection, c.secure);
        EXPECT_FALSE(sc->disabled);
        if (c.mask & 0x08) {
            // A clear-password server: the password is kept as Base64 text
            // of the received bytes, the form the next log-on decodes.
            int32_t n = 0;
            uint8_t *clear = AGBase64Decode(sc->password, &n);
            // The decoded bytes are compared by the length returned, without relying on a
            // terminator.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(clear), n), "newpw");
            free(clear);
        } else {
            EXPECT_STREQ(sc->password, "b2xk");
        }
    }
    // The last row's mask 0x1F is logged as 31. The callback receives every field as sent, along
    // with the mask.
    EXPECT_EQ(s.calls.back(), "change 0 31 new.host 8080 newuser 5 1");

    // A true disable always applies, whatever the mask.
    EXPECT_EQ(performOne([](AGWriter *w) {
                  AGWriteEXPANSION_CHANGESERVERCONFIG(w, TRUE, 0, nullptr, 0, nullptr, 0, nullptr, FALSE);
              }),
              STEP_CONTINUE);
    EXPECT_TRUE(sc->disabled);
    // Host name and user name may be cleared.
    EXPECT_EQ(performOne([](AGWriter *w) {
                  // Mask 0x05 is 0x01 plus 0x04, host and user, both sent as null.
                  AGWriteEXPANSION_CHANGESERVERCONFIG(w, FALSE, 0x05, nullptr, 0, nullptr, 0, nullptr, FALSE);
              }),
              STEP_CONTINUE);
    EXPECT_EQ(sc->hostname, nullptr);
    EXPECT_EQ(sc->username, nullptr);
}

TEST_F(CommandProcessor, ChangedPasswordOfAHashingServerIsItsDigest)
{
    sc->hashPassword = AG_HASH_PASSWORD_YES;
    // Longer than a digest on purpose: of the 20 bytes 0xA0 to 0xB3 only the first 16, up to 0xAF,
    // are kept.
    uint8_t pw[20];
    for (int i = 0; i < 20; ++i)
        pw[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(performOne([&](AGWriter *w) {
                  AGWriteEXPANSION_CHANGESERVERCONFIG(w, FALSE, 0x08, nullptr, 0, nullptr, 20, pw, FALSE);
              }),
              STEP_CONTINUE);
    EXPECT_EQ(memcmp(sc->passwordDigest, pw, 16), 0);
    // A short one is zero-padded.
    EXPECT_EQ(performOne([&](AGWriter *w) {
                  AGWriteEXPANSION_CHANGESERVERCONFIG(w, FALSE, 0x08, nullptr, 0, nullptr, 3, pw, FALSE);
              }),
              STEP_CONTINUE);
    // The remaining 13 bytes are zero, which also shows that nothing of the previous digest is
    // left behind the three new bytes.
    uint8_t expect[16] = {0xA0, 0xA1, 0xA2};
    EXPECT_EQ(memcmp(sc->passwordDigest, expect, 16), 0);
}

TEST_F(CommandProcessor, BodiesAreReadWithinTheirDeclaredLength)
{
    withCallbacks();
    // Fields needing more bytes than the body holds: not performed,
    // STEP_ERROR; the following command is still framed correctly.
    Bytes task = encode([](AGWriter *w) { AGWriteTASK(w, "Loading", TRUE); });
    // Skips the code and length bytes of the encoded command and keeps three bytes of its body:
    // the name's length 7, 'L' and 'o'.
    Bytes shortTask = frame(AG_TASK_CMD, Bytes(task.begin() + 2, task.begin() + 5)); // "Lo" of 7
    Bytes shortConfig = frame(AG_DATABASECONFIG_CMD, {0x01, 'D', 0x00});           // mode missing
    Bytes shortRecord = frame(AG_RECORD_CMD, {0, 0, 1});                            // Int32 cut
    Bytes badBoolean = frame(AG_SENDDEVICEINFO_CMD, {0xFF});
    Bytes end = encode(AGWriteEND);
    Bytes all;
    // All five go through one reader, so a short body that consumed too much or too little would
    // spoil the commands after it, and END would not be reached.
    for (const Bytes *b : {&shortTask, &shortConfig, &shortRecord, &badBoolean, &end})
        all.insert(all.end(), b->begin(), b->end());
    EXPECT_EQ(perform(all), (std::vector<int32_t>{STEP_ERROR, STEP_ERROR, STEP_ERROR, STEP_ERROR,
                                                  STEP_CONTINUE}));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"end"}));
    // The array of configurations does not exist until a database is added, so null shows that the
    // short command added nothing.
    EXPECT_EQ(sc->dbConfigs, nullptr);

    // An expansion whose sub-command needs bytes beyond its inner block:
    // offered whole to onExpansion, then STEP_ERROR with the record untouched.
    s.calls.clear();
    const uint8_t cutResource[] = {0x00, 0x05, 'N'}; // type 0, block of 5 holding 1
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION(w, 0, 3, cutResource); }), STEP_ERROR);
    const uint8_t cutChange[] = {0x00, 0x01, 0x04, 'h'}; // host name of 4 holding 1
    EXPECT_EQ(performOne([&](AGWriter *w) { AGWriteEXPANSION(w, 1, 4, cutChange); }), STEP_ERROR);
    EXPECT_EQ(performOne([](AGWriter *w) { AGWriteEXPANSION(w, 0, 0, nullptr); }), STEP_ERROR);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"expansion 0 3", "expansion 1 4", "expansion 0 0"}));
    // Still the type a new record starts with.
    EXPECT_STREQ(sc->serverType, AG_DEFAULT_SERVER_TYPE);
    EXPECT_EQ(sc->hostname, nullptr);

    // Extra bytes after the fields are skipped, not read as a command.
    s.calls.clear();
    Bytes item = encode([](AGWriter *w) { AGWriteITEM(w, 1, 2, "x"); });
    // Drops the one-byte code and one-byte length, leaving the body alone so that it can be framed
    // again with more bytes behind it.
    Bytes padded(item.begin() + 2, item.end());
    // Left unread, these two bytes would look like a command with code 0x0F and an empty body, and
    // the stream would give three results instead of two.
    padded.insert(padded.end(), {0x0F, 0x00});
    Bytes stream = frame(AG_ITEM_CMD, padded);
    stream.insert(stream.end(), end.begin(), end.end());
    EXPECT_EQ(perform(stream), (std::vector<int32_t>{STEP_CONTINUE, STEP_CONTINUE}));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"item 1/2 x", "end"}));

    // A body that runs past the end of the data fails the frame.
    EXPECT_EQ(perform({AG_OPENDATABASE_CMD, 0x09, 0x02, 'A'}), (std::vector<int32_t>{STEP_ERROR}));
}

/* A reader through a read function, not over memory. */
struct Source {
    Bytes bytes;
    // Never passes the size of the bytes, since each read is cut to what remains; the subtraction
    // in readSource() therefore cannot wrap.
    size_t pos = 0;
};
// Returns the number of bytes copied, which is less than asked for near the end and 0 once the
// source is dry. The reader has to treat such a short count as a failure.
int32_t readSource(void *ctx, void *dst, int32_t length)
{
    auto *s = static_cast<Source *>(ctx);
    size_t n = std::min(static_cast<size_t>(length), s->bytes.size() - s->pos);
    memcpy(dst, s->bytes.data() + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}

// Such a reader cannot tell how many bytes remain, so the limit on each body has to come from its
// declared length. The commands are performed one by one here, because perform() relies on a
// buffer reader.
TEST_F(CommandProcessor, FunctionReadersAreBoundedToo)
{
    Source src;
    src.bytes = encode([](AGWriter *w) {
        AGWriteDATABASECONFIG(w, "F", 1, FALSE, 0, nullptr);
        AGWriteEND(w);
    });
    AGReader r;
    AGReaderInit(&r, &src, readSource);
    int32_t err = 0;
    EXPECT_EQ(AGCPPerformCommand(cp, &err, &r), STEP_CONTINUE);
    EXPECT_NE(AGServerConfigGetDBConfigNamed(sc, "F"), nullptr);
    // END is found only if the command before it consumed exactly its own body.
    EXPECT_EQ(AGCPPerformCommand(cp, &err, &r), STEP_DONE);

    // A declared body above 4 MiB is refused before anything is allocated.
    Source huge;
    huge.bytes = {AG_RECORD_CMD, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF};
    // Initializing the reader again points it at the new source and drops the state left by the
    // previous one.
    AGReaderInit(&r, &huge, readSource);
    EXPECT_EQ(AGCPPerformCommand(cp, &err, &r), STEP_ERROR);
    // A source that runs dry mid-body.
    Source cut;
    // The body is declared as 5 bytes, a length of 4 and four characters, but only 2 of them
    // arrive.
    cut.bytes = {AG_OPENDATABASE_CMD, 0x05, 0x04, 'a'};
    AGReaderInit(&r, &cut, readSource);
    EXPECT_EQ(AGCPPerformCommand(cp, &err, &r), STEP_ERROR);
}

TEST(CommandProcessorLifecycle, NewStartsClearedAndPerformFuncIsShared)
{
    // A record on the stack is paired with Init and Finalize, not with New and Free, which are for
    // heap records.
    AGServerConfig sc;
    AGServerConfigInit(&sc);
    AGCommandProcessor *cp = AGCommandProcessorNew(&sc);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->serverConfig, &sc);
    EXPECT_EQ(cp->context, nullptr);
    EXPECT_EQ(cp->onRecord, nullptr);
    EXPECT_EQ(cp->currentDbConfig, nullptr);
    EXPECT_EQ(cp->syncAgain, 0);
    // The function does not depend on the processor, so even a null one gives the same answer.
    EXPECT_EQ(AGCommandProcessorGetPerformFunc(cp), &AGCPPerformCommand);
    EXPECT_EQ(AGCommandProcessorGetPerformFunc(nullptr), &AGCPPerformCommand);
    AGCommandProcessorFree(cp);
    // Freeing null does nothing, which TearDown() relies on if the processor could not be created.
    AGCommandProcessorFree(nullptr);
    // The record is finalized after the processor is gone and by its owner, since freeing the
    // processor leaves it alone.
    AGServerConfigFinalize(&sc);
}

} // namespace
