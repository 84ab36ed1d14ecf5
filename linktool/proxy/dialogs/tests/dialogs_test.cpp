// The Proxy Settings and Exceptions dialogs, the exception list text, the
// summary text, and Configure Proxy: the front end chosen by the
// use-wizards preference, switching between them, and what is saved.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QWizard>
#include <QtTest>

#include "desktop/AGConfigFiles.h"
#include "desktop/AGVazuraRode.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "proxy_gui_support.h"
#include "proxydialogs/ProxyDialogs.h"

using namespace proxytest;

namespace {

// Finds a control by its object name at any depth below w. The warning names the missing control,
// which a bare null pointer would not.
template <typename T>
T *child(QWidget *w, const char *name) {
    T *c = w->findChild<T *>(name);
    if (!c) qWarning("no control %s", name);
    return c;
}

QPushButton *button(QWidget *w, const char *name) { return child<QPushButton>(w, name); }

// A record with every setting filled, so a test can see which fields a front end changes and which
// it leaves. The strings are heap copies because the record takes them over. The caller frees the
// record with AGLocationConfigFree().
AGLocationConfig *fullRecord() {
    AGLocationConfig *c = AGLocationConfigNew();
    c->source = AG_LOCATION_SOURCE_NETSCAPE;
    c->useHttpProxy = TRUE;
    c->httpProxyHost = strdup("web.corp");
    c->httpProxyPort = 3128;
    c->useProxyAuthentication = TRUE;
    c->proxyUsername = strdup("ann");
    c->proxyPassword = strdup("s3cret");
    c->useSocksProxy = TRUE;
    c->socksProxyHost = strdup("sock.corp");
    c->socksProxyPort = 1080;
    c->secureProxyHost = strdup("ssl.corp");
    c->secureProxyPort = 443;
    c->autoConfigUrl = strdup("http://pac/p.pac");
    setExceptions(c, {"intranet", ".corp"});
    return c;
}

}  // namespace

// The front ends are modal, so a call that opens one does not return until it is closed. Each test
// therefore hands whenModal() a handler before making that call. The handler checks and operates
// the window, and has to end by closing it.
class ProxyDialogsTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::string root_;

