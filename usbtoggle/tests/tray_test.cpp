/*
** The tray program's windows: the menus with their ids and texts, the
** tooltip and the hidden main window, Exit greyed while the port is
** switched, the About box, and the switching commands.
*/
#include "usbtoggle_fixture.h"

#include "Resources.h"
#include "TrayWindow.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace usbtoggle;
using namespace usbtoggle::test;

namespace {

struct Item {
    QString name, text;
    bool operator==(const Item &) const = default;
};

std::vector<Item> items(const QMenu *menu) {
    std::vector<Item> out;
    for (QAction *a : menu->actions()) out.push_back({a->objectName(), a->text()});
    return out;
}

void PrintTo(const Item &i, std::ostream *os) { *os << i.name.toStdString() << " \"" << i.text.toStdString() << "\""; }

class Tray : public TempEnvironment {
protected:
    QList<QAction *> exits() const {
        QList<QAction *> out = window.findChildren<QAction *>("105");
        for (QAction *a : window.trayMenu()->actions())
            if (a->objectName() == "105" && !out.contains(a)) out << a;
        return out;
    }

    QApplication &app = application();
    TestDeviceSource devices;
    FakeControl control;
    PortSwitcher switcher{devices, control, cradleSettings()};
    TrayWindow window{switcher};
};

TEST_F(Tray, MenusTooltipAndWindow) {
    QMenuBar *bar = window.findChild<QMenuBar *>("109");
    ASSERT_NE(bar, nullptr);
    QList<QAction *> top = bar->actions();
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(top[0]->text(), "&File");
    EXPECT_EQ(top[1]->text(), "&Help");
    ASSERT_NE(top[0]->menu(), nullptr);
    ASSERT_NE(top[1]->menu(), nullptr);
    EXPECT_EQ(items(top[0]->menu()), (std::vector<Item>{{"105", "E&xit"}}));
    EXPECT_EQ(items(top[1]->menu()), (std::vector<Item>{{"104", "&About ..."}}));

    QMenu *tray = window.findChild<QMenu *>("131");
    ASSERT_EQ(tray, window.trayMenu());
    EXPECT_EQ(tray->title(), "Context");
    EXPECT_EQ(items(tray), (std::vector<Item>{{"status", "HotSync uses its own port"},
                                              {"", ""},
                                              {"104", "&About..."},
                                              {"105", "E&xit"}}));
    EXPECT_FALSE(tray->actions().at(0)->isEnabled()) << "the state line is no command";
    EXPECT_EQ(window.trayIcon()->contextMenu(), tray);

    EXPECT_EQ(window.trayIcon()->toolTip(), "KemoPDA USB Switcher\nHotSync uses its own port");
    EXPECT_FALSE(window.trayIcon()->icon().isNull());
    EXPECT_EQ(window.windowTitle(), "VLMMon");
    QLabel *hello = qobject_cast<QLabel *>(window.centralWidget());
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->text(), "Hello World!");

    window.showInTray();
    EXPECT_TRUE(window.trayIcon()->isVisible());
    EXPECT_FALSE(window.isVisible()) << "the main window stays hidden";
}

TEST_F(Tray, ExitIsGreyedWhileSwitched) {
    QSignalSpy exitSpy(&window, &TrayWindow::exitRequested);
    ASSERT_EQ(exits().size(), 2);
    for (QAction *a : exits()) EXPECT_TRUE(a->isEnabled());

    UsbDevice cradle = devices.plugCradle();
    ASSERT_TRUE(switcher.switched());
    for (QAction *a : exits()) EXPECT_FALSE(a->isEnabled());
    // The menu and the tooltip say where HotSync went.
    EXPECT_EQ(window.trayMenu()->actions().at(0)->text(), "HotSync switched to the cradle at /dev/ttyUSB0");
    EXPECT_EQ(window.trayIcon()->toolTip(),
              "KemoPDA USB Switcher\nHotSync switched to the cradle at /dev/ttyUSB0");
    for (QAction *a : exits()) a->trigger();
    window.command(kCommandExit);
    EXPECT_EQ(exitSpy.size(), 0);

    devices.unplug(cradle);
    for (QAction *a : exits()) EXPECT_TRUE(a->isEnabled());
    window.showInTray();
    EXPECT_EQ(window.trayMenu()->actions().at(0)->text(), "HotSync uses its own port");
    window.trayMenu()->actions().at(3)->trigger();
    EXPECT_EQ(exitSpy.size(), 1);
    EXPECT_FALSE(window.trayIcon()->isVisible()) << "the tray icon goes first";
}

TEST_F(Tray, ExitStaysAvailableWhenTheHostRefuses) {
    control.state = 1;  // synchronising
    devices.plugCradle();
    EXPECT_FALSE(switcher.switched());
    for (QAction *a : exits()) EXPECT_TRUE(a->isEnabled());
}

TEST_F(Tray, AboutBox) {
    for (QAction *about : {window.trayMenu()->actions().at(2), window.findChild<QMenuBar *>("109")->actions().at(1)->menu()->actions().at(0)}) {
        bool seen = false;
        QTimer::singleShot(0, [&] {
            QDialog *box = window.aboutBox();
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(box->objectName(), "103");
            EXPECT_EQ(box->windowTitle(), "About KemoPDA USB Switcher");
            QLabel *text = box->findChild<QLabel *>("-1");
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text(), "KemoPDA USB Switcher Ver.1.0");
            QLabel *icon = box->findChild<QLabel *>("132");
            ASSERT_NE(icon, nullptr);
            EXPECT_FALSE(icon->pixmap().isNull());
            QPushButton *ok = box->findChild<QPushButton *>("1");
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->text(), "OK");
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        QTimer guard;  // a box that does not close fails the test instead of hanging it
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            if (window.aboutBox()) window.aboutBox()->done(0);
        });
        guard.start(10000);
        about->trigger();
        EXPECT_TRUE(seen);
        EXPECT_TRUE(guard.isActive()) << "OK closed the box";
        EXPECT_EQ(window.aboutBox(), nullptr);
    }
}

TEST_F(Tray, TheSwitchingCommandsTurnSwitchingOffAndOn) {
    window.command(kCommandSwitchingOff);
    EXPECT_FALSE(switcher.switchingEnabled());
    devices.plugCradle();
    EXPECT_FALSE(switcher.switched());
    window.command(kCommandSwitchingOn);
    EXPECT_TRUE(switcher.switchingEnabled());
    devices.plugCradle();
    EXPECT_TRUE(switcher.switched());
}

TEST_F(Tray, ALeftClickPopsUpTheTrayMenu) {
    emit window.trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.trayMenu()->isVisible(); }, 2000));
    window.trayMenu()->hide();
}

}  // namespace
