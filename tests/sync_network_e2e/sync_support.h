/*
** The fixture of the network end-to-end tests of a HotSync, on the shared
** test support (tests/support): their HotSync user, the reference MAL
** server on a free port of 29000-29899, proxy daemons and other peers on
** ports of 30000-30799 and closed ports of 30900-30999 (claimed with lock
** files: tests run in parallel), and servers added with corvane-addserver.
*/
#ifndef CORVANE_TESTS_SYNC_NETWORK_E2E_SUPPORT_H
#define CORVANE_TESTS_SYNC_NETWORK_E2E_SUPPORT_H

#include "desktop_fixture.h"

namespace syncnet {

using namespace corvane_test;

const char *const kUser = "Net User";
const char *const kServerPorts = "29000-29899";
constexpr int kPeerPortLow = 30000, kPeerPortHigh = 30799;
constexpr int kClosedPortLow = 30900, kClosedPortHigh = 30999;

/* A private desktop: corvane-setup, one HotSync user with a handheld, the
** conduit registered with hotsync. */
class SyncFixture : public DesktopFixture {
protected:
    SyncFixture()
        : DesktopFixture({"corvane-syncnet", "SYNCNET_KEEP", kUser, kServerPorts, kPeerPortLow, kPeerPortHigh,
                          kClosedPortLow, kClosedPortHigh}) {}

    // Adds a server with corvane-addserver; extra options as the tool takes them.
    void addServer(const std::string &host, int port, const std::string &name,
                   const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{ADDSERVER_PROGRAM, "--user", kUser, "--host", host,
                                      "--port", std::to_string(port), "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.output;
    }

    // tinyproxy, optionally asking for Basic credentials "proxyuser"/"proxypass".
    int startTinyproxy(Peer &peer, bool basicAuth) {
        return DesktopFixture::startTinyproxy(peer, basicAuth ? "proxyuser proxypass" : "");
    }
};

}  // namespace syncnet

#endif  // CORVANE_TESTS_SYNC_NETWORK_E2E_SUPPORT_H
