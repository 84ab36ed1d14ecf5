/*
** Tests of the user configuration: uid assignment, lookups and their
** create modes, desktop additions and removals, enumeration, the file
** form (golden bytes, versions 1 and 0, damaged files) and the
** three-way merge.
*/
#include "mal/AGUserConfig.h"
#include "mal/AGDigest.h"

#include "records_test_util.h"

using namespace records_test;

namespace {

AGServerConfig *server(const char *host, int16_t port, int32_t uid = 0,
                       bool valid = true)
{
    AGServerConfig *s = AGServerConfigNew();
    s->hostname = text(host);
    s->port = port;
    s->uid = uid;
    if (valid) {
        s->friendlyName = text(host);
        s->username = text("user");
    }
    return s;
}

void giveState(AGServerConfig *s)
{
    s->cookieLength = 1;
    s->cookie = bytesOf({0x42});
    s->nonce[0] = 7;
}

std::vector<std::string> hosts(const AGArray *list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < AGArrayCount(list); ++i)
        out.push_back(str(static_cast<AGServerConfig *>(AGArrayElementAt(list, i))->hostname));
    return out;
}

std::vector<int32_t> uids(const AGArray *list)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < AGArrayCount(list); ++i)
        out.push_back(static_cast<AGServerConfig *>(AGArrayElementAt(list, i))->uid);
    return out;
}

std::vector<std::string> enumerated(AGUserConfig *c)
{
    std::vector<std::string> out;
    AGUserConfigEnumerateState *state = nullptr;
    while (AGServerConfig *s = AGUserConfigEnumerate(c, &state))
        out.push_back(str(s->hostname));
    EXPECT_EQ(state, nullptr);
    return out;
}

Bytes writeConfig(AGUserConfig *c)
{
    return written([&](AGWriter *w) { AGUserConfigWriteData(c, w); });
}

AGUserConfig *readConfig(const Bytes &b, int32_t *state = nullptr)
{
    AGUserConfig *c = nullptr;
    int32_t st = readFrom(b, [&](AGReader *r) { c = AGUserConfigNewAndReadData(r); });
    if (state)
        *state = st;
    return c;
}

using V = std::vector<std::string>;

TEST(UserConfig, NewConfigurationAndUidAssignment)
{
    AGUserConfig *c = AGUserConfigNew();
    EXPECT_TRUE(c->dirty);
    EXPECT_EQ(c->nextUID, 1);
    ASSERT_NE(c->deviceServers, nullptr);
    EXPECT_EQ(AGUserConfigCount(c), 0);
    EXPECT_EQ(c->desktopServers, nullptr);
    EXPECT_EQ(c->desktopDeletedServers, nullptr);

    EXPECT_EQ(AGUserConfigAddServer(c, server("a", 1)), 1);
    EXPECT_EQ(AGUserConfigAddServer(c, server("b", 1)), 2);
    EXPECT_EQ(AGUserConfigAddServer(c, nullptr), 3); /* a fresh record */
    EXPECT_EQ(c->nextUID, 4);

    /* Taken uids are raised past, without moving nextUID. */
    EXPECT_EQ(AGUserConfigAddServer(c, server("c", 1, 2)), 4);
    EXPECT_EQ(c->nextUID, 4);
    EXPECT_EQ(AGUserConfigAddServer(c, server("d", 1)), 5);
    /* A desktop addition is unique against both lists. */
    EXPECT_EQ(AGUserConfigAddServerToDesktop(c, server("e", 1, 1)), 6);
    EXPECT_EQ(AGUserConfigAddServerToDesktop(c, server("f", 1, 6)), 7);
    /* A device addition is checked against deviceServers only. */
    EXPECT_EQ(AGUserConfigAddServerToDevice(c, server("g", 1, 7)), 7);
    EXPECT_EQ(uids(c->deviceServers), (std::vector<int32_t>{1, 2, 3, 4, 5, 7}));

    /* Adding a record the list owns already changes nothing. */
    AGServerConfig *first = AGUserConfigGetServerByIndex(c, 0);
    EXPECT_EQ(AGUserConfigAddServer(c, first), 1);
    EXPECT_EQ(AGUserConfigCount(c), 6);
    EXPECT_EQ(AGUserConfigGetServerByIndex(c, 6), nullptr);
    EXPECT_EQ(AGUserConfigGetServerByIndex(c, -1), nullptr);
    EXPECT_EQ(AGUserConfigCount(nullptr), 0);
    AGUserConfigFree(c);
    AGUserConfigFree(nullptr);
}

