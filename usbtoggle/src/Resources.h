/*
** UsbToggle's resources: the numeric ids its windows, menus and commands
** carry (each widget and action has its id as object name) and the texts
** of its string table.
*/
#ifndef USBTOGGLE_RESOURCES_H
#define USBTOGGLE_RESOURCES_H

namespace usbtoggle {

// String table.
constexpr int kStringTitle = 103;      // main window title
constexpr int kStringClass = 109;      // main window class name
constexpr int kStringTooltip = 110;    // tray tooltip
constexpr int kStringHello = 106;      // text shown in the main window
constexpr const char *kTitle = "VLMMon";
constexpr const char *kClassName = "VLMMON";
constexpr const char *kTooltip = "KemoPDA USB Switcher";
constexpr const char *kHello = "Hello World!";
constexpr int kTooltipMax = 63;        // characters of the tooltip that are used

// Icon, menus, accelerators, dialog.
constexpr int kIconMain = 132;
constexpr int kMenuMain = 109;         // "&File" / "&Help" menu bar of the main window
constexpr int kMenuTray = 131;         // tray menu, popup "Context"
constexpr int kAcceleratorsMain = 109; // Alt+? and Alt+/ open the About box
constexpr int kDialogAbout = 103;
constexpr int kIdOk = 1;
constexpr int kIdStatic = -1;
constexpr const char *kAboutTitle = "About KemoPDA USB Switcher";
constexpr const char *kAboutText = "KemoPDA USB Switcher Ver.1.0";

// Commands.
constexpr int kCommandAbout = 104;
constexpr int kCommandExit = 105;
constexpr int kCommandSwitchingOn = 32771;   // offered by no menu: switching stays on
constexpr int kCommandSwitchingOff = 32772;

// Single-instance lock name.
constexpr const char *kInstanceName = "DIDUrore";

}  // namespace usbtoggle

#endif  // USBTOGGLE_RESOURCES_H
