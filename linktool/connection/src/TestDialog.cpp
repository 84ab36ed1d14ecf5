/*
** The "Test Connection" dialog (144): runs the connection test on a worker
** thread, shows its diagnostics as they come, polls for its end once a
** second and reports the outcome. No input is taken while a test runs.
*/
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ConnectionInternal.h"
#include "connection/ConnectionTest.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"

namespace {

// Moves one modal dialog between a testing and an idle state, kept in testing_. start() enters the
// testing state, disables the window and hands it to StartConnectionTest; tick() re-arms its
// single-shot timer until testFinished is set, then leaves that state. testResult decides what
// follows: non-zero ends the dialog with LINK_IDOK, zero keeps it open with Retry, which goes
// through start() again. Enter, Escape and closing the window check testing_ first.
// ShowConnectionTestDialog returns the code given to done().
constexpr int kPollMs = 1000;
// Longest failure text, in characters, that the status label takes; the message box shows the same
// string uncut.
constexpr int kStatusMax = 199;

class ConnectionTestDialog : public QDialog {
public:
    ConnectionTestDialog(QWidget *parent, AGServerConfig *server) : QDialog(parent), server_(server) {
        setObjectName("144");
        setWindowTitle("Test Connection");
        setWindowFlag(Qt::WindowContextHelpButtonHint, false);

        auto *group = new QGroupBox("Status", this);
        status_ = new QLabel("[status]", group);
        status_->setObjectName("1118");
        status_->setWordWrap(true);
        status_->setTextFormat(Qt::PlainText);
        status_->setMinimumWidth(360);
        retry_ = new QPushButton("&Retry", group);
        retry_->setObjectName("1120");
        retry_->setAutoDefault(false);
        help_ = new QPushButton("&Help", group);
        help_->setObjectName("1121");
        help_->setAutoDefault(false);
        auto *buttons = new QVBoxLayout;
        buttons->addWidget(retry_);
        buttons->addWidget(help_);
        buttons->addStretch();
        auto *groupLayout = new QHBoxLayout(group);
        groupLayout->addWidget(status_, 1);
        groupLayout->addLayout(buttons);

        auto *label = new QLabel("Diagnostics", this);
        edit_ = new QPlainTextEdit(this);
        edit_->setObjectName("1117");
        edit_->setReadOnly(true);
        edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit_->setMinimumSize(440, 180);
        label->setBuddy(edit_);

        auto *layout = new QVBoxLayout(this);
        layout->addWidget(group);
        layout->addWidget(label);
        layout->addWidget(edit_, 1);

        setTabOrder(retry_, help_);
        setTabOrder(help_, edit_);

        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        connect(retry_, &QPushButton::clicked, this, [this] { start(); });
        connect(help_, &QPushButton::clicked, this, [this] {
            LinkMessageBox(this, linkString(1086), "Test Help", LinkButtons::Ok, LinkIcon::None);
        });
        // The first test begins before exec() runs, so the dialog opens already disabled and
        // showing "Testing...".
        start();
    }

    // QDialog sends Escape here. Its own version would end with QDialog::Rejected, while callers
    // expect a LINK_ID code.
    void reject() override {
        if (!testing_) done(LINK_IDCANCEL);
    }

protected:
    bool event(QEvent *e) override {
        bool done = QDialog::event(e);
        // The base class has handled the event by now, so the height is fitted to the new size,
        // font or layout.
        if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::FontChange ||
            e->type() == QEvent::Resize)
            FitHeightForWidth(this);
        return done;
    }

    void keyPressEvent(QKeyEvent *e) override {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
            // Enter ends the dialog; after a failed test that is no success.
            if (!testing_) done(testResult.load() != 0 ? LINK_IDOK : LINK_IDCANCEL);
            // Returning without the base class keeps QDialog from clicking a default button on
            // Enter, also while a test runs.
            return;
        }
        QDialog::keyPressEvent(e);
    }

    void closeEvent(QCloseEvent *e) override {
        if (testing_) {
            e->ignore();
            return;
        }
        // Outside a test the base class ends the dialog through reject(), so closing the window
        // gives LINK_IDCANCEL too.
        QDialog::closeEvent(e);
    }

private:
    void start() {
        status_->setText("Testing...");
        edit_->clear();
        retry_->hide();
        help_->hide();
        // Disabling the dialog disables its children with it; tick() must enable it again before
        // anything can be clicked or focused.
        setEnabled(false);
        testing_ = true;
        timer_.start(kPollMs);
        StartConnectionTest(this, server_);
    }

    void tick() {
        if (!testFinished.load()) {
            timer_.start(kPollMs);
            return;
        }
        // The worker's last texts are queued ahead of its end: show them.
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        testing_ = false;
        if (!isEnabled()) setEnabled(true);
        // The status shows the outcome already behind its message box.
        if (testResult.load() != 0) {
            setStatus(linkString(1087));
            LinkMessageBox(this, linkString(1087), "CorvaneLink", LinkButtons::Ok, LinkIcon::Information);
            done(LINK_IDOK);
            return;
        }
        // Both buttons are shown before the text is set, so that the height fit in setStatus()
        // takes them into account.
        retry_->show();
        help_->show();
        setStatus(linkString(1088).left(kStatusMax));
        retry_->setFocus();
        LinkMessageBox(this, linkString(1088), "CorvaneLink", LinkButtons::Ok, LinkIcon::Warning);
    }

    // Sets the status and grows the dialog when the text needs more lines.
    void setStatus(const QString &text) {
        status_->setText(text);
        // activate() lays the dialog out at once. Without it the new text would wait for a later
        // LayoutRequest event and the fit could measure the old state.
        layout()->activate();
        FitHeightForWidth(this);
    }

    AGServerConfig *server_;
    QLabel *status_;
    QPushButton *retry_;
    QPushButton *help_;
    QPlainTextEdit *edit_;
    QTimer timer_;
    bool testing_ = false;
};

}  // namespace

int ShowConnectionTestDialog(QWidget *parent, AGServerConfig *server) {
    ConnectionTestDialog dialog(parent, server);
    return dialog.exec();
}
