/*
** A real `hotsync listen` for the UsbToggle tests: pseudo-terminals for
** ports, the host started on one and stopped, and what it stored and said.
*/
#ifndef USBTOGGLE_TESTS_HOST_FIXTURE_H
#define USBTOGGLE_TESTS_HOST_FIXTURE_H

#include "usbtoggle_fixture.h"

#include "hotsync/HotSyncControl.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace usbtoggle::test {


// A file that does not exist yet reads as empty, so callers can poll for it.
inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

template <typename Condition>
inline bool waitFor(Condition condition) {
    // Up to 200 looks 25 ms apart, about 5 seconds. The condition is asked once more at the end,
    // so it must bear repeated calls.
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return condition();
}

inline std::string storedPort() {
    char buf[HOTSYNC_PORT_NAME_SIZE] = {};
    int32_t len = sizeof buf;
    // The fallback text cannot equal a port path, so a failed read shows up in the comparison.
    return HotSyncGetPort(0, buf, &len) == HOTSYNC_CONTROL_OK ? buf : "(unreadable)";
}

inline bool stateIs(int32_t want) {
    return waitFor([&] {
        int32_t s = -1;
        return HotSyncGetState(&s) == HOTSYNC_CONTROL_OK && s == want;
    });
}

struct Terminal {
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. If a step fails, path
    // stays empty, which SetUp() checks. Not for copying: each copy would close the same
    // descriptor.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Terminal() {
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) path = ::ptsname(master);
    }
    ~Terminal() {
        if (master >= 0) ::close(master);
    }
    std::string path;
};

class HostFixture : public TempEnvironment {
protected:
    void SetUp() override {
        TempEnvironment::SetUp();
        ASSERT_FALSE(own.path.empty());
        ASSERT_FALSE(cradle.path.empty());
        // Strictly less, to leave room for the terminating null.
        ASSERT_LT(cradle.path.size(), size_t(HOTSYNC_PORT_NAME_SIZE));
        output = root + "/listen.out";
    }
    void TearDown() override {
        stopHost();
        TempEnvironment::TearDown();
    }

    void startHost(const std::string &port) {
        // Truncated at each start, so hostSays() counts lines of the current host alone.
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        listener = ::fork();
        if (listener == 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(HOTSYNC_PROGRAM, "hotsync", "listen", "--port", port.c_str(), static_cast<char *>(nullptr));
            // Reached only when exec fails; _exit() leaves without running the test program's own
            // cleanup in the child.
            _exit(127);
        }
        ::close(out);
        ASSERT_GT(listener, 0);
        int32_t running = 0;
        // The host comes up in its own time: first it must be running, then listening. A failed
        // ASSERT leaves this function, not the calling test.
        ASSERT_TRUE(waitFor([&] { return HotSyncIsRunning(0, &running) == 0 && running == 1; })) << readFile(output);
        ASSERT_TRUE(stateIs(HOTSYNC_STATE_LISTENING)) << readFile(output);
    }
    void stopHost() {
        // Makes a second call harmless, and keeps kill() from getting 0 or -1, which would signal
        // a whole group or every process it may reach.
        if (listener <= 0) return;
        ::kill(listener, SIGTERM);
        ::waitpid(listener, nullptr, 0);
        listener = 0;
    }
    bool hostSays(const std::string &line, size_t times = 1) {
        // Earlier lines stay in the file, so a repeated message is waited for by its total number,
        // such as 2 after the cradle has left.
        return waitFor([&] { return count(readFile(output), line) >= times; });
    }

    Terminal own, cradle;
    std::string output;
    pid_t listener = 0;
};

}  // namespace usbtoggle::test

#endif  // USBTOGGLE_TESTS_HOST_FIXTURE_H
