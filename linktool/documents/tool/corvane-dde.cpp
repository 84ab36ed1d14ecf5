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

#include "ipc/LocalIpc.h"

#ifndef CORVANE_VERSION
// Used when the build does not define a version itself.
#define CORVANE_VERSION "1.0"
#endif

namespace {

// Exit codes.
constexpr int kPositive = 0;    // positive acknowledgement
// usage() spells these numbers out for scripts, so a changed value has to be changed in its text
// too.
constexpr int kNegative = 1;    // negative acknowledgement
constexpr int kUsage = 2;       // bad command line
constexpr int kNoServer = 3;    // nobody serves the application, or it refused the topic
constexpr int kLost = 4;        // the server broke off or did not answer in time

void usage(FILE *out) {
    fprintf(out,
            "Usage: corvane-dde [OPTIONS] APPLICATION TOPIC COMMAND\n"
            "\n"
            "Opens a conversation with the program serving APPLICATION on TOPIC (give\n"
            "\"\" for no topic), sends COMMAND as an execute request, prints the\n"
            "acknowledgement and ends the conversation. CorvaneLink serves the\n"
            "application \"MAL.Server\" with the topics \"XML\" (also for no topic) and\n"
            "\"Subscription\"; its command is a document's file name, and a leading \"*\"\n"
            "asks it to end once the document is handled.\n"
            "\n"
            "Output: \"positive 0x8000\" or \"negative 0x0000\" (the status word), and the\n"
            "topic the conversation was accepted on with --verbose.\n"
            "\n"
            "Options:\n"
            "  --timeout MS   longest wait for the acknowledgement in milliseconds\n"
            "                 (default: none, as the program may show dialogs first)\n"
            "  --verbose      also print the accepted topic\n"
            "  --help         show this text\n"
            "  --version      show the version\n"
            "\n"
            "Exit status: 0 positive acknowledgement, 1 negative acknowledgement,\n"
            "2 bad command line, 3 nobody serves APPLICATION or it refused TOPIC,\n"
            "4 the conversation broke off or timed out.\n");
}

// Gives the reason for a failed IpcInitiate() as text that the caller must not free.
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
        // Any other code is taken as a system error and read from errno, so this has to run before
        // another call can change errno. main() calls it while building the message, right after
        // the failure.
        return strerror(errno);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // -1 means that no --timeout was given. IpcExecute() gets it unchanged and then waits without
    // a limit, while the initiate step replaces it with its own default.
    int32_t timeout = -1;
    bool verbose = false;
    // Points into argv and copies nothing. All three entries are set once the count check after
    // the loop has passed.
    const char *positional[3];
    int count = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options are recognised before the first positional argument only. After that a word with
        // a leading dash is taken as it is, so "MAL.Server XML -x" sends the command "-x".
        if (count == 0 && (a == "--help" || a == "-h")) {
            usage(stdout);
            return kPositive;
        }
        if (count == 0 && a == "--version") {
            printf("corvane-dde %s\n", CORVANE_VERSION);
            return kPositive;
        }
        if (count == 0 && a == "--verbose") {
            verbose = true;
            continue;
        }
        if (count == 0 && a == "--timeout") {
            if (i + 1 >= argc) {
                fprintf(stderr, "corvane-dde: --timeout needs a number of milliseconds\n");
                return kUsage;
            }
            char *end = nullptr;
            long ms = strtol(argv[++i], &end, 10);
            // Turns down an empty text, trailing characters as in "12x", and negative numbers. A
            // number too big for long comes back from strtol as its largest value and fails the
            // upper bound, which also keeps the cast to int32_t exact.
            if (!*argv[i] || *end || ms < 0 || ms > 86400000) {
                fprintf(stderr, "corvane-dde: --timeout takes milliseconds from 0 to 86400000\n");
                return kUsage;
            }
            timeout = static_cast<int32_t>(ms);
            continue;
        }
        if (count == 0 && a == "--") continue;
        // The size check lets an empty argument and a single "-" through as positional arguments.
        if (count == 0 && a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "corvane-dde: unknown option '%s'\nTry 'corvane-dde --help'.\n", a.c_str());
            return kUsage;
        }
        // Stops a fourth argument before it could be written past the end of the array.
        if (count == 3) {
            fprintf(stderr, "corvane-dde: too many arguments (quote a COMMAND holding spaces)\n"
                            "Try 'corvane-dde --help'.\n");
            return kUsage;
        }
        positional[count++] = argv[i];
    }
    if (count != 3) {
        fprintf(stderr, "corvane-dde: expected APPLICATION TOPIC COMMAND\nTry 'corvane-dde --help'.\n");
        return kUsage;
    }
    // Lengths count bytes, not characters. The application name is left to IpcInitiate(), which
    // reports a bad one as IPC_BAD_NAME.
    if (strlen(positional[1]) > IPC_NAME_MAX || strlen(positional[2]) > IPC_TEXT_MAX) {
        fprintf(stderr, "corvane-dde: the topic (at most %d bytes) or the command (at most %d bytes) "
                        "is too long\n", IPC_NAME_MAX, IPC_TEXT_MAX);
        return kUsage;
    }
    int32_t error = 0;
    // Opening the conversation involves no dialogs, so it is limited to 10 seconds by default. A
    // given --timeout applies to each step separately: with 5000 the two waits together can take
    // 10 seconds.
    int32_t initiateTimeout = timeout < 0 ? 10000 : timeout;
    IpcConversation *conversation = IpcInitiate(positional[0], positional[1], initiateTimeout, &error);
    if (!conversation) {
        fprintf(stderr, "corvane-dde: no conversation with \"%s\" on \"%s\": %s\n", positional[0],
                positional[1], initiateProblem(error));
        // A server that was reached but did not answer gives 4. The other failures, a bad name or
        // a system error among them, give 3.
        return error == IPC_LOST ? kLost : kNoServer;
    }
    if (verbose) printf("topic %s\n", IpcConversationTopic(conversation));
    // Negative values are errors; anything else is the status word of the acknowledgement. From
    // here on each way out ends the conversation with IpcTerminate().
    int32_t status = IpcExecute(conversation, positional[2], timeout);
    if (status < 0) {
        fprintf(stderr, "corvane-dde: the execute request got no acknowledgement: %s\n",
                status == IPC_LOST ? "the server broke off or did not answer in time"
                                   : "the command is too long or holds a zero byte");
        IpcTerminate(conversation, 1000);
        // Any error but a lost server lies in the command text, so it counts as a bad command
        // line.
        return status == IPC_LOST ? kLost : kUsage;
    }
    // This one bit decides the outcome. Other bits of the word are printed but do not change the
    // exit code.
    bool positive = (status & IPC_ACK_POSITIVE) != 0;
    printf("%s 0x%04x\n", positive ? "positive" : "negative", status);
    // Output into a pipe is buffered, and ending the conversation may take up to 2 seconds.
    // Flushing first hands the result to a waiting script at once.
    fflush(stdout);
    IpcTerminate(conversation, 2000);
    return positive ? kPositive : kNegative;
}
