/*
 * Asks Linux about serial devices through direct system calls, and gives fixed neutral answers on
 * other platforms. The functions that take a path examine a device by name: whether it exists,
 * whether it opens, who holds it and what to do about missing permission. Those that take a
 * descriptor work on a port the caller has already opened, and leave closing it to the caller.
 * Failures come back as return values, and nothing is remembered between calls.
 */
#include "PortSystem.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace PortSystem {

#ifdef Q_OS_LINUX

namespace {

QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Picks process and descriptor entries out of a /proc listing; "." and ".." and names such as
// "self" fail the digit test.
bool IsNumber(const char* s) {
    if (*s == '\0')
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

QString ProcessName(const char* pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(QLatin1String(pid)));
    // The process can end between the search and this read, so its number stands in for the name.
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("process %1").arg(QLatin1String(pid));
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// Whether one of the process's descriptors reaches target. Links are read, not
// followed: following one could wait on a file system that hangs.
bool HoldsOpen(int procFd, const char* pid, const QByteArray& target) {
    const int fdDir = openat(procFd, (std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY);
    if (fdDir < 0)
        return false; // another user's process, or gone meanwhile
    // On success the stream owns fdDir and closedir closes it; only the failure branch may close
    // the descriptor directly.
    DIR* fds = fdopendir(fdDir);
    if (!fds) {
        close(fdDir);
        return false;
    }
    bool found = false;
    char link[4096];
    while (const dirent* e = readdir(fds)) {
        if (!IsNumber(e->d_name))
            continue;
        const ssize_t n = readlinkat(fdDir, e->d_name, link, sizeof link);
        // readlinkat adds no terminating zero, so length and bytes are compared separately. A
        // failed read gives -1, which matches no target size.
        if (n == target.size() && std::memcmp(link, target.constData(), size_t(n)) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

} // namespace

// An empty result does not prove the device is free: processes whose descriptors this user may not
// read are passed over.
std::optional<Holder> FindHolder(const QString& devicePath) {
    // The links under /proc show resolved paths, so an alias such as a /dev/serial/by-id entry
    // must be resolved before comparing.
    const QString canonical = QFileInfo(devicePath).canonicalFilePath();
    if (canonical.isEmpty())
        return std::nullopt;
    const QByteArray target = QFile::encodeName(canonical);
    const int procFd = open("/proc", O_RDONLY | O_DIRECTORY);
    if (procFd < 0)
        return std::nullopt;
    DIR* proc = fdopendir(procFd);
    if (!proc) {
        close(procFd);
        return std::nullopt;
    }
    const QByteArray self = QByteArray::number(qint64(getpid()));
    std::optional<Holder> holder;
    while (const dirent* e = readdir(proc)) {
        // This process is skipped, so a port it holds itself is not reported as taken by another
        // program.
        if (!IsNumber(e->d_name) || self == e->d_name)
            continue;
        if (HoldsOpen(procFd, e->d_name, target)) {
            holder = Holder{QByteArray(e->d_name).toLongLong(), ProcessName(e->d_name)};
            break;
        }
    }
    closedir(proc);
    return holder;
}

// Looks at the file's type without opening it, so it neither disturbs the port nor notices that it
// is busy. Any character device passes; ProbeOpen goes further and requires a terminal.
Diagnosis CheckDevice(const QString& devicePath) {
    struct stat st {};
    if (::stat(QFile::encodeName(devicePath).constData(), &st) != 0) {
        const int error = errno;
        const Failure kind =
            error == EACCES || error == EPERM ? Failure::Permission : Failure::NoDevice;
        return {kind, SystemText(error)};
    }
    if (!S_ISCHR(st.st_mode))
        return {Failure::NotSerial, QStringLiteral("not a serial device")};
    return {};
}

Diagnosis ProbeOpen(const QString& devicePath) {
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the controlling terminal.
    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = isatty(fd);
        ::close(fd);
        if (!terminal)
            return {Failure::NotSerial, QStringLiteral("not a serial device")};
        return {};
    }
    // Saved at once, because later library calls may overwrite errno.
    const int error = errno;
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return {Failure::Permission, SystemText(error)};
    case EBUSY:
        return {Failure::Busy, SystemText(error)};
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return {Failure::NoDevice, SystemText(error)};
    default:
        return {Failure::Other, SystemText(error)};
    }
}

QString PermissionRemedy(const QString& devicePath) {
    struct stat st {};
    if (::stat(QFile::encodeName(devicePath).constData(), &st) != 0)
        return QStringLiteral("Ask the administrator for access to %1.").arg(devicePath);
    // Either lookup can return null for an id without an entry; the owner is then shown by number,
    // and the group advice is skipped.
    const group* g = getgrgid(st.st_gid);
    const passwd* owner = getpwuid(st.st_uid);
    const QString ownerName =
        owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(st.st_uid);
    // Members of a group that may write the device get in; root's group does
    // not count, since joining it is no remedy.
    if (g && st.st_gid != 0 && (st.st_mode & S_IWGRP)) {
        const QString name = QString::fromLocal8Bit(g->gr_name);
        return QStringLiteral("The user is not in group %1, which owns the device: "
                              "sudo usermod -aG %1 $USER, then log in again.")
            .arg(name);
    }
    // The mode is printed as four octal digits, so permission bits rw for the owner alone appear
    // as 0600.
    return QStringLiteral("Only %1 may open the device (mode %2): ask the administrator for "
                          "access, or run as that user.")
        .arg(ownerName)
        .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
}

// Fails at once instead of waiting when another open of the device holds the lock. The lock is
// advisory: it stops only programs that also call flock.
bool LockExclusive(qintptr fd) {
    return flock(int(fd), LOCK_EX | LOCK_NB) == 0;
}

void AskLowLatency(qintptr fd) {
    serial_struct ss{};
    if (ioctl(int(fd), TIOCGSERIAL, &ss) != 0)
        return;
    // The flag is added to the settings just read, so that writing the structure back leaves the
    // others unchanged.
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(int(fd), TIOCSSERIAL, &ss); // refused by pseudo-terminals and some drivers: fine
}

// Writes until everything is accepted or the device takes no more; `written` is valid for each
// status. If 6 of 10 bytes go in and the next write gives EAGAIN, the result is Full with
// `written` at 6.
WriteStatus WriteNow(qintptr fd, const char* data, qint64 count, qint64& written) {
    written = 0;
    while (written < count) {
        const ssize_t n = ::write(int(fd), data + written, size_t(count - written));
        if (n > 0) {
            written += n;
            continue;
        }
        // A signal interrupted the call before any byte was taken, so the same remainder is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return WriteStatus::Full;
        if (n < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF))
            return WriteStatus::Gone;
        return WriteStatus::Full; // anything else: this write is lost, the device may live on
    }
    return WriteStatus::Written;
}

bool HungUp(qintptr fd) {
    // No events are requested because poll reports hang-up and error conditions regardless; the
    // zero timeout makes it return immediately.
    pollfd p{int(fd), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool HasWire(qintptr fd) {
    // Pseudo-terminal slaves: the old BSD kind (major 3) and /dev/pts (136 to 143).
    constexpr unsigned BsdPtySlaveMajor = 3;
    constexpr unsigned PtsFirstMajor = 136;
    constexpr unsigned PtsLastMajor = 143;
    struct stat st {};
    // A descriptor that cannot be examined, or is no character device, counts as having a wire;
    // only a recognised pseudo-terminal gives false.
    if (fstat(int(fd), &st) != 0 || !S_ISCHR(st.st_mode))
        return true;
    const unsigned major = ::major(st.st_rdev);
    return major != BsdPtySlaveMajor && (major < PtsFirstMajor || major > PtsLastMajor);
}

// A failed query also gives 0, so the result cannot tell an empty queue from a driver that does
// not report one.
qint64 OutputQueued(qintptr fd) {
    int queued = 0;
    return ioctl(int(fd), TIOCOUTQ, &queued) == 0 && queued > 0 ? queued : 0;
}

#else

std::optional<Holder> FindHolder(const QString&) {
    return std::nullopt;
}
Diagnosis CheckDevice(const QString&) {
    return {};
}
Diagnosis ProbeOpen(const QString&) {
    return {};
}
QString PermissionRemedy(const QString& devicePath) {
    return QStringLiteral("Ask the administrator for access to %1.").arg(devicePath);
}
// Reports success although no lock is taken, so callers on these platforms carry on.
bool LockExclusive(qintptr) {
    return true;
}
void AskLowLatency(qintptr) {}
// Accepts nothing here: the status is Full and `written` is 0, whatever the count.
WriteStatus WriteNow(qintptr, const char*, qint64, qint64& written) {
    written = 0;
    return WriteStatus::Full;
}
bool HasWire(qintptr) {
    return true;
}
qint64 OutputQueued(qintptr) {
    return 0;
}
bool HungUp(qintptr) {
    return false;
}

#endif

} // namespace PortSystem
