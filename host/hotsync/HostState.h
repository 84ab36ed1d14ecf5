/*
** What `hotsync` keeps between runs and where: the registered conduits and
** the action each HotSync user chose for each conduit (in
** $CORVANE_CONFIG_DIR/hotsync/), the handheld directory of each user (in
** $CORVANE_HANDHELD_DIR), and the HotSync log of each user (in the user's
** directory of the Palm desktop).
**
** Both files are small tab-separated texts, replaced crash-safely under an
** exclusive lock, so two hotsync processes never lose each other's change.
*/
#ifndef CORVANE_HOTSYNC_HOSTSTATE_H
#define CORVANE_HOTSYNC_HOSTSTATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::hotsync {

// Process exit codes of hotsync.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::string configDirectory();    // $CORVANE_CONFIG_DIR or XDG default
std::string hostConfigDirectory();  // .../hotsync
std::string handheldRoot();       // $CORVANE_HANDHELD_DIR or XDG default
// The handheld directory of a HotSync user (the name made safe as a file
// name, as database names are).
std::string handheldDirectoryFor(const std::string &user);

struct ConduitRegistration {
    std::string name;
    std::string path;
    uint32_t version = 0;
    int32_t defaultAction = 0;
};

struct ActionChoice {
    std::string user;
    std::string conduit;
    int32_t permanent = 0;
    std::optional<int32_t> once;  // the next synchronisation only
};

struct HostState {
    std::vector<ConduitRegistration> conduits;
    std::vector<ActionChoice> actions;
    bool missing = false;  // no state file yet: nothing was ever registered

    const ConduitRegistration *conduit(const std::string &name) const;
    ActionChoice *choice(const std::string &user, const std::string &conduit);
    // The action the next synchronisation of user runs conduit with.
    int32_t effectiveAction(const std::string &user, const ConduitRegistration &conduit) const;
};

// Holds the state lock while it lives; load, change, save.
class StateTransaction {
public:
    StateTransaction() = default;
    ~StateTransaction();
    bool begin(std::string &error);
    HostState state;
    bool commit(std::string &error);

private:
    int lockFd_ = -1;
};

// Reads the state without the lock (for listing).
bool loadState(HostState &state, std::string &error);

// Appends lines to the user's HotSync log file; the path used.
std::string hotsyncLogPath(const std::string &userDirectory);
bool appendLog(const std::string &path, const std::string &lines, std::string &error);

std::string actionName(int32_t action);
std::string localTime(bool withDate);

}  // namespace corvane::hotsync

#endif  // CORVANE_HOTSYNC_HOSTSTATE_H
