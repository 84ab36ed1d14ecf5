/*
** Running a conduit's entry points in a child process.
**
** The host starts a child process for every use of a conduit: a fork of
** itself (named "hotsync-conduit"), or, when the host runs more than one
** thread, a re-execution ("hotsync __conduit-call FD"). The child loads the library, asks for its name, version and
** information, makes the one call asked for (OpenConduit inside a host
** session on the handheld, or ConfigureConduit), and reports everything
** over a socket pair: log entries the moment they are written, then the
** results. A conduit that crashes, hangs past the time-out or fails to load
** thus ends only the child: the host keeps running, keeps the log entries
** that arrived, and the handheld keeps every database that was not closed
** in its previous form (databases are written back only when closed).
*/
#ifndef CORVANE_HOTSYNC_CONDUITRUNNER_H
#define CORVANE_HOTSYNC_CONDUITRUNNER_H

#include <cstdint>
#include <functional>
#include <string>

#include "hotsync/Conduit.h"

namespace corvane::hotsync {

enum class ConduitCall : uint8_t { Info = 1, Sync = 2, Configure = 3 };

struct ConduitInfo {
    std::string name;
    uint32_t version = 0;
    int32_t hostInfoResult = -1;  // GetConduitInfo kind 0
    int32_t toolkitResult = -1;   // kind 1
    uint32_t toolkitVersion = 0;
    int32_t actionResult = -1;    // kind 2
    int32_t defaultAction = 0;
};

struct ConduitRequest {
    ConduitCall call = ConduitCall::Info;
    std::string library;
    std::string handheldDir;         // Sync
    HotSyncProperties properties{};  // Sync
    HotSyncConduitPreferences preferences{};  // Configure
    int timeoutSeconds = 0;          // 0: no limit
};

struct ConduitOutcome {
    bool haveInfo = false;
    ConduitInfo info;
    bool answered = false;   // the call returned
    int32_t result = 0;      // its result
    int32_t leftOpen = 0;    // Sync: databases the host had to close
    int32_t writeBack = 0;   // Sync: result of writing those back
    HotSyncConduitPreferences preferences{};  // Configure: as the conduit left it
    std::string failure;     // why there is no answer (load error, crash, time-out)
};

using LogFunction = std::function<void(const std::string &text, int32_t activity)>;
using ProgressFunction = std::function<void(const std::string &text)>;

ConduitOutcome runConduit(const ConduitRequest &request, const LogFunction &log,
                          const ProgressFunction &progress);

// SIGINT and SIGTERM from now on ask the running conduit to cancel (its
// child process sets the conduit's cancel flag); a second one stops the
// child at once. interruptSignal() tells which signal came (0: none).
void installInterruptHandlers();
int interruptSignal();

// The child side: argv[2] is the channel's descriptor. Returns the exit code.
int conduitChildMain(int argc, char **argv);

}  // namespace corvane::hotsync

#endif  // CORVANE_HOTSYNC_CONDUITRUNNER_H
