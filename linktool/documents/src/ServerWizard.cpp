/*
** The "Add CorvaneLink Server" wizard: advisory (136), handheld profile
** (137), duplicate warning (140), connection test choice (138), the test
** (143) and the last page (139) that adds the server. Page ids are the
** dialog numbers; a page that skips another names the page to go to in
** its nextId().
*/
#include "ServerWizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizard>
#include <QWizardPage>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "DocumentHandlers.h"
#include "DocumentSupport.h"
#include "Subscription.h"
#include "connection/ConnectionTest.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDeviceList.h"
#include "desktop/AGPath.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"

// Leads the user from a parsed server record to an entry in the current profile's server file.
// RunAddServerWizard() builds the sheet, whose pages share the caller's record and pick their
// successor in nextId(): 136, 137, 138, 143, 139 is the plain path, and 140 comes between 137 and
// 138 when the file already has the address. The test page learns of its worker's end through
// testFinished and testResult, and the record must outlive that worker. The server file is not
// changed until page 139 opens. HandleServerDocument() sits on top and passes documents that are
// not server descriptions to SubmitDocument().
bool skipConnectionTest = false;

namespace {

constexpr const char *kWizardCaption = "Add CorvaneLink Server";

// A null pointer gives an empty string, so optional captions and record strings need no check by
// the caller.
QString text8(const char *s) { return QString::fromUtf8(s ? s : ""); }

QLabel *wrapped(const QString &text, QWidget *parent, const char *name = nullptr) {
    auto *l = new QLabel(text, parent);
    // Server names and confirmation texts come from the document. With Qt's automatic format
    // detection, markup in them would be rendered instead of shown as written.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (name) l->setObjectName(name);
    return l;
}

// The common frame of the pages: picture on the left, a column on the right. The base constructor
// runs first, so derived constructors can append their widgets to content from top to bottom. The
// id given here becomes the object name and has to match the id used in setPage().
class WizardPage : public QWizardPage {
public:
    WizardPage(int id, QWidget *parent = nullptr) : QWizardPage(parent) {
        setObjectName(QString::number(id));
        auto *row = new QHBoxLayout(this);
        auto *picture = new QLabel(this);
        picture->setObjectName("133");
        picture->setPixmap(ProductPicture());
        picture->setAlignment(Qt::AlignTop);
        row->addWidget(picture, 0, Qt::AlignTop);
        row->addSpacing(12);
        auto *column = new QWidget(this);
        column->setMinimumWidth(420);
        content = new QVBoxLayout(column);
        content->setContentsMargins(0, 0, 0, 0);
        row->addWidget(column, 1);
    }
    QVBoxLayout *content;
};

class AddServerWizard;

// 136: what is about to be configured.
class AdvisoryPage : public WizardPage {
public:
    AdvisoryPage(const AGServerConfig *r) : WizardPage(136) {
        auto *heading = wrapped("Connection Advisory", this);
        QFont f = heading->font();
        f.setBold(true);
        heading->setFont(f);
        content->addWidget(heading);
        content->addWidget(wrapped("Press Next to configure your handheld device profile to connect to the "
                                   "following CorvaneLink server.", this));
        // The two strings are filled in by one call and the port by the next. Name "News", host
        // "example.net" and port 80 give "Server name: News" and "Server address: example.net:80".
        QString server = QString("Server name: %1\r\nServer address: %2:%3")
                             .arg(text8(r->friendlyName), text8(r->hostname))
                             .arg(r->port);
        content->addWidget(wrapped(server, this, "1103"));
        content->addStretch(1);
    }
    int nextId() const override;
};

// 137: the handheld profile the server goes to.
class ProfilePage : public WizardPage {
public:
    ProfilePage(const AGServerConfig *r) : WizardPage(137), record(r) {
        auto *label = wrapped("Which handheld device would you like to connect to this server? Select the "
                              "device and press Next.", this);
        content->addWidget(label);
        list = new QComboBox(this);
        list->setObjectName("1079");
        list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        label->setBuddy(list);
        content->addWidget(list);
        content->addStretch(1);
        adapter = std::make_unique<DeviceComboAdapter>(list);
        // activated fires when the user picks a row, not when code changes the index. The lambda
        // reads devices through this, so it sees the list of the latest initializePage().
        // completeChanged makes the wizard ask isComplete() again and set Next accordingly.
        connect(list, &QComboBox::activated, this, [this](int) {
            ApplySelectedDevice(adapter->combo(), devices);
            emit completeChanged();
        });
    }
    ~ProfilePage() override { FreeDeviceList(devices); }
    void initializePage() override {
        // A forward visit builds the list afresh, so the list of an earlier visit is released
        // first.
        FreeDeviceList(devices);
        devices = BuildDeviceList(adapter->combo(), nullptr);
        SizeComboDropDown(list);
        emit completeChanged();
    }
    void cleanupPage() override {
        FreeDeviceList(devices);
        devices = nullptr;
    }
    // Next is available for a row that stands for a real profile. No list, no selection (row -1),
    // a row beyond the list or an entry of type AG_DEVICE_NONE keeps it disabled.
    bool isComplete() const override {
        int row = list->currentIndex();
        if (!devices || row < 0 || row >= AGArrayCount(devices)) return false;
        auto *e = static_cast<AGVazuraRodeDeviceEntry *>(AGArrayElementAt(devices, row));
        return e && e->type != AG_DEVICE_NONE;
    }
    int nextId() const override {
        // Starts empty, so an unfilled path can be told from a real one. Without a path there is
        // no file to search, and the duplicate warning is skipped.
        char path[AG_MAX_PATH] = "";
        GetServerListPaths(path, nullptr);
        // A duplicate means the same host and port. If the file has example.net on port 80, a
        // record for example.net:80 leads to 140, and one for example.net:81 is looked up as a
        // different server.
        return path[0] && ServerInFile(path, record->hostname, record->port) ? 140 : 138;
    }
    const AGServerConfig *record;
    QComboBox *list;
    std::unique_ptr<DeviceComboAdapter> adapter;
    // Owned by the page and parallel to the drop-down: row n of list is element n here.
    // cleanupPage() resets it to null so that neither the destructor nor the next visit frees the
    // same list twice.
    AGArray *devices = nullptr;
};

// Whether the device list holds a real profile (page 137 is skipped
// otherwise).
bool haveRealProfile() {
    // No combo box is passed, because the list is needed just for counting. It is freed before
    // returning, so nothing is kept between calls.
    AGArray *devices = BuildDeviceList(nullptr, nullptr);
    bool have = CountRealDevices(devices) > 0;
    FreeDeviceList(devices);
    return have;
}

// Without a real profile there is nothing to choose, so both 137 and 140 are bypassed. QWizard may
// call nextId() several times for one page; each call builds and frees its own device list, so the
// answer follows the current profiles.
int AdvisoryPage::nextId() const { return haveRealProfile() ? 137 : 138; }

// 140: the profile has this server already.
class DuplicatePage : public WizardPage {
public:
    DuplicatePage(const AGServerConfig *r) : WizardPage(140) {
        content->addWidget(wrapped(QString("The device profile you selected already has a server matching "
                                           "the address '%1' and port %2.")
                                       .arg(text8(r->hostname))
                                       .arg(r->port),
                                   this, "1115"));
        content->addWidget(wrapped("Press Next to update the existing server information (recommended).\n\n"
                                   "Press Back to select a different device.\n\n"
                                   "Press Cancel to keep the existing server information.",
                                   this));
        content->addStretch(1);
    }
    int nextId() const override { return 138; }
};

// 138: test or not.
class TestChoicePage : public WizardPage {
public:
    TestChoicePage() : WizardPage(138) {
        content->addWidget(wrapped("CorvaneLink will now test your network connection to make sure that it "
                                   "can communicate with the new server. Press Next to start the test.",
                                   this));
        skip = new QCheckBox("I want CorvaneLink to &skip this test.", this);
        skip->setObjectName("1116");
        content->addWidget(skip);
        content->addStretch(1);
    }
    void initializePage() override { skip->setChecked(skipConnectionTest); }
    bool validatePage() override {
        // The choice is remembered on Next. After Back or Cancel skipConnectionTest keeps its old
        // value, and initializePage() restores the box from it on the next visit.
        skipConnectionTest = skip->isChecked();
        return true;
    }
    // Reads the box itself, so a change made while the page is open decides the next page: ticked
    // goes straight to 139, unticked to the test on 143.
    int nextId() const override { return skip->isChecked() ? 139 : 143; }
    QCheckBox *skip;
};

// 143: the connection test on a worker thread, watched once a second.
class TestPage : public WizardPage {
public:
    TestPage(AGServerConfig *r) : WizardPage(143), record(r) {
        auto *group = new QGroupBox("Status", this);
        auto *g = new QVBoxLayout(group);
        status = wrapped("", group, "1118");
        g->addWidget(status);
        auto *buttons = new QHBoxLayout;
        retry = new QPushButton("&Retry", group);
        retry->setObjectName("1120");
        help = new QPushButton("&Help", group);
        help->setObjectName("1121");
        buttons->addStretch(1);
        buttons->addWidget(retry);
        buttons->addWidget(help);
        g->addLayout(buttons);
        content->addWidget(group);
        auto *label = new QLabel("Diagnostics", this);
        content->addWidget(label);
        diagnostics = new QPlainTextEdit(this);
        diagnostics->setObjectName("1117");
        diagnostics->setReadOnly(true);
        diagnostics->setMinimumHeight(120);
        label->setBuddy(diagnostics);
        content->addWidget(diagnostics, 1);
        // This sets the interval alone. The timer runs from initializePage() until Back, Next or
        // the end of the dialog, and keeps ticking through a retry.
        timer.setInterval(1000);
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        connect(retry, &QPushButton::clicked, this, [this] { start(); });
        connect(help, &QPushButton::clicked, this, [this] {
            LinkMessageBox(this, linkString(61).left(999), "CorvaneLink", LinkButtons::Ok,
                           LinkIcon::Information);
        });
    }
    void initializePage() override {
        start();
        timer.start();
    }
    void cleanupPage() override { timer.stop(); }
    bool isComplete() const override { return state == Passed; }
    // Next leaves the page after a passed test and not otherwise; the timer is stopped since there
    // is nothing left to watch.
    bool validatePage() override {
        timer.stop();
        return state == Passed;
    }
    int nextId() const override { return 139; }

