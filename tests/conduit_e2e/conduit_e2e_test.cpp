/*
** End-to-end tests of the CorvaneSync conduit. Each test sets up a private
** desktop (corvane-setup), a HotSync user with a handheld and the conduit
** registered with `hotsync`, starts the reference MAL server with a
** scenario on loopback, runs `hotsync sync`, and then checks the handheld's
** database files, the saved server lists, the requests the server received
** and what the user saw on the terminal (the windows' mirror lines).
*/
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "desktop/AGVazuraRode.h"
#include "desktop_fixture.h"
#include "e2e_support.h"
#include "mal/AGMsg.h"
#include "registry/Registry.h"

using corvane::handheld::Database;

namespace {

using namespace e2e;

// Gives each test a private desktop through the base fixture and adds what the conduit tests
// share: putting servers in a user's desktop list, fetching a server back from a saved list, and
// reading or writing the conduit's registry values. The tests run `hotsync` as a separate process,
// so the two sides meet only through files, the registry, the reference server's recorded requests
// and the captured output. Servers and registry values therefore have to be in place before a sync
// starts, and results are read after it has returned.
class ConduitE2E : public corvane_test::DesktopFixture {
protected:
    ConduitE2E()
        : DesktopFixture({"corvane-conduit-e2e", "CONDUIT_E2E_KEEP", kUser, kServerPorts, kProxyPortLow,
                          kProxyPortHigh, kClosedPortLow, kClosedPortHigh}) {}

    // Adds a server to the desktop's list with the library (not the tool).
    void addServer(const std::string &host, int port, const std::string &name, bool disabled = false,
                   const std::string &username = "", const std::string &password = "",
                   const std::string &user = kUser) {
        // The strings are duplicated on the heap because the config holds plain C pointers, while
        // the arguments may be temporaries that end with the call.
        AGServerConfig *s = AGServerConfigNew();
        s->hostname = strdup(host.c_str());
        // The port is narrowed to a signed 16-bit value here and again in the lookup below, so
        // both sides compare the same number.
        s->port = (int16_t)port;
        s->friendlyName = strdup(name.c_str());
        s->disabled = disabled ? 1 : 0;
        // An empty user name or password leaves the field as AGServerConfigNew set it, so a server
        // without credentials is told apart from one with blank ones.
        if (!username.empty()) s->username = strdup(username.c_str());
        // The password goes through the library's setter instead of being assigned like the other
        // strings, so the entry gets whatever form the library keeps it in.
        if (!password.empty()) AGServerConfigChangePassword(s, password.c_str());
        std::string path = listPath(false, user);
        AddServerToFile(s, path.c_str());
        // Reading the entry back catches a list that was not written. A failed ASSERT returns only
        // from this helper, so the calling test is marked failed but carries on.
        ASSERT_TRUE(ServerInFile(path.c_str(), host.c_str(), (int16_t)port));
    }

    // The saved server of that host, or nullptr; *config is freed by the caller.
    AGServerConfig *savedServer(bool synchronized, const std::string &host, AGUserConfig **config) {
        *config = AGReadUserConfigFromDisk(listPath(synchronized).c_str());
        // A list that cannot be read leaves *config null, and then the caller has nothing to free.
        if (*config == nullptr) return nullptr;
        for (int32_t i = 0; i < AGUserConfigCount(*config); ++i) {
            AGServerConfig *s = AGUserConfigGetServerByIndex(*config, i);
            // The result points into *config and is valid only until the caller frees that. The
            // match is by host name alone and the first one wins, so two servers on one host with
            // different ports cannot be told apart here.
            if (s && s->hostname && host == s->hostname) return s;
        }
        // Without a match *config stays loaded, so a null result does not mean that there is
        // nothing to free.
        return nullptr;
    }

    // Stores a value under the conduit's own key, creating the key if needed, so that a test can
    // set the sync frequency or the last run before `hotsync` starts.
    static void writeDword(const char *name, uint32_t value) {
        RegistryKey *key = nullptr;
        ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr), REG_OK);
        ASSERT_EQ(RegistryWriteDword(key, name, value), REG_OK);
        RegistryCloseKey(key);
    }

    // Gives 0 when the key cannot be opened, which a caller cannot tell from a stored 0. The tests
    // compare against current time stamps, so a missing key fails them.
    static uint32_t readDword(const char *name) {
        RegistryKey *key = nullptr;
        uint32_t value = 0;
        if (RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &key) == REG_OK) {
            RegistryReadDword(key, name, &value);
            RegistryCloseKey(key);
        }
        return value;
    }
};

// The device description of a request as "osName/osVersion/availableBytes/
// WxH/colorDepth" (availableBytes of HELLO), or "-" without DEVICEINFO.
std::string deviceOf(const Request &q) {
    // An empty description means that the request carried no DEVICEINFO, which the "-" keeps apart
    // from one with blank fields.
    if (q.deviceInfo.empty()) return "-";
    std::vector<std::string> d = splitOn(q.deviceInfo, '|');  // osName|osVersion|colorDepth|width|height|serial
    // Padding to six fields keeps the indexes below in range when a description is short; the
    // missing parts come out empty.
    d.resize(6);
    // The fields are reordered, since colour depth comes before the size in the request.
    // "PALM_OS|4.10|2|150|150|" with 123456 available bytes gives "PALM_OS/4.10/123456/150x150/2".
    return d[0] + "/" + d[1] + "/" + q.availableBytes + "/" + d[3] + "x" + d[4] + "/" + d[2];
}

