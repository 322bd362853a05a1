#pragma once
// Where "F20.INI" lives: beside the program, when its folder and F20.INI can
// be written (a build folder, an unpacked copy, a USB stick), and then that
// file alone counts, so that two portable copies never steer each other. When
// the program's folder or file cannot be written (a read-only file or folder),
// in the user's own configuration folder, which takes precedence for such a
// program once it exists. A program installed into the system's folder for
// programs uses the per-user file only: nothing is read from or written
// beside it there. Which one is decided once, when the program starts, so that
// a drive pulled later never moves the settings elsewhere.
#include <QString>
#include <QStringList>
#include <optional>

// The application title: the task bar's and the message boxes' caption, and
// the name of the per-user settings folder that the updater and f20-flash share.
inline const QString ApplicationTitle = QStringLiteral("Corvane Avionics VHF transceiver");

// The directory of the running program, ending with the system's separator.
QString ProgramDir();

// The line that tells that the settings file `file` is there but cannot be
// read, or is not text, and why (TIniFile::ReadProblem); the program goes on
// with what the file reads as, which leaves `ports` (such as "COM1", or
// "COM3 (/dev/ttyUSB0)") as the ports it uses.
QString SettingsReadWarning(const QString& file, const QString& problem, const QStringList& ports);

// F20.INI's section [Record]: who does the work and under which work order,
// named in each line of the update record. Empty where the file names none.
inline const QString RecordSection = QStringLiteral("Record");
struct RecordSettings {
    QString operatorName; // key "Operator"
    QString workOrder;    // key "WorkOrder"
};
RecordSettings ReadRecordSettings(const QString& file);

class SettingsFiles {
public:
    // userFile empty: the program's file only. programFile empty: the per-user
    // file only (an installed program). Converts from a bare path, which then
    // is the only settings file. Looks at the files now: which one is in use
    // is decided here, once.
    SettingsFiles(QString programFile, QString userFile = {});
    // ProgramDir() + "F20.INI" and the per-user "F20.INI", the same for every
    // program of the project whatever its own application name; the per-user
    // one alone when the program is installed (InstalledProgramFolder).
    static SettingsFiles ForThisProgram();
    // The same rule for a program in `programDir` whose per-user configuration
    // folder is `userFolder`.
    static SettingsFiles For(const QString& programDir, const QString& userFolder);

    QString ProgramFile() const { return programFile; }
    // The file the settings are read from.
    QString InUse() const { return inUse; }
    // The settings file beside which other files the program keeps belong: the
    // one in use, or the per-user one when the program's folder cannot be
    // written (an installed program). Its folder is made if need be.
    QString ForRecords() const;
    // Writes the key to the file in use; for a program whose folder or file
    // cannot be written, to the per-user file, which starts as a copy of the
    // program's. Returns the file written. Throws EIniWriteError naming the
    // file when it cannot be written, or whose write failed (the old file then
    // stays). Where the program's folder, or the F20.INI that was there at
    // start, has gone since (a drive pulled), nothing is written anywhere.
    QString WriteInteger(const QString& section, const QString& key, int value) const;
    QString WriteString(const QString& section, const QString& key, const QString& value) const;

private:
    // The program's file and folder can be written (a portable copy): it
    // alone counts.
    bool Portable() const;
    // The program's folder, or its F20.INI that was there at start, is gone.
    std::optional<QString> ProgramFileGone() const;

    QString programFile;
    QString userFile;
    QString inUse;
    bool portable = false;
    bool programFileAtStart = false;
};
