#pragma once
// The updater's settings as f20-flash uses them: which device a port name
// reaches. Which F20.INI is in use is SettingsFiles' rule (Settings.h).
#include <QMap>
#include <QString>

struct PortChoice {
    QString name;               // as the user named it: "COM1" or a device path
    QMap<QString, QString> map; // section [Ports], or the device path to itself
};

// `option` is --port (empty when not given); the settings file gives the
// updater's chosen port and section [Ports].
PortChoice ChoosePort(const QString& option, const QString& settingsFile);
// Section [Ports] of the settings file f20-flash uses, upper-case keys: where
// each COM name is mapped, for listing or listening on every port.
QMap<QString, QString> SettingsPortMap();
// The port as a warning names it: "COM3 (/dev/ttyUSB0)" where section [Ports]
// maps it, otherwise its name alone.
QString PortInWords(const PortChoice& choice);