// Runs two syncs against a two-step scenario. The first fills three databases, among them a record
// whose id the handheld must choose. The second replaces record 10, deletes record 11 and removes
// a whole database, and its request must report the chosen id to the server.
TEST_F(ConduitE2E, RecordsWrittenReplacedDeletedAndNewIdsReported) {
    MalServer &server = startServer(R"({
      "exchanges": [
        {"databases": [
          {"name": "Mail", "creator": "CRVN", "type": "MAIL", "sendRecordsMode": 0,
           "records": [{"id": 10, "mod": 2, "text": "first"},
                       {"id": 11, "mod": 2, "text": "second"},
                       {"id": 900, "mod": 4, "text": "assigned by the handheld"}]},
          {"name": "Icons", "creator": "CRVN", "type": "ICON", "flags": 1,
           "records": [{"id": 1951617106, "mod": 2, "text": "resource", "resourceId": 1000}]},
          {"name": "Gone", "creator": "CRVN", "type": "DATA",
           "records": [{"id": 1, "mod": 2, "text": "short-lived"}]}]},
        {"databases": [
          {"name": "Mail", "creator": "CRVN", "type": "MAIL", "sendRecordsMode": 0,
           "records": [{"id": 10, "mod": 1, "text": "first, replaced"},
                       {"id": 11, "mod": 3}]}],
         "deleteDatabases": ["Gone"]}
      ]})");
    addServer("127.0.0.1", server.port(), "Records");

    Result first = sync();
    ASSERT_EQ(first.code, 0) << first.output;
    Database mail;
    ASSERT_TRUE(database("Mail", mail)) << first.output;
    // The four-character codes are compared as big-endian numbers, one ASCII byte per character:
    // 0x43 'C', 0x52 'R', 0x56 'V', 0x4E 'N'.
    EXPECT_EQ(mail.creator, 0x4352564Eu);  // CRVN
    EXPECT_EQ(mail.type, 0x4D41494Cu);     // MAIL
    ASSERT_EQ(mail.records.size(), 3u);
    ASSERT_NE(record(mail, 10), nullptr);
    EXPECT_EQ(text(record(mail, 10)->data), "first");
    // Zero stands for "not found", so the first check below fails if no record has the expected
    // text.
    uint32_t assigned = 0;
    // The new id is not known beforehand, so the record is found by its text. The server's 900 was
    // only provisional and must not survive as the id on the handheld.
    for (const auto &r : mail.records)
        if (text(r.data) == "assigned by the handheld") assigned = r.uniqueId;
    EXPECT_NE(assigned, 0u);
    EXPECT_NE(assigned, 900u);
    Database icons;
    ASSERT_TRUE(database("Icons", icons));
    // For a resource database the scenario's record "id" arrives as the resource type and its
    // "resourceId" as the resource id, as the two checks on the element show.
    ASSERT_TRUE(icons.isResource());
    ASSERT_EQ(icons.resources.size(), 1u);
    EXPECT_EQ(icons.resources[0].id, 1000);
    EXPECT_EQ(icons.resources[0].type, 1951617106u);
    Database gone;
    // The database has to exist now, or its absence after the second sync would prove nothing
    // about the deletion.
    EXPECT_TRUE(database("Gone", gone));

    AGUserConfig *saved = nullptr;
    // The synchronised list is read because the id mapping must outlast this process run: the next
    // sync is a new process and knows only what was saved.
    AGServerConfig *s = savedServer(true, "127.0.0.1", &saved);
    ASSERT_NE(s, nullptr);
    AGDBConfig *mailConfig = AGServerConfigGetDBConfigNamed(s, "Mail");
    ASSERT_NE(mailConfig, nullptr);
    ASSERT_NE(mailConfig->newIds, nullptr);
    // The array is flat and holds pairs of the server's id and the handheld's id, so one renamed
    // record gives two elements: 900, then the assigned id.
    ASSERT_EQ(AGArrayCount(mailConfig->newIds), 2);
    // The array's elements are pointers that carry the integers themselves, so they are cast back
    // through intptr_t and never dereferenced.
    EXPECT_EQ((int32_t)(intptr_t)AGArrayElementAt(mailConfig->newIds, 0), 900);
    EXPECT_EQ((uint32_t)(intptr_t)AGArrayElementAt(mailConfig->newIds, 1), assigned);
    AGUserConfigFree(saved);

    Result second = sync();
    ASSERT_EQ(second.code, 0) << second.output;
    std::vector<Request> requests = server.requests();
    // The server keeps its requests across syncs, so index 0 belongs to the first run and index 1
    // to the second.
    ASSERT_EQ(requests.size(), 2u);
    // The mapping saved by the first run is sent with the next request, which is how the server
    // learns which id its record 900 received.
    EXPECT_EQ(requests[1].newIds, (std::vector<long>{900, (long)assigned}));
    // The handheld sent its Mail records back (send-records mode 0).
    const std::vector<std::string> &sent = requests[1].commands;
    EXPECT_NE(std::find(sent.begin(), sent.end(), "RECORD"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "CLOSEDATABASE"), sent.end());
    ASSERT_TRUE(database("Mail", mail));
    // Three records less the deleted 11 leaves record 10 and the one with the assigned id.
    ASSERT_EQ(mail.records.size(), 2u);
    EXPECT_EQ(text(record(mail, 10)->data), "first, replaced");
    EXPECT_EQ(record(mail, 11), nullptr);
    EXPECT_NE(record(mail, assigned), nullptr);
    EXPECT_FALSE(database("Gone", gone));
}

