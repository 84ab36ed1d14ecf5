/*
** "Change HotSync Action": the dialog behind ConfigureConduit. The user
** picks synchronise or do nothing, for the next synchronisation only or as
** the default, and may start CorvaneLink from it. The choice goes back to
** the HotSync Manager in its conduit preferences record.
*/
#include "SyncWindows.h"
#include "WindowsCommon.h"

#include "desktop/AGSyncCommon.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>

#include <cstdlib>
#include <cstring>

using namespace corvane::windows;

namespace {

// Offsets in the HotSync Manager's conduit preferences record.
const size_t kDurationOffset = 516;
const size_t kActionOffset = 520;
const int32_t kActionSynchronize = 0;
const int32_t kActionNothing = 6;
const int32_t kDurationPermanent = 1;
const int32_t kDurationNextSync = 2;

// The dialog's choices, kept while the library is loaded.
bool g_synchronizeChosen = false;
bool g_setAsDefault = false;

int32_t readField(const void *record, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const char *>(record) + offset, sizeof v);
    return v;
}

void writeField(void *record, size_t offset, int32_t v) {
    std::memcpy(static_cast<char *>(record) + offset, &v, sizeof v);
}

// Starts CorvaneLink as its own process: the path from the settings as
// the program, no arguments, no shell in between.
void startLinkProgram() {
    char *path = static_cast<char *>(AGSyncCommonGetStringConstant(AG_MOBILE_LINK_LOCATION, 0));
    if (path && *path) QProcess::startDetached(QString::fromLocal8Bit(path), QStringList());
    std::free(path);
}

QLabel *icon(QWidget *parent, const char *name, const char *art, int x, int y) {
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setPixmap(artwork(art));
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(dluX(x), dluY(y), dluX(20), dluY(20));
    return label;
}

}  // namespace

extern "C" int32_t SyncConfigureConduit(void *preferences) {
    if (!preferences) return 0;
    g_synchronizeChosen = readField(preferences, kActionOffset) == kActionSynchronize;
    if (!ensureApplication()) return 0;  // not shown: as Cancel
    if (!haveDisplay() && !modalHookInstalled()) {
        // Nobody could answer a dialog here; keep the action as it is.
        if (mirrorEnabled()) {
            mirrorLine(QStringLiteral("Change HotSync Action needs a display; the action is unchanged."));
        }
        return 0;
    }

    QDialog dlg(QApplication::activeWindow());
    dlg.setObjectName(QStringLiteral("116"));
    dlg.setWindowTitle(QStringLiteral("Change HotSync Action"));
    dlg.setFixedSize(dluX(263), dluY(78));
    dlg.setModal(true);

    auto *group = new QGroupBox(QStringLiteral("HotSync Action for CorvaneLink"), &dlg);
    group->setGeometry(dluX(7), dluY(6), dluX(185), dluY(61));
    // Children of the group box use the dialog's coordinates shifted by it.
    auto at = [](int x, int y, int w, int h) {
        return QRect(dluX(x) - dluX(7), dluY(y) - dluY(6), dluX(w), dluY(h));
    };

    icon(group, "icon127", "product", 20 - 7, 21 - 6);
    icon(group, "icon128", "sync", 41 - 7, 21 - 6);
    icon(group, "icon129", "handheld_off", 20 - 7, 42 - 6);
    icon(group, "icon130", "nothing", 41 - 7, 42 - 6);

    auto *sync = new QRadioButton(QStringLiteral("&Synchronize the files"), group);
    sync->setObjectName(QStringLiteral("1001"));
    sync->setGeometry(at(71, 26, 115, 10));
    auto *nothing = new QRadioButton(QStringLiteral("Do &nothing"), group);
    nothing->setObjectName(QStringLiteral("1002"));
    nothing->setGeometry(at(71, 46, 51, 10));

    auto *link = new QPushButton(QStringLiteral("CorvaneLink"), group);
    link->setObjectName(QStringLiteral("1011"));
    link->setGeometry(at(137, 44, 50, 14));
    link->setAutoDefault(false);
    QObject::connect(link, &QPushButton::clicked, &dlg, []() { startLinkProgram(); });

    auto *ok = new QPushButton(QStringLiteral("OK"), &dlg);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(dluX(204), dluY(10), dluX(50), dluY(14));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);

    auto *cancel = new QPushButton(QStringLiteral("Cancel"), &dlg);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(dluX(204), dluY(27), dluX(50), dluY(14));
    QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);

    auto *asDefault = new QCheckBox(QStringLiteral("Set &as default"), &dlg);
    asDefault->setObjectName(QStringLiteral("1000"));
    asDefault->setGeometry(dluX(202), dluY(57), dluX(58), dluY(10));
    asDefault->setChecked(false);

    (g_synchronizeChosen ? sync : nothing)->setChecked(true);
    (g_synchronizeChosen ? sync : nothing)->setFocus();

    scheduleModalHook(&dlg, 116);
    if (dlg.exec() != QDialog::Accepted) return 0;

    g_synchronizeChosen = sync->isChecked();
    g_setAsDefault = asDefault->isChecked();
    writeField(preferences, kActionOffset, g_synchronizeChosen ? kActionSynchronize : kActionNothing);
    writeField(preferences, kDurationOffset, g_setAsDefault ? kDurationPermanent : kDurationNextSync);
    return 0;
}
