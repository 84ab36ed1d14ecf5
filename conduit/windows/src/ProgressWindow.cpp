/*
** The sync progress window: a modeless dialog with the status line, the
** item name, the count and a progress bar, the product picture, the
** secure-connection picture, the frame animation and Cancel. Cancel only
** raises the run's flag; the run notices it at its next step.
*/
#include "SyncWindows.h"
#include "WindowsCommon.h"

#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <cstdio>
#include <new>

using namespace corvane::windows;

namespace {

// Builds the progress window on the application's thread and turns calls from the sync run into
// label texts, a bar position, animation frames and lines in the terminal mirror.
// SyncProgressCreate makes a SyncProgressWindow that owns the dialog, and the setters and
// callbacks check the thread with usable before they touch a widget. Texts are kept in the struct
// too, because mirrorProgress joins them into one line and may write it later from a timer.
// Cancelling travels the other way, through a flag the caller owns, and the window stays up until
// SyncProgressDestroy.
class ProgressDialog : public QDialog {
public:
    explicit ProgressDialog(int32_t *cancelFlag) : cancelFlag_(cancelFlag) {}

    // Escape and the Cancel button both arrive here; the window stays.
    void reject() override {
        // Sets the flag to 1 and leaves clearing it to its owner, so repeated clicks change
        // nothing. QDialog::reject is not called, because that would hide the dialog.
        if (cancelFlag_) *cancelFlag_ = 1;
    }

protected:
    void closeEvent(QCloseEvent *event) override {
        reject();
        event->ignore();
    }

private:
    // Borrowed from the caller of SyncProgressCreate and may be null; otherwise it must outlive
    // the dialog.
    int32_t *cancelFlag_;
};

QLabel *makeLabel(QWidget *parent, const char *id, int x, int y, int w, int h) {
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(id));
    label->setGeometry(dluX(x), dluY(y), dluX(w), dluY(h));
    return label;
}

}  // namespace

struct SyncProgressWindow {
    ProgressDialog *window = nullptr;
    QLabel *statusText = nullptr;
    QLabel *itemText = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *countText = nullptr;
    QLabel *securePicture = nullptr;
    QLabel *framePicture = nullptr;
    QTimer *frameTimer = nullptr;
    QVector<QPixmap> frames;
    int currentFrame = 0;
    int frameInterval = 250;

    // Terminal mirror state.
    QString caption, status, item, count;
    QString lastLine;
    QElapsedTimer sinceLine;
    QTimer *mirrorFlush = nullptr;  // writes a thinned-out line a little later
};

namespace {

void repaint(SyncProgressWindow *w) { w->window->update(); }

// Widgets belong to the thread that made them; calls from elsewhere are
// dropped rather than corrupting the window.
bool usable(const SyncProgressWindow *w) {
    return w && QThread::currentThread() == w->window->thread();
}

// Writes the progress line; item and count updates are thinned out.
const int kMirrorGapMs = 200;

// Joins the non-empty parts, for example "[CorvaneLink] Files | a.txt | 3 of 10". With always
// false, a call within 200 ms of the last written line leaves the work to mirrorFlush, which calls
// back here with always true and reads the state as it is then.
void mirrorProgress(SyncProgressWindow *w, bool always) {
    if (!mirrorEnabled()) return;
    if (!always && w->sinceLine.isValid() && w->sinceLine.elapsed() < kMirrorGapMs) {
        // Not lost: the latest state is written once the gap has passed.
        if (!w->mirrorFlush->isActive()) {
            // With 50 ms gone the timer gets 151 ms. A timer already running is left alone, so a
            // stream of updates cannot keep pushing the line back.
            w->mirrorFlush->start((int)(kMirrorGapMs - w->sinceLine.elapsed()) + 1);
        }
        return;
    }
    w->mirrorFlush->stop();
    QString line;
    if (!w->caption.isEmpty()) line = QLatin1Char('[') + w->caption + QLatin1Char(']');
    for (const QString *part : {&w->status, &w->item, &w->count}) {
        if (part->isEmpty()) continue;
        // A status right after the caption is set off by a plain space; an item that follows a
        // bare caption still gets the bar.
        if (!line.isEmpty()) line += line.endsWith(QLatin1Char(']')) && part == &w->status
                                         ? QStringLiteral(" ")
                                         : QStringLiteral(" | ");
        line += *part;
    }
    if (line.isEmpty() || line == w->lastLine) return;
    w->lastLine = line;
    w->sinceLine.restart();
    mirrorLine(line);
}

// Shows the current frame, then moves on: with three frames the calls show 0, 1, 2, 0.
void showFrame(SyncProgressWindow *w) {
    if (w->frames.isEmpty()) return;
    w->currentFrame %= w->frames.size();
    w->framePicture->setPixmap(w->frames[w->currentFrame]);
    w->currentFrame = (w->currentFrame + 1) % w->frames.size();
}

}  // namespace

