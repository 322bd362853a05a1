#include "link/ChosenPort.h"

#include "core/IniFile.h"
#include "link/PortNames.h"

ChosenPort ReadChosenPort(const TIniFile& ini, const QString& instead) {
    ChosenPort port;
    // Read as the program always has: a number out of range wraps into a byte.
    port.index = static_cast<std::uint8_t>(
        ini.ReadInteger(QStringLiteral("Setup"), QStringLiteral("CommsPort"), 0));
    port.name = instead.isEmpty() ? ComName(port.index + 1) : instead;
    if (ComNumber(port.name)) {
        for (const auto& [key, device] : ini.ReadSection(QStringLiteral("Ports")))
            port.map.insert(PortKey(key), device);
    } else {
        // A device path reaches itself.
        port.map.insert(PortKey(port.name), port.name);
    }
    return port;
}

QString PortKey(const QString& name) {
    return name.toUpper();
}

QMap<QString, QString> PortKeyed(const QMap<QString, QString>& map) {
    QMap<QString, QString> keyed;
    for (auto it = map.begin(); it != map.end(); ++it)
        keyed.insert(PortKey(it.key()), it.value());
    return keyed;
}

QString ReachedDevice(const QString& name, const QMap<QString, QString>& map) {
    // The machine's ports are looked at only for a name the map leaves open.
    return DeviceFor(name, map,
                     map.contains(PortKey(name)) ? QStringList() : PresentSerialDevices());
}

QString PortInWords(const ChosenPort& port) {
    const QString device = port.map.value(PortKey(port.name));
    return device.isEmpty() || device == port.name
               ? port.name
               : QStringLiteral("%1 (%2)").arg(port.name, device);
}
