/*
** The server message window (a message with an optional link and a
** countdown after which it closes by itself), the timed message box used
** for notices, and the goodbye callback that shows a server's parting
** message.
*/
#include "SyncWindows.h"
#include "WindowsCommon.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace corvane::windows;

namespace {

// SyncWindowsOnGoodbye compares these 7 characters by a literal count; change both together.
const char kLinkStart[] = "http://";
// Serves both as the timer interval and as the amount taken off per tick. The two must stay equal,
// or the text would drift away from the clock.
const int kTickMs = 500;

// The link control: the link in blue, underlined, centred; a click opens it.
class LinkControl : public QAbstractButton {
public:
    // Strong focus lets the link be reached with Tab as well as the mouse, and Space then works as
    // a click. The control only emits clicked; showMessage connects that to the opening.
    LinkControl(const QString &link, QWidget *parent) : QAbstractButton(parent), link_(link) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setToolTip(link);
        setText(link);
    }

protected:
    // QAbstractButton draws nothing by itself, so the link, its underline and the focus frame are
    // all painted here.
    void paintEvent(QPaintEvent *) override {
        if (link_.isEmpty()) return;
        QPainter p(this);
        QFontMetrics fm(font());
        // A link wider than the control ends in an ellipsis; the tool tip still holds all of it.
        QString shown = fm.elidedText(link_, Qt::ElideRight, width());
        int w = fm.horizontalAdvance(shown);
        int x = (width() - w) / 2;
        int y = (height() - fm.height()) / 2;
        QColor blue(0, 0, 255);
        p.setPen(blue);
        p.drawText(x, y + fm.ascent(), shown);
        // The underline lies one pixel below the baseline and is as wide as the shortened text,
        // not the control.
        p.drawLine(x, y + fm.ascent() + 1, x + w - 1, y + fm.ascent() + 1);
        if (hasFocus()) {
            p.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
            // A one-pixel pen draws the right and bottom edges just outside the given rectangle,
            // hence one pixel less each way.
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

private:
    QString link_;
};

// Gives minutes and seconds, rounded down: 14500 becomes "00:14" and 75000 "01:15". Minutes do not
// wrap at 60; even the largest int needs only five digits for them, so the buffer is large enough.
QString countdownText(int remaining) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.2d:%.2d", remaining / 60000, (remaining / 1000) % 60);
    return QString::fromLatin1(buffer);
}

// Shows dialog 27101; linkOpened tells whether a clicked link was handed
// to the URL opener.
int32_t showMessage(QWidget *owner, const char *message, const char *caption, bool extractLink,
                    char *linkOut, int32_t timeoutMs, bool *linkOpened) {
    // Both outputs are set before anything can return, so a caller can read them whatever the
    // result.
    if (linkOpened) *linkOpened = false;
    if (linkOut) linkOut[0] = '\0';
    const char *all = message ? message : "";
    QByteArray visible(all), link;
    if (extractLink) {
        if (const char *at = std::strstr(all, kLinkStart)) {
            visible = QByteArray(all, (int)(at - all));
            link = QByteArray(at);
            if (linkOut) {
                // Only the caller's copy is shortened to fit the buffer; the control keeps and
                // opens the whole link.
                size_t n = std::min<size_t>((size_t)link.size(), SYNC_LINK_BUFFER_SIZE - 1);
                std::memcpy(linkOut, link.constData(), n);
                linkOut[n] = '\0';
            }
        }
    }
    QString title = QString::fromUtf8(caption ? caption : "");
    QString text = QString::fromUtf8(visible);
    QString linkText = QString::fromUtf8(link);

    bool shown = ensureApplication();
    if (!shown || mirrorEnabled()) {
        // Giving both values to one arg call fills the markers in a single pass, so a "%2" inside
        // the title is not taken for a marker.
        mirrorLine(QStringLiteral("message [%1]: %2").arg(title, text));
        if (!linkText.isEmpty()) mirrorLine(QStringLiteral("link: ") + linkText);
    }
    if (!shown) return SYNC_IDCANCEL;

    QDialog dlg(owner);
    dlg.setObjectName(QStringLiteral("27101"));
    dlg.setWindowTitle(title);
    dlg.setFixedSize(dluX(196), dluY(94));
    dlg.setModal(true);

    auto *textLabel = new QLabel(text, &dlg);
    textLabel->setObjectName(QStringLiteral("28001"));
    textLabel->setGeometry(dluX(7), dluY(7), dluX(182), dluY(45));
    textLabel->setWordWrap(true);
    textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text keeps Qt from reading tags in the message as formatting.
    textLabel->setTextFormat(Qt::PlainText);

    auto *linkControl = new LinkControl(linkText, &dlg);
    linkControl->setObjectName(QStringLiteral("28000"));
    linkControl->setGeometry(dluX(7), dluY(56), dluX(182), dluY(11));
    // Without a link there is nothing to see, so nothing to click either.
    linkControl->setVisible(!linkText.isEmpty());

    auto *countdown = new QLabel(&dlg);
    countdown->setObjectName(QStringLiteral("28002"));
    countdown->setGeometry(dluX(7), dluY(78), dluX(24) + 8, dluY(9));

    auto *ok = new QPushButton(QStringLiteral("OK"), &dlg);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(dluX(139), dluY(73), dluX(50), dluY(14));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dlg, [&dlg]() { dlg.done(SYNC_IDOK); });

