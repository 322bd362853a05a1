#include "TComm.h"

#include "ErrorText.h"
#include "PortNames.h"
#include "PortSystem.h"

#include <QSocketNotifier>

namespace {

// Beyond what the 1500 ms could ever carry at 115200 baud: a stalled line
// cannot make the program's memory grow.
constexpr qsizetype MaxPending = 64 * 1024;

// What the user can do, by what failed and how the port was named: "COMn"
// reaches its device through section [Ports] or the ports present, a path
// stands for itself.
QString Remedy(const PortSystem::Diagnosis& d, const QString& path, const QString& named) {
    using PortSystem::Failure;
    switch (d.kind) {
    case Failure::NoDevice:
        return QStringLiteral("Plug the adapter in, or choose another port.");
    case Failure::NotSerial:
        return ComNumber(named)
                   ? QStringLiteral("Choose another port, or correct section [Ports] of F20.INI.")
                   : QStringLiteral("Name a serial port, such as /dev/ttyUSB0.");
    case Failure::Permission:
        return PortSystem::PermissionRemedy(path);
    case Failure::Busy:
        if (!d.holder.isEmpty())
            return QStringLiteral("Close %1, which holds the port, or choose another port.")
                .arg(d.holder);
        return QStringLiteral("Close the program that holds it (a terminal program, "
                              "ModemManager or brltty), or choose another port.");
    case Failure::LockFile:
        return QStringLiteral("Free space in %1 or make it writable (ask the administrator).")
            .arg(d.folder);
    default:
        return QStringLiteral("Choose another port.");
    }
}

} // namespace

ECommError::ECommError(QString device, QString reason, QString remedy)
    : std::runtime_error((device + QStringLiteral(": ") + reason).toStdString()),
      device(std::move(device)), reason(std::move(reason)), remedy(std::move(remedy)) {}

QString ECommError::Details() const {
    QString text = QStringLiteral("Device: %1\nReason: %2").arg(Printable(device), reason);
    if (!remedy.isEmpty())
        text += QLatin1Char('\n') + remedy;
    return text;
}

QString PortNotAvailableText(const QString& portName) {
    return QStringLiteral("The selected port ") + Printable(portName) +
           QStringLiteral(" is not available,") +
           QStringLiteral(" please choose another if possible or free this port if it is in use "
                          "by another application.");
}

QString PortFailureText(const QString& portName, const ECommError& error) {
    return PortNotAvailableText(portName) + QLatin1Char('\n') + error.Details();
}

TComm::TComm(QObject* parent) : QObject(parent) {
    writeRetry.setSingleShot(true);
    writeRetry.setInterval(WriteRetryMs);
    connect(&writeRetry, &QTimer::timeout, this, [this] {
        if (writable && !pending.isEmpty())
            writable->setEnabled(true);
    });
    connect(&port, &QSerialPort::readyRead, this,
            [this] { emit RxChar(static_cast<int>(port.bytesAvailable())); });
    connect(&port, &QSerialPort::errorOccurred, this, &TComm::OnError);
}

TComm::~TComm() {
    Close();
}

void TComm::SetDeviceName(const QString& name) {
    if (!port.isOpen())
        deviceName = name;
}

void TComm::SetPortMap(const QMap<QString, QString>& map) {
    portMap.clear();
    for (auto it = map.begin(); it != map.end(); ++it)
        portMap.insert(it.key().toUpper(), it.value());
}

QString TComm::DevicePath() const {
    return DeviceFor(deviceName, portMap,
                     portMap.contains(deviceName.toUpper()) ? QStringList()
                                                            : PresentSerialDevices());
}