extern "C" {

SyncProgressWindow *SyncProgressCreate(int32_t *cancelFlag) {
    if (!ensureApplication()) return nullptr;
    auto *w = new (std::nothrow) SyncProgressWindow;
    if (!w) return nullptr;

    // Dialog 102, not owned by any HotSync window.
    auto *dlg = new ProgressDialog(cancelFlag);
    w->window = dlg;
    dlg->setObjectName(QStringLiteral("102"));
    dlg->setWindowTitle(QLatin1String(kProductName));
    dlg->setWindowIcon(artwork("product"));
    // Sizes are dialog units: with the fallback base of 6 by 13 this gives 188 * 6 / 4 = 282 by 87
    // * 13 / 8 = 141 pixels.
    dlg->setFixedSize(dluX(188), dluY(87));
    dlg->setModal(false);

    QLabel *product = makeLabel(dlg, "1011", 7, 7, 21, 20);
    product->setPixmap(artwork("product"));
    product->setAlignment(Qt::AlignCenter);

    w->statusText = makeLabel(dlg, "1003", 35, 7, 145, 20);
    w->statusText->setWordWrap(true);
    w->statusText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    w->itemText = makeLabel(dlg, "1010", 7, 31, 70, 20);
    w->itemText->setWordWrap(true);
    w->itemText->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    w->securePicture = makeLabel(dlg, "1009", 83, 31, 20, 20);
    w->securePicture->setPixmap(artwork("secure"));
    w->securePicture->setAlignment(Qt::AlignCenter);
    w->securePicture->setToolTip(QStringLiteral("Secure connection"));
    w->securePicture->hide();

    w->framePicture = makeLabel(dlg, "1008", 121, 28, 21, 20);
    w->framePicture->setPixmap(artwork("idle"));
    w->framePicture->setAlignment(Qt::AlignCenter);

    w->progressBar = new QProgressBar(dlg);
    w->progressBar->setObjectName(QStringLiteral("1001"));
    w->progressBar->setGeometry(dluX(7), dluY(54), dluX(173), dluY(8));
    w->progressBar->setRange(0, 100);
    w->progressBar->setValue(0);
    w->progressBar->setTextVisible(false);

    auto *cancel = new QPushButton(QStringLiteral("&Cancel"), dlg);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(dluX(63), dluY(66), dluX(60), dluY(14));
    cancel->setDefault(true);
    // reject is virtual, so the click runs ProgressDialog's version and raises the flag.
    QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);

    w->countText = makeLabel(dlg, "1005", 7, 71, 52, 9);

    w->frameTimer = new QTimer(dlg);
    w->frameTimer->setObjectName(QStringLiteral("frameTimer"));
    // With dlg as context the connection ends when the dialog is deleted, so the captured w is not
    // used after that.
    QObject::connect(w->frameTimer, &QTimer::timeout, dlg, [w]() { showFrame(w); });

    w->mirrorFlush = new QTimer(dlg);
    w->mirrorFlush->setSingleShot(true);
    QObject::connect(w->mirrorFlush, &QTimer::timeout, dlg, [w]() { mirrorProgress(w, true); });

    w->caption = QLatin1String(kProductName);
    dlg->show();
    return w;
}

void *SyncProgressWidget(SyncProgressWindow *window) {
    return window ? static_cast<QWidget *>(window->window) : nullptr;
}

void SyncProgressDestroy(SyncProgressWindow *window) {
    if (!usable(window)) return;
    // The dialog goes first, because its timers' callbacks hold the struct's address. This must
    // run on the window's thread, and the pointer is dead afterwards.
    delete window->window;  // owns every control and the timer
    delete window;
}

