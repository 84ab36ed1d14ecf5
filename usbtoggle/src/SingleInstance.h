/*
** One UsbToggle per user: an exclusive lock on "DIDUrore.lock" in the
** runtime directory ($CORVANE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/corvane,
** else /tmp/corvane-UID), which is created with mode 0700 when missing and
** refused unless it belongs to the user and nobody else can enter it. The
** lock goes with the process, however it ends.
*/
#ifndef USBTOGGLE_SINGLEINSTANCE_H
#define USBTOGGLE_SINGLEINSTANCE_H

#include <QString>

namespace usbtoggle {

class SingleInstance {
public:
    enum class Result { First, AlreadyRunning, Failed };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // Takes the lock; on Failed, *error says why.
    Result acquire(QString *error = nullptr);
    // The runtime directory the lock lives in.
    static QString runtimeDirectory();

private:
    int fd_ = -1;
};

}  // namespace usbtoggle

#endif  // USBTOGGLE_SINGLEINSTANCE_H
