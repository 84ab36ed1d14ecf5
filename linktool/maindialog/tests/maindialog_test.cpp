// The main dialog on a private desktop, driven by object name.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QCoreApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include "MainDialogWindow.h"
#include "link_desktop.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkState.h"
#include "linktool/LinkTestSupport.h"

using linkdesk::Server;

// Opens the main dialog against server lists kept on a temporary desktop, works its controls and
// checks both what it shows and what it stores. A test writes the data it starts from, constructs
// the dialog, finds controls by numeric object name and reads the result back through linkdesk.
// The desktop is set up once and stays for the whole run, so lists written by one test are still
// there for the next. Message box answers have to be queued before the click that raises the box,
// because the simulated click is handled before it returns.
class MainDialogTest : public QObject {
    Q_OBJECT
    QTemporaryDir root;

    // Searches all descendants of w. A missing control aborts the run through qFatal, so callers
    // use the result without a null check.
    template <typename T> static T *child(QWidget *w, const char *name) {
        T *c = w->findChild<T *>(name);
        if (!c) qFatal("no control %s", name);
        return c;
    }

private slots:
    void initTestCase() {
        QVERIFY(root.isValid());
        QVERIFY(linkdesk::setUp(root.path(), {"Alice", "Bob"}));
        LinkInitResources();
    }
    // Runs before each test and each data row. Both globals outlive a dialog, so a position picked
    // in one test, or the flag set by closingFlagDiscards, would otherwise carry over into the
    // next.
    void init() {
        linktest::armBoxes();
        enabledServerIndex = -1;
        closingFlag = 0;
    }
    void cleanup() { linktest::checkBoxes(); }

    // The enabled-server rules of a list shown for the first time.
    void firstDisplay_data() {
        QTest::addColumn<QList<bool>>("before");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QList<bool>>("after");
        // The flags mean disabled: the first enabled server, index 1, is selected and stays
        // enabled, and the later enabled one at index 2 gets switched off.
        QTest::newRow("first disabled, two enabled") << QList<bool>{true, false, false} << 1
                                                      << QList<bool>{true, false, true};
        QTest::newRow("all enabled") << QList<bool>{false, false, false} << 0
                                     << QList<bool>{false, true, true};
        // With nothing enabled there is no selection, and showing the list must not enable a
        // server by itself.
        QTest::newRow("all disabled") << QList<bool>{true, true} << -1 << QList<bool>{true, true};
        QTest::newRow("single enabled") << QList<bool>{false} << 0 << QList<bool>{false};
    }
    void firstDisplay() {
        QFETCH(QList<bool>, before);
        QFETCH(int, selected);
        QFETCH(QList<bool>, after);
        QList<Server> servers;
        for (int i = 0; i < before.size(); ++i)
            servers << Server{"S" + QByteArray::number(i), "host" + QByteArray::number(i) + ".example", 80,
                              before[i]};
        // The list has to be on disk before the dialog is constructed, since the first display is
        // what applies the rules.
        linkdesk::writeServers("Alice", servers);

        MainDialog dialog(nullptr);
        dialog.show();
        auto *combo = child<QComboBox>(&dialog, "1121");
        QCOMPARE(combo->count(), before.size());
        QCOMPARE(combo->currentIndex(), selected);
        QCOMPARE(linkdesk::disabledFlags(), after);
        // Delete and the other buttons that act on a server follow the selection, while 1080 stays
        // enabled even when no row is selected.
        bool selectable = selected >= 0;
        QCOMPARE(child<QPushButton>(&dialog, "4")->isEnabled(), selectable);
        QCOMPARE(child<QPushButton>(&dialog, "6")->isEnabled(), selectable);
        QCOMPARE(child<QPushButton>(&dialog, "7")->isEnabled(), selectable);
        QVERIFY(child<QPushButton>(&dialog, "1080")->isEnabled());
        if (selected >= 0) {
            // arg() replaces both %1 markers, so row 1 is expected as "S1 (host1.example:80)".
            QString expected = QString("S%1 (host%1.example:80)").arg(selected);
            QCOMPARE(combo->itemText(selected), expected);
        }
        // In each data row with several servers the last one ends up disabled. The single-server
        // row is left out because its one entry stays enabled.
        if (!after.isEmpty() && after.size() > 1)
            QVERIFY(combo->itemText(after.size() - 1).endsWith(", disabled)"));

        if (!selectable) {
            // Picking a row enables that server, saves the file and the buttons.
            combo->setCurrentIndex(1);
            // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the
            // user, so the test emits it by hand.
            emit combo->activated(1);
            QCOMPARE(linkdesk::disabledFlags(), (QList<bool>{true, false}));
            QVERIFY(child<QPushButton>(&dialog, "4")->isEnabled());
        }
    }