// Follows one server's saved state through three syncs: the first has to obtain a nonce, the
// second logs on with the saved nonce and cookie, and the third starts afresh after a reset on the
// desktop.
TEST_F(ConduitE2E, CookieNonceHashedLogOnAndSettingsCarriedAcrossSyncs) {
    MalServer &server = startServer(R"({
      "auth": {"mode": "hashed", "username": "ann", "password": "secret"},
      "serverConfig": {"friendlyName": "Members", "hashPassword": true,
                       "userUrl": "http://members.example/account", "description": "Member pages",
                       "connectTimeout": 12, "writeTimeout": 13, "readTimeout": 14},
      "nonce": "random",
      "cookie": {"text": "session-7"},
      "databases": [{"name": "Members", "creator": "CRVN", "type": "DATA",
                     "records": [{"id": 1, "mod": 2, "text": "welcome, ann"}]}]})");
    addServer("127.0.0.1", server.port(), "Members", false, "ann", "secret");

    Result first = sync();
    ASSERT_EQ(first.code, 0) << first.output;
    std::vector<Request> requests = server.requests();
    // With no saved nonce the first request cannot log on with a hash, so at least one more
    // request has to follow the server's challenge. Only the last one is expected to be "hashed".
    ASSERT_GE(requests.size(), 2u) << first.output;
    EXPECT_EQ(requests.back().logon, "hashed");
    Database db;
    EXPECT_TRUE(database("Members", db));

    // Both the desktop's list and the synchronised copy must hold what the server sent, so the
    // same checks run on each.
    for (bool synchronized : {false, true}) {
        AGUserConfig *saved = nullptr;
        AGServerConfig *s = savedServer(synchronized, "127.0.0.1", &saved);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hashPassword, AG_HASH_PASSWORD_YES);
        // The cookie is bytes with a separate length, so the string is built from both and not up
        // to a terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(s->cookie), (size_t)s->cookieLength), "session-7");
        // The server picks the nonce at random, so the test can only check that some byte of it is
        // not zero.
        bool nonce = false;
        for (uint8_t b : s->nonce) nonce = nonce || b != 0;
        EXPECT_TRUE(nonce);
        EXPECT_STREQ(s->friendlyName, "Members");
        EXPECT_STREQ(s->userUrl, "http://members.example/account");
        EXPECT_STREQ(s->description, "Member pages");
        // The three timeouts have different values, so a mix-up between the fields would show.
        EXPECT_EQ(s->connectTimeout, 12);
        EXPECT_EQ(s->writeTimeout, 13);
        EXPECT_EQ(s->readTimeout, 14);
        AGUserConfigFree(saved);
    }

    // The count so far is also the index of the next sync's first request, which the checks on
    // requests[before] depend on.
    size_t before = requests.size();
    Result second = sync();
    ASSERT_EQ(second.code, 0) << second.output;
    requests = server.requests();
    // Exactly one more request shows that no challenge was needed this time.
    ASSERT_EQ(requests.size(), before + 1) << "the saved nonce logs on at once";
    EXPECT_EQ(requests[before].logon, "hashed");
    EXPECT_EQ(requests[before].cookieHex, hexOf("session-7"));

    // "Reset all data" on the desktop still resets them.
    AGUserConfig *desktop = AGReadUserConfigFromDisk(listPath(false).c_str());
    ASSERT_NE(desktop, nullptr);
    // The flag is set in the desktop's list, the one a user's change would reach, and the next
    // sync has to act on it although the synchronised list still holds the old cookie and nonce.
    desktop->resetCookies = 1;
    AGWriteUserConfigToDisk(listPath(false).c_str(), desktop);
    AGUserConfigFree(desktop);
    // The vector was last fetched after the second sync, so its size is still the count from
    // before the third one.
    before = requests.size();
    Result third = sync();
    ASSERT_EQ(third.code, 0) << third.output;
    requests = server.requests();
    // The number of requests is left open, since logging on again after the reset takes more than
    // the first one. That first request must carry no cookie and be logged as "challenge".
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].cookieHex, "");
    EXPECT_EQ(requests[before].logon, "challenge");
}

