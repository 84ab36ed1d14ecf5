// The device combo adapter, document error messages, the product picture.
#include "DocumentSupport.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

#include <cstring>

#include "linktool/LinkResources.h"
#include "linktool/LinkState.h"
#include "linktool/LinkStrings.h"
#include "linktool/MessageBox.h"

// Joins the document dialogs to Qt: a combo box behind a table of callbacks, message boxes for
// reader errors, and the wizard picture. The callbacks capture nothing and find the box through
// context, which points at the adapter itself, so the adapter must not be copied or moved while
// the table is in use, and the box must outlive it. ShowDocumentError chooses text and caption by
// error code, with fill inserting the file name.
DeviceComboAdapter::DeviceComboAdapter(QComboBox *box) : box_(box) {
    combo_.context = this;
    combo_.reset = [](void *c) { static_cast<DeviceComboAdapter *>(c)->box_->clear(); };
    combo_.show = [](void *c) { static_cast<DeviceComboAdapter *>(c)->box_->setVisible(true); };
    combo_.insertRow = [](void *c, int32_t row, const char *text) {
        static_cast<DeviceComboAdapter *>(c)->box_->insertItem(row, QString::fromUtf8(text));
    };
    combo_.setSelection = [](void *c, int32_t row) {
        static_cast<DeviceComboAdapter *>(c)->box_->setCurrentIndex(row);
    };
    // An empty box, or one with nothing selected, gives -1.
    combo_.getSelection = [](void *c) -> int32_t {
        return static_cast<DeviceComboAdapter *>(c)->box_->currentIndex();
    };
    combo_.loadString = [](void *, int32_t id) -> const char * { return LinkString(id); };
}

QWidget *DocumentOwner(QWidget *window) { return window ? window : mainDialogWindow.data(); }

namespace {

QString fill(int32_t id, const QByteArray &fileName) {
    return linkString(id).replace("%s", QString::fromLocal8Bit(fileName));
}

}  // namespace

void ShowDocumentError(const QByteArray &fileName, const DocumentError &error) {
    QString text;
    int32_t caption = 6101;
    switch (error.code) {
    case DOC_PATH_TOO_LONG:
        // An overlong name is cut to its first 80 bytes to keep the message box readable.
        text = fileName.isEmpty() ? linkString(6112) : fill(6102, fileName.left(80) + "...");
        break;
    case DOC_MISSING: text = fill(6103, fileName); break;
    case DOC_UNREADABLE:
        // Uses the errno saved in the error, since the global one may have changed since the load
        // failed.
        text = fill(6104, fileName).replace("%e", QString::fromLocal8Bit(strerror(error.sysErrno)));
        break;
    case DOC_NOT_A_FILE: text = fill(6105, fileName); break;
    case DOC_TOO_LARGE: text = fill(6106, fileName); break;
    case DOC_ZERO_BYTE: text = fill(6107, fileName); break;
    case DOC_DAMAGED:
    case DOC_NOT_XML:
        caption = 6108;
        text = fill(6109, fileName)
                   .replace("%e", QString::fromUtf8(error.detail))
                   .replace("%d", QString::number(error.line));
        break;
    case DOC_TOO_DEEP: caption = 6108; text = fill(6110, fileName); break;
    case DOC_AMPLIFICATION: caption = 6108; text = fill(6111, fileName); break;
    // Codes without a message, such as DOC_OK, show no box.
    default: return;
    }
    LinkMessageBox(mainDialogWindow.data(), text, linkString(caption), LinkButtons::Ok, LinkIcon::Warning);
}

QPixmap ProductPicture() {
    LinkInitResources();
    QPixmap art(":/linktool/wizard.png");
    if (!art.isNull()) return art;
    // Drawn when the artwork is missing.
    QPixmap picture(120, 260);
    QPainter p(&picture);
    QLinearGradient g(0, 0, 0, 260);
    g.setColorAt(0, QColor(0x1f, 0x4e, 0x79));
    g.setColorAt(1, QColor(0x5b, 0x9b, 0xd5));
    // A new QPixmap has undefined contents, so the gradient must cover the whole rectangle before
    // anything else is drawn.
    p.fillRect(picture.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0xf2, 0xf2, 0xf2));
    p.setPen(QPen(QColor(0x20, 0x20, 0x20), 2));
    p.drawRoundedRect(QRectF(32, 70, 56, 96), 8, 8);  // the handheld
    p.setBrush(QColor(0x9f, 0xc5, 0x8b));
    // Drawn after the body, as it lies inside it: 40 to 80 across, within 32 to 88.
    p.drawRect(QRectF(40, 80, 40, 48));               // its screen
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(16);
    p.setFont(f);
    p.drawText(QRectF(0, 190, 120, 30), Qt::AlignCenter, "Corvane");
    return picture;
}
