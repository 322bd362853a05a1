#pragma once
// How "COM1" … "COM16" reach devices: section "Ports" of the settings file
// first, then the serial ports present, USB adapters before on-board ports.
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
    QString serialNumber;
};
// The serial devices present, by path (the path with links resolved too).
QMap<QString, DeviceDetails> PresentDeviceDetails();

// The device behind comName; empty when there is none. portMap holds section
// "Ports" with upper-case keys.
QString DeviceFor(const QString& comName, const QMap<QString, QString>& portMap,
                  const QStringList& present);
