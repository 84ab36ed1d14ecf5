// The "Add CorvaneLink Server" wizard on a private desktop: every page and
// jump, the duplicate case, the connection test against the reference
// server and a closed port, Cancel on the first page, and documents that
// must change nothing.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWizard>
#include <QtTest>

#include "DocumentHandlers.h"
#include "ServerWizard.h"
#include "documents_fixture.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "mal/AGMsg.h"

namespace {

// Counts the main dialog's reload requests.
class MainDialogStandIn : public QWidget {
public:
    // Set to zero by init() before each test, so a test compares it with its own count rather than
    // a running total.
    int refreshes = 0;
    bool event(QEvent *e) override {
        // The message number doubles as the Qt event type. Returning true ends the handling here,
        // and other events go on to QWidget so that the widget still behaves normally.
        if (e->type() == QEvent::Type(MSG_REFRESH_MAIN_DIALOG)) {
            refreshes++;
            return true;
        }
        return QWidget::event(e);
    }
};

// Null when the window is not a QWizard. The callbacks use the result unchecked, so
// "AddServerWizard" has to name a real wizard window.
QWizard *asWizard(QWidget *w) { return qobject_cast<QWizard *>(w); }

// Looks up a widget by its number, used as object name, on the current page alone. A widget of
// another page, or one of a different type than T, gives null, so a lookup must follow the page
// change it belongs to.
template <class T> T *child(QWizard *w, const char *name) {
    return w->currentPage() ? w->currentPage()->findChild<T *>(name) : nullptr;
}

// Clicks one of the wizard's buttons, which must be visible and enabled.
bool press(QWizard *w, QWizard::WizardButton which) {
    QAbstractButton *b = w->button(which);
    // A click on a hidden or disabled button would be dropped without a sign. Returning false
    // instead lets QVERIFY(press(...)) fail at the very step where the wizard does not offer the
    // button.
    if (!b->isVisible() || !b->isEnabled()) return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

}  // namespace

// The tests share one desktop, one running server and two users, Ann and Bob; init() brings them
// back to a known state. A wizard test registers a callback with whenShown() first and then calls
// handle(), during which the callback works through the pages. QVERIFY and QCOMPARE inside a
// callback leave just the callback, so the checks after handle() matter too: a callback that
// stopped early or did not run leaves the visited list short.
class WizardTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString docs_;
    // Declared after dir_ and therefore destroyed before it, so the server's folder still exists
    // while the server object goes away.
    corvane_test::MalServer mal_;
    corvane_test::PortClaims claims_;
    // A port claimed for this run on which these tests start nothing, so that a connection test
    // against it fails.
    int closed_ = 0;
    // Owned here: it has no parent widget, and cleanupTestCase() deletes it. The global
    // mainDialogWindow merely points to it.
    MainDialogStandIn *mainDialog_ = nullptr;

