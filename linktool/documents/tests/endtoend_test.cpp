// From web site to handheld: the reference server's auto-configuration
// document fetched over HTTP, opened as a browser would hand it over, the
// wizard finished (with its connection test), then a HotSync that brings
// the server's content into the handheld.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWizard>
#include <QtTest>

#include "documents/Documents.h"
#include "documents_fixture.h"
#include "handheld/Handheld.h"
#include "handheld/PalmDatabase.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"

// Follows one auto-configuration document through the programs that handle it and checks the
// result at each stage. initTestCase prepares the desktop, the conduit and the server once; the
// test then builds the download address, the expected server entry and the handheld's path from
// mal_ and root_. HandleDocument does not return while the wizard is open, so the wizard's steps
// are queued beforehand and their findings compared afterwards. The HotSync needs the server entry
// the wizard wrote, so the stages cannot be reordered.
class EndToEndTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::string root_;
    corvane_test::MalServer mal_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        root_ = dir_.path().toStdString();
        QVERIFY(doctest::setUpDesktop(root_));
        corvane_test::Result r = corvane_test::run({HOTSYNC_PROGRAM, "conduits", "register", CONDUIT_LIBRARY});
        QVERIFY2(r.code == 0, r.output.c_str());
        std::string demo = corvane_test::readFile(CORVANE_SOURCE_DIR "/tools/malserver/scenarios/demo.json");
        QVERIFY(!demo.empty());
        QVERIFY2(mal_.start(root_ + "/mal", demo, doctest::serverRange()), mal_.errors().c_str());
    }
    void init() { linktest::armBoxes(); }
    void cleanup() { linktest::checkBoxes(); }

    void documentAddsTheServerAndTheNextHotSyncUsesIt() {
        // The download, with the type the file association knows it by.
        std::string url = "http://127.0.0.1:" + std::to_string(mal_.port()) + "/corvane.crv";
        std::string saved = root_ + "/home/Downloads/corvane.crv";
        // curl does not create the directory of its -o file, so it has to exist first.
        QDir().mkpath(QString::fromStdString(root_ + "/home/Downloads"));
        // The body goes to the file and -w prints only the content type, so r.output can be
        // compared as a whole. curl exits with 0 for an HTTP error reply too, so the code alone
        // proves only the transfer.
        corvane_test::Result r =
            corvane_test::run({"curl", "-sS", "-o", saved, "-w", "%{content_type}", url});
        QVERIFY2(r.code == 0, r.output.c_str());
        QCOMPARE(QString::fromStdString(r.output), QString("application/x-corvane-server"));

        LinkMessageBoxQueueAnswer(LINK_IDOK);  // the test's success
        QList<int> visited;
        // A failed check leaves only this lambda; whenShown then closes the wizard, HandleDocument
        // returns, and the shortened visited list fails the comparison below.
        doctest::whenShown("AddServerWizard", [&](QWidget *top) {
            auto *w = static_cast<QWizard *>(top);
            QVERIFY(w->currentPage()->findChild<QLabel *>("1103")->text().contains("Corvane demo"));
            w->next();
            QVERIFY(doctest::pick(w->currentPage()->findChild<QComboBox *>("1079"), "Ann"));
            w->next();
            // Two next() calls have gone before, so the list starts at the third page shown.
            visited << w->currentId();
            w->next();
            visited << w->currentId();
            QLabel *status = w->currentPage()->findChild<QLabel *>("1118");
            // The wait keeps serving events, so the connection test can proceed inside the
            // wizard's own loop.
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), linkString(1084), 20000);
            w->next();
            visited << w->currentId();
            QVERIFY(w->currentPage()->findChild<QLabel *>("1110")->text().startsWith("Welcome!"));
            QTest::mouseClick(w->button(QWizard::FinishButton), Qt::LeftButton);
        });
        HandleDocument(QByteArray::fromStdString(saved));
        QCOMPARE(visited, (QList<int>{138, 143, 139}));
        QCOMPARE(doctest::serversOf("Ann"),
                 QStringList{QString("Corvane demo 127.0.0.1:%1").arg(mal_.port())});

        r = corvane_test::run({HOTSYNC_PROGRAM, "sync", "Ann", "now"}, {}, root_);
        QVERIFY2(r.code == 0, r.output.c_str());
        std::string error;
        std::string file =
            corvane::handheld::findDatabaseFile(root_ + "/data/handhelds/Ann", "CorvaneNews", error);
        QVERIFY2(!file.empty(), error.c_str());
        corvane::handheld::Database db;
        QVERIFY2(corvane::handheld::readDatabaseFile(file, db, error), error.c_str());
        QStringList texts;
        // Zeros are removed because contains() below wants an entry equal to the whole sentence,
        // not one that merely includes it.
        for (const auto &record : db.records)
            texts << QString::fromLatin1(reinterpret_cast<const char *>(record.data.data()),
                                         static_cast<int>(record.data.size()))
                         .remove(QChar(0));
        QVERIFY2(texts.contains("Harbour festival opens this weekend with boat parades and music on the quay."),
                 qPrintable(texts.join(" | ")));
        // The sync went to the server the document named.
        int pings = 0, syncs = 0;
        // Each /sync request counts once, by its first command: PING raises pings, anything else
        // syncs. The document's own download has another target and is skipped.
        for (const corvane_test::Request &q : mal_.requests()) {
            if (q.target != "/sync" || q.commands.empty()) continue;
            (q.commands[0] == "PING" ? pings : syncs)++;
        }
        QVERIFY(pings >= 1);  // the wizard's connection test
        QVERIFY(syncs >= 1);  // the HotSync
    }
};

QTEST_MAIN(EndToEndTest)
#include "endtoend_test.moc"
