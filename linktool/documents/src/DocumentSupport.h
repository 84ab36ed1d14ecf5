/*
** Pieces the document handlers share: the device combo box adapter for the
** desktop layer's device list, the messages for documents that cannot be
** used, and the dialog frame of the automatic configuration dialogs.
*/
#ifndef CORVANE_DOCUMENTS_SUPPORT_H
#define CORVANE_DOCUMENTS_SUPPORT_H

#include <QByteArray>
#include <QComboBox>
#include <QString>
#include <QWidget>

#include "desktop/AGDeviceList.h"
#include "docreader/DocumentReader.h"

// An AGDeviceCombo over a QComboBox (row i of the box is entry i).
class DeviceComboAdapter {
public:
    explicit DeviceComboAdapter(QComboBox *box);
    AGDeviceCombo *combo() { return &combo_; }
private:
    QComboBox *box_;
    AGDeviceCombo combo_;
};

// The message for a document that cannot be loaded or read (owned by
// mainDialogWindow, as every document message is).
void ShowDocumentError(const QByteArray &fileName, const DocumentError &error);

// The owner of the document messages and dialogs: the given window, else
// the main dialog while it is open.
QWidget *DocumentOwner(QWidget *window);

// The picture on the left of the wizard pages (picture 133).
QPixmap ProductPicture();

#endif /* CORVANE_DOCUMENTS_SUPPORT_H */