    // Writes a description that differs in name, port and extra attributes, and returns the path
    // for handle(). The name is also the file name: "Closed" with port 5000 gives Closed.crv
    // holding port="5000". The texts go into the XML unescaped, so name and extra must already be
    // valid there, and extra is whole attributes, not a value.
    QByteArray serverDocument(const QString &name, int port, const QString &extra = "") {
        return doctest::writeDocument(
            docs_, name + ".crv",
            QString(R"(<?xml version="1.0"?><site><MALServer friendlyName="%1" hostname="127.0.0.1" port="%2" )"
                    R"(username="ann" password="pw" %3/></site>)")
                .arg(name)
                .arg(port)
                .arg(extra)
                .toUtf8());
    }
    // The tests expect 1 once the wizard took the document, even when the user cancels, and 0 when
    // the document was unusable or had no valid description.
    int handle(const QByteArray &path) { return HandleServerDocument(nullptr, path); }
    // The server's request list is not emptied between tests, so a test takes this number
    // beforehand and compares it afterwards.
    size_t requestCount() { return mal_.requests().size(); }

private slots:
    // A failed check here makes Qt Test skip the test functions. The desktop is set up before the
    // server starts, and the closed port is claimed last, once the server has its own.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(doctest::setUpDesktop(dir_.path().toStdString()));
        docs_ = dir_.path();
        QVERIFY2(mal_.start(dir_.path().toStdString() + "/mal", R"({"ping": {}})", doctest::serverRange()),
                 mal_.errors().c_str());
        closed_ = claims_.claimFree(doctest::kClosedLow, doctest::kClosedHigh);
        QVERIFY(closed_ > 0);
        mainDialog_ = new MainDialogStandIn;
        mainDialogWindow = mainDialog_;
    }
    void cleanupTestCase() {
        // Cleared before the delete so that the global does not point to a destroyed widget.
        // Deleting null does nothing, which covers an initTestCase() that stopped before creating
        // the dialog.
        mainDialogWindow = nullptr;
        delete mainDialog_;
    }
    // Runs before each test function and each data row. Users keep their server lists on disk
    // between tests, so both lists are emptied here.
    void init() {
        linktest::armBoxes();
        doctest::clearServers("Ann");
        doctest::clearServers("Bob");
        // No current user, which is why the profile page in everyPageWithATest() opens on its
        // prompt. Tests that want a preselected device call makeCurrent() themselves.
        doctest::makeCurrent("");
        // The wizard leaves this global set once the user chose to skip the test. Without the
        // reset, the tests after duplicateReplacedWithoutTest() would start with the box on page
        // 138 already checked.
        skipConnectionTest = false;
        networkBusy = 0;
        mainDialog_->refreshes = 0;
    }
    void cleanup() { linktest::checkBoxes(); }

    // Advisory, profile (Next only for a real profile), test choice, a
    // passing test, the last page: the server is in Ann's list.
    void everyPageWithATest() {
        QByteArray doc = serverDocument("Reference", mal_.port(),
                                        R"(confirmationcaption="Example News" confirmation="Thank you for subscribing!")");
        // Answers the box that reports the passed test. It is queued before the wizard opens, as
        // the box comes up while the callback is still waiting for the result.
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QList<int> visited;
        doctest::whenShown("AddServerWizard", [&](QWidget *top) {
            QWizard *w = asWizard(top);
            QCOMPARE(w->windowTitle(), QString("Add CorvaneLink Server"));
            QCOMPARE(w->currentId(), 136);
            visited << w->currentId();
            QCOMPARE(child<QLabel>(w, "1103")->text(),
                     QString("Server name: Reference\r\nServer address: 127.0.0.1:%1").arg(mal_.port()));
            QVERIFY(!w->button(QWizard::BackButton)->isVisible());
            linktest::screenshots(w, "documents-wizard-136-advisory");
            QVERIFY(press(w, QWizard::NextButton));

            QCOMPARE(w->currentId(), 137);
            visited << w->currentId();
            auto *list = child<QComboBox>(w, "1079");
            QCOMPARE(list->itemText(0), QString("Select a device"));
            QCOMPARE(list->currentIndex(), 0);
            // Entry 0 is a prompt and not a device, so Next stays off until a real entry is
            // picked.
            QVERIFY(!w->button(QWizard::NextButton)->isEnabled());
            QVERIFY(doctest::pick(list, "Ann"));
            QCOMPARE(list->currentText(), QString("Ann (Palm device)"));
            QVERIFY(w->button(QWizard::NextButton)->isEnabled());
            // Picking in the list already switches the current user, before Next is pressed.
            QCOMPARE(doctest::currentName(), std::string("Ann"));
            linktest::screenshots(w, "documents-wizard-137-profile");
            QVERIFY(press(w, QWizard::NextButton));

            QCOMPARE(w->currentId(), 138);
            visited << w->currentId();
            QVERIFY(!child<QCheckBox>(w, "1116")->isChecked());
            linktest::screenshots(w, "documents-wizard-138-test-choice");
            QVERIFY(press(w, QWizard::NextButton));

            QCOMPARE(w->currentId(), 143);
            visited << w->currentId();
            QLabel *status = child<QLabel>(w, "1118");
            // The result arrives through the event loop, which this check keeps running while it
            // polls for up to 20 seconds. The page shows the same text as the message box checked
            // after handle().
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), linkString(1084), 20000);
            QVERIFY(w->button(QWizard::NextButton)->isEnabled());
            QVERIFY(w->button(QWizard::BackButton)->isEnabled());
            QVERIFY(w->button(QWizard::CancelButton)->isEnabled());
            // 1120 is the Retry button that failedTestThenCancel() uses; a passed test hides it.
            QVERIFY(!child<QPushButton>(w, "1120")->isVisible());
            QVERIFY(!child<QPlainTextEdit>(w, "1117")->toPlainText().isEmpty());
            linktest::screenshots(w, "documents-wizard-143-test-passed");
            QVERIFY(press(w, QWizard::NextButton));

            QCOMPARE(w->currentId(), 139);
            visited << w->currentId();
            // The document's confirmationcaption and confirmation attributes end up as the title
            // and text of the last page.
            QCOMPARE(child<QGroupBox>(w, "1111")->title(), QString("Example News"));
            QCOMPARE(child<QLabel>(w, "1110")->text(), QString("Thank you for subscribing!"));
            QVERIFY(!w->button(QWizard::CancelButton)->isEnabled());
            QVERIFY(!w->button(QWizard::BackButton)->isVisible());
            // Already written when the page shows.
            QCOMPARE(doctest::serversOf("Ann").size(), 1);
            linktest::screenshots(w, "documents-wizard-139-added");
            QVERIFY(press(w, QWizard::FinishButton));
        });
        QCOMPARE(handle(doc), 1);
        // The page numbers do not follow the route: the test page 143 comes before the last page
        // 139.
        QCOMPARE(visited, (QList<int>{136, 137, 138, 143, 139}));
        QCOMPARE(doctest::serversOf("Ann"), QStringList{QString("Reference 127.0.0.1:%1").arg(mal_.port())});
        QCOMPARE(doctest::serversOf("Bob"), QStringList());
        // Polled, since the refresh event may be delivered after handle() has returned. More than
        // one request would fail as well.
        QTRY_COMPARE(mainDialog_->refreshes, 1);
        // value(0) gives an empty entry when no box was shown, so a missing box fails the
        // comparison instead of reading past the end of the list.
        QCOMPARE(LinkMessageBoxShown().value(0).text, linkString(1084));
        QCOMPARE(LinkMessageBoxShown().value(0).caption, QString("CorvaneLink"));
        QCOMPARE(LinkMessageBoxShown().value(0).icon, LinkIcon::Information);
        // The password is kept in its saved form, never as the clear text.
        QVERIFY(!doctest::fileBytes(doctest::listPathOf("Ann")).contains("pw\""));
    }

    // A profile that has the server already: page 140, Back, then with the
    // test skipped straight to the last page; the old entry is replaced.
    void duplicateReplacedWithoutTest() {
        // Same address and port as the document but another name: the match goes by address, so a
        // new name does not avoid page 140.
        doctest::addServer("Ann", "Old name", "127.0.0.1", mal_.port());
        doctest::makeCurrent("Ann");
        QByteArray doc = serverDocument("New name", mal_.port());
        QList<int> visited;
        doctest::whenShown("AddServerWizard", [&](QWidget *top) {
            QWizard *w = asWizard(top);
            QVERIFY(press(w, QWizard::NextButton));
            QCOMPARE(w->currentId(), 137);
            // Ann is current, so the list opens on her entry and Next works without a pick.
            QCOMPARE(child<QComboBox>(w, "1079")->currentText(), QString("Ann (Palm device)"));
            QVERIFY(press(w, QWizard::NextButton));
            QCOMPARE(w->currentId(), 140);
            QCOMPARE(child<QLabel>(w, "1115")->text(),
                     QString("The device profile you selected already has a server matching the address "
                             "'127.0.0.1' and port %1.")
                         .arg(mal_.port()));
            linktest::screenshots(w, "documents-wizard-140-duplicate");
            // Nothing has been replaced at this point, so going forward again from 137 finds the
            // same duplicate and must return to 140.
            QVERIFY(press(w, QWizard::BackButton));
            QCOMPARE(w->currentId(), 137);
            QVERIFY(press(w, QWizard::NextButton));
            QCOMPARE(w->currentId(), 140);
            QVERIFY(press(w, QWizard::NextButton));
            QCOMPARE(w->currentId(), 138);
            // The checked box sends Next from 138 to 139, past the test page 143.
            child<QCheckBox>(w, "1116")->setChecked(true);
            QVERIFY(press(w, QWizard::NextButton));
            // Recorded after the last Next alone, which is why the expected list is just 139 and
            // not the whole route.
            visited << w->currentId();
            QVERIFY(press(w, QWizard::FinishButton));
        });
        size_t before = requestCount();
        QCOMPARE(handle(doc), 1);
        QCOMPARE(visited, QList<int>{139});
        // A single entry shows that the old one was replaced; adding the new one beside it would
        // give two.
        QCOMPARE(doctest::serversOf("Ann"), QStringList{QString("New name 127.0.0.1:%1").arg(mal_.port())});
        QCOMPARE(requestCount(), before);  // no test was run
        QVERIFY(skipConnectionTest);       // and the choice stays for the run
    }

    // A failing test: Retry and Help, Next stays off; Back and Cancel leave
    // the profile as it was.
    void failedTestThenCancel() {
        doctest::makeCurrent("Ann");
        QByteArray doc = serverDocument("Closed", closed_);
        LinkMessageBoxQueueAnswer(LINK_IDOK);  // failure
        LinkMessageBoxQueueAnswer(LINK_IDOK);  // Help
        LinkMessageBoxQueueAnswer(LINK_IDOK);  // failure after Retry
        doctest::whenShown("AddServerWizard", [&](QWidget *top) {
            QWizard *w = asWizard(top);
            QVERIFY(press(w, QWizard::NextButton));
            QVERIFY(press(w, QWizard::NextButton));
            QCOMPARE(w->currentId(), 138);
            QVERIFY(press(w, QWizard::NextButton));
            QCOMPARE(w->currentId(), 143);
            QLabel *status = child<QLabel>(w, "1118");
            // Read right after the click, with no waiting loop in between, so the page must show
            // the running state at once.
            QCOMPARE(status->text(), QString("Testing..."));
            QVERIFY(!w->button(QWizard::CancelButton)->isEnabled());
            QVERIFY(!w->button(QWizard::BackButton)->isEnabled());
            // Calls reject() directly because the Cancel button is off. Escape and closing the
            // window take the same way in a QDialog, so the wizard itself has to refuse it.
            w->reject();  // refused while the test runs
            QVERIFY(w->isVisible());
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), linkString(1085), 30000);
            QVERIFY(status->text().endsWith(AGHelpSiteAddress()));
            QVERIFY(child<QPushButton>(w, "1120")->isVisible());
            QVERIFY(child<QPushButton>(w, "1121")->isVisible());
            // A failed test blocks the way forward. The way on leads through Back to page 138,
            // where the test can be skipped.
            QVERIFY(!w->button(QWizard::NextButton)->isEnabled());
            QVERIFY(w->button(QWizard::BackButton)->isEnabled());
            linktest::screenshots(w, "documents-wizard-143-test-failed");
            // Help comes before Retry, so the boxes appear as failure, Help, failure, and boxes[1]
            // below is the one from Help.
            QTest::mouseClick(child<QPushButton>(w, "1121"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(w, "1120"), Qt::LeftButton);
            // Retry puts the running text back first. This check keeps the next wait from being
            // met by the text left over from the first failure.
            QCOMPARE(status->text(), QString("Testing..."));
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), linkString(1085), 30000);
            QVERIFY(press(w, QWizard::BackButton));
            QCOMPARE(w->currentId(), 138);
            QVERIFY(press(w, QWizard::CancelButton));
        });
        // The result says that the document was handled, not that a server was added: it is 1
        // although Ann's list stays empty.
        QCOMPARE(handle(doc), 1);
        QCOMPARE(doctest::serversOf("Ann"), QStringList());
        QList<LinkShownBox> boxes = LinkMessageBoxShown();
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[0].icon, LinkIcon::Warning);
        QCOMPARE(boxes[1].text, linkString(61));
        QVERIFY(boxes[1].text.endsWith(AGHelpSiteAddress()));
        QCOMPARE(boxes[1].icon, LinkIcon::Information);
    }

    // Cancel on the first page counts as handled: nothing is submitted.
    void cancelOnFirstPage() {
        doctest::makeCurrent("Ann");
        // Gives Ann's list some content, so that the byte comparison covers an existing entry as
        // well as an added one.
        doctest::addServer("Ann", "Sub", "127.0.0.1", mal_.port());
        QByteArray before = doctest::fileBytes(doctest::listPathOf("Ann"));
        size_t requests = requestCount();
        doctest::whenShown("AddServerWizard", [&](QWidget *top) { QVERIFY(press(asWizard(top), QWizard::CancelButton)); });
        // The port is one above the existing entry's, so this document describes a different
        // server and would show up as a new entry if it were stored.
        QCOMPARE(handle(serverDocument("Other", mal_.port() + 1)), 1);
        QCOMPARE(doctest::fileBytes(doctest::listPathOf("Ann")), before);
        QCOMPARE(requestCount(), requests);
    }

    // Without a real profile the profile page is skipped, and nothing is
    // added at the end.
    void noProfileSkipsTheProfilePage() {
        QByteArray doc = serverDocument("Nowhere", mal_.port());
        corvane_test::Result r = corvane_test::run({HOTSYNC_PROGRAM, "users", "remove", "Ann"});
        corvane_test::Result r2 = corvane_test::run({HOTSYNC_PROGRAM, "users", "remove", "Bob"});
        // Both users must be gone for this case. If the tool refuses either removal, the test is
        // skipped and not counted as failed.
        if (r.code != 0 || r2.code != 0) QSKIP("hotsync cannot remove users here");
        QList<int> visited;
        doctest::whenShown("AddServerWizard", [&](QWidget *top) {
            QWizard *w = asWizard(top);
            QVERIFY(press(w, QWizard::NextButton));
            // The first Next already leads to 138, so page 137 was left out.
            visited << w->currentId();
            child<QCheckBox>(w, "1116")->setChecked(true);
            QVERIFY(press(w, QWizard::NextButton));
            visited << w->currentId();
            QVERIFY(press(w, QWizard::FinishButton));
        });
        QCOMPARE(handle(doc), 1);
        QCOMPARE(visited, (QList<int>{138, 139}));
        // Puts both users back, since the tests after this one make Bob or Ann current again.
        for (const char *user : {"Ann", "Bob"})
            QCOMPARE(corvane_test::run({HOTSYNC_PROGRAM, "users", "add", user}).code, 0);
        QCOMPARE(doctest::serversOf("Ann"), QStringList());
    }

    // A readable document without a valid description: its message, then
    // the subscription path (here with no server to send to).
    void invalidDescription() {
        // The document below is well-formed but, unlike those from serverDocument(), names no
        // user. Two answers are queued because two boxes follow: the one about the description and
        // the one from the subscription path.
        doctest::makeCurrent("Bob");
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QByteArray doc = doctest::writeDocument(docs_, "invalid.crv",
                                                R"(<MALServer friendlyName="A" hostname="h" port="80"/>)");
        QCOMPARE(handle(doc), 0);
        QList<LinkShownBox> boxes = LinkMessageBoxShown();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].caption, QString("Invalid Autoconfiguration"));
        QCOMPARE(boxes[0].text, linkString(1071));
        QCOMPARE(boxes[0].icon, LinkIcon::Warning);
        QCOMPARE(boxes[1].caption, linkString(59));
        QCOMPARE(doctest::serversOf("Bob"), QStringList());
    }

    // Documents that must change nothing and send nothing: one clear
    // message each.
    void unusableDocuments_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("content");
        // A string number for linkString(). In the rows below 6108 goes with content that fails
        // while being parsed, and 6101 with a file or path that is turned down as a document.
        QTest::addColumn<int>("caption");
        QTest::addColumn<QString>("phrase");
        QByteArray deep;
        // The 300 elements are never closed either, yet the row expects the message about depth,
        // so the depth check has to stop the parser before it reaches the missing end tags.
        for (int i = 0; i < 300; i++) deep += "<a>";
        QByteArray bomb = R"(<?xml version="1.0"?><!DOCTYPE b [<!ENTITY a0 "aaaaaaaaaaaaaaaaaaaa">)";
        // Each level refers ten times to the one below, so a11 stands for 10 to the power of 11
        // copies of a0 while the file itself stays small. The expansion must be refused before it
        // is carried out.
        for (int i = 1; i < 12; i++) {
            QByteArray refs;
            for (int k = 0; k < 10; k++) refs += "&a" + QByteArray::number(i - 1) + ";";
            bomb += "<!ENTITY a" + QByteArray::number(i) + " \"" + refs + "\">";
        }
        bomb += R"(]><MALServer friendlyName="&a11;" hostname="h" port="1" username="u"/>)";
        // The server element is complete and the damage comes after it, so this row fails if the
        // document is used before it was read to its end.
        QTest::newRow("damaged") << QByteArray("damaged.crv")
                                 << QByteArray(R"(<MALServer friendlyName="A" hostname="h" port="1" username="u"/><b)")
                                 << 6108 << "is damaged";
        QTest::newRow("deep") << QByteArray("deep.crv") << deep << 6108 << "too deeply";
        QTest::newRow("entity bomb") << QByteArray("bomb.crv") << bomb << 6108 << "expands its entities";
        // 1048577 bytes, one more than 1 MB.
        QTest::newRow("huge") << QByteArray("huge.crv") << QByteArray(1024 * 1024 + 1, ' ') << 6101 << "larger than 1 MB";
        // The length is given because the constructor would otherwise stop at the zero byte and
        // keep just "<a>": 3 + 1 + 4 + 4 makes 12 bytes.
        QTest::newRow("zero byte") << QByteArray("zero.crv") << QByteArray("<a>\0<b/></a>", 12) << 6101
                                   << "zero byte";
        // Empty content tells unusableDocuments() to write no file, which this row and the long
        // name rely on.
        QTest::newRow("missing") << QByteArray("missing.crv") << QByteArray() << 6101 << "cannot find";
        QTest::newRow("directory") << QByteArray("folder.crv") << QByteArray() << 6101 << "not a document file";
        // The name alone has 304 bytes, so the path is over 259 whatever folder it is in.
        QTest::newRow("long name") << QByteArray(300, 'n') + ".crv" << QByteArray() << 6101 << "longer than 259";
    }
    void unusableDocuments() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, content);
        QFETCH(int, caption);
        QFETCH(QString, phrase);
        doctest::makeCurrent("Ann");
        doctest::addServer("Ann", "Sub", "127.0.0.1", mal_.port());
        QByteArray before = doctest::fileBytes(doctest::listPathOf("Ann"));
        size_t requests = requestCount();
        // Joined as bytes, the form handle() takes, so the name from the row reaches it unchanged.
        QByteArray path = (docs_ + "/").toLocal8Bit() + name;
        if (name == "folder.crv") QDir().mkpath(QString::fromLocal8Bit(path));
        else if (!content.isEmpty()) doctest::writeDocument(docs_, QString::fromLocal8Bit(name), content);
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(handle(path), 0);
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QCOMPARE(LinkMessageBoxShown()[0].caption, linkString(caption));
        // Prints the message actually shown when the phrase is not in it.
        QVERIFY2(LinkMessageBoxShown()[0].text.contains(phrase), qPrintable(LinkMessageBoxShown()[0].text));
        QCOMPARE(doctest::fileBytes(doctest::listPathOf("Ann")), before);
        QCOMPARE(requestCount(), requests);
    }
};

// Creates the QApplication that the widgets need. The moc file is included below because the
// Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
