#include "link/PortSystem.h"

#include "core/Platform.h"
#include "link/PortNames.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

namespace PortSystem {

namespace {

QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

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
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("process %1").arg(QLatin1String(pid));
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// Whether the device numbers belong to a serial driver or to the far side of
// a pseudo-terminal, by the kernel's list of terminal drivers; the console,
// virtual terminals and the pseudo-terminal multiplexer are terminals but no
// line to a unit. Nothing when the list cannot be read.
std::optional<bool> IsLineDevice(dev_t device) {
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Each line: driver, device name, major, minors ("64" or "0-255"), type.
    for (const QByteArray& line : drivers.readAll().split('\n')) {
        const QList<QByteArray> field = line.simplified().split(' ');
        if (field.size() < 5)
            continue;
        bool ok = false;
        if (field[2].toUInt(&ok) != major(device) || !ok)
            continue;
        const QList<QByteArray> range = field[3].split('-');
        const unsigned first = range[0].toUInt();
        const unsigned last = range.size() > 1 ? range[1].toUInt() : first;
        if (minor(device) < first || minor(device) > last)
            continue;
        const QByteArray type = field[4];
        return !type.startsWith("system") && type != "console" && type != "pty:master";
    }
    return false;
}

// Where Qt's serial port keeps the lock file of a device (its rule, followed
// here to tell what became of it): the first of its folders that can be read
// and either holds the file already or can be written. Empty when none can.
QString LockFilePath(const QString& devicePath, QStringList& folders) {
    folders = {"/var/lock",
               "/etc/locks",
               "/var/spool/locks",
               "/var/spool/uucp",
               "/tmp",
               "/var/tmp",
               "/var/lock/lockdev",
               "/run/lock",
               QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    QString name = devicePath.startsWith(QLatin1String("/dev/")) ? devicePath.mid(5) : devicePath;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const QString& folder : folders) {
        const QFileInfo info(folder);
        if (info.isReadable() && (QFile::exists(folder + name) || info.isWritable()))
            return folder + name;
    }
    return {};
}

// The number N of a pseudo-terminal's far side /dev/pts/N; nothing for any
// other path.
std::optional<int> PtsNumber(const QByteArray& path) {
    static const QByteArray prefix = "/dev/pts/";
    if (!path.startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const int n = path.mid(prefix.size()).toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

// The pseudo-terminal whose near side the descriptor holds (a descriptor of
// /dev/ptmx), from the kernel's "tty-index" of its fdinfo.
std::optional<int> MasterIndex(int fdinfoDir, const char* fd) {
    const int info = openat(fdinfoDir, fd, O_RDONLY);
    if (info < 0)
        return std::nullopt;
    char text[512];
    const ssize_t n = read(info, text, sizeof text - 1);
    close(info);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    const char* at = std::strstr(text, "tty-index:");
    if (!at)
        return std::nullopt;
    return std::atoi(at + std::strlen("tty-index:"));
}

// Whether the process holds target open as a user of the line would. A
// process that also holds the near side of target's pseudo-terminal is the
// bridge that makes the line (socat's virtual serial port, a test's own
// pseudo-terminal): it passes bytes on, it does not talk on the line, so it
// is no holder. Links are read, not followed: following one could wait on a
// file system that hangs.
bool HoldsOpen(int procFd, const char* pid, const QByteArray& target) {
    const std::string folder(pid);
    const int fdDir = openat(procFd, (folder + "/fd").c_str(), O_RDONLY | O_DIRECTORY);
    if (fdDir < 0)
        return false; // another user's process, or gone meanwhile
    DIR* fds = fdopendir(fdDir);
    if (!fds) {
        close(fdDir);
        return false;
    }
    const std::optional<int> pts = PtsNumber(target);
    const int fdinfoDir =
        pts ? openat(procFd, (folder + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY) : -1;
    bool holds = false;
    bool bridges = false;
    char link[4096];
    while (const dirent* e = readdir(fds)) {
        if (!IsNumber(e->d_name))
            continue;
        const ssize_t n = readlinkat(fdDir, e->d_name, link, sizeof link);
        if (n <= 0)
            continue;
        const QByteArray path(link, n);
        if (path == target)
            holds = true;
        else if (fdinfoDir >= 0 && (path == "/dev/ptmx" || path == "/dev/pts/ptmx") &&
                 MasterIndex(fdinfoDir, e->d_name) == pts)
            bridges = true;
        if (holds && (bridges || !pts))
            break;
    }
    if (fdinfoDir >= 0)
        close(fdinfoDir);
    closedir(fds);
    return holds && !bridges;
}

} // namespace

std::optional<Holder> FindHolder(const QString& devicePath) {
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

Diagnosis CheckDevice(const QString& devicePath) {
    // The system's calls end a name at its first NUL: the rest would be lost
    // and another device reached.
    if (devicePath.contains(QChar(0)))
        return {Failure::NoDevice, QStringLiteral("a device name cannot hold a NUL character")};
    struct stat st {};
    if (::stat(QFile::encodeName(devicePath).constData(), &st) != 0) {
        const int error = errno;
        const Failure kind =
            error == EACCES || error == EPERM ? Failure::Permission : Failure::NoDevice;
        return {kind, SystemText(error)};
    }
    if (!S_ISCHR(st.st_mode) || !IsLineDevice(st.st_rdev).value_or(true))
        return {Failure::NotSerial, QStringLiteral("not a serial device")};
    return {};
}

namespace {

// Why the serial port could not take the lock file that keeps two programs
// off one port: another program is opening the port (named when the process
// list shows it), or the lock file cannot be made, and the system's reason.
Diagnosis LockProblem(const QString& devicePath) {
    QStringList folders;
    const QString lock = LockFilePath(devicePath, folders);
    if (lock.isEmpty())
        return {Failure::LockFile,
                QStringLiteral("no folder for the port's lock file can be written"),
                {},
                folders.join(QStringLiteral(", "))};
    const QString folder = QFileInfo(lock).path();
    QFile held(lock);
    if (held.open(QIODevice::ReadOnly)) {
        // Its first line is the process that holds it.
        const qint64 pid = held.readLine(64).trimmed().toLongLong();
        if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) {
            const QByteArray number = QByteArray::number(pid);
            const QString name = ProcessName(number.constData());
            return {Failure::Busy,
                    QStringLiteral("being opened by another program: %1 (process %2)")
                        .arg(name)
                        .arg(pid),
                    name};
        }
    }
    if (QFileInfo::exists(lock))
        return {Failure::Busy, QStringLiteral("being opened by another program")};
    // No lock there now: make one as the serial port does, to hear why it could not.
    const QByteArray probe = QFile::encodeName(lock + QStringLiteral(".%1").arg(qint64(getpid())));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST)
            return {Failure::Busy, QStringLiteral("being opened by another program")};
        return {Failure::LockFile,
                QStringLiteral("the lock file %1 cannot be made: %2").arg(lock, SystemText(error)),
                {},
                folder};
    }
    // A lock file holds a line or two: a full folder takes the name but not them.
    const QByteArray contents(64, ' ');
    const ssize_t n = ::write(fd, contents.constData(), size_t(contents.size()));
    const int error = n < 0 ? errno : ENOSPC;
    ::close(fd);
    ::unlink(probe.constData());
    if (n != contents.size())
        return {
            Failure::LockFile,
            QStringLiteral("the lock file %1 cannot be written: %2").arg(lock, SystemText(error)),
            {},
            folder};
    // It could be made now: another program had it for a moment.
    return {Failure::Busy, QStringLiteral("being opened by another program")};
}

// Why devicePath cannot be opened for reading and writing, found by opening it
// once and closing it at once; kind None when that open succeeds.
Diagnosis ProbeOpen(const QString& devicePath) {
    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = isatty(fd);
        ::close(fd);
        if (!terminal)
            return {Failure::NotSerial, QStringLiteral("not a serial device")};
        return {};
    }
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

// One line telling the user how to get the right to open devicePath.
QString PermissionRemedy(const QString& devicePath) {
    struct stat st {};
    if (::stat(QFile::encodeName(devicePath).constData(), &st) != 0)
        return QStringLiteral("Ask the administrator for access to %1.").arg(devicePath);
    const group* g = getgrgid(st.st_gid);
    const passwd* owner = getpwuid(st.st_uid);
    const QString ownerName =
        owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(st.st_uid);
    // Members of a group that may write the device get in; root's group does
    // not count, since joining it is no remedy.
    if (g && st.st_gid != 0 && (st.st_mode & S_IWGRP)) {
        const QString name = QString::fromLocal8Bit(g->gr_name);
        switch (UserGroupStanding(name)) {
        case GroupStanding::NeedsNewLogin:
            return QStringLiteral("The user was added to group %1, which owns the device, after "
                                  "logging in: log out and log in again (or restart the "
                                  "computer).")
                .arg(name);
        case GroupStanding::NotMember:
            return QStringLiteral("The user is not in group %1, which owns the device: "
                                  "sudo usermod -aG %1 $USER, then log in again.")
                .arg(name);
        case GroupStanding::Member:
            break; // already in the group: the mode (or an ACL) keeps it out, as below
        }
    }
    return QStringLiteral("Only %1 may open the device (mode %2): ask the administrator for "
                          "access, or run as that user.")
        .arg(ownerName)
        .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
}

// Takes an exclusive lock on the open device; false when someone else holds one.
bool LockExclusive(qintptr fd) {
    return flock(int(fd), LOCK_EX | LOCK_NB) == 0;
}

// Asks the driver to hand over short replies at once: USB adapters otherwise
// hold a one-byte acknowledgement for up to 16 ms.
void AskLowLatency(qintptr fd) {
    serial_struct ss{};
    if (ioctl(int(fd), TIOCGSERIAL, &ss) != 0)
        return;
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(int(fd), TIOCSSERIAL, &ss); // refused by pseudo-terminals and some drivers: fine
}

// Hands the driver what it takes without waiting.
WriteAnswer WriteFd(qintptr fd, const char* data, qint64 count) {
    qint64 written = 0;
    while (written < count) {
        const ssize_t n = ::write(int(fd), data + written, size_t(count - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {WriteStatus::Full, written};
        if (n < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF))
            return {WriteStatus::Gone, written};
        // anything else: this write is lost, the device may live on
        return {WriteStatus::Full, written};
    }
    return {WriteStatus::Written, written};
}

// Whether bytes written to fd travel on a wire at its baud rate: false for a
// pseudo-terminal, which hands them over at once.
bool FdHasWire(int fd) {
    // Pseudo-terminal slaves: the old BSD kind (major 3) and /dev/pts (136 to 143).
    constexpr unsigned BsdPtySlaveMajor = 3;
    constexpr unsigned PtsFirstMajor = 136;
    constexpr unsigned PtsLastMajor = 143;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return true;
    const unsigned m = major(st.st_rdev);
    return m != BsdPtySlaveMajor && (m < PtsFirstMajor || m > PtsLastMajor);
}

// The open device through QSerialPort for its line settings and reading;
// writes go around it, since it takes a full output queue for a lost device
// and buffers without limit.
class LinuxDevice final : public Device {
public:
    explicit LinuxDevice(std::unique_ptr<QSerialPort> opened)
        : port(std::move(opened)), wire(FdHasWire(int(port->handle()))) {
        connect(port.get(), &QSerialPort::readyRead, this, &Device::Received);
        connect(port.get(), &QSerialPort::errorOccurred, this, &LinuxDevice::OnError);
        writable = std::make_unique<QSocketNotifier>(port->handle(), QSocketNotifier::Write);
        writable->setEnabled(false);
        connect(writable.get(), &QSocketNotifier::activated, this, &Device::Writable);
    }
    ~LinuxDevice() override {
        writable.reset();
        if (port->isOpen()) {
            port->clear(QSerialPort::Input);
            port->close();
        }
    }

    qint64 Read(char* data, qint64 max) override {
        return port->isOpen() ? port->read(data, max) : 0;
    }
    qint64 Waiting() const override { return port->isOpen() ? port->bytesAvailable() : 0; }
    void TakeArrived() override {
        // A wait of 0 ms: reads what is there and emits readyRead for it.
        if (port->isOpen())
            port->waitForReadyRead(0);
    }
    WriteAnswer WriteNow(const char* data, qint64 count) override {
        if (!port->isOpen())
            return {WriteStatus::Gone, 0};
        const WriteAnswer answer = WriteFd(port->handle(), data, count);
        if (answer.status == WriteStatus::Gone) {
            // Let go of the device at once, so that it can be opened again
            // before this object is gone.
            writable.reset();
            port->close();
        }
        return answer;
    }
    void WatchWritable(bool on) override {
        if (writable)
            writable->setEnabled(on);
    }
    qint64 OutputQueued() const override {
        // A pseudo-terminal has no output queue to ask about.
        int queued = 0;
        return wire && port->isOpen() && ioctl(int(port->handle()), TIOCOUTQ, &queued) == 0 &&
                       queued > 0
                   ? queued
                   : 0;
    }

private:
    void OnError(QSerialPort::SerialPortError error) {
        // Writes never pass through QSerialPort, so its read and resource
        // errors mean the device went away. A lost device reports its error
        // again on every pass of the event loop; closing it is the only way
        // to stop that.
        if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
            return;
        if (!port->isOpen())
            return;
        writable.reset();
        port->close();
        emit Gone();
    }

    std::unique_ptr<QSerialPort> port;
    std::unique_ptr<QSocketNotifier> writable;
    bool wire;
};

} // namespace

QString DeviceKey(const QString& devicePath) {
    const QString real = QFileInfo(devicePath).canonicalFilePath();
    return real.isEmpty() ? devicePath : real;
}

bool Listed(const QString& devicePath, const QStringList&) {
    return CheckDevice(devicePath).kind == Failure::None;
}

QString UnmappedDevice(const QString&, int comNumber, const QStringList& present) {
    return comNumber <= present.size() ? present.at(comNumber - 1) : QString();
}

Diagnosis CheckAccess(const QString& devicePath) {
    // The effective user's rights, as open() judges them.
    if (faccessat(AT_FDCWD, QFile::encodeName(devicePath).constData(), R_OK | W_OK, AT_EACCESS) ==
        0)
        return {};
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS)
        return {Failure::Permission, SystemText(error)};
    return {};
}

QString Remedy(const Diagnosis& failure, const QString& devicePath, const QString& portName) {
    switch (failure.kind) {
    case Failure::NoDevice:
        return QStringLiteral("Plug the adapter in, or choose another port.");
    case Failure::NotSerial:
        return ComNumber(portName)
                   ? QStringLiteral("Choose another port, or correct section [Ports] of F20.INI.")
                   : QStringLiteral("Name a serial port, such as /dev/ttyUSB0.");
    case Failure::Permission:
        return PermissionRemedy(devicePath);
    case Failure::Busy:
        if (!failure.holder.isEmpty())
            return QStringLiteral("Close %1, which holds the port, or choose another port.")
                .arg(failure.holder);
        return QStringLiteral("Close the program that holds it (a terminal program, "
                              "ModemManager or brltty), or choose another port.");
    case Failure::LockFile:
        return QStringLiteral("Free space in %1 or make it writable (ask the administrator).")
            .arg(failure.folder);
    default:
        return QStringLiteral("Choose another port.");
    }
}

Opened Open(const QString& devicePath, qint32 baudRate) {
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(devicePath);
    port->setBaudRate(baudRate);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setReadBufferSize(0);
    if (!port->open(QIODevice::ReadWrite)) {
        Diagnosis failure = ProbeOpen(devicePath);
        if (failure.kind == Failure::None) {
            // The device itself opens: Qt refused over its lock file (held by
            // a program opening the port, or not to be made), or a setting
            // the device does not take.
            failure = port->error() == QSerialPort::PermissionError
                          ? LockProblem(devicePath)
                          : Diagnosis{Failure::Other, port->errorString()};
        }
        return {nullptr, failure};
    }
    const qintptr fd = port->handle();
    if (!LockExclusive(fd)) {
        port->close();
        // The holder has the device open by now, most likely.
        if (const auto holder = FindHolder(devicePath))
            return {nullptr,
                    {Failure::Busy,
                     QStringLiteral("in use by %1 (process %2)").arg(holder->name).arg(holder->pid),
                     holder->name}};
        return {nullptr, {Failure::Busy, QStringLiteral("locked by another program")}};
    }
    AskLowLatency(fd);
    port->clear(QSerialPort::Input);
    return {std::make_unique<LinuxDevice>(std::move(port)), {}};
}

} // namespace PortSystem
