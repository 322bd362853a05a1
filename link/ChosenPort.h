#pragma once
// The port the program uses, as the settings file gives it: [Setup] CommsPort
// (0 is "COM1") and section [Ports], which says which device a COM name
// reaches. The main window, the port setup (through the main window's port)
// and f20-flash read it here, and nowhere else.
#include <QMap>
#include <QString>

#include <cstdint>

class TIniFile;

struct ChosenPort {
    std::uint8_t index = 0;     // CommsPort as the program reads it: 0 is "COM1"
    QString name;               // as the user named it: "COM1", or a device path
    QMap<QString, QString> map; // section [Ports] by PortKey, or the device path to itself
};

// The port `ini` chooses, or `instead` (a COM name or a device path) where given.
ChosenPort ReadChosenPort(const TIniFile& ini, const QString& instead = {});
// How a port's name is a key of the port map: COM names in any case are one.
QString PortKey(const QString& name);
// `map` with its names as PortKey gives them.
QMap<QString, QString> PortKeyed(const QMap<QString, QString>& map);
// The device `name` reaches: where `map` names it, that device; otherwise, for
// a COM name, the serial port present that the system numbers so; empty when
// there is none.
QString ReachedDevice(const QString& name, const QMap<QString, QString>& map);
// The port as a warning names it: "COM3 (/dev/ttyUSB0)" where section [Ports]
// maps it, otherwise its name alone.
QString PortInWords(const ChosenPort& port);
