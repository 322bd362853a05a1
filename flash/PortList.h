#pragma once
// f20-flash --list-ports: the COM names that reach a serial port present, as
// the updater names them (COM1 to COM16, then higher ones), with what the
// system tells of each device.
#include "link/PortSystem.h"

#include <QList>
#include <QMap>
#include <QString>

#include <cstdio>
#include <optional>

struct PortEntry {
    QString name;   // "COM1"
    QString device; // the path the name reaches
    QString description;
    QString manufacturer;
    QString serialNumber;
    std::optional<PortSystem::Holder> holder; // another program with the device open
    QString noPermission;                     // not this user's to open: what gives the right
};

// The ports present (PresentPorts), each with who holds it where the system tells.
// portMap: section [Ports] of the settings file, upper-case keys.
QList<PortEntry> UsablePorts(const QMap<QString, QString>& portMap);
// The same with the settings file that f20-flash uses.
QList<PortEntry> ListPorts();

// "COM1  /dev/ttyUSB0  "FT232R USB UART"  by FTDI  serial A12345  held by minicom (pid 42)",
// the parts the system does not tell left out; a device this user may not open
// ends with "  no permission: " and what to do about it.
QString PortLine(const PortEntry& port);
// {"event":"port","name":"COM1","device":...,"description":...,"manufacturer":...,
//  "serial":...,"holder":...,"permission":true}, and "remedy" where permission is false
QByteArray PortJson(const PortEntry& port);
// Why no port is usable, on every path that finds none.
inline const QString NoUsablePortText =
    QStringLiteral("no serial device present and none mapped in section [Ports] of F20.INI");

// One line a port; "no usable port" on standard error when there is none.
void PrintPorts(std::FILE* out, const QList<PortEntry>& ports, bool json);
