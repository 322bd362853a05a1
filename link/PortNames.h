#pragma once
// How "COM1" … "COM16" (and higher numbers) reach devices: section "Ports" of
// the settings file first, then the serial ports present (Linux: USB adapters
// before on-board ports; Windows: the system's own COM names).
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// "COM12" (any case) gives 12; anything else gives nothing.
std::optional<int> ComNumber(const QString& name);
// The name the user sees for port `number`: 12 gives "COM12".
QString ComName(int number);

// Sorts device paths into COM order: ttyUSB, then ttyACM, then ttyS, each by
// number, then any other device by name.
QStringList InComOrder(QStringList devices);

// The serial devices present on this machine, in COM order.
QStringList PresentSerialDevices();
// Where PresentSerialDevices looks (the system's list of serial ports unless
// replaced; null restores it); returns the one it replaces. Tests replace it
// so that a COM name they leave unmapped cannot reach the machine's own ports.
using SerialDeviceScan = QStringList (*)();
SerialDeviceScan SetSerialDeviceScan(SerialDeviceScan scan);

// What the system tells of a serial device present; empty where it tells nothing.
struct DeviceDetails {
    QString description;
    QString manufacturer;
    QString serialNumber;
};
// The serial devices present, by path and by PortSystem::DeviceKey.
QMap<QString, DeviceDetails> PresentDeviceDetails();
// What details holds for device, under its own name or its key.
DeviceDetails DetailsOf(const QString& device, const QMap<QString, DeviceDetails>& details);

// Windows numbers its ports up to COM256; the port setup offers COM1 to COM16.
inline constexpr int HighestComNumber = 256;
inline constexpr int OfferedComPorts = 16;

struct PresentPort {
    int number = 0; // 7 for "COM7"
    QString name;   // "COM7"
    QString device; // what the name reaches
    DeviceDetails details;
};
// The COM names that reach a serial port present (PortSystem::Listed) or a
// serial device server's port (NetworkPort), in number order: COM1 to COM16
// as they map, then higher numbers whose device no lower name reaches. Opens
// nothing, connects to nothing.
QList<PresentPort> PresentPorts(const QMap<QString, QString>& portMap);

// The slot of COM1 … COM16 that a port above COM16 is kept in (section
// [Ports], "COM1=\\.\COM23"): the slot that already names device, else the
// first that is neither named in portMap nor reaches a port present; nothing
// when all sixteen are taken.
std::optional<int> FreeComSlot(const QString& device, const QMap<QString, QString>& portMap,
                               const QStringList& present);

// The device behind comName; empty when there is none. portMap holds section
// "Ports" by PortKey (link/ChosenPort.h).
QString DeviceFor(const QString& comName, const QMap<QString, QString>& portMap,
                  const QStringList& present);
