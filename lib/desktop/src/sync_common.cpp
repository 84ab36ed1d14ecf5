/*
** Installation settings: the ten string constants, the integer constant,
** per-server-type settings with the "Default" fallback, and small helpers.
*/
#include "desktop/AGSyncCommon.h"

#include "desktop/AGPath.h"
#include "desktop/AGVazuraRode.h"
#include "desktop_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

using desktop::KeyGuard;

namespace {

// Looks up installation settings by index and returns copies that the caller frees. The order of
// this table is a contract: CorvaneSetupInstall writes its values through the same indexes, so
// moving an entry would mix up stored settings. Each getter opens its key for the one call and
// closes it on return. Settings of a server type come from its own key or else from the default
// one, and two helpers check frame patterns and format a host with its port.
const char *const kStringConstants[AG_STRING_CONSTANT_COUNT] = {
    "RAPI Server DLL Name",
    "RAPI Server Name",
    "Location Configuration",
    "Mobile Link Location",
    "Preferences Filename",
    "Synchronized Preferences Filename",
    "MAL Subdirectory Name",
    "Extension DLL Path",
    "Extension DLL Name",
    "Help URL",
};

// The index check in AGSyncCommonGetStringForServerType is written for these two entries and must
// grow with them.
const char *const kServerTypeStrings[] = {"Progress Bitmap Filename", "Display Icon"};
const char *const kServerTypeIntegers[] = {"Number of Progress Bitmap Frames"};

/* Text value with the "stored size 0 gives nothing" rule. */
char *readNonEmptyText(RegistryKey *key, const char *name) {
    int32_t size = 0;
    char *text = desktop::readText(key, name, &size);
    // A stored size of 0 is dropped here, but a value holding just its terminator has size 1 and
    // comes back as an empty string; AGSyncCommonGetHome handles that case itself.
    if (text && size == 0) {
        free(text);
        return nullptr;
    }
    return text;
}

wchar_t *widen(const char *text) {
    size_t n = strlen(text);
    // Each wide character uses up at least one byte of the text, so n + 1 elements are enough.
    wchar_t *w = (wchar_t *)calloc(n + 1, sizeof(wchar_t));
    if (!w) return nullptr;
    size_t got = mbstowcs(w, text, n + 1);
    // A failed conversion may have filled part of w, so the loop rewrites it from the start. The
    // cast through unsigned char keeps byte 0xE9 at 233 instead of a negative number.
    if (got == (size_t)-1) {
        // Not valid in the current locale: take the bytes as they are, as
        // the ANSI code page would.
        for (size_t i = 0; i <= n; ++i) w[i] = (wchar_t)(unsigned char)text[i];
    }
    w[n] = L'\0';
    return w;
}

/* Opens the key of a server type, else the "Default" one. */
RegistryKey *openServerTypeKey(const char *serverType) {
    const char *type = serverType ? serverType : AG_DEFAULT_SERVER_TYPE_KEY;
    std::string path = std::string(AG_PRODUCT_KEY) + "\\Servers\\" + type;
    // A path that would not fit the 260-byte buffer counts as no key of its own.
    RegistryKey *key = path.size() < AG_MAX_PATH ? desktop::openKey(path.c_str(), false) : nullptr;
    // The fallback works for the whole key and not for single values: a server type whose key
    // exists but lacks a value does not get the default one.
    if (!key) {
        path = std::string(AG_PRODUCT_KEY) + "\\Servers\\" + AG_DEFAULT_SERVER_TYPE_KEY;
        key = desktop::openKey(path.c_str(), false);
    }
    return key;
}

}  // namespace

extern "C" {

const char *AGSyncCommonStringConstantName(int32_t index) {
    return (index >= 0 && index < AG_STRING_CONSTANT_COUNT) ? kStringConstants[index] : nullptr;
}

// Null means that no plug-in is configured. The caller frees the text.
char *GetSecurityDllName(void) {
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    return desktop::readText(key.key, AG_SECURITY_DLL_VALUE);
}

char *AGSyncCommonGetHome(void) {
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    char *home = readNonEmptyText(key.key, AG_HOME_VALUE);
    if (home && home[0] == '\0') {
        // A value holding only its terminator names no directory.
        free(home);
        home = nullptr;
    }
    return home;
}

// The result is a char string or, with wide set, a wchar_t string, so the caller must cast it to
// match. Null covers a bad index, a missing value and a failed allocation.
void *AGSyncCommonGetStringConstant(int32_t index, AGBool wide) {
    const char *name = AGSyncCommonStringConstantName(index);
    if (!name) return nullptr;
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    char *text = readNonEmptyText(key.key, name);
    if (!text || !wide) return text;
    wchar_t *w = widen(text);
    free(text);
    return w;
}

int32_t AGSyncCommonGetIntegerConstant(int32_t index) {
    if (index != 0) return 0;
    KeyGuard key{desktop::openKey(AG_PRODUCT_KEY, false)};
    uint32_t v = 0;
    desktop::readDword(key.key, "", &v);
    return (int32_t)v;
}

char *AGSyncCommonGetStringForServerType(const char *serverType, int32_t index) {
    if (index < 0 || index > 1) return nullptr;
    // If even the default key is missing, the guard holds null and the read below gives null.
    KeyGuard key{openServerTypeKey(serverType)};
    return readNonEmptyText(key.key, kServerTypeStrings[index]);
}

int32_t AGSyncCommonGetIntegerForServerType(const char *serverType, int32_t index) {
    if (index != 0) return 0;
    KeyGuard key{openServerTypeKey(serverType)};
    // A missing value leaves this 0, the same answer as for a bad index.
    uint32_t v = 0;
    desktop::readDword(key.key, kServerTypeIntegers[index], &v);
    return (int32_t)v;
}

// Accepts a pattern with exactly one integer conversion: "f%03d.bmp" and "%d%%" pass, while "%s",
// "%d%d" and a plain "f.bmp" do not.
AGBool AGSyncCommonIsFramePattern(const char *pattern) {
    if (!pattern) return FALSE;
    int conversions = 0;
    for (const char *p = pattern; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        // "%%" prints a percent sign and takes no argument, so it is not counted.
        if (*p == '%') continue;
        while (*p && strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        // The end of the string is tested first because strchr also finds the terminator and would
        // accept a trailing "%". Length modifiers as in "%ld" are refused too, so the one argument
        // is a plain int.
        if (!*p || !strchr("diouxX", *p)) return FALSE;
        ++conversions;
    }
    return conversions == 1 ? TRUE : FALSE;
}

char *AGSyncCommonMakeUniqueServerString(const char *hostName, int32_t port) {
    if (!hostName) hostName = "";
    // The 8 extra bytes hold the colon, up to six characters of a 16-bit number such as -32768,
    // and the terminator. Printing a wider number would need more room.
    size_t n = strlen(hostName) + 8;
    char *s = (char *)malloc(n);
    if (s) snprintf(s, n, "%s:%d", hostName, (int)(int16_t)port);
    return s;
}

}  // extern "C"
