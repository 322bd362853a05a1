#pragma once
// Where "F20.INI" lives: beside the program, or, when the program's folder or
// file cannot be written (a read-only file or folder), in the user's own
// configuration folder, which takes precedence once it exists. A program
// installed into the system's folder for programs uses the per-user file only:
// nothing is read from or written beside it there.
#include <QString>

// The application title: the task bar's and the message boxes' caption, and
// the name of the per-user settings folder that the updater and f20-flash share.
inline const QString ApplicationTitle = QStringLiteral("Corvane Avionics VHF transceiver");

// The directory of the running program, ending with the system's separator.
QString ProgramDir();

// The line that tells that the settings file `file` is there but cannot be
// read, and why; the program goes on with the settings' defaults.
QString SettingsReadWarning(const QString& file, const QString& problem);

class SettingsFiles {
public:
    // userFile empty: the program's file only. programFile empty: the per-user
    // file only (an installed program).
    // Converts from a bare path, which then is the only settings file.
    SettingsFiles(QString programFile, QString userFile = {});
    // ProgramDir() + "F20.INI" and the per-user "F20.INI", the same for every
    // program of the project whatever its own application name; the per-user
    // one alone when the program is installed (InstalledProgramFolder).
    static SettingsFiles ForThisProgram();
    // The same rule for a program in `programDir` whose per-user configuration
    // folder is `userFolder`.
    static SettingsFiles For(const QString& programDir, const QString& userFolder);

    QString ProgramFile() const { return programFile; }
    QString UserFile() const { return userFile; }
    // The file the settings are read from.
    QString InUse() const;
    // The settings file beside which other files the program keeps belong: the
    // one in use, or the per-user one when the program's folder cannot be
    // written (an installed program). Its folder is made if need be.
    QString ForRecords() const;
    // Writes the key to the file in use, or to the per-user file when that
    // cannot be written as it is (read-only, not a file); returns the file
    // written. Throws EIniWriteError naming the last file tried when none can
    // be written, or the file whose write failed (the old file then stays).
    QString WriteInteger(const QString& section, const QString& key, int value) const;
    QString WriteString(const QString& section, const QString& key, const QString& value) const;

private:
    QString programFile;
    QString userFile;
};
