/*
** The expert "Add CorvaneLink Server" dialog (115) and the "Server
** settings" dialog (118): one server's name, address, port, account and
** password, and whether it is reached over a secure connection.
*/
#include <QCheckBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>

#include "ServersInternal.h"
#include "desktop/AGConfigFiles.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"
#include "servers/ServerDialogs.h"

using namespace servers;

namespace {

// The dialog end code of the "Wi&zard" button (its control id).
constexpr int kWizardButton = 1093;
// The secure-connection check box and its tooltip text.
constexpr const char *kSecureBox = "1095";
constexpr int32_t kSecureTip = 4301;

// Control ids of the five fields of one dialog.
struct FieldIds {
    // These become the fields' object names, and the tooltip lists of the two dialogs refer to the
    // fields by the same strings, so both places must change together.
    const char *name, *host, *port, *user, *password;
};

// The form both dialogs share: five fields, the secure-connection box, OK
// and Cancel (and, in the expert dialog, "Wi&zard").
class ServerDialog : public QDialog {
public:
    // Builds the widgets only. The derived constructors then call addTips() and load(), and their
    // accept() overrides write the fields back.
    ServerDialog(QWidget *parent, const char *id, const QString &caption, const QString &intro,
                 const FieldIds &ids, bool wizardButton)
        : QDialog(parent) {
        setObjectName(id);
        setWindowTitle(caption);
        setWindowFlag(Qt::WindowContextHelpButtonHint, false);

        auto *layout = new QVBoxLayout(this);
        if (!intro.isEmpty()) {
            auto *text = new QLabel(intro, this);
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            layout->addWidget(text);
            layout->addSpacing(6);
        }
        auto *form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        auto addField = [&](const char *fieldId, const char *label) {
            auto *field = new QLineEdit(this);
            field->setObjectName(fieldId);
            auto *caption = new QLabel(label, this);
            caption->setBuddy(field);
            form->addRow(caption, field);
            return field;
        };
        name = addField(ids.name, "&Server Name:");
        host = addField(ids.host, "&Hostname:");
        port = addField(ids.port, "&Port:");
        user = addField(ids.user, "&Username:");
        password = addField(ids.password, "Pass&word (max. 14 chars):");
        // Port and password have set-up routines of their own and are left out of this list.
        for (QLineEdit *f : {name, host, user}) setUpTextField(f);
        setUpPortField(port);
        setUpPasswordField(password);
        name->setMinimumWidth(fontMetrics().averageCharWidth() * 32);
        layout->addLayout(form);

        secure = new QCheckBox("Use a &secure connection", this);
        secure->setObjectName(kSecureBox);
        layout->addWidget(secure);
        layout->addStretch();

        auto *buttons = new QHBoxLayout;
        if (wizardButton) {
            wizard = new QPushButton("Wi&zard", this);
            wizard->setObjectName(QString::number(kWizardButton));
            wizard->setAutoDefault(false);
            // Ends the dialog with 1093, which differs from Accepted (1) and Rejected (0).
            // accept() is not run, so nothing is checked or stored.
            connect(wizard, &QPushButton::clicked, this, [this] { done(kWizardButton); });
            buttons->addWidget(wizard);
        }
        buttons->addStretch();
        ok = new QPushButton("OK", this);
        ok->setObjectName("1");
        ok->setDefault(true);
        cancel = new QPushButton("Cancel", this);
        cancel->setObjectName("2");
        cancel->setAutoDefault(false);
        // accept() is virtual, so this connection reaches the override of the derived dialog.
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        layout->addSpacing(6);
        layout->addLayout(buttons);

        // Tab order, not screen order: the wizard button stands leftmost in its row but comes last
        // here. In the settings dialog it is null, and the loop passes over it.
        QWidget *order[] = {name, host, port, user, password, secure, ok, cancel, wizard};
        QWidget *previous = nullptr;
        for (QWidget *w : order) {
            if (!w) continue;
            if (previous) setTabOrder(previous, w);
            previous = w;
        }
        name->setFocus();
    }

    // Fields from the record; portAlways writes a port of 0 too.
    void load(const AGServerConfig *s, bool portAlways) {
        name->setText(fromRecord(s->friendlyName));
        host->setText(fromRecord(s->hostname));
        // With portAlways false a port of 0 leaves the field empty; with true it shows as "0". A
        // new record comes in with 80 and so shows "80" either way.
        port->setText(portAlways || s->port > 0 ? portText(s->port) : QString());
        user->setText(fromRecord(s->username));
        password->setText(passwordFieldText(s));
        secure->setChecked(s->secureConnection);
    }

    void addTips(const QList<QPair<QString, int32_t>> &tips) {
        QList<QPair<QString, int32_t>> all = tips;
        // The check box has the same id and tip in both dialogs, so it is added here and not in
        // their lists.
        all.append({kSecureBox, kSecureTip});
        AddTooltips(this, all);
        // The password is not among the fields handed over, so an empty one does not hold back OK.
        EnableOkWhenFilled(ok, {name, host, port, user});
    }

