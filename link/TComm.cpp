/*
 * Opens a serial device or a network port under one name and moves bytes both ways without ever
 * waiting for the line. Incoming bytes stay with the device: its signal is passed on as RxChar
 * with a count, and the listener then calls Read. Outgoing bytes go straight to the device while
 * nothing is queued; what it does not take waits in a queue of blocks, each with its own deadline,
 * which later writes and the device's writable signal empty. A null device pointer means closed,
 * and a vanished device ends in DeviceLost.
 */
#include "link/TComm.h"

#include "core/ErrorText.h"
#include "link/ChosenPort.h"
#include "link/NetworkPort.h"
#include "link/PortNames.h"
#include "link/PortSystem.h"

#include <climits>

namespace {

// Beyond what the 1500 ms could ever carry at 115200 baud: a stalled line
// cannot make the program's memory grow.
constexpr qsizetype MaxPending = 64 * 1024;

} // namespace

// The base class is built before the members, so the message copies device and reason before they
// are moved from.
ECommError::ECommError(QString device, QString reason, QString remedy, PortSystem::Failure kind)
    : std::runtime_error((device + QStringLiteral(": ") + reason).toStdString()),
      device(std::move(device)), reason(std::move(reason)), remedy(std::move(remedy)), kind(kind) {}

QString ECommError::Details() const {
    // Both values go in with a single arg call, so a percent sign followed by a digit in the
    // device name is not taken for a place marker.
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

QString PortNotAvailableBoxText(const QString& portName, const ECommError& error) {
    QString text = PortNotAvailableText(portName);
    if (error.Kind() == PortSystem::Failure::Permission && !error.Remedy().isEmpty())
        text += QStringLiteral("\n\n") + error.Remedy();
    return text;
}

QString PortFailureText(const QString& portName, const ECommError& error) {
    return PortNotAvailableText(portName) + QLatin1Char('\n') + error.Details();
}

TComm::TComm(QObject* parent) : QObject(parent) {
    writeRetry.setSingleShot(true);
    writeRetry.setInterval(WriteRetryMs);
    connect(&writeRetry, &QTimer::timeout, this, [this] {
        if (device && !pending.isEmpty())
            device->WatchWritable(true);
    });
}

TComm::~TComm() {
    Close();
}

void TComm::SetDeviceName(const QString& name) {
    // Ignored while open, so the name keeps belonging to the device that was opened under it.
    if (!device)
        deviceName = name;
}

void TComm::SetPortMap(const QMap<QString, QString>& map) {
    portMap = PortKeyed(map);
}

QString TComm::DevicePath() const {
    return ReachedDevice(deviceName, portMap);
}

void TComm::Open() {
    using PortSystem::Failure;
    // A second call changes nothing, even if the name or baud rate was set anew since; Close must
    // come first.
    if (device)
        return;
    const QString path = DevicePath();
    if (path.isEmpty())
        throw ECommError(deviceName,
                         QStringLiteral("no serial device is present for %1").arg(deviceName),
                         QStringLiteral("Plug the adapter in, or name the device for %1 in "
                                        "section [Ports] of F20.INI.")
                             .arg(deviceName));
    // Always throws, so the lines after each call may rely on the check having passed.
    const auto fail = [&](const PortSystem::Diagnosis& d) {
        throw ECommError(path, d.reason, PortSystem::Remedy(d, path, deviceName), d.kind);
    };
    if (NetworkPort::IsNetworkName(path)) {
        OpenNetwork(path);
        return;
    }
    // A plain file, a directory or a device that is no serial line is not a
    // port, whatever the settings say; said before anyone holding it is.
    if (const auto d = PortSystem::CheckDevice(path); d.kind != Failure::None)
        fail(d);
    // Lock files and flock keep out only programs that use them, and root
    // passes the terminal's exclusive mode: a cat or a modem manager that just
    // opened the device would share the unit's bytes with us.
    if (const auto holder = PortSystem::FindHolder(path))
        fail({Failure::Busy,
              QStringLiteral("in use by %1 (process %2)").arg(holder->name).arg(holder->pid),
              holder->name});
    PortSystem::Opened opened = PortSystem::Open(path, baudRate);
    if (!opened.device)
        fail(opened.failure);
    device = std::move(opened.device);
    Attach();
}

void TComm::OpenNetwork(const QString& path) {
    const NetworkPort::Parsed parsed = NetworkPort::Parse(path);
    // A COMn name can only have led to a network address through the settings, so the remedy
    // points there; otherwise the name itself was the address, and an example of a good one is
    // shown.
    if (!parsed.address)
        throw ECommError(path, parsed.failure.reason,
                         ComNumber(deviceName)
                             ? QStringLiteral("Correct section [Ports] of F20.INI.")
                             : QStringLiteral("Name a serial device server's port, such as "
                                              "rfc2217://portserver:4001."));
    PortSystem::Opened opened = NetworkPort::Open(*parsed.address, baudRate);
    if (!opened.device)
        throw ECommError(path, opened.failure.reason,
                         QStringLiteral("Choose a serial port of this computer."));
    device = std::move(opened.device);
    Attach();
}

void TComm::Attach() {
    connect(device.get(), &PortSystem::Device::Received, this, [this] {
        // Nothing is announced when no bytes wait, and the count is capped because the signal
        // carries an int.
        if (const qint64 waiting = device->Waiting(); waiting > 0)
            emit RxChar(static_cast<int>(qMin<qint64>(waiting, INT_MAX)));
    });
    connect(device.get(), &PortSystem::Device::Writable, this, [this] { WritePending(true); });
    connect(device.get(), &PortSystem::Device::Gone, this, &TComm::DeviceGone);
    connect(device.get(), &PortSystem::Device::Reached, this, &TComm::Reached);
    // Cleared only once a device is attached: an Open that throws leaves Lost and its reason
    // standing.
    lost = false;
    lostReason.clear();
}

void TComm::Close() {
    lost = false;
    lostReason.clear();
    writeRetry.stop();
    pending.clear();
    device.reset();
}

int TComm::Read(std::uint8_t* buffer, int max) {
    if (!device || max <= 0)
        return 0;
    return static_cast<int>(device->Read(reinterpret_cast<char*>(buffer), max));
}

std::chrono::nanoseconds TComm::ByteTime() const {
    constexpr std::int64_t BitsPerByte = 10;
    if (baudRate <= 0)
        return std::chrono::nanoseconds(0);
    // At 115200 baud this is 10,000,000,000 / 115200 = 86,805 ns, rounded down.
    return std::chrono::nanoseconds(BitsPerByte * 1'000'000'000 / baudRate);
}

qint64 TComm::Queued() const {
    if (!device)
        return 0;
    qint64 held = device->OutputQueued();
    for (const Pending& p : pending)
        held += p.bytes.size();
    return held;
}

void TComm::TakeArrived() {
    if (device)
        device->TakeArrived();
}

int TComm::Write(const std::uint8_t* buffer, int count) {
    if (!device || count <= 0)
        return 0;
    const auto* data = reinterpret_cast<const char*>(buffer);
    qint64 written = 0;
    WritePending(); // drops what has waited too long, sends what now fits
    // Sending the queue may have found the device gone, which leaves the pointer null.
    if (!device)
        return 0;
    // New bytes go out directly only when none are queued; otherwise they would overtake older
    // ones.
    if (pending.isEmpty()) {
        const PortSystem::WriteAnswer answer = writeCall(*device, data, count);
        if (answer.status == PortSystem::WriteStatus::Gone) {
            DeviceGone();
            return 0;
        }
        written = answer.written;
        if (written == count)
            return count;
    }
    qsizetype queued = 0;
    for (const Pending& p : pending)
        queued += p.bytes.size();
    // With 65,500 bytes queued and 100 offered, 65,536 - 65,500 leaves room for 36: those are kept
    // and the other 64 refused.
    const qsizetype keep = qMin<qsizetype>(count - written, MaxPending - queued);
    if (keep > 0)
        pending.append({QByteArray(data + written, keep), QDeadlineTimer(WriteTimeoutMs)});
    // While the retry timer runs the watch stays off, since turning it on here would cut the rest
    // short; the timer turns it on.
    if (!pending.isEmpty() && !writeRetry.isActive())
        device->WatchWritable(true);
    // Counts bytes sent plus bytes queued, so a full count does not mean that all have gone out.
    return static_cast<int>(written + qMax<qsizetype>(keep, 0));
}

void TComm::WritePending(bool woken) {
    while (!pending.isEmpty() && device) {
        Pending& p = pending.first();
        // Blocks are queued in order of their deadlines, so looking at the first is enough; a
        // block sent in part loses its remainder.
        if (p.deadline.hasExpired()) {
            pending.removeFirst();
            continue;
        }
        const PortSystem::WriteAnswer answer =
            writeCall(*device, p.bytes.constData(), p.bytes.size());
        const qint64 written = answer.written;
        if (answer.status == PortSystem::WriteStatus::Gone) {
            DeviceGone();
            return;
        }
        // If 40 of 100 bytes went, the other 60 stay first in the queue under their old deadline.
        p.bytes.remove(0, written);
        if (!p.bytes.isEmpty()) {
            // Full again: the device tells when there is room. Had it just
            // told so, and nothing went, it would tell again at once, for
            // ever: it rests for a moment first.
            if (woken && written == 0) {
                device->WatchWritable(false);
                writeRetry.start();
            }
            return;
        }
        pending.removeFirst();
    }
    writeRetry.stop();
    // With nothing left to send, a port still watched would keep reporting that it is writable.
    if (device)
        device->WatchWritable(false);
}

void TComm::DeviceGone() {
    // Reached from the device's own signal: it is deleted once that has
    // returned. Should the device still be there, the main window's timer
    // opens it again within a second.
    if (!device)
        return;
    writeRetry.stop();
    pending.clear();
    // Cut off before the deferred deletion, so no late signal from the old device reaches this
    // object or a newly opened one.
    device->disconnect(this);
    lostReason = device->GoneReason();
    device.release()->deleteLater();
    lost = true;
    // Emitted last, with the port already closed and marked lost, so a listener may call Open or
    // Close from its handler.
    emit DeviceLost();
}

void OpenChosenPort(TComm& comm, const QString& name) {
    // The port must be closed beforehand: on an open one the name is ignored and Open returns at
    // once.
    comm.SetDeviceName(name);
    comm.SetBaudRate(LineBaudRate);
    comm.Open();
}
