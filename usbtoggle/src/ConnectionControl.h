/*
** The HotSync host's connection and control calls as UsbToggle uses them:
** an interface, so the switching rules can be driven against a host in any
** state, and HostConnectionControl, which makes the real calls of
** corvane_hotsync_control.
*/
#ifndef USBTOGGLE_CONNECTIONCONTROL_H
#define USBTOGGLE_CONNECTIONCONTROL_H

#include <cstdint>

namespace usbtoggle {

class ConnectionControl {
public:
    virtual ~ConnectionControl() = default;
    // Connection manager 81: the port the host uses; *length in/out.
    virtual int32_t getPort(char *buffer, int32_t *length) = 0;
    // Connection manager 80: makes the host use the port.
    virtual int32_t setPort(const char *port) = 0;
    // Control 107: whether a host runs.
    virtual int32_t isRunning(int32_t *running) = 0;
    // Control 101: whether it accepts control calls.
    virtual int32_t checkReady() = 0;
    // Control 100: its state (1 while synchronising).
    virtual int32_t getState(int32_t *state) = 0;
    // Control 106: 0 releases the port, 1 listens on the stored port again.
    virtual int32_t setListening(int32_t listen) = 0;
};

class HostConnectionControl final : public ConnectionControl {
public:
    int32_t getPort(char *buffer, int32_t *length) override;
    int32_t setPort(const char *port) override;
    int32_t isRunning(int32_t *running) override;
    int32_t checkReady() override;
    int32_t getState(int32_t *state) override;
    int32_t setListening(int32_t listen) override;
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_CONNECTIONCONTROL_H
