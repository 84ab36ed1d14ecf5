/*
** SingleInstance: the per-user lock file that keeps a second UsbToggle
** from starting.
*/
#include "SingleInstance.h"

#include "Resources.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbtoggle {

namespace {

// Processes that resolve to the same runtime directory compete for one exclusive flock there.
// acquire picks the directory, creates it if needed, checks it, then opens the lock file and tries
// the lock without waiting. The open descriptor kept in fd_ carries the lock, which lasts until
// the destructor closes it or the process ends.
QString environment(const char *name) { return QString::fromLocal8Bit(std::getenv(name)); }

bool fail(QString *error, const QString &text) {
    if (error != nullptr) *error = text;
    return false;
}

bool usableDirectory(const QString &dir, QString *error) {
    QByteArray path = QFile::encodeName(dir);
    // Other mkdir errors, such as EEXIST on a later start, are left for the lstat check to judge.
    if (::mkdir(path.constData(), 0700) != 0 && errno == ENOENT) {
        // Parents as the environment names them; the directory itself is ours alone.
        QDir().mkpath(QFileInfo(dir).absolutePath());
        ::mkdir(path.constData(), 0700);
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the directory's place fails S_ISDIR.
    if (::lstat(path.constData(), &st) != 0) return fail(error, dir + ": " + QString::fromLocal8Bit(std::strerror(errno)));
    // Mode 0750 is refused, since 0750 & 077 leaves 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(error, dir + QStringLiteral(": must be a directory of this user that nobody else can enter (mode 0700)"));
    return true;
}

}  // namespace

QString SingleInstance::runtimeDirectory() {
    QString dir = environment("CORVANE_RUNTIME_DIR");
    if (!dir.isEmpty()) return dir;
    QString xdg = environment("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) return xdg + QStringLiteral("/corvane");
    return QStringLiteral("/tmp/corvane-%1").arg(::getuid());
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
}

SingleInstance::Result SingleInstance::acquire(QString *error) {
    // A second open and flock would conflict with this object's own lock and report
    // AlreadyRunning.
    if (fd_ >= 0) return Result::First;
    QString dir = runtimeDirectory();
    if (!usableDirectory(dir, error)) return Result::Failed;
    QString path = dir + QLatin1Char('/') + QLatin1String(kInstanceName) + QStringLiteral(".lock");
    // O_CLOEXEC keeps an executed program from inheriting the descriptor and holding the lock on.
    int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fail(error, path + ": " + QString::fromLocal8Bit(std::strerror(errno)));
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Result::AlreadyRunning;
        fail(error, path + ": " + QString::fromLocal8Bit(std::strerror(err)));
        return Result::Failed;
    }
    fd_ = fd;
    return Result::First;
}

}  // namespace usbtoggle
