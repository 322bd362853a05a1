// Network ports on Qt's TCP socket: every step is a signal, nothing waits.
#include "link/NetworkPort.h"
#include "link/Telnet.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTimer>
#include <optional>
#include <span>

namespace NetworkPort {

namespace {

// What the socket may hold unsent before the port says it is full: a few
// write blocks, so that a stalled connection holds the program's bytes back
// in TComm, where they time out, rather than here, where they would not.
constexpr qint64 MaxUnsent = 16 * 1024;
// Bytes written before the server's line is set wait at most this long, as
// TComm keeps what a port cannot take (TComm::WriteTimeoutMs): older, they
// would reach the unit out of their time.
constexpr int MaxHeldMs = 1500;
// A raw connection's first bytes tell whether a telnet server sent them.
constexpr qsizetype TelnetProbeBytes = 2;

std::span<const std::uint8_t> BytesOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

class NetworkDevice : public PortSystem::Device {
public:
    NetworkDevice(const Address& address, qint32 baudRate) : address(address) {
        if (address.mode == Mode::Telnet)
            telnet.emplace(std::uint32_t(baudRate));
        negotiation.setSingleShot(true);
        connect(&negotiation, &QTimer::timeout, this, &NetworkDevice::NegotiationOver);
        connect(&socket, &QTcpSocket::connected, this, &NetworkDevice::Connected);
        connect(&socket, &QTcpSocket::readyRead, this, [this] { TakeArrived(); });
        connect(&socket, &QTcpSocket::bytesWritten, this, [this] { MaybeWritable(); });
        connect(&socket, &QTcpSocket::errorOccurred, this, [this] { Fail(socket.errorString()); });
        connect(&socket, &QTcpSocket::disconnected, this,
                [this] { Fail(QStringLiteral("the server closed the connection")); });
        socket.connectToHost(address.host, address.port);
        negotiation.start(ConnectTimeoutMs);
    }
    ~NetworkDevice() override {
        socket.disconnect(this);
        socket.abort();
    }

    qint64 Read(char* data, qint64 max) override {
        const qint64 n = qMin<qint64>(max, inbox.size());
        if (n <= 0)
            return 0;
        std::copy_n(inbox.constData(), n, data);
        inbox.remove(0, n);
        return n;
    }
    qint64 Waiting() const override { return inbox.size(); }

    void TakeArrived() override {
        if (gone || socket.bytesAvailable() <= 0)
            return;
        const QByteArray in = socket.readAll();
        const qsizetype before = inbox.size();
        if (telnet)
            FromTelnet(in);
        else
            FromRaw(in);
        if (!gone && inbox.size() > before)
            emit Received();
    }

    PortSystem::WriteAnswer WriteNow(const char* data, qint64 count) override {
        using PortSystem::WriteStatus;
        if (gone)
            return {WriteStatus::Gone, 0};
        if (!ready) {
            // Held until the server's port is set: the unit would not hear
            // bytes sent at another speed.
            if (held.isEmpty())
                heldUntil = QDeadlineTimer(MaxHeldMs);
            const qint64 taken = qMin<qint64>(count, MaxUnsent - held.size());
            held.append(data, taken);
            return {taken == count ? WriteStatus::Written : WriteStatus::Full, taken};
        }
        if (socket.bytesToWrite() >= MaxUnsent)
            return {WriteStatus::Full, 0};
        if (!Send(QByteArray::fromRawData(data, count)))
            return {WriteStatus::Gone, 0};
        return {WriteStatus::Written, count};
    }

    void WatchWritable(bool on) override {
        watching = on;
        if (on)
            QTimer::singleShot(0, this, [this] { MaybeWritable(); });
    }
    // What the socket and the server still hold is not known here: the
    // network only ever makes an answer later.
    qint64 OutputQueued() const override { return 0; }
    QString GoneReason() const override { return goneReason; }
    bool Reaching() const override { return !ready && !gone; }

private:
    void Connected() {
        negotiation.stop();
        // Each block waits for its answer: the operating system must not
        // hold a block's tail back for a fuller segment.
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!telnet) {
            BecomeReady();
            return;
        }
        const Telnet::Bytes start = telnet->Start();
        socket.write(reinterpret_cast<const char*>(start.data()), qint64(start.size()));
        negotiation.start(NegotiationTimeoutMs);
    }

    void FromRaw(const QByteArray& in) {
        if (!probed) {
            probe += in;
            if (probe.size() < TelnetProbeBytes && probe.startsWith(char(Telnet::Iac)))
                return;
            probed = true;
            if (Telnet::LooksLikeTelnet(BytesOf(probe))) {
                Fail(
                    QStringLiteral("the server speaks telnet: use %1").arg(OtherModeName(address)));
                return;
            }
            inbox += probe;
            probe.clear();
            return;
        }
        inbox += in;
    }

    void FromTelnet(const QByteArray& in) {
        Telnet::Bytes data, reply;
        telnet->Receive(BytesOf(in), data, reply);
        if (!reply.empty())
            socket.write(reinterpret_cast<const char*>(reply.data()), qint64(reply.size()));
        inbox.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        if (!ready && telnet->Ready())
            BecomeReady();
    }

    void NegotiationOver() {
        if (ready || gone)
            return;
        if (socket.state() != QAbstractSocket::ConnectedState) {
            Fail(QStringLiteral("no answer from %1 port %2 within %3 s")
                     .arg(address.host)
                     .arg(address.port)
                     .arg(ConnectTimeoutMs / 1000));
            return;
        }
        if (!telnet->Heard()) {
            Fail(QStringLiteral("the server does not answer the telnet negotiation: use %1 for "
                                "a raw TCP port")
                     .arg(OtherModeName(address)));
            return;
        }
        if (!telnet->BinaryBothWays()) {
            Fail(QStringLiteral("the server does not agree to binary mode"));
            return;
        }
        // Binary both ways, the settings unanswered: the server's port keeps
        // the speed it was set up with, which is its own business.
        BecomeReady();
    }

    void BecomeReady() {
        ready = true;
        negotiation.stop();
        if (!held.isEmpty()) {
            const QByteArray bytes = std::exchange(held, {});
            if (!heldUntil.hasExpired() && !Send(bytes))
                return;
        }
        emit Reached();
        MaybeWritable();
    }

    bool Send(const QByteArray& bytes) {
        QByteArray out;
        if (telnet) {
            const Telnet::Bytes escaped = Telnet::Escape(BytesOf(bytes));
            out = QByteArray(reinterpret_cast<const char*>(escaped.data()),
                             qsizetype(escaped.size()));
        } else {
            out = bytes;
        }
        return socket.write(out) == out.size();
    }

    void MaybeWritable() {
        if (watching && ready && !gone && socket.bytesToWrite() < MaxUnsent)
            emit Writable();
    }

    void Fail(const QString& reason) {
        if (gone)
            return;
        gone = true;
        goneReason = reason;
        negotiation.stop();
        emit Gone();
    }

    Address address;
    QTcpSocket socket;
    std::optional<Telnet::Client> telnet;
    QTimer negotiation;
    QByteArray inbox; // data received, telnet taken out
    QByteArray held;  // data to send once the server's port is ready
    QDeadlineTimer heldUntil;
    QByteArray probe; // a raw connection's first bytes, until they tell
    bool ready = false;
    bool probed = false;
    bool watching = false;
    bool gone = false;
    QString goneReason;
};

} // namespace

PortSystem::Opened Open(const Address& address, qint32 baudRate) {
    return {std::make_unique<NetworkDevice>(address, baudRate), {}};
}

} // namespace NetworkPort