    // Used for the first run and for Retry. The state must be Running before completeChanged is
    // emitted, because isComplete() reads it and Next has to go off.
    void start() {
        state = Running;
        status->setText("Testing...");
        diagnostics->clear();
        retry->hide();
        help->hide();
        emit completeChanged();
        setWizardButtons(false, false);
        // Cleared before the worker starts. Otherwise the 1 left by an earlier test would make the
        // next poll() take the old result for the new one.
        testFinished = 0;
        StartConnectionTest(this, record);
    }
    void poll() {
        // The state check makes each run report once: after the result is taken, later ticks
        // return here until Retry sets Running again.
        if (state != Running || testFinished.load() == 0) return;
        bool passed = testResult.load() != 0;
        // The new state is stored before completeChanged and before the message box. isComplete()
        // then gives the right answer, and a tick served while the box is up cannot report a
        // second time.
        state = passed ? Passed : Failed;
        QString message = linkString(passed ? 1084 : 1085);
        if (!passed) {
            retry->show();
            help->show();
        }
        emit completeChanged();
        setWizardButtons(true, true);
        LinkMessageBox(this, message, "CorvaneLink", LinkButtons::Ok,
                       passed ? LinkIcon::Information : LinkIcon::Warning);
        status->setText(message);
    }
    // While the test runs no button of the sheet may be used.
    void setWizardButtons(bool back, bool cancel) {
        if (!wizard()) return;
        wizard()->button(QWizard::BackButton)->setEnabled(back);
        wizard()->button(QWizard::CancelButton)->setEnabled(cancel);
        if (!back) wizard()->button(QWizard::NextButton)->setEnabled(false);
    }
    // Stays true after the worker has ended until poll() picks up the result, so whoever waits for
    // the worker has to look at testFinished as well.
    bool running() const { return state == Running; }

