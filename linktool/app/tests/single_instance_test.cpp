// The real CorvaneLink program on a private desktop: what each command line
// does in a first instance, hand-overs to a running instance, and starts
// that race an instance as it ends. The program reports what it did
// through CORVANE_LINK_TRACE.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>

#include "CommandLine.h"
#include "corvane_test_support.h"
#include "palmdesktop/PalmDesktop.h"

class SingleInstanceTest : public QObject {
    Q_OBJECT
    QTemporaryDir root;
    QString tracePath;

    QStringList trace() {
        QFile file(tracePath);
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromLatin1(file.readAll()).split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }
    bool waitForTrace(const QString &line, int ms = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (trace().contains(line)) return true;
            QThread::msleep(20);
        }
        return false;
    }
    // Every program started; cleanup() ends what a failed test left.
    QList<QProcess *> started;

    QProcess *start(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment()) {
        auto *p = new QProcess;
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A program outlives no test run, even one that is killed.
        p->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        if (!env.isEmpty()) p->setProcessEnvironment(env);
        p->start(CORVANE_LINK_PROGRAM, args);
        p->waitForStarted(10000);
        started << p;
        return p;
    }
    static void end(QProcess *p) {
        if (p->state() != QProcess::NotRunning) {
            ::kill(pid_t(p->processId()), SIGTERM);
            if (!p->waitForFinished(10000)) p->kill();
            p->waitForFinished(10000);
        }
    }