// Checks that only changed records go back to the server and that the change marks vanish once the
// server clears them. The first reply configures the database with "open" false, so the marks
// survive the first sync and there is something to send in the second.
TEST_F(ConduitE2E, ChangedRecordsSentBackAndModificationsCleared) {
    // A handheld database with a changed, a deleted and an untouched record.
    Database notes;
    notes.name = "Notes";
    notes.creator = 0x4352564E;  // CRVN
    notes.type = 0x4E4F5445;     // NOTE
    auto note = [](uint32_t id, uint8_t attributes, const std::string &body) {
        corvane::handheld::Record r;
        r.uniqueId = id;
        r.attributes = attributes;
        r.data.assign(body.begin(), body.end());
        return r;
    };
    // One record for each state: unchanged, edited and deleted. The unchanged one is there to show
    // what must not be sent.
    notes.records = {note(1, 0, "untouched"), note(2, corvane::handheld::kRecDirty, "edited on the handheld"),
                     note(3, corvane::handheld::kRecDeleted, "deleted on the handheld")};
    // The database is put on the handheld before the first sync, so its changes are older than the
    // server's configuration for it.
    putDatabase(notes);

    // The server configures the database, and only in its second reply
    // opens it to clear the modifications.
    MalServer &server = startServer(R"({
      "databases": [{"name": "Notes", "creator": "CRVN", "type": "NOTE", "sendRecordsMode": 1,
                     "open": false}],
      "exchanges": [{}, {"databases": [{"name": "Notes", "creator": "CRVN", "type": "NOTE",
                                         "sendRecordsMode": 1, "clearMods": true}]}]})");
    addServer("127.0.0.1", server.port(), "Notes");
    Result r = sync();  // learns the configuration
    ASSERT_EQ(r.code, 0) << r.output;
    r = sync();  // sends the changes, then the server clears them
    ASSERT_EQ(r.code, 0) << r.output;
    r = sync();  // nothing left to send
    ASSERT_EQ(r.code, 0) << r.output;

    std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    auto count = [](const Request &q, const char *name) {
        return std::count(q.commands.begin(), q.commands.end(), std::string(name));
    };
    // The conduit learns about the database only from the first reply, so the first request cannot
    // contain any of its records.
    EXPECT_EQ(count(requests[0], "RECORD"), 0);
    // Two of the three records are sent; record 1 has no change mark and stays out.
    EXPECT_EQ(count(requests[1], "RECORD"), 2) << "the edited and the deleted record";
    EXPECT_EQ(count(requests[1], "OPENDATABASE"), 1);
    EXPECT_EQ(count(requests[2], "RECORD"), 0);
    // With nothing changed the database is not even opened in the request, so an empty open and
    // close pair would fail here.
    EXPECT_EQ(count(requests[2], "OPENDATABASE"), 0);

    Database after;
    ASSERT_TRUE(database("Notes", after));
    // Clearing the modifications also removes the record marked as deleted, so three records
    // become two.
    ASSERT_EQ(after.records.size(), 2u);
    // The mask covers the two highest attribute bits, which in the Palm OS record format are
    // deleted (0x80) and dirty (0x40). Any other attribute may stay.
    for (const auto &rec : after.records) EXPECT_EQ(rec.attributes & 0xC0, 0) << rec.uniqueId;
    EXPECT_EQ(record(after, 3), nullptr);
}

// The scenario asks for another sync up to ten times, but the conduit must stop after three
// exchanges, so a server that keeps asking cannot hold the HotSync in a loop.
TEST_F(ConduitE2E, SyncAgainGivesExactlyThreeExchangesWithTheDeviceDescription) {
    MalServer &server = startServer(R"({"syncAgain": 10, "sendDeviceInfo": true})");
    addServer("127.0.0.1", server.port(), "Again");
    // The ROM version and the free memory are given distinctive values so they can be recognised
    // in the description. Screen size and colour depth are not given here and come from the
    // handheld's own settings.
    Result r = run({HOTSYNC_PROGRAM, "handheld", "init", kUser, "--rom", "4.10", "--free", "123456"});
    ASSERT_EQ(r.code, 0) << r.output;
    r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Asked for in the first reply, the description goes with the later requests.
    EXPECT_EQ(deviceOf(requests[1]), "PALM_OS/4.10/123456/150x150/2");
    EXPECT_EQ(deviceOf(requests[2]), "PALM_OS/4.10/123456/150x150/2");
}

// The disabled entry points at the same live server as the enabled one, so a single recorded
// request proves that it was passed over and not merely unreachable.
TEST_F(ConduitE2E, DisabledAndPortZeroServersSkipped) {
    MalServer &server = startServer(R"({"databases": [{"name": "Live", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "live"}]}]})");
    addServer("127.0.0.1", server.port(), "Disabled", true);
    addServer("localhost", 0, "Port zero");
    // The host is spelled differently from the disabled entry, so the two differ although both
    // lead to the same server.
    addServer("localhost", server.port(), "Live");
    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(server.requests().size(), 1u);
    Database db;
    EXPECT_TRUE(database("Live", db));
    // All three stay in the saved list.
    AGUserConfig *saved = AGReadUserConfigFromDisk(listPath(true).c_str());
    ASSERT_NE(saved, nullptr);
    // Skipping a server must not drop it from the list: the disabled one, the one with port 0 and
    // the live one make three.
    EXPECT_EQ(AGUserConfigCount(saved), 3);
    AGUserConfigFree(saved);
}

// No server is added, so the run has nothing to exchange. It must still succeed, tell the user
// why, and leave both lists behind for later use.
TEST_F(ConduitE2E, NoServersShowsTheNoticeAndLogsIt) {
    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    const char *notice = "This device does not have any CorvaneLink servers associated with it.";
    EXPECT_NE(r.output.find(notice), std::string::npos) << r.output;
    Result log = run({HOTSYNC_PROGRAM, "log", kUser});
    EXPECT_NE(log.output.find(notice), std::string::npos) << log.output;
    EXPECT_TRUE(fs::exists(listPath(false)));
    EXPECT_TRUE(fs::exists(listPath(true)));
    // The handheld's user became the current device.
    AGVazuraRodeDeviceEntry *device = AGVazuraRodeGetCurrentDevice();
    // This is read in the test's own process after `hotsync` has ended, so the current device must
    // have been stored and not just held in the conduit's memory.
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device->name, kUser);
    EXPECT_EQ(device->type, AG_DEVICE_PALM);
    EXPECT_EQ(std::string(device->path), malDirectory());
    AGVazuraRodeDeviceEntryFree(device);
}

