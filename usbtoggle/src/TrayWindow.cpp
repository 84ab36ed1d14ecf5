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

// Resources of a static library are registered by hand.
static void initIcons() { Q_INIT_RESOURCE(icons); }

namespace usbtoggle {

namespace {

// Object names are the ids in decimal, so the action for command 105 can be found as "105".
QString id(int number) { return QString::number(number); }

// The tray icon in the sizes panels ask for (the @2x files come with each).
QIcon stateIcon(bool switched) {
    QIcon icon;
    const char *state = switched ? "switched" : "idle";
    // A QIcon holds several pixmaps and picks the one that fits the asked size. State "idle" at 22
    // gives ":/usbtoggle/tray-idle-22.png".
    for (int size : {16, 22, 24, 32, 48})
        icon.addFile(QStringLiteral(":/usbtoggle/tray-%1-%2.png").arg(QLatin1String(state)).arg(size),
                     QSize(size, size));
    return icon;
}

QIcon appIcon() { return stateIcon(false); }

}  // namespace

TrayWindow::TrayWindow(PortSwitcher &switcher, QWidget *parent) : QMainWindow(parent), switcher_(switcher) {
    // Must come before the first appIcon() below, which reads the registered resources.
    // Q_INIT_RESOURCE cannot be used inside a namespace, hence the helper at global scope.
    initIcons();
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
    // Starts with no text; switchedChanged() at the end of the constructor fills it in. Disabled,
    // it serves as a label.
    status_ = trayMenu_->addAction(QString());
    status_->setObjectName(QStringLiteral("status"));
    status_->setEnabled(false);
    trayMenu_->addSeparator();
    addCommand(trayMenu_, "&About...", kCommandAbout);
    addCommand(trayMenu_, "E&xit", kCommandExit);

    tray_ = new QSystemTrayIcon(appIcon(), this);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) { trayActivated(r); });

    // The signal tells of changes, so the state at the start is applied by hand. This has to stay
    // last: switchedChanged() uses status_, tray_ and the collected Exit actions.
    connect(&switcher_, &PortSwitcher::switchedChanged, this, &TrayWindow::switchedChanged);
    switchedChanged(switcher_.switched());
}

TrayWindow::~TrayWindow() = default;

// Each action carries its number into command(), so the menu bar, the tray menu and the shortcuts
// share one path. The menu owns the action.
QAction *TrayWindow::addCommand(QMenu *menu, const char *text, int number) {
    QAction *action = menu->addAction(QString::fromLatin1(text));
    action->setObjectName(id(number));
    connect(action, &QAction::triggered, this, [this, number] { command(number); });
    // Exit stands in both the File and the tray menu; the list lets switchedChanged() grey the two
    // together.
    if (number == kCommandExit) exitActions_.append(action);
    return action;
}

void TrayWindow::showInTray() { tray_->show(); }

// The right button gets the menu from the tray itself; the left one pops it
// up here, its bottom at the cursor.
void TrayWindow::trayActivated(int reason) {
    // Trigger is a plain click; double, middle and context clicks end here.
    if (reason != QSystemTrayIcon::Trigger) return;
    activateWindow();
    QPoint at = QCursor::pos();
    // popup() takes the top left corner: with the cursor at y 1000 and a menu 90 high, the menu
    // starts at 910.
    trayMenu_->popup(at - QPoint(0, trayMenu_->sizeHint().height()));
}

// Exit, the icon, the tooltip and the menu's first line follow the state.
void TrayWindow::switchedChanged(bool switched) {
    for (QAction *exit : exitActions_) exit->setEnabled(!switched);
    QString state = statusText();
    status_->setText(state);
    tray_->setIcon(stateIcon(switched));
    // The cut applies to the first line alone, so a long title cannot push the state out of the
    // tooltip.
    tray_->setToolTip(QString::fromLatin1(kTooltip).left(kTooltipMax) + QLatin1Char('\n') + state);
}

QString TrayWindow::statusText() const {
    if (!switcher_.switched()) return tr("HotSync uses its own port");
    // Menu texts read "&" as a mnemonic.
    QString port = QString::fromLocal8Bit(switcher_.switchedPort()).replace(QLatin1Char('&'), QLatin1String("&&"));
    return tr("HotSync switched to the cradle at %1").arg(port);
}

void TrayWindow::command(int number) {
    switch (number) {
    case kCommandAbout:
        showAbout();
        break;
    case kCommandExit:
        // A greyed action does not fire, but this slot is public and can be called directly, so
        // the state is checked here too.
        if (switcher_.switched()) break;  // greyed: the host's port must be put back first
        // The icon goes before the signal, as exitRequested promises. Closing the window does not
        // end the program by itself, since main() turns off quitting on the last window closed.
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
    // exec() below runs an event loop of its own, so About can be asked for again while the box is
    // open; the open one is then brought forward.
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
    // The box lives on the stack; a pointer left here would dangle for aboutBox() and the check
    // above.
    about_ = nullptr;
}

}  // namespace usbtoggle
