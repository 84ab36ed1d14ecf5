/*
** Shared fixture of the browser proxy tests: HOME, the registry store and
** the configuration directory point into a fresh temporary directory, the
** proxy environment variables are cleared, GNOME is not consulted unless a
** test installs a fake gsettings, and a private bin folder comes first on
** PATH with xdg-settings and xdg-mime stubs that know no default browser
** until a test names one. Helpers write files, registry values and a
** hand-laid nsreg.dat.
*/
#ifndef CORVANE_PROXY_FIXTURE_H
#define CORVANE_PROXY_FIXTURE_H

#include "registry/Registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-proxy-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        mkdir(home_.c_str(), 0700);
        setenv("HOME", home_.c_str(), 1);
        setenv("CORVANE_REGISTRY", (dir_ + "/config/registry.db").c_str(), 1);
        setenv("CORVANE_CONFIG_DIR", (dir_ + "/config").c_str(), 1);
        setenv("CORVANE_GSETTINGS", "", 1);
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP",
                                 "XDG_CONFIG_HOME"})
            unsetenv(name);
        bin_ = dir_ + "/bin";
        mkdir(bin_.c_str(), 0700);
        const char *path = getenv("PATH");
        oldPath_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
        setDesktopBrowser("", "");
    }
    /* The default browser the desktop names: xdg-settings answers
    ** settingsAnswer, xdg-mime mimeAnswer; an empty answer fails. */
    void setDesktopBrowser(const std::string &settingsAnswer, const std::string &mimeAnswer) {
        auto stub = [this](const char *name, const std::string &args, const std::string &answer) {
            std::string script = bin_ + "/" + name;
            writeFile(script, "#!/bin/sh\n"
                              "[ \"$*\" = '" + args + "' ] || exit 2\n" +
                                  (answer.empty() ? "exit 1\n" : "echo '" + answer + "'\n"));
            chmod(script.c_str(), 0755);
        };
        stub("xdg-settings", "get default-web-browser", settingsAnswer);
        stub("xdg-mime", "query default x-scheme-handler/http", mimeAnswer);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        std::string cmd = "chattr -R -i '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    static void mkdirs(const std::string &path) {
        std::string cmd = "mkdir -p '" + path + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void writeFile(const std::string &path, const std::string &content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string readFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    static void putText(RegistryHive hive, const char *path, const char *name, const char *text) {
        RegistryKey *k = nullptr;
        ASSERT_EQ(RegistryCreateKey(hive, path, &k, nullptr), REG_OK);
        EXPECT_EQ(RegistryWriteText(k, name, text), REG_OK);
        RegistryCloseKey(k);
    }
    static void setDefaultBrowser(const char *application) {
        putText(HKEY_CLASSES_ROOT, "http\\shell\\open\\ddeexec\\Application", "", application);
    }

    /* A fake gsettings: a shell script answering "get <schema> <key>" from
    ** the lines "<schema> <key> <value>" of answers; anything else fails.
    ** Each call's arguments are appended to calls.log. */
    void installGsettings(const std::string &answers) {
        writeFile(dir_ + "/answers", answers);
        std::string script = dir_ + "/gsettings";
        writeFile(script,
                  "#!/bin/sh\n"
                  "printf '%s|' \"$@\" >> '" + dir_ + "/calls.log'; echo >> '" + dir_ + "/calls.log'\n"
                  "[ \"$1\" = get ] || exit 1\n"
                  "while read -r schema key value; do\n"
                  "  if [ \"$schema\" = \"$2\" ] && [ \"$key\" = \"$3\" ]; then\n"
                  "    [ \"$value\" = HANG ] && exec sleep 30\n"
                  "    printf '%s\\n' \"$value\"; exit 0\n"
                  "  fi\n"
                  "done < '" + dir_ + "/answers'\n"
                  "echo 'No such key' >&2; exit 1\n");
        chmod(script.c_str(), 0755);
        setenv("CORVANE_GSETTINGS", script.c_str(), 1);
    }

    std::string dir_;
    std::string home_;
    std::string bin_;
    std::string oldPath_;
};

/* Byte image of a file laid out by hand: values are put at given offsets,
** little-endian, and the image grows with zeros as needed. */
struct ByteImage {
    std::string bytes;
    void at(uint32_t offset, const std::string &data) {
        if (bytes.size() < offset + data.size())
            bytes.resize(offset + data.size(), '\0');
        bytes.replace(offset, data.size(), data);
    }
    static std::string u32(uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    }
    static std::string u16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
    /* nsreg.dat header. */
    void header(uint16_t major, uint16_t minor, uint32_t available, uint32_t root,
                uint32_t magic = 0x76644441) {
        at(0, u32(magic) + u16(major) + u16(minor) + u32(available) + u32(root));
    }
    /* A name with its zero. */
    void name(uint32_t offset, const std::string &text) { at(offset, text + std::string(1, '\0')); }
    /* A 32-byte node descriptor, fields in file order. */
    void node(uint32_t location, uint32_t nameOffset, uint16_t nameLength, uint16_t type, uint32_t next,
              uint32_t childOrSize, uint32_t value, uint32_t valueLength, uint32_t parent) {
        at(location, u32(location) + u32(nameOffset) + u16(nameLength) + u16(type) + u32(next) +
                         u32(childOrSize) + u32(value) + u32(valueLength) + u32(parent));
    }
    uint32_t u32At(uint32_t offset) const {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + offset;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

#endif /* CORVANE_PROXY_FIXTURE_H */
