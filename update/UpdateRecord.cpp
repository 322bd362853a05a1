#include "UpdateRecord.h"

#include "ErrorText.h"
#include "WholeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QStringList Columns = {"time",
                             "port",
                             "device",
                             "unit application",
                             "unit version",
                             "written application",
                             "written version",
                             "result",
                             "blocks written",
                             "seconds"};

QByteArray Line(const QStringList& fields) {
    QStringList quoted;
    for (const QString& f : fields)
        quoted << CsvField(Printable(f));
    return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

QString Text8(const std::optional<QByteArray>& text) {
    return text ? QString::fromLatin1(*text) : QString();
}

} // namespace

QString CsvField(const QString& text) {
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
                       text.startsWith(QLatin1Char(' ')) || text.endsWith(QLatin1Char(' '));
    if (!quote)
        return text;
    QString doubled = text;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

QByteArray UpdateRecordHeader() {
    return Line(Columns);
}

QByteArray UpdateRecordLine(const UpdateRecord& r) {
    return Line({r.time.toString(Qt::ISODate), r.port, r.device, r.unitApplication, r.unitVersion,
                 r.writtenApplication, r.writtenVersion, r.result, QString::number(r.blocksWritten),
                 QString::number(r.seconds, 'f', 1)});
}

std::optional<QString> AppendUpdateRecord(const QString& path, const UpdateRecord& record) {
    if (const auto failed = AppendWhole(path, UpdateRecordLine(record), UpdateRecordHeader()))
        return QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), *failed);
    return std::nullopt;
}

QString UpdateRecordBeside(const QString& settingsFile) {
    return QFileInfo(settingsFile).dir().filePath(UpdateRecordFileName);
}

void UpdateRecorder::UnitIdentified(const QString& application, const QString& version) {
    record.unitApplication = application;
    record.unitVersion = version;
}

void UpdateRecorder::RunStarted(const QString& port, const QString& device,
                                const DeviceHeader& header) {
    // Local time with its offset, unambiguous across a change of summer time.
    const QDateTime now = QDateTime::currentDateTime();
    record.time = now.toOffsetFromUtc(now.offsetFromUtc());
    record.port = port;
    record.device = device;
    record.writtenApplication = Text8(header.name);
    record.writtenVersion = Text8(header.version);
    record.result.clear();
    record.blocksWritten = 0;
    clock.start();
    running = true;
}

std::optional<QString> UpdateRecorder::RunEnded(const QString& result, int blocksWritten) {
    if (!running)
        return std::nullopt;
    running = false;
    record.result = result;
    record.blocksWritten = blocksWritten;
    record.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    return AppendUpdateRecord(path, record);
}
