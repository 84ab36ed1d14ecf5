/*
** The Proxy Settings dialog (116) for users who know their settings, and
** the Exceptions dialog (117) beside it. Both edit the caller's record;
** the dialog stores its fields only on OK.
*/
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>

#include "ProxyDialogsInternal.h"
#include "mal/AGSecret.h"
#include "linktool/DialogRoutines.h"
#include "linktool/MessageBox.h"
#include "proxydialogs/ProxyDialogs.h"

namespace proxydialogs {

// Lets the user edit a proxy record by hand in two modal dialogs, on top of small helpers that
// convert ports and replace strings in the record. The settings dialog copies the record into its
// fields when constructed, and each change runs the rules that decide which fields and whether OK
// are enabled. OK writes all fields back and ends with 1. The exceptions dialog works on the same
// record, and its own OK replaces the exception list there at once, without waiting for the OK of
// the settings dialog. Neither dialog owns the record, so it must outlive them.
QString portText(int port) {
    return port > 0 ? QString::number(port) : QString();
}

// Empty text and "0" both give 0, so a caller that needs a port must test for empty text itself.
// "8080" gives 8080, while "65536" and text that is no number give -1.
int portValue(const QString &text) {
    if (text.isEmpty()) return 0;
    bool ok = false;
    long value = text.toLong(&ok);
    return ok && value >= 0 && value <= 65535 ? int(value) : -1;
}

namespace {

// A line edit as wide as six digits, one more than a port can have, instead of the much wider
// default.
class PortEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    QSize sizeHint() const override {
        QSize size = QLineEdit::sizeHint();
        QMargins margins = textMargins();
        size.setWidth(fontMetrics().horizontalAdvance(QString(6, '0')) + margins.left() +
                      margins.right() + 12);
        return size;
    }
    // Equal to sizeHint(), so a layout short of space cannot squeeze the field until digits are
    // hidden.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

// The length limit and the validator still let 65536 to 99999 through, so range checking is left
// to portValue(). The validator is a child of the field and is deleted with it.
QLineEdit *newPortField(const QString &id, QWidget *parent) {
    auto *edit = new PortEdit(parent);
    edit->setObjectName(id);
    edit->setMaxLength(5);
    // The "*" also accepts empty text, so the user can clear the field.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
    edit->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return edit;
}

// The record owns the new copy and the old one is released here. The pointer in field must
// therefore be null or a block that the matching free function accepts.
void storeText(char **field, const QString &text, bool secret) {
    QByteArray bytes = text.toLatin1();
    // Empty text becomes a null pointer, not an empty string, so clearing a field removes the
    // value from the record.
    char *copy = bytes.isEmpty() ? nullptr : secret ? AGSecretDup(bytes.constData()) : strdup(bytes.constData());
    if (secret)
        AGSecretFree(*field);  // wipes; takes secret memory and malloc blocks alike
    else
        free(*field);
    *field = copy;
    // The temporary Latin-1 bytes also hold the password, so they are overwritten before they are
    // released.
    if (secret) bytes.fill('\0');
}

// The buddy must already exist, which is why the dialog creates its fields before it lays out the
// labels.
QLabel *buddyLabel(const QString &text, QWidget *buddy, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setBuddy(buddy);
    return label;
}

QLabel *staticText(const QString &id, const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(id);
    label->setWordWrap(true);
    // Keeps Qt from guessing the format and treating text that looks like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace proxydialogs

using namespace proxydialogs;

namespace {

// Ends with 1 after storing, 0 when cancelled and -1 to hand over to the wizard. Only store()
// copies the fields into the record, so text typed before pressing Wizard or Cancel is dropped.
class ProxySettingsDialog : public QDialog {
public:
    ProxySettingsDialog(QWidget *parent, AGLocationConfig *config)
        : QDialog(parent), config_(config) {
        setObjectName("116");
        setWindowTitle("Proxy Settings");
        setModal(true);

        // The default tab order follows the order in which widgets are created, so these are made
        // in the order they appear on screen.
        useHttp_ = check("1064", "Use &HTTP proxy server.");
        httpHost_ = edit("1069");
        httpPort_ = newPortField("1068", this);
        useAuth_ = check("1065", "Use HTTP &authentication.");
        user_ = edit("1072");
        password_ = edit("1071");
        password_->setEchoMode(QLineEdit::Password);
        useSocks_ = check("1066", "Use S&OCKS proxy server.");
        socksHost_ = edit("1073");
        socksPort_ = newPortField("1074", this);

        exceptions_ = new QPushButton("E&xceptions...", this);
        exceptions_->setObjectName("5");
        // Push buttons in a dialog are auto-default unless told otherwise, and would take over the
        // Enter key from OK when focused.
        exceptions_->setAutoDefault(false);
        wizard_ = new QPushButton("Wi&zard", this);
        wizard_->setObjectName("1093");
        wizard_->setAutoDefault(false);
        ok_ = new QPushButton("OK", this);
        ok_->setObjectName("1");
        ok_->setDefault(true);
        auto *cancel = new QPushButton("Cancel", this);
        cancel->setObjectName("2");
        cancel->setAutoDefault(false);

        auto *layout = new QVBoxLayout(this);
        layout->addWidget(staticText("65535", "Enter or modify CorvaneLink proxy settings.", this));

        auto *grid = new QGridLayout;
        // The empty first column indents the fields below their check box, which itself starts in
        // column 0.
        grid->setColumnMinimumWidth(0, 20);
        grid->setColumnStretch(2, 1);
        // row moves on with the last widget of each line: HTTP box 0, its server and port 1,
        // authentication 2, user 3, password 4, gap 5, SOCKS box 6, its server and port 7.
        int row = 0;
        grid->addWidget(useHttp_, row++, 0, 1, 5);
        grid->addWidget(buddyLabel("&Server name:", httpHost_, this), row, 1);
        grid->addWidget(httpHost_, row, 2);
        grid->addWidget(buddyLabel("&Port:", httpPort_, this), row, 3);
        grid->addWidget(httpPort_, row++, 4);
        grid->addWidget(useAuth_, row++, 1, 1, 4);
        grid->addWidget(buddyLabel("&Username:", user_, this), row, 1);
        grid->addWidget(user_, row++, 2, 1, 3);
        grid->addWidget(buddyLabel("Pass&word:", password_, this), row, 1);
        grid->addWidget(password_, row++, 2, 1, 3);
        grid->setRowMinimumHeight(row++, 8);
        grid->addWidget(useSocks_, row++, 0, 1, 5);
        grid->addWidget(buddyLabel("S&erver name:", socksHost_, this), row, 1);
        grid->addWidget(socksHost_, row, 2);
        grid->addWidget(buddyLabel("Po&rt:", socksPort_, this), row, 3);
        grid->addWidget(socksPort_, row++, 4);
        layout->addLayout(grid);
        layout->addSpacing(8);

        auto *buttons = new QHBoxLayout;
        buttons->addWidget(exceptions_);
        buttons->addWidget(wizard_);
        buttons->addStretch(1);
        buttons->addWidget(ok_);
        buttons->addWidget(cancel);
        layout->addLayout(buttons);
        httpHost_->setMinimumWidth(httpHost_->fontMetrics().horizontalAdvance(QString(28, 'x')));

        AddTooltips(this, {{"1064", 35}, {"1069", 36}, {"1068", 37}, {"1065", 38}, {"1072", 39},
                           {"1071", 40}, {"1066", 41}, {"1073", 42}, {"1074", 43}});

        // The fields are filled before any signal is connected, so the rules do not run on a
        // half-filled dialog. A null string in the record shows as an empty field.
        useHttp_->setChecked(config_->useHttpProxy);
        httpHost_->setText(QString::fromLatin1(config_->httpProxyHost));
        httpPort_->setText(portText(config_->httpProxyPort));
        useAuth_->setChecked(config_->useProxyAuthentication);
        user_->setText(QString::fromLatin1(config_->proxyUsername));
        password_->setText(QString::fromLatin1(config_->proxyPassword));
        useSocks_->setChecked(config_->useSocksProxy);
        socksHost_->setText(QString::fromLatin1(config_->socksProxyHost));
        socksPort_->setText(portText(config_->socksProxyPort));

        for (QCheckBox *box : {useHttp_, useAuth_, useSocks_})
            connect(box, &QCheckBox::clicked, this, [this] { applyRules(); });
        for (QLineEdit *field : {httpHost_, httpPort_, user_, password_, socksHost_, socksPort_})
            connect(field, &QLineEdit::textChanged, this, [this] { applyOkRule(); });
        connect(exceptions_, &QPushButton::clicked, this,
                [this] { ShowProxyExceptionsDialog(this, config_); });
        // Leaves without store(), and -1 asks the caller to open the other front end on the same
        // record.
        connect(wizard_, &QPushButton::clicked, this, [this] { done(-1); });
        connect(ok_, &QPushButton::clicked, this, [this] { store(); });
        connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
        applyRules();
    }

    // Escape and closing the window arrive here and count as Cancel.
    void reject() override { done(0); }

private:
    QCheckBox *check(const QString &id, const QString &text) {
        auto *box = new QCheckBox(text, this);
        box->setObjectName(id);
        return box;
    }
    QLineEdit *edit(const QString &id) {
        auto *field = new QLineEdit(this);
        field->setObjectName(id);
        return field;
    }

    // User and password need both HTTP and authentication checked; with HTTP off they are disabled
    // even if the authentication box is still ticked. Ends in applyOkRule(), because a changed
    // check box also changes which fields are required.
    void applyRules() {
        bool http = useHttp_->isChecked(), socks = useSocks_->isChecked();
        httpHost_->setEnabled(http);
        httpPort_->setEnabled(http);
        useAuth_->setEnabled(http);
        user_->setEnabled(http && useAuth_->isChecked());
        password_->setEnabled(http && useAuth_->isChecked());
        socksHost_->setEnabled(socks);
        socksPort_->setEnabled(socks);
        exceptions_->setEnabled(http || socks);
        applyOkRule();
    }

    // A section that is switched off requires nothing, so with both proxies unchecked OK is
    // enabled. An empty password is accepted, an empty user name is not.
    void applyOkRule() {
        bool ok = true;
        if (useHttp_->isChecked()) {
            // The test for empty port text is needed because portValue() returns 0 for it, which
            // would pass the comparison.
            ok = ok && !httpHost_->text().isEmpty() && !httpPort_->text().isEmpty() &&
                 portValue(httpPort_->text()) >= 0;
            if (useAuth_->isChecked()) ok = ok && !user_->text().isEmpty();
        }
        if (useSocks_->isChecked())
            ok = ok && !socksHost_->text().isEmpty() && !socksPort_->text().isEmpty() &&
                 portValue(socksPort_->text()) >= 0;
        ok_->setEnabled(ok);
    }

    // Saves the fields of switched-off sections too, so their settings are still there when the
    // proxy is turned on again.
    void store() {
        config_->useHttpProxy = useHttp_->isChecked();
        storeText(&config_->httpProxyHost, httpHost_->text());
        // OK does not check the port of a switched-off section, so 70000 may still stand there.
        // portValue() then gives -1, which max() turns into 0; without it the cast would store
        // 65535.
        config_->httpProxyPort = uint16_t(std::max(0, portValue(httpPort_->text())));
        config_->useProxyAuthentication = useAuth_->isChecked();
        storeText(&config_->proxyUsername, user_->text());
        storeText(&config_->proxyPassword, password_->text(), true);
        config_->useSocksProxy = useSocks_->isChecked();
        storeText(&config_->socksProxyHost, socksHost_->text());
        config_->socksProxyPort = uint16_t(std::max(0, portValue(socksPort_->text())));
        // The dialog has no fields for a secure proxy, so any earlier value is removed from the
        // record.
        storeText(&config_->secureProxyHost, QString());
        config_->secureProxyPort = 0;
        config_->source = AG_LOCATION_SOURCE_USER;
        done(1);
    }

    AGLocationConfig *config_;
    QCheckBox *useHttp_, *useAuth_, *useSocks_;
    QLineEdit *httpHost_, *httpPort_, *user_, *password_, *socksHost_, *socksPort_;
    QPushButton *exceptions_, *wizard_, *ok_;
};

// Edits the exception list as one text. The record changes on OK alone, and Cancel leaves the old
// list in place.
class ProxyExceptionsDialog : public QDialog {
public:
    ProxyExceptionsDialog(QWidget *parent, AGLocationConfig *config)
        : QDialog(parent), config_(config) {
        setObjectName("117");
        setWindowTitle("Exceptions");
        setModal(true);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(staticText("65535",
                                     "Enter or edit the addresses of CorvaneLink servers to contact "
                                     "directly, without using a proxy server. Separate the names "
                                     "with semicolons.",
                                     this));
        edit_ = new QPlainTextEdit(this);
        edit_->setObjectName("1060");
        // Tab moves on to the buttons instead of putting a tab character into the list.
        edit_->setTabChangesFocus(true);
        edit_->setPlainText(QString::fromLatin1(ProxyExceptionsText(config_)));
        edit_->setMinimumSize(edit_->fontMetrics().horizontalAdvance(QString(40, 'x')),
                              edit_->fontMetrics().lineSpacing() * 5);
        layout->addWidget(edit_);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto *ok = new QPushButton("OK", this);
        ok->setObjectName("1");
        ok->setDefault(true);
        auto *cancel = new QPushButton("Cancel", this);
        cancel->setObjectName("2");
        cancel->setAutoDefault(false);
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        layout->addLayout(buttons);
        AddTooltips(this, {{"1060", 34}});
        connect(ok, &QPushButton::clicked, this, [this] {
            // At most 8191 characters of the edit are taken.
            QByteArray text = edit_->toPlainText().left(8191).toLatin1();
            // Replaces the whole list rather than adding to it, so entries deleted from the text
            // disappear and an emptied text leaves an empty list.
            SetProxyExceptionsFromText(config_, text);
            done(LINK_IDOK);
        });
        connect(cancel, &QPushButton::clicked, this, [this] { done(LINK_IDCANCEL); });
    }

    // The inherited reject() would end with QDialog::Rejected; this makes Escape return
    // LINK_IDCANCEL like the Cancel button.
    void reject() override { done(LINK_IDCANCEL); }

private:
    AGLocationConfig *config_;
    QPlainTextEdit *edit_;
};

}  // namespace

// Blocks until the dialog ends and returns its 1, 0 or -1. A null record counts as cancelled, and
// no dialog is shown.
int ShowProxySettingsDialog(QWidget *parent, AGLocationConfig *config) {
    if (!config) return 0;
    ProxySettingsDialog dialog(parent, config);
    return dialog.exec();
}

int ShowProxyExceptionsDialog(QWidget *parent, AGLocationConfig *config) {
    if (!config) return LINK_IDCANCEL;
    ProxyExceptionsDialog dialog(parent, config);
    return dialog.exec();
}