TEST(UserConfig, LookupsAndCreateModes)
{
    AGUserConfig *c = AGUserConfigNew();
    AGServerConfig *a = server("a", 80);
    AGUserConfigAddServer(c, a);
    AGServerConfig *desk = server("d", 80);
    AGUserConfigAddServerToDesktop(c, desk);

    EXPECT_EQ(AGUserConfigGetServerByNameAndPort(c, "a", 80, 0), a);
    EXPECT_EQ(AGUserConfigGetServerByNameAndPort(c, "a", 81, 0), nullptr);
    EXPECT_EQ(AGUserConfigGetServerByNameAndPort(c, "A", 80, 0), nullptr);
    EXPECT_EQ(AGUserConfigGetServerByNameAndPort(c, "d", 80, 0), desk); /* desktop list */
    EXPECT_EQ(AGUserConfigGetServerByName(c, "d", 0), nullptr);         /* device only */
    EXPECT_EQ(AGUserConfigGetServerByName(c, "a", 0), a);
    EXPECT_EQ(AGUserConfigGetServerByUID(c, 2, 0), desk);
    EXPECT_EQ(AGUserConfigGetServerByUID(c, 0, 0), nullptr);
    c->dirty = FALSE;

    /* Mode 1 creates in deviceServers with the next uid, host and port. */
    AGServerConfig *n = AGUserConfigGetServerByNameAndPort(c, "new", 8080, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(c->dirty);
    EXPECT_EQ(n->uid, 3);
    EXPECT_STREQ(n->hostname, "new");
    EXPECT_EQ(n->port, 8080);
    EXPECT_STREQ(n->serverType, "ZezozEr");
    ASSERT_NE(n->dbConfigs, nullptr);
    EXPECT_EQ(AGUserConfigGetServerByIndex(c, 1), n);
    /* In a create mode the desktop list is not consulted. */
    AGServerConfig *twin = AGUserConfigGetServerByNameAndPort(c, "d", 80, 2);
    EXPECT_NE(twin, desk);
    EXPECT_EQ(twin->uid, 0);

    AGServerConfig *byName = AGUserConfigGetServerByName(c, "other", 1);
    EXPECT_STREQ(byName->hostname, "other");
    EXPECT_EQ(byName->port, 0);
    AGServerConfig *byUid = AGUserConfigGetServerByUID(c, 42, 1);
    EXPECT_EQ(byUid->uid, 42);
    EXPECT_EQ(AGUserConfigGetServerByUID(c, 42, 0), byUid);
    EXPECT_EQ(AGUserConfigGetServerByUID(c, 43, 2)->uid, 0);
    EXPECT_EQ(AGUserConfigCount(c), 6);
    AGUserConfigFree(c);
}

TEST(UserConfig, DesktopRemovalAndEnumeration)
{
    AGUserConfig *c = AGUserConfigNew();
    EXPECT_EQ(enumerated(c), V{});
    AGUserConfigEnumerateState *state = nullptr;
    EXPECT_EQ(AGUserConfigEnumerate(c, &state), nullptr);
    EXPECT_EQ(state, nullptr);

    AGUserConfigAddServer(c, server("a", 1));
    AGUserConfigAddServer(c, server("b", 1));
    AGUserConfigAddServer(c, server("c", 1));
    AGUserConfigAddServerToDesktop(c, server("x", 1));
    AGUserConfigAddServerToDesktop(c, server("y", 1));
    EXPECT_EQ(enumerated(c), (V{"a", "b", "c", "x", "y"}));

    /* Added and removed on the desktop: no trace. */
    AGUserConfigRemoveServerFromDesktop(c, "x", 1);
    EXPECT_EQ(hosts(c->desktopServers), V{"y"});
    EXPECT_EQ(hosts(c->desktopDeletedServers), V{});
    /* A device server moves to the deleted list. */
    c->dirty = FALSE;
    AGUserConfigRemoveServerFromDesktop(c, "b", 1);
    EXPECT_TRUE(c->dirty);
    EXPECT_EQ(hosts(c->deviceServers), (V{"a", "c"}));
    EXPECT_EQ(hosts(c->desktopDeletedServers), V{"b"});
    EXPECT_EQ(enumerated(c), (V{"a", "c", "y"}));
    AGUserConfigRemoveServerFromDesktop(c, "nothing", 1);

    /* A device server with the same identity as a deleted one is hidden. */
    AGUserConfigAddServer(c, server("b", 1));
    EXPECT_EQ(enumerated(c), (V{"a", "c", "y"}));

    /* Stopping early: the caller frees the state. */
    state = nullptr;
    EXPECT_NE(AGUserConfigEnumerate(c, &state), nullptr);
    ASSERT_NE(state, nullptr);
    free(state);

    AGUserConfigRemoveServerFromDevice(c, "a", 1);
    EXPECT_EQ(hosts(c->deviceServers), (V{"c", "b"}));
    AGServerConfig *keep = AGUserConfigGetServerByIndex(c, 0);
    AGUserConfigRemoveServer(c, keep); /* taken out, not released */
    EXPECT_EQ(hosts(c->deviceServers), V{"b"});
    AGServerConfigFree(keep);

    AGServerConfig *b = AGUserConfigGetServerByIndex(c, 0);
    AGServerConfig *y = static_cast<AGServerConfig *>(AGArrayElementAt(c->desktopServers, 0));
    giveState(b);
    giveState(y);
    AGUserConfigResetCookies(c);
    EXPECT_NE(b->cookie, nullptr); /* hidden by the deleted b: not enumerated */
    EXPECT_EQ(y->cookie, nullptr);
    EXPECT_EQ(y->nonce[0], 7); /* nonces are left */
    AGUserConfig *plain = AGUserConfigNew();
    AGServerConfig *p = server("p", 1);
    giveState(p);
    AGUserConfigAddServer(plain, p);
    AGUserConfigResetCookies(plain);
    EXPECT_EQ(p->cookie, nullptr);
    AGUserConfigFree(plain);
    AGUserConfigFree(c);
}

TEST(UserConfig, GoldenFileFormAndRoundTrip)
{
    AGUserConfig *c = AGUserConfigNew();
    AGServerConfig *s = AGServerConfigNew();
    AGUserConfigAddServer(c, s);
    c->resetCookies = TRUE;
    /* version 1, nextUID 2, one default server with uid 1, two empty
    ** lists, resetCookies. */
    const Bytes golden = {0x01, 0x02, 0x01,
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                          0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x01};
    EXPECT_EQ(writeConfig(c), golden);
    EXPECT_FALSE(c->dirty);

    int32_t state = -5;
    AGUserConfig *back = readConfig(golden, &state);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(back->dirty);
    EXPECT_EQ(back->nextUID, 2);
    EXPECT_TRUE(back->resetCookies);
    ASSERT_EQ(AGUserConfigCount(back), 1);
    expectSameServer(s, AGUserConfigGetServerByIndex(back, 0));
    /* Absent lists read back empty, not absent. */
    ASSERT_NE(back->desktopServers, nullptr);
    ASSERT_NE(back->desktopDeletedServers, nullptr);
    EXPECT_EQ(AGArrayCount(back->desktopServers), 0);

    /* A fuller configuration round-trips list by list. */
    AGServerConfig *d = server("desk", 2);
    AGServerConfigChangePassword(d, "secret");
    AGUserConfigAddServerToDesktop(back, d);
    AGUserConfigAddServer(back, server("dev", 3));
    AGUserConfigRemoveServerFromDesktop(back, "dev", 3);
    AGUserConfig *again = readConfig(writeConfig(back));
    EXPECT_EQ(hosts(again->deviceServers), V{"<null>"});
    EXPECT_EQ(hosts(again->desktopServers), V{"desk"});
    EXPECT_EQ(hosts(again->desktopDeletedServers), V{"dev"});
    expectSameServer(d, static_cast<AGServerConfig *>(AGArrayElementAt(again->desktopServers, 0)));
    EXPECT_EQ(again->nextUID, back->nextUID);
    AGUserConfigFree(again);

    /* Version 0: no trailing Boolean; reading into a used configuration
    ** releases what it held. */
    Bytes v0 = golden;
    v0[0] = 0x00;
    v0.pop_back();
    AGBufferReader *r = AGBufferReaderNew(v0.data(), int32_t(v0.size()));
    EXPECT_EQ(AGUserConfigReadData(back, &r->reader), 0);
    EXPECT_FALSE(back->resetCookies);
    EXPECT_EQ(AGUserConfigCount(back), 1);
    EXPECT_EQ(AGBufferReaderRemaining(r), 0);
    AGBufferReaderFree(r);

    AGUserConfig copy = {};
    AGUserConfigCopy(&copy, c);
    EXPECT_EQ(copy.nextUID, 2);
    EXPECT_TRUE(copy.resetCookies);
    EXPECT_NE(AGUserConfigGetServerByIndex(&copy, 0), s);
    EXPECT_EQ(copy.desktopServers, nullptr);
    AGUserConfigFinalize(&copy);
    EXPECT_EQ(AGUserConfigDup(nullptr), nullptr);
    AGUserConfigFree(back);
    AGUserConfigFree(c);
}

TEST(UserConfig, DamagedFiles)
{
    AGUserConfig *c = AGUserConfigNew();
    for (const char *h : {"a", "b", "c"})
        AGUserConfigAddServer(c, server(h, 1));
    AGUserConfigAddServerToDesktop(c, server("d", 1));
    Bytes file = writeConfig(c);

    /* Every truncation: no fault, a failed read, lists present, and the
    ** servers listed are a prefix of the real ones. */
    for (size_t n = 0; n < file.size(); ++n) {
        int32_t state = 0;
        AGUserConfig *t = readConfig(Bytes(file.begin(), file.begin() + long(n)), &state);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(state, 0) << n;
        ASSERT_NE(t->deviceServers, nullptr);
        ASSERT_NE(t->desktopServers, nullptr);
        ASSERT_NE(t->desktopDeletedServers, nullptr);
        V h = hosts(t->deviceServers);
        EXPECT_LE(h.size(), 3u);
        for (size_t i = 0; i < h.size(); ++i)
            EXPECT_EQ(h[i], std::string(1, char('a' + i))) << n;
        AGUserConfigFree(t);
    }

    /* 2^31-1 servers announced in a short file. */
    Bytes huge = {0x01, 0x01, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00};
    int32_t state = 0;
    AGUserConfig *t = readConfig(huge, &state);
    EXPECT_NE(state, 0);
    EXPECT_EQ(AGUserConfigCount(t), 0);
    AGUserConfigFree(t);

    /* A negative count holds no servers; the lists after it still read. */
    const Bytes negative = {0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01};
    t = readConfig(negative, &state);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(AGUserConfigCount(t), 0);
    EXPECT_EQ(t->nextUID, 5);
    EXPECT_TRUE(t->resetCookies);
    AGUserConfigFree(t);
    AGUserConfigFree(c);
}

TEST(UserConfig, MergeTable)
{
    /* agreed, device and desktop all list a, b, c. The device renames a
    ** and holds its state, and lists an invalid server; the desktop
    ** describes a, deletes b and adds a server of its own. */
    AGUserConfig *agreed = AGUserConfigNew();
    AGUserConfig *device = AGUserConfigNew();
    AGUserConfig *desktop = AGUserConfigNew();
    for (AGUserConfig *u : {agreed, device, desktop})
        for (const char *h : {"a", "b", "c"})
            AGUserConfigAddServer(u, server(h, 1));
    AGServerConfig *devA = AGUserConfigGetServerByIndex(device, 0);
    free(devA->friendlyName);
    devA->friendlyName = text("device name");
    giveState(devA);
    AGServerConfig *deskA = AGUserConfigGetServerByIndex(desktop, 0);
    free(deskA->description);
    deskA->description = text("desk description");
    AGUserConfigAddServer(device, server("invalid", 1, 0, false));
    AGUserConfigRemoveServerFromDesktop(desktop, "b", 1);
    AGUserConfigAddServerToDesktop(desktop, server("new", 1));

    AGUserConfig *m = AGUserConfigSynchronize(agreed, device, desktop);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(hosts(m->deviceServers), (V{"a", "c", "new"}));
    AGServerConfig *mA = AGUserConfigGetServerByIndex(m, 0);
    EXPECT_STREQ(mA->friendlyName, "device name");
    EXPECT_STREQ(mA->description, "desk description"); /* three-way merged */
    EXPECT_EQ(block(mA->cookie, mA->cookieLength), "\x42"); /* state kept */
    EXPECT_EQ(mA->nonce[0], 7);
    EXPECT_EQ(uids(m->deviceServers), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(m->desktopServers, nullptr);
    EXPECT_FALSE(m->resetCookies);
    /* Inputs stay untouched. */
    EXPECT_EQ(AGUserConfigCount(device), 4);
    EXPECT_EQ(AGArrayCount(desktop->desktopServers), 1);
    AGUserConfigFree(m);

    /* A resetCookies request on either side resets cookies and nonces. */
    desktop->resetCookies = TRUE;
    m = AGUserConfigSynchronize(agreed, device, desktop);
    mA = AGUserConfigGetServerByIndex(m, 0);
    EXPECT_EQ(mA->cookie, nullptr);
    EXPECT_TRUE(AGDigestNull(mA->nonce));
    AGUserConfigFree(m);
    desktop->resetCookies = FALSE;

    /* Without an agreed copy the device version is taken whole. */
    m = AGUserConfigSynchronize(nullptr, device, desktop);
    EXPECT_EQ(str(AGUserConfigGetServerByIndex(m, 0)->description), "<null>");
    AGUserConfigFree(m);

    /* No device copy: the desktop's effective list, every cookie and
    ** nonce reset, even with no resetCookies set. */
    giveState(AGUserConfigGetServerByIndex(desktop, 0));
    m = AGUserConfigSynchronize(agreed, nullptr, desktop);
    EXPECT_EQ(hosts(m->deviceServers), (V{"a", "c", "new"}));
    EXPECT_EQ(AGUserConfigGetServerByIndex(m, 0)->cookie, nullptr);
    EXPECT_TRUE(AGDigestNull(AGUserConfigGetServerByIndex(m, 0)->nonce));
    AGUserConfigFree(m);

    /* No desktop copy: the device's valid servers. */
    m = AGUserConfigSynchronize(agreed, device, nullptr);
    EXPECT_EQ(hosts(m->deviceServers), (V{"a", "b", "c"}));
    AGUserConfigFree(m);

    m = AGUserConfigSynchronize(nullptr, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(AGUserConfigCount(m), 0);
    AGUserConfigFree(m);

    AGUserConfigFree(agreed);
    AGUserConfigFree(device);
    AGUserConfigFree(desktop);
}

TEST(UserConfig, MergeResolvesUidCollisions)
{
    /* Device servers keep their uids; a desktop addition whose uid is
    ** taken is raised past every uid in the result. */
    AGUserConfig *device = AGUserConfigNew();
    AGUserConfigAddServer(device, server("a", 1, 5));
    AGUserConfigAddServer(device, server("b", 1, 6));
    AGUserConfig *desktop = AGUserConfigNew();
    AGUserConfigAddServer(desktop, server("a", 1, 5));
    AGUserConfigAddServer(desktop, server("b", 1, 6));
    desktop->desktopServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    AGArrayAppend(desktop->desktopServers, server("x", 1, 5));
    AGArrayAppend(desktop->desktopServers, server("y", 1, 0));

    AGUserConfig *m = AGUserConfigSynchronize(device, device, desktop);
    EXPECT_EQ(hosts(m->deviceServers), (V{"a", "b", "x", "y"}));
    std::vector<int32_t> u = uids(m->deviceServers);
    EXPECT_EQ(u[0], 5);
    EXPECT_EQ(u[1], 6);
    EXPECT_EQ(u[2], 7);
    EXPECT_EQ(u[3], 1); /* uid 0 takes the new configuration's nextUID */
    AGUserConfigFree(m);

    /* uids read from a file may sit at the top of the range. */
    AGUserConfig *top = AGUserConfigNew();
    AGUserConfigAddServer(top, server("p", 1, INT32_MAX));
    EXPECT_EQ(AGUserConfigAddServer(top, server("q", 1, INT32_MAX)), INT32_MIN);
    top->nextUID = INT32_MAX;
    EXPECT_EQ(AGUserConfigAddServer(top, server("r", 1)), INT32_MIN + 1);
    EXPECT_EQ(top->nextUID, INT32_MIN);
    AGUserConfigFree(top);

    /* A uid raised past -1 skips 0, which means "no uid yet", so the
    ** merge keeps both servers. */
    AGUserConfig *neg = AGUserConfigNew();
    neg->desktopServers = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    AGArrayAppend(neg->desktopServers, server("m", 1, -1));
    AGArrayAppend(neg->desktopServers, server("n", 1, -1));
    neg->nextUID = 0;
    m = AGUserConfigSynchronize(nullptr, nullptr, neg);
    EXPECT_EQ(hosts(m->deviceServers), (V{"m", "n"}));
    EXPECT_EQ(uids(m->deviceServers), (std::vector<int32_t>{-1, 1}));
    AGUserConfigFree(m);
    EXPECT_EQ(AGUserConfigAddServer(neg, nullptr), 1); /* nextUID 0 is not handed out */
    AGUserConfigFree(neg);
    AGUserConfigFree(device);
    AGUserConfigFree(desktop);
}

} // namespace