private slots:
    // The private desktop is set up before any test runs, so that settings and the location file
    // lie under the temporary directory and not in the user's own.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        root_ = dir_.path().toStdString();
        usePrivateDesktop(root_);
        setDefaultBrowser(root_, "");
        LinkInitResources();
    }
    // Qt Test runs this before each test and before each row of a data-driven one. The location
    // file is removed so that a file found later was written by the test itself.
    void init() {
        linktest::armBoxes();
        closingFlag = 0;
        QFile::remove(QString::fromStdString(locationPath()));
    }
    // Counterpart of armBoxes() in init(), run after each test and each data row.
    void cleanup() { linktest::checkBoxes(); }

    void settingsDialogShowsTheRecord() {
        AGLocationConfig *c = fullRecord();
        whenModal("116", [](QWidget *d) {
            QCOMPARE(d->windowTitle(), QString("Proxy Settings"));
            QVERIFY(child<QCheckBox>(d, "1064")->isChecked());
            QCOMPARE(child<QLineEdit>(d, "1069")->text(), QString("web.corp"));
            QCOMPARE(child<QLineEdit>(d, "1068")->text(), QString("3128"));
            QVERIFY(child<QCheckBox>(d, "1065")->isChecked());
            QCOMPARE(child<QLineEdit>(d, "1072")->text(), QString("ann"));
            QCOMPARE(child<QLineEdit>(d, "1071")->text(), QString("s3cret"));
            QCOMPARE(child<QLineEdit>(d, "1071")->echoMode(), QLineEdit::Password);
            QVERIFY(child<QCheckBox>(d, "1066")->isChecked());
            QCOMPARE(child<QLineEdit>(d, "1073")->text(), QString("sock.corp"));
            QCOMPARE(child<QLineEdit>(d, "1074")->text(), QString("1080"));
            QCOMPARE(child<QCheckBox>(d, "1064")->toolTip(), linkString(35));
            QCOMPARE(child<QLineEdit>(d, "1074")->toolTip(), linkString(43));
            QVERIFY(button(d, "1")->isDefault());
            linktest::screenshots(d, "proxy-settings");
            button(d, "2")->click();
        });
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 0);
        // Cancel stores nothing.
        QCOMPARE(c->source, AG_LOCATION_SOURCE_NETSCAPE);
        // The secure proxy host shows that nothing was stored, since OK would have cleared it;
        // okStoresEveryField() checks that side.
        QCOMPARE(str(c->secureProxyHost), std::string("ssl.corp"));
        AGLocationConfigFree(c);

        // Ports of 0 show as empty fields.
        c = AGLocationConfigNew();
        whenModal("116", [](QWidget *d) {
            QCOMPARE(child<QLineEdit>(d, "1068")->text(), QString());
            QCOMPARE(child<QLineEdit>(d, "1074")->text(), QString());
            linktest::screenshots(d, "proxy-settings-empty");
            button(d, "2")->click();
        });
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 0);
        AGLocationConfigFree(c);
    }

    // Which controls are enabled for each state of the three check boxes.
    void enablingRules_data() {
        QTest::addColumn<bool>("http");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<bool>("socks");
        QTest::addColumn<QString>("enabled");  // of 1069 1068 1065 1072 1071 1073 1074 5
        QTest::newRow("none") << false << false << false << "00000000";
        // The tick on authentication outlasts switching HTTP off, but does not enable the account
        // fields by itself.
        QTest::newRow("none, auth left checked") << false << true << false << "00000000";
        QTest::newRow("http") << true << false << false << "11100001";
        QTest::newRow("http and auth") << true << true << false << "11111001";
        QTest::newRow("socks") << false << false << true << "00000111";
        QTest::newRow("all") << true << true << true << "11111111";
    }
    void enablingRules() {
        QFETCH(bool, http);
        QFETCH(bool, auth);
        QFETCH(bool, socks);
        QFETCH(QString, enabled);
        AGLocationConfig *c = AGLocationConfigNew();
        whenModal("116", [&](QWidget *d) {
            // Clicking the boxes into the state of the row.
            for (auto [name, want] : {std::pair{"1064", http}, {"1065", true}, {"1066", socks}}) {
                auto *box = child<QCheckBox>(d, name);
                if (box->isEnabled() && box->isChecked() != want) box->click();
            }
            auto *authBox = child<QCheckBox>(d, "1065");
            // In the row "http" the loop has ticked the box, so one click clears it. In "none,
            // auth left checked" the box is disabled and clear, so HTTP is switched on, the box
            // ticked, and HTTP switched off again.
            if (authBox->isChecked() != auth) {
                if (!authBox->isEnabled()) {
                    // Reach the row's state through HTTP on and off again.
                    child<QCheckBox>(d, "1064")->click();
                    authBox->click();
                    child<QCheckBox>(d, "1064")->click();
                } else {
                    authBox->click();
                }
            }
            QCOMPARE(authBox->isChecked(), auth);
            QString got;
            // The names stand in the order of the digits in the table, so a mismatch shows by its
            // position which control is wrong.
            for (const char *name : {"1069", "1068", "1065", "1072", "1071", "1073", "1074", "5"})
                got += d->findChild<QWidget *>(name)->isEnabled() ? '1' : '0';
            QCOMPARE(got, enabled);
            button(d, "2")->click();
        });
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 0);
        AGLocationConfigFree(c);
    }

    // Each row gives the three check boxes, the text of the five fields and whether OK may be
    // pressed. A field whose box is off is left empty, which shows that it is not required.
    void okRule_data() {
        QTest::addColumn<bool>("http");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<bool>("socks");
        QTest::addColumn<QStringList>("fields");  // host, port, user, socks host, socks port
        QTest::addColumn<bool>("ok");
        QTest::newRow("no proxy: always") << false << false << false << QStringList{"", "", "", "", ""} << true;
        QTest::newRow("http filled") << true << false << false << QStringList{"h", "80", "", "", ""} << true;
        QTest::newRow("http without port") << true << false << false << QStringList{"h", "", "", "", ""} << false;
        QTest::newRow("http without host") << true << false << false << QStringList{"", "80", "", "", ""} << false;
        QTest::newRow("auth without user") << true << true << false << QStringList{"h", "80", "", "", ""} << false;
        QTest::newRow("auth with user") << true << true << false << QStringList{"h", "80", "u", "", ""} << true;
        QTest::newRow("socks without port") << false << false << true << QStringList{"", "", "", "s", ""} << false;
        QTest::newRow("socks filled") << false << false << true << QStringList{"", "", "", "s", "1080"} << true;
        // One complete proxy is not enough: each proxy that is switched on needs its own host and
        // port.
        QTest::newRow("both, socks empty") << true << false << true << QStringList{"h", "80", "", "", ""} << false;
        // A port beyond 65535 would be saved as another port.
        QTest::newRow("port out of range") << true << false << false << QStringList{"h", "70000", "", "", ""}
                                           << false;
    }
    void okRule() {
        QFETCH(bool, http);
        QFETCH(bool, auth);
        QFETCH(bool, socks);
        QFETCH(QStringList, fields);
        QFETCH(bool, ok);
        AGLocationConfig *c = AGLocationConfigNew();
        // The boxes are set through the record, so the dialog opens with the right fields enabled
        // and ready for typing.
        c->useHttpProxy = http;
        c->useProxyAuthentication = auth;
        c->useSocksProxy = socks;
        whenModal("116", [&](QWidget *d) {
            const char *names[] = {"1069", "1068", "1072", "1073", "1074"};
            for (int i = 0; i < 5; ++i) {
                auto *edit = child<QLineEdit>(d, names[i]);
                edit->setFocus();
                // Selecting everything first makes the typed text replace what the field shows. An
                // empty string types nothing.
                edit->selectAll();
                QTest::keyClicks(edit, fields[i]);
            }
            QCOMPARE(button(d, "1")->isEnabled(), ok);
            // The dialog is left by Cancel because OK is disabled in some of the rows. The result
            // is therefore 0 for every row.
            button(d, "2")->click();
        });
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 0);
        AGLocationConfigFree(c);
    }

    void portFieldsTakeDigitsOnly() {
        AGLocationConfig *c = AGLocationConfigNew();
        c->useHttpProxy = TRUE;
        whenModal("116", [](QWidget *d) {
            auto *port = child<QLineEdit>(d, "1068");
            port->setFocus();
            // The keys arrive one by one, as from a user. The two letters and the dash are refused
            // and the digits around them kept, so 8a0-8b0 becomes 8080.
            QTest::keyClicks(port, "8a0-8b0");
            QCOMPARE(port->text(), QString("8080"));
            button(d, "2")->click();
        });
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 0);
        AGLocationConfigFree(c);
    }

    void okStoresEveryField() {
        AGLocationConfig *c = fullRecord();
        whenModal("116", [](QWidget *d) {
            child<QLineEdit>(d, "1069")->setText("new.web");
            child<QLineEdit>(d, "1068")->setText("8000");
            child<QLineEdit>(d, "1072")->setText("bob");
            child<QLineEdit>(d, "1071")->setText("pw2");
            child<QCheckBox>(d, "1066")->click();  // SOCKS off
            // With SOCKS off its port may be empty and OK stays enabled. The host is kept all the
            // same, and the empty port is stored as 0, as checked below.
            child<QLineEdit>(d, "1074")->setText("");
            QVERIFY(button(d, "1")->isEnabled());
            button(d, "1")->click();
        });
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 1);
        QVERIFY(c->useHttpProxy);
        QCOMPARE(str(c->httpProxyHost), std::string("new.web"));
        QCOMPARE(int(c->httpProxyPort), 8000);
        QVERIFY(c->useProxyAuthentication);
        QCOMPARE(str(c->proxyUsername), std::string("bob"));
        QCOMPARE(str(c->proxyPassword), std::string("pw2"));
        QVERIFY(!c->useSocksProxy);
        QCOMPARE(str(c->socksProxyHost), std::string("sock.corp"));
        QCOMPARE(int(c->socksProxyPort), 0);  // an empty port is 0
        // Always: typed in by the user, no secure proxy.
        QCOMPARE(c->source, AG_LOCATION_SOURCE_USER);
        QCOMPARE(c->secureProxyHost, nullptr);
        QCOMPARE(int(c->secureProxyPort), 0);
        // Not the dialog's: the script address and the exceptions stay.
        QCOMPARE(str(c->autoConfigUrl), std::string("http://pac/p.pac"));
        QCOMPARE(exceptionsOf(c), std::string("intranet,.corp"));
        AGLocationConfigFree(c);
    }

    void wizardButtonAsksForTheWizard() {
        AGLocationConfig *c = AGLocationConfigNew();
        whenModal("116", [](QWidget *d) { button(d, "1093")->click(); });
        // -1 is a third result besides 0 for Cancel and 1 for OK. It tells the caller to go on
        // with the wizard.
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), -1);
        AGLocationConfigFree(c);
    }

    // The Exceptions dialog from button 5: the list shown joined by "; ",
    // the typed text split and cleaned; it stays in the record even when
    // the settings dialog is cancelled.
    void exceptionsDialogFromTheSettings() {
        AGLocationConfig *c = fullRecord();
        whenModal("116", [&](QWidget *d) {
            QVERIFY(button(d, "5")->isEnabled());
            // The inner handler is registered inside the outer one, before button 5 is clicked,
            // because that click does not return until the Exceptions dialog has closed.
            whenModal("117", [](QWidget *e) {
                QCOMPARE(e->windowTitle(), QString("Exceptions"));
                auto *edit = child<QPlainTextEdit>(e, "1060");
                QCOMPARE(edit->toPlainText(), QString("intranet; .corp"));
                QCOMPARE(edit->toolTip(), linkString(34));
                linktest::screenshots(e, "proxy-exceptions");
                edit->setFocus();
                edit->selectAll();
                // The typed text gives three entries: a, b and .c. The space after the comma makes
                // only an empty word, and the asterisk is stripped.
                QTest::keyClicks(edit, "a;b, *.c");
                button(e, "1")->click();
            });
            button(d, "5")->click();
            button(d, "2")->click();
        });
        // The settings dialog reports Cancel, yet the new list is in the record: the OK of the
        // inner dialog had already stored it.
        QCOMPARE(ShowProxySettingsDialog(nullptr, c), 0);
        QCOMPARE(exceptionsOf(c), std::string("a,b,.c"));

        // Cancel there changes nothing.
        whenModal("117", [](QWidget *e) {
            child<QPlainTextEdit>(e, "1060")->setPlainText("other");
            button(e, "2")->click();
        });
        // This dialog returns the id of the button pressed, not the 0, 1 or -1 of the settings
        // dialog.
        QCOMPARE(ShowProxyExceptionsDialog(nullptr, c), int(LINK_IDCANCEL));
        QCOMPARE(exceptionsOf(c), std::string("a,b,.c"));

        // At most 8191 characters are taken.
        whenModal("117", [](QWidget *e) {
            // The text is 8192 characters long: 8190 times x, then y and z. The y is number 8191
            // and still taken, and the z falls away.
            child<QPlainTextEdit>(e, "1060")->setPlainText(QString(8190, 'x') + "yz");
            button(e, "1")->click();
        });
        QCOMPARE(ShowProxyExceptionsDialog(nullptr, c), int(LINK_IDOK));
        QCOMPARE(exceptionsOf(c), std::string(8190, 'x') + "y");
        AGLocationConfigFree(c);
    }

    // Each row gives the typed text, the entries stored from it, joined by commas, and the text
    // that ProxyExceptionsText() builds from them.
    void exceptionText_data() {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("separators and an asterisk") << QByteArray("a;b, *.c") << "a,b,.c" << QByteArray("a; b; .c");
        QTest::newRow("a lone asterisk") << QByteArray("*") << "" << QByteArray("");
        // The line feed splits the text. The carriage return stays on the first word until the
        // clean-up removes it.
        QTest::newRow("one entry a line") << QByteArray("x\r\ny\nz") << "x,y,z" << QByteArray("x; y; z");
        QTest::newRow("only separators") << QByteArray(" ;, \t\n") << "" << QByteArray("");
        // Form feed and vertical tab do not split. They are removed from the word, so the first
        // entry is host. The tab ends it, and **.x.* loses all its asterisks, leaving .x. with
        // both dots.
        QTest::newRow("tabs, form feeds, inner asterisks")
            << QByteArray("\fhost\v\t**.x.*") << "host,.x." << QByteArray("host; .x.");
        // What is shown can be typed back without change, so opening a front end and confirming it
        // leaves the list as it was.
        QTest::newRow("shown text read back") << QByteArray("a; b; .c") << "a,b,.c" << QByteArray("a; b; .c");
    }
    void exceptionText() {
        QFETCH(QByteArray, typed);
        QFETCH(QString, entries);
        QFETCH(QByteArray, shown);
        AGLocationConfig *c = AGLocationConfigNew();
        SetProxyExceptionsFromText(c, typed);
        QVERIFY(c->proxyExceptions);  // present, also when empty
        std::string got = exceptionsOf(c);
        QCOMPARE(QString::fromStdString(got), entries);
        QCOMPARE(ProxyExceptionsText(c), shown);
        AGLocationConfigFree(c);
    }

    void exceptionTextSkipsAbsentEntries() {
        AGLocationConfig *c = AGLocationConfigNew();
        // A new record has no list at all, which has to read the same as an empty one.
        QCOMPARE(ProxyExceptionsText(c), QByteArray());
        // The null is put in directly, since SetProxyExceptionsFromText() stores no empty words
        // and so cannot produce one.
        setExceptions(c, {"a", nullptr, "b"});
        QCOMPARE(ProxyExceptionsText(c), QByteArray("a; b"));
        AGLocationConfigFree(c);
    }

    // The numbers are values of the source field. 3, 4 and 1 each select a header; 2, the value
    // for settings entered by the user, matches no case in ProxySummaryText() and adds none.
    void summaryText_data() {
        QTest::addColumn<int>("source");
        QTest::addColumn<bool>("exceptions");
        QTest::addColumn<QString>("text");
        const QString proxies =
            "Use the HTTP proxy server web.corp at port 3128.\r\n\r\n"
            "Use the SOCKS proxy server sock.corp at port 1080.\r\n\r\n";
        QTest::newRow("Internet Explorer") << 3 << false
                                           << "From your settings for Microsoft Internet Explorer:\r\n\r\n" + proxies;
        QTest::newRow("Netscape") << 4 << true
                                  << "From your settings for Netscape Navigator:\r\n\r\n" + proxies +
                                         "Do not use a proxy server to connect to the following domains: "
                                         "intranet; .corp\r\n\r\n";
        QTest::newRow("failed") << 1 << false << linkString(7) + proxies;
        QTest::newRow("user supplied: no header") << 2 << false << proxies;
    }
    void summaryText() {
        QFETCH(int, source);
        QFETCH(bool, exceptions);
        QFETCH(QString, text);
        AGLocationConfig *c = fullRecord();
        c->source = source;
        // This leaves a list that is present but empty, and the summary must then omit its closing
        // paragraph about exceptions.
        if (!exceptions) SetProxyExceptionsFromText(c, "");
        QCOMPARE(ProxySummaryText(c), text);
        c->useHttpProxy = FALSE;
        c->useSocksProxy = FALSE;
        // The header depends on the source and has been compared above, so here only the end of
        // the text is checked. The exceptions are listed even with both proxies off.
        QVERIFY(ProxySummaryText(c).endsWith(
            "Do not use an HTTP proxy server.\r\n\r\nDo not use a SOCKS proxy server.\r\n\r\n" +
            QString(exceptions ? "Do not use a proxy server to connect to the following domains: "
                                 "intranet; .corp\r\n\r\n"
                               : "")));
        AGLocationConfigFree(c);
    }

    // OK saves the record to the location file; read back it is the same.
    void configureProxySavesTheRecord() {
        // With the preference at 0, EditProxySettings() opens the settings dialog and not the
        // wizard.
        AGVazuraRodeSetUseWizards(0);
        AGLocationConfig *saved = fullRecord();
        // The record goes to the front end through the file alone. The copy in memory is freed
        // before the dialog opens, so what the dialog shows must have been read from disk.
        AGWriteLocationConfigToDisk(locationPath().c_str(), saved);
        AGLocationConfigFree(saved);
        whenModal("116", [](QWidget *d) {
            // The dialog shows what the file holds.
            QCOMPARE(child<QLineEdit>(d, "1069")->text(), QString("web.corp"));
            QCOMPARE(child<QLineEdit>(d, "1071")->text(), QString("s3cret"));
            child<QLineEdit>(d, "1073")->setText("sock2.corp");
            child<QLineEdit>(d, "1071")->setText("n3w-pass");
            button(d, "1")->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 1);
        AGLocationConfig *c = AGReadLocationConfigFromDisk(locationPath().c_str());
        QVERIFY(c);
        QCOMPARE(c->source, AG_LOCATION_SOURCE_USER);
        QCOMPARE(str(c->httpProxyHost), std::string("web.corp"));
        QCOMPARE(int(c->httpProxyPort), 3128);
        QCOMPARE(str(c->proxyUsername), std::string("ann"));
        QCOMPARE(str(c->proxyPassword), std::string("n3w-pass"));
        QCOMPARE(str(c->socksProxyHost), std::string("sock2.corp"));
        QCOMPARE(exceptionsOf(c), std::string("intranet,.corp"));
        QCOMPARE(str(c->autoConfigUrl), std::string("http://pac/p.pac"));
        // The secure proxy was in the file before, so its absence shows that OK cleared it and
        // that the cleared value was saved.
        QCOMPARE(c->secureProxyHost, nullptr);
        AGLocationConfigFree(c);
        // The password is not in the file in clear.
        QFile f(QString::fromStdString(locationPath()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The comparison above has read the new password back from this same file, so its absence
        // from the raw bytes means it is stored in another form, not that it is missing.
        QVERIFY(!f.readAll().contains("n3w-pass"));
    }

    void cancelAndClosingWriteNothing() {
        AGVazuraRodeSetUseWizards(0);
        whenModal("116", [](QWidget *d) {
            // The fields are filled so that OK would be allowed. Without a change, an unwritten
            // file would say little about Cancel.
            child<QCheckBox>(d, "1064")->click();
            child<QLineEdit>(d, "1069")->setText("h");
            child<QLineEdit>(d, "1068")->setText("1");
            button(d, "2")->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 0);
        QVERIFY(!QFile::exists(QString::fromStdString(locationPath())));

        // OK while the program is closing: discarded.
        closingFlag = 1;
        whenModal("116", [](QWidget *d) { button(d, "1")->click(); });
        // The result tells which button was pressed, not whether anything was saved: it is 1 here
        // although no file is written.
        QCOMPARE(EditProxySettings(nullptr), 1);
        QVERIFY(!QFile::exists(QString::fromStdString(locationPath())));
        // Cleared again so that the next part tests the empty file name and not the closing flag.
        closingFlag = 0;

        // No file named: the dialog still works, nothing is written.
        setProductValue("Location Configuration", "");
        whenModal("116", [](QWidget *d) { button(d, "1")->click(); });
        QCOMPARE(EditProxySettings(nullptr), 1);
        // The setting is shared by the whole test class, so it is put back for the tests that
        // follow.
        setProductValue("Location Configuration", root_ + "/location.dat");
        QVERIFY(!QFile::exists(QString::fromStdString(locationPath())));
    }

    // Expert in the wizard turns the preference off and opens the dialog on
    // the same record; Wizard there turns it on again and reopens the wizard.
    void switchingBetweenTheFrontEnds() {
        AGVazuraRodeSetUseWizards(1);
        whenModal("proxywizard", [this](QWidget *w) {
            auto *wizard = qobject_cast<QWizard *>(w);
            QCOMPARE(wizard->currentId(), 1);
            whenModal("116", [this](QWidget *d) {
                // The preference is checked inside the handlers because it changes with each
                // switch: 0 while the dialog is open, 1 again in the second wizard.
                QCOMPARE(AGVazuraRodeGetUseWizards(), 0);
                child<QCheckBox>(d, "1064")->click();
                child<QLineEdit>(d, "1069")->setText("typed.in.dialog");
                child<QLineEdit>(d, "1068")->setText("81");
                whenModal("proxywizard", [](QWidget *w2) {
                    QCOMPARE(AGVazuraRodeGetUseWizards(), 1);
                    auto *again = qobject_cast<QWizard *>(w2);
                    // Manual, then the types page shows what the dialog kept.
                    child<QRadioButton>(again->page(1), "1031")->click();
                    again->next();
                    // Manual leaves out page 2, so the first step goes from page 1 to page 3.
                    QCOMPARE(again->currentId(), 3);
                    // HTTP was ticked in the dialog, but the dialog was left by its Wizard button
                    // and not by OK. The box is clear here, so that button does not store the
                    // fields.
                    QVERIFY(!child<QCheckBox>(again->page(3), "1038")->isChecked());
                    again->reject();
                });
                button(d, "1093")->click();
            });
            QTest::mouseClick(button(w->findChild<QWidget *>("108"), "1092"), Qt::LeftButton);
        });
        // The result is that of the last front end. The second wizard was cancelled, so nothing is
        // saved, but the preference keeps its last value.
        QCOMPARE(EditProxySettings(nullptr), 0);
        QCOMPARE(AGVazuraRodeGetUseWizards(), 1);
        QVERIFY(!QFile::exists(QString::fromStdString(locationPath())));
    }

    // Edits made in the dialog are seen by the wizard it switches to.
    void switchingKeepsTheRecord() {
        AGVazuraRodeSetUseWizards(0);
        whenModal("116", [](QWidget *d) {
            child<QCheckBox>(d, "1064")->click();
            child<QLineEdit>(d, "1069")->setText("from.dialog");
            child<QLineEdit>(d, "1068")->setText("81");
            button(d, "1")->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 1);
        whenModal("116", [](QWidget *d) {
            whenModal("proxywizard", [](QWidget *w) {
                auto *wizard = qobject_cast<QWizard *>(w);
                child<QRadioButton>(wizard->page(1), "1031")->click();
                wizard->next();
                QVERIFY(child<QCheckBox>(wizard->page(3), "1038")->isChecked());
                wizard->next();
                // HTTP is ticked, so page 3 leads to page 4. SOCKS is off, so the following step
                // goes to page 6 without stopping at page 5.
                QCOMPARE(wizard->currentId(), 4);
                QCOMPARE(child<QLineEdit>(wizard->page(4), "1049")->text(), QString("from.dialog"));
                // The new host enters the record when the next step runs the page's store(). The
                // port is not touched, and its 81 has to come through the wizard unchanged.
                child<QLineEdit>(wizard->page(4), "1049")->setText("from.wizard");
                wizard->next();  // exceptions
                wizard->next();  // done
                QCOMPARE(wizard->currentId(), 7);
                wizard->accept();
            });
            button(d, "1093")->click();
        });
        // The result is 1 although the dialog was left by its Wizard button: finishing the wizard
        // counts as OK, and the record is saved.
        QCOMPARE(EditProxySettings(nullptr), 1);
        AGLocationConfig *c = AGReadLocationConfigFromDisk(locationPath().c_str());
        QVERIFY(c);
        QCOMPARE(str(c->httpProxyHost), std::string("from.wizard"));
        QCOMPARE(int(c->httpProxyPort), 81);
        // The wizard leaves source as the dialog set it.
        QCOMPARE(c->source, AG_LOCATION_SOURCE_USER);
        AGLocationConfigFree(c);
    }
};

// Supplies main() with the application object that the windows need. The class is declared in a
// .cpp file, so its moc output has to be included below.
QTEST_MAIN(ProxyDialogsTest)
#include "dialogs_test.moc"
