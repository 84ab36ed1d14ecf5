/*
** Fuzz target: Netscape's client registry file, nsreg.dat.
**
** Each input is written as the file and opened writable, so the header
** repair, the top-level upgrade and the key creation run on it too; then
** the profile lookup's keys and values are read, and a few walks start at
** offsets taken from the input. Nothing may fault, hang or read outside
** what it was given, and a string read always ends with a zero.
*/
#include "proxy/NetscapeRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string homeDir;

static void removeHome() {
    unlink((homeDir + "/.netscape/nsreg.dat").c_str());
    rmdir((homeDir + "/.netscape").c_str());
    rmdir(homeDir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    homeDir = "/tmp/corvane-fuzz-nsreg-" + std::to_string(getpid());
    mkdir(homeDir.c_str(), 0700);
    mkdir((homeDir + "/.netscape").c_str(), 0700);
    setenv("HOME", homeDir.c_str(), 1);
    atexit(removeHome);
    return 0;
}

static uint32_t u32(const uint8_t *data, size_t size, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < size; ++i)
        v |= uint32_t(data[at + i]) << (8 * i);
    return v;
}

static void checkString(NetscapeRegistryHandle *h, uint32_t key, const char *name) {
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    int32_t err = GetNetscapeRegistryString(h, key, name, buffer, sizeof buffer);
    /* (Too small also reports a stored name too long to compare, before
    ** any entry is found; only a read value is checked.) */
    if (err == NSREG_OK && buffer[sizeof buffer - 1] != '\0')
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    std::string path = homeDir + "/.netscape/nsreg.dat";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    NetscapeRegistryHandle *h = nullptr;
    if (OpenNetscapeRegistry("fuzz", &h) != NSREG_OK)
        return 0;
    uint32_t netscape = 0, manager = 0, user = 0, key = 0;
    if (GetNetscapeRegistryKey(h, NSREG_ROOT_COMMON, "Netscape", &netscape) == NSREG_OK &&
        GetNetscapeRegistryKey(h, netscape, "ProfileManager", &manager) == NSREG_OK) {
        char name[260];
        if (GetNetscapeRegistryString(h, manager, "LastNetscapeUser", name, sizeof name) ==
                NSREG_OK &&
            GetNetscapeRegistryKey(h, NSREG_ROOT_USERS, name, &user) == NSREG_OK)
            checkString(h, user, "ProfileLocation");
    }
    for (uint32_t root :
         {uint32_t(NSREG_ROOT_KEY), uint32_t(NSREG_ROOT_VERSIONS), uint32_t(NSREG_ROOT_PRIVATE),
          u32(data, size, 12), u32(data, size, 16), u32(data, size, 20)})
        if (GetNetscapeRegistryKey(h, root, "/a/B/c", &key) == NSREG_OK ||
            root >= NSREG_FIRST_OFFSET)
            checkString(h, root >= NSREG_FIRST_OFFSET ? root : key, "a");
    if (CloseNetscapeRegistry(h) != NSREG_OK)
        __builtin_trap();
    return 0;
}