    enum State { Idle, Running, Passed, Failed };
    AGServerConfig *record;
    State state = Idle;
    QLabel *status;
    QPushButton *retry, *help;
    QPlainTextEdit *diagnostics;
    QTimer timer;
};

// 139: adds the server on becoming active.
class FinalPage : public WizardPage {
public:
    FinalPage(const AGServerConfig *r, const char *caption, const char *confirmation)
        : WizardPage(139), record(r) {
        content->addWidget(wrapped("The new server has been added to your device's profile!\nThe next time "
                                   "you synchronize your device, CorvaneLink will retrieve content from the "
                                   "new server.",
                                   this));
        auto *group = new QGroupBox(text8(caption), this);
        group->setObjectName("1111");
        auto *g = new QVBoxLayout(group);
        g->addWidget(wrapped(text8(confirmation), group, "1110"));
        // The group for the document's own text appears if a caption or a confirmation is given;
        // with both null or empty it is hidden.
        group->setVisible((caption && *caption) || (confirmation && *confirmation));
        content->addWidget(group);
        content->addStretch(1);
        setFinalPage(true);
    }
    // The work is done on entering the page, not on Finish. Cancel goes off first, since from here
    // on there is nothing it could call off.
    void initializePage() override {
        if (wizard()) wizard()->button(QWizard::CancelButton)->setEnabled(false);
        addServer();
    }
    void cleanupPage() override {
        if (wizard()) wizard()->button(QWizard::CancelButton)->setEnabled(true);
    }
    int nextId() const override { return -1; }
    void addServer() {
        char path[AG_MAX_PATH] = "";
        GetServerListPaths(path, nullptr);
        if (!path[0]) return;  // no current profile: nothing to add to
        // record still belongs to the caller, who frees it after the wizard. The file's
        // configuration needs an object of its own, hence the copy.
        AGServerConfig *copy = AGServerConfigDup(record);
        if (!copy) return;
        // The old entry is removed before the new one is added, so the update promised on page 140
        // replaces the server instead of listing the same host and port twice.
        if (ServerInFile(path, copy->hostname, copy->port))
            RemoveServerFromFile(copy->hostname, copy->port, path);
        AddServerToFile(copy, path);  // the file's configuration owns copy
        added = true;
    }
    const AGServerConfig *record;
    bool added = false;
};

// setPage() hands the pages to the wizard, which deletes them, so test is a borrowed pointer. The
// order of the setPage() calls does not matter: the walk begins at setStartId() and follows
// nextId().
class AddServerWizard : public QWizard {
public:
    AddServerWizard(QWidget *parent, AGServerConfig *record, const char *caption, const char *text)
        : QWizard(parent) {
        setObjectName("AddServerWizard");
        setWindowTitle(kWizardCaption);
        setWizardStyle(QWizard::ClassicStyle);
        setOption(QWizard::NoBackButtonOnLastPage, true);
        setOption(QWizard::NoBackButtonOnStartPage, true);
        button(QWizard::NextButton)->setObjectName("12324");
        button(QWizard::BackButton)->setObjectName("12323");
        button(QWizard::FinishButton)->setObjectName("12325");
        button(QWizard::CancelButton)->setObjectName("2");
        setWindowIcon(LinkProgramIcon());
        setPage(136, new AdvisoryPage(record));
        setPage(137, new ProfilePage(record));
        setPage(140, new DuplicatePage(record));
        setPage(138, new TestChoicePage);
        test = new TestPage(record);
        setPage(143, test);
        setPage(139, new FinalPage(record, caption, text));
        setStartId(136);
        // The sheet sets its buttons after a page is initialised: while the
        // test runs they stay off.
        connect(this, &QWizard::currentIdChanged, this, [this](int id) {
            if (id == 143 && test->running()) test->setWizardButtons(false, false);
        });
    }
    // Escape and closing the window arrive here too, not just the Cancel button. Testing the
    // button's state blocks all of these at once.
    void reject() override {
        // Cancel is disabled while the test runs and on the last page.
        if (!button(QWizard::CancelButton)->isEnabled()) return;
        QWizard::reject();
    }
    // Finish and Cancel both end here. With the timer stopped, poll() cannot open its message box
    // over a closed wizard; it also means that the test page's state no longer leaves Running.
    void done(int result) override {
        if (test) test->timer.stop();
        QWizard::done(result);
    }
    TestPage *test;
};

}  // namespace

