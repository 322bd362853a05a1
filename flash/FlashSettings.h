#pragma once
// The updater's settings as f20-flash uses them: which F20.INI, and which
// device a port name reaches.
#include <QMap>
#include <QString>

// The settings file in use: the per-user file once it exists, otherwise
// F20.INI in this program's folder. The one place that knows the rule, so that
// it can follow the updater's.
QString SettingsFile();

struct PortChoice {
    QString name;               // as the user named it: "COM1" or a device path
    QMap<QString, QString> map; // section [Ports], or the device path to itself
};

// `option` is --port (empty when not given); the settings file gives the
// updater's chosen port and section [Ports].
PortChoice ChoosePort(const QString& option, const QString& settingsFile);
