/*
** Cancel during a HotSync: the conduit runs in this process (as `hotsync`
** runs it in its child) on a real handheld session, the reference server
** stalls its reply, and the progress window's Cancel button is clicked
** while the exchange waits. The exchange stops at its next step, the later
** server is left untouched, the run still succeeds and the server lists
** are saved.
*/
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <ctime>

#include "desktop/AGConfigFiles.h"
#include "desktop/AGDesktopInfoPalm.h"
#include "e2e_support.h"
#include "handheld/Handheld.h"
#include "hotsync/Conduit.h"
#include "hotsync/HotSyncHost.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"
#include "registry/Registry.h"

namespace {

using namespace e2e;

void addServer(const std::string &path, const char *host, int port, const char *name) {
    AGServerConfig *s = AGServerConfigNew();
    s->hostname = strdup(host);
    s->port = (int16_t)port;
    s->friendlyName = strdup(name);
    AddServerToFile(s, path.c_str());
}

// Clicks Cancel (button 2) of the progress window (dialog 102).
bool clickCancel() {
    for (QWidget *w : QApplication::allWidgets()) {
        auto *button = qobject_cast<QPushButton *>(w);
        if (button && button->objectName() == QLatin1String("2") && button->window() &&
            button->window()->objectName() == QLatin1String("102")) {
            button->click();
            return true;
        }
    }
    return false;
}

TEST(ConduitCancel, StopsAtTheNextStepAndLeavesLaterServersUntouched) {
    char pattern[] = "/tmp/corvane-conduit-cancel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    usePrivateDesktop(root);
    Result r = run({SETUP_PROGRAM, "--quiet"});
    ASSERT_EQ(r.code, 0) << r.output;
    r = run({HOTSYNC_PROGRAM, "users", "add", kUser});
    ASSERT_EQ(r.code, 0) << r.output;

    MalServer slow, later;
    ASSERT_TRUE(slow.start(root + "/slow", R"({"stallBeforeReply": 8})", kServerPorts));
    ASSERT_TRUE(later.start(root + "/later", R"({"databases": [{"name": "Later", "creator": "CRVN",
      "type": "DATA", "records": [{"id": 1, "mod": 2, "text": "never"}]}]})", kServerPorts));

    AGDesktopInfoPalm *info = AGDesktopInfoPalmNew();
    char *mal = AGDesktopInfoPalmGetMALDirectory(info, kUser);
    AGDesktopInfoPalmFree(info);
    ASSERT_NE(mal, nullptr);
    std::string desktopList = std::string(mal) + "/servers.dat";
    std::string syncedList = std::string(mal) + "/servers-synced.dat";
    free(mal);
    addServer(desktopList, "127.0.0.1", slow.port(), "Slow");
    addServer(desktopList, "127.0.0.1", later.port(), "Later");

    int argc = 1;
    char name[] = "cancel_test";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);

    std::string handheld = root + "/data/handhelds/" + kUser;
    HotSyncHostSetup setup{handheld.c_str(), nullptr, nullptr};
    char error[256] = "";
    ASSERT_EQ(HotSyncHostBegin(&setup, error, sizeof error), HOTSYNC_OK) << error;

    bool clicked = false;
    QTimer::singleShot(1000, [&] { clicked = clickCancel(); });
    HotSyncProperties properties;
    std::memset(&properties, 0, sizeof properties);
    properties.action = HOTSYNC_ACTION_SYNCHRONIZE;
    std::strcpy(properties.userName, kUser);
    properties.size = sizeof properties;
    time_t before = time(nullptr);
    EXPECT_EQ(OpenConduit(nullptr, &properties), HOTSYNC_CONDUIT_OK);
    HotSyncHostEnd(nullptr);

    EXPECT_TRUE(clicked);
    EXPECT_EQ(slow.requests().size(), 1u);
    EXPECT_EQ(later.requests().size(), 0u);
    std::string ignored;
    EXPECT_TRUE(corvane::handheld::findDatabaseFile(handheld, "Later", ignored).empty());
    for (const std::string &path : {desktopList, syncedList}) {
        AGUserConfig *saved = AGReadUserConfigFromDisk(path.c_str());
        ASSERT_NE(saved, nullptr) << path;
        EXPECT_EQ(AGUserConfigCount(saved), 2) << path;
        AGUserConfigFree(saved);
    }
    // A cancelled run still succeeded: LastSync is written.
    RegistryKey *key = nullptr;
    uint32_t lastSync = 0;
    ASSERT_EQ(RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &key), REG_OK);
    EXPECT_EQ(RegistryReadDword(key, "LastSync", &lastSync), REG_OK);
    RegistryCloseKey(key);
    EXPECT_GE((time_t)lastSync, before);

    slow.stop();
    later.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
