#include "flash/FlashSettings.h"

#include "core/IniFile.h"
#include "core/Settings.h"
#include "link/PortNames.h"

#include <cstdint>

PortChoice ChoosePort(const QString& option, const QString& settingsFile) {
    const TIniFile ini(settingsFile);
    PortChoice choice;
    if (option.isEmpty()) {
        // The port the updater opens at start, read as it reads it.
        const auto index = static_cast<std::uint8_t>(
            ini.ReadInteger(QStringLiteral("Setup"), QStringLiteral("CommsPort"), 0));
        choice.name = ComName(index + 1);
    } else {
        choice.name = option;
    }
    if (ComNumber(choice.name)) {
        for (const auto& [key, device] : ini.ReadSection(QStringLiteral("Ports")))
            choice.map.insert(key.toUpper(), device);
    } else {
        // A device path reaches itself.
        choice.map.insert(choice.name.toUpper(), choice.name);
    }
    return choice;
}

QMap<QString, QString> SettingsPortMap() {
    // Read as --port COM1 would read it: section [Ports] of the file in use.
    return ChoosePort(QStringLiteral("COM1"), SettingsFiles::ForThisProgram().InUse()).map;
}

QString PortInWords(const PortChoice& choice) {
    const QString device = choice.map.value(choice.name.toUpper());
    return device.isEmpty() || device == choice.name
               ? choice.name
               : QStringLiteral("%1 (%2)").arg(choice.name, device);
}