    // The held position applies to the next profile's list as well.
    void pickThenSwitchProfile() {
        linkdesk::writeServers("Bob", {{"Only", "only.example", 80, false}});
        // Alice's list is written last, and the dialog is expected to open on it. Both servers
        // start enabled, so the first display keeps A and disables B.
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false}, {"B", "b.example", 8080, false}});
        MainDialog dialog(nullptr);
        dialog.show();
        auto *combo = child<QComboBox>(&dialog, "1121");
        QCOMPARE(combo->currentIndex(), 0);
        combo->setCurrentIndex(1);
        emit combo->activated(1);
        QCOMPARE(linkdesk::disabledFlags(), (QList<bool>{true, false}));
        QCOMPARE(combo->itemText(0), QString("A (a.example:80, disabled)"));

        auto *devices = child<QComboBox>(&dialog, "1079");
        // Matches by prefix, because the entry may hold more than the user's name. findText gives
        // -1 when nothing matches.
        int bob = devices->findText("Bob", Qt::MatchStartsWith);
        QVERIFY(bob >= 0);
        devices->setCurrentIndex(bob);
        QCOMPARE(linkdesk::serverListPath().contains("Bob"), true);
        // Position 1 is still held from Alice's list, but Bob has a server at index 0 alone. No
        // entry matches, so that server is disabled and the list shows no selection.
        QCOMPARE(linkdesk::disabledFlags(), (QList<bool>{true}));
        QCOMPARE(combo->currentIndex(), -1);
        QVERIFY(!child<QPushButton>(&dialog, "4")->isEnabled());
    }

    // Frequencies 0 to 2 stand for the radio buttons 1122 to 1124, and -1 for no stored value.
    // Picking 1124 and closing therefore stores 1124 - 1122 = 2.
    void frequency_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("pick");
        QTest::addColumn<bool>("close");
        QTest::addColumn<int>("expected");
        QTest::newRow("close with weekly") << 0 << "1124" << true << 2;
        QTest::newRow("close with daily") << -1 << "1123" << true << 1;
        QTest::newRow("esc leaves it") << 1 << "1124" << false << 1;
        QTest::newRow("esc leaves it missing") << -1 << "1122" << false << -1;
        // Closing with no button checked stores 0, so a missing value does not stay missing.
        QTest::newRow("close with none selected") << -1 << "" << true << 0;
    }
    void frequency() {
        QFETCH(int, stored);
        QFETCH(QString, pick);
        QFETCH(bool, close);
        QFETCH(int, expected);
        linkdesk::writeServers("Alice", {});
        linkdesk::setSyncFrequency(stored);
        MainDialog dialog(nullptr);
        dialog.show();
        // With stored at -1 no index matches, so all the buttons must be unchecked.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(child<QRadioButton>(&dialog, QByteArray::number(1122 + i))->isChecked(), i == stored);
        if (!pick.isEmpty()) {
            auto *radio = child<QRadioButton>(&dialog, pick.toLatin1());
            // A radio button reacts to clicks on its indicator and text, not on the empty space
            // beside them. The default click in the middle of a wide button could miss, so this
            // one aims near the left edge.
            QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(8, radio->height() / 2));
            QVERIFY(radio->isChecked());
        }
        if (close) {
            QTest::mouseClick(child<QPushButton>(&dialog, "1"), Qt::LeftButton);
            QCOMPARE(dialog.result(), int(LINK_IDOK));
        } else {
            QTest::keyClick(&dialog, Qt::Key_Escape);
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }
        QVERIFY(!dialog.isVisible());
        QCOMPARE(linkdesk::syncFrequency(), expected);
    }

    // The question shows the host name as it stands, also with a "%".
    void deleteServer() {
        // A "%s" in the host would come out changed if the finished question were used as a format
        // string again.
        linkdesk::writeServers("Alice", {{"Pct", "100%s.example", 80, false}, {"Keep", "keep.example", 80, true}});
        MainDialog dialog(nullptr);
        dialog.show();
        QString asked;
        // The hook answers the next box in place of a user and keeps its text. It captures asked
        // by reference, so asked must live until the click below has returned.
        LinkMessageBoxQueueHook([&](const LinkShownBox &box) {
            asked = box.text;
            return int(LINK_IDCANCEL);
        });
        QTest::mouseClick(child<QPushButton>(&dialog, "6"), Qt::LeftButton);
        QCOMPARE(asked, QString("Press OK to remove \"100%s.example\" from CorvaneLink's server list."));
        QCOMPARE(linkdesk::readServers().size(), 2);

        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QTest::mouseClick(child<QPushButton>(&dialog, "6"), Qt::LeftButton);
        QList<Server> left = linkdesk::readServers();
        QCOMPARE(left.size(), 1);
        // The selected server is the one removed; the disabled one stays in the list.
        QCOMPARE(left[0].host, QByteArray("keep.example"));
        QCOMPARE(child<QComboBox>(&dialog, "1121")->count(), 1);
        QCOMPARE(LinkMessageBoxShown().last().caption, QString("Confirm server removal"));
    }

    // Ctrl with Delete resets the cookies of every server instead.
    void resetWithCtrl() {
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false, "bob", "cookie-a"},
                                         {"B", "b.example", 80, true, "bob", "cookie-b"}});
        MainDialog dialog(nullptr);
        dialog.show();
        LinkMessageBoxQueueAnswer(LINK_IDCANCEL);
        QTest::mouseClick(child<QPushButton>(&dialog, "6"), Qt::LeftButton, Qt::ControlModifier);
        QCOMPARE(LinkMessageBoxShown().last().caption, QString("Confirm server reset"));
        QVERIFY(!linkdesk::resetCookiesFlag());
        // Cancel must leave the cookies alone as well as the flag.
        QCOMPARE(linkdesk::readServers()[0].cookie, QByteArray("cookie-a"));

        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QTest::mouseClick(child<QPushButton>(&dialog, "6"), Qt::LeftButton, Qt::ControlModifier);
        QVERIFY(linkdesk::resetCookiesFlag());
        QList<Server> servers = linkdesk::readServers();
        QCOMPARE(servers.size(), 2);  // nothing deleted
        QVERIFY(servers[0].cookie.isEmpty());
        // B is disabled, which shows that the reset covers servers that are not selected too.
        QVERIFY(servers[1].cookie.isEmpty());
    }

    // After MSG_CLOSE_PROGRAM a confirmed delete or reset changes nothing.
    void closingFlagDiscards() {
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false, "bob", "cookie-a"}});
        MainDialog dialog(nullptr);
        dialog.show();
        // Set once the dialog is up, so that it opens normally and the flag is met when the
        // confirmed action is carried out.
        closingFlag = 1;
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QTest::mouseClick(child<QPushButton>(&dialog, "6"), Qt::LeftButton);
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QTest::mouseClick(child<QPushButton>(&dialog, "6"), Qt::LeftButton, Qt::ControlModifier);
        QList<Server> servers = linkdesk::readServers();
        QCOMPARE(servers.size(), 1);
        QCOMPARE(servers[0].cookie, QByteArray("cookie-a"));
        QVERIFY(!linkdesk::resetCookiesFlag());
    }

    // Changes made by another program show on MSG_REFRESH_MAIN_DIALOG.
    void refreshEvent() {
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false}});
        MainDialog dialog(nullptr);
        dialog.show();
        QVERIFY(mainDialogWindow == &dialog);
        linkdesk::writeServers("Alice", {{"A", "a.example", 80, false}, {"New", "new.example", 80, true}});
        // postEvent takes ownership of the event, hence the new. sendPostedEvents delivers it at
        // once, without a running event loop.
        QCoreApplication::postEvent(mainDialogWindow.data(), new QEvent(QEvent::Type(MSG_REFRESH_MAIN_DIALOG)));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(child<QComboBox>(&dialog, "1121")->count(), 2);

        // Activation reloads too, and follows a current device changed by
        // another program (a HotSync of Bob).
        linkdesk::writeServers("Bob", {{"B1", "b1.example", 80, false}, {"B2", "b2.example", 80, false},
                                       {"B3", "b3.example", 80, false}});
        // sendEvent delivers directly and does not take ownership, so this event can live on the
        // stack.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(&dialog, &activate);
        QVERIFY(child<QComboBox>(&dialog, "1079")->currentText().startsWith("Bob"));
        QCOMPARE(child<QComboBox>(&dialog, "1121")->count(), 3);
    }

