#pragma once
// The record of updates, F20-updates.csv: one line for each programming run of
// the update dialog and of f20-flash, which avionics shops keep as evidence of
// what went into which unit. No widgets: both programs write it.
#include "update/BootProtocol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

inline const QString UpdateRecordFileName = QStringLiteral("F20-updates.csv");

struct UpdateRecord {
    QDateTime time; // local time the run started
    QString port;   // as the user named it: "COM1" or a device path
    QString device; // the device it reached
    QString unitApplication;
    QString unitVersion;
    QString writtenApplication;
    QString writtenVersion;
    QString result; // the run's own closing message
    int blocksWritten = 0;
    double seconds = 0;
    // Added after the first ten columns, so that older records still read right.
    std::optional<std::uint32_t> imageCrc; // Crc32 of the image written
    QString verify; // the read-back: "match", "differs at 0x…", …; empty when none ran
};

// The read-back's outcome as the record and f20-flash's JSON name it.
inline const QString VerifyMatch = QStringLiteral("match");
inline const QString VerifyStopped = QStringLiteral("not verified (stopped)");
QString VerifyDiffers(std::uint32_t address);
QString VerifyReadFailed(std::uint32_t address);

// The first line of a new record file.
QByteArray UpdateRecordHeader();
// One line, CR LF ended, as spreadsheets read it: control characters in a
// field are written as \xHH; a field holding a comma, a quote or leading or
// trailing blanks is quoted, quotes doubled.
QByteArray UpdateRecordLine(const UpdateRecord& record);
QString CsvField(const QString& text);

// Appends the record's line to `path`, whole or not at all, creating the file
// with its header line. Each line goes to the file in one write under a lock,
// so that programs updating units on several ports at once do not interleave
// their lines. A file whose header has fewer columns keeps it: the new ones
// follow its columns. A read-only file is not written, not even by root.
// Returns the file and the system's reason when it cannot be written.
std::optional<QString> AppendUpdateRecord(const QString& path, const UpdateRecord& record);

// F20-updates.csv in the folder of the settings file `settingsFile`.
QString UpdateRecordBeside(const QString& settingsFile);

// Collects one run's fields from the exchange as it happens and writes its line
// when the run ends.
class UpdateRecorder {
public:
    explicit UpdateRecorder(QString path) : path(std::move(path)) {}

    const QString& Path() const { return path; }
    // A header was read; its parts are empty when the unit could not name them.
    void UnitIdentified(const QString& application, const QString& version);
    // A run begins on `port` (reaching `device`) with the image that carries
    // `header` and has the CRC-32 `imageCrc` (absent: the program carried none).
    void RunStarted(const QString& port, const QString& device, const DeviceHeader& header,
                    std::optional<std::uint32_t> imageCrc = std::nullopt);
    // Writes the run's line; returns the reason when it could not be written. A
    // run that was never started writes nothing. With `readBackFollows` the
    // line waits for Verified: the unit's part is over only after the read-back.
    std::optional<QString> RunEnded(const QString& result, int blocksWritten,
                                    bool readBackFollows = false);
    // The read-back's outcome (VerifyMatch, VerifyDiffers(…), …): writes the
    // line held by RunEnded with it. Nothing when no line is held.
    std::optional<QString> Verified(const QString& outcome);
    bool Holding() const { return holding; }

private:
    QString path;
    UpdateRecord record;
    QElapsedTimer clock;
    bool running = false;
    bool holding = false;
};
