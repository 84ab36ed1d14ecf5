/*
** The seven-page proxy wizard. Page 1 chooses between the automatic path
** (detect the browsers' settings, show them on page 2) and the manual one
** (pages 3 to 7). A page that does not apply is skipped in the direction of
** travel; the pages with fields (3 to 6) store them into the record both
** on Next and on Back, so nothing typed is lost when the user goes back.
*/
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWizard>
#include <QWizardPage>

#include "ProxyDialogsInternal.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkResources.h"
#include "linktool/LinkStrings.h"
#include "proxy/BrowserProxy.h"
#include "proxydialogs/ProxyDialogs.h"

using namespace proxydialogs;

namespace {

// The numbers are the order of travel: nextId() counts upward from the current page, so a new page
// has to take its number from its place in the sequence.
enum PageId { kIntro = 1, kFound, kTypes, kHttp, kSocks, kExceptions, kDone };

class ProxyWizard;

// A page of the wizard: activate() runs whenever it becomes the current
// page, store() when the user leaves it by Next or Back.
class ProxyPage : public QWizardPage {
public:
    ProxyPage(ProxyWizard *wizard, const QString &dialogId);
    virtual void activate() {}
    virtual void store() {}
    // QWizard calls this on Next before it asks nextId(), so what store() writes already decides
    // which page follows. It does not refuse to leave; a page with missing input holds the user
    // back through isComplete().
    bool validatePage() override {
        store();
        return true;
    }
    // QWizard calls this on Back. The base version, which would reset registered fields, is not
    // called.
    void cleanupPage() override { store(); }

protected:
    QLineEdit *edit(const QString &id) {
        auto *field = new QLineEdit(this);
        field->setObjectName(id);
        return field;
    }
    AGLocationConfig *config() const;
    ProxyWizard *wizard_;
    QVBoxLayout *layout_;
};

class ProxyWizard : public QWizard {
public:
    ProxyWizard(QWidget *parent, AGLocationConfig *config);
    int nextId() const override;
    // Whether page id takes part in the current run.
    bool applies(int id) const {
        switch (id) {
        case kFound: return automatic;
        case kHttp: return config->useHttpProxy;
        case kSocks: return config->useSocksProxy;
        case kExceptions: return config->useHttpProxy || config->useSocksProxy;
        default: return id >= kIntro && id <= kDone;
        }
    }
    void accept() override {
        finished = true;
        QWizard::accept();
    }

