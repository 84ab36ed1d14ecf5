/*
** HostConnectionControl: the control calls of the HotSync host.
*/
#include "ConnectionControl.h"

#include "hotsync/HotSyncControl.h"

namespace usbtoggle {

// Each method passes its arguments straight to the matching HotSync function and returns that
// function's code unchanged, keeping no state of its own; PortSwitcher reads 0 as success and
// gives up a switch on a failed query.
int32_t HostConnectionControl::getPort(char *buffer, int32_t *length) { return HotSyncGetPort(0, buffer, length); }
int32_t HostConnectionControl::setPort(const char *port) { return HotSyncSetPort(0, port); }
int32_t HostConnectionControl::isRunning(int32_t *running) { return HotSyncIsRunning(0, running); }
int32_t HostConnectionControl::checkReady() { return HotSyncCheckReady(); }
int32_t HostConnectionControl::getState(int32_t *state) { return HotSyncGetState(state); }
int32_t HostConnectionControl::setListening(int32_t listen) { return HotSyncSetListening(0, listen); }

}  // namespace usbtoggle