void TComm::Open() {
    using PortSystem::Failure;
    if (port.isOpen())
        return;
    const QString path = DevicePath();
    if (path.isEmpty())
        throw ECommError(deviceName,
                         QStringLiteral("no serial device is present for %1").arg(deviceName),
                         QStringLiteral("Plug the adapter in, or name the device for %1 in "
                                        "section [Ports] of F20.INI.")
                             .arg(deviceName));
    const auto fail = [&](const PortSystem::Diagnosis& d) {
        throw ECommError(path, d.reason, Remedy(d, path, deviceName));
    };
#ifndef Q_OS_WIN
    // A plain file, a directory or a device that is no serial line is not a
    // port, whatever the settings say; said before anyone holding it is.
    if (const auto d = PortSystem::CheckDevice(path); d.kind != Failure::None)
        fail(d);
    // Lock files and flock keep out only programs that use them, and root
    // passes the terminal's exclusive mode: a cat or a modem manager that just
    // opened the device would share the unit's bytes with us.
    const auto failIfHeld = [&] {
        if (const auto holder = PortSystem::FindHolder(path))
            fail({Failure::Busy,
                  QStringLiteral("in use by %1 (process %2)").arg(holder->name).arg(holder->pid),
                  holder->name});
    };
    failIfHeld();
#endif
    port.setPortName(path);
    port.setBaudRate(baudRate);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setReadBufferSize(0);
    if (!port.open(QIODevice::ReadWrite)) {
        PortSystem::Diagnosis d = PortSystem::ProbeOpen(path);
        if (d.kind == Failure::None) {
            // The device itself opens: Qt refused over its lock file (held by
            // a program opening the port, or not to be made), or a setting
            // the device does not take.
            d = port.error() == QSerialPort::PermissionError
                    ? PortSystem::LockProblem(path)
                    : PortSystem::Diagnosis{Failure::Other, port.errorString()};
        }
        fail(d);
    }
    const qintptr fd = port.handle();
    if (!PortSystem::LockExclusive(fd)) {
        port.close();
#ifndef Q_OS_WIN
        failIfHeld(); // it has the device open by now, most likely
#endif
        fail({Failure::Busy, QStringLiteral("locked by another program")});
    }
    PortSystem::AskLowLatency(fd);
    port.clear(QSerialPort::Input);
#ifdef Q_OS_LINUX
    writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    writable->setEnabled(false);
    connect(writable.get(), &QSocketNotifier::activated, this, [this] { WritePending(true); });
#endif
    lost = false;
}

void TComm::Close() {
    lost = false;
    if (!port.isOpen())
        return;
    writable.reset();
    writeRetry.stop();
    pending.clear();
    port.clear(QSerialPort::Input);
    port.close();
}

int TComm::Read(std::uint8_t* buffer, int max) {
    if (!port.isOpen() || max <= 0)
        return 0;
    return static_cast<int>(port.read(reinterpret_cast<char*>(buffer), max));
}

int TComm::Write(const std::uint8_t* buffer, int count) {
    if (!port.isOpen() || count <= 0)
        return 0;
#ifdef Q_OS_LINUX
    // Written around QSerialPort: it takes a full output queue for a lost
    // device, and buffers without limit.
    const auto* data = reinterpret_cast<const char*>(buffer);
    qint64 written = 0;
    WritePending(); // drops what has waited too long, sends what now fits
    if (!port.isOpen())
        return 0;
    if (pending.isEmpty()) {
        if (writeCall(port.handle(), data, count, written) == PortSystem::WriteStatus::Gone) {
            DeviceGone();
            return 0;
        }
        if (written == count)
            return count;
    }
    qsizetype queued = 0;
    for (const Pending& p : pending)
        queued += p.bytes.size();
    const qsizetype keep = qMin<qsizetype>(count - written, MaxPending - queued);
    if (keep > 0)
        pending.append({QByteArray(data + written, keep), QDeadlineTimer(WriteTimeoutMs)});
    if (writable && !pending.isEmpty() && !writeRetry.isActive())
        writable->setEnabled(true);
    return static_cast<int>(written + qMax<qsizetype>(keep, 0));
#else
    const auto n = port.write(reinterpret_cast<const char*>(buffer), count);
    port.flush();
    return static_cast<int>(n);
#endif
}

void TComm::WritePending(bool woken) {
    while (!pending.isEmpty() && port.isOpen()) {
        Pending& p = pending.first();
        if (p.deadline.hasExpired()) {
            pending.removeFirst();
            continue;
        }
        qint64 written = 0;
        const auto status = writeCall(port.handle(), p.bytes.constData(), p.bytes.size(), written);
        if (status == PortSystem::WriteStatus::Gone) {
            DeviceGone();
            return;
        }
        p.bytes.remove(0, written);
        if (!p.bytes.isEmpty()) {
            // Full again: the notifier tells when there is room. Had it just
            // told so, and nothing went, it would tell again at once, for
            // ever: it rests for a moment first.
            if (woken && written == 0 && writable) {
                writable->setEnabled(false);
                writeRetry.start();
            }
            return;
        }
        pending.removeFirst();
    }
    writeRetry.stop();
    if (writable)
        writable->setEnabled(false);
}

void TComm::OnError(QSerialPort::SerialPortError error) {
    // Writes never pass through QSerialPort, so its read and resource errors
    // mean the device went away. Should it still be there, the main window's
    // timer opens it again within a second.
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
        DeviceGone();
}

void TComm::DeviceGone() {
    // A lost device reports its error again on every pass of the event loop;
    // closing it is the only way to stop that.
    if (!port.isOpen())
        return;
    writable.reset();
    writeRetry.stop();
    pending.clear();
    port.close();
    lost = true;
    emit DeviceLost();
}
