/*
** What the control client and `hotsync listen` share: the runtime
** directory and the control socket in it, the lock a running
** synchronisation holds, the stored port, and the request texts.
**
** Requests are one line each, answered by one line: "OK" or "OK <value>",
** else "ERR <reason>". The socket lives in a directory only the user can
** enter, and the listener also checks the peer's user id.
*/
#ifndef CORVANE_HOTSYNC_CONTROLCHANNEL_H
#define CORVANE_HOTSYNC_CONTROLCHANNEL_H

#include <string>

namespace corvane::hotsync {

constexpr const char *kControlSocketName = "hotsync.sock";
constexpr const char *kSyncLockName = "hotsync-sync.lock";

constexpr const char *kRequestPing = "PING";
constexpr const char *kRequestReady = "READY";
constexpr const char *kRequestState = "STATE";
constexpr const char *kRequestListenOff = "LISTEN 0";
constexpr const char *kRequestListenOn = "LISTEN 1";
constexpr const char *kRequestPortChanged = "PORT-CHANGED";

// $CORVANE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/corvane, else /tmp/corvane-UID.
std::string runtimeDirectory();
// Creates the runtime directory (mode 0700) when missing and checks that it
// is a directory of this user that nobody else can enter.
bool ensureRuntimeDirectory(std::string &dir, std::string &error);
// Checks the same of an existing directory; false (quietly) when missing.
bool runtimeDirectoryUsable(std::string &dir);

// Sends one request to the running listener; false when none answers.
bool controlRequest(const std::string &request, std::string &reply);

// The stored port: registry value, else the host's config file; the
// default when none was set.
std::string storedPort();
bool storePort(const std::string &port, std::string &error);
// 1..15 bytes, printable, no "..", a '/' only as an absolute path.
bool validPortName(const std::string &port);
// The device path of a port name ("ttyS0" -> "/dev/ttyS0").
std::string portDevicePath(const std::string &port);

// Whether some process holds the synchronisation lock right now.
bool synchronisationRunning();

}  // namespace corvane::hotsync

#endif  // CORVANE_HOTSYNC_CONTROLCHANNEL_H