    // Decides whether kFound takes part. It follows the radio buttons, and is also cleared when
    // detection returns 2 and when the user goes back from the found page.
    bool automatic = true;
    bool finished = false;
    bool expert = false;
    // The caller's record, edited in place and not owned. What a page has stored stays in it when
    // the wizard is cancelled.
    AGLocationConfig *config;
};

ProxyPage::ProxyPage(ProxyWizard *wizard, const QString &dialogId)
    : QWizardPage(wizard), wizard_(wizard), layout_(new QVBoxLayout(this)) {
    setObjectName(dialogId);
}

AGLocationConfig *ProxyPage::config() const {
    return wizard_->config;
}

class IntroPage : public ProxyPage {
public:
    explicit IntroPage(ProxyWizard *w) : ProxyPage(w, "108") {
        layout_->addWidget(staticText(
            "1028", "This wizard helps you configure the proxy settings for CorvaneLink.", this));
        layout_->addWidget(staticText("1029",
                                      "Would you like the wizard to search automatically for other "
                                      "proxy settings on this computer, or would you like to enter "
                                      "the settings manually?",
                                      this));
        automatic_ = new QRadioButton("&Automatic (recommended)", this);
        automatic_->setObjectName("1030");
        manual_ = new QRadioButton("&Manual", this);
        manual_->setObjectName("1031");
        layout_->addWidget(automatic_);
        layout_->addWidget(manual_);
        layout_->addStretch(1);
        auto *expert = new QPushButton("E&xpert", this);
        expert->setObjectName("1092");
        expert->setAutoDefault(false);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(expert);
        layout_->addLayout(row);
        // The flag is set before the wizard closes, because RunProxyWizard() reads it as soon as
        // exec() returns and reports -1 for it, not the 0 of a plain cancel.
        connect(expert, &QPushButton::clicked, this, [this] {
            wizard_->expert = true;
            wizard_->reject();
        });
        // Either choice can change what Next leads to.
        connect(automatic_, &QRadioButton::toggled, this, [this](bool on) {
            wizard_->automatic = on;
            emit completeChanged();
        });
    }
    // The two buttons exclude each other, and Qt does not let the checked one of such a pair be
    // unchecked directly. When automatic is false, it is the second line, checking Manual, that
    // clears Automatic.
    void activate() override {
        automatic_->setChecked(wizard_->automatic);
        manual_->setChecked(!wizard_->automatic);
    }
    // Detection runs here because the next page depends on its outcome. A result of 2 clears
    // automatic, so applies(kFound) is false when nextId() is asked and the wizard goes from page
    // 1 to page 3. On a later return to page 1, activate() then shows Manual as chosen.
    bool validatePage() override {
        wizard_->automatic = automatic_->isChecked();
        if (wizard_->automatic) {
            // Asking the desktop's programs can take a moment.
            QApplication::setOverrideCursor(Qt::WaitCursor);
            int32_t found = DetectBrowserProxySettings(config(), FALSE);
            QApplication::restoreOverrideCursor();
            if (found == 2) wizard_->automatic = false;
        }
        return true;
    }
    void cleanupPage() override {}

private:
    QRadioButton *automatic_, *manual_;
};

class FoundPage : public ProxyPage {
public:
    explicit FoundPage(ProxyWizard *w) : ProxyPage(w, "109") {
        text_ = staticText("1034", QString(), this);
        layout_->addWidget(text_);
        summary_ = new QPlainTextEdit(this);
        summary_->setObjectName("1059");
        summary_->setReadOnly(true);
        layout_->addWidget(summary_, 1);
    }
    // With a script address in the record there is no summary to show, and nextId() lets the user
    // go on to page 3. Without one this is the last page. The text and the visibility are set on
    // each visit, since detection may have run again in between.
    void activate() override {
        if (config()->autoConfigUrl) {
            text_->setText(linkString(1059));
            summary_->hide();
        } else {
            text_->setText("CorvaneLink found the following proxy settings.  If these are correct, "
                           "press Finish to use these settings. If these settings are not correct, "
                           "press Back and enter the proxy settings manually.");
            summary_->setPlainText(ProxySummaryText(config()).replace("\r\n", "\n"));
            summary_->show();
        }
    }
    // Going back from here means the settings found were not wanted. This runs before page 1
    // becomes current, so its activate() already shows Manual.
    void cleanupPage() override { wizard_->automatic = false; }
    bool validatePage() override { return true; }

private:
    QLabel *text_;
    QPlainTextEdit *summary_;
};

class TypesPage : public ProxyPage {
public:
    explicit TypesPage(ProxyWizard *w) : ProxyPage(w, "110") {
        layout_->addWidget(
            staticText("1037", "Which type(s) of proxy server should CorvaneLink use?", this));
        http_ = new QCheckBox("&HTTP", this);
        http_->setObjectName("1038");
        socks_ = new QCheckBox("&SOCKS", this);
        socks_->setObjectName("1039");
        layout_->addWidget(http_);
        layout_->addWidget(socks_);
        layout_->addStretch(1);
    }
    void activate() override {
        http_->setChecked(config()->useHttpProxy);
        socks_->setChecked(config()->useSocksProxy);
    }
    // These two flags steer applies(), so they must be in the record before nextId() runs. With
    // both clear, page 3 leads straight to page 7.
    void store() override {
        config()->useHttpProxy = http_->isChecked();
        config()->useSocksProxy = socks_->isChecked();
    }

private:
    QCheckBox *http_, *socks_;
};

// The wizard reads at most 9 characters of a port field.
int wizardPort(const QLineEdit *field) {
    return std::max(0, portValue(field->text().left(9)));
}

class HttpPage : public ProxyPage {
public:
    explicit HttpPage(ProxyWizard *w) : ProxyPage(w, "111") {
        layout_->addWidget(staticText(
            "1042", "Enter the appropriate HTTP proxy server settings and press Next.", this));
        host_ = edit("1049");
        port_ = newPortField("1050", this);
        auth_ = new QCheckBox("Use &authentication", this);
        auth_->setObjectName("1048");
        user_ = edit("1045");
        password_ = edit("1046");
        password_->setEchoMode(QLineEdit::Password);
        auto *grid = new QGridLayout;
        grid->setColumnStretch(2, 1);
        grid->addWidget(buddyLabel("&Server name:", host_, this), 0, 0);
        grid->addWidget(host_, 0, 1, 1, 2);
        grid->addWidget(buddyLabel("&Port:", port_, this), 1, 0);
        grid->addWidget(port_, 1, 1);
        grid->setRowMinimumHeight(2, 8);
        grid->addWidget(auth_, 3, 0, 1, 3);
        grid->addWidget(buddyLabel("&Username:", user_, this), 4, 0);
        grid->addWidget(user_, 4, 1, 1, 2);
        grid->addWidget(buddyLabel("Pass&word:", password_, this), 5, 0);
        grid->addWidget(password_, 5, 1, 1, 2);
        layout_->addLayout(grid);
        layout_->addStretch(1);
        // The password is left out because isComplete() does not look at it: an account needs a
        // user name, but its password may be empty.
        for (QLineEdit *field : {host_, port_, user_})
            connect(field, &QLineEdit::textChanged, this, [this] { emit completeChanged(); });
        // clicked() comes from the user alone, not from setChecked(). For that reason activate()
        // has to call enableAccount() and emit completeChanged() itself after filling the fields.
        connect(auth_, &QCheckBox::clicked, this, [this] {
            enableAccount();
            emit completeChanged();
        });
    }
    void activate() override {
        const AGLocationConfig *c = config();
        host_->setText(QString::fromLatin1(c->httpProxyHost));
        port_->setText(portText(c->httpProxyPort));
        auth_->setChecked(c->useProxyAuthentication);
        user_->setText(QString::fromLatin1(c->proxyUsername));
        password_->setText(QString::fromLatin1(c->proxyPassword));
        enableAccount();
        emit completeChanged();
    }
    // QWizard enables Next by this result and asks again on each completeChanged(). The user name
    // counts only while authentication is ticked, so a disabled empty field does not block the
    // page.
    bool isComplete() const override {
        bool filled = !host_->text().isEmpty() && !port_->text().isEmpty() &&
                      portValue(port_->text().left(9)) >= 0;
        if (auth_->isChecked()) filled = filled && !user_->text().isEmpty();
        return filled;
    }
    void store() override {
        AGLocationConfig *c = config();
        storeText(&c->httpProxyHost, host_->text());
        c->httpProxyPort = uint16_t(wizardPort(port_));
        c->useProxyAuthentication = auth_->isChecked();
        // Name and password are stored even with authentication off, so unticking the box does not
        // lose the account.
        storeText(&c->proxyUsername, user_->text());
        storeText(&c->proxyPassword, password_->text(), true);
    }

private:
    void enableAccount() {
        user_->setEnabled(auth_->isChecked());
        password_->setEnabled(auth_->isChecked());
    }
    QLineEdit *host_, *port_, *user_, *password_;
    QCheckBox *auth_;
};

class SocksPage : public ProxyPage {
public:
    explicit SocksPage(ProxyWizard *w) : ProxyPage(w, "112") {
        layout_->addWidget(staticText(
            "1058", "Enter the appropriate SOCKS proxy server settings and press Next.", this));
        host_ = edit("1057");
        port_ = newPortField("1056", this);
        auto *grid = new QGridLayout;
        grid->setColumnStretch(2, 1);
        grid->addWidget(buddyLabel("&Server name:", host_, this), 0, 0);
        grid->addWidget(host_, 0, 1, 1, 2);
        grid->addWidget(buddyLabel("&Port:", port_, this), 1, 0);
        grid->addWidget(port_, 1, 1);
        layout_->addLayout(grid);
        layout_->addStretch(1);
        for (QLineEdit *field : {host_, port_})
            connect(field, &QLineEdit::textChanged, this, [this] { emit completeChanged(); });
    }
    // Filling the fields can change whether the page is complete, so the state is announced once
    // more when both are set.
    void activate() override {
        host_->setText(QString::fromLatin1(config()->socksProxyHost));
        port_->setText(portText(config()->socksProxyPort));
        emit completeChanged();
    }
    bool isComplete() const override {
        return !host_->text().isEmpty() && !port_->text().isEmpty() &&
               portValue(port_->text().left(9)) >= 0;
    }
    void store() override {
        storeText(&config()->socksProxyHost, host_->text());
        config()->socksProxyPort = uint16_t(wizardPort(port_));
    }

private:
    QLineEdit *host_, *port_;
};

class ExceptionsPage : public ProxyPage {
public:
    explicit ExceptionsPage(ProxyWizard *w) : ProxyPage(w, "114") {
        layout_->addWidget(staticText(
            "1034",
            "Enter the names of servers that CorvaneLink should contact directly, without using a "
            "proxy server. Separate multiple names with semicolons. Press Next to continue.",
            this));
        edit_ = new QPlainTextEdit(this);
        edit_->setObjectName("1083");
        edit_->setTabChangesFocus(true);
        layout_->addWidget(edit_, 1);
    }
    void activate() override {
        // The joined text can be read back unchanged by store(): the space after each semicolon
        // yields an empty word, which is dropped.
        edit_->setPlainText(QString::fromLatin1(ProxyExceptionsText(config())));
    }
    void store() override {
        // At most 259 characters of the edit are taken.
        SetProxyExceptionsFromText(config(), edit_->toPlainText().left(259).toLatin1());
    }

private:
    QPlainTextEdit *edit_;
};

class DonePage : public ProxyPage {
public:
    explicit DonePage(ProxyWizard *w) : ProxyPage(w, "113") {
        layout_->addWidget(staticText(
            "1041", "Your proxy settings are complete. Press Finish to continue.", this));
        layout_->addStretch(1);
    }
};

ProxyWizard::ProxyWizard(QWidget *parent, AGLocationConfig *config)
    : QWizard(parent), config(config) {
    setObjectName("proxywizard");
    setWindowTitle(kWizardCaption);
    setModal(true);
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::NoBackButtonOnStartPage, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    LinkInitResources();
    // A picture that fails to load leaves the wizard without a watermark and is not treated as an
    // error.
    QPixmap picture(":/linktool/wizard.png");
    if (!picture.isNull()) setPixmap(QWizard::WatermarkPixmap, picture);
    setPage(kIntro, new IntroPage(this));
    setPage(kFound, new FoundPage(this));
    setPage(kTypes, new TypesPage(this));
    setPage(kHttp, new HttpPage(this));
    setPage(kSocks, new SocksPage(this));
    setPage(kExceptions, new ExceptionsPage(this));
    setPage(kDone, new DonePage(this));
    setStartId(kIntro);
    // The connection is made before exec(), so the first page gets its activate() too. An id
    // without a page, such as the -1 of a wizard with no current page, gives a null pointer and is
    // passed over. The this-> is needed because the new variable page hides the method of that
    // name.
    connect(this, &QWizard::currentIdChanged, this, [this](int id) {
        if (auto *page = dynamic_cast<ProxyPage *>(this->page(id))) page->activate();
    });
}

// A result of -1 marks the current page as the last, so the wizard offers Finish there and not
// Next. A manual run with SOCKS alone visits 1, 3, 5, 6 and 7. QWizard may ask at any time to
// update its buttons, so this must not change anything.
int ProxyWizard::nextId() const {
    int current = currentId();
    if (current == kFound && !config->autoConfigUrl) return -1;
    if (current == kDone) return -1;
    for (int id = current + 1; id <= kDone; ++id)
        if (applies(id)) return id;
    return -1;
}

}  // namespace

// Returns 1 for Finish, 0 for a cancelled wizard and -1 when the user asked for the expert dialog.
// A null record opens nothing and counts as cancelled.
int RunProxyWizard(QWidget *parent, AGLocationConfig *config) {
    if (!config) return 0;
    ProxyWizard wizard(parent, config);
    wizard.exec();
    if (wizard.expert) return -1;
    return wizard.finished ? 1 : 0;
}
