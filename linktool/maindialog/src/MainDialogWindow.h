/*
** The main dialog (dialog 103) as a class, for RunMainDialog and for the
** window tests, which drive it without a modal loop of their own.
*/
#ifndef CORVANE_LINKTOOL_MAINDIALOGWINDOW_H
#define CORVANE_LINKTOOL_MAINDIALOGWINDOW_H

#include <QByteArray>
#include <QDialog>
#include <QList>

#include <cstdint>

#include "desktop/AGDeviceList.h"
#include "mal/AGArray.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class MainDialog : public QDialog {
    Q_OBJECT
public:
    explicit MainDialog(QWidget *owner);
    ~MainDialog() override;

    // One row of the server list: the host name and port that identify it.
    struct ServerRow {
        QByteArray hostname;
        int16_t port;
    };
    const QList<ServerRow> &serverRows() const { return rows; }
    bool deviceIsReal() const { return realDevice; }

    void refreshServerList();
    void updateMainButtons();

    // The commands, as the buttons run them.
    void addServer();
    void editServer();
    void deleteServer();
    void resetServers();
    void testServer();
    void configureProxy();
    void closeAndSave();

protected:
    bool event(QEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    void reselectDevice();
    void deviceChanged();
    void serverChanged(int row);
    bool selectedServer(ServerRow *row) const;
    QByteArray desktopPath() const;

    QComboBox *deviceCombo;
    QComboBox *serverCombo;
    QLineEdit *devicePlaceholder;
    QLineEdit *serverPlaceholder;
    QPushButton *addButton;
    QPushButton *editButton;
    QPushButton *deleteButton;
    QPushButton *testButton;
    QPushButton *proxyButton;
    QPushButton *closeButton;
    QRadioButton *frequency[3];

    QList<ServerRow> rows;
    AGArray *deviceList = nullptr;
    AGDeviceCombo comboAdapter;
    bool realDevice = false;
    bool rebuilding = false;
};

#endif /* CORVANE_LINKTOOL_MAINDIALOGWINDOW_H */
