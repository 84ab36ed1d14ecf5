/*
** Routines shared by the dialogs, and the quit message: LinkPostQuit posts
** an event to a receiver on the interface thread; a PumpMessages running
** there sees it first (and consumes it or passes it on), otherwise it ends
** every event loop of the thread, as the system's quit message does.
*/
#include "linktool/DialogRoutines.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QThread>

#include <algorithm>

#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"
#include "mal/AGClientProcessor.h"

namespace {

constexpr QEvent::Type kQuitEvent = QEvent::Type(QEvent::User + 100);

// Pump state of the interface thread.
int pumpDepth = 0;
bool quitSeen = false;
int quitCode = 0;

class QuitReceiver : public QObject {
public:
    bool event(QEvent *e) override {
        if (e->type() != kQuitEvent) return QObject::event(e);
        if (pumpDepth > 0)
            quitSeen = true;
        else
            QCoreApplication::exit(quitCode);
        return true;
    }
};

QuitReceiver *receiver() {
    static QuitReceiver *r = [] {
        auto *q = new QuitReceiver;
        if (QCoreApplication::instance()) q->moveToThread(QCoreApplication::instance()->thread());
        return q;
    }();
    return r;
}

bool onInterfaceThread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

void AddTooltips(QWidget *dialog, const QList<QPair<QString, int32_t>> &pairs) {
    if (!dialog) return;
    dialog->setAttribute(Qt::WA_AlwaysShowToolTips, true);
    for (const auto &pair : pairs) {
        QWidget *control = dialog->findChild<QWidget *>(pair.first);
        if (control) control->setToolTip(linkString(pair.second));
    }
}

void EnableOkWhenFilled(QPushButton *okButton, const QList<QLineEdit *> &fields) {
    if (!okButton) return;
    auto update = [okButton, fields] {
        bool filled = std::all_of(fields.begin(), fields.end(),
                                  [](QLineEdit *f) { return f && !f->text().isEmpty(); });
        okButton->setEnabled(filled);
    };
    for (QLineEdit *f : fields)
        if (f) QObject::connect(f, &QLineEdit::textChanged, okButton, update);
    update();
}

void SizeComboDropDown(QComboBox *combo) {
    if (!combo) return;
    combo->setMaxVisibleItems(std::max(4, combo->count() + 2));
}

int32_t CheckPasswordLength(QWidget *dialog, const QString &text) {
    if (text.size() <= kMaxPasswordLength) return 0;
    LinkMessageBox(dialog, linkString(1083), linkString(1082), LinkButtons::Ok, LinkIcon::Warning);
    return 1;
}

void ShowDuplicateServerMessage(QWidget *window) {
    LinkMessageBox(window, linkString(51), linkString(15), LinkButtons::Ok, LinkIcon::Warning);
}

void LinkPostQuit(int code) {
    quitCode = code;
    QCoreApplication::postEvent(receiver(), new QEvent(kQuitEvent));
}

void LinkDropPendingQuit() {
    if (!onInterfaceThread()) return;
    QCoreApplication::removePostedEvents(receiver(), kQuitEvent);
    if (pumpDepth == 0) quitSeen = false;
}

int32_t PumpMessages(bool keepQuit) {
    if (!onInterfaceThread()) {
        // A worker's own events only; the quit message is the interface's.
        QCoreApplication::processEvents();
        return 0;
    }
    receiver();
    bool outerSeen = quitSeen;
    quitSeen = false;
    ++pumpDepth;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    --pumpDepth;
    bool seen = quitSeen;
    quitSeen = outerSeen;
    if (!seen) return 0;
    if (!keepQuit) LinkPostQuit(quitCode);
    return 1;
}

int32_t RunClientProcessor(AGClientProcessor *processor) {
    int32_t result;
    do {
        result = AGClientProcessorProcess(processor);
        if (PumpMessages(true)) return -1;
        // The steps are non-blocking; a short pause keeps a wait for the
        // network from spinning a core.
        if (result == 1) QThread::usleep(200);
    } while (result == 1);
    return result;
}