// Puts two failing servers before a working one. The last can only be reached if a failure ends
// its own exchange and not the whole run.
TEST_F(ConduitE2E, FailingExchangesShowTheirStatusAndTheNextServerIsSynced) {
    MalServer &broken = startServer(R"({"http": {"status": 500, "reason": "Server Error"}})");
    MalServer &good = startServer(R"({"databases": [{"name": "After", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "still synced"}]}]})");
    // Nothing listens on this port, so the connection itself fails. The next server does accept
    // the connection but answers with HTTP 500, which has to give a different status.
    addServer("127.0.0.1", closedPort(), "Closed port");
    addServer("127.0.0.1", broken.port(), "Broken");
    addServer("localhost", good.port(), "Good");
    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    // The HotSync log keeps each text the user was shown, as a failure of
    // its server, and the host's verdict; the conduit still completed.
    Result log = run({HOTSYNC_PROGRAM, "log", kUser});
    // The last text counts conduits, not servers: two servers failed, yet it reads one conduit,
    // one failed. The conduit is also logged as completed, because it ran to its end.
    for (const char *line : {"[CorvaneLink] failed: 'Closed port': Error (", "[CorvaneLink] failed: 'Broken': ",
                             "[CorvaneLink] completed: CorvaneLink",
                             "[HotSync] CorvaneLink finished with errors", "synchronisation finished: 1 conduit(s), 1 failed"})
        EXPECT_NE(log.output.find(line), std::string::npos) << line << "\n" << log.output;
    EXPECT_EQ(log.output.find("failed: 'Good'"), std::string::npos) << log.output;
    // The window shows a status text up to its link, and the link apart.
    auto shown = [](int32_t status) {
        // When a text has no link, find returns npos and substr keeps the whole text, so this
        // works for both kinds of message.
        std::string text = AGGetMsg(status);
        return text.substr(0, text.find("http://"));
    };
    EXPECT_NE(r.output.find("message [Closed port]: " + shown(AG_ERR_CONNECT_SERVER)), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("message [Broken]: " + shown(AG_ERR_NETWORK)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("link: ") + AGHelpSiteAddress()), std::string::npos) << r.output;
    // A single request shows that an HTTP error is not tried again within the run.
    EXPECT_EQ(broken.requests().size(), 1u);
    Database db;
    ASSERT_TRUE(database("After", db)) << r.output;
    // Using at(0) makes an empty database throw and fail the test instead of reading past the end.
    EXPECT_EQ(text(db.records.at(0).data), "still synced");
    EXPECT_TRUE(fs::exists(listPath(true)));
}

// Three servers each break the exchange in their own way within one sync, and each message is
// looked up together with its server's caption, so a status shown for the wrong server fails.
TEST_F(ConduitE2E, ServerReplyFaultsShowTheirStatusTexts) {
    // The reply is eight bytes that do not begin like a valid stream, which is reported as a
    // server problem.
    MalServer &magic = startServer(R"({"garbageHex": "0102030405060708"})");
    // The header is well formed but claims major version 2, so it must be reported as a version
    // mismatch and not as a broken reply.
    MalServer &version = startServer(R"({"streamHeader": {"magic": 55934, "major": 2, "minor": 0}})");
    // The 407 comes from the server itself with no proxy configured; the HTTP status alone decides
    // the message.
    MalServer &auth = startServer(R"({"http": {"status": 407, "reason": "Proxy Authentication Required"}})");
    addServer("127.0.0.1", magic.port(), "Bad magic");
    addServer("127.0.0.1", version.port(), "Too new");
    addServer("127.0.0.1", auth.port(), "Proxy auth");
    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    struct Case {
        const char *caption;
        int32_t status;
    } cases[] = {{"Bad magic", AG_ERR_SERVER_PROBLEM}, {"Too new", AG_ERR_VERSION}, {"Proxy auth", AG_ERR_PROXY_AUTH}};
    for (const Case &c : cases) {
        const char *message = AGGetMsg(c.status);
        // A missing text must stop the test here, because building a std::string from a null
        // pointer is undefined.
        ASSERT_NE(message, nullptr) << c.status;
        std::string text = message;
        text = text.substr(0, text.find("http://"));
        EXPECT_NE(r.output.find(std::string("message [") + c.caption + "]: " + text), std::string::npos)
            << c.caption << "\n"
            << r.output;
    }
}

