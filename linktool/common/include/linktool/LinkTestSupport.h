/*
** Support for CorvaneLink's window tests (header only, Qt Test): the
** message box seam armed per test, and screenshots of a window at 1x, at
** 2x and with a 13-point font, each checked for cut text.
**
** Screenshots go to $CORVANE_SCREENSHOT_DIR (ctest sets it to the build
** tree's screenshots/ folder) as <name>.png, <name>@2x.png and
** <name>-13pt.png.
*/
#ifndef CORVANE_LINKTOOL_LINKTESTSUPPORT_H
#define CORVANE_LINKTOOL_LINKTESTSUPPORT_H

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include "linktool/MessageBox.h"

namespace linktest {

// The visible texts of w that do not fit their widget: "objectName: text".
inline QStringList cutTexts(QWidget *w) {
    QStringList cut;
    auto name = [](QWidget *c) {
        return c->objectName().isEmpty() ? QString(c->metaObject()->className()) : c->objectName();
    };
    for (QWidget *c : w->findChildren<QWidget *>()) {
        if (!c->isVisibleTo(w) || c->width() <= 0) continue;
        if (auto *label = qobject_cast<QLabel *>(c)) {
            if (label->text().isEmpty() || label->pixmap().cacheKey() != 0) continue;
            bool fits = label->wordWrap()
                            ? label->heightForWidth(label->width()) <= label->height() + 1
                            : label->sizeHint().width() <= label->width() + 1 &&
                                  label->sizeHint().height() <= label->height() + 1;
            if (!fits) cut << name(c) + ": " + label->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(c)) {
            if (button->text().isEmpty()) continue;
            if (button->minimumSizeHint().width() > button->width() + 1 ||
                button->minimumSizeHint().height() > button->height() + 1)
                cut << name(c) + ": " + button->text();
        } else if (auto *group = qobject_cast<QGroupBox *>(c)) {
            if (group->minimumSizeHint().width() > group->width() + 1)
                cut << name(c) + ": " + group->title();
        }
    }
    return cut;
}

inline QString screenshotDir() {
    QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QDir::tempPath() + "/corvane-screenshots";
    QDir().mkpath(dir);
    return dir;
}

// Lays w out and writes the three screenshots; fails the test when any text
// is cut. w must be shown (it is shown here when it is not).
inline void screenshots(QWidget *w, const QString &name) {
    if (!w->isVisible()) w->show();
    QCoreApplication::processEvents();
    QStringList cut = cutTexts(w);
    QVERIFY2(cut.isEmpty(), qPrintable(name + " at 1x: " + cut.join(" | ")));
    QVERIFY(w->grab().save(screenshotDir() + "/" + name + ".png"));

    QPixmap twice(w->size() * 2);
    twice.setDevicePixelRatio(2);
    twice.fill(Qt::transparent);
    w->render(&twice);
    QVERIFY(twice.save(screenshotDir() + "/" + name + "@2x.png"));

    QFont old = QApplication::font();
    QFont large = old;
    large.setPointSize(13);
    QApplication::setFont(large);
    // The new font reaches the widgets through posted events: let it
    // arrive before the window is sized for it.
    QCoreApplication::processEvents();
    QSize before = w->size();
    w->adjustSize();
    w->resize(w->size().expandedTo(w->minimumSizeHint()));
    QCoreApplication::processEvents();
    cut = cutTexts(w);
    bool saved = w->grab().save(screenshotDir() + "/" + name + "-13pt.png");
    QApplication::setFont(old);
    w->resize(before);
    QCoreApplication::processEvents();
    QVERIFY2(cut.isEmpty(), qPrintable(name + " at 13 pt: " + cut.join(" | ")));
    QVERIFY(saved);
}

// Arms the message box seam: call from init(); checkBoxes() from cleanup()
// fails the test on a box nobody answered or an answer nobody took.
inline void armBoxes() {
    LinkMessageBoxSetTestMode(true);
    LinkMessageBoxReset();
}

inline void checkBoxes() {
    int unanswered = LinkMessageBoxUnanswered();
    int pending = LinkMessageBoxPending();
    LinkMessageBoxReset();
    QVERIFY2(unanswered == 0, "a message box came up that the test did not answer");
    QVERIFY2(pending == 0, "a message box the test answered never came up");
}

}  // namespace linktest

#endif /* CORVANE_LINKTOOL_LINKTESTSUPPORT_H */
