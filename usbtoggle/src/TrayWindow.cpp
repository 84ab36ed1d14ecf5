/*
** TrayWindow: menus, tray icon, About box and the commands behind them.
*/
#include "TrayWindow.h"

#include "PortSwitcher.h"
#include "Resources.h"

#include <QAction>
#include <QCursor>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "usbtoggle_icon.xpm"

namespace usbtoggle {

namespace {

QString id(int number) { return QString::number(number); }

QIcon appIcon() { return QIcon(QPixmap(usbtoggle_icon_xpm)); }

}  // namespace

TrayWindow::TrayWindow(PortSwitcher &switcher, QWidget *parent) : QMainWindow(parent), switcher_(switcher) {
    setObjectName(QLatin1String(kClassName));
    setWindowTitle(QLatin1String(kTitle));
    setWindowIcon(appIcon());

    QMenuBar *bar = menuBar();
    bar->setObjectName(id(kMenuMain));
    QMenu *file = bar->addMenu(QStringLiteral("&File"));
    addCommand(file, "E&xit", kCommandExit);
    QMenu *help = bar->addMenu(QStringLiteral("&Help"));
    addCommand(help, "&About ...", kCommandAbout);

    for (const char *keys : {"Alt+?", "Alt+/"}) {
        auto *shortcut = new QShortcut(QKeySequence(QLatin1String(keys)), this);
        connect(shortcut, &QShortcut::activated, this, [this] { command(kCommandAbout); });
    }

    auto *hello = new QLabel(QLatin1String(kHello), this);
    hello->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setCentralWidget(hello);

    trayMenu_ = new QMenu(QStringLiteral("Context"), this);
    trayMenu_->setObjectName(id(kMenuTray));
    addCommand(trayMenu_, "&About...", kCommandAbout);
    addCommand(trayMenu_, "E&xit", kCommandExit);

    tray_ = new QSystemTrayIcon(appIcon(), this);
    tray_->setToolTip(QString::fromLatin1(kTooltip).left(kTooltipMax));
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) { trayActivated(r); });

    connect(&switcher_, &PortSwitcher::switchedChanged, this, &TrayWindow::switchedChanged);
    switchedChanged(switcher_.switched());
}

TrayWindow::~TrayWindow() = default;

QAction *TrayWindow::addCommand(QMenu *menu, const char *text, int number) {
    QAction *action = menu->addAction(QString::fromLatin1(text));
    action->setObjectName(id(number));
    connect(action, &QAction::triggered, this, [this, number] { command(number); });
    if (number == kCommandExit) exitActions_.append(action);
    return action;
}

void TrayWindow::showInTray() { tray_->show(); }

// The right button gets the menu from the tray itself; the left one pops it
// up here, its bottom at the cursor.
void TrayWindow::trayActivated(int reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    activateWindow();
    QPoint at = QCursor::pos();
    trayMenu_->popup(at - QPoint(0, trayMenu_->sizeHint().height()));
}

void TrayWindow::switchedChanged(bool switched) {
    for (QAction *exit : exitActions_) exit->setEnabled(!switched);
}

void TrayWindow::command(int number) {
    switch (number) {
    case kCommandAbout:
        showAbout();
        break;
    case kCommandExit:
        if (switcher_.switched()) break;  // greyed: the host's port must be put back first
        tray_->hide();
        close();
        emit exitRequested();
        break;
    case kCommandSwitchingOn:
        switcher_.setSwitchingEnabled(true);
        break;
    case kCommandSwitchingOff:
        switcher_.setSwitchingEnabled(false);
        break;
    default:
        break;
    }
}

void TrayWindow::showAbout() {
    if (about_ != nullptr) {
        about_->activateWindow();
        return;
    }
    QDialog box(this);
    box.setObjectName(id(kDialogAbout));
    box.setWindowTitle(QLatin1String(kAboutTitle));
    auto *icon = new QLabel(&box);
    icon->setObjectName(id(kIconMain));
    icon->setPixmap(appIcon().pixmap(32, 32));
    auto *text = new QLabel(QLatin1String(kAboutText), &box);
    text->setObjectName(id(kIdStatic));
    auto *ok = new QPushButton(QStringLiteral("OK"), &box);
    ok->setObjectName(id(kIdOk));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, &box, &QDialog::accept);

    auto *row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    auto *layout = new QVBoxLayout(&box);
    layout->addLayout(row);
    layout->addWidget(ok, 0, Qt::AlignRight);

    about_ = &box;
    box.exec();
    about_ = nullptr;
}

}  // namespace usbtoggle
