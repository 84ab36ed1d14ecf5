// Test program: reads a server list and a location file, composes the
// HELLO request of the first server through the HTTP proxy with
// credentials against a listener that never answers, then says "ready"
// and waits for its standard input to close. Its dumpable flag and dump
// filter are left as they are, so a core of it shows where the secrets lie.
#include "desktop/AGConfigFiles.h"
#include "mal/AGClientProcessor.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGServerConfig.h"
#include "mal/AGUserConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: secret_holder SERVERS.DAT LOCATION.DAT\n");
        return 2;
    }
    // The stand-in proxy: takes the request and never answers. It stands
    // for another process, so what it received is wiped from its stack.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("listener");
        return 1;
    }
    std::thread([listener] {
        int peer = accept(listener, nullptr, nullptr);
        char sink[4096];
        while (peer >= 0 && read(peer, sink, sizeof sink) > 0)
            explicit_bzero(sink, sizeof sink);
    }).detach();

    AGUserConfig *user = AGReadUserConfigFromDisk(argv[1]);
    AGLocationConfig *location = AGReadLocationConfigFromDisk(argv[2]);
    AGServerConfig *server = user != nullptr ? AGUserConfigGetServerByIndex(user, 0) : nullptr;
    if (server == nullptr || location == nullptr || server->password == nullptr ||
        location->proxyPassword == nullptr) {
        std::fprintf(stderr, "the server list or the location file did not read with passwords\n");
        return 1;
    }
    location->httpProxyPort = ntohs(address.sin_port);
    AGNet net{};
    AGNetInit(&net);
    AGClientCallbacks callbacks{};
    AGClientProcessor *client = AGClientProcessorNew(server, nullptr, location, &callbacks, TRUE, &net);
    if (client == nullptr)
        return 1;
    AGClientProcessorSync(client);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client->state != AG_CLIENT_STATE_REPLY_HEADER && std::chrono::steady_clock::now() < deadline) {
        if (AGClientProcessorProcess(client) == STEP_ERROR) {
            std::fprintf(stderr, "the exchange failed: %d\n", client->errorCode);
            return 1;
        }
    }
    if (client->state != AG_CLIENT_STATE_REPLY_HEADER) {
        std::fprintf(stderr, "the request was not sent in time\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    AGClientProcessorFree(client);
    AGLocationConfigFree(location);
    AGUserConfigFree(user);
    return 0;
}