    QLineEdit *name, *host, *port, *user, *password;
    QCheckBox *secure;
    QPushButton *ok, *cancel, *wizard = nullptr;
};

void replaceText(char **slot, const QString &text) {
    // The slot must hold malloc memory or null. The new text comes from a field and not from the
    // slot, so freeing first is harmless.
    std::free(*slot);
    *slot = toRecord(text);
}

// Writes into the private record that ShowAddServerDialog() made, not into the caller's. That is
// why accept() can fill it first and test for a duplicate afterwards.
class AddServerDialog : public ServerDialog {
public:
    AddServerDialog(QWidget *parent, AGServerConfig *server, const char *path)
        : ServerDialog(parent, "115", "Add CorvaneLink Server",
                       "Enter the settings for the new server.  The next time you synchronize your device, "
                       "CorvaneLink will attempt to connect to this server.",
                       {"1072", "1069", "1070", "1071", "1073"}, true),
          server_(server),
          path_(path ? path : "") {
        addTips({{"1072", 27}, {"1069", 28}, {"1070", 29}, {"1071", 30}, {"1073", 31}});
        load(server_, false);
    }

    void accept() override {
        if (CheckPasswordLength(this, password->text())) return;
        replaceText(&server_->friendlyName, name->text());
        replaceText(&server_->hostname, host->text());
        replaceText(&server_->username, user->text());
        server_->port = portFromText(port->text(), 31);
        storePassword(server_, password->text());
        server_->secureConnection = secure->isChecked();
        // A server entered here starts out disabled, while OK in the settings dialog sets the flag
        // to 0.
        server_->disabled = 1;
        // Uses the stored host and port, so the check sees the same values that would be saved. On
        // a duplicate the dialog stays open, and the next OK replaces everything written above.
        if (ServerInFile(path_.constData(), server_->hostname, server_->port)) {
            ShowDuplicateServerMessage(this);
            return;
        }
        QDialog::accept();
    }

private:
    AGServerConfig *server_;
    QByteArray path_;
};

// Edits an existing server directly in the caller's record. The extra care in accept() is for the
// saved password digest, which depends on the host name.
class ServerSettingsDialog : public ServerDialog {
public:
    ServerSettingsDialog(QWidget *parent, AGServerConfig *server)
        : ServerDialog(parent, "118", "Server settings", QString(), {"1077", "1076", "1072", "1074", "1075"},
                       false),
          server_(server) {
        // The ids differ from those of the expert dialog: "1072" is the port here but the server
        // name there.
        addTips({{"1077", 45}, {"1076", 46}, {"1072", 47}, {"1074", 48}, {"1075", 49}});
        load(server_, true);
    }

    void accept() override {
        QString typed = password->text();
        // An unchanged placeholder means the user did not type a password. It is 20 characters
        // long, more than the 14 the label allows, so it has to bypass the length check.
        bool placeholder = typed == QLatin1String(LINK_PASSWORD_PLACEHOLDER);
        if (!placeholder && CheckPasswordLength(this, typed)) return;
        replaceText(&server_->friendlyName, name->text());

        QByteArray newHost = host->text().toLatin1();
        // Must be worked out before replaceText() frees the old name. A missing old name counts as
        // a change, and so does a difference in case: "Host" and "host" are not equal to strcmp().
        bool hostChanged = !server_->hostname || std::strcmp(server_->hostname, newHost.constData()) != 0;
        if (hostChanged) AGServerConfigResetHashState(server_);
        replaceText(&server_->hostname, host->text());
        server_->port = portFromText(port->text(), port->text().size());
        replaceText(&server_->username, user->text());
        server_->secureConnection = secure->isChecked();

        // Read after the possible reset above, so the branch follows the hash state that holds for
        // the new address.
        if (server_->hashPassword == AG_HASH_PASSWORD_YES) {
            storePassword(server_, typed);
        } else if (hostChanged && placeholder) {
            // The digest was made for the old address and cannot be carried
            // over: the user enters the password again.
            LinkMessageBox(nullptr, linkString(1081), linkString(1080), LinkButtons::Ok, LinkIcon::Information);
            // Emptying the field removes the placeholder, so the next OK takes what the user types
            // as a real password and gets as far as storePassword().
            password->clear();
            password->setFocus();
            return;
        } else {
            storePassword(server_, typed);
        }
        server_->disabled = 0;
        QDialog::accept();
    }

private:
    AGServerConfig *server_;
};

}  // namespace

int ShowAddServerDialog(QWidget *parent, AGServerConfig *server, const char *serverListPath) {
    // The dialog works on a record of its own; the caller's is written
    // only on OK.
    AGServerConfig *entered = AGServerConfigNew();
    // With no record to work on, the call ends like a Cancel and shows no dialog.
    if (!entered) return 0;
    entered->port = 80;
    int result;
    {
        // The dialog keeps a pointer to the entered record, so the block ends its life before the
        // record is freed.
        AddServerDialog dialog(parent, entered, serverListPath);
        result = dialog.exec();
    }
    // Turns the dialog's end codes into the function's own results: 1 stays 1, 0 stays 0 and 1093
    // becomes -1.
    if (result == QDialog::Accepted) {
        // The caller may pass null and still learns that OK was pressed.
        if (server) AGServerConfigCopy(server, entered);
        result = 1;
    } else if (result == QDialog::Rejected) {
        result = 0;
    } else if (result == kWizardButton) {
        result = -1;
    }
    AGServerConfigFree(entered);
    return result;
}

int ShowServerSettingsDialog(QWidget *parent, AGServerConfig *server) {
    // Without a record there is nothing to edit, so the dialog is not even built.
    if (!server) return LINK_IDCANCEL;
    ServerSettingsDialog dialog(parent, server);
    return dialog.exec() == QDialog::Accepted ? LINK_IDOK : LINK_IDCANCEL;
}
