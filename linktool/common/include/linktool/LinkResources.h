/*
** CorvaneLink's artwork, embedded from linktool/common/art:
**   :/linktool/program-<size>.png   program icon, size 16 24 32 48 64 128 256
**   :/linktool/busy-<n>.png         busy-window icon in four turns, n 0..3 (32 px)
**   :/linktool/wizard.png           picture on the left of the wizard pages
**   :/linktool/dialog.png           decoration of the main dialog
** each with an @2x variant that Qt picks on high-density screens.
*/
#ifndef CORVANE_LINKTOOL_LINKRESOURCES_H
#define CORVANE_LINKTOOL_LINKRESOURCES_H

#include <QIcon>

// Registers the embedded artwork (resources of a static library must be
// registered by the program, and by each test, before use). Safe to call
// more than once.
void LinkInitResources();

// The program icon in all its sizes.
QIcon LinkProgramIcon();

#endif /* CORVANE_LINKTOOL_LINKRESOURCES_H */
