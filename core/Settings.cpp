#include "core/Settings.h"

#include "core/IniFile.h"
#include "core/Platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString ProgramDir() {
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath()) + QDir::separator();
}

RecordSettings ReadRecordSettings(const QString& file) {
    const TIniFile ini(file);
    return {.operatorName = ini.ReadString(RecordSection, QStringLiteral("Operator"), QString()),
            .workOrder = ini.ReadString(RecordSection, QStringLiteral("WorkOrder"), QString())};
}

QString SettingsReadWarning(const QString& file, const QString& problem, const QStringList& ports) {
    const QString used =
        ports.isEmpty() ? QStringLiteral("its defaults are used")
        : ports.size() == 1
            ? QStringLiteral("%1 is the port used").arg(ports[0])
            : QStringLiteral("%1 are the ports used").arg(ports.join(QStringLiteral(", ")));
    return QStringLiteral("The settings file %1 could not be read: %2; %3.")
        .arg(QDir::toNativeSeparators(file), problem, used);
}

SettingsFiles::SettingsFiles(QString programFile, QString userFile)
    : programFile(std::move(programFile)), userFile(std::move(userFile)) {
    if (this->programFile.isEmpty()) {
        inUse = this->userFile;
        return;
    }
    const QFileInfo info(this->programFile);
    programFileAtStart = info.exists() || info.isSymLink();
    portable = Portable();
    // A per-user file counts only for a program that cannot keep its own: a
    // copy run once from a read-only place must not steer every portable copy.
    inUse = !portable && !this->userFile.isEmpty() && QFileInfo::exists(this->userFile)
                ? this->userFile
                : this->programFile;
}

bool SettingsFiles::Portable() const {
    const QFileInfo info(programFile);
    if (!WritableByMode(info.absolutePath()))
        return false;
    // A folder or a pipe named F20.INI cannot be written as it is either.
    return !info.exists() || (info.isFile() && WritableByMode(programFile));
}

std::optional<QString> SettingsFiles::ProgramFileGone() const {
    const QFileInfo info(programFile);
    if (!info.absoluteDir().exists())
        return QStringLiteral("its folder has gone since the program started (a drive removed?)");
    if (programFileAtStart && !info.exists() && !info.isSymLink())
        return QStringLiteral("it has gone since the program started (a drive removed?)");
    return std::nullopt;
}

SettingsFiles SettingsFiles::ForThisProgram() {
    // The updater's own configuration folder (AppConfigLocation, which follows
    // the application name), spelt out so that f20-flash finds the same file.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return For(ProgramDir(),
               folder.isEmpty() ? QString() : folder + QLatin1Char('/') + ApplicationTitle);
}

SettingsFiles SettingsFiles::For(const QString& programDir, const QString& userFolder) {
    const QString userFile =
        userFolder.isEmpty() ? QString() : userFolder + QStringLiteral("/F20.INI");
    // A system folder is the package's: what the program wrote there would
    // outlive the package's removal, and root could write it.
    if (InstalledProgramFolder(programDir))
        return SettingsFiles(QString(), userFile);
    QString dir = programDir;
    if (!dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return SettingsFiles(dir + QStringLiteral("F20.INI"), userFile);
}

QString SettingsFiles::ForRecords() const {
    if (programFile.isEmpty()) {
        QDir().mkpath(QFileInfo(userFile).absolutePath());
        return userFile;
    }
    if (inUse != programFile || userFile.isEmpty() || portable ||
        WritableByMode(QFileInfo(programFile).absolutePath()))
        return inUse;
    QDir().mkpath(QFileInfo(userFile).absolutePath());
    return userFile;
}

QString SettingsFiles::WriteInteger(const QString& section, const QString& key, int value) const {
    return WriteString(section, key, QString::number(value));
}

QString SettingsFiles::WriteString(const QString& section, const QString& key,
                                   const QString& value) const {
    if (inUse == programFile) {
        // A drive pulled since the start: writing a new file elsewhere, or a
        // bare one in its place, would keep CommsPort without the [Ports]
        // line that gave it its device.
        if (const auto gone = ProgramFileGone())
            throw EIniWriteError(programFile, *gone, EIniWriteError::Cause::Refused);
        if (portable || userFile.isEmpty()) {
            TIniFile(programFile).WriteString(section, key, value);
            return programFile;
        }
    }
    // The per-user file starts as a copy of the program's, so that what an
    // installer put there (section [Ports]) still holds.
    QDir().mkpath(QFileInfo(userFile).absolutePath());
    TIniFile(userFile, programFile).WriteString(section, key, value);
    return userFile;
}
