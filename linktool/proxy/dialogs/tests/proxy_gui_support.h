/*
** Shared pieces of the proxy window tests: a private desktop with the
** location file named in the product key and a default browser named by a
** stub xdg-settings on PATH, and a way to act on a modal window while it
** is open.
*/
#ifndef CORVANE_PROXY_GUI_SUPPORT_H
#define CORVANE_PROXY_GUI_SUPPORT_H

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "corvane_test_support.h"
#include "desktop/AGSyncCommon.h"
#include "mal/AGLocationConfig.h"
#include "registry/Registry.h"

namespace proxytest {

inline void writeText(const std::string &path, const std::string &text) {
    QFile f(QString::fromStdString(path));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), qint64(text.size()));
}

inline void setProductValue(const char *name, const std::string &value) {
    RegistryKey *key = nullptr;
    QCOMPARE(RegistryCreateKey(HKEY_CURRENT_USER, AG_PRODUCT_KEY, &key, nullptr), REG_OK);
    if (value.empty())
        RegistryDeleteValue(key, name);
    else
        QCOMPARE(RegistryWriteText(key, name, value.c_str()), REG_OK);
    RegistryCloseKey(key);
}

// A private desktop under root: the location file root/location.dat, GNOME
// and KDE out of the way, a bin folder first on PATH whose xdg-settings
// names the default browser (empty: says nothing).
inline void usePrivateDesktop(const std::string &root) {
    corvane_test::usePrivateDesktop(root);
    setenv("CORVANE_GSETTINGS", "", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    static std::string originalPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    std::string bin = root + "/bin";
    mkdir(bin.c_str(), 0700);
    setenv("PATH", (bin + ":" + originalPath).c_str(), 1);
    setProductValue("Location Configuration", root + "/location.dat");
}

inline void setDefaultBrowser(const std::string &root, const std::string &entry) {
    std::string script = root + "/bin/xdg-settings";
    writeText(script, "#!/bin/sh\n[ \"$*\" = 'get default-web-browser' ] || exit 2\n" +
                          (entry.empty() ? std::string("exit 1\n") : "echo '" + entry + "'\n"));
    chmod(script.c_str(), 0755);
    std::string mime = root + "/bin/xdg-mime";
    writeText(mime, "#!/bin/sh\nexit 1\n");
    chmod(mime.c_str(), 0755);
}

inline std::string locationPath() {
    char *path = static_cast<char *>(AGSyncCommonGetStringConstant(AG_LOCATION_CONFIGURATION, 0));
    std::string p = path ? path : "";
    free(path);
    return p;
}

// Runs body on the modal window called name once it is up (the caller then
// opens it); body must close it. A window still open after 30 seconds is
// closed, so a broken test fails instead of hanging.
inline void whenModal(const QString &name, std::function<void(QWidget *)> body) {
    auto *timer = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, name, body] {
        QWidget *w = QApplication::activeModalWidget();
        if (w && w->objectName() == name && w->isVisible()) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            QPointer<QWidget> guard(w);
            body(w);
            if (guard && guard->isVisible()) {
                QTest::qFail("the window stayed open", __FILE__, __LINE__);
                if (auto *d = qobject_cast<QDialog *>(guard.data())) d->reject();
            }
            return;
        }
        if (clock->elapsed() > 30000) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            QTest::qFail(qPrintable("no window " + name + " came up"), __FILE__, __LINE__);
            if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) d->reject();
        }
    });
    timer->start();
}

inline std::string str(const char *s) { return s ? s : ""; }

// The exception list as "a,b,c" ("-" when absent).
inline std::string exceptionsOf(const AGLocationConfig *c) {
    if (!c->proxyExceptions) return "-";
    std::string text;
    for (int32_t i = 0; i < c->proxyExceptions->count; ++i)
        text += (i ? "," : "") + str(static_cast<char *>(c->proxyExceptions->elements[i]));
    return text;
}

inline void setExceptions(AGLocationConfig *c, std::initializer_list<const char *> hosts) {
    c->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    for (const char *h : hosts) AGArrayAppend(c->proxyExceptions, h ? strdup(h) : nullptr);
}

}  // namespace proxytest

#endif /* CORVANE_PROXY_GUI_SUPPORT_H */
