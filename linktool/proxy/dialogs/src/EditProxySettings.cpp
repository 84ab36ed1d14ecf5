/*
** Configure Proxy: reads the location record from its file, runs the
** front end the use-wizards preference chooses (each one can hand over to
** the other), and saves the record when the front end ends with OK,
** unless the program is closing.
*/
#include <cstdlib>

#include "desktop/AGConfigFiles.h"
#include "desktop/AGSyncCommon.h"
#include "desktop/AGVazuraRode.h"
#include "linktool/LinkState.h"
#include "proxydialogs/ProxyDialogs.h"

int EditProxySettings(QWidget *parent) {
    char *path = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
    AGLocationConfig *config = path && *path ? AGReadLocationConfigFromDisk(path) : nullptr;
    if (!config) config = AGLocationConfigNew();
    int result = 0;
    if (config) {
        for (;;) {
            result = AGVazuraRodeGetUseWizards() ? RunProxyWizard(parent, config)
                                                 : ShowProxySettingsDialog(parent, config);
            if (result != -1) break;
            AGVazuraRodeSetUseWizards(AGVazuraRodeGetUseWizards() ? 0 : 1);
        }
        if (result == 1 && !closingFlag && path && *path) AGWriteLocationConfigToDisk(path, config);
        AGLocationConfigFree(config);
    }
    free(path);
    return result;
}
