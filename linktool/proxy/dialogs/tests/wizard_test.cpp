// The proxy wizard over fixture desktops (a default browser named by a stub
// xdg-settings, proxies in the environment or a KDE proxy script): the
// pages each path visits forwards and back, fields kept on Back, the Next
// rules, the exception page's limit, the summary, and what a run leaves in
// the record and the location file.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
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

// Finds a control by its object name and its type on one page. If there is none, the warning names
// the control and the page before null is returned, which tells which lookup went wrong.
template <typename T>
T *on(QWizard *w, int page, const char *name) {
    T *c = w->page(page)->findChild<T *>(name);
    if (!c) qWarning("no control %s on page %d", name, page);
    return c;
}

// click() does nothing on a disabled button, so a refused step leaves the wizard on its page. That
// is why the tests compare currentId() after a step instead of trusting the click.
void next(QWizard *w) { w->button(QWizard::NextButton)->click(); }
void back(QWizard *w) { w->button(QWizard::BackButton)->click(); }
bool finishShown(QWizard *w) { return w->button(QWizard::FinishButton)->isVisible(); }
bool nextShown(QWizard *w) { return w->button(QWizard::NextButton)->isVisible(); }

}  // namespace

// Each test picks a fixture desktop, registers a body with whenModal and then opens the wizard,
// which blocks until the body has closed it. Tests that call RunProxyWizard pass their own record
// and examine it in memory. Tests that call EditProxySettings look at the location file instead.
// The results are 1 for Finish, 0 for Cancel or reject, and -1 for the expert button.
class ProxyWizardTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::string root_;

    // The desktop the automatic choice looks at: "http" (the environment
    // names an HTTP proxy and a no-proxy list), "script" (KDE uses a proxy
    // script), "none" (no default browser: detection finds nothing).
    void desktop(const QString &kind) {
        // What an earlier test set up is cleared first, both the variables and the KDE file, so
        // the tests do not depend on their order. A kind that is none of the three would get a
        // default browser but no proxy.
        for (const char *name : {"http_proxy", "no_proxy", "XDG_CURRENT_DESKTOP"}) unsetenv(name);
        QFile::remove(QString::fromStdString(root_ + "/home/.config/kioslaverc"));
        // An empty name makes the stub xdg-settings end with exit code 1, which stands for a
        // desktop without a default browser.
        setDefaultBrowser(root_, kind == "none" ? "" : "chromium.desktop");
        if (kind == "http") {
            setenv("http_proxy", "http://webproxy.corp:3128", 1);
            setenv("no_proxy", "localhost,.corp", 1);
        } else if (kind == "script") {
            setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
            QDir().mkpath(QString::fromStdString(root_ + "/home/.config"));
            // ProxyType 2 selects the script, so the file gives an address to fetch settings from
            // but no proxy host or port. This is the case where something is found and the manual
            // pages are still needed.
            writeText(root_ + "/home/.config/kioslaverc",
                      "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.corp/proxy.pac\n");
        }
    }

    // Fills the pages with required fields so Next can go on.
    static void fillRequired(QWizard *w) {
        // Only pages 4 and 5 have required fields here, a host and a port each. Text already
        // present is kept, so values from detection or from an earlier visit are not overwritten.
        // On other pages this does nothing.
        int id = w->currentId();
        if (id == 4) {
            if (on<QLineEdit>(w, 4, "1049")->text().isEmpty()) on<QLineEdit>(w, 4, "1049")->setText("h");
            if (on<QLineEdit>(w, 4, "1050")->text().isEmpty()) on<QLineEdit>(w, 4, "1050")->setText("1");
        } else if (id == 5) {
            if (on<QLineEdit>(w, 5, "1057")->text().isEmpty()) on<QLineEdit>(w, 5, "1057")->setText("s");
            if (on<QLineEdit>(w, 5, "1056")->text().isEmpty()) on<QLineEdit>(w, 5, "1056")->setText("2");
        }
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        root_ = dir_.path().toStdString();
        usePrivateDesktop(root_);
        LinkInitResources();
    }
    void init() {
        linktest::armBoxes();
        closingFlag = 0;
        // Each test starts without a saved record. The Cancel test depends on this, because it
        // takes the missing file as proof that nothing was written.
        QFile::remove(QString::fromStdString(locationPath()));
    }
    void cleanup() { linktest::checkBoxes(); }

    // The pages visited: forwards with Next until Finish shows, then back
    // with Back to the first page.
    void skipping_data() {
        // The two path columns list page numbers in the order of the visit. Page 2 comes only
        // after an automatic choice that found something, page 4 only with HTTP checked, page 5
        // only with SOCKS checked, and page 6 when either is. In the script row, HTTP without
        // SOCKS therefore gives 3, 4, 6, 7 after page 2.
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("http");  // checked on page 3
        QTest::addColumn<bool>("socks");
        QTest::addColumn<QString>("forward");
        QTest::addColumn<QString>("backward");
        QTest::newRow("automatic, settings found") << "http" << true << false << false << "1 2" << "2 1";
        QTest::newRow("automatic, a proxy script: on to the manual pages")
            << "script" << true << true << false << "1 2 3 4 6 7" << "7 6 4 3 2 1";
        QTest::newRow("automatic, nothing found: the manual pages")
            << "none" << true << false << true << "1 3 5 6 7" << "7 6 5 3 1";
        QTest::newRow("manual, no proxy") << "http" << false << false << false << "1 3 7" << "7 3 1";
        QTest::newRow("manual, HTTP") << "http" << false << true << false << "1 3 4 6 7" << "7 6 4 3 1";
        QTest::newRow("manual, SOCKS") << "none" << false << false << true << "1 3 5 6 7" << "7 6 5 3 1";
        QTest::newRow("manual, both") << "none" << false << true << true << "1 3 4 5 6 7" << "7 6 5 4 3 1";
    }
    void skipping() {
        QFETCH(QString, desktop);
        QFETCH(bool, automatic);
        QFETCH(bool, http);
        QFETCH(bool, socks);
        QFETCH(QString, forward);
        QFETCH(QString, backward);
        // The this-> is needed, because the QString fetched above has the same name as the method
        // and hides it.
        this->desktop(desktop);
        AGLocationConfig *c = AGLocationConfigNew();
        QStringList ahead, behind;
        // Capturing by reference works because RunProxyWizard returns only after the window has
        // closed, so the body runs while these locals still exist.
        whenModal("proxywizard", [&](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            on<QRadioButton>(w, 1, automatic ? "1030" : "1031")->click();
            // The longest path in the table has six pages. The limit of ten ends the loop if the
            // wizard goes round in circles, and the comparison of the paths then fails instead of
            // the test hanging.
            for (int steps = 0; steps < 10; ++steps) {
                ahead << QString::number(w->currentId());
                if (w->currentId() == 3) {
                    // Both boxes are set to the row's value, on or off, so whatever the page
                    // showed at first has no influence on the path.
                    on<QCheckBox>(w, 3, "1038")->setChecked(http);
                    on<QCheckBox>(w, 3, "1039")->setChecked(socks);
                }
                fillRequired(w);
                // Finish marks the end of the path, not a fixed page number: found settings end on
                // page 2, all other rows on page 7. The page has already been noted at this point,
                // so it belongs to the list.
                if (finishShown(w)) break;
                QVERIFY(w->button(QWizard::NextButton)->isEnabled());
                next(w);
            }
            for (int steps = 0; steps < 10; ++steps) {
                behind << QString::number(w->currentId());
                if (w->currentId() == 1) break;
                back(w);
            }
            // Back on page 1: only Next.
            QVERIFY(!w->button(QWizard::BackButton)->isVisible());
            QVERIFY(nextShown(w));
            w->reject();
        });
        QCOMPARE(RunProxyWizard(nullptr, c), 0);
        // The paths are compared after the window has closed. A mismatch then reports the whole
        // list of pages and not just the first wrong step.
        QCOMPARE(ahead.join(' '), forward);
        QCOMPARE(behind.join(' '), backward);
        AGLocationConfigFree(c);
    }

    // Back from page 2 turns the automatic choice off: page 1 shows
    // Manual, and Next goes to the manual pages.
    void backFromTheFoundSettingsMeansManual() {
        // Going back changes the choice but does not undo detection. The record keeps the proxy
        // that was found, and the manual pages start from it.
        desktop("http");
        AGLocationConfig *c = AGLocationConfigNew();
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            QVERIFY(on<QRadioButton>(w, 1, "1030")->isChecked());  // automatic at first
            next(w);
            QCOMPARE(w->currentId(), 2);
            back(w);
            QVERIFY(on<QRadioButton>(w, 1, "1031")->isChecked());
            next(w);
            QCOMPARE(w->currentId(), 3);
            // Detection filled the record: the types page shows it.
            QVERIFY(on<QCheckBox>(w, 3, "1038")->isChecked());
            w->reject();
        });
        QCOMPARE(RunProxyWizard(nullptr, c), 0);
        AGLocationConfigFree(c);
    }

    // Follows one set of values all the way: the http_proxy address appears in the summary as host
    // and port, and the no_proxy text "localhost,.corp" becomes a list of two entries, shown with
    // a semicolon between them. After Finish the same values must be in the caller's record.
    void foundSettingsAreSummed() {
        desktop("http");
        AGLocationConfig *c = AGLocationConfigNew();
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            QCOMPARE(w->windowTitle(), QString("Configure Proxy Settings"));
            linktest::screenshots(w, "proxy-wizard-1");
            next(w);
            QCOMPARE(w->currentId(), 2);
            QVERIFY(finishShown(w));
            QVERIFY(on<QLabel>(w, 2, "1034")->text().startsWith("CorvaneLink found the following proxy settings."));
            auto *summary = on<QPlainTextEdit>(w, 2, "1059");
            QVERIFY(summary->isVisible());
            QVERIFY(summary->isReadOnly());
            QCOMPARE(summary->toPlainText(),
                     QString("From your settings for Microsoft Internet Explorer:\n\n"
                             "Use the HTTP proxy server webproxy.corp at port 3128.\n\n"
                             "Do not use a SOCKS proxy server.\n\n"
                             "Do not use a proxy server to connect to the following domains: localhost; .corp\n\n"));
            linktest::screenshots(w, "proxy-wizard-2");
            w->button(QWizard::FinishButton)->click();
        });
        // RunProxyWizard works on the record passed in, so the results can be read from c directly
        // without a location file.
        QCOMPARE(RunProxyWizard(nullptr, c), 1);
        // The wizard keeps the source the detection gave.
        QCOMPARE(c->source, AG_LOCATION_SOURCE_IE);
        QCOMPARE(str(c->httpProxyHost), std::string("webproxy.corp"));
        QCOMPARE(exceptionsOf(c), std::string("localhost,.corp"));
        AGLocationConfigFree(c);
    }

    // A proxy script: string 1059 in place of the summary, on to the manual
    // pages; the script address stays in the record and is saved with it.
    void scriptDesktopGoesOnAndSavesTheAddress() {
        // Goes through EditProxySettings and not RunProxyWizard, because the point is what reaches
        // the file. Wizards have to be turned on first, or the plain dialog would open and
        // whenModal would wait for a window that never comes.
        desktop("script");
        AGVazuraRodeSetUseWizards(1);
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            next(w);
            QCOMPARE(w->currentId(), 2);
            QCOMPARE(on<QLabel>(w, 2, "1034")->text(), linkString(1059));
            QVERIFY(!on<QPlainTextEdit>(w, 2, "1059")->isVisible());
            QVERIFY(nextShown(w));
            QVERIFY(!finishShown(w));
            linktest::screenshots(w, "proxy-wizard-2-script");
            next(w);
            QCOMPARE(w->currentId(), 3);
            next(w);  // no proxy checked
            QCOMPARE(w->currentId(), 7);
            w->button(QWizard::FinishButton)->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 1);
        AGLocationConfig *c = AGReadLocationConfigFromDisk(locationPath().c_str());
        QVERIFY(c);
        // The script address is not shown as a proxy on the manual pages, and both proxies are
        // off. It must survive the walk through those pages and be in the file together with the
        // source that detection set.
        QCOMPARE(str(c->autoConfigUrl), std::string("http://wpad.corp/proxy.pac"));
        QVERIFY(!c->useHttpProxy && !c->useSocksProxy);
        QCOMPARE(c->source, AG_LOCATION_SOURCE_IE);
        AGLocationConfigFree(c);
    }

    // Detection changed the record in memory; Cancel still writes nothing.
    void cancelAfterDetectionWritesNothing() {
        // The step to page 2 is essential: it makes sure that detection has run and filled the
        // record before Cancel is clicked.
        desktop("http");
        AGVazuraRodeSetUseWizards(1);
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            next(w);
            QCOMPARE(w->currentId(), 2);
            w->button(QWizard::CancelButton)->click();
        });
        QCOMPARE(EditProxySettings(nullptr), 0);
        QVERIFY(!QFile::exists(QString::fromStdString(locationPath())));
    }

    // Pages 3 to 6 store their fields on Back as on Next: going back and
    // forth loses nothing typed.
    void backKeepsTheFields() {
        // With both proxies checked, the path takes in all four pages that hold fields. Each is
        // filled once, looked at again on the way back, on the way forward or both, and finally
        // compared with the record.
        desktop("none");
        AGLocationConfig *c = AGLocationConfigNew();
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            on<QRadioButton>(w, 1, "1031")->click();
            next(w);
            on<QCheckBox>(w, 3, "1038")->setChecked(true);
            on<QCheckBox>(w, 3, "1039")->setChecked(true);
            linktest::screenshots(w, "proxy-wizard-3");
            next(w);
            QCOMPARE(w->currentId(), 4);
            on<QLineEdit>(w, 4, "1049")->setText("web.lan");
            on<QLineEdit>(w, 4, "1050")->setText("8080");
            on<QCheckBox>(w, 4, "1048")->click();
            on<QLineEdit>(w, 4, "1045")->setText("ann");
            on<QLineEdit>(w, 4, "1046")->setText("pw");
            linktest::screenshots(w, "proxy-wizard-4");
            next(w);
            QCOMPARE(w->currentId(), 5);
            on<QLineEdit>(w, 5, "1057")->setText("sock.lan");
            on<QLineEdit>(w, 5, "1056")->setText("1080");
            linktest::screenshots(w, "proxy-wizard-5");
            next(w);
            QCOMPARE(w->currentId(), 6);
            // The page is typed in one form and comes back in another. Leaving it splits the text
            // at the comma and drops the star, so the record holds ".lan" and "printer", and the
            // page shows them again as ".lan; printer".
            on<QPlainTextEdit>(w, 6, "1083")->setPlainText("*.lan, printer");
            linktest::screenshots(w, "proxy-wizard-6");
            // All the way back and forward again.
            back(w);
            QCOMPARE(w->currentId(), 5);
            QCOMPARE(on<QLineEdit>(w, 5, "1057")->text(), QString("sock.lan"));
            back(w);
            QCOMPARE(w->currentId(), 4);
            QCOMPARE(on<QLineEdit>(w, 4, "1049")->text(), QString("web.lan"));
            QCOMPARE(on<QLineEdit>(w, 4, "1046")->text(), QString("pw"));
            back(w);
            QCOMPARE(w->currentId(), 3);
            QVERIFY(on<QCheckBox>(w, 3, "1038")->isChecked());
            QVERIFY(on<QCheckBox>(w, 3, "1039")->isChecked());
            next(w);
            QCOMPARE(on<QLineEdit>(w, 4, "1050")->text(), QString("8080"));
            QVERIFY(on<QCheckBox>(w, 4, "1048")->isChecked());
            QCOMPARE(on<QLineEdit>(w, 4, "1045")->text(), QString("ann"));
            next(w);
            QCOMPARE(on<QLineEdit>(w, 5, "1056")->text(), QString("1080"));
            next(w);
            // Page 6 was left by Back and is entered again by Next. The changed text shows that
            // the page was filled from the stored list and not merely left as typed.
            QCOMPARE(on<QPlainTextEdit>(w, 6, "1083")->toPlainText(), QString(".lan; printer"));
            next(w);
            QCOMPARE(w->currentId(), 7);
            linktest::screenshots(w, "proxy-wizard-7");
            w->button(QWizard::FinishButton)->click();
        });
        QCOMPARE(RunProxyWizard(nullptr, c), 1);
        QVERIFY(c->useHttpProxy);
        QCOMPARE(str(c->httpProxyHost), std::string("web.lan"));
        QCOMPARE(int(c->httpProxyPort), 8080);
        QVERIFY(c->useProxyAuthentication);
        QCOMPARE(str(c->proxyUsername), std::string("ann"));
        QCOMPARE(str(c->proxyPassword), std::string("pw"));
        QVERIFY(c->useSocksProxy);
        QCOMPARE(str(c->socksProxyHost), std::string("sock.lan"));
        QCOMPARE(int(c->socksProxyPort), 1080);
        QCOMPARE(exceptionsOf(c), std::string(".lan,printer"));
        // The wizard never sets the source itself.
        QCOMPARE(c->source, AG_LOCATION_SOURCE_INCOMPLETE);
        AGLocationConfigFree(c);
    }

    // Next on pages 4 and 5 only with every required field; Back always.
    void nextRules() {
        // The two flags set in the record make page 3 open with both boxes checked, so two Next
        // clicks lead straight to page 4. Host and port are left unset, which gives the empty
        // fields the rules are tested on.
        desktop("none");
        AGLocationConfig *c = AGLocationConfigNew();
        c->useHttpProxy = TRUE;
        c->useSocksProxy = TRUE;
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            on<QRadioButton>(w, 1, "1031")->click();
            next(w);
            next(w);
            QCOMPARE(w->currentId(), 4);
            QPushButton *nextButton = qobject_cast<QPushButton *>(w->button(QWizard::NextButton));
            auto *host = on<QLineEdit>(w, 4, "1049");
            auto *port = on<QLineEdit>(w, 4, "1050");
            auto *auth = on<QCheckBox>(w, 4, "1048");
            auto *user = on<QLineEdit>(w, 4, "1045");
            QVERIFY(!nextButton->isEnabled());
            QVERIFY(w->button(QWizard::BackButton)->isEnabled());
            QVERIFY(!user->isEnabled());
            QTest::keyClicks(host, "h");
            QVERIFY(!nextButton->isEnabled());
            // Typed key by key, because setText does not pass a line edit's input filter. The x is
            // refused, and 80 is left.
            QTest::keyClicks(port, "8x0");  // digits only
            QCOMPARE(port->text(), QString("80"));
            QVERIFY(nextButton->isEnabled());
            // Turning on the account makes the user name a required field too, so Next goes off
            // until one is typed. The password stays empty here and Next still comes back, so it
            // is not required.
            auth->click();
            QVERIFY(user->isEnabled());
            QVERIFY(!nextButton->isEnabled());
            QTest::keyClicks(user, "u");
            QVERIFY(nextButton->isEnabled());
            // A port number has 16 bits, with 65535 as the highest value. Cut to that size, 99999
            // would turn into 34463 (99999 less 65536), so Next has to stay off although the field
            // holds only digits.
            port->setText("99999");  // would be saved as another port
            QVERIFY(!nextButton->isEnabled());
            port->setText("3128");
            next(w);
            QCOMPARE(w->currentId(), 5);
            QVERIFY(!nextButton->isEnabled());
            on<QLineEdit>(w, 5, "1057")->setText("s");
            QVERIFY(!nextButton->isEnabled());
            on<QLineEdit>(w, 5, "1056")->setText("1080");
            QVERIFY(nextButton->isEnabled());
            // The rule is applied again on each change: emptying a field that was already accepted
            // turns Next off, while Back stays available.
            on<QLineEdit>(w, 5, "1057")->clear();
            QVERIFY(!nextButton->isEnabled());
            QVERIFY(w->button(QWizard::BackButton)->isEnabled());
            w->reject();
        });
        QCOMPARE(RunProxyWizard(nullptr, c), 0);
        AGLocationConfigFree(c);
    }

    // A longer exception list is cut to its first 259 characters when the
    // page is left, by Back as by Next.
    void exceptionPageTakes259Characters() {
        desktop("none");
        AGLocationConfig *c = AGLocationConfigNew();
        // A complete HTTP proxy lets Next pass pages 3 and 4 without typing. SOCKS stays off, so
        // the third Next goes from page 4 to page 6.
        c->useHttpProxy = TRUE;
        c->httpProxyHost = strdup("h");
        c->httpProxyPort = 80;
        std::string a(200, 'a'), b(100, 'b');
        setExceptions(c, {a.c_str(), b.c_str()});
        whenModal("proxywizard", [](QWidget *widget) {
            auto *w = qobject_cast<QWizard *>(widget);
            on<QRadioButton>(w, 1, "1031")->click();
            next(w);
            next(w);
            next(w);
            QCOMPARE(w->currentId(), 6);
            // The page shows the whole list at first: 200 characters, two for the separator "; "
            // and 100 more make 302. The cut to 259 comes on leaving and counts the separator, so
            // 259 less 202 leaves 57 of the second name.
            QCOMPARE(on<QPlainTextEdit>(w, 6, "1083")->toPlainText().size(), 302);
            // Back alone stores the shortened list. The reject after it does not restore the old
            // one: the wizard returns 0, yet the caller's record has changed.
            back(w);
            w->reject();
        });
        QCOMPARE(RunProxyWizard(nullptr, c), 0);
        QCOMPARE(exceptionsOf(c), a + "," + std::string(57, 'b'));
        AGLocationConfigFree(c);
    }

    // The expert button is looked up in the whole window and not on a page. Its result of -1 lets
    // a caller tell it from Cancel, which gives 0, and from Finish, which gives 1.
    void expertEndsWithMinusOne() {
        desktop("none");
        AGLocationConfig *c = AGLocationConfigNew();
        whenModal("proxywizard", [](QWidget *widget) {
            auto *expert = widget->findChild<QPushButton *>("1092");
            QVERIFY(expert && expert->isVisible());
            expert->click();
        });
        QCOMPARE(RunProxyWizard(nullptr, c), -1);
        AGLocationConfigFree(c);
    }
};

// Creates the QApplication that the windows need and runs the private slots in the order they are
// declared. The .moc include below is required because a class with Q_OBJECT is defined in a
// source file.
QTEST_MAIN(ProxyWizardTest)
#include "wizard_test.moc"