void SyncProgressSetStatus(SyncProgressWindow *window, const char *text) {
    if (!usable(window)) return;
    window->status = QString::fromUtf8(text ? text : "");
    window->statusText->setText(window->status);
    repaint(window);
    mirrorProgress(window, true);
}

void SyncProgressSetCaption(SyncProgressWindow *window, const char *text) {
    if (!usable(window)) return;
    window->caption = QString::fromUtf8(text ? text : "");
    window->window->setWindowTitle(window->caption);
    repaint(window);
    mirrorProgress(window, true);
}

static void setItem(SyncProgressWindow *window, const char *text) {
    window->item = QString::fromUtf8(text ? text : "");
    window->itemText->setText(window->item);
}

// Fills label and bar without writing to the mirror, so SyncWindowsOnItem can combine it with
// setItem. Two int32_t values need at most 26 characters plus the end mark, which fits the buffer.
static void setCount(SyncProgressWindow *window, int32_t current, int32_t total) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, CORVANE_COUNT_FORMAT, current, total);
    window->count = QString::fromLatin1(buffer);
    window->countText->setText(window->count);
    if (total > 0) {
        // The wide type keeps current * 100 from overflowing. 3 of 8 gives 37, 12 of 10 is held at
        // 100, and a total of zero or less leaves the bar where it was.
        long long percent = (long long)current * 100 / total;
        window->progressBar->setValue((int)(percent < 0 ? 0 : percent > 100 ? 100 : percent));
    }
}

void SyncProgressSetItem(SyncProgressWindow *window, const char *text) {
    if (!usable(window)) return;
    setItem(window, text);
    repaint(window);
    mirrorProgress(window, false);
}

void SyncProgressSetCount(SyncProgressWindow *window, int32_t current, int32_t total) {
    if (!usable(window)) return;
    setCount(window, current, total);
    repaint(window);
    // The first and last counts skip the thinning, so both ends of a run show at once in the
    // mirror.
    mirrorProgress(window, current <= 1 || current >= total);
}

void SyncProgressShowSecure(SyncProgressWindow *window, int32_t shown) {
    if (!usable(window)) return;
    window->securePicture->setVisible(shown != 0);
    repaint(window);
}

// Converts the images to pixmaps of its own, so the array is not needed after the call. Null or
// empty images are left out; if none remain, a running animation stops and the idle picture
// returns.
void SyncProgressStartAnimation(SyncProgressWindow *window, const AGArray *frames,
                                int32_t intervalMs) {
    if (!usable(window)) return;
    QVector<QPixmap> pixmaps;
    int32_t n = frames ? AGArrayCount(frames) : 0;
    for (int32_t i = 0; i < n; ++i) {
        auto *image = static_cast<const QImage *>(AGArrayElementAt(frames, i));
        if (image && !image->isNull()) pixmaps.append(QPixmap::fromImage(*image));
    }
    if (pixmaps.isEmpty()) {
        SyncProgressStopAnimation(window);
        return;
    }
    window->frames = pixmaps;
    window->currentFrame = 0;
    window->frameInterval = intervalMs > 0 ? intervalMs : 250;
    showFrame(window);
    window->frameTimer->start(realMs(window->frameInterval));
}

void SyncProgressStopAnimation(SyncProgressWindow *window) {
    if (!usable(window)) return;
    window->frameTimer->stop();
    window->frames.clear();
    window->currentFrame = 0;
    window->framePicture->setPixmap(artwork("idle"));
}

int32_t SyncWindowsOnTask(void *context, int32_t *errCode, const char *taskName,
                          AGBool bufferable) {
    auto *ctx = static_cast<SyncWindowsContext *>(context);
    if (ctx && taskName) SyncProgressSetStatus(ctx->progressWindow, taskName);
    return 1;  // STEP_CONTINUE
}

int32_t SyncWindowsOnItem(void *context, int32_t *errCode, int32_t currentItem,
                          int32_t totalItems, const char *itemName) {
    auto *ctx = static_cast<SyncWindowsContext *>(context);
    SyncProgressWindow *window = ctx ? ctx->progressWindow : nullptr;
    if (!usable(window)) return 1;
    // Both parts are set before the mirror is written, so one line carries item and count
    // together.
    setItem(window, itemName);
    setCount(window, currentItem, totalItems);
    repaint(window);
    mirrorProgress(window, currentItem <= 1 || currentItem >= totalItems);
    return 1;
}

}  // extern "C"

