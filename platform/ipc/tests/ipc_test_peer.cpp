/*
** The far end of the cross-process IPC tests. It reports every callback as
** one line on stdout, so a test can read what the other process saw.
**
**   ipc_test_peer serve NAME
**       Serves application NAME with the topics "Subscription" and "XML"
**       (no topic means "XML"). An execute answers the status word it asks
**       for ("status=0x....") or, for a file name, positive when it ends in
**       ".sub", ".subs" or ".crv" and negative otherwise; a leading "*"
**       ends the server after the acknowledgement.
**   ipc_test_peer instance NAME COMMANDLINE
**       Becomes the first instance of NAME and prints "first", or hands
**       COMMANDLINE over and prints "handed". A first instance prints each
**       command line handed to it and ends on "quit".
*/
#include "ipc/LocalIpc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool quit = false;
std::string served;

void say(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

int32_t onInitiate(void *, const char *application, char *topic, void **conversation) {
    say(std::string("initiate ") + application + "|" + topic);
    if (served != application)
        return 0;
    if (!*topic)
        strcpy(topic, "XML");
    else if (strcmp(topic, "Subscription") != 0 && strcmp(topic, "XML") != 0)
        return 0;
    return 1;
}

bool endsWith(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

uint16_t onExecute(void *, void *, const char *topic, const char *command) {
    say(std::string("execute ") + topic + "|" + command);
    std::string text = command;
    if (!text.empty() && text[0] == '*') {
        quit = true;
        text.erase(0, 1);
    }
    if (text.rfind("status=", 0) == 0)
        return static_cast<uint16_t>(strtoul(text.c_str() + 7, nullptr, 0));
    return endsWith(text, ".sub") || endsWith(text, ".subs") || endsWith(text, ".crv")
               ? IPC_ACK_POSITIVE
               : 0;
}

void onTerminate(void *, void *, const char *topic) { say(std::string("terminate ") + topic); }

void onHandover(void *, const char *commandLine) {
    say(std::string("handover ") + commandLine);
    if (strcmp(commandLine, "quit") == 0)
        quit = true;
}

int serve(IpcServer *server) {
    while (!quit) {
        if (IpcServerProcess(server, -1) < 0) {
            say("process failed");
            return 3;
        }
    }
    IpcServerFree(server);
    say("ended");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    IpcServerCallbacks callbacks = {nullptr, onInitiate, onExecute, onTerminate, onHandover};
    if (argc == 3 && strcmp(argv[1], "serve") == 0) {
        served = argv[2];
        int32_t error = 0;
        IpcServer *server = IpcServerNew(argv[2], &callbacks, &error);
        if (!server) {
            say("error " + std::to_string(error));
            return 2;
        }
        say("ready");
        return serve(server);
    }
    if (argc == 4 && strcmp(argv[1], "instance") == 0) {
        IpcServer *server = nullptr;
        int32_t r = IpcClaimOrHandOver(argv[2], argv[3], &callbacks, 5000, &server);
        if (r == IPC_HANDED_OVER) {
            say("handed");
            return 0;
        }
        if (r != IPC_FIRST_INSTANCE) {
            say("error " + std::to_string(r));
            return 2;
        }
        say("first");
        return serve(server);
    }
    fprintf(stderr, "usage: ipc_test_peer serve NAME | instance NAME COMMANDLINE\n");
    return 64;
}
