// The "MAL.Server" conversations through corvane-dde: which initiates are
// answered, execute with and without "*", the acknowledgement of a failed
// document, and a second conversation served while a dialog is open.
#include <QProcess>
#include <QTemporaryDir>
#include <QWizard>
#include <QtTest>

#include "documents/Documents.h"
#include "documents_fixture.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"

namespace {

struct Dde {
    int code = -1;
    QString out, err;
};

// Starts corvane-dde; finished() serves the events meanwhile.
class DdeRun {
public:
    DdeRun(const QStringList &args) {
        process.start(CORVANE_DDE_PROGRAM, args);
    }
    bool running() { return process.state() != QProcess::NotRunning; }
    Dde finished(int ms = 20000) {
        QElapsedTimer t;
        t.start();
        while (running() && t.elapsed() < ms) QTest::qWait(10);
        Dde d;
        if (running()) {
            process.kill();
            process.waitForFinished();
            d.err = "killed after timeout";
            return d;
        }
        d.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        d.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        d.err += QString::fromLocal8Bit(process.readAllStandardError());
        return d;
    }
    QProcess process;
};

Dde dde(const QStringList &args) { return DdeRun(args).finished(); }

}  // namespace

class IpcTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString docs_;
    QObject hub_;
    QByteArray serverDoc_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(doctest::setUpDesktop(dir_.path().toStdString()));
        docs_ = dir_.path();
        QVERIFY(StartDocumentServers(&hub_));
        serverDoc_ = doctest::writeDocument(
            docs_, "site.crv",
            R"(<MALServer friendlyName="Site" hostname="127.0.0.1" port="9" username="ann"/>)");
    }
    void cleanupTestCase() { StopDocumentServers(); }
    void init() { linktest::armBoxes(); }
    void cleanup() { linktest::checkBoxes(); }

    void commandLine() {
        Dde d = dde({"--help"});
        QCOMPARE(d.code, 0);
        QVERIFY(d.out.contains("Usage: corvane-dde"));
        d = dde({"--version"});
        QCOMPARE(d.code, 0);
        QVERIFY(d.out.startsWith("corvane-dde "));
        for (const QStringList &bad : {QStringList{"MAL.Server", "XML"}, QStringList{"--bogus", "a", "b", "c"},
                                       QStringList{"a", "b", "c", "d"}, QStringList{"--timeout", "x", "a", "b", "c"}}) {
            d = dde(bad);
            QCOMPARE(d.code, 2);
            QVERIFY2(d.err.contains("corvane-dde:"), qPrintable(d.err));
        }
    }

    // Initiates for other applications or topics are not answered; no topic
    // is the XML topic, and names match without regard to case.
    void initiateTable_data() {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("acceptedTopic");
        QTest::newRow("other application") << "Other.App" << "XML" << 3 << "";
        QTest::newRow("System topic") << "MAL.Server" << "System" << 3 << "";
        QTest::newRow("no topic") << "MAL.Server" << "" << 1 << "XML";
        QTest::newRow("XML") << "MAL.Server" << "XML" << 1 << "XML";
        QTest::newRow("letter case") << "mal.server" << "subscription" << 1 << "Subscription";
    }
    void initiateTable() {
        QFETCH(QString, application);
        QFETCH(QString, topic);
        QFETCH(int, code);
        QFETCH(QString, acceptedTopic);
        // A missing document: its message, then a negative acknowledgement.
        if (code == 1) LinkMessageBoxQueueAnswer(LINK_IDOK);
        Dde d = dde({"--verbose", application, topic, docs_ + "/missing.crv"});
        QCOMPARE(d.code, code);
        if (code == 1) {
            QCOMPARE(d.out, "topic " + acceptedTopic + "\nnegative 0x0000\n");
            QCOMPARE(LinkMessageBoxShown().value(0).caption, linkString(6101));
        } else {
            QVERIFY2(d.err.contains("no conversation"), qPrintable(d.err));
        }
    }

    // A handled document is acknowledged positively; with "*" the program
    // ends after the acknowledgement went out.
    void executeWithAndWithoutStar() {
        for (bool star : {false, true}) {
            doctest::whenShown("AddServerWizard", [](QWidget *w) {
                QCOMPARE(static_cast<QWizard *>(w)->currentId(), 136);
                static_cast<QWizard *>(w)->reject();  // Cancel on the first page: handled
            });
            DdeRun run({"MAL.Server", "XML", (star ? "*" : "") + QString::fromLocal8Bit(serverDoc_)});
            int loop = -1;
            if (star) {
                // The hub's event loop: the quit message ends it.
                QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
                loop = QCoreApplication::exec();
            }
            Dde d = run.finished();
            QCOMPARE(d.code, 0);
            QCOMPARE(d.out, QString("positive 0x8000\n"));
            if (star) QCOMPARE(loop, 0);
        }
    }

    // While the wizard of one conversation is open, another conversation
    // is answered; the first one is acknowledged when its wizard ends.
    void twoConversationsWhileADialogIsOpen() {
        bool secondDoneWhileOpen = false;
        LinkMessageBoxQueueAnswer(LINK_IDOK);  // the second document's message
        doctest::whenShown("AddServerWizard", [&](QWidget *w) {
            Dde second = dde({"MAL.Server", "Subscription", docs_ + "/missing.sub"});
            QCOMPARE(second.code, 1);
            QCOMPARE(second.out, QString("negative 0x0000\n"));
            secondDoneWhileOpen = w->isVisible();
            static_cast<QWizard *>(w)->reject();
        });
        Dde first = dde({"MAL.Server", "XML", QString::fromLocal8Bit(serverDoc_)});
        QVERIFY(secondDoneWhileOpen);
        QCOMPARE(first.code, 0);
        QCOMPARE(first.out, QString("positive 0x8000\n"));
    }

    // Dispatch of a handed-over command line by extension.
    void documentsByExtension() {
        QByteArray upper = doctest::writeDocument(docs_, "SITE.CRV", doctest::fileBytes(serverDoc_.toStdString()));
        bool shown = false;
        doctest::whenShown("AddServerWizard", [&](QWidget *w) {
            shown = true;
            static_cast<QWizard *>(w)->reject();
        });
        HandleDocument(upper);
        QVERIFY(shown);
        // ".SUB" in capitals goes to the subscription handler, which reports
        // the missing file before it asks anything.
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        HandleDocument((docs_ + "/missing.SUB").toLocal8Bit());
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QVERIFY(LinkMessageBoxShown()[0].text.contains("missing.SUB"));
        // Another extension, or "-dde", is ignored: no window, no message.
        HandleDocument(doctest::writeDocument(docs_, "site.xml", "<MALServer/>"));
        HandleDocument("-dde");
        QTest::qWait(100);
        QVERIFY(!doctest::topLevel("AddServerWizard"));
    }
};

QTEST_MAIN(IpcTest)
#include "ipc_test.moc"