// Tries the gate in three situations: a daily sync that just ran, a forced run, and a weekly sync
// whose last run lies in the future. The request count grows from 0 to 1 to 2 and shows which of
// them reached the server.
TEST_F(ConduitE2E, FrequencyGate) {
    MalServer &server = startServer(R"({})");
    addServer("127.0.0.1", server.port(), "Daily");
    uint32_t now = (uint32_t)time(nullptr);
    writeDword("SyncFreq", 1);
    // With the last run set to this moment, less than a day has passed and the daily sync is not
    // due.
    writeDword("LastSync", now);
    // Without "now" the frequency decides.
    Result r = run({HOTSYNC_PROGRAM, "sync", kUser}, {}, root_);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(server.requests().size(), 0u);
    // A skipped run must leave the stamp alone. If it moved the stamp on, frequent HotSyncs would
    // postpone the real one again and again.
    EXPECT_EQ(readDword("LastSync"), now);
    // Not due still counts as success in the HotSync log, which says why
    // nothing was synchronised.
    EXPECT_NE(r.output.find("] completed: CorvaneLink"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[CorvaneLink] message: not due: synchronises daily, last on "), std::string::npos)
        << r.output;
    Result log = run({HOTSYNC_PROGRAM, "log", kUser});
    EXPECT_NE(log.output.find("not due: synchronises daily"), std::string::npos) << log.output;

    // "now" runs whatever the frequency says, and counts as the last run.
    r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(server.requests().size(), 1u) << r.output;
    EXPECT_EQ(r.output.find("not due"), std::string::npos) << r.output;
    EXPECT_GE(readDword("LastSync"), now);
    writeDword("LastSync", now);

    // Weekly with a LastSync in the future counts as never synchronised.
    writeDword("SyncFreq", 2);
    // The stamp is 5 * 86400 = 432000 seconds ahead, as after the clock was set back. Taken at
    // face value it would block the sync until a week after that date.
    writeDword("LastSync", now + 5 * 86400);
    r = run({HOTSYNC_PROGRAM, "sync", kUser}, {}, root_);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(server.requests().size(), 2u);
    uint32_t written = readDword("LastSync");
    // The lower bound alone would accept the old future stamp, which is now + 432000. The upper
    // bound shows that the run replaced it with the real time.
    EXPECT_GE(written, now);
    EXPECT_LE(written, (uint32_t)time(nullptr));
}

// A DISPLAY nobody answers: the conduit's windows fall back to offscreen
// instead of ending the conduit, and with nobody to see them the error
// message does not hold the HotSync for its 15-second countdown.
TEST_F(ConduitE2E, StaleDisplayFallsBackAndUnseenMessagesDoNotWait) {
    // A closed port is a sure way to make the conduit show an error message, which is the window
    // that could hold up the run.
    addServer("127.0.0.1", closedPort(), "Nobody home");
    auto started = std::chrono::steady_clock::now();
    // Qt would take its platform from QT_QPA_PLATFORM if that were set, so it is removed to make
    // the unanswered DISPLAY count.
    Result r = run({"env", "-u", "QT_QPA_PLATFORM", "-u", "CORVANE_WINDOWS_TIME_SCALE", "DISPLAY=:97",
                    HOTSYNC_PROGRAM, "sync", kUser},
                   {}, root_);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("[CorvaneLink] failed: 'Nobody home': Error ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[CorvaneLink] completed: CorvaneLink"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("crashed"), std::string::npos) << r.output;
    // The limit lies below the 15-second countdown, so a run that waited for it would fail here.
    EXPECT_LT(seconds, 10.0) << r.output;
}

// SIGINT or SIGTERM during a long exchange: the conduit is asked to cancel
// (as with its Cancel button), stops at its next step long before the
// server's stall ends, the log says so, and the exit code names the signal.
TEST_F(ConduitE2E, InterruptCancelsTheRunningConduit) {
    // Each signal gets a full round with its own server, process and desktop, and the trace names
    // the signal in any failure.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The stall of 30 seconds is longer than the 20 allowed below, so simply waiting for the
        // reply cannot pass.
        MalServer &slow = startServer(R"({"stallBeforeReply": 30})");
        addServer("127.0.0.1", slow.port(), "Slow " + std::to_string(sig));
        std::string out = root_ + "/interrupted.out";
        auto started = std::chrono::steady_clock::now();
        // The process is started by hand because the test needs its pid while it is still running,
        // to send the signal.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Both output streams share one descriptor, so they append to the same file without
            // overwriting each other.
            dup2(fd, 1);
            dup2(fd, 2);
            execl(HOTSYNC_PROGRAM, "hotsync", "sync", kUser, "now", (char *)nullptr);
            // Reached only when execl fails. _exit ends the child at once, without running the
            // test program's exit handlers or going on with its tests.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Wait until the server has the request, then interrupt.
        bool connected = false;
        // Polls at most 200 times at 50 ms, about 10 seconds, and ends early once the conduit
        // reports that it is connecting. The port in the text ties it to this round's server.
        for (int i = 0; i < 200 && !connected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            connected = readFile(out).find("Connecting to server '127.0.0.1' on port " + std::to_string(slow.port())) !=
                        std::string::npos;
        }
        // The line appears as the connection starts, so a short pause lets the request go out and
        // the exchange settle into waiting for the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, sig);
        int status = 0;
        // Collects the child, so that its exit status can be examined and no zombie is left.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string output = readFile(out);
        EXPECT_TRUE(connected) << output;
        // The program must catch the signal and exit by itself. Had the signal killed it, there
        // would be no exit code to read.
        ASSERT_TRUE(WIFEXITED(status)) << output;
        // This follows the shell's convention: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << output;
        EXPECT_LT(seconds, 20.0) << output;
        Result log = run({HOTSYNC_PROGRAM, "log", kUser});
        std::string line = std::string("[HotSync] interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                           ": the running conduit was asked to cancel";
        EXPECT_NE(log.output.find(line), std::string::npos) << log.output;
        EXPECT_NE(log.output.find("synchronisation interrupted: 1 conduit(s)"), std::string::npos) << log.output;
        // The conduit ended its run normally: it did not crash.
        EXPECT_EQ(log.output.find("crashed"), std::string::npos) << log.output;
        // A fresh desktop for the next signal keeps this round's log and server list out of its
        // checks. SetUp has to follow, because the framework calls TearDown once more after the
        // test.
        corvane_test::DesktopFixture::TearDown();
        SetUp();
    }
}

// Syncs two users with the same server, one the default way and one with the single-thread
// setting, and compares the resulting databases record by record. "Bulk" supplies volume; "Fresh"
// adds a record whose id the handheld assigns.
TEST_F(ConduitE2E, ThreadedAndSingleThreadGiveTheSameHandheld) {
    MalServer &server = startServer(R"({"databases": [
      {"name": "Bulk", "creator": "CRVN", "type": "DATA", "sendRecordsMode": 0,
       "generate": {"count": 300, "size": 200, "mod": 2, "firstId": 1000}},
      {"name": "Fresh", "creator": "CRVN", "type": "DATA",
       "records": [{"id": 5, "mod": 4, "text": "new"}, {"id": 6, "mod": 2, "text": "six"}]}]})");
    const std::string single = "E2E Single";
    // The second user has a handheld and server list of its own, so both runs start from the same
    // empty state.
    addUser(single);
    addServer("127.0.0.1", server.port(), "Threaded");
    addServer("127.0.0.1", server.port(), "Single", false, "", "", single);
    Result threaded = sync();
    ASSERT_EQ(threaded.code, 0) << threaded.output;
    Result fallback = syncAs(single, {{"CORVANE_SYNC_SINGLE_THREAD", "1"}});
    ASSERT_EQ(fallback.code, 0) << fallback.output;
    for (const char *name : {"Bulk", "Fresh"}) {
        Database a, b;
        ASSERT_TRUE(database(name, a)) << name;
        ASSERT_TRUE(database(name, b, single)) << name;
        // Equal sizes are asserted before the loop, because it uses one index for both lists.
        ASSERT_EQ(a.records.size(), b.records.size()) << name;
        for (size_t i = 0; i < a.records.size(); ++i) {
            // Ids are compared by position, so the two modes must also agree on the order of the
            // records and on the id given to the new one.
            EXPECT_EQ(a.records[i].uniqueId, b.records[i].uniqueId) << name << " " << i;
            EXPECT_EQ(a.records[i].data, b.records[i].data) << name << " " << i;
            EXPECT_EQ(a.records[i].attributes, b.records[i].attributes) << name << " " << i;
        }
    }
    Database bulk;
    ASSERT_TRUE(database("Bulk", bulk));
    // Two empty databases would also compare as equal, so the generated count is checked
    // separately.
    EXPECT_EQ(bulk.records.size(), 300u);
}

