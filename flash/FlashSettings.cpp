#include "flash/FlashSettings.h"

#include "core/IniFile.h"
#include "core/Settings.h"

PortChoice ChoosePort(const QString& option, const QString& settingsFile) {
    return ReadChosenPort(TIniFile(settingsFile), option);
}

QMap<QString, QString> SettingsPortMap() {
    // Read as --port COM1 would read it: section [Ports] of the file in use.
    return ChoosePort(QStringLiteral("COM1"), SettingsFiles::ForThisProgram().InUse()).map;
}
