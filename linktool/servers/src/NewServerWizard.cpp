/*
** The four-page add-server wizard: the host the user names is tested first
** (a MAL ping on port 80, inside the busy window), and the server's own
** name and settings fill the second page; then the account, then a
** summary. "E&xpert" on the first page switches to the expert dialog.
*/
#include <QAbstractButton>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWizard>
#include <QWizardPage>

#include <cstdlib>
#include <cstring>

#include "ServersInternal.h"
#include "connection/ConnectionTest.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGSyncCommon.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"
#include "servers/ServerDialogs.h"

#if __has_include("linktool/LinkResources.h")
#include "linktool/LinkResources.h"
// Set only when the resource header exists at build time. Without it LinkInitResources() is not
// called, and if neither picture then loads, the wizard simply shows no watermark.
#define SERVERS_HAVE_LINK_RESOURCES 1
#endif

// Held at 1 from the start of HostPage::validatePage() until its ping has ended. It does two jobs:
// a second Next during the test is refused, and NewServerWizard::reject() turns a close into a
// cancel of the test.
int32_t wizardTestRunning = 0;

using namespace servers;

namespace {

const char kCaption[] = "Add CorvaneLink Server";
const char kExampleHost[] = "sync.example.com";

// The values of a "%s"/"%d" text, in order. The values are inserted as
// they stand: a "%" in a host name stays a "%".
QString fillIn(const QString &format, const QStringList &values) {
    // A single pass over the format. Inserted values go straight to the output and are not scanned
    // again, so "%s:%d" with {"a%sb", "80"} gives "a%sb:80". A placeholder with no value left
    // vanishes, "%%" becomes "%", and any other "%", including one at the very end, is copied
    // unchanged.
    QString out;
    int next = 0;
    for (int i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size()) {
            QChar c = format[i + 1];
            if (c == u's' || c == u'd') {
                if (next < values.size()) out += values[next];
                // Counts even when the list has run out, so the placeholder is still consumed and
                // not copied as text.
                ++next;
                ++i;
                continue;
            }
            if (c == u'%') {
                out += u'%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

// One run of the wizard.
struct WizardState {
    // The pages share this record through a plain pointer, so it has to outlive the wizard.
    // RunNewServerWizard() keeps it on its stack and reads the two flags once the wizard has
    // closed.
    bool finished = false;
    bool expertRequested = false;
    // Owned here: whoever replaces the pointer frees the old record first, and
    // RunNewServerWizard() frees the last one. It is null before the first test and again after a
    // failed one, until ResultPage puts an empty record in its place.
    AGServerConfig *working = nullptr;  // from the first test on
    QString typedHost;
    int32_t testPort = 80;
    QByteArray serverListPath;
    // Selects the text and the source of the fields on ResultPage. It stays as it is while the
    // user moves between the later pages and changes only with the next test.
    bool lastTestSucceeded = false;
    // Tells the first showing of ResultPage after a failed test, which needs a fresh record, from
    // a return by Back, which must keep what the user has already entered.
    bool firstShowingAfterTest = false;
};

class NewServerWizard;

// A page of the wizard; activate() runs each time it becomes the current
// page, forwards or back.
class WizardPage : public QWizardPage {
public:
    WizardPage(WizardState *state, const char *id) : state(state) { setObjectName(id); }
    // Called from the wizard's currentIdChanged handler, not from initializePage(), which Qt does
    // not call when the user comes back to a page with Back.
    virtual void activate() {}

protected:
    QLabel *textLabel(const QString &text, const char *id) {
        auto *label = new QLabel(text, this);
        label->setObjectName(id);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        return label;
    }
    QLineEdit *lineEdit(const char *id) {
        auto *field = new QLineEdit(this);
        field->setObjectName(id);
        // isComplete() is asked again on every change, which is what enables or disables Next
        // while the user types.
        connect(field, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
        return field;
    }

    WizardState *state;
};

// Takes the host name and runs the test when Next is pressed. The outcome reaches ResultPage
// through the shared state; a failed test does not hold the user here.
class HostPage : public WizardPage {
public:
    HostPage(WizardState *state, QWizard *wizard) : WizardPage(state, "104"), wizard_(wizard) {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(textLabel("This wizard helps you connect to a new server.", "1007"));
        layout->addSpacing(12);
        auto *prompt = textLabel(QString("&Enter the hostname of a server (A hostname is of the form ") +
                                     kExampleHost + "):",
                                 "1009");
        prompt->setTextFormat(Qt::AutoText);  // plain, but with its mnemonic
        host = lineEdit("1008");
        setUpTextField(host);
        prompt->setBuddy(host);
        layout->addWidget(prompt);
        layout->addWidget(host);
        layout->addStretch();
        auto *row = new QHBoxLayout;
        expert = new QPushButton("E&xpert", this);
        expert->setObjectName("1092");
        // Otherwise Enter in the host field could press this button instead of Next.
        expert->setAutoDefault(false);
        row->addStretch();
        row->addWidget(expert);
        layout->addLayout(row);
        connect(expert, &QPushButton::clicked, this, [this] {
            // The flag must be set before reject(), because RunNewServerWizard() sees a plain
            // cancel and this button only as a closed wizard and tells them apart by the flag. The
            // explicit this-> is needed since the bare name means the constructor's parameter,
            // which the lambda does not capture.
            this->state->expertRequested = true;
            wizard_->reject();
        });
    }

    void activate() override {
        // Empty until the first test has been started, so the first showing leaves the field
        // alone.
        if (!state->typedHost.isEmpty()) host->setText(state->typedHost);
        host->setFocus();
    }

    bool isComplete() const override { return !host->text().isEmpty(); }

    bool validatePage() override {
        if (wizardTestRunning) return false;
        // Set before anything below can process events, so that a Next or a close arriving during
        // the ping already finds the flag.
        wizardTestRunning = 1;
        state->typedHost = host->text();

        char *locationPath = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, FALSE));
        AGLocationConfig *location = locationPath ? AGReadLocationConfigFromDisk(locationPath) : nullptr;
        std::free(locationPath);
        AGServerConfigFree(state->working);
        // Cleared at once, because the freed record would otherwise stay reachable through the
        // shared state while the ping runs.
        state->working = nullptr;

        setTestControls(false);
        BusyWindow *busy = OpenBusyWindow(
            wizard_, fillIn(linkString(1060), {state->typedHost, QString::number(state->testPort)}));
        // The handler below captures this local by reference, so the busy window has to be closed
        // before the function returns.
        bool cancelPressed = false;
        if (QWidget *window = BusyWindowWidget(busy)) {
            if (auto *cancel = window->findChild<QAbstractButton *>("2"))
                connect(cancel, &QAbstractButton::clicked, this, [&cancelPressed] { cancelPressed = true; });
        }
        QByteArray hostBytes = state->typedHost.toLatin1();
        state->working = PingServer(hostBytes.constData(), state->testPort, location);
        StopBusyAnimation(busy);
        CloseBusyWindow(busy);
        AGLocationConfigFree(location);
        // A Cancel pressed as the test ended leaves its quit message
        // behind; it belongs to this test, not to the program.
        if (cancelPressed) PumpMessages(true);
        setTestControls(true);

        // A null record is the only sign of failure. Both outcomes return true: after a failure
        // ResultPage offers an empty record with the typed host and the test port, so a server
        // that does not answer can still be entered by hand.
        state->lastTestSucceeded = state->working != nullptr;
        state->firstShowingAfterTest = true;
        wizardTestRunning = 0;
        return true;
    }

    QLineEdit *host;
    QPushButton *expert;

private:
    // Nothing but the busy window's Cancel takes input during the test.
    void setTestControls(bool enabled) {
        // Called in pairs around the ping. The second call matters even though the wizard moves
        // on, since the user can come back to this page and test another host.
        host->setEnabled(enabled);
        expert->setEnabled(enabled);
        for (QWizard::WizardButton b : {QWizard::BackButton, QWizard::NextButton, QWizard::CancelButton})
            if (QAbstractButton *button = wizard_->button(b)) button->setEnabled(enabled);
    }

    QWizard *wizard_;
};

// Shows the outcome of the test and lets the user correct name, address and port. The fields are
// written back to the working record only in validatePage(), which also turns away a server
// already in the list.
class ResultPage : public WizardPage {
public:
    explicit ResultPage(WizardState *state) : WizardPage(state, "105") {
        auto *layout = new QVBoxLayout(this);
        result = textLabel(QString(), "1014");
        layout->addWidget(result);
        layout->addSpacing(12);
        auto *form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        // The object names "1008" and "1009" are used on HostPage as well, so a lookup by name has
        // to start from the page and not from the wizard.
        name = lineEdit("1009");
        address = lineEdit("1008");
        port = lineEdit("1018");
        setUpTextField(name);
        setUpTextField(address);
        setUpPortField(port);
        auto addRow = [&](const char *label, QLineEdit *field) {
            auto *caption = new QLabel(label, this);
            caption->setBuddy(field);
            form->addRow(caption, field);
        };
        addRow("Server &Name:", name);
        addRow("Server &Address:", address);
        addRow("Server &Port:", port);
        layout->addLayout(form);
        layout->addStretch();
    }

    void activate() override {
        AGServerConfig *w = state->working;
        // After a successful test the fields come from the working record on every showing. Since
        // validatePage() stores the edits there, they survive a trip to the account page and back.
        if (state->lastTestSucceeded) {
            result->setText(linkString(60));
            showWorking();
        } else {
            result->setText(linkString(56));
            if (state->firstShowingAfterTest) {
                // Cleared here so that a later return takes the other branch and shows the record
                // as edited. The next test sets it again.
                state->firstShowingAfterTest = false;
                name->clear();
                address->setText(state->typedHost);
                port->setText(QString::number(state->testPort));
                AGServerConfigFree(w);
                // The later pages need a record to write into; with none, validatePage() refuses
                // to go on.
                state->working = AGServerConfigNew();
            } else {
                showWorking();
            }
        }
        name->setFocus();
    }

    bool isComplete() const override {
        return !name->text().isEmpty() && !address->text().isEmpty() && !port->text().isEmpty();
    }

    bool validatePage() override {
        AGServerConfig *w = state->working;
        if (!w) return false;
        // The record owns its strings as malloc memory, so the old one is freed before toRecord()
        // supplies a new one.
        std::free(w->friendlyName);
        w->friendlyName = toRecord(name->text());
        std::free(w->hostname);
        w->hostname = toRecord(address->text());
        w->port = portFromText(port->text(), 30);
        // Checked against the stored host and the converted port, not the raw field text. On a
        // duplicate the page stays; the record already holds the refused values, but the next
        // press of Next overwrites them.
        if (ServerInFile(state->serverListPath.constData(), w->hostname, w->port)) {
            ShowDuplicateServerMessage(this);
            return false;
        }
        return true;
    }

    QLabel *result;
    QLineEdit *name, *address, *port;

private:
    void showWorking() {
        AGServerConfig *w = state->working;
        name->setText(w ? fromRecord(w->friendlyName) : QString());
        address->setText(w ? fromRecord(w->hostname) : QString());
        // A port of 0 is shown as an empty field, which keeps Next disabled until the user enters
        // one.
        port->setText(w && w->port != 0 ? portText(w->port) : QString());
    }
};

// Collects the account for the working record. Only the user name is required; the password may
// stay empty.
class AccountPage : public WizardPage {
public:
    explicit AccountPage(WizardState *state) : WizardPage(state, "106") {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(textLabel("Please enter a valid username and password for this server.", "1017"));
        layout->addSpacing(12);
        auto *form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        user = lineEdit("1020");
        // Made without lineEdit(), because the password has no part in isComplete() and its
        // changes need not update the buttons.
        password = new QLineEdit(this);
        password->setObjectName("1022");
        setUpTextField(user);
        setUpPasswordField(password);
        auto *userLabel = new QLabel("&Username:", this);
        userLabel->setBuddy(user);
        auto *passwordLabel = new QLabel("&Password (max. 14 chars):", this);
        passwordLabel->setBuddy(password);
        form->addRow(userLabel, user);
        form->addRow(passwordLabel, password);
        layout->addLayout(form);
        layout->addStretch();
    }

    void activate() override {
        user->setText(state->working ? fromRecord(state->working->username) : QString());
        // Starts empty on each showing, also on the way back from the summary, so the text stored
        // is what stands in the field when Next is pressed.
        password->clear();
        user->setFocus();
    }

    bool isComplete() const override { return !user->text().isEmpty(); }

    bool validatePage() override {
        AGServerConfig *w = state->working;
        if (!w) return false;
        // Comes before any change to the record, so a refused password leaves the user name as it
        // was too.
        if (CheckPasswordLength(this, password->text())) return false;
        std::free(w->username);
        w->username = toRecord(user->text());
        // By the state the tested server may have set (1: hashed).
        storePassword(w, password->text());
        return true;
    }

    QLineEdit *user, *password;
};

// Shows the working record as text before it is handed back. It changes nothing in the record;
// Finish only marks the run as finished.
class SummaryPage : public WizardPage {
public:
    explicit SummaryPage(WizardState *state) : WizardPage(state, "107") {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(textLabel(
            "The configuration for the new server is complete. Press Finish to continue.", "1012"));
        layout->addSpacing(12);
        summary = textLabel(QString(), "1090");
        summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(summary);
        layout->addStretch();
    }

    void activate() override {
        const AGServerConfig *w = state->working;
        auto text = [](const char *t) { return t && *t ? QString::fromLatin1(t) : QString("<none>"); };
        QString format = linkString(55);
        format.replace("\r\n", "\n");
        // The order of the values must match the placeholders of text 55: name, host, port, user
        // name, password state, description, user URL. The password itself is not shown, only
        // whether there is one.
        summary->setText(fillIn(format, {text(w ? w->friendlyName : nullptr), text(w ? w->hostname : nullptr),
                                         w ? portText(w->port) : QString("0"), text(w ? w->username : nullptr),
                                         hasPassword(w) ? "<assigned>" : "<not assigned>",
                                         text(w ? w->description : nullptr), text(w ? w->userUrl : nullptr)}));
    }

    bool validatePage() override {
        // Qt runs this for Finish. Without the flag RunNewServerWizard() would take the run as
        // cancelled and drop the record.
        state->finished = true;
        return true;
    }

    QLabel *summary;
};

// Ties the four pages together: it numbers them, activates the one that becomes current and
// decides what a close means while a test runs.
class NewServerWizard : public QWizard {
public:
    NewServerWizard(QWidget *parent, WizardState *state) : QWizard(parent), state_(state) {
        setObjectName("AddServerWizard");
        setWindowTitle(kCaption);
        setWizardStyle(QWizard::ClassicStyle);
        setOption(QWizard::NoBackButtonOnStartPage, true);
        setOption(QWizard::NoCancelButton, false);
        setWindowFlag(Qt::WindowContextHelpButtonHint, false);
#ifdef SERVERS_HAVE_LINK_RESOURCES
        LinkInitResources();
#endif
        // The double-size picture on high-density screens.
        QPixmap picture;
        // If the large picture is missing, the else branch loads the normal one, so a high-density
        // screen still gets a watermark. The ratio of 2.0 makes Qt draw the large one at the same
        // logical size.
        if (devicePixelRatioF() > 1.0 && picture.load(":/linktool/wizard@2x.png"))
            picture.setDevicePixelRatio(2.0);
        else
            picture.load(":/linktool/wizard.png");
        if (!picture.isNull()) setPixmap(QWizard::WatermarkPixmap, picture);

        // The position in this list is also the page id, 0 to 3, and Qt's default order follows
        // rising ids. setPage() hands the pages to the wizard, which then deletes them.
        pages_ = {new HostPage(state, this), new ResultPage(state), new AccountPage(state), new SummaryPage(state)};
        for (int i = 0; i < pages_.size(); ++i) setPage(i, pages_[i]);
        setStartId(0);
        connect(this, &QWizard::currentIdChanged, this, [this](int id) {
            // The id is -1 when the wizard has no current page.
            if (id >= 0 && id < pages_.size()) {
                pages_[id]->activate();
                // activate() may have filled or cleared fields, so the buttons are brought into
                // line with isComplete() once more.
                emit pages_[id]->completeChanged();
            }
        });
    }

    // Closing the wizard while the server test runs cancels the test, as
    // the busy window's Cancel does; the wizard stays.
    void reject() override {
        if (wizardTestRunning) {
            LinkPostQuit();
            return;
        }
        // Reached by Cancel and also by "E&xpert", which is disabled during a test and so does not
        // end up in the branch above.
        QWizard::reject();
    }

private:
    WizardState *state_;
    QList<WizardPage *> pages_;
};

}  // namespace

int RunNewServerWizard(QWidget *parent, AGServerConfig *server, const char *serverListPath) {
    WizardState state;
    state.testPort = WizardTestPort();
    // Copied into the state; a null path becomes an empty one.
    state.serverListPath = serverListPath ? serverListPath : "";
    {
        // The inner block destroys the wizard and its pages before the record they point to is
        // freed below.
        NewServerWizard wizard(parent, &state);
        wizard.exec();
    }
    int result = 0;
    // Asked first, so "E&xpert" gives -1 even though a record from an earlier test may exist. That
    // record is dropped, not passed on to the expert dialog.
    if (state.expertRequested) {
        result = -1;
    } else if (state.finished && state.working) {
        // The caller's record is written only here, so a cancelled run leaves it untouched. With a
        // null server the result is still 1, but the entries are lost.
        if (server) AGServerConfigCopy(server, state.working);
        result = 1;
    }
    AGServerConfigFree(state.working);
    return result;
}