// The whole trace is compared as one string, so an additional, missing or misplaced call fails the
// test.
TEST_F(ConduitE2E, PluginReceivesItsCallsInOrder) {
    MalServer &server = startServer(R"({"syncAgain": 1, "databases": [{"name": "Secure",
      "creator": "CRVN", "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "via plug-in"}]}]})");
    // Setup runs again with the plug-in before the sync, since `hotsync` starts as a new process
    // and finds the plug-in through the installed settings.
    setUpDesktop({"--security-dll", TEST_PLUGIN});
    addServer("127.0.0.1", server.port(), "Plugged");
    std::string trace = root_ + "/plugin.trace";
    Result r = sync({{"CORVANE_TEST_PLUGIN_TRACE", trace}});
    ASSERT_EQ(r.code, 0) << r.output;
    std::string hook = "NetPreSyncHook 127.0.0.1:" + std::to_string(server.port());
    // "syncAgain" 1 gives two exchanges, and the hook runs before each of them with a transport. A
    // third call with "none" has no request behind it, which is why the server sees two requests
    // for three hook calls. The context size is asked for before NetInit, and NetClose comes last.
    EXPECT_EQ(readFile(trace), "NetGetCtxSize\n"
                               "NetInit size-ok\n" +
                                   hook + " transport secure=0 context-ok\n" + hook +
                                   " transport secure=0 context-ok\n" + hook +
                                   " none secure=0 context-ok\n"
                                   "NetClose context-ok\n");
    EXPECT_EQ(server.requests().size(), 2u);
    Database db;
    EXPECT_TRUE(database("Secure", db));
}

