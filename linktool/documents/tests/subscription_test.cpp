// Subscription submission against the reference server: the user and
// server choices, the exact XMLDATA body with and without the envelope,
// the busy window turning into Close, the refusals and failures, and files
// that are never sent.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "DocumentHandlers.h"
#include "Subscription.h"
#include "documents_fixture.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"

namespace {

// Submits small documents through the handlers and compares the return value, the windows and
// boxes shown, and what the server recorded. The servers start once in initTestCase and are
// shared, while init resets the server lists, the current profile and networkBusy. A submission
// returns only when its windows are done, so a test queues its window steps and box answers first
// and makes the call last. The records in mal_ grow from test to test, so most tests compare
// against a count taken just before.
const QByteArray kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><!DOCTYPE zezozer_subs_file [ <!ELEMENT sub (#PCDATA)>]><sub>";

// The subscriptions a reference server recorded, in order.
QList<QJsonObject> submissions(const corvane_test::MalServer &server) {
    // The file is read afresh on each call, one JSON object per line. A missing file gives an
    // empty list, and a line that does not parse, such as the empty piece after the last newline,
    // becomes an empty object without a kind and is skipped.
    QList<QJsonObject> out;
    QFile f(QString::fromStdString(server.recordPath()));
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("kind").toString() == "subscription") out << o;
    }
    return out;
}

QPushButton *busyButton() {
    // Looked up anew each time, since the window comes and goes; null means it is not up. The same
    // button cancels while sending and closes afterwards, so callers tell the states apart by its
    // text.
    QWidget *busy = doctest::topLevel("119");
    return busy ? busy->findChild<QPushButton *>("2") : nullptr;
}

// Once the busy window offers Close, records its text and presses Close;
// *pressed starts at the press.
void closeBusyWindow(QString *text, QElapsedTimer *pressed, const QString &screenshot = "") {
    // The lambda copies the pointers, so text and pressed must outlive the submission the caller
    // starts next. If Close is not offered within 20 s nothing is pressed and pressed stays
    // invalid.
    doctest::whenReady([] { return busyButton() && busyButton()->text() == "&Close"; },
                       [=] {
                           *text = doctest::topLevel("119")->findChild<QLabel *>("1091")->text();
                           // Text and picture are taken before the click, which may take the
                           // window away.
                           if (!screenshot.isEmpty()) linktest::screenshots(doctest::topLevel("119"), screenshot);
                           pressed->start();
                           busyButton()->click();
                       });
}

// Calls seen(window) when a top-level window of that object name is shown.
class ShowWatch : public QObject {
public:
    ShowWatch(QString name, std::function<void(QWidget *)> seen) : name_(std::move(name)), seen_(std::move(seen)) {
        // A filter on the application sees the Show event before the window itself does, so no
        // polling interval can miss a short-lived window.
        qApp->installEventFilter(this);
    }
    ~ShowWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::Show && object->objectName() == name_ && object->isWidgetType())
            seen_(static_cast<QWidget *>(object));
        // False lets the event go on to its window; true would swallow it.
        return false;
    }

private:
    QString name_;
    std::function<void(QWidget *)> seen_;
};

}  // namespace

class SubscriptionTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString docs_;
    corvane_test::MalServer mal_, refusing_, silent_, stalling_;
    corvane_test::PortClaims claims_;
    // A port on which no server is started, for connections that must fail. Its range, 24850 to
    // 24899, does not overlap the servers' 24700 to 24849.
    int closed_ = 0;
    QByteArray sub_;

    bool start(corvane_test::MalServer &server, const char *name, const std::string &scenario) {
        // Each server gets a directory of its own, which keeps the records of one out of
        // another's.
        bool ok = server.start(dir_.path().toStdString() + "/" + name, scenario, doctest::serverRange());
        if (!ok) qWarning("%s", server.errors().c_str());
        return ok;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(doctest::setUpDesktop(dir_.path().toStdString()));
        docs_ = dir_.path();
        QVERIFY(start(mal_, "mal", "{}"));
        // This goodbye differs from the accepted "Subs file submitted successfully" only in its
        // first letter, which is enough to make the submission a failure.
        QVERIFY(start(refusing_, "refusing",
                      R"({"subscription": {"goodbye": {"message": "subs file submitted successfully"}}})"));
        QVERIFY(start(silent_, "silent", R"({"subscription": {"goodbye": null}})"));
        QVERIFY(start(stalling_, "stalling", R"({"subscription": {"stallBeforeReply": 8}})"));
        closed_ = claims_.claimFree(doctest::kClosedLow, doctest::kClosedHigh);
        sub_ = doctest::writeDocument(docs_, "news.sub", "abc");
    }
    // Runs before each data row as well as each plain test. Clearing the lists restores whatever
    // profile was current, so the profile has to be reset separately. networkBusy is reset because
    // secondSubmissionRefused leaves it at 1, and the next submission would be refused.
    void init() {
        linktest::armBoxes();
        doctest::clearServers("Ann");
        doctest::clearServers("Bob");
        doctest::makeCurrent("");
        networkBusy = 0;
    }
    void cleanup() { linktest::checkBoxes(); }

    // The user is chosen, the one valid server gets the enveloped text with
    // its terminating zero; the server's goodbye confirms.
    void enveloped() {
        doctest::addServer("Ann", "News", "127.0.0.1", mal_.port());
        doctest::addServer("Ann", "Incomplete", "", 80);  // not valid: never offered
        QString busyText, firstText;
        QElapsedTimer pressed;
        // No profile is current after init, so the user is asked for. The first row is only a
        // prompt, and OK stays disabled until a real user is picked.
        doctest::whenShown("121", [](QWidget *d) {
            QCOMPARE(d->windowTitle(), QString("CorvaneLink Automatic Configuration"));
            auto *list = d->findChild<QComboBox *>("1079");
            QCOMPARE(list->itemText(0), QString("Select a device"));
            auto *ok = d->findChild<QPushButton *>("1");
            QVERIFY(!ok->isEnabled());
            QVERIFY(doctest::pick(list, "Ann"));
            QVERIFY(ok->isEnabled());
            linktest::screenshots(d, "documents-121-choose-user");
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        // The busy window's first text, taken as it comes up: a quick
        // server may answer before any poll would see the window.
        ShowWatch watch("119", [&](QWidget *busy) {
            // Only the first showing counts; a later one could already carry the server's answer.
            if (!firstText.isEmpty()) return;
            firstText = busy->findChild<QLabel *>("1091")->text();
            busy->grab().save(linktest::screenshotDir() + "/documents-119-sending.png");
        });
        closeBusyWindow(&busyText, &pressed, "documents-119-submitted");
        QCOMPARE(HandleSubscriptionDocument(nullptr, sub_), 1);
        QCOMPARE(firstText,
                 QString("Sending subscriptions data to News at address 127.0.0.1, port %1...").arg(mal_.port()));
        QCOMPARE(busyText, QString("Message from server: Subs file submitted successfully"));
        // Close ends the wait before the window's own five seconds (with
        // room for a loaded machine).
        QVERIFY(pressed.isValid() && pressed.elapsed() < 4500);
        // Choosing Ann in the dialog also made her profile the current one.
        QCOMPARE(doctest::currentName(), std::string("Ann"));
        QList<QJsonObject> got = submissions(mal_);
        // An exact count, not a difference, so this test must stay ahead of the others that submit
        // to mal_.
        QCOMPARE(got.size(), 1);
        QCOMPARE(got[0].value("path").toString(), QString("/sync/sub"));
        QJsonObject s = got[0].value("subscription").toObject();
        // The zero is added as a one-byte array, because a string literal would end before it.
        QByteArray payload = kEnvelopeHead + "abc</sub>" + QByteArray(1, '\0');
        // The head has 100 bytes, "abc" 3, "</sub>" 6 and the terminating zero 1, together 110.
        QCOMPARE(payload.size(), 110);
        QCOMPARE(s.value("length").toInt(), 110);
        QCOMPARE(s.value("content").toString(), QString("abc"));
        // 6e is 110 in hexadecimal: one length byte stands before the payload.
        QCOMPARE(s.value("bodyHex").toString().toLatin1(), "6e" + payload.toHex());
        QVERIFY(s.value("nonceIsPayloadDigest").toBool());
        // One exchange, no device information asked for.
        QStringList names;
        for (const QJsonValue &c : got[0].value("commands").toArray()) names << c.toObject().value("name").toString();
        QCOMPARE(names, (QStringList{"AG_HELLO_CMD", "AG_XMLDATA_CMD", "AG_END_CMD"}));
    }

    // A ".crv" that is not a server description goes without the envelope.
    void notAServerDescription() {
        doctest::makeCurrent("Bob");
        doctest::addServer("Bob", "News", "127.0.0.1", mal_.port());
        QString busyText;
        QElapsedTimer pressed;
        closeBusyWindow(&busyText, &pressed);
        int before = submissions(mal_).size();
        QCOMPARE(HandleServerDocument(nullptr, doctest::writeDocument(docs_, "plain.crv", "abc")), 1);
        QCOMPARE(busyText, QString("Message from server: File submitted successfully"));
        QList<QJsonObject> got = submissions(mal_);
        QCOMPARE(got.size(), before + 1);
        QJsonObject s = got.last().value("subscription").toObject();
        // 04 is the length, 61 62 63 are "abc" and 00 is the terminating zero, which the length
        // includes.
        QCOMPARE(s.value("bodyHex").toString(), QString("0461626300"));
        QVERIFY(!s.value("envelope").toBool());
    }

    // Several valid servers: dialog 141 lists them; the chosen one gets it,
    // Cancel sends nothing and counts as handled.
    void serverChoice() {
        doctest::makeCurrent("Ann");
        // The closed port comes first and is preselected, so the submission can succeed only if
        // the pick of "News" takes effect.
        doctest::addServer("Ann", "Closed", "127.0.0.1", closed_);
        doctest::addServer("Ann", "News", "127.0.0.1", mal_.port());
        QString busyText;
        QElapsedTimer pressed;
        doctest::whenShown("141", [&](QWidget *d) {
            auto *list = d->findChild<QComboBox *>("1079");
            QCOMPARE(list->count(), 2);
            QCOMPARE(list->itemText(0), QString("Closed (127.0.0.1:%1)").arg(closed_));
            QCOMPARE(list->currentIndex(), 0);
            linktest::screenshots(d, "documents-141-choose-server");
            QVERIFY(doctest::pick(list, "News"));
            QTest::mouseClick(d->findChild<QPushButton *>("1"), Qt::LeftButton);
        });
        closeBusyWindow(&busyText, &pressed);
        int before = submissions(mal_).size();
        QCOMPARE(SubmitDocument(nullptr, sub_, true), 1);
        QCOMPARE(busyText, QString("Message from server: Subs file submitted successfully"));
        QCOMPARE(submissions(mal_).size(), before + 1);

        doctest::whenShown("141", [](QWidget *d) {
            QTest::mouseClick(d->findChild<QPushButton *>("2"), Qt::LeftButton);
        });
        QCOMPARE(SubmitDocument(nullptr, sub_, true), 1);
        QCOMPARE(submissions(mal_).size(), before + 1);
    }

    // Failures end in message 58, the refusal of a second submission in
    // 1073 alone.
    void failures_data() {
        // server selects the port, and an empty name adds no server at all. An empty busyText
        // means no busy window is expected, so none is waited for.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("busyText");
        // The server's message is still displayed, although the result is a failure.
        QTest::newRow("other letter case") << "refusing" << "Message from server: subs file submitted successfully";
        QTest::newRow("no goodbye message") << "silent" << "Unable to connect successfully to server.";
        QTest::newRow("closed port") << "closed" << "Unable to connect successfully to server.";
        QTest::newRow("no valid server") << "" << "";
    }
    void failures() {
        QFETCH(QString, server);
        QFETCH(QString, busyText);
        doctest::makeCurrent("Ann");
        int port = server == "refusing" ? refusing_.port() : server == "silent" ? silent_.port() : closed_;
        if (!server.isEmpty()) doctest::addServer("Ann", "Only", "127.0.0.1", port);
        QString shown;
        QElapsedTimer pressed;
        if (!busyText.isEmpty()) closeBusyWindow(&shown, &pressed);
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(SubmitDocument(nullptr, sub_, true), 0);
        QCOMPARE(shown, busyText);
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QCOMPARE(LinkMessageBoxShown()[0].caption, QString("CorvaneLink Submission Failure"));
        QCOMPARE(LinkMessageBoxShown()[0].text, linkString(58));
        QCOMPARE(LinkMessageBoxShown()[0].icon, LinkIcon::Warning);
        // A failed submission must give the flag back, or each later one would be refused.
        QCOMPARE(networkBusy.load(), 0);
    }

    void secondSubmissionRefused() {
        doctest::makeCurrent("Ann");
        doctest::addServer("Ann", "News", "127.0.0.1", mal_.port());
        networkBusy = 1;  // a submission or a connection test is running
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        int before = submissions(mal_).size();
        QCOMPARE(SubmitDocument(nullptr, sub_, true), 0);
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QCOMPARE(LinkMessageBoxShown()[0].caption, QString("Submission failure"));
        QCOMPARE(LinkMessageBoxShown()[0].text, linkString(1073));
        QCOMPARE(LinkMessageBoxShown()[0].icon, LinkIcon::None);
        QCOMPARE(networkBusy.load(), 1);  // still the other operation's
        QCOMPARE(submissions(mal_).size(), before);
    }

    // A second document handed over while the first one's busy window is
    // up is refused; Cancel stops the first at once.
    void cancelWhileSending() {
        doctest::makeCurrent("Ann");
        doctest::addServer("Ann", "Slow", "127.0.0.1", stalling_.port());
        // Not a result the checks accept, so the comparison below also fails if the second
        // submission never ran.
        int secondResult = -1;
        QList<LinkShownBox> boxesDuring;
        QElapsedTimer pressed;
        // A recorded submission shows that the server has the request. Only this test submits to
        // stalling_, so a non-empty record is enough.
        doctest::whenReady([this] { return busyButton() && !submissions(stalling_).isEmpty(); }, [&] {
            // The request is out and the reply is being awaited.
            LinkMessageBoxQueueAnswer(LINK_IDOK);
            // This call is nested in the first submission's wait and has to come before the click,
            // while that one still holds networkBusy.
            secondResult = SubmitDocument(nullptr, sub_, true);
            // A copy taken now holds the refusal alone; the first submission's own failure box
            // follows after Cancel.
            boxesDuring = LinkMessageBoxShown();
            pressed.start();
            QTest::mouseClick(busyButton(), Qt::LeftButton);
        });
        // Queued before the lambda queues its own, but both answers are OK, so it does not matter
        // which box takes which.
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(SubmitDocument(nullptr, sub_, true), 0);
        QVERIFY(pressed.isValid());
        QVERIFY(pressed.elapsed() < 7000);  // not the server's 8 s
        QVERIFY(!doctest::topLevel("119"));
        QCOMPARE(secondResult, 0);
        QCOMPARE(boxesDuring.size(), 1);
        QCOMPARE(boxesDuring[0].text, linkString(1073));
        QCOMPARE(LinkMessageBoxShown().size(), 2);
        QCOMPARE(LinkMessageBoxShown()[1].text, linkString(58));
    }

    // Files that cannot be sent are reported before anything is asked.
    void unusableFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("missing") << "missing.sub" << "cannot find";
        QTest::newRow("directory") << "folder.subs" << "not a document file";
        QTest::newRow("zero byte") << "zero.SUB" << "zero byte";
        // 280 letters and ".sub" make 284 characters, over the limit even without the directory.
        // No such file is created.
        QTest::newRow("long name") << QString(280, 'x') + ".sub" << "longer than 259";
    }
    void unusableFiles() {
        QFETCH(QString, name);
        QFETCH(QString, phrase);
        doctest::makeCurrent("Ann");
        doctest::addServer("Ann", "News", "127.0.0.1", mal_.port());
        QDir().mkpath(docs_ + "/folder.subs");
        // The explicit length keeps the bytes after the zero; without it the content would end at
        // "ab".
        doctest::writeDocument(docs_, "zero.SUB", QByteArray("ab\0cd", 5));
        int before = submissions(mal_).size();
        LinkMessageBoxQueueAnswer(LINK_IDOK);
        QCOMPARE(HandleSubscriptionDocument(nullptr, (docs_ + "/" + name).toLocal8Bit()), 0);
        QCOMPARE(LinkMessageBoxShown().size(), 1);
        QVERIFY2(LinkMessageBoxShown()[0].text.contains(phrase), qPrintable(LinkMessageBoxShown()[0].text));
        QVERIFY(!doctest::topLevel("121"));
        QCOMPARE(submissions(mal_).size(), before);
    }

    // Cancel in the user choice: handled, nothing sent.
    void userChoiceCancelled() {
        doctest::addServer("Ann", "News", "127.0.0.1", mal_.port());
        doctest::whenShown("121", [](QWidget *d) {
            QTest::mouseClick(d->findChild<QPushButton *>("2"), Qt::LeftButton);
        });
        int before = submissions(mal_).size();
        // Cancelling returns 1, like a successful submission; 0 is for refusals and failures,
        // which also show a box.
        QCOMPARE(HandleSubscriptionDocument(nullptr, sub_), 1);
        QCOMPARE(submissions(mal_).size(), before);
    }
};

// Qt Test runs the slots in the order they are declared, which the exact count in enveloped
// depends on.
QTEST_MAIN(SubscriptionTest)
#include "subscription_test.moc"
