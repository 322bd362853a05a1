#pragma once
// The updater's settings as f20-flash uses them: which device a port name
// reaches (link/ChosenPort.h, as the updater reads them). Which F20.INI is in
// use is SettingsFiles' rule (Settings.h).
#include "link/ChosenPort.h"

#include <QMap>
#include <QString>

using PortChoice = ChosenPort;

// `option` is --port (empty when not given); the settings file gives the
// updater's chosen port and section [Ports].
PortChoice ChoosePort(const QString& option, const QString& settingsFile);
// Section [Ports] of the settings file f20-flash uses, by PortKey: where each
// COM name is mapped, for listing or listening on every port.
QMap<QString, QString> SettingsPortMap();
