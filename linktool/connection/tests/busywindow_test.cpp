// The busy window: the quarter turns every 750 ms, the bouncing mode (2
// degrees every 15 ms, the icon kept inside the window), the icon shown
// for each angle, and Cancel stopping a server test on the interface
// thread while the program keeps running.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection/ConnectionTest.h"
#include "corvane_test_support.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkTestSupport.h"

namespace {

constexpr int kSilentLow = 24600, kSilentHigh = 24699;

QLabel *iconOf(BusyWindow *w) { return BusyWindowWidget(w)->findChild<QLabel *>("1087"); }
int resourceOf(BusyWindow *w) { return iconOf(w)->property("iconResource").toInt(); }
QTimer *timerOf(BusyWindow *w) { return BusyWindowWidget(w)->findChild<QTimer *>(); }

}  // namespace

class BusyWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LinkInitResources(); }
    void init() { linktest::armBoxes(); }
    void cleanup() { linktest::checkBoxes(); }

    void quarterTurnsEvery750Milliseconds() {
        BusyWindow *w = OpenBusyWindowWithMode(nullptr, "Contacting the server...", false);
        QWidget *dialog = BusyWindowWidget(w);
        QCOMPARE(dialog->objectName(), QString("119"));
        QCOMPARE(dialog->windowTitle(), QString("CorvaneLink"));
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());
        QCOMPARE(dialog->findChild<QLabel *>("1091")->text(), QString("Contacting the server..."));
        QCOMPARE(dialog->findChild<QPushButton *>("2")->text(), QString("Cancel"));
        QCOMPARE(timerOf(w)->interval(), 750);
        QCOMPARE(BusyWindowAngle(w), 0);
        QCOMPARE(resourceOf(w), 105);
        QPoint at = iconOf(w)->pos();
        QImage first = iconOf(w)->pixmap().toImage();
        linktest::screenshots(dialog, "busy-window");

        QTRY_COMPARE_WITH_TIMEOUT(BusyWindowAngle(w), 90, 3000);
        QCOMPARE(resourceOf(w), 106);
        QVERIFY(iconOf(w)->pixmap().toImage() != first);
        QCOMPARE(iconOf(w)->pos(), at);

        SetBusyText(w, "Sending the subscription...");
        SetBusyCancelText(w, "Stop");
        QCOMPARE(dialog->findChild<QLabel *>("1091")->text(), QString("Sending the subscription..."));
        QCOMPARE(dialog->findChild<QPushButton *>("2")->text(), QString("Stop"));

        // A long text wraps and is shown whole, also at 13 pt.
        SetBusyText(w, "Sending subscriptions data to News at address 127.0.0.1, port 24848...");
        linktest::screenshots(dialog, "busy-window-long-text");

        StopBusyAnimation(w);
        QVERIFY(!timerOf(w)->isActive());
        int angle = BusyWindowAngle(w);
        QTest::qWait(900);
        QCOMPARE(BusyWindowAngle(w), angle);
        QCOMPARE(resourceOf(w), 105 + angle / 90);
        CloseBusyWindow(w);
    }

    // 2 degrees every 15 ms: every quarter's icon in turn, the icon moving
    // inside the window.
    void bouncingModeTurnsInSmallStepsAndStaysInside() {
        BusyWindow *w = nullptr;
        // The steps are random and may be 0 (no movement): open until one moves.
        for (int attempt = 0; attempt < 20; ++attempt) {
            w = OpenBusyWindowWithMode(nullptr, "Contacting the server...", true);
            QCOMPARE(timerOf(w)->interval(), 15);
            QPoint start = iconOf(w)->pos();
            QTest::qWait(100);
            if (iconOf(w)->pos() != start) break;
            CloseBusyWindow(w);
            w = nullptr;
        }
        QVERIFY(w);
        QWidget *dialog = BusyWindowWidget(w);
        QList<int> seen;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 4000 && seen.size() < 5) {
            QTest::qWait(10);
            int angle = BusyWindowAngle(w);
            QCOMPARE(angle % 2, 0);
            QCOMPARE(resourceOf(w), 105 + angle / 90);
            if (seen.isEmpty() || seen.last() != resourceOf(w)) seen << resourceOf(w);
            QRect icon = iconOf(w)->geometry();
            QVERIFY2(dialog->rect().contains(icon), qPrintable(QString("icon at %1,%2").arg(icon.x()).arg(icon.y())));
        }
        QVERIFY2(seen.size() >= 5, qPrintable(QString::number(seen.size())));
        // In order, one quarter after the other.
        for (int i = 1; i < seen.size(); ++i) QCOMPARE(seen[i], 105 + (seen[i - 1] - 105 + 1) % 4);
        linktest::screenshots(dialog, "busy-window-bouncing");
        CloseBusyWindow(w);
    }

    // The mode follows the Ctrl key at opening.
    void ctrlAtOpeningChoosesTheBouncingMode() {
        QWidget owner;
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        QTest::keyPress(owner.windowHandle(), Qt::Key_Control, Qt::ControlModifier);
        BusyWindow *bouncing = OpenBusyWindow(&owner, "Contacting the server...");
        QTest::keyRelease(owner.windowHandle(), Qt::Key_Control, Qt::NoModifier);
        BusyWindow *turning = OpenBusyWindow(&owner, "Contacting the server...");
        QCOMPARE(timerOf(bouncing)->interval(), 15);
        QCOMPARE(timerOf(turning)->interval(), 750);
        QCOMPARE(BusyWindowWidget(turning)->parentWidget(), &owner);
        CloseBusyWindow(bouncing);
        CloseBusyWindow(turning);
    }

    // Cancel during a ping on the interface thread: the ping fails at once
    // and the program's event loop keeps running.
    void cancelStopsTheServerTest() {
        corvane_test::PortClaims claims;
        int port = claims.claimFree(kSilentLow, kSilentHigh);
        QVERIFY(port > 0);
        // A server that accepts and never answers.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        QCOMPARE(listen(fd, 4), 0);

        BusyWindow *w = OpenBusyWindow(nullptr, "Contacting the server...");
        QTimer::singleShot(400, BusyWindowWidget(w), [w] {
            BusyWindowWidget(w)->findChild<QPushButton *>("2")->click();
        });
        QElapsedTimer clock;
        clock.start();
        AGServerConfig *server = PingServer("127.0.0.1", port, nullptr);
        qint64 took = clock.elapsed();
        CloseBusyWindow(w);
        close(fd);
        QCOMPARE(server, nullptr);
        QVERIFY2(took >= 300 && took < 5000, qPrintable(QString::number(took)));

        // Still running: timers fire, loops run.
        bool fired = false;
        QTimer::singleShot(20, [&] { fired = true; });
        QTRY_VERIFY(fired);
    }

    // A Cancel pressed after its operation ended is dropped with the window
    // instead of ending the program's event loop.
    void lateCancelDoesNotEndTheProgram() {
        BusyWindow *w = OpenBusyWindow(nullptr, "Contacting the server...");
        BusyWindowWidget(w)->findChild<QPushButton *>("2")->click();
        CloseBusyWindow(w);
        QEventLoop loop;
        QTimer::singleShot(200, &loop, [&] { loop.exit(7); });
        QCOMPARE(loop.exec(), 7);
    }
};

QTEST_MAIN(BusyWindowTest)
#include "busywindow_test.moc"
