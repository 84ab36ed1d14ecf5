/*
** Tests of the database configuration, device description and record
** records: golden file forms, Palm platform data and attribute
** mappings, the database configuration merge, and damaged input.
*/
#include "mal/AGDBConfig.h"
#include "mal/AGDeviceInfo.h"
#include "mal/AGRecord.h"

#include "records_test_util.h"

using namespace records_test;

namespace {

// Stores each number in the pointer slot itself, going through intptr_t so that a negative value
// such as -1 keeps its sign and can be read back with the reverse cast. The list is handed to a
// configuration, which then owns it; the tests free the configuration and not the list.
AGArray *ids(std::initializer_list<int32_t> values)
{
    AGArray *a = AGArrayNew(AG_ELEMENTS_PLAIN, 2);
    for (int32_t v : values)
        AGArrayAppend(a, reinterpret_cast<void *>(intptr_t(v)));
    return a;
}

TEST(DBConfig, GoldenFileFormAndRoundTrip)
{
    // The form is the name with its terminator (44 42 00), the mode and the flag (01 01), the
    // platform length and bytes (03, then 01 02 03), then the identifier count and values. The
    // count is of single values, not pairs, so one pair gives 02. Each value takes four bytes,
    // high byte first, and -1 becomes FF FF FF FF.
    AGDBConfig *c = AGDBConfigNew(text("DB"), AG_SENDRECORDS_MODIFIED, TRUE, 3,
                                  bytesOf({1, 2, 3}), ids({7, -1}));
    const Bytes golden = {0x44, 0x42, 0x00, 0x01, 0x01, 0x03, 0x01, 0x02, 0x03,
                          0x02, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes out = written([&](AGWriter *w) { AGDBConfigWriteData(c, w); });
    EXPECT_EQ(out, golden);

    AGDBConfig *back = nullptr;
    // readFrom hands back the reader's final state, where 0 means that no read failed. The fixed
    // bytes are parsed here rather than the writer's output, so a matching mistake in writer and
    // reader cannot cancel out.
    EXPECT_EQ(readFrom(golden, [&](AGReader *r) { back = AGDBConfigNewAndReadData(r); }), 0);
    expectSameDBConfig(c, back);
    AGDBConfigFree(back);

    /* Without identifier pairs the form ends with 00 and reads back
    ** with no list at all. */
    AGDBConfigSetNewIds(c, nullptr);
    out = written([&](AGWriter *w) { AGDBConfigWriteData(c, w); });
    // Stops the test before out.back(), which is undefined on an empty vector.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), 0x00);
    readFrom(out, [&](AGReader *r) { back = AGDBConfigNewAndReadData(r); });
    EXPECT_EQ(back->newIds, nullptr);
    AGDBConfigFree(back);
    AGDBConfigFree(c);
}

TEST(DBConfig, SettersCopyAndIdentifierPairs)
{
    AGDBConfig *c = AGDBConfigNew(text("a"), 0, FALSE, 0, nullptr, nullptr);
    // The configuration starts with no list, so the first append has to create one. Each call adds
    // two neighbouring slots, giving 100, 200, 101, 201; the count is therefore 4 and index 2
    // holds the first half of the second pair.
    AGDBConfigAppendNewId(c, 100, 200);
    AGDBConfigAppendNewId(c, 101, 201);
    ASSERT_EQ(AGArrayCount(c->newIds), 4);
    EXPECT_EQ(intptr_t(AGArrayElementAt(c->newIds, 2)), 101);

    /* Same pointer: kept, not released. */
    char *name = c->dbName;
    AGDBConfigSetDBName(c, name);
    EXPECT_STREQ(c->dbName, "a");
    AGDBConfigSetDBName(c, text("b"));
    AGDBConfigSetPlatformData(c, 2, bytesOf({9, 9}));

    AGDBConfig *d = AGDBConfigDup(c);
    expectSameDBConfig(c, d);
    // Equal contents with different pointers show a deep copy. The original is freed before the
    // copy's name is read again, so a shared string would show up as a use after free, and a
    // shared block as a double free.
    EXPECT_NE(d->dbName, c->dbName);
    EXPECT_NE(d->platformData, c->platformData);
    EXPECT_NE(d->newIds, c->newIds);
    AGDBConfigFree(c);
    EXPECT_STREQ(d->dbName, "b");
    AGDBConfigFree(d);
    EXPECT_EQ(AGDBConfigDup(nullptr), nullptr);
}

TEST(DBConfig, PalmPlatformData)
{
    /* Four-letter codes need five bytes each; flags 1 is a resource db. */
    const uint32_t creator = 0x43564E45, type = 0x44415441;
    // Creator, type and flags are written in that order as compact integers. A code this large
    // takes the marker FF and four bytes, high byte first, while the flag value 1 fits in a single
    // byte: 5 + 5 + 1 = 11 bytes.
    Bytes out = written([&](AGWriter *w) {
        AGPalmWriteDBConfigPlatformData(w, creator, type, AG_PALM_DB_RESOURCE);
    });
    const Bytes golden = {0xFF, 0x43, 0x56, 0x4E, 0x45, 0xFF,
                          0x44, 0x41, 0x54, 0x41, 0x01};
    EXPECT_EQ(out, golden);
    uint32_t c = 0, t = 0, f = 0;
    EXPECT_EQ(readFrom(golden, [&](AGReader *r) {
                  AGPalmReadDBConfigPlatformData(r, &c, &t, &f);
              }), 0);
    EXPECT_EQ(c, creator);
    EXPECT_EQ(t, type);
    EXPECT_EQ(f & AG_PALM_DB_RESOURCE, 1u);

    // Record platform data is a bare 16-bit number, high byte first, with neither marker nor
    // length in front of it.
    out = written([](AGWriter *w) { AGPalmWriteRecordPlatformData(w, 0x1234); });
    EXPECT_EQ(out, (Bytes{0x12, 0x34}));
    uint16_t res = 0;
    readFrom(out, [&](AGReader *r) { AGPalmReadRecordPlatformData(r, &res); });
    EXPECT_EQ(res, 0x1234);
    // With one of the two bytes present the reader fails and the output becomes 0xFFFF. It does
    // not keep the 0x1234 left by the previous read, so a caller has to look at the reader state
    // to tell a failure from a stored 0xFFFF.
    EXPECT_NE(readFrom(Bytes{0x12}, [&](AGReader *r) {
                  AGPalmReadRecordPlatformData(r, &res);
              }), 0);
    EXPECT_EQ(res, 0xFFFF);
}

TEST(Palm, ModificationAttributeMapping)
{
    // Updated (1) and new (2) share the bit 0x40, so the mapping loses information: a new record
    // sent through both functions comes back as 1. Deleted (3) has its own bit 0x80, and values
    // outside 1 to 3 give no bits.
    const struct { int32_t mod; uint8_t attr; } toAttr[] = {
        {0, 0}, {1, 0x40}, {2, 0x40}, {3, 0x80}, {4, 0}, {-1, 0}};
    for (auto c : toAttr)
        EXPECT_EQ(AGPalmMALModToPilotAttribs(c.mod), c.attr) << c.mod;
    // The delete bit is decided first, so 0xC0 maps to 3 although 0x40 is set too. The low four
    // bits have no influence: 0x0F gives 0 and 0x41 gives the same result as 0x40.
    const struct { uint8_t attr; int32_t mod; } toMod[] = {
        {0x00, 0}, {0x40, 1}, {0x80, 3}, {0xC0, 3}, {0x0F, 0}, {0x41, 1}};
    for (auto c : toMod)
        EXPECT_EQ(AGPalmPilotAttribsToMALMod(c.attr), c.mod) << int(c.attr);
}

TEST(DBConfig, BlockMergeTable)
{
    // B has the length of A, so that change can be found by comparing bytes alone. L starts with
    // the bytes of A, so that change shows in the length alone. N stands for no block. Every row
    // follows one rule: a device block that differs from the agreed one wins, otherwise the
    // desktop block is taken. With A, B, C the device differs and B results; with N, N, C it does
    // not, and C results.
    const Bytes A = {1, 2}, B = {3, 4}, C = {5, 6}, L = {1, 2, 3}, N = {};
    const struct {
        const char *what;
        Bytes agreed, device, desktop, expect;
    } cases[] = {
        {"unchanged", A, A, A, A},
        {"desktop changed bytes", A, A, B, B},
        {"desktop changed length", A, A, L, L},
        {"device changed", A, B, A, B},
        {"both changed: device wins", A, B, C, B},
        {"device longer, desktop changed", A, L, B, L},
        {"emptied on the device", A, N, A, N},
        {"emptied on the desktop", A, A, N, N},
        {"both sides absent", A, N, N, N},
        {"no agreed block: device", N, B, C, B},
        {"no agreed block: desktop", N, N, C, C},
    };
    // Each configuration gets its own heap block because it releases the block when freed. Equal
    // blocks thus sit at different addresses, and the merge has to compare contents to see the
    // "unchanged" row as unchanged. An empty block is passed as null with length 0.
    auto make = [](const Bytes &b) {
        uint8_t *data = nullptr;
        if (!b.empty()) {
            data = static_cast<uint8_t *>(malloc(b.size()));
            memcpy(data, b.data(), b.size());
        }
        return AGDBConfigNew(text("db"), 0, FALSE, int32_t(b.size()), data, nullptr);
    };
    for (const auto &c : cases) {
        AGDBConfig *a = make(c.agreed), *d = make(c.device), *k = make(c.desktop);
        AGDBConfig *m = AGDBConfigSynchronize(a, d, k);
        ASSERT_NE(m, nullptr);
        // An empty result has to be a null pointer, which block() renders as "<null>". The length
        // is checked separately, since that text would not reveal a stale length beside a null
        // block.
        EXPECT_EQ(block(m->platformData, m->platformDataLength),
                  c.expect.empty() ? std::string("<null>")
                                   : block(c.expect.data(), int32_t(c.expect.size())))
            << c.what;
        EXPECT_EQ(m->platformDataLength, int32_t(c.expect.size())) << c.what;
        // The merge neither consumes its inputs nor shares memory with them, so all four
        // configurations are freed one by one.
        AGDBConfigFree(a);
        AGDBConfigFree(d);
        AGDBConfigFree(k);
        AGDBConfigFree(m);
    }
}

TEST(DBConfig, MergeOfNameModesAndIdentifierPairs)
{
    // Each field is merged on its own, so one result can mix both sides. The name is A, A, B
    // (agreed, device, desktop) and becomes B; the mode is 0, 1, 2 and becomes 1.
    AGDBConfig *a = AGDBConfigNew(text("A"), 0, FALSE, 0, nullptr, ids({1, 2}));
    AGDBConfig *d = AGDBConfigNew(text("A"), 1, FALSE, 0, nullptr, ids({5, 6}));
    AGDBConfig *k = AGDBConfigNew(text("B"), 2, TRUE, 0, nullptr, ids({8, 9}));
    AGDBConfig *m = AGDBConfigSynchronize(a, d, k);
    EXPECT_STREQ(m->dbName, "B");                 /* only the desktop renamed */
    EXPECT_EQ(m->sendRecordsMode, 1);             /* both changed: device */
    EXPECT_EQ(m->sendRecordPlatformData, TRUE);   /* only the desktop changed */
    ASSERT_EQ(AGArrayCount(m->newIds), 2);        /* the device's pairs */
    EXPECT_EQ(intptr_t(AGArrayElementAt(m->newIds, 0)), 5);
    AGDBConfigFree(m);

    // Identifier pairs do not follow the three-way rule. With none on the device the result has
    // none, even though the agreed and desktop configurations still hold 1, 2 and 8, 9.
    AGDBConfigSetNewIds(d, nullptr);
    m = AGDBConfigSynchronize(a, d, k);
    EXPECT_EQ(m->newIds, nullptr);
    AGDBConfigFree(m);

    /* Missing sides count as empty configurations. */
    m = AGDBConfigSynchronize(nullptr, nullptr, k);
    EXPECT_STREQ(m->dbName, "B");
    AGDBConfigFree(m);
    AGDBConfigFree(a);
    AGDBConfigFree(d);
    AGDBConfigFree(k);
}

TEST(DBConfig, DamagedInput)
{
    /* A count of 2^31-1 identifier values over a few bytes: the values
    ** that are there are kept, the reader fails, nothing is reserved
    ** from the count. */
    const Bytes hugeCount = {0x44, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0xFF,
                             0xFF, 0xFF, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00};
    AGDBConfig *c = nullptr;
    // After the name, mode, flag and a zero platform length, FF 7F FF FF FF announces the count.
    // Four bytes then give the value 5 and two more are left over; the incomplete second value is
    // dropped, so the list ends with one element.
    EXPECT_NE(readFrom(hugeCount, [&](AGReader *r) { c = AGDBConfigNewAndReadData(r); }), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->dbName, "D");
    ASSERT_EQ(AGArrayCount(c->newIds), 1);
    EXPECT_EQ(intptr_t(AGArrayElementAt(c->newIds, 0)), 5);
    AGDBConfigFree(c);

    /* A platform block longer than the data fails the reader. A negative
    ** length or identifier count announces nothing: no block, no list,
    ** and the fields after it still read. */
    const struct {
        Bytes bytes;
        bool fails;
        int32_t ids;
    } cases[] = {
        {{0x44, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01}, true, 0},
        {{0x44, 0x00, 0x00, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x00, 0x09}, false, 1},
        {{0x44, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
        {{}, true, 0},
    };
    for (const auto &k : cases) {
        // Even with no input at all a configuration is returned, so the caller has to free it
        // whatever the reader state says.
        int32_t state = readFrom(k.bytes, [&](AGReader *r) { c = AGDBConfigNewAndReadData(r); });
        EXPECT_EQ(state != 0, k.fails) << k.bytes.size();
        EXPECT_EQ(c->platformData, nullptr);
        EXPECT_EQ(c->platformDataLength, 0);
        // AGArrayCount gives 0 for a null list as well as for an empty one, so the pointer is
        // checked separately below to require that no list was created.
        EXPECT_EQ(AGArrayCount(c->newIds), k.ids) << k.bytes.size();
        if (k.ids == 0) {
            EXPECT_EQ(c->newIds, nullptr);
        }
        AGDBConfigFree(c);
    }
}

TEST(DeviceInfo, GoldenFileFormSettersAndTruncation)
{
    AGDeviceInfo *d = AGDeviceInfoNew();
    d->availableBytes = 1000;
    d->screenWidth = 160;
    d->screenHeight = 160;
    d->colorDepth = 16;
    AGDeviceInfoSetOSName(d, text("PALM_OS"));
    AGDeviceInfoSetOSVersion(d, text("3.5"));
    AGDeviceInfoSetLanguage(d, text("en"));
    AGDeviceInfoSetCharSet(d, text("L1"));
    AGDeviceInfoSetSerialNumber(d, text(""));
    AGDeviceInfoSetOSName(d, d->osName); /* same pointer: kept */

    // Four numbers of four bytes come first (1000 is 00 00 03 E8), then the platform length, also
    // four bytes wide, at offsets 16 to 19. The strings start at offset 20, each with its
    // terminator, so the empty serial number adds a single 00.
    Bytes golden = {0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00,
                    0x00, 0xA0, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    for (const char *s : {"PALM_OS", "3.5", "en", "L1", ""})
        golden.insert(golden.end(), s, s + strlen(s) + 1);
    EXPECT_EQ(written([&](AGWriter *w) { AGDeviceInfoWriteData(d, w); }), golden);

    AGDeviceInfoSetPlatformData(d, 2, bytesOf({0xAA, 0xBB}));
    Bytes out = written([&](AGWriter *w) { AGDeviceInfoWriteData(d, w); });
    AGDeviceInfo *back = nullptr;
    EXPECT_EQ(readFrom(out, [&](AGReader *r) { back = AGDeviceInfoNewAndReadData(r); }), 0);
    EXPECT_EQ(back->availableBytes, 1000);
    EXPECT_EQ(back->colorDepth, 16);
    EXPECT_EQ(block(back->platformData, back->platformDataLength), "\xAA\xBB");
    EXPECT_STREQ(back->osName, "PALM_OS");
    EXPECT_STREQ(back->charSet, "L1");
    EXPECT_EQ(back->serialNumber, nullptr); /* empty and absent are one */

    /* A negative platform length announces no bytes; the strings after
    ** it still read. */
    Bytes negative(golden.begin(), golden.begin() + 16);
    negative.insert(negative.end(), {0xFF, 0xFF, 0xFF, 0xFE});
    negative.insert(negative.end(), golden.begin() + 20, golden.end());
    EXPECT_EQ(readFrom(negative, [&](AGReader *r) { AGDeviceInfoReadData(back, r); }), 0);
    EXPECT_EQ(back->platformData, nullptr);
    EXPECT_EQ(back->platformDataLength, 0);
    EXPECT_STREQ(back->osName, "PALM_OS");
    EXPECT_STREQ(back->charSet, "L1");

    /* Cut inside the platform block: no block, later strings absent. */
    out.resize(21);
    EXPECT_NE(readFrom(out, [&](AGReader *r) { AGDeviceInfoReadData(back, r); }), 0);
    EXPECT_EQ(back->platformData, nullptr);
    EXPECT_EQ(back->osName, nullptr);
    AGDeviceInfoFree(back);
    AGDeviceInfoFree(d);
}

TEST(Record, GoldenFileFormPredicatesAndDamage)
{
    // The identifier 300 is too large for one byte and is written as FE followed by 01 2C.
    // Modification and both lengths fit in one byte each, and either block follows directly after
    // its length.
    AGRecord *rec = AGRecordNew(300, AG_RECORD_NEW, 2, bytesOf({0xAA, 0xBB}), 2,
                                bytesOf({0x12, 0x34}));
    const Bytes golden = {0xFE, 0x01, 0x2C, 0x02, 0x02, 0xAA, 0xBB, 0x02, 0x12, 0x34};
    EXPECT_EQ(written([&](AGWriter *w) { AGRecordWriteData(rec, w); }), golden);

    AGRecord *back = nullptr;
    EXPECT_EQ(readFrom(golden, [&](AGReader *r) { back = AGRecordNewAndReadData(r); }), 0);
    EXPECT_EQ(back->recordId, 300);
    EXPECT_EQ(back->modification, AG_RECORD_NEW);
    EXPECT_EQ(block(back->recordData, back->recordDataLength), "\xAA\xBB");
    EXPECT_EQ(block(back->platformData, back->platformDataLength), "\x12\x34");

    // AGRecordIsModified is true for any non-zero value in the table, including 4, which is
    // neither new, deleted nor updated. Code that handles the three named states one by one
    // therefore does not cover every modified record.
    const struct { int32_t mod; AGBool isNew, isDeleted, isUpdated, isModified; } preds[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {2, 1, 0, 0, 1}, {3, 0, 1, 0, 1}, {4, 0, 0, 0, 1}};
    for (auto p : preds) {
        back->modification = p.mod;
        EXPECT_EQ(AGRecordIsNew(back), p.isNew) << p.mod;
        EXPECT_EQ(AGRecordIsDeleted(back), p.isDeleted) << p.mod;
        EXPECT_EQ(AGRecordIsUpdated(back), p.isUpdated) << p.mod;
        EXPECT_EQ(AGRecordIsModified(back), p.isModified) << p.mod;
    }

    /* Reading into a used record releases its blocks first (the leak
    ** checker of the sanitizer build watches this); a block longer than
    ** the data leaves no block. */
    const Bytes damaged = {0x01, 0x01, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xAA};
    EXPECT_NE(readFrom(damaged, [&](AGReader *r) { AGRecordReadData(back, r); }), 0);
    EXPECT_EQ(back->recordData, nullptr);
    EXPECT_EQ(back->recordDataLength, 0);
    EXPECT_EQ(back->platformData, nullptr);

    /* A negative data length announces no bytes; the platform data
    ** after it still reads. */
    const Bytes negative = {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x12, 0x34};
    EXPECT_EQ(readFrom(negative, [&](AGReader *r) { AGRecordReadData(back, r); }), 0);
    EXPECT_EQ(back->recordData, nullptr);
    EXPECT_EQ(back->recordDataLength, 0);
    EXPECT_EQ(block(back->platformData, back->platformDataLength), "\x12\x34");

    // The setter takes over the new block and replaces the two-byte one. Length 0 with a null
    // pointer is how a block is removed.
    AGRecordSetData(rec, 1, bytesOf({7}));
    EXPECT_EQ(block(rec->recordData, rec->recordDataLength), "\x07");
    AGRecordSetPlatformData(rec, 0, nullptr);
    EXPECT_EQ(rec->platformDataLength, 0);
    AGRecordFree(back);
    AGRecordFree(rec);
}

} // namespace
