/*
** UsbToggle's windows: the main window (hidden; title "VLMMon", its menu
** bar 109 and accelerators 109), the tray icon with its menu 131, and the
** About box 103. Commands arrive as in the window procedure of old: 104
** About, 105 Exit, 32771 and 32772 switching on and off. Every Exit is
** greyed while the switcher holds the HotSync host's port.
**
** The tray menu's first line, the tooltip's second line and the icon show
** the state: the cradle's port while switched.
**
** Object names: menu bar "109", tray menu "131", its state line "status", actions "104" and "105",
** About box "103" with its OK button "1", its icon "132" and its text "-1".
*/
#ifndef USBTOGGLE_TRAYWINDOW_H
#define USBTOGGLE_TRAYWINDOW_H

#include <QMainWindow>

class QAction;
class QDialog;
class QMenu;
class QSystemTrayIcon;

namespace usbtoggle {

class PortSwitcher;

class TrayWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit TrayWindow(PortSwitcher &switcher, QWidget *parent = nullptr);
    ~TrayWindow() override;

    // Puts the icon in the tray.
    void showInTray();
    QSystemTrayIcon *trayIcon() const { return tray_; }
    QMenu *trayMenu() const { return trayMenu_; }
    // The state line of the menu and tooltip.
    QString statusText() const;
    // The About box while it is open.
    QDialog *aboutBox() const { return about_; }

public slots:
    void command(int id);

signals:
    // Exit was chosen: the tray icon is gone, the program should end.
    void exitRequested();

private:
    void trayActivated(int reason);
    void switchedChanged(bool switched);
    void showAbout();
    QAction *addCommand(QMenu *menu, const char *text, int id);

    PortSwitcher &switcher_;
    QSystemTrayIcon *tray_ = nullptr;
    QMenu *trayMenu_ = nullptr;
    QDialog *about_ = nullptr;
    QList<QAction *> exitActions_;
    QAction *status_ = nullptr;
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_TRAYWINDOW_H
