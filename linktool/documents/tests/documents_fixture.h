/*
** What the document tests share: a private desktop with two HotSync users
** (Ann and Bob), the current profile, the users' desktop server lists,
** document files, and running a step against the next modal window while
** a handler's dialog is open.
*/
#ifndef CORVANE_DOCUMENTS_TESTS_FIXTURE_H
#define CORVANE_DOCUMENTS_TESTS_FIXTURE_H

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "desktop/AGDeviceList.h"
#include "desktop/AGPath.h"
#include "desktop/AGVazuraRode.h"
#include "mal/AGUserConfig.h"

namespace doctest {

// Ports of the document tests.
constexpr int kServerLow = 24700, kServerHigh = 24849;
constexpr int kClosedLow = 24850, kClosedHigh = 24899;

inline std::string serverRange() { return std::to_string(kServerLow) + "-" + std::to_string(kServerHigh); }

// corvane-setup and two HotSync users in a private desktop under root.
inline bool setUpDesktop(const std::string &root) {
    corvane_test::usePrivateDesktop(root);
    setenv("CORVANE_GSETTINGS", "", 1);
    auto r = corvane_test::run({SETUP_PROGRAM, "--quiet"});
    if (r.code != 0) return qWarning("%s", r.output.c_str()), false;
    for (const char *user : {"Ann", "Bob"}) {
        r = corvane_test::run({HOTSYNC_PROGRAM, "users", "add", user});
        if (r.code != 0) return qWarning("%s", r.output.c_str()), false;
    }
    return true;
}

// Makes the profile of user current ("" clears it).
inline bool makeCurrent(const char *user) {
    if (!*user) {
        AGVazuraRodeSetCurrentDevice(nullptr);
        return true;
    }
    AGArray *devices = BuildDeviceList(nullptr, nullptr);
    bool done = false;
    for (int32_t i = 0; devices && i < AGArrayCount(devices); i++) {
        auto *e = static_cast<AGVazuraRodeDeviceEntry *>(AGArrayElementAt(devices, i));
        if (e->type != AG_DEVICE_NONE && strcmp(e->name, user) == 0) {
            AGVazuraRodeSetCurrentDevice(e);
            done = true;
        }
    }
    FreeDeviceList(devices);
    return done;
}

inline std::string currentName() {
    AGVazuraRodeDeviceEntry *e = AGVazuraRodeGetCurrentDevice();
    std::string name = e && e->name ? e->name : "";
    AGVazuraRodeDeviceEntryFree(e);
    return name;
}

// The desktop server list file of user (made current for the lookup, then
// the previous profile is restored).
inline std::string listPathOf(const char *user) {
    std::string before = currentName();
    makeCurrent(user);
    char path[AG_MAX_PATH] = "";
    GetServerListPaths(path, nullptr);
    makeCurrent(before.c_str());
    return path;
}

// A server for user's list.
inline void addServer(const char *user, const char *name, const char *host, int port, const char *account = "ann") {
    AGServerConfig *s = AGServerConfigNew();
    s->friendlyName = strdup(name);
    s->hostname = strdup(host);
    s->port = static_cast<int16_t>(port);
    s->username = strdup(account);
    AddServerToFile(s, listPathOf(user).c_str());
}

inline void clearServers(const char *user) { QFile::remove(QString::fromStdString(listPathOf(user))); }

// The servers of user's desktop list as "name host:port".
inline QStringList serversOf(const char *user) {
    QStringList out;
    AGUserConfig *c = AGReadUserConfigFromDisk(listPathOf(user).c_str());
    AGUserConfigEnumerateState *state = nullptr;
    while (AGServerConfig *s = c ? AGUserConfigEnumerate(c, &state) : nullptr)
        out << QString("%1 %2:%3").arg(s->friendlyName, s->hostname).arg(s->port);
    AGUserConfigFree(c);
    return out;
}

inline QByteArray fileBytes(const std::string &path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray writeDocument(const QString &dir, const QString &name, const QByteArray &content) {
    QFile f(dir + "/" + name);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(content);
    return (dir + "/" + name).toLocal8Bit();
}

// The visible top-level window with objectName, or null.
inline QWidget *topLevel(const QString &objectName) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == objectName) return w;
    return nullptr;
}

// Runs step once the window objectName is up (checked every 20 ms while the
// caller's dialog loop runs; given up after 20 s). A window the step leaves
// open is closed, so a failed step never leaves the test hanging.
inline void whenShown(const QString &objectName, std::function<void(QWidget *)> step) {
    auto *timer = new QTimer;
    auto *started = new QElapsedTimer;
    started->start();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget *w = topLevel(objectName);
        if (!w && started->elapsed() < 20000) return;
        timer->stop();
        timer->deleteLater();
        delete started;
        if (!w) {
            qWarning("window %s never came up", qPrintable(objectName));
            return;
        }
        QPointer<QWidget> guard(w);
        step(w);
        if (guard && guard->isVisible()) {
            if (auto *d = qobject_cast<QDialog *>(guard.data())) d->done(0);
            else guard->close();
        }
    });
    timer->start();
}

// Runs act once ready() holds (checked every 20 ms, given up after 20 s),
// without blocking: for windows whose caller keeps working while they are
// up (the busy window of a running exchange).
inline void whenReady(std::function<bool()> ready, std::function<void()> act) {
    auto *timer = new QTimer;
    auto *started = new QElapsedTimer;
    started->start();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [=] {
        bool now = ready();
        if (!now && started->elapsed() < 20000) return;
        timer->stop();
        timer->deleteLater();
        delete started;
        if (now) act();
        else qWarning("a condition a test waited for never came true");
    });
    timer->start();
}

// Picks the row of combo whose text starts with prefix, as a user would.
inline bool pick(QComboBox *combo, const QString &prefix) {
    for (int i = 0; i < combo->count(); i++)
        if (combo->itemText(i).startsWith(prefix)) {
            combo->setCurrentIndex(i);
            emit combo->activated(i);
            return true;
        }
    return false;
}

}  // namespace doctest

#endif
