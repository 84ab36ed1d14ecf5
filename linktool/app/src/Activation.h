// Bringing the running instance's window to the front for a second start.
#ifndef CORVANE_LINKTOOL_ACTIVATION_H
#define CORVANE_LINKTOOL_ACTIVATION_H

#include <QByteArray>
#include <QWidget>

// Restores window when minimised, raises and activates it. token is the
// activation token the desktop gave the start that asked for it: on
// Wayland an xdg-activation token, on X11 a startup id whose "_TIME"
// stamp lets the window manager's focus-stealing rules allow the raise.
void RaiseWindowWithToken(QWidget *window, const QByteArray &token);

#endif /* CORVANE_LINKTOOL_ACTIVATION_H */
