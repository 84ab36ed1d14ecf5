/*
** Fuzz target: the "users.dat" scan of the desktop layer and the Palm
** desktop stand-in's strict reader of the same file. Both take whatever
** bytes lie in the Palm desktop directory.
*/
#include "desktop/AGDesktopInfoPalm.h"
#include "palmdesktop/PalmDesktop.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    AGArray *list = AGDesktopInfoPalmScanUsers(data, (int64_t)size);
    for (int32_t i = 0; i < AGArrayCount(list); ++i) {
        auto *u = (AGDesktopInfoPalmUser *)AGArrayElementAt(list, i);
        size_t n = strlen(u->name), d = strlen(u->directory);
        if (n < 1 || n > 127 || d < 1 || d > 127) abort();
    }
    AGArrayFree(list);

    if (size <= INT32_MAX) {
        PalmDesktopUser *users = nullptr;
        int32_t count = 0;
        if (PalmDesktopDecodeUsers(data, (int32_t)size, &users, &count) == PALM_OK) {
            // What decodes must encode back to the same bytes.
            uint8_t *again = nullptr;
            int32_t length = 0;
            if (PalmDesktopEncodeUsers(users, count, &again, &length) != PALM_OK) abort();
            if (size > 0 && ((size_t)length != size || memcmp(again, data, size) != 0)) abort();
            free(again);
        }
        PalmDesktopFreeUsers(users, count);
    }
    return 0;
}
