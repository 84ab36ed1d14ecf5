/*
** Control calls of the HotSync host, for programs that manage its
** connection port (UsbToggle): the port the host listens on, whether a host
** is running, its state, and suspending and resuming its listening around
** a port change.
**
** The port is kept in the registry store (HKEY_CURRENT_USER
** "Software\\U.S. Robotics\\Pilot Desktop\\HotSync", value "Port"), so
** reading and setting it works whether a host runs or not. The other calls
** are answered by a running `hotsync listen` over its control socket in
** $CORVANE_RUNTIME_DIR. A port is a device path ("/dev/ttyUSB0") or a bare
** device name below /dev ("ttyUSB0"), at most 15 bytes.
**
** The calls stand for the connection manager's ordinals 81 (get port) and
** 80 (set port) and the HotSync control ordinals 107 (running), 101
** (ready), 100 (state) and 106 (listening off and on). Every call returns
** HOTSYNC_CONTROL_OK (0) or an error code.
*/
#ifndef CORVANE_HOTSYNC_HOTSYNCCONTROL_H
#define CORVANE_HOTSYNC_HOTSYNCCONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOTSYNC_CONTROL_OK 0
#define HOTSYNC_CONTROL_ERR_NOT_RUNNING 1  /* no `hotsync listen` answers */
#define HOTSYNC_CONTROL_ERR_BAD_ARGUMENT 2 /* NULL, bad port name, bad value */
#define HOTSYNC_CONTROL_ERR_TOO_SMALL 3    /* the buffer cannot hold the port name */
#define HOTSYNC_CONTROL_ERR_FAILED 4       /* the store or the host refused */

/* States reported by HotSyncGetState. */
#define HOTSYNC_STATE_LISTENING 0  /* holding the port, waiting for a handheld */
#define HOTSYNC_STATE_SYNCING 1    /* a synchronisation is running */
#define HOTSYNC_STATE_SUSPENDED 2  /* listening switched off */
#define HOTSYNC_STATE_NO_PORT 3    /* the port cannot be opened; retrying */

/* Buffer size that holds every port name. */
#define HOTSYNC_PORT_NAME_SIZE 16
/* The port used when none was ever set. */
#define HOTSYNC_DEFAULT_PORT "/dev/ttyS0"

/* Copies the port name, NUL-terminated, into buffer. *length is the buffer
** size on entry and the name's length (without the NUL) on return; when the
** buffer is too small: HOTSYNC_CONTROL_ERR_TOO_SMALL and *length the size
** needed. reserved is 0. */
int32_t HotSyncGetPort(int32_t reserved, char *buffer, int32_t *length);
/* Stores the port; a running host that is listening moves to it at once,
** a suspended one when it resumes. */
int32_t HotSyncSetPort(int32_t reserved, const char *port);

/* *running: 1 when a host answers, 0 when none does (result 0 in both
** cases). */
int32_t HotSyncIsRunning(int32_t reserved, int32_t *running);
/* HOTSYNC_CONTROL_OK when a running host accepts control calls now. */
int32_t HotSyncCheckReady(void);
/* *state: one of HOTSYNC_STATE_. */
int32_t HotSyncGetState(int32_t *state);
/* listen 0 releases the port and stops listening; 1 reads the stored port
** again and listens on it. */
int32_t HotSyncSetListening(int32_t reserved, int32_t listen);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_HOTSYNC_HOTSYNCCONTROL_H */
