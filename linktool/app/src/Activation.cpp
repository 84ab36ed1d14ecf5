/*
** Raising the window of the running instance. Desktops allow a window to
** take the focus only on behalf of a user action: the second start carries
** the desktop's token for its launch, and the raise here presents it.
*/
#include "Activation.h"

#include <QGuiApplication>

#ifdef CORVANE_HAVE_XCB
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#endif

namespace {

#ifdef CORVANE_HAVE_XCB
xcb_atom_t atomOf(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The stamp of a startup id "...._TIME<number>", 0 when it has none.
uint32_t startupTime(const QByteArray &id) {
    qsizetype at = id.lastIndexOf("_TIME");
    if (at < 0) return 0;
    bool ok = false;
    uint32_t time = id.mid(at + 5).toUInt(&ok);
    return ok ? time : 0;
}

void sendClientMessage(xcb_connection_t *connection, xcb_window_t root, xcb_window_t window,
                       xcb_atom_t type, const uint32_t data[5], uint8_t format = 32) {
    xcb_client_message_event_t event;
    memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = format;
    event.window = window;
    event.type = type;
    memcpy(event.data.data32, data, sizeof event.data.data32);
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
}

// Ends the launch feedback of the second start ("remove: ID=...") and asks
// for the activation with the stamp of the user's launch.
void activateOnX11(QWidget *window, const QByteArray &token) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t *connection = x11->connection();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

    QByteArray id = token;
    id.replace('\\', "\\\\").replace('"', "\\\"");
    QByteArray message = "remove: ID=\"" + id + "\"";
    message.append('\0');
    xcb_atom_t begin = atomOf(connection, "_NET_STARTUP_INFO_BEGIN");
    xcb_atom_t more = atomOf(connection, "_NET_STARTUP_INFO");
    for (qsizetype at = 0; at < message.size(); at += 20) {
        uint32_t data[5] = {0, 0, 0, 0, 0};
        memcpy(data, message.constData() + at, size_t(std::min<qsizetype>(20, message.size() - at)));
        sendClientMessage(connection, root, root, at == 0 ? begin : more, data, 8);
    }

    uint32_t data[5] = {1, startupTime(token), 0, 0, 0};
    sendClientMessage(connection, root, xcb_window_t(window->winId()), atomOf(connection, "_NET_ACTIVE_WINDOW"),
                      data);
    xcb_flush(connection);
}
#endif

}  // namespace

void RaiseWindowWithToken(QWidget *window, const QByteArray &token) {
    if (!window) return;
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    QString platform = QGuiApplication::platformName();
    if (platform.startsWith("wayland") && !token.isEmpty()) {
        // Qt's Wayland activation presents this token on the next request.
        qputenv("XDG_ACTIVATION_TOKEN", token);
    }
#ifdef CORVANE_HAVE_XCB
    if (platform == "xcb" && !token.isEmpty()) activateOnX11(window, token);
#endif
    window->activateWindow();
}
