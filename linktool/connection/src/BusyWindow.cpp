/*
** The busy window (119): shown around a network operation that runs on the
** interface thread (the wizard's server test, a subscription). Its icon
** turns a quarter every 750 ms; with Ctrl held while it opens, the icon
** turns in small steps and bounces about the window instead. Cancel posts
** the quit message, which the running network loop takes as the cancel.
*/
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>

#include "ConnectionInternal.h"
#include "connection/ConnectionTest.h"
#include "linktool/LinkResources.h"
#include "linktool/DialogRoutines.h"

namespace {

constexpr int kIconSize = 32;
constexpr int kTurnStep = 90;
constexpr int kTurnPeriodMs = 750;
constexpr int kBounceStep = 2;
constexpr int kBouncePeriodMs = 15;

// The icon of one quarter turn (0 to 3): the program's artwork, or a drawn
// stand-in when the build has none.
QPixmap busyIcon(int quarter) {
    static const bool registered = [] {
        LinkInitResources();
        return true;
    }();
    (void)registered;
    QPixmap art(QString(":/linktool/busy-%1.png").arg(quarter));
    if (!art.isNull()) return art.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap drawn(QSize(kIconSize, kIconSize) * ratio);
    drawn.setDevicePixelRatio(ratio);
    drawn.fill(Qt::transparent);
    QPainter p(&drawn);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(kIconSize / 2.0, kIconSize / 2.0);
    p.rotate(90.0 * quarter);
    p.setPen(QPen(QColor(0x2a, 0x6f, 0xb5), 3.0, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(-12, -12, 24, 24), 30 * 16, 300 * 16);
    p.setBrush(QColor(0x2a, 0x6f, 0xb5));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(10.4, -6.0), 3.5, 3.5);
    return drawn;
}

class BusyDialog : public QDialog {
public:
    using QDialog::QDialog;
    // The close box and Escape act as Cancel; the window stays until its
    // owner closes it.
    void reject() override { LinkPostQuit(); }

protected:
    bool event(QEvent *e) override {
        bool done = QDialog::event(e);
        if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::FontChange ||
            e->type() == QEvent::Resize)
            FitHeightForWidth(this);
        return done;
    }
};

}  // namespace

struct BusyWindow {
    BusyDialog *dialog = nullptr;
    QLabel *icon = nullptr;
    QLabel *text = nullptr;
    QPushButton *cancel = nullptr;
    QTimer *timer = nullptr;
    int angle = 0;
    int step = kTurnStep;
    int period = kTurnPeriodMs;
    bool bouncing = false;
    QPoint position;
    QSize size;
    int dx = 0;
    int dy = 0;
    QPixmap icons[4];
};

namespace {

void showAngle(BusyWindow *w) {
    int quarter = (w->angle % 360) / 90;
    w->icon->setPixmap(w->icons[quarter]);
    w->icon->setProperty("iconResource", 105 + quarter);
}

void tick(BusyWindow *w) {
    w->angle = (w->angle + w->step) % 360;
    showAngle(w);
    if (!w->bouncing || w->dx == 0) return;
    QSize client = w->dialog->size();
    int x = w->position.x() + w->dx;
    int y = w->position.y() + w->dy;
    if (x + w->size.width() > client.width()) {
        x = client.width() - w->size.width();
        w->dx = -w->dx;
    }
    if (y + w->size.height() > client.height()) {
        y = client.height() - w->size.height();
        w->dy = -w->dy;
    }
    if (x < 0) {
        x = 0;
        w->dx = -w->dx;
    }
    if (y < 0) {
        y = 0;
        w->dy = -w->dy;
    }
    w->position = QPoint(x, y);
    w->icon->move(w->position);
}

}  // namespace

BusyWindow *OpenBusyWindowWithMode(QWidget *owner, const QString &text, bool bouncing) {
    auto *w = new BusyWindow;
    for (int i = 0; i < 4; ++i) w->icons[i] = busyIcon(i);
    w->dialog = new BusyDialog(owner);
    w->dialog->setObjectName("119");
    w->dialog->setWindowTitle("CorvaneLink");
    w->dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    w->dialog->setModal(false);

    w->icon = new QLabel(w->dialog);
    w->icon->setObjectName("1087");
    w->icon->setFixedSize(kIconSize, kIconSize);
    w->text = new QLabel(text, w->dialog);
    w->text->setObjectName("1091");
    w->text->setTextFormat(Qt::PlainText);
    w->text->setWordWrap(true);
    w->text->setMinimumWidth(240);
    w->cancel = new QPushButton("Cancel", w->dialog);
    w->cancel->setObjectName("2");
    QObject::connect(w->cancel, &QPushButton::clicked, [] { LinkPostQuit(); });

    auto *top = new QHBoxLayout;
    top->addWidget(w->icon, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addWidget(w->text, 1);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(w->cancel);
    auto *layout = new QVBoxLayout(w->dialog);
    layout->addLayout(top);
    layout->addStretch();
    layout->addLayout(bottom);
    showAngle(w);

    w->timer = new QTimer(w->dialog);
    QObject::connect(w->timer, &QTimer::timeout, w->dialog, [w] { tick(w); });
    w->dialog->show();

    w->bouncing = bouncing;
    if (bouncing) {
        w->step = kBounceStep;
        w->period = kBouncePeriodMs;
        w->dx = QRandomGenerator::global()->bounded(-3, 4);
        w->dy = QRandomGenerator::global()->bounded(-3, 4);
        // The icon leaves the layout (a space of its size keeps the
        // text in place) and moves on its own.
        layout->activate();
        w->position = w->icon->pos();
        w->size = w->icon->size();
        auto *space = new QWidget(w->dialog);
        space->setFixedSize(w->size);
        delete top->replaceWidget(w->icon, space);
        w->icon->move(w->position);
        w->icon->raise();
    }
    w->timer->start(w->period);
    return w;
}

BusyWindow *OpenBusyWindow(QWidget *owner, const QString &text) {
    bool ctrl = QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
    return OpenBusyWindowWithMode(owner, text, ctrl);
}

void SetBusyText(BusyWindow *window, const QString &text) {
    if (window) window->text->setText(text);
}

void SetBusyCancelText(BusyWindow *window, const QString &text) {
    if (window) window->cancel->setText(text);
}

void StopBusyAnimation(BusyWindow *window) {
    if (!window) return;
    window->timer->stop();
    showAngle(window);
}

void CloseBusyWindow(BusyWindow *window) {
    if (!window) return;
    window->timer->stop();
    delete window->dialog;
    delete window;
    // A Cancel that came too late for its operation must not end the program.
    LinkDropPendingQuit();
}

QWidget *BusyWindowWidget(BusyWindow *window) { return window ? window->dialog : nullptr; }

int BusyWindowAngle(BusyWindow *window) { return window ? window->angle : 0; }