    bool opened = false;
    // The lambda captures locals by reference, which holds because exec below returns before they
    // go out of scope. The outcome is stored before done ends the dialog.
    QObject::connect(linkControl, &QAbstractButton::clicked, &dlg, [&]() {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        opened = openWebLink(linkText);
        QApplication::restoreOverrideCursor();
        dlg.done(SYNC_LINK_CLICKED);
    });

    bool unseen = countdownUnseen();
    // Starting from 0 makes the first tick close the window, both for a timeout of 0 or less and
    // for a countdown nobody sees; the latter also gets an interval of 0.
    int remaining = timeoutMs > 0 && !unseen ? timeoutMs : 0;
    QTimer tick;
    tick.setInterval(unseen ? 0 : realMs(kTickMs));
    QObject::connect(&tick, &QTimer::timeout, &dlg, [&]() {
        // Counts ticks rather than measured time. From 15000 the first tick gives 14500, shown as
        // "00:14"; the next gives 14000 with the same text, so nothing is written again. The 30th
        // tick reaches 0 and closes the window.
        remaining = remaining > kTickMs ? remaining - kTickMs : 0;
        QString shownCount = countdownText(remaining);
        if (shownCount != countdown->text()) {
            countdown->setText(shownCount);
            if (mirrorEnabled()) mirrorLine(QStringLiteral("closes in ") + shownCount);
        }
        if (remaining <= 0) {
            tick.stop();
            dlg.done(SYNC_IDOK);
        }
    });
    tick.start();
    // Must come before exec, which does not return until the dialog is closed.
    scheduleModalHook(&dlg, 27101);
    int result = dlg.exec();
    tick.stop();
    if (linkOpened) *linkOpened = opened;
    // Escape or the title bar's close button count as OK.
    return result == SYNC_LINK_CLICKED ? SYNC_LINK_CLICKED : SYNC_IDOK;
}

QString boxTitle(const QString &caption, int seconds) {
    return QStringLiteral("%1 (%2 seconds until dismissed)").arg(caption).arg(seconds);
}

}  // namespace

