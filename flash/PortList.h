#pragma once
// f20-flash --list-ports: the ports "COM1" … "COM16" that reach a device, as
// the updater names them, with what the system tells of each device.
#include "link/PortSystem.h"

#include <QList>
#include <QMap>
#include <QString>

#include <cstdio>
#include <optional>

inline constexpr int ListedComPorts = 16; // the updater offers COM1 to COM16

struct PortEntry {
    QString name;   // "COM1"
    QString device; // the path the name reaches
    QString description;
    QString serialNumber;
    std::optional<PortSystem::Holder> holder; // another program with the device open
};

// The ports whose device is there and is a character device, in COM order.
// portMap: section [Ports] of the settings file, upper-case keys.
QList<PortEntry> UsablePorts(const QMap<QString, QString>& portMap);
// The same with the settings file that f20-flash uses.
QList<PortEntry> ListPorts();

// "COM1  /dev/ttyUSB0  "FT232R USB UART"  serial A12345  held by minicom (pid 42)",
// the parts the system does not tell left out.
QString PortLine(const PortEntry& port);
// {"event":"port","name":"COM1","device":...,"description":...,"serial":...,"holder":...}
QByteArray PortJson(const PortEntry& port);
// One line a port; "no usable port" on standard error when there is none.
void PrintPorts(std::FILE* out, const QList<PortEntry>& ports, bool json);
