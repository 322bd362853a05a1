#pragma once
// What the serial link needs of the operating system beyond Qt: who else holds
// a device, why an open failed, and the few driver calls. The answers come
// from Linux; elsewhere they are "unknown" and the link goes on as Qt allows.
#include <QString>
#include <QtGlobal>
#include <optional>

namespace PortSystem {

struct Holder {
    qint64 pid = 0;
    QString name; // the program's name, as the process list shows it
};

// Another process that has devicePath open, found through /proc/*/fd. Nothing
// when there is none, or when /proc cannot be read.
std::optional<Holder> FindHolder(const QString& devicePath);

enum class Failure { None, NoDevice, NotSerial, Permission, Busy, Other };

struct Diagnosis {
    Failure kind = Failure::None;
    QString reason; // the system's own words
};

// Whether devicePath is there and is a character device, without opening it.
Diagnosis CheckDevice(const QString& devicePath);
// Why devicePath cannot be opened for reading and writing, found by opening it
// once and closing it at once; kind None when that open succeeds.
Diagnosis ProbeOpen(const QString& devicePath);
// One line telling the user how to get the right to open devicePath.
QString PermissionRemedy(const QString& devicePath);

// Takes an exclusive lock on the open device; false when someone else holds one.
bool LockExclusive(qintptr fd);
// Asks the driver to hand over short replies at once; refusals are fine.
void AskLowLatency(qintptr fd);

enum class WriteStatus { Written, Full, Gone };
// Hands the driver what it takes without waiting; written tells how many.
// Full: the output queue is full for now. Gone: the device went away.
WriteStatus WriteNow(qintptr fd, const char* data, qint64 count, qint64& written);
// Whether the open device has hung up (far end closed, adapter unplugged).
bool HungUp(qintptr fd);
// Whether bytes written to the open device travel on a wire at its baud rate:
// false for a pseudo-terminal, which hands them over at once.
bool HasWire(qintptr fd);
// Bytes the driver holds that have not yet gone out on the line; 0 when it
// cannot tell.
qint64 OutputQueued(qintptr fd);

} // namespace PortSystem
