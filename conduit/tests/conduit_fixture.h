/*
** Shared fixture of the conduit's tests: a private temporary directory that
** every location variable points into, an empty handheld with its device
** description, and a host session on it in this process (so the conduit's
** sync-interface and log calls reach the handheld store), with the log
** entries collected.
*/
#ifndef CORVANE_CONDUIT_TESTS_FIXTURE_H
#define CORVANE_CONDUIT_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "handheld/Handheld.h"
#include "hotsync/HotSyncHost.h"
#include "hotsync/HotSyncLog.h"
#include "registry/Registry.h"

class ConduitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-conduit-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("CORVANE_CONFIG_DIR", (root_ + "/config").c_str(), 1);
        setenv("CORVANE_REGISTRY", (root_ + "/config/registry.db").c_str(), 1);
        setenv("CORVANE_KEY_FILE", (root_ + "/config/protect.key").c_str(), 1);
        setenv("CORVANE_DATA_DIR", (root_ + "/data").c_str(), 1);
        setenv("CORVANE_PALM_DIR", (root_ + "/data/palm").c_str(), 1);
        setenv("CORVANE_HANDHELD_DIR", (root_ + "/data/handhelds").c_str(), 1);
        setenv("CORVANE_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        std::filesystem::create_directories(root_ + "/config");
        // Qt's runtime directory in the test's own directory, not a
        // shared /tmp/runtime-USER left behind.
        std::filesystem::create_directories(root_ + "/xdg");
        std::filesystem::permissions(root_ + "/xdg", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (root_ + "/xdg").c_str(), 1);
        handheld_ = root_ + "/data/handhelds/test";
        std::filesystem::create_directories(handheld_);
        corvane::handheld::DeviceDescription device;
        device.user = "Test User";
        std::string error;
        ASSERT_TRUE(corvane::handheld::writeDeviceDescription(handheld_, device, error)) << error;
        HotSyncHostSetup setup{handheld_.c_str(), &ConduitFixture::sink, this};
        char message[256] = "";
        ASSERT_EQ(HotSyncHostBegin(&setup, message, sizeof message), HOTSYNC_OK) << message;
        inSession_ = true;
    }

    void TearDown() override {
        endSession();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void endSession() {
        if (!inSession_) return;
        HotSyncHostEnd(nullptr);
        inSession_ = false;
    }

    static void sink(void *context, const char *text, int32_t activity) {
        static_cast<ConduitFixture *>(context)->log_.emplace_back(activity, text ? text : "");
    }

    // Creates HKCU\Software\Corvane and stores a 32-bit value in it.
    static void writeDword(const char *name, uint32_t value) {
        RegistryKey *key = nullptr;
        ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Software\\Corvane", &key, nullptr), REG_OK);
        ASSERT_EQ(RegistryWriteDword(key, name, value), REG_OK);
        RegistryCloseKey(key);
    }

    static bool readDword(const char *name, uint32_t &value) {
        RegistryKey *key = nullptr;
        if (RegistryOpenKey(HKEY_CURRENT_USER, "Software\\Corvane", REG_ACCESS_READ, &key) != REG_OK)
            return false;
        bool ok = RegistryReadDword(key, name, &value) == REG_OK;
        RegistryCloseKey(key);
        return ok;
    }

    // The database file as it is on the handheld now.
    bool loadDatabase(const std::string &name, corvane::handheld::Database &db) {
        std::string error;
        std::string path = corvane::handheld::findDatabaseFile(handheld_, name, error);
        if (path.empty()) return false;
        return corvane::handheld::readDatabaseFile(path, db, error);
    }

    std::string root_;
    std::string handheld_;
    bool inSession_ = false;
    std::vector<std::pair<int32_t, std::string>> log_;
};

#endif  // CORVANE_CONDUIT_TESTS_FIXTURE_H
