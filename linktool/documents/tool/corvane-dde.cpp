/*
** corvane-dde: opens a conversation with a program serving APPLICATION on
** TOPIC over the local IPC, sends COMMAND as an execute request and prints
** the acknowledgement. A browser's hand-over of a document to CorvaneLink,
** for scripts and tests:
**
**   corvane-dde MAL.Server XML /home/ann/Downloads/news.crv
**   corvane-dde MAL.Server Subscription "*$HOME/news.sub"   (ends CorvaneLink afterwards)
*/
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/CommandLine.h"
#include "ipc/LocalIpc.h"

namespace {

// Exit codes.
constexpr int kPositive = 0;    // positive acknowledgement
constexpr int kNegative = 1;    // negative acknowledgement
constexpr int kUsage = 2;       // bad command line
constexpr int kNoServer = 3;    // nobody serves the application, or it refused the topic
constexpr int kLost = 4;        // the server broke off or did not answer in time

const char *initiateProblem(int32_t error) {
    switch (error) {
    case IPC_NOBODY:
        return "nobody serves the application, or it refused the topic; start the program "
               "(CorvaneLink -dde waits hidden for conversations) or check the names";
    case IPC_UNSAFE_DIR:
        return "the runtime directory may be entered by other users; make it private "
               "(mode 0700) and owned by you";
    case IPC_BAD_NAME:
        return "the application name is empty, too long or holds a \"/\"";
    case IPC_LOST:
        return "the server did not answer the conversation in time; try again";
    default:
        return strerror(errno);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int32_t timeout = -1;
    bool verbose = false;
    std::string application, topic, command;

    CLI::App app("Opens a conversation with the program serving APPLICATION on TOPIC (give\n"
                 "\"\" for no topic), sends COMMAND as an execute request, prints the\n"
                 "acknowledgement and ends the conversation. CorvaneLink serves the\n"
                 "application \"MAL.Server\" with the topics \"XML\" (also for no topic) and\n"
                 "\"Subscription\"; its command is a document's file name, and a leading \"*\"\n"
                 "asks it to end once the document is handled.\n"
                 "\n"
                 "Output: \"positive 0x8000\" or \"negative 0x0000\" (the status word), and the\n"
                 "topic the conversation was accepted on with --verbose.",
                 "corvane-dde");
    corvane::cli::setUp(app);
    corvane::cli::setUsage(app, "corvane-dde [OPTIONS] APPLICATION TOPIC COMMAND");
    app.add_option("APPLICATION", application, "the application served, e.g. MAL.Server")->required();
    app.add_option("TOPIC", topic, "the topic (\"\" for none)")->required();
    app.add_option("COMMAND", command, "the execute request (quote one holding spaces)")->required();
    app.add_option("--timeout", timeout,
                   "longest wait for the acknowledgement in milliseconds (default: none, as the "
                   "program may show dialogs first)")
        ->check(CLI::Range(0, 86400000))
        ->type_name("MS");
    app.add_flag("--verbose", verbose, "also print the accepted topic");
    app.footer("Exit status: 0 positive acknowledgement, 1 negative acknowledgement,\n"
               "2 bad command line, 3 nobody serves APPLICATION or it refused TOPIC,\n"
               "4 the conversation broke off or timed out.");
    if (int code = corvane::cli::parse(app, argc, argv); code >= 0) return code;
    const char *positional[3] = {application.c_str(), topic.c_str(), command.c_str()};
    if (strlen(positional[1]) > IPC_NAME_MAX || strlen(positional[2]) > IPC_TEXT_MAX) {
        fprintf(stderr, "corvane-dde: the topic (at most %d bytes) or the command (at most %d bytes) "
                        "is too long\n", IPC_NAME_MAX, IPC_TEXT_MAX);
        return kUsage;
    }
    int32_t error = 0;
    int32_t initiateTimeout = timeout < 0 ? 10000 : timeout;
    IpcConversation *conversation = IpcInitiate(positional[0], positional[1], initiateTimeout, &error);
    if (!conversation) {
        fprintf(stderr, "corvane-dde: no conversation with \"%s\" on \"%s\": %s\n", positional[0],
                positional[1], initiateProblem(error));
        return error == IPC_LOST ? kLost : kNoServer;
    }
    if (verbose) printf("topic %s\n", IpcConversationTopic(conversation));
    int32_t status = IpcExecute(conversation, positional[2], timeout);
    if (status < 0) {
        fprintf(stderr, "corvane-dde: the execute request got no acknowledgement: %s\n",
                status == IPC_LOST ? "the server broke off or did not answer in time"
                                   : "the command is too long or holds a zero byte");
        IpcTerminate(conversation, 1000);
        return status == IPC_LOST ? kLost : kUsage;
    }
    bool positive = (status & IPC_ACK_POSITIVE) != 0;
    printf("%s 0x%04x\n", positive ? "positive" : "negative", status);
    fflush(stdout);
    IpcTerminate(conversation, 2000);
    return positive ? kPositive : kNegative;
}
