/*
** The desktop's file association for CorvaneLink: a desktop entry that
** opens server descriptions (".crv") and subscriptions (".sub", ".subs")
** with CorvaneLink, and the shared-mime-info package that defines those two
** types. `cmake --install` puts both under the installation prefix; the
** set-up step puts them into the user's data directory when they are not
** installed system-wide, so a browser's "open" of a downloaded document
** reaches CorvaneLink either way.
*/
#ifndef CORVANE_DESKTOPFILES_H
#define CORVANE_DESKTOPFILES_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

#define CORVANE_DESKTOP_ENTRY_NAME "CorvaneLink.desktop"
#define CORVANE_MIME_PACKAGE_NAME "corvane.xml"
#define CORVANE_SERVER_MIME_TYPE "application/x-corvane-server"
#define CORVANE_SUBSCRIPTION_MIME_TYPE "application/x-corvane-subscription"

/* The desktop entry whose Exec line starts linkProgram (NULL or "": the
** name "CorvaneLink", found on PATH), quoted as desktop entries quote.
** A new string; release with free(). NULL when out of memory. */
AG_EXPORT char *CorvaneDesktopEntry(const char *linkProgram);

/* The shared-mime-info package (static text). */
AG_EXPORT const char *CorvaneMimePackage(void);

/* TRUE when both files are in one of the system data directories
** ($XDG_DATA_DIRS, default /usr/local/share:/usr/share). */
AG_EXPORT AGBool CorvaneDesktopFilesSystemWide(void);

/* Installs both files for the user unless they are installed system-wide:
** dataHome/applications/CorvaneLink.desktop and
** dataHome/mime/packages/corvane.xml (dataHome NULL: $XDG_DATA_HOME, else
** ~/.local/share), then refreshes the user's MIME and desktop databases
** with update-mime-database and update-desktop-database when they are
** installed. Returns 0 when installed, 1 when the system-wide files serve
** already (nothing written), -1 on failure with *error (when error is not
** NULL) set to a new message to release with free(). */
AG_EXPORT int32_t CorvaneInstallDesktopFiles(const char *linkProgram, const char *dataHome, char **error);

AG_END_DECLS

#endif /* CORVANE_DESKTOPFILES_H */
