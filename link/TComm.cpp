#include "TComm.h"

#include "PortNames.h"
#include "PortSystem.h"

#include <QSocketNotifier>

namespace {

// Beyond what the 1500 ms could ever carry at 115200 baud: a stalled line
// cannot make the program's memory grow.
constexpr qsizetype MaxPending = 64 * 1024;

QString Remedy(PortSystem::Failure kind, const QString& path) {
    using PortSystem::Failure;
    switch (kind) {
    case Failure::NoDevice:
        return QStringLiteral("Plug the adapter in, or choose another port.");
    case Failure::NotSerial:
        return QStringLiteral("Choose another port, or correct section [Ports] of F20.INI.");
    case Failure::Permission:
        return PortSystem::PermissionRemedy(path);
    case Failure::Busy:
        return QStringLiteral("Close the program that holds it (a terminal program, "
                              "ModemManager or brltty), or choose another port.");
    default:
        return QStringLiteral("Choose another port.");
    }
}

[[noreturn]] void Fail(const QString& path, const PortSystem::Diagnosis& d) {
    throw ECommError(path, d.reason, Remedy(d.kind, path));
}

} // namespace

ECommError::ECommError(QString device, QString reason, QString remedy)
    : std::runtime_error((device + QStringLiteral(": ") + reason).toStdString()),
      device(std::move(device)), reason(std::move(reason)), remedy(std::move(remedy)) {}

QString ECommError::Details() const {
    QString text = QStringLiteral("Device: %1\nReason: %2").arg(device, reason);
    if (!remedy.isEmpty())
        text += QLatin1Char('\n') + remedy;
    return text;
}

TComm::TComm(QObject* parent) : QObject(parent) {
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
#ifndef Q_OS_WIN
    // A plain file or a directory is not a port, whatever the settings say.
    if (const auto d = PortSystem::CheckDevice(path); d.kind != Failure::None)
        Fail(path, d);
    // Lock files and flock keep out only programs that use them, and root
    // passes the terminal's exclusive mode: a cat or a modem manager that just
    // opened the device would share the unit's bytes with us.
    if (const auto holder = PortSystem::FindHolder(path))
        throw ECommError(
            path, QStringLiteral("in use by %1 (process %2)").arg(holder->name).arg(holder->pid),
            QStringLiteral("Close %1, which holds the port, or choose another port.")
                .arg(holder->name));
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
            // The device itself opens: Qt refused over its lock file, or a
            // setting the device does not take.
            const bool locked = port.error() == QSerialPort::PermissionError;
            d = {locked ? Failure::Busy : Failure::Other, port.errorString()};
        }
        Fail(path, d);
    }
    const qintptr fd = port.handle();
    if (!PortSystem::LockExclusive(fd)) {
        port.close();
        Fail(path, {Failure::Busy, QStringLiteral("locked by another program")});
    }
    PortSystem::AskLowLatency(fd);
    // A pseudo-terminal has no output queue to ask about.
    driverQueue = PortSystem::HasWire(fd);
    wire = driverQueue || qEnvironmentVariableIsSet("F20_PACED_PTY");
    port.clear(QSerialPort::Input);
#ifdef Q_OS_LINUX
    writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    writable->setEnabled(false);
    connect(writable.get(), &QSocketNotifier::activated, this, &TComm::WritePending);
#endif
    lost = false;
}

void TComm::Close() {
    lost = false;
    if (!port.isOpen())
        return;
    writable.reset();
    pending.clear();
    port.clear(QSerialPort::Input);
    port.close();
}

int TComm::Read(std::uint8_t* buffer, int max) {
    if (!port.isOpen() || max <= 0)
        return 0;
    return static_cast<int>(port.read(reinterpret_cast<char*>(buffer), max));
}

std::chrono::nanoseconds TComm::ByteTime() const {
    constexpr std::int64_t BitsPerByte = 10;
    if (!wire || baudRate <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(BitsPerByte * 1'000'000'000 / baudRate);
}

qint64 TComm::Queued() const {
    if (!port.isOpen())
        return 0;
    qint64 held = port.bytesToWrite();
    for (const Pending& p : pending)
        held += p.bytes.size();
    return driverQueue ? held + PortSystem::OutputQueued(port.handle()) : held;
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
        if (PortSystem::WriteNow(port.handle(), data, count, written) ==
            PortSystem::WriteStatus::Gone) {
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
    if (writable && !pending.isEmpty())
        writable->setEnabled(true);
    return static_cast<int>(written + qMax<qsizetype>(keep, 0));
#else
    const auto n = port.write(reinterpret_cast<const char*>(buffer), count);
    port.flush();
    return static_cast<int>(n);
#endif
}

void TComm::WritePending() {
    while (!pending.isEmpty() && port.isOpen()) {
        Pending& p = pending.first();
        if (p.deadline.hasExpired()) {
            pending.removeFirst();
            continue;
        }
        qint64 written = 0;
        const auto status =
            PortSystem::WriteNow(port.handle(), p.bytes.constData(), p.bytes.size(), written);
        if (status == PortSystem::WriteStatus::Gone) {
            DeviceGone();
            return;
        }
        p.bytes.remove(0, written);
        if (!p.bytes.isEmpty())
            return; // full again: wait for the next chance
        pending.removeFirst();
    }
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
    pending.clear();
    port.close();
    lost = true;
    emit DeviceLost();
}