private slots:
    void initTestCase() {
        QVERIFY(root.isValid());
        corvane_test::usePrivateDesktop(root.path().toStdString());
        QCOMPARE(corvane_test::run({CORVANE_SETUP_TOOL, "--quiet"}).code, 0);
        char *dir = nullptr;
        PalmDesktopAddUser("Alice", &dir);
        free(dir);
        tracePath = root.path() + "/trace";
        qputenv("CORVANE_LINK_TRACE", tracePath.toLocal8Bit());
    }
    void init() { QFile::remove(tracePath); }
    void cleanup() {
        for (QProcess *p : started) {
            end(p);
            delete p;
        }
        started.clear();
    }

    void commandLineRules() {
        char *none[] = {(char *)"CorvaneLink", nullptr};
        QCOMPARE(RawCommandLine(1, none), QByteArray());
        char *args[] = {(char *)"CorvaneLink", (char *)"-activesync", (char *)"", nullptr};
        QCOMPARE(RawCommandLine(3, args), QByteArray("-activesync "));
        QVERIFY(ClassifyCommandLine("") == LinkCommand::ShowDialog);
        QVERIFY(ClassifyCommandLine("-dde") == LinkCommand::DdeServer);
        QVERIFY(ClassifyCommandLine("-dde x") == LinkCommand::Document);
        QVERIFY(ClassifyCommandLine("-DDE") == LinkCommand::Document);
        QVERIFY(ClassifyCommandLine("x -activesync y") == LinkCommand::ShowDialog);
        QVERIFY(ClassifyCommandLine("-activesync") == LinkCommand::Document);
        QCOMPARE(AbsoluteDocumentPath("news.crv"), QFile::encodeName(QDir::currentPath() + "/news.crv"));
        for (const char *kept : {"/tmp/a.crv", "-dde x", "-dde", "", "x -activesync y", "http://h/a.crv"})
            QCOMPARE(AbsoluteDocumentPath(kept), QByteArray(kept));
        QByteArray token, line;
        DecodeHandOver(EncodeHandOver("tok\n1", "/a b/c.crv"), &token, &line);
        QCOMPARE(token, QByteArray("tok1"));
        QCOMPARE(line, QByteArray("/a b/c.crv"));
    }

    // A first instance alone: documents end the program after they are
    // handled; the dialog and the DDE server wait (ended by SIGTERM here).
    void firstInstance_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("endsByItself");
        QTest::newRow("-dde x is a document") << QStringList{"-dde", "x"} << "document -dde x" << true;
        QTest::newRow("a document") << QStringList{"/tmp/no such/offer.txt"} << "document /tmp/no such/offer.txt"
                                    << true;
        QTest::newRow("empty") << QStringList{} << "main-dialog" << false;
        QTest::newRow("-activesync ") << QStringList{"-activesync", ""} << "main-dialog" << false;
        QTest::newRow("text -activesync text") << QStringList{"x", "-activesync", "y"} << "main-dialog" << false;
        QTest::newRow("exactly -dde") << QStringList{"-dde"} << "dde-server" << false;
    }
    void firstInstance() {
        QFETCH(QStringList, args);
        QFETCH(QString, first);
        QFETCH(bool, endsByItself);
        QProcess *p = start(args);
        QVERIFY(waitForTrace(first));
        if (endsByItself) {
            QVERIFY(p->waitForFinished(10000));
        } else {
            QThread::msleep(200);
            QCOMPARE(p->state(), QProcess::Running);
            ::kill(pid_t(p->processId()), SIGTERM);
            QVERIFY(p->waitForFinished(10000));
            QVERIFY(trace().contains("close-program"));
        }
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }

    // While the first instance shows its main dialog, second starts hand
    // over and end; the first handles them and keeps running.
    void secondStartHandsOver() {
        QProcess *first = start({});
        QVERIFY(waitForTrace("main-dialog"));
        struct Case {
            QStringList args;
            QStringList expected;
        } cases[] = {
            {{"/tmp/Offer One.txt"}, {"handover /tmp/Offer One.txt", "document /tmp/Offer One.txt"}},
            {{"-dde"}, {"handover -dde", "document -dde"}},
            {{}, {"handover "}},
            {{"-activesync", ""}, {"handover -activesync "}},
        };
        for (const Case &c : cases) {
            QProcess *second = start(c.args);
            QVERIFY(second->waitForFinished(10000));
            QCOMPARE(second->exitCode(), 0);
            for (const QString &line : c.expected) QVERIFY2(waitForTrace(line), qPrintable(line));
        }
        QCOMPARE(trace().count("main-dialog"), 1);  // raised, not opened again
        QCOMPARE(first->state(), QProcess::Running);

        // The desktop's activation token travels with the hand-over.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_ACTIVATION_TOKEN", "token-1234");
        QProcess *withToken = start({}, env);
        QVERIFY(withToken->waitForFinished(10000));
        QVERIFY(waitForTrace("activation token-1234"));
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A second start that meets the first instance as it ends (its document
    // handled, the program going) does not lose its document: the running
    // instance handles it before it ends, or the start becomes the first
    // instance itself.
    void raceWithEndingFirstInstance() {
        for (int round = 0; round < 16; ++round) {
            QFile::remove(tracePath);
            QString a = root.path() + QString("/a%1.txt").arg(round), b = root.path() + QString("/b%1.txt").arg(round);
            QProcess *first = start({a});
            QVERIFY(waitForTrace("document " + a));
            QThread::usleep(unsigned(round % 4) * 2000);
            QProcess *second = start({b});
            QVERIFY(first->waitForFinished(10000));
            QVERIFY(second->waitForFinished(10000));
            QCOMPARE(first->exitCode(), 0);
            QCOMPARE(second->exitCode(), 0);
            QStringList lines = trace();
            QVERIFY2(lines.contains("document " + b), qPrintable(lines.join(" | ")));
            cleanup();
        }
    }

    // A command line too long to hand over is refused before anything runs.
    void overlongCommandLine() {
        QProcess *p = start({QString(5000, 'x') + ".crv"});
        QVERIFY(p->waitForFinished(10000));
        QCOMPARE(p->exitCode(), 2);
        QVERIFY(trace().isEmpty());
    }

    void helpWithoutDisplay() {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        p.setProcessEnvironment(env);
        for (const char *arg : {"--help", "--version"}) {
            p.start(CORVANE_LINK_PROGRAM, {arg});
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitCode(), 0);
            QByteArray out = p.readAllStandardOutput();
            QVERIFY(out.startsWith(arg == QByteArray("--help") ? "Usage: CorvaneLink" : "CorvaneLink "));
        }
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
