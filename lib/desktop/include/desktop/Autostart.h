/*
** The desktop's autostart entry for UsbToggle: a .desktop file in
** $XDG_CONFIG_HOME/autostart (~/.config/autostart), so that the tray
** program starts with the user's session.
*/
#ifndef CORVANE_AUTOSTART_H
#define CORVANE_AUTOSTART_H

#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* The entry's path (malloc'd), NULL when no configuration directory is known. */
AG_EXPORT char *CorvaneAutostartPath(void);

/* The entry's text for program (an absolute path), malloc'd; the path is
** quoted as the desktop entry format requires. */
AG_EXPORT char *CorvaneAutostartEntry(const char *program);

/* Writes the entry for program, replacing an older one in one step.
** Returns 0, or -1 with a malloc'd message in *error (when not NULL). */
AG_EXPORT int32_t CorvaneAutostartInstall(const char *program, char **error);

AG_END_DECLS

#endif /* CORVANE_AUTOSTART_H */
