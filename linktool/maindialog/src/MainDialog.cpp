/*
** The main dialog: the HotSync user whose servers are shown, the server
** list in which at most one server is enabled, the sync frequency, and the
** commands on servers (add, edit, delete, reset, test) and on the proxy.
**
** The list is rebuilt from the desktop server list file on every
** activation, so changes made meanwhile by the conduit or by a server
** document show as soon as the user returns to the dialog.
*/
#include "MainDialogWindow.h"
#include "maindialog/MainDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>

#include "connection/ConnectionTest.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGPath.h"
#include "desktop/AGVazuraRode.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"
#include "proxydialogs/ProxyDialogs.h"
#include "registry/Registry.h"
#include "servers/ServerDialogs.h"

namespace {

// Ties a device list, a server list and modal server dialogs to one server list file. A chosen
// device is applied first, because the file path looked up afterwards is that of the current
// device; refreshServerList then reads that file and fills rows and the server combo box in step,
// so an index into one is an index into the other. Edit and test remember a host and port, load a
// duplicate of that record from the file and run a dialog on it; changes go back to the file and
// the list is read again. The position of the enabled server and the closing flag are globals that
// outlive a single dialog.
QString latin1(const char *text) { return QString::fromLatin1(text ? text : ""); }

// "%s (%s:%d%s)": name, host, the port as a signed number, ", disabled".
QString rowText(const AGServerConfig *server) {
    // The port is a signed 16-bit value, so a port entered as 40000 is held and shown as -25536
    // (40000 - 65536).
    return latin1(server->friendlyName) + " (" + latin1(server->hostname) + ":" +
           QString::number(int(server->port)) + (server->disabled ? ", disabled" : "") + ")";
}

// The device combo box as the device list routines see it.
void comboReset(void *c) { static_cast<QComboBox *>(c)->clear(); }
// These callbacks get the combo box back as an untyped pointer, so the pointer stored first in
// comboAdapter must be a QComboBox.
void comboShow(void *c) { static_cast<QComboBox *>(c)->show(); }
void comboInsert(void *c, int32_t row, const char *text) {
    static_cast<QComboBox *>(c)->insertItem(row, latin1(text));
}
void comboSelect(void *c, int32_t row) { static_cast<QComboBox *>(c)->setCurrentIndex(row); }
int32_t comboSelection(void *c) { return static_cast<QComboBox *>(c)->currentIndex(); }
const char *comboString(void *, int32_t id) { return LinkString(id); }

// "SyncFreq" under the product key: -1 when the key or value is missing.
int32_t readSyncFrequency() {
    // A stored value of 0xFFFFFFFF also comes back as -1 and so looks the same as a missing one.
    // The caller checks the range 0 to 2 before it uses the result as an index.
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, REG_ACCESS_READ, &key) != REG_OK) return -1;
    uint32_t value = 0;
    int32_t result = RegistryReadDword(key, AG_SYNC_FREQ_VALUE, &value) == REG_OK ? int32_t(value) : -1;
    RegistryCloseKey(key);
    return result;
}

// Written only when the product key exists; it is never created here.
void writeSyncFrequency(uint32_t value) {
    RegistryKey *key = nullptr;
    if (RegistryOpenKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, REG_ACCESS_WRITE, &key) != REG_OK) return;
    RegistryWriteDword(key, AG_SYNC_FREQ_VALUE, value);
    RegistryCloseKey(key);
}

// A duplicate of server (hostname, port) of the file at path, or null
// when the file cannot be read or no longer holds it.
AGServerConfig *duplicateServer(const QByteArray &path, const MainDialog::ServerRow &row) {
    // The record found belongs to config and goes away with it, so it is duplicated before config
    // is freed. The caller owns the duplicate and must free it or pass it on.
    AGUserConfig *config = AGReadUserConfigFromDisk(path.constData());
    if (!config) return nullptr;
    AGServerConfig *found =
        AGUserConfigGetServerByNameAndPort(config, row.hostname.constData(), row.port, 0);
    AGServerConfig *copy = found ? AGServerConfigDup(found) : nullptr;
    AGUserConfigFree(config);
    return copy;
}

}  // namespace

