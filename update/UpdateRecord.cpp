#include "update/UpdateRecord.h"

#include "core/ErrorText.h"
#include "core/Platform.h"
#include "core/WholeFile.h"
#include "update/Payload.h"
#include "update/UnitText.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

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
                             "seconds",
                             "image crc32",
                             "verify",
                             "operator",
                             "work order",
                             "unit part number",
                             "unit serial number",
                             "tool version",
                             "program sha256",
                             "image sha256"};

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

QStringList UpdateRecordColumns() {
    return Columns;
}

QStringList UpdateRecordFields(const UpdateRecord& r) {
    // The CRC comes first in its column, so that a reader that takes the
    // column's first word still finds it.
    QString crc = r.imageCrc ? Hex32(*r.imageCrc) : QString();
    if (r.imageCrc && r.imageUnchecked)
        crc += QLatin1Char(' ') + UncheckedCrcText;
    return {r.time.toString(Qt::ISODate),
            r.port,
            r.device,
            r.unitApplication,
            r.unitVersion,
            r.writtenApplication,
            r.writtenVersion,
            r.result,
            QString::number(r.blocksWritten),
            QString::number(r.seconds, 'f', 1),
            crc,
            r.verify,
            r.operatorName,
            r.workOrder,
            r.unitPart,
            r.unitSerial,
            r.toolVersion,
            r.programSha256,
            r.imageSha256};
}

QByteArray UpdateRecordLine(const UpdateRecord& r) {
    return Line(UpdateRecordFields(r));
}

QString VerifyDiffers(std::uint32_t address) {
    return QStringLiteral("differs at %1").arg(Hex32(address));
}

QString VerifyReadFailed(std::uint32_t address) {
    return QStringLiteral("read failed at %1").arg(Hex32(address));
}

QString VerifyText(const ReadBackResult& result) {
    using Kind = ReadBackResult::Kind;
    switch (result.kind) {
    case Kind::Match:
        return VerifyMatch;
    case Kind::Differs:
        return VerifyDiffers(result.address);
    case Kind::StaleBlank:
        return QStringLiteral("blank block at %1 still holds older data")
            .arg(Hex32(result.address));
    case Kind::HeaderOnly:
        return QStringLiteral("not verified: this unit answers reads only at its header");
    case Kind::ReadFailed:
        // Every block was acknowledged: the unit is loaded, only not read back.
        return QStringLiteral("not verified: no whole reply to the read at %1")
            .arg(Hex32(result.address));
    case Kind::Stopped:
        return VerifyStopped;
    case Kind::NotRun:
        break;
    }
    return {};
}

FileAnswer AppendUpdateRecord(const QString& path, const UpdateRecord& record) {
    // The shop made it read-only to keep it as it is: root's write access is
    // no reason to add to it.
    if (QFileInfo(path).isFile() && !WritableByMode(path))
        return FileFailed(QStringLiteral("cannot write %1: the file is read-only")
                              .arg(QDir::toNativeSeparators(path)));
    const FileAnswer appended = AppendWhole(path, UpdateRecordLine(record), UpdateRecordHeader());
    if (!appended.Ok())
        return FileFailed(QStringLiteral("cannot write %1: %2")
                              .arg(QDir::toNativeSeparators(path), appended.error));
    return appended;
}

FileDigest Sha256OfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {.sha256 = {}, .failure = file.errorString()};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        return {.sha256 = {},
                .failure = file.errorString().isEmpty() ? QStringLiteral("read failed")
                                                        : file.errorString()};
    return {.sha256 = QString::fromLatin1(hash.result().toHex()), .failure = {}};
}

QString ProgramDigestWarning(const FileDigest& digest) {
    return QStringLiteral("the update record names no SHA-256 of this program: cannot read "
                          "its file: %1")
        .arg(digest.failure);
}

QString UpdateRecordBeside(const QString& settingsFile) {
    return QFileInfo(settingsFile).dir().filePath(UpdateRecordFileName);
}

void UpdateRecorder::SetWork(const RecordWork& w) {
    work = w;
}

// RunStarted leaves these two fields as they are, so the unit may be identified before the run
// starts.
void UpdateRecorder::UnitIdentified(const QString& application, const QString& version) {
    record.unitApplication = application;
    record.unitVersion = version;
}

void UpdateRecorder::RunStarted(const QString& port, const QString& device,
                                const DeviceHeader& header, std::optional<std::uint32_t> imageCrc,
                                bool unchecked, const QString& imageSha256) {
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
    record.imageUnchecked = imageCrc && unchecked;
    record.verify.clear();
    record.operatorName = work.operatorName;
    record.workOrder = work.workOrder;
    record.unitPart = work.unitPart;
    record.unitSerial = work.unitSerial;
    record.toolVersion = work.toolVersion;
    record.programSha256 = work.programSha256;
    record.imageSha256 = imageCrc ? imageSha256 : QString();
    clock.start();
    running = true;
    holding = false;
}

std::optional<UpdateRecord> UpdateRecorder::RunEnded(const QString& result, int blocksWritten,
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
    return record;
}

std::optional<UpdateRecord> UpdateRecorder::Verified(const QString& outcome) {
    if (!holding)
        return std::nullopt;
    holding = false;
    record.verify = outcome;
    return record;
}

RecordWriter::RecordWriter(QObject* parent) : QObject(parent) {}

RecordWriter::~RecordWriter() {
    if (!worker)
        return;
    {
        const QMutexLocker lock(&mutex);
        ending = true;
    }
    wake.wakeAll();
    // The lines still queued go first: the thread ends once they are written.
    worker->wait();
}

void RecordWriter::Append(const QString& path, const UpdateRecord& record) {
    ++pending;
    {
        const QMutexLocker lock(&mutex);
        jobs.push_back({path, record});
    }
    wake.wakeAll();
    if (!worker) {
        worker.reset(QThread::create([this] { Work(); }));
        worker->start();
    }
}

void RecordWriter::Work() {
    for (;;) {
        Job job;
        {
            QMutexLocker lock(&mutex);
            while (jobs.empty() && !ending)
                wake.wait(&mutex);
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        const FileAnswer appended = AppendUpdateRecord(job.path, job.record);
        // Told on the writer's own thread; dropped with the writer once it is gone.
        QMetaObject::invokeMethod(
            this, [this, appended] { Done(appended); }, Qt::QueuedConnection);
    }
}

void RecordWriter::Done(const FileAnswer& appended) {
    --pending;
    if (!appended.Ok())
        emit Failed(appended.error);
    if (pending == 0)
        emit Settled();
}
