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

QString SettingsReadWarning(const QString& file, const QString& problem) {
    return QStringLiteral("The settings file %1 could not be read: %2; COM1 and the serial "
                          "ports present are used.")
        .arg(QDir::toNativeSeparators(file), problem);
}

SettingsFiles::SettingsFiles(QString programFile, QString userFile)
    : programFile(std::move(programFile)), userFile(std::move(userFile)) {}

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

QString SettingsFiles::InUse() const {
    return programFile.isEmpty() || (!userFile.isEmpty() && QFileInfo::exists(userFile))
               ? userFile
               : programFile;
}

QString SettingsFiles::ForRecords() const {
    if (programFile.isEmpty()) {
        QDir().mkpath(QFileInfo(userFile).absolutePath());
        return userFile;
    }
    const QString inUse = InUse();
    if (inUse != programFile || userFile.isEmpty() ||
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
    if (!programFile.isEmpty() && InUse() == programFile) {
        try {
            TIniFile(programFile).WriteString(section, key, value);
            return programFile;
        } catch (const EIniWriteError& e) {
            // A file that cannot be written as it is moves to the per-user
            // one; a write that failed (a full disk) is reported, so that
            // the settings do not move for good over a passing fault.
            if (userFile.isEmpty() || e.WhatFailed() == EIniWriteError::Cause::Failed)
                throw;
        }
    }
    // The per-user file starts as a copy of the program's, so that what an
    // installer put there (section [Ports]) still holds.
    QDir().mkpath(QFileInfo(userFile).absolutePath());
    TIniFile(userFile, programFile).WriteString(section, key, value);
    return userFile;
}
