#pragma once
// What the serial link needs of the operating system: opening a device
// exclusively with the line settings, moving bytes without waiting, who else
// holds a device, and why an open failed with what to do about it. One
// implementation per system (PortSystemLinux.cpp, PortSystemWindows.cpp),
// chosen by CMake.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace PortSystem {

struct Holder {
    qint64 pid = 0;
    QString name; // the program's name, as the process list shows it
};

// Another process that has devicePath open (Linux: found through /proc/*/fd).
// Nothing when there is none, or when the system does not tell; on Windows
// the exclusive open itself refuses a held port ("in use by another
// program"), and nothing is opened only to ask.
std::optional<Holder> FindHolder(const QString& devicePath);

// LockFile: the port's lock file cannot be made (a full or read-only folder).
enum class Failure { None, NoDevice, NotSerial, Permission, Busy, LockFile, Other };

struct Diagnosis {
    Diagnosis() = default;
    Diagnosis(Failure kind, QString reason, QString holder = {}, QString folder = {})
        : kind(kind), reason(std::move(reason)), holder(std::move(holder)),
          folder(std::move(folder)) {}
    Failure kind = Failure::None;
    QString reason; // the system's own words
    QString holder; // Busy: the program that has the port, when the system tells
    QString folder; // LockFile: where the lock file belongs
};

// The device a COM name not named in the settings file reaches: on Linux the
// n-th of the serial devices present (in COM order), on Windows the system's
// own port of that name; empty when there is none.
QString UnmappedDevice(const QString& comName, int comNumber, const QStringList& present);

// The name under which the system lists devicePath among its serial ports
// (Qt's system location): on Windows "\\.\COM23" for "COM23" or "com23", on
// Linux the device with its links resolved. Details and presence are looked
// up by it.
QString DeviceKey(const QString& devicePath);

// Whether devicePath is a port to list as present: on Linux a serial line
// that is there (CheckDevice; a pseudo-terminal named in section [Ports]
// counts), on Windows a port the system lists (SetupAPI's ports and the
// registry's SERIALCOMM, as Qt reads them: `present`). Never opens it.
bool Listed(const QString& devicePath, const QStringList& present);

// Whether devicePath is there and is a serial line (Linux: a serial port or the
// far side of a pseudo-terminal, by the system's list of terminal drivers),
// without opening it, since opening some devices acts on them; kind None where
// the system can only tell by opening it.
Diagnosis CheckDevice(const QString& devicePath);
// Whether this user may open devicePath for reading and writing by its
// permissions, without opening it: kind Permission with the system's reason
// when not. None where the system tells only by opening it (Windows), and for
// a device that is not there.
Diagnosis CheckAccess(const QString& devicePath);
// One line telling the user what to do about this failure on devicePath, in
// the system's own terms; portName is how the user named the port ("COM3", or
// a device path given in its place).
QString Remedy(const Diagnosis& failure, const QString& devicePath, const QString& portName);

enum class WriteStatus { Written, Full, Gone };
// How far a write got: the bytes the driver took, and whether it took them
// all, is full for now, or the device is gone.
struct WriteAnswer {
    WriteStatus status = WriteStatus::Written;
    qint64 written = 0;
};

// An open serial device: exclusive, 8-bit transparent, 8N1 at the rate asked
// for. Lives on the user-interface thread; its signals arrive there.
class Device : public QObject {
    Q_OBJECT
public:
    // Closing discards unread input.
    ~Device() override = default;
    // Copies up to max bytes already received, never waiting.
    virtual qint64 Read(char* data, qint64 max) = 0;
    // The bytes received and not yet read.
    virtual qint64 Waiting() const = 0;
    // Takes in what the driver holds now, without waiting; Received follows
    // at once when there was something.
    virtual void TakeArrived() = 0;
    // Hands the driver what it takes now and says how many it took. Full: the
    // output queue takes no more for now. Gone: the device went away.
    virtual WriteAnswer WriteNow(const char* data, qint64 count) = 0;
    // While on, Writable follows once the driver can take more.
    virtual void WatchWritable(bool on) = 0;
    // Bytes the driver holds that have not yet gone out on the line; 0 when
    // it cannot tell.
    virtual qint64 OutputQueued() const = 0;
    // Why it went away, in the system's words, where it tells more than
    // that it did (a network port: "Connection refused").
    virtual QString GoneReason() const { return {}; }
    // Opened, but not yet carrying bytes: a network port making its
    // connection. Reached follows once it carries them, or Gone.
    virtual bool Reaching() const { return false; }

signals:
    void Received();
    void Writable();
    // The device went away while open (adapter unplugged, far end closed).
    void Gone();
    void Reached();
};

// What opening a device came to: the device, or why it cannot be had
// (failure's kind None when it opened).
struct Opened {
    std::unique_ptr<Device> device;
    Diagnosis failure;
};

// Opens devicePath for reading and writing.
Opened Open(const QString& devicePath, qint32 baudRate);

} // namespace PortSystem
