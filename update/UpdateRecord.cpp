/*
 * Turns one programming run into a CSV line and appends it to the record file. UpdateRecorder
 * gathers the fields: UnitIdentified and RunStarted fill them in, then RunEnded adds the result
 * and either writes the line or holds it until Verified brings the read-back's outcome. The
 * running and holding flags make a RunEnded without a started run, or a Verified without a held
 * line, write nothing. A returned text is the reason a write failed; nullopt means the line was
 * written, is held or was not due.
 */
#include "update/UpdateRecord.h"

#include "core/ErrorText.h"
#include "core/Platform.h"
#include "core/WholeFile.h"
#include "update/Payload.h"
#include "update/UnitText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The order must match the fields in UpdateRecordLine, since only its position ties a value to its
// heading.
const QStringList Columns = {"time",
                             "port",
                             "device",
                             "unit application",
                             "unit version",
                             "written application",
                             "written version",
                             "result",
                             "blocks written",
                             "seconds",
                             "image crc32",
                             "verify"};

QByteArray Line(const QStringList& fields) {
    QStringList quoted;
    // Printable comes first, so a line break inside a field is escaped before CsvField sees it and
    // a record stays on one line.
    for (const QString& f : fields)
        quoted << CsvField(Printable(f));
    return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

} // namespace

QString CsvField(const QString& text) {
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
                       text.startsWith(QLatin1Char(' ')) || text.endsWith(QLatin1Char(' '));
    if (!quote)
        return text;
    QString doubled = text;
    // The text 5" rack, left becomes "5"" rack, left" with the outer quotes added below.
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

QByteArray UpdateRecordHeader() {
    return Line(Columns);
}

QByteArray UpdateRecordLine(const UpdateRecord& r) {
    // An absent imageCrc still gives an empty field, which keeps verify in its own column.
    // QString::number writes a decimal point whatever the locale, so 12.34 seconds gives 12.3 and
    // no stray comma.
    return Line({r.time.toString(Qt::ISODate), r.port, r.device, r.unitApplication, r.unitVersion,
                 r.writtenApplication, r.writtenVersion, r.result, QString::number(r.blocksWritten),
                 QString::number(r.seconds, 'f', 1), r.imageCrc ? Hex32(*r.imageCrc) : QString(),
                 r.verify});
}

QString VerifyDiffers(std::uint32_t address) {
    return QStringLiteral("differs at %1").arg(Hex32(address));
}

QString VerifyReadFailed(std::uint32_t address) {
    return QStringLiteral("read failed at %1").arg(Hex32(address));
}

std::optional<QString> AppendUpdateRecord(const QString& path, const UpdateRecord& record) {
    // The shop made it read-only to keep it as it is: root's write access is
    // no reason to add to it.
    if (QFileInfo(path).isFile() && !WritableByMode(path))
        return QStringLiteral("cannot write %1: the file is read-only")
            .arg(QDir::toNativeSeparators(path));
    if (const auto failed = AppendWhole(path, UpdateRecordLine(record), UpdateRecordHeader()))
        return QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), *failed);
    return std::nullopt;
}

QString UpdateRecordBeside(const QString& settingsFile) {
    return QFileInfo(settingsFile).dir().filePath(UpdateRecordFileName);
}

// RunStarted leaves these two fields as they are, so the unit may be identified before the run
// starts.
void UpdateRecorder::UnitIdentified(const QString& application, const QString& version) {
    record.unitApplication = application;
    record.unitVersion = version;
}

void UpdateRecorder::RunStarted(const QString& port, const QString& device,
                                const DeviceHeader& header, std::optional<std::uint32_t> imageCrc) {
    // Local time with its offset, unambiguous across a change of summer time.
    const QDateTime now = QDateTime::currentDateTime();
    record.time = now.toOffsetFromUtc(now.offsetFromUtc());
    record.port = port;
    record.device = device;
    record.writtenApplication = Text8(header.name);
    record.writtenVersion = Text8(header.version);
    record.result.clear();
    record.blocksWritten = 0;
    record.imageCrc = imageCrc;
    record.verify.clear();
    clock.start();
    running = true;
    // A line still held from an earlier run is dropped, as its fields have just been overwritten.
    holding = false;
}

std::optional<QString> UpdateRecorder::RunEnded(const QString& result, int blocksWritten,
                                                bool readBackFollows) {
    if (!running)
        return std::nullopt;
    running = false;
    record.result = result;
    record.blocksWritten = blocksWritten;
    // The time of the writing alone: the read-back is a check of it.
    record.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    holding = readBackFollows;
    if (holding)
        return std::nullopt;
    return AppendUpdateRecord(path, record);
}

std::optional<QString> UpdateRecorder::Verified(const QString& outcome) {
    if (!holding)
        return std::nullopt;
    // Cleared before the append, so a failed write is reported once and a second call writes
    // nothing.
    holding = false;
    record.verify = outcome;
    return AppendUpdateRecord(path, record);
}