void RunAddServerWizard(QWidget *parent, AGServerConfig *record, const char *confirmationCaption,
                        const char *confirmation, int32_t *handled) {
    AddServerWizard wizard(parent, record, confirmationCaption, confirmation);
    // Leaving the first page by Next or Cancel counts as handled; the
    // wizard cannot be left otherwise.
    if (handled) *handled = 1;
    wizard.exec();
    // A test still running keeps the record: wait for the worker to end.
    while (wizard.test->running() && testFinished.load() == 0) {
        PumpMessages(false);
        QThread::msleep(20);
    }
    // The main dialog may not exist. The refresh is posted whatever the outcome, even after
    // Cancel, and the event queue takes ownership of the event.
    if (mainDialogWindow)
        QCoreApplication::postEvent(mainDialogWindow.data(), new QEvent(QEvent::Type(MSG_REFRESH_MAIN_DIALOG)));
}

// record and extras live in this function on all paths and are released after the wizard has
// returned, since the wizard works on both of them.
int32_t ApplyServerDocument(QWidget *window, const QByteArray &fileName, DocumentError *error) {
    AGServerConfig *record = AGServerConfigNew();
    // Zeroed first, because it is finalised even when reading the document fails.
    ServerDocumentExtras extras{};
    if (!record) return 0;
    if (ReadServerDocument(fileName.constData(), record, &extras, error) != 0) {
        AGServerConfigFree(record);
        ServerDocumentExtrasFinalize(&extras);
        return 0;
    }
    int32_t handled = 0;
    // A description that was read but holds an invalid server gets its own message here and leaves
    // handled at 0, without the wizard being shown.
    if (!AGServerConfigIsValid(record)) {
        LinkMessageBox(mainDialogWindow.data(), linkString(1071), linkString(1070), LinkButtons::Ok,
                       LinkIcon::Warning);
    } else {
        RunAddServerWizard(window, record, extras.confirmationCaption, extras.confirmation, &handled);
    }
    AGServerConfigFree(record);
    ServerDocumentExtrasFinalize(&extras);
    return handled;
}

// Tries the document as a server description first. A result of 1 means the wizard was shown, even
// if the user cancelled it, and ends the handling.
int32_t HandleServerDocument(QWidget *window, const QByteArray &fileName) {
    DocumentError error{};
    if (ApplyServerDocument(window, fileName, &error) == 1) return 1;
    // A file that cannot be used, or a damaged server description, is
    // reported and goes no further; a document that is not a server
    // description is a subscription without the envelope.
    if (error.code != DOC_OK && error.code != DOC_NOT_XML) {
        ShowDocumentError(fileName, error);
        return 0;
    }
    // For example, DOC_NOT_XML passes the check above and reaches this call. No user is asked for
    // on this path: the submission uses the profile that is current.
    return SubmitDocument(window, fileName, false);
}
