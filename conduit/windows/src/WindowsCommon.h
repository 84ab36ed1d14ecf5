/*
** Shared plumbing of the conduit's windows: the application object, the
** window clock, the terminal mirror, the modal hook, link opening and the
** artwork. Internal to the windows library.
*/
#ifndef CORVANE_CONDUIT_WINDOWSCOMMON_H
#define CORVANE_CONDUIT_WINDOWSCOMMON_H

#include <QPixmap>
#include <QString>

class QWidget;

namespace corvane::windows {

// Texts of the library's string table used by the windows.
inline constexpr const char *kProductName = "CorvaneLink";  // string 6
#define CORVANE_COUNT_FORMAT "%d of %d"                      // string 3

// True when a QApplication exists (one is made when none does) and the
// caller is on its thread, so widgets may be used.
bool ensureApplication();

// Real milliseconds for a span of window time (see SyncWindowsSetTimeScale).
int realMs(int windowMs);

// The terminal mirror.
bool mirrorEnabled();
void mirrorLine(const QString &line);  // prefixes "CorvaneLink: "

// Whether a user can see and answer the windows (not offscreen/minimal).
bool haveDisplay();
// True when nobody can see a countdown (offscreen, no modal hook, no clock
// chosen by a caller or CORVANE_WINDOWS_TIME_SCALE): timed messages close
// at once instead of holding the HotSync for their full time.
bool countdownUnseen();
bool modalHookInstalled();
// Arranges for the modal hook to see dialog once its modal loop runs.
void scheduleModalHook(QWidget *dialog, int dialogId);

// Opens an http:// or https:// link with the desktop's URL opener.
bool openWebLink(const QString &link);

// An image of the embedded artwork (":/corvane/art/<name>.png").
QPixmap artwork(const char *name);

// Dialog units in pixels. As with classic dialog templates, a horizontal
// unit is a quarter of the dialog font's average character width and a
// vertical unit an eighth of its height, so layouts follow the font.
int dluX(int units);
int dluY(int units);

}  // namespace corvane::windows

#endif
