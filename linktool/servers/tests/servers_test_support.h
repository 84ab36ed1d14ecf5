// Driving the modal server windows from a test: the steps run once the
// window is up (inside its exec), and the window is closed afterwards if
// a failed check left it open, so a failure never hangs the test.
#ifndef CORVANE_LINKTOOL_SERVERS_TEST_SUPPORT_H
#define CORVANE_LINKTOOL_SERVERS_TEST_SUPPORT_H

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "mal/AGBase64.h"
#include "mal/AGDigest.h"
#include "mal/AGServerConfig.h"

namespace serverstest {

// Runs drive(window) on the active modal window named id as soon as it is
// up; open() is the call that shows it and its result is returned.
inline int driveModal(const QString &id, const std::function<int()> &open,
                      const std::function<void(QDialog *)> &drive) {
    bool ran = false;
    std::function<void()> poll;
    poll = [&] {
        auto *w = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!w || w->objectName() != id) {
            QTimer::singleShot(5, poll);
            return;
        }
        ran = true;
        QPointer<QDialog> guard(w);
        drive(w);
        if (guard && guard->isVisible()) guard->reject();
    };
    QTimer::singleShot(0, poll);
    int result = open();
    if (!ran) qWarning("the window %s never came up", qPrintable(id));
    return ran ? result : -1000;
}

template <class T = QWidget>
T *child(QWidget *w, const char *name) {
    T *c = w->findChild<T *>(name);
    if (!c) qWarning("no control %s in %s", name, qPrintable(w->objectName()));
    return c;
}

inline QLineEdit *field(QWidget *w, const char *name) { return child<QLineEdit>(w, name); }
inline QPushButton *button(QWidget *w, const char *name) { return child<QPushButton>(w, name); }

// Types text into a field as a user would (the field's validator applies).
inline void type(QWidget *w, const char *name, const QString &text) {
    QLineEdit *f = field(w, name);
    if (!f) return;
    f->clear();
    QTest::keyClicks(f, text);
}

// Labels whose mnemonic leads nowhere (no buddy).
inline QStringList labelsWithoutBuddy(QWidget *w) {
    QStringList out;
    for (QLabel *l : w->findChildren<QLabel *>())
        if (l->text().contains('&') && !l->buddy()) out << l->text();
    return out;
}

inline QByteArray base64(const QByteArray &clear) {
    char *text = AGBase64Encode(reinterpret_cast<const uint8_t *>(clear.constData()), int32_t(clear.size()));
    QByteArray out(text ? text : "");
    std::free(text);
    return out;
}

inline QByteArray md5(const QByteArray &clear) {
    uint8_t d[16];
    AGMd5(reinterpret_cast<const uint8_t *>(clear.constData()), int32_t(clear.size()), d);
    return QByteArray(reinterpret_cast<const char *>(d), 16);
}

inline QByteArray digestOf(const AGServerConfig *s) {
    return QByteArray(reinterpret_cast<const char *>(s->passwordDigest), 16);
}

}  // namespace serverstest

#endif