#ifdef CORVANE_ADDSERVER_TOOL
    // The scriptable way writes the same list the dialog shows, and refuses
    // a HotSync user that does not exist (names are case-sensitive).
    void addServerTool() {
        linkdesk::writeServers("Alice", {});
        auto refused = corvane_test::run({CORVANE_ADDSERVER_TOOL, "--user", "alice", "--host", "x.example",
                                          "--port", "80"});
        QCOMPARE(refused.code, 1);
        QVERIFY2(QString::fromStdString(refused.output).contains("no HotSync user \"alice\""),
                 refused.output.c_str());
        // This path names no user, so the check catches a list written outside any user's
        // directory after the refusal.
        QVERIFY(!QFile::exists(root.path() + "/data/palm/MAL/servers.dat"));
        auto added = corvane_test::run({CORVANE_ADDSERVER_TOOL, "--user", "Alice", "--host", "x.example", "--port",
                                        "8080", "--name", "Scripted", "--username", "bob"});
        QCOMPARE(added.code, 0);
        MainDialog dialog(nullptr);
        dialog.show();
        QCOMPARE(child<QComboBox>(&dialog, "1121")->itemText(0), QString("Scripted (x.example:8080)"));
    }
#endif

    // Without any HotSync user the dialog says so, stays open, and Add
    // Server is disabled.
    void noDevices() {
        QCOMPARE(PalmDesktopRemoveUser("Alice", FALSE), PALM_OK);
        QCOMPARE(PalmDesktopRemoveUser("Bob", FALSE), PALM_OK);
        // The current device is cleared too, so the dialog starts with neither users nor a device
        // chosen earlier.
        AGVazuraRodeSetCurrentDevice(nullptr);
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        {
            // The inner scope destroys the dialog before the users are added back.
            MainDialog dialog(nullptr);
            dialog.show();
            QCOMPARE(LinkMessageBoxShown().size(), 1);
            QCOMPARE(LinkMessageBoxShown()[0].caption, QString("CorvaneLink requires devices"));
            QVERIFY(dialog.isVisible());
            QVERIFY(!child<QPushButton>(&dialog, "1080")->isEnabled());
            QCOMPARE(child<QComboBox>(&dialog, "1079")->currentText(), QString("Select a device"));
            QCOMPARE(child<QComboBox>(&dialog, "1121")->count(), 0);
            QVERIFY(!child<QPushButton>(&dialog, "6")->isEnabled());
        }
        // Qt Test runs the slots in the order they are declared, and screenshot() below needs
        // Alice again. The directory name returned through dir belongs to the caller, who frees
        // it.
        for (const char *user : {"Alice", "Bob"}) {
            char *dir = nullptr;
            PalmDesktopAddUser(user, &dir);
            free(dir);
        }
    }

    void screenshot() {
        linkdesk::writeServers("Alice", {{"Corvane News", "sync.corvane.example", 80, false},
                                         {"Weather", "weather.example", 8080, true}});
        linkdesk::setSyncFrequency(0);
        MainDialog dialog(nullptr);
        // Without a buddy a QLabel draws the "&" itself instead of underlining a mnemonic, so each
        // label with one must have a buddy.
        for (QLabel *label : dialog.findChildren<QLabel *>())
            if (label->text().contains('&')) QVERIFY2(label->buddy(), qPrintable(label->text()));
        linktest::screenshots(&dialog, "main-dialog");
    }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in this source
// file rather than in a header.
QTEST_MAIN(MainDialogTest)
#include "maindialog_test.moc"
