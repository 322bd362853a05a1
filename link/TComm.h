#pragma once
// The program's serial port: fixed line settings, exclusive open, and a
// characters-received signal on the user-interface thread.
#include "link/PortSystem.h"
#include "link/SerialIo.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The line's speed: the unit's status frames and its bootloader both run at
// 115200 baud, 8N1.
inline constexpr qint32 LineBaudRate = 115200;

// A port that cannot be opened: which device, the system's reason, and one
// line telling the user what to do about it.
class ECommError : public std::runtime_error {
public:
    ECommError(QString device, QString reason, QString remedy = {},
               PortSystem::Failure kind = PortSystem::Failure::Other);
    QString Device() const { return device; }
    QString Reason() const { return reason; }
    QString Remedy() const { return remedy; }
    // Permission: the remedy is what the user must do, and is said in the
    // message itself, not only in its details.
    PortSystem::Failure Kind() const { return kind; }
    // Device, reason and remedy, one a line.
    QString Details() const;

private:
    QString device, reason, remedy;
    PortSystem::Failure kind;
};

// The updater's words for a port that cannot be opened: "The selected port
// COM4 is not available, ..."; a device path named in its place stands as it is.
QString PortNotAvailableText(const QString& portName);
// The box's text: that text, and for a port refused for lack of permission
// the remedy after it, since nobody finds it behind the box's details.
QString PortNotAvailableBoxText(const QString& portName, const ECommError& error);
// That text, then the device, the system's reason and what to do, one a line:
// what the updater writes to standard error beside its box, and f20-flash alone.
QString PortFailureText(const QString& portName, const ECommError& error);

class TComm;
// Opens `comm` on the port the user chose (`name`: "COMn" or a device path) at
// the line's speed. Throws ECommError with the system's refusal, for the
// caller to report in its own words (a box, a line on standard error). The
// main window, the port setup and f20-flash open their port through it.
void OpenChosenPort(TComm& comm, const QString& name);

class TComm : public QObject, public SerialIo {
    Q_OBJECT
public:
    // Bytes the line cannot take within this time are dropped.
    static constexpr int WriteTimeoutMs = 1500;

    explicit TComm(QObject* parent = nullptr);
    ~TComm() override;

    // "COMn"; changed only while the port is closed.
    void SetDeviceName(const QString& name);
    QString DeviceName() const { return deviceName; }
    void SetBaudRate(qint32 rate) { baudRate = rate; }
    // Section "Ports" of the settings file: COMn=/dev/… overrides.
    void SetPortMap(const QMap<QString, QString>& map);
    // Upper-case keys; the port dialog names each COM port's device from it.
    const QMap<QString, QString>& PortMap() const { return portMap; }
    // The device the current name reaches, or empty.
    QString DevicePath() const;

    // Throws ECommError when the device is missing, not a serial device, not
    // ours to open, or held by another program; the port then stays closed.
    // A network port ("rfc2217://HOST:PORT", "socket://HOST:PORT") opens at
    // once and connects behind: a server that cannot be reached is a line
    // lost (DeviceLost, with LostReason).
    void Open();
    // Discards unread input and closes; does nothing when not open.
    void Close();
    bool Enabled() const { return device != nullptr; }
    // Closed because its device went away, and not closed or opened since.
    bool Lost() const { return lost; }
    // Why the line was lost, where its device told more than that it went
    // away (a network port's server refused or closed the connection).
    QString LostReason() const { return lostReason; }
    // Open, and its connection still being made (a network port): Reached
    // follows, or DeviceLost.
    bool Reaching() const { return device && device->Reaching(); }

    // One byte's time on the line at its baud rate (start, 8 data and stop
    // bits), on every port: a pseudo-terminal may have a real line behind it
    // (a bridge to a serial server).
    std::chrono::nanoseconds ByteTime() const;
    // Bytes written that have not yet gone out: held here or by the driver.
    qint64 Queued() const;
    // Takes in what the driver has already received, so that RxChar follows
    // for it now rather than on a later pass of the event loop; never waits.
    void TakeArrived();

    int Read(std::uint8_t* buffer, int max) override;
    // Never waits: what the driver cannot take now is kept for at most
    // WriteTimeoutMs and then dropped, and sent as the port becomes writable.
    // A full queue never closes the port.
    int Write(const std::uint8_t* buffer, int count) override;
    bool IsOpen() const override { return Enabled(); }

    // The call that hands bytes to the open device; tests put in one that fails.
    using WriteCall = std::function<PortSystem::WriteAnswer(PortSystem::Device& device,
                                                            const char* data, qint64 count)>;
    void SetWriteCall(WriteCall call) { writeCall = std::move(call); }
    // A port that says it is writable but takes nothing is asked again after
    // this long, not at once: at once, it would keep the program busy.
    static constexpr int WriteRetryMs = 10;

signals:
    // Count: the bytes waiting to be read.
    void RxChar(int count);
    // The device went away while open (adapter unplugged, far end closed).
    void DeviceLost();
    // A network port's connection is made and its server's line set up.
    void Reached();

private:
    struct Pending {
        QByteArray bytes;
        QDeadlineTimer deadline;
    };
    void OpenNetwork(const QString& path);
    // Connects the open device's signals.
    void Attach();
    void DeviceGone();
    // woken: the port has just said it is writable.
    void WritePending(bool woken = false);

    std::unique_ptr<PortSystem::Device> device;
    QString deviceName = QStringLiteral("COM1");
    qint32 baudRate = LineBaudRate;
    QMap<QString, QString> portMap;
    bool lost = false;
    QString lostReason;
    QList<Pending> pending;
    QTimer writeRetry; // single shot: the device's next turn to say it is writable
    WriteCall writeCall = [](PortSystem::Device& device, const char* data, qint64 count) {
        return device.WriteNow(data, count);
    };
};