// Runs the same plug-in name twice: first with the file only in the working directory, then with a
// copy in the plug-in directory. The trace file shows whether the plug-in was loaded.
TEST_F(ConduitE2E, BarePluginNameOnlyFromThePluginDirectory) {
    MalServer &server = startServer(R"({})");
    addServer("127.0.0.1", server.port(), "Plain");
    const std::string name = "libCorvaneTestPlugin.so";
    // A plug-in beside the working directory is not taken.
    fs::copy_file(TEST_PLUGIN, root_ + "/" + name);
    setUpDesktop({"--security-dll", name});
    std::string trace = root_ + "/plugin.trace";
    Result r = sync({{"CORVANE_TEST_PLUGIN_TRACE", trace}});
    ASSERT_EQ(r.code, 0) << r.output;
    // The plug-in writes this file when it is called, so no file means that it never ran. The sync
    // itself still goes ahead without it.
    EXPECT_FALSE(fs::exists(trace)) << readFile(trace);
    EXPECT_EQ(server.requests().size(), 1u);

    // The same name inside the installation's plug-in directory is.
    fs::create_directories(root_ + "/data/home/plugins");
    fs::copy_file(TEST_PLUGIN, root_ + "/data/home/plugins/" + name);
    r = sync({{"CORVANE_TEST_PLUGIN_TRACE", trace}});
    ASSERT_EQ(r.code, 0) << r.output;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The calls that follow are left to the test of their order.
    EXPECT_EQ(readFile(trace).rfind("NetGetCtxSize\nNetInit size-ok\n", 0), 0u) << readFile(trace);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ConduitE2E, ProxyExceptionContactsTheServerDirectlyAndIsRestored) {
    MalServer &server = startServer(R"({})");
    // The path is handed over as an allocated string that stays in use until the end of the test
    // and is freed there.
    char *locationPath = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
    ASSERT_NE(locationPath, nullptr);
    AGLocationConfig *location = AGLocationConfigNew();
    location->source = AG_LOCATION_SOURCE_USER;
    location->useHttpProxy = 1;
    location->httpProxyHost = strdup("127.0.0.1");
    location->httpProxyPort = (uint16_t)closedPort();
    location->proxyExceptions = AGArrayNew(0, 1);
    AGArrayAppend(location->proxyExceptions, strdup("127.0.0.1"));
    AGWriteLocationConfigToDisk(locationPath, location);
    AGLocationConfigFree(location);

    // The excepted server goes direct; the next one must use the (dead)
    // proxy again, so its exchange fails.
    addServer("127.0.0.1", server.port(), "Excepted");
    addServer("localhost", server.port(), "Proxied");
    Result r = sync();
    ASSERT_EQ(r.code, 1) << r.output;  // a server failed, so the HotSync did
    // The one request is the direct one; the second server's exchange never got past the proxy.
    EXPECT_EQ(server.requests().size(), 1u) << r.output;
    // A proxy that cannot be reached has no status text of its own: the
    // fallback text with the help site is shown.
    EXPECT_NE(r.output.find("message [Proxied]: Unknown Error during processing.  For more "
                            "information, please visit "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(std::string("link: ") + AGHelpSiteAddress()), std::string::npos) << r.output;

    AGLocationConfig *after = AGReadLocationConfigFromDisk(locationPath);
    ASSERT_NE(after, nullptr);
    // The direct exchange must not leave its mark on the saved settings, so the HTTP proxy still
    // has to be on when the file is read again.
    EXPECT_EQ(after->useHttpProxy, 1);
    EXPECT_EQ(after->useSocksProxy, 0);
    AGLocationConfigFree(after);
    free(locationPath);
}

// Shared by the three tests that go through a real proxy. Finding the "Proxied" database on the
// handheld shows that the reply also made its way back.
const char *const kProxiedScenario = R"({"databases": [{"name": "Proxied", "creator": "CRVN",
  "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "through the proxy"}]}]})";

TEST_F(ConduitE2E, ServerReachedThroughTinyproxy) {
    // The proxy is an external program, so the test is skipped and not failed where it is absent.
    if (!installed(TINYPROXY_PROGRAM)) GTEST_SKIP() << "tinyproxy is not installed";
    MalServer &server = startServer(kProxiedScenario);
    Peer proxy;
    int proxyPort = startTinyproxy(proxy);
    // Port 0 means that the proxy did not come up; its log is printed because the reason would be
    // there.
    ASSERT_NE(proxyPort, 0) << readFile(root_ + "/tinyproxy.log");
    writeLocation([&](AGLocationConfig *l) {
        l->useHttpProxy = 1;
        l->httpProxyHost = strdup("127.0.0.1");
        l->httpProxyPort = (uint16_t)proxyPort;
    });
    addServer("127.0.0.1", server.port(), "Via HTTP proxy");
    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << r.output;
    // tinyproxy forwards in origin form; its log shows the absolute form it received.
    EXPECT_NE(readFile(root_ + "/tinyproxy.log").find("POST http://127.0.0.1:" + std::to_string(server.port())),
              std::string::npos)
        << readFile(root_ + "/tinyproxy.log");
    Database db;
    EXPECT_TRUE(database("Proxied", db));
}

// The same check as with the HTTP proxy, but with the SOCKS settings filled in and the HTTP ones
// left alone.
TEST_F(ConduitE2E, ServerReachedThroughDanteSocks4) {
    if (!installed(DANTED_PROGRAM)) GTEST_SKIP() << "danted is not installed";
    MalServer &server = startServer(kProxiedScenario);
    Peer socks;
    int socksPort = startDante(socks);
    std::string log = root_ + "/danted.log";
    ASSERT_NE(socksPort, 0) << readFile(root_ + "/danted.err");
    writeLocation([&](AGLocationConfig *l) {
        l->useSocksProxy = 1;
        l->socksProxyHost = strdup("127.0.0.1");
        l->socksProxyPort = (uint16_t)socksPort;
    });
    addServer("127.0.0.1", server.port(), "Via SOCKS");
    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(server.requests().size(), 1u) << r.output;
    // Dante writes an endpoint as address, dot and port, so the server's port is searched for with
    // a dot in front of it.
    EXPECT_NE(readFile(log).find("." + std::to_string(server.port())), std::string::npos) << readFile(log);
    Database db;
    EXPECT_TRUE(database("Proxied", db));
}

TEST_F(ConduitE2E, ServerReachedThroughAProxyChosenByScript) {
    if (!installed(TINYPROXY_PROGRAM)) GTEST_SKIP() << "tinyproxy is not installed";
    MalServer &server = startServer(kProxiedScenario);
    Peer proxy;
    int proxyPort = startTinyproxy(proxy);
    ASSERT_NE(proxyPort, 0) << readFile(root_ + "/tinyproxy.log");
    std::string pac = root_ + "/proxy.pac";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before the sync reads it.
    std::ofstream(pac) << "function FindProxyForURL(url, host) {\n"
                       << "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:" << proxyPort << "\";\n"
                       << "  return \"DIRECT\";\n}\n";
    writeLocation([&](AGLocationConfig *l) { l->autoConfigUrl = strdup(("file://" + pac).c_str()); });
    addServer("127.0.0.1", server.port(), "Via script");
    Result r = sync();
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(server.requests().size(), 1u) << r.output;
    // The server would also be reached if the script were ignored, so the proxy's log has to show
    // the request.
    EXPECT_NE(readFile(root_ + "/tinyproxy.log").find("POST http://127.0.0.1:" + std::to_string(server.port())),
              std::string::npos)
        << readFile(root_ + "/tinyproxy.log");
}

// Runs the demo script against this build. The exit code alone would not show that a sync took
// place, so the output must also contain delivered content, the reported new ids, the conduit's
// completion and the closing line.
TEST_F(ConduitE2E, DemoCommandRuns) {
    Result r = run({std::string(CORVANE_SOURCE_DIR) + "/scripts/demo", "--skip-bootstrap", "--build-dir",
                    CORVANE_BINARY_DIR, "--port-range", "28900-28949"},
                   {}, "", 240);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("Harbour festival opens this weekend"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("NEWIDS"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("completed: CorvaneLink"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Demo finished."), std::string::npos) << r.output;
}

}  // namespace
