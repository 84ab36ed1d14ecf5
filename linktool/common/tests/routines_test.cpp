// The shared dialog routines: string table, message box seam, password
// length check, OK enabled when filled, the quit message and the pump.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "linktool/DialogRoutines.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "linktool/MessageBox.h"
#include "mal/AGMsg.h"

class RoutinesTest : public QObject {
    Q_OBJECT
private slots:
    void init() { linktest::armBoxes(); }
    void cleanup() { linktest::checkBoxes(); }

    void helpSiteTextsEndInTheAddress() {
        QVERIFY(linkString(1088).endsWith(QString::fromLatin1(AGHelpSiteAddress())));
        QVERIFY(linkString(1086).endsWith(QString::fromLatin1(AGHelpSiteAddress()) + "."));
        QCOMPARE(LinkString(999999), nullptr);
        QVERIFY(linkString(999999).isEmpty());
    }

    void passwordLengthIsCheckedAtFourteen_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("result");
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("14") << 14 << 0;
        QTest::newRow("15") << 15 << 1;
    }
    void passwordLengthIsCheckedAtFourteen() {
        QFETCH(int, length);
        QFETCH(int, result);
        if (result) LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(CheckPasswordLength(nullptr, QString(length, 'x')), result);
        QCOMPARE(LinkMessageBoxShown().size(), result);
        if (result) QCOMPARE(LinkMessageBoxShown().first().caption, QString("Password too long"));
    }

    void okFollowsTheFields() {
        QWidget w;
        auto *a = new QLineEdit(&w), *b = new QLineEdit(&w);
        auto *ok = new QPushButton(&w);
        EnableOkWhenFilled(ok, {a, b});
        QVERIFY(!ok->isEnabled());
        a->setText("x");
        QVERIFY(!ok->isEnabled());
        b->setText("y");
        QVERIFY(ok->isEnabled());
        a->clear();
        QVERIFY(!ok->isEnabled());
    }

    // A quit that no pump took is dropped once its operation is over: the
    // event loop running afterwards keeps running. (Runs before the tests
    // that end a loop by the quit, which leaves later loops ended at once.)
    void droppedQuitDoesNotEndTheLoop() {
        QEventLoop loop;
        QTimer::singleShot(0, [&] {
            LinkPostQuit(7);
            LinkDropPendingQuit();
        });
        QTimer::singleShot(300, &loop, [&] { loop.exit(1); });
        QCOMPARE(loop.exec(), 1);
    }

    // A pump with keepQuit consumes the quit; without it the quit goes on
    // to end the outer loop.
    void pumpSeesTheQuitFirst() {
        LinkPostQuit(0);
        QCOMPARE(PumpMessages(true), 1);
        QCOMPARE(PumpMessages(true), 0);

        QEventLoop loop;
        bool ended = false;
        QTimer::singleShot(0, [&] {
            LinkPostQuit(5);
            QCOMPARE(PumpMessages(false), 1);  // re-posted
        });
        QTimer::singleShot(2000, &loop, [&] { loop.exit(-1); });
        int code = loop.exec();
        ended = code == 5;
        QVERIFY(ended);
    }

};

QTEST_MAIN(RoutinesTest)
#include "routines_test.moc"