MainDialog::MainDialog(QWidget *owner) : QDialog(owner) {
    // Object names serve as control ids: the window tests find the buttons and lists by these
    // numbers, so a changed name breaks the lookup.
    setObjectName("103");
    setWindowTitle(linkString(2));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(":/linktool/program-32.png"));

    auto *decoration = new QLabel;
    decoration->setPixmap(QPixmap(":/linktool/dialog.png"));
    decoration->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    deviceCombo = new QComboBox;
    deviceCombo->setObjectName("1079");
    // Long rows are elided in the box and shown whole in the drop-down.
    deviceCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    deviceCombo->setMinimumContentsLength(30);
    serverCombo = new QComboBox;
    serverCombo->setObjectName("1121");
    serverCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    serverCombo->setMinimumContentsLength(44);  // "Name (host.example.com:port)" whole
    // The two placeholders share their grid cells with the combo boxes. They hold the space while
    // the lists are hidden, and refreshServerList swaps them for the lists.
    devicePlaceholder = new QLineEdit;
    devicePlaceholder->setObjectName("1081");
    devicePlaceholder->setEnabled(false);
    serverPlaceholder = new QLineEdit;
    serverPlaceholder->setObjectName("1127");
    serverPlaceholder->setEnabled(false);

    auto *userLabel = new QLabel("&User:");
    userLabel->setBuddy(deviceCombo);
    auto *serverLabel = new QLabel("E&nabled server:");
    serverLabel->setBuddy(serverCombo);

    addButton = new QPushButton("&Add Server...");
    addButton->setObjectName("1080");
    editButton = new QPushButton("&Edit Server...");
    editButton->setObjectName("4");
    deleteButton = new QPushButton("&Delete Server...");
    deleteButton->setObjectName("6");
    testButton = new QPushButton("&Test");
    testButton->setObjectName("7");
    proxyButton = new QPushButton("Configure &Proxy...");
    proxyButton->setObjectName("1070");
    closeButton = new QPushButton("&Close");
    closeButton->setObjectName("1");
    closeButton->setDefault(true);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take over the Enter key. Turning this off for the whole row and on again for Close
    // keeps Enter on Close.
    for (QPushButton *b : {addButton, editButton, deleteButton, testButton, proxyButton, closeButton})
        b->setAutoDefault(false);
    closeButton->setAutoDefault(true);

    auto *lists = new QGridLayout;
    lists->addWidget(userLabel, 0, 0);
    lists->addWidget(deviceCombo, 0, 1);
    lists->addWidget(devicePlaceholder, 0, 1);
    lists->addWidget(serverLabel, 1, 0);
    lists->addWidget(serverCombo, 1, 1);
    lists->addWidget(serverPlaceholder, 1, 1);
    lists->setColumnStretch(1, 1);

    auto *group = new QGroupBox("Sync Frequency");
    auto *radios = new QVBoxLayout(group);
    const char *labels[3] = {"Every &Sync (recommended)", "Dail&y", "&Weekly"};
    // Index i is both the position of the button and the number stored in the registry: 0 for each
    // sync, 1 for daily, 2 for weekly. The object names run from 1122 to 1124. The buttons exclude
    // one another because they share the group box as parent.
    for (int i = 0; i < 3; ++i) {
        frequency[i] = new QRadioButton(labels[i]);
        frequency[i]->setObjectName(QString::number(1122 + i));
        radios->addWidget(frequency[i]);
    }

    auto *left = new QVBoxLayout;
    left->addLayout(lists);
    left->addWidget(group);
    left->addStretch(1);

    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {addButton, editButton, deleteButton, testButton})
        buttons->addWidget(b);
    buttons->addSpacing(12);
    buttons->addWidget(proxyButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);

    auto *body = new QHBoxLayout;
    body->addLayout(left, 1);
    body->addLayout(buttons);

    auto *top = new QVBoxLayout(this);
    top->addWidget(decoration);
    top->addLayout(body);

    setTabOrder(deviceCombo, serverCombo);
    setTabOrder(serverCombo, frequency[0]);
    setTabOrder(frequency[0], frequency[1]);
    setTabOrder(frequency[1], frequency[2]);
    setTabOrder(frequency[2], addButton);
    setTabOrder(addButton, editButton);
    setTabOrder(editButton, deleteButton);
    setTabOrder(deleteButton, testButton);
    setTabOrder(testButton, proxyButton);
    setTabOrder(proxyButton, closeButton);

    // The lists take their places once they are built.
    deviceCombo->hide();
    serverCombo->hide();

    AddTooltips(this, {{"1080", 17}, {"1079", 21}, {"1121", 22}, {"1070", 23},
                       {"1", 25}, {"6", 18}, {"4", 20}});

    // The global lets code outside the class reach the open dialog; the destructor takes it back.
    mainDialogWindow = this;

    // The adapter must be filled before BuildDeviceList, which receives it to work on the combo
    // box. The order of the values follows the fields of AGDeviceCombo.
    comboAdapter = {deviceCombo, comboReset, comboShow, comboInsert, comboSelect, comboSelection, comboString};
    rebuilding = true;
    deviceList = BuildDeviceList(&comboAdapter, nullptr);
    rebuilding = false;
    SizeComboDropDown(deviceCombo);
    if (CountRealDevices(deviceList) == 0)
        LinkMessageBox(this, linkString(1063), linkString(1064), LinkButtons::Ok, LinkIcon::Warning);

    // With a missing or out-of-range value no button is checked. Closing with the Close button
    // then stores 0, the value closeAndSave starts from.
    int32_t freq = readSyncFrequency();
    if (freq >= 0 && freq <= 2) frequency[freq]->setChecked(true);

    // This signal also fires when the program changes the selection, so the rebuilding flag keeps
    // such changes from being taken for a choice of the user.
    connect(deviceCombo, &QComboBox::currentIndexChanged, this, [this] {
        if (!rebuilding) deviceChanged();
    });
    // The activated signal comes from the user's choice alone, not from clear or setCurrentIndex,
    // so refilling the list cannot run serverChanged and needs no guard here.
    connect(serverCombo, &QComboBox::activated, this, [this](int row) { serverChanged(row); });
    connect(addButton, &QPushButton::clicked, this, [this] {
        addServer();
    });
    connect(editButton, &QPushButton::clicked, this, [this] { editServer(); });
    // The Ctrl key turns Delete into a reset of all servers. The keyboard state is queried at the
    // time of the click.
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        if (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier)
            resetServers();
        else
            deleteServer();
    });
    connect(testButton, &QPushButton::clicked, this, [this] { testServer(); });
    connect(proxyButton, &QPushButton::clicked, this, [this] { configureProxy(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { closeAndSave(); });

    // The device has to be applied before the first refresh, since the path of the list file
    // depends on the current device.
    realDevice = ApplySelectedDevice(&comboAdapter, deviceList) != 0;
    refreshServerList();
}

// The global is cleared only while it still names this dialog, so that destroying an older dialog
// does not wipe the pointer to a newer one.
MainDialog::~MainDialog() {
    FreeDeviceList(deviceList);
    if (mainDialogWindow == this) mainDialogWindow = nullptr;
}

// The buffer starts as an empty string, so if no path is written into it the result is empty,
// which refreshServerList treats as having no list.
QByteArray MainDialog::desktopPath() const {
    char path[AG_MAX_PATH];
    path[0] = '\0';
    GetServerListPaths(path, nullptr);
    return QByteArray(path);
}

// Reads the file again and rebuilds rows and the combo box together. Along the way it brings the
// disabled flags into line with enabledServerIndex, so a refresh can write the file as well as
// read it.
void MainDialog::refreshServerList() {
    rebuilding = true;
    serverCombo->clear();
    serverCombo->show();
    rows.clear();

    QByteArray path = desktopPath();
    AGUserConfig *config = path.isEmpty() ? nullptr : AGReadUserConfigFromDisk(path.constData());
    if (config) {
        AGUserConfigEnumerateState *state = nullptr;
        // i counts valid servers only, so it matches the combo row rather than the position in the
        // file. With an invalid record between two valid ones, the second valid one is row 1.
        int32_t i = 0;
        while (AGServerConfig *server = AGUserConfigEnumerate(config, &state)) {
            if (!AGServerConfigIsValid(server)) continue;
            // A held index decides the flags and the file is written to match. With -1 held, the
            // first enabled server sets the index, and valid servers after it are then disabled
            // and written. Example: flags enabled, enabled, disabled give index 0 at the first
            // row; the second row is disabled on the next turn, leaving one server enabled.
            if (enabledServerIndex >= 0) {
                server->disabled = (i == enabledServerIndex) ? 0 : 1;
                AGWriteUserConfigToDisk(path.constData(), config);
            } else if (!server->disabled) {
                enabledServerIndex = i;
            }
            // The host name is copied because config, which owns the original, is freed below. A
            // null name becomes an empty one, so later comparisons need no null check.
            rows.append({QByteArray(server->hostname ? server->hostname : ""), server->port});
            serverCombo->insertItem(i, rowText(server));
            ++i;
        }
        AGUserConfigFree(config);
        // Inserting into an empty combo box makes the first item current by itself, so the
        // selection is set explicitly, even when it is to be none (-1).
        if (!rows.isEmpty()) {
            // A held position past the end of this list selects nothing.
            serverCombo->setCurrentIndex(enabledServerIndex < rows.size() ? enabledServerIndex : -1);
            serverCombo->setFocus();
        }
    }
    SizeComboDropDown(serverCombo);
    rebuilding = false;

    updateMainButtons();
    deviceCombo->show();
    serverCombo->show();
    devicePlaceholder->hide();
    serverPlaceholder->hide();
}

// Add depends on a real device, while the other commands need a selected row. An enabled list with
// no current row, as when no server is enabled, therefore leaves Edit, Delete and Test off.
void MainDialog::updateMainButtons() {
    addButton->setEnabled(realDevice);
    bool selected = serverCombo->count() > 0 && serverCombo->currentIndex() >= 0;
    deleteButton->setEnabled(selected);
    editButton->setEnabled(selected);
    testButton->setEnabled(selected);
}

// Brings both lists up to date with state that may have changed outside the dialog. The current
// device is selected under the rebuilding flag, so deviceChanged does not run from inside; it is
// then applied by hand, and the servers are read once more for that device.
void MainDialog::reselectDevice() {
    refreshServerList();
    rebuilding = true;
    SelectCurrentDevice(&comboAdapter, deviceList);
    rebuilding = false;
    realDevice = ApplySelectedDevice(&comboAdapter, deviceList) != 0;
    refreshServerList();
}

void MainDialog::deviceChanged() {
    realDevice = ApplySelectedDevice(&comboAdapter, deviceList) != 0;
    refreshServerList();
    updateMainButtons();
}

// Choosing a row is what enables a server: the index is stored first, and the refresh then writes
// the flags to the file.
void MainDialog::serverChanged(int row) {
    if (row < 0) return;
    enabledServerIndex = row;
    refreshServerList();
    updateMainButtons();
}

// Hands out a copy of the row, not a reference. A modal dialog can cause a refresh that empties
// rows, and the caller still needs the old host and port afterwards.
bool MainDialog::selectedServer(ServerRow *row) const {
    int index = serverCombo->currentIndex();
    if (index < 0 || index >= rows.size()) return false;
    *row = rows.at(index);
    return true;
}

bool MainDialog::event(QEvent *e) {
    // The refresh message ends here, while an activation goes on to QDialog for its normal
    // handling.
    if (e->type() == QEvent::Type(MSG_REFRESH_MAIN_DIALOG) || e->type() == QEvent::WindowActivate) {
        reselectDevice();
        if (e->type() == QEvent::Type(MSG_REFRESH_MAIN_DIALOG)) return true;
    }
    return QDialog::event(e);
}

void MainDialog::showEvent(QShowEvent *e) {
    QDialog::showEvent(e);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored; they are left to the activation event.
    if (!e->spontaneous()) refreshServerList();
}

void MainDialog::addServer() {
    QByteArray path = desktopPath();
    // One record serves all turns of the loop, so what a dialog has put into it is there for the
    // next dialog.
    AGServerConfig *server = AGServerConfigNew();
    if (!server) return;
    for (;;) {
        bool wizard = AGVazuraRodeGetUseWizards() != 0;
        int result = wizard ? RunNewServerWizard(this, server, path.constData())
                            : ShowAddServerDialog(this, server, path.constData());
        if (result == 1) {
            // The flag can be set while the dialog is open, so it is tested after the dialog
            // returns. The record is freed here or on cancel, but not after AddServerToFile.
            if (closingFlag) {
                AGServerConfigFree(server);
            } else {
                AddServerToFile(server, path.constData());
                refreshServerList();
            }
            break;
        }
        if (result == 0) {
            AGServerConfigFree(server);
            break;
        }
        // -1 asks for the other kind of dialog. The preference itself is flipped, so the choice
        // lasts beyond this command, and the next turn reads it again.
        if (result == -1) AGVazuraRodeSetUseWizards(!AGVazuraRodeGetUseWizards());
    }
    updateMainButtons();
}

void MainDialog::editServer() {
    ServerRow row;
    if (!selectedServer(&row)) return;
    QByteArray path = desktopPath();
    AGServerConfig *copy = duplicateServer(path, row);
    if (!copy) return;
    // The old name is saved before the dialog edits copy in place; it is needed later to decide
    // about the cookie.
    QByteArray oldUsername(copy->username ? copy->username : "");

    if (ShowServerSettingsDialog(this, copy) != LINK_IDOK || closingFlag) {
        AGServerConfigFree(copy);
        return;
    }
    // The file is read a second time, now with a handle that is passed on to the write, so changes
    // made while the dialog was open are part of what is written back.
    AGFileHandle handle = AG_INVALID_FILE_HANDLE;
    AGUserConfig *config = AGReadUserConfigFromDiskAtomically(path.constData(), &handle);
    if (!config) config = AGUserConfigNew();
    // The host is compared with case, so changing a.example to A.example counts as a new server.
    bool hostChanged = copy->port != row.port ||
                       strcmp(copy->hostname ? copy->hostname : "", row.hostname.constData()) != 0;
    // Host and port identify a record, so a change of either means removing the old one and adding
    // copy under its new identity. A cookie belongs to the old server and is reset first. copy is
    // not freed in this branch, since it now belongs to config.
    if (hostChanged) {
        AGUserConfigRemoveServerFromDesktop(config, row.hostname.constData(), row.port);
        AGServerConfigResetCookie(copy);
        AGUserConfigAddServerToDesktop(config, copy);
    } else {
        AGServerConfig *found =
            AGUserConfigGetServerByNameAndPort(config, row.hostname.constData(), row.port, 0);
        if (found) {
            // The user name is compared without case: Bob to bob keeps the cookie, Bob to carol
            // resets it. The reset must come before copy is written over the found record.
            if (strcasecmp(copy->username ? copy->username : "", oldUsername.constData()) != 0)
                AGServerConfigResetCookie(copy);
            AGServerConfigFinalize(found);
            AGServerConfigCopy(found, copy);
        }
        AGServerConfigFree(copy);
    }
    AGWriteUserConfigToDiskAtomically(config, handle);
    AGUserConfigFree(config);
    refreshServerList();
}

void MainDialog::deleteServer() {
    ServerRow row;
    if (!selectedServer(&row)) return;
    // The host name is put in as plain text, never read as a format.
    QString question = linkString(3);
    question.replace("%s", QString::fromLatin1(row.hostname));
    if (LinkMessageBox(this, question, linkString(4), LinkButtons::OkCancel, LinkIcon::Warning) == LINK_IDOK &&
        !closingFlag) {
        RemoveServerFromFile(row.hostname.constData(), row.port, desktopPath().constData());
        refreshServerList();
    }
    updateMainButtons();
}

void MainDialog::resetServers() {
    if (LinkMessageBox(this, linkString(14), linkString(13), LinkButtons::OkCancel, LinkIcon::Warning) !=
            LINK_IDOK ||
        closingFlag)
        return;
    QByteArray path = desktopPath();
    AGFileHandle handle = AG_INVALID_FILE_HANDLE;
    AGUserConfig *config = AGReadUserConfigFromDiskAtomically(path.constData(), &handle);
    if (config)
        AGUserConfigResetCookies(config);
    else
        config = AGUserConfigNew();
    // The flag is set on a new, empty config too, so the request is recorded even when no list
    // could be read. The list is not refreshed, because cookies do not appear in its rows.
    if (config) {
        config->resetCookies = 1;
        AGWriteUserConfigToDiskAtomically(config, handle);
        AGUserConfigFree(config);
    } else {
        // The write is called even without a config, so that the handle from the atomic read is
        // passed on here as well.
        AGWriteUserConfigToDiskAtomically(nullptr, handle);
    }
}

void MainDialog::testServer() {
    ServerRow row;
    if (!selectedServer(&row)) return;
    // The test runs on a duplicate, which is freed here once the dialog has returned.
    AGServerConfig *copy = duplicateServer(desktopPath(), row);
    if (!copy) return;
    ShowConnectionTestDialog(this, copy);
    AGServerConfigFree(copy);
}

void MainDialog::configureProxy() { EditProxySettings(this); }

// Stores the frequency and ends the dialog with OK. Esc and the close box do not come through
// here, so they leave the stored frequency as it was.
void MainDialog::closeAndSave() {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 3; ++i)
        if (frequency[i]->isChecked()) {
            value = i;
            break;
        }
    writeSyncFrequency(value);
    done(LINK_IDOK);
}

int RunMainDialog(QWidget *owner) {
    MainDialog dialog(owner);
    int result = dialog.exec();
    // Esc and the close box end the dialog as Cancel.
    return result == LINK_IDOK ? LINK_IDOK : LINK_IDCANCEL;
}
