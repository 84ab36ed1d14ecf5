/*
** Cancel during a HotSync. The conduit runs in this process on a session of
** the handheld (as `hotsync` runs it in its child), so the test can press
** the progress window's Cancel button: once while a server's message is
** open between two exchanges of a server that asked to sync again, once in
** the middle of a database while the server stalls its reply. Either way the
** run stops at its next step - no further exchange, no further server, no
** waiting out the stall - keeps what was already written, saves both server
** lists and still succeeds. Both in the threaded mode and on one thread.
*/
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "SyncWindows.h"
#include "hotsync/Conduit.h"
#include "hotsync/HotSyncHost.h"
#include "sync_support.h"

namespace {

using namespace syncnet;
using corvane::handheld::Database;

QApplication &application() {
    static int argc = 1;
    static char name[] = "sync_network_cancel_test";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    return *app;
}

QWidget *progressWidget(const char *id) {
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String(id) && w->window() &&
            w->window()->objectName() == QLatin1String("102"))
            return w;
    return nullptr;
}

bool pressCancel() {
    auto *button = qobject_cast<QPushButton *>(progressWidget("2"));
    if (button == nullptr) return false;
    button->click();
    return true;
}

struct ModalLog {
    int messages = 0;
    bool cancelOnMessage = false;
    bool pressed = false;
};

void onModal(void *, int32_t dialogId, void *data) {
    auto *log = static_cast<ModalLog *>(data);
    if (dialogId != 27101) return;
    ++log->messages;
    // The window closes itself when its (scaled) countdown runs out.
    if (log->cancelOnMessage && !log->pressed) log->pressed = pressCancel();
}

class SyncNetCancel : public SyncFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (GetParam()) setenv("CORVANE_SYNC_SINGLE_THREAD", "1", 1);
        application();
        SyncWindowsSetModalHook(onModal, &modal_);
    }
    void TearDown() override {
        SyncWindowsSetModalHook(nullptr, nullptr);
        SyncFixture::TearDown();
    }

    int32_t openConduit() {
        std::string handheld = handheldDir();
        HotSyncHostSetup setup{handheld.c_str(), nullptr, nullptr};
        char error[256] = "";
        if (HotSyncHostBegin(&setup, error, sizeof error) != HOTSYNC_OK) {
            ADD_FAILURE() << error;
            return -1;
        }
        HotSyncProperties properties;
        std::memset(&properties, 0, sizeof properties);
        properties.action = HOTSYNC_ACTION_SYNCHRONIZE;
        std::snprintf(properties.userName, sizeof properties.userName, "%s", kUser);
        std::snprintf(properties.handheldPath, sizeof properties.handheldPath, "%s", handheld.c_str());
        properties.size = sizeof properties;
        int32_t result = OpenConduit(nullptr, &properties);
        EXPECT_EQ(HotSyncHostEnd(nullptr), HOTSYNC_OK);
        return result;
    }

    // Both lists hold both servers, the first with the cookie of its one exchange.
    void expectListsSaved(int firstPort) {
        for (bool synchronized : {false, true}) {
            AGUserConfig *saved = savedList(synchronized);
            ASSERT_NE(saved, nullptr);
            EXPECT_EQ(AGUserConfigCount(saved), 2);
            AGServerConfig *s = serverOn(saved, firstPort);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(s->cookie), (size_t)s->cookieLength), "before cancel");
            AGUserConfigFree(saved);
        }
    }

    ModalLog modal_;
};

const char *const kLater = R"({"databases": [{"name": "Later", "creator": "CRVN", "type": "DATA",
  "records": [{"id": 1, "mod": 2, "text": "never"}]}]})";

TEST_P(SyncNetCancel, DuringAMessageBetweenExchanges) {
    MalServer &first = startServer(R"({"syncAgain": 2, "cookie": {"text": "before cancel"},
      "goodbye": {"status": 1, "errorCode": 1, "message": "Your account expires soon."},
      "databases": [{"name": "Early", "creator": "CRVN", "type": "DATA",
                     "records": [{"id": 1, "mod": 2, "text": "written before the cancel"}]}]})");
    MalServer &later = startServer(kLater);
    addServer("127.0.0.1", first.port(), "Asks again");
    addServer("127.0.0.1", later.port(), "Later");
    modal_.cancelOnMessage = true;

    EXPECT_EQ(openConduit(), HOTSYNC_CONDUIT_OK);
    EXPECT_TRUE(modal_.pressed);
    EXPECT_EQ(modal_.messages, 1);
    EXPECT_EQ(first.requests().size(), 1u) << "no second exchange after the cancel";
    EXPECT_TRUE(later.requests().empty());
    Database db;
    ASSERT_TRUE(database("Early", db));
    EXPECT_EQ(text(db.records.at(0).data), "written before the cancel");
    EXPECT_FALSE(database("Later", db));
    expectListsSaved(first.port());
}

TEST_P(SyncNetCancel, InsideADatabaseWhileTheServerStalls) {
    MalServer &first = startServer(R"({"cookie": {"text": "before cancel"},
      "databases": [{"name": "Partial", "creator": "CRVN", "type": "DATA", "open": false}],
      "commands": [{"cmd": "OPENDATABASE", "name": "Partial"},
                   {"cmd": "RECORD", "id": 1, "mod": 2, "text": "before the stall"},
                   {"cmd": "ITEM", "currentItem": 1, "totalItems": 2, "itemName": "written"},
                   {"cmd": "stall", "seconds": 30},
                   {"cmd": "RECORD", "id": 2, "mod": 2, "text": "after the stall"},
                   {"cmd": "CLOSEDATABASE"}]})");
    MalServer &later = startServer(kLater);
    addServer("127.0.0.1", first.port(), "Stalls");
    addServer("127.0.0.1", later.port(), "Later");

    // Cancel as soon as the item after the first record is shown.
    Clock::time_point pressedAt{};
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *item = qobject_cast<QLabel *>(progressWidget("1010"));
        if (pressedAt == Clock::time_point{} && item && item->text() == QLatin1String("written") && pressCancel())
            pressedAt = Clock::now();
    });
    poll.start();
    EXPECT_EQ(openConduit(), HOTSYNC_CONDUIT_OK);
    Clock::time_point returnedAt = Clock::now();
    poll.stop();

    ASSERT_NE(pressedAt, Clock::time_point{}) << "Cancel was never pressed";
    // The transport gives up on a stall after 5 s; the cancel must not wait for that.
    EXPECT_LT(std::chrono::duration<double>(returnedAt - pressedAt).count(), 4.0);
    EXPECT_EQ(modal_.messages, 0) << "a cancel is no failure";
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_TRUE(later.requests().empty());
    Database db;
    ASSERT_TRUE(database("Partial", db));
    ASSERT_EQ(db.records.size(), 1u);
    EXPECT_EQ(text(db.records[0].data), "before the stall");
    EXPECT_FALSE(database("Later", db));
    expectListsSaved(first.port());
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncNetCancel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "SingleThread" : "Threaded";
                         });

}  // namespace