extern "C" {

// Passes no linkOpened, so the caller learns from the result that the link was clicked, but not
// whether it could be opened.
int32_t SyncShowMessage(SyncProgressWindow *owner, const char *message, const char *caption,
                        int32_t extractLink, char *linkOut, int32_t timeoutMs) {
    QWidget *parent = static_cast<QWidget *>(SyncProgressWidget(owner));
    return showMessage(parent, message, caption, extractLink != 0, linkOut, timeoutMs, nullptr);
}

int32_t SyncShowTimedBox(SyncProgressWindow *owner, const char *text, const char *caption,
                         uint32_t style, int32_t timeoutMs) {
    QString body = QString::fromUtf8(text ? text : "");
    QString title = QString::fromUtf8(caption ? caption : "");
    int remaining = timeoutMs > 0 ? timeoutMs : 0;
    // Built from the full timeout, before an unseen countdown is set to 0, so the first title and
    // mirror line still name the requested seconds.
    QString first = boxTitle(title, remaining / 1000);

    bool shown = ensureApplication();
    if (!shown || mirrorEnabled()) {
        mirrorLine(QStringLiteral("box [%1]: %2").arg(title, body));
        mirrorLine(first);
    }
    if (!shown) return SYNC_IDCANCEL;
    if (countdownUnseen()) remaining = 0;

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The icon is a value in the upper four bits, not a set of flags: 0x30 is the warning, though
    // it equals error and question combined. Style 0x34 thus gives a warning icon with Yes and No.
    switch (style & 0xF0) {
    case SYNC_MB_ICONERROR: icon = QMessageBox::Critical; break;
    case SYNC_MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case SYNC_MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case SYNC_MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    default: break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (style & 0x0F) {
    case SYNC_MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
    case SYNC_MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
    default: break;
    }

    QMessageBox box(icon, first, body, buttons, static_cast<QWidget *>(SyncProgressWidget(owner)));
    box.setObjectName(QStringLiteral("timedBox"));
    box.setTextFormat(Qt::PlainText);

    // The countdown runs on this thread's modal loop: Qt widgets may only
    // be touched from the thread that owns them.
    bool timedOut = false;
    QTimer tick;
    tick.setInterval(realMs(1000));
    QObject::connect(&tick, &QTimer::timeout, &box, [&]() {
        remaining = remaining > 1000 ? remaining - 1000 : 0;
        QString now = boxTitle(title, remaining / 1000);
        box.setWindowTitle(now);
        if (mirrorEnabled()) mirrorLine(now);
        if (remaining <= 0) {
            tick.stop();
            timedOut = true;
            box.done(QMessageBox::Ok);
        }
    });
    // With no time left the box is closed from the event queue, as soon as exec runs its loop.
    // Calling done right here would come before exec has begun.
    if (remaining > 0) {
        tick.start();
    } else {
        QTimer::singleShot(0, &box, [&]() {
            timedOut = true;
            box.done(QMessageBox::Ok);
        });
    }
    scheduleModalHook(&box, 0);
    box.exec();
    tick.stop();
    // The timer ends the box with Ok even where only Yes and No are offered, and no button was
    // clicked then. The flag makes a timeout return SYNC_IDOK in each case.
    if (timedOut) return SYNC_IDOK;
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok: return SYNC_IDOK;
    case QMessageBox::Yes: return SYNC_IDYES;
    case QMessageBox::No: return SYNC_IDNO;
    default: return SYNC_IDCANCEL;
    }
}

// Works on a copy, so the message stays unchanged, and the caller frees the result.
char *SyncWindowsAdjustGoodbye(const char *message) {
    if (!message) return nullptr;
    static const char kCut[] = "Check your VazuraRode settings as follows:";
    static const char kOld[] = "Don't delete VazuraRode or dareve though";
    static const char kNew[] = "Don't delete CorvaneLink though--it's necessary.)";
    size_t n = std::strlen(message);
    // Counts bytes. If byte 499 continues a character begun at 498, n steps back to 498 and that
    // character is dropped whole.
    if (n > 499) {
        n = 499;
        // Do not leave half a UTF-8 character at the end.
        while (n > 0 && ((unsigned char)message[n] & 0xC0) == 0x80) --n;
    }
    // Leaves room for the replacement wherever the old phrase is found. It is 9 characters longer
    // than that phrase, so a text of 499 can grow to 508.
    char *text = static_cast<char *>(std::malloc(n + sizeof kNew));
    if (!text) return nullptr;
    std::memcpy(text, message, n);
    text[n] = '\0';
    // Searches the shortened text, so a phrase split by the cut is not found. The settings phrase
    // goes first; when it is present, the other is not replaced.
    if (char *at = std::strstr(text, kCut)) {
        *at = '\0';
    } else if (char *at2 = std::strstr(text, kOld)) {
        std::memcpy(at2, kNew, sizeof kNew);  // at2 + sizeof kNew fits: see malloc
    }
    return text;
}

// Blocks until the window is closed, at most about 15 seconds by its countdown. Each path returns
// 1, so trouble with showing the message does not stop the run.
int32_t SyncWindowsOnGoodbye(void *context, int32_t *errCode, int32_t goodbyeStatus,
                             int32_t goodbyeErrorCode, const char *goodbyeMessage) {
    if (!goodbyeMessage || goodbyeErrorCode == 0) return 1;
    auto *ctx = static_cast<SyncWindowsContext *>(context);
    char *text = SyncWindowsAdjustGoodbye(goodbyeMessage);
    if (!text) return 1;
    // A missing context, server or name gives an empty caption, and a missing context also leaves
    // the window without an owner; the message is shown all the same.
    const char *caption = ctx && ctx->server && ctx->server->friendlyName ? ctx->server->friendlyName : "";
    QWidget *owner = ctx ? static_cast<QWidget *>(SyncProgressWidget(ctx->progressWindow)) : nullptr;
    char link[SYNC_LINK_BUFFER_SIZE];
    bool opened = false;
    int32_t result = showMessage(owner, text, caption, true, link, 15000, &opened);
    // The window opens a clicked link itself; try once more only when that
    // did not succeed, so the user never gets the page twice.
    if (result == SYNC_LINK_CLICKED && !opened && std::strncmp(link, kLinkStart, 7) == 0) {
        openWebLink(QString::fromUtf8(link));
    }
    std::free(text);
    return 1;  // STEP_CONTINUE
}

}  // extern "C"
