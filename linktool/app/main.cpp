/*
** CorvaneLink, the desktop configuration program of Corvane.
**
** Started without arguments (or with "-activesync ...") it opens its main
** dialog; with exactly "-dde" it waits hidden for documents from a browser
** ("MAL.Server" conversations); with anything else it handles that text as
** a document path and ends. One instance runs per desktop user: a second
** start hands its command line to the running one, which raises its
** window, and ends.
*/
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>

#include "CommandLine.h"
#include "LinkHub.h"
#include "desktop/AGSyncCommon.h"
#include "documents/Documents.h"
#include "ipc/LocalIpc.h"
#include "linktool/DialogRoutines.h"
#include "linktool/LinkState.h"
#include "linktool/LinkResources.h"
#include "mal/AGSyncProcessor.h"
#include "proxyscript/ProxyAutoConfig.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "1.0"
#endif

namespace {

// How long a second start waits for the running instance to take its
// command line (an instance that is just starting or ending included).
constexpr int32_t kHandOverTimeoutMs = 5000;

void printHelp() {
    std::printf(
        "Usage: CorvaneLink [DOCUMENT | -dde | -activesync TEXT]\n"
        "\n"
        "The Corvane configuration program: the servers of each HotSync user, the\n"
        "sync frequency, the proxy settings and the connection test.\n"
        "\n"
        "  (no argument)      open the main dialog\n"
        "  -activesync TEXT   open the main dialog (TEXT is not used)\n"
        "  -dde               wait hidden for documents a web browser hands over\n"
        "                     (\"MAL.Server\" conversations)\n"
        "  DOCUMENT           handle a server configuration (.crv) or subscription\n"
        "                     (.sub, .subs) document, then end\n"
        "  --help             show this text\n"
        "  --version          show the version\n"
        "\n"
        "When CorvaneLink is already running, a new start hands its command line\n"
        "to the running instance, which comes to the front, and ends.\n"
        "\n"
        "CORVANE_LINK_TRACE=FILE in the environment appends a line to FILE for\n"
        "each thing the program does (main dialog, document, hand-over).\n"
        "\n"
        "Exit status: 0 when the program ended normally, 1 when the running\n"
        "instance could not be reached, 2 when the program could not start.\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        printHelp();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("CorvaneLink %s\n", CORVANE_VERSION);
        return 0;
    }
    QByteArray commandLine = AbsoluteDocumentPath(RawCommandLine(argc, argv));

    // One instance per desktop user: claim the name or hand the command
    // line (with the desktop's activation token) to the running instance.
    IpcServerCallbacks callbacks = LinkHub::instanceCallbacks();
    IpcServer *instance = nullptr;
    QByteArray handOver = EncodeHandOver(ActivationTokenFromEnvironment(), commandLine);
    if (handOver.size() > IPC_TEXT_MAX) handOver = EncodeHandOver(QByteArray(), commandLine);
    if (handOver.size() > IPC_TEXT_MAX) {
        std::fprintf(stderr,
                     "CorvaneLink: the command line is longer than %d bytes; pass one document path "
                     "of usual length.\n",
                     IPC_TEXT_MAX - 1);
        return 2;
    }
    int32_t claim = IpcClaimOrHandOver(LINK_INSTANCE_NAME, handOver.constData(), &callbacks,
                                       kHandOverTimeoutMs, &instance);
    if (claim == IPC_HANDED_OVER) return 0;
    if (claim == IPC_NOBODY || claim == IPC_LOST) {
        std::fprintf(stderr,
                     "CorvaneLink: another CorvaneLink is running but did not take the command "
                     "line (%s); close it or wait a moment and start again.\n",
                     claim == IPC_NOBODY ? "it is not answering" : "it did not reply in time");
        return 1;
    }
    if (claim != IPC_FIRST_INSTANCE) {
        // Without a usable runtime directory this start runs on its own.
        std::fprintf(stderr,
                     "CorvaneLink: cannot check for a running instance (error %d); carrying on "
                     "alone. Check the permissions of the runtime directory ($XDG_RUNTIME_DIR).\n",
                     claim);
        instance = nullptr;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("CorvaneLink");
    QApplication::setApplicationVersion(CORVANE_VERSION);
    QApplication::setDesktopFileName("corvanelink");
    QApplication::setQuitOnLastWindowClosed(false);
    LinkInitResources();
    QApplication::setWindowIcon(LinkProgramIcon());

    // The proxy auto-configuration evaluator and its "Home", as the conduit
    // installs them.
    AGSyncSetProxyAutoConfigFunc(EvaluateProxyAutoConfig);
    ProxyScriptSetHomeProvider(AGSyncCommonGetHome);

    int code;
    {
        LinkHub hub;
        hub.serveInstance(instance);
        hub.closeOnSignals();
        // Without the "MAL.Server" endpoint browsers cannot hand documents
        // over; the DDE server start has nothing else to do.
        if (!StartDocumentServers(&hub) && ClassifyCommandLine(commandLine) == LinkCommand::DdeServer) return 2;
        hub.postFirstEvent(commandLine);
        code = app.exec();
        // A start that handed over just before the end is still served:
        // its document (or dialog) is handled, then the program ends.
        if (hub.stopServing() > 0 && !closingFlag) app.exec();
        StopDocumentServers();
    }
    return code;
}
