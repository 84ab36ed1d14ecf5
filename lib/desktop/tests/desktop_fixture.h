/*
** Shared fixture of the desktop layer's tests: every location (registry
** store, configuration, data and Palm desktop directories) points into a
** fresh temporary directory, with helpers to put registry values.
*/
#ifndef CORVANE_DESKTOP_FIXTURE_H
#define CORVANE_DESKTOP_FIXTURE_H

#include "registry/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

/* Each test gets its own directory: SetUp makes it and points four environment variables into it,
   and TearDown deletes it whole. The registry helpers work under HKEY_CURRENT_USER and close their
   key before returning, except key, whose caller must close what it gets. A derived fixture has to
   call this SetUp before it uses dir_, which is empty until then. SetUp makes no subdirectories,
   so tests call makeDir before writing files into one. */
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        /* mkdtemp replaces the X characters in place, so this has to be a writable array and not a
           pointer to a literal. */
        char tmpl[] = "/tmp/corvane-desktop-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        /* The last argument overwrites the value of the test before, which TearDown leaves set. */
        setenv("CORVANE_REGISTRY", (dir_ + "/config/registry.db").c_str(), 1);
        setenv("CORVANE_CONFIG_DIR", (dir_ + "/config").c_str(), 1);
        setenv("CORVANE_DATA_DIR", (dir_ + "/data").c_str(), 1);
        setenv("CORVANE_PALM_DIR", (dir_ + "/data/palm").c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    /* Creates the key when it is missing. The check is an EXPECT because an ASSERT cannot be used
       in a function that returns a value. */
    static RegistryKey *key(const char *path) {
        RegistryKey *k = nullptr;
        EXPECT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, path, &k, nullptr), REG_OK);
        return k;
    }
    static void putText(const char *path, const char *name, const char *text) {
        RegistryKey *k = key(path);
        EXPECT_EQ(RegistryWriteText(k, name, text), REG_OK);
        RegistryCloseKey(k);
    }
    static void putBytes(const char *path, const char *name, int32_t type, const void *data, int32_t size) {
        RegistryKey *k = key(path);
        EXPECT_EQ(RegistrySetValue(k, name, type, (const uint8_t *)data, size), REG_OK);
        RegistryCloseKey(k);
    }
    static void putDword(const char *path, const char *name, uint32_t v) {
        RegistryKey *k = key(path);
        EXPECT_EQ(RegistryWriteDword(k, name, v), REG_OK);
        RegistryCloseKey(k);
    }
    /* The stored bytes of a value; "<missing>" when absent. */
    static std::string getBytes(const char *path, const char *name) {
        RegistryKey *k = nullptr;
        if (RegistryOpenKey(HKEY_CURRENT_USER, path, REG_ACCESS_READ, &k) != REG_OK) return "<missing>";
        /* The first query, without a buffer, asks for the size, and the second fills a string of
           that size. The terminator of a stored text is part of the result, so "Smith" comes back
           as 6 bytes. */
        int32_t size = 0;
        std::string out = "<missing>";
        if (RegistryQueryValue(k, name, nullptr, nullptr, &size) == REG_OK) {
            out.assign((size_t)size, '\0');
            RegistryQueryValue(k, name, nullptr, (uint8_t *)out.data(), &size);
        }
        RegistryCloseKey(k);
        return out;
    }
    static bool keyExists(const char *path) {
        RegistryKey *k = nullptr;
        bool ok = RegistryOpenKey(HKEY_CURRENT_USER, path, REG_ACCESS_READ, &k) == REG_OK;
        RegistryCloseKey(k);
        return ok;
    }
    static void writeFile(const std::string &path, const std::string &content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    /* A missing file and an empty one both give "". A test that has to tell them apart also calls
       access. */
    static std::string readFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool isDir(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    /* Makes missing parents too and accepts a directory that already exists. */
    void makeDir(const std::string &p) {
        std::string cmd = "mkdir -p '" + p + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string dir_;
};

#endif
