#pragma once
// The record of updates, F20-updates.csv: one line for each programming run of
// the update dialog and of f20-flash, which avionics shops keep as evidence of
// what went into which unit. No widgets: both programs write it.
#include "core/FileCalls.h"
#include "update/BootProtocol.h"
#include "update/ReadBack.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

class QThread;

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
    // The image came from a firmware record whose check field is 0 (packed
    // before the check): its CRC-32 was computed here, never checked against
    // the packer's. The CRC column says so after the CRC.
    bool imageUnchecked = false;
    // Added after the first twelve: what names the work, for a shop's records.
    QString operatorName; // who did the work, as the technician wrote it
    QString workOrder;
    QString unitPart;   // the unit's part number: the bootloader does not report it
    QString unitSerial; // the unit's serial number, likewise
    QString toolVersion;
    QString programSha256; // of the program file that did the work; empty when unreadable
    QString imageSha256;   // of the image written, beside its CRC-32
};

// What the program was told of the work, the same for each run it records.
struct RecordWork {
    QString operatorName;
    QString workOrder;
    QString unitPart;
    QString unitSerial;
    QString toolVersion;
    QString programSha256;
};

// The SHA-256 of a file in lower-case hex, or the system's reason it could
// not be read (sha256 then empty).
struct FileDigest {
    QString sha256;
    QString failure;
};
FileDigest Sha256OfFile(const QString& path);
// The warning for a program file whose SHA-256 the record cannot carry.
QString ProgramDigestWarning(const FileDigest& digest);

// What the record's result column says of a run whose line went away (an
// adapter pulled): the dialog shows the run's own message, which cannot tell
// it from a refused block.
inline const QString LineLostRecordText = QStringLiteral("Line lost - the adapter went away");
// Follows the CRC in the CRC column for an unchecked image.
inline const QString UncheckedCrcText = QStringLiteral("unchecked");

// The read-back's outcome as the record and f20-flash's JSON name it.
inline const QString VerifyMatch = QStringLiteral("match");
inline const QString VerifyStopped = QStringLiteral("not verified (stopped)");
QString VerifyDiffers(std::uint32_t address);
QString VerifyReadFailed(std::uint32_t address);
// Any read-back's outcome by those names; a blank block with older data and a
// unit that reads only its header have their own.
QString VerifyText(const ReadBackResult& result);

// The first line of a new record file.
QByteArray UpdateRecordHeader();
// One line, CR LF ended, as spreadsheets read it: control characters in a
// field are written as \xHH; a field holding a comma, a quote or leading or
// trailing blanks is quoted, quotes doubled.
QByteArray UpdateRecordLine(const UpdateRecord& record);
// The header's column names and a record's fields in their order, before
// they are made printable and quoted for the line.
QStringList UpdateRecordColumns();
QStringList UpdateRecordFields(const UpdateRecord& record);
QString CsvField(const QString& text);

// Appends the record's line to `path`, whole or not at all, creating the file
// with its header line. Each line goes to the file in one write under a lock,
// so that programs updating units on several ports at once do not interleave
// their lines. A file whose header has fewer columns keeps it: the new ones
// follow its columns. A read-only file is not written, not even by root.
// Answers the bytes appended, or the file and the system's reason when it
// cannot be written.
FileAnswer AppendUpdateRecord(const QString& path, const UpdateRecord& record);

// F20-updates.csv in the folder of the settings file `settingsFile`.
QString UpdateRecordBeside(const QString& settingsFile);

// Collects one run's fields from the exchange as it happens and hands out its
// line when the run ends (RecordWriter writes it).
class UpdateRecorder {
public:
    explicit UpdateRecorder(QString path) : path(std::move(path)) {}

    const QString& Path() const { return path; }
    // Each run from now on names this work.
    void SetWork(const RecordWork& work);
    // A header was read; its parts are empty when the unit could not name them.
    void UnitIdentified(const QString& application, const QString& version);
    // A run begins on `port` (reaching `device`) with the image that carries
    // `header` and has the CRC-32 `imageCrc` (absent: the program carried none);
    // `unchecked`: the firmware record carried no check of it; `imageSha256`
    // its SHA-256 (empty: no image).
    void RunStarted(const QString& port, const QString& device, const DeviceHeader& header,
                    std::optional<std::uint32_t> imageCrc = std::nullopt, bool unchecked = false,
                    const QString& imageSha256 = {});
    // The run's line, to be written now. None for a run that was never
    // started, nor with `readBackFollows`: then the line waits for Verified,
    // the unit's part being over only after the read-back.
    std::optional<UpdateRecord> RunEnded(const QString& result, int blocksWritten,
                                         bool readBackFollows = false);
    // The read-back's outcome (VerifyMatch, VerifyDiffers(…), …): the line held
    // by RunEnded, completed. None when no line is held.
    std::optional<UpdateRecord> Verified(const QString& outcome);
    bool Holding() const { return holding; }

private:
    QString path;
    RecordWork work;
    UpdateRecord record;
    QElapsedTimer clock;
    bool running = false;
    bool holding = false;
};

// Appends record lines (AppendUpdateRecord) on a thread of its own, one after
// another in the order given, so that the event loop never waits for the
// file: another program may hold the record's lock for up to LockWaitMs, and
// every port, a unit being switched on among them, must go on meanwhile. Each
// line's outcome comes back on the thread that made the writer.
class RecordWriter : public QObject {
    Q_OBJECT
public:
    explicit RecordWriter(QObject* parent = nullptr);
    // Waits for the lines still to be written: none is lost when the program
    // ends. Their outcomes are no longer told.
    ~RecordWriter() override;

    // Returns at once; the line's outcome follows as Failed (when it could not
    // be written), then Settled once no line is left.
    void Append(const QString& path, const UpdateRecord& record);
    // Lines handed over whose outcome has not been told yet.
    bool Pending() const { return pending > 0; }

signals:
    void Failed(const QString& reason);
    // The last line handed over has been written or has failed.
    void Settled();

private:
    struct Job {
        QString path;
        UpdateRecord record;
    };
    void Work();
    void Done(const FileAnswer& appended);

    int pending = 0; // on the writer's own thread of events
    QMutex mutex;    // guards jobs and ending
    QWaitCondition wake;
    std::deque<Job> jobs;
    bool ending = false;
    std::unique_ptr<QThread> worker;
};
