// The record of updates: its CSV, the file it grows, and the image header it names.
#include "FaultFiles.h"
#include "Files.h"
#include "TestImage.h"
#include "update/UpdateRecord.h"

#include "core/FileCalls.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

#include <ctime>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// What the rows state of an append: the reason it failed, nothing when it worked.
std::optional<QString> FailureOf(const FileAnswer& appended) {
    return appended.Ok() ? std::nullopt : std::optional(appended.error);
}

UpdateRecord Sample() {
    UpdateRecord r;
    r.time = QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56, 789), Qt::OffsetFromUTC, 2 * 3600);
    r.port = "COM1";
    r.device = "/dev/ttyUSB0";
    r.unitApplication = "TEST0";
    r.unitVersion = "1.0.0a";
    r.writtenApplication = "TESTA";
    r.writtenVersion = "9.9.9t";
    r.result = "New Firmware is loaded.";
    r.blocksWritten = 22;
    r.seconds = 4.26;
    r.imageCrc = 0x0BADF00D;
    r.verify = VerifyDiffers(0x0002192C);
    r.operatorName = "J. Doe";
    r.workOrder = "WO-4711";
    r.unitPart = "F20-0100-02";
    r.unitSerial = "SN123";
    r.toolVersion = "1.2.3";
    r.programSha256 = QString(64, 'a');
    r.imageSha256 = QString(64, 'b');
    return r;
}

const QByteArray Header = "time,port,device,unit application,unit version,written application,"
                          "written version,result,blocks written,seconds,image crc32,verify,"
                          "operator,work order,unit part number,unit serial number,"
                          "tool version,program sha256,image sha256\r\n";
// The header records kept before the work was named.
const QByteArray TwelveColumnHeader =
    "time,port,device,unit application,unit version,written application,"
    "written version,result,blocks written,seconds,image crc32,verify\r\n";
// The header records kept before the image's CRC-32 and the read-back were.
const QByteArray TenColumnHeader = "time,port,device,unit application,unit version,written "
                                   "application,written version,result,blocks written,seconds\r\n";
const QByteArray SampleLine = "2024-05-01T12:34:56+02:00,COM1,/dev/ttyUSB0,TEST0,1.0.0a,TESTA,"
                              "9.9.9t,New Firmware is loaded.,22,4.3,0x0BADF00D,"
                              "differs at 0x0002192C,J. Doe,WO-4711,F20-0100-02,SN123,1.2.3," +
                              QByteArray(64, 'a') + "," + QByteArray(64, 'b') + "\r\n";

#ifndef Q_OS_WIN
// Another program's hold on the record: its lock taken through a descriptor of
// its own, which flock sets against this program's, and given back on Release.
class LockHolder {
public:
    explicit LockHolder(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
    ~LockHolder() { Release(); }
    bool Held() const { return fd >= 0 && held; }
    bool Take() { return held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
    void Release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
    bool held = false;
};

// TZ for the C library and Qt while it lives.
class TimeZoneSet {
public:
    explicit TimeZoneSet(const QByteArray& tz)
        : before(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", tz);
        ::tzset();
    }
    ~TimeZoneSet() {
        if (had)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray before;
    bool had;
};
#endif

} // namespace

class TestUpdateRecord : public QObject {
    Q_OBJECT
private slots:
    void line() { QCOMPARE(UpdateRecordLine(Sample()), SampleLine); }

    // A firmware record packed before the check carries a field of 0: the
    // CRC computed here is not the packer's, and the column says so after it.
    void crcColumn_data() {
        QTest::addColumn<bool>("crc");
        QTest::addColumn<bool>("unchecked");
        QTest::addColumn<QByteArray>("column");
        QTest::newRow("checked") << true << false << QByteArray("0x0BADF00D");
        QTest::newRow("unchecked") << true << true << QByteArray("0x0BADF00D unchecked");
        QTest::newRow("no image") << false << false << QByteArray();
        QTest::newRow("no image, flag alone") << false << true << QByteArray();
    }
    void crcColumn() {
        QFETCH(bool, crc);
        QFETCH(bool, unchecked);
        QFETCH(QByteArray, column);
        UpdateRecord r = Sample();
        if (!crc)
            r.imageCrc.reset();
        r.imageUnchecked = unchecked;
        const QList<QByteArray> fields = UpdateRecordLine(r).trimmed().split(',');
        QCOMPARE(fields.size(), 19);
        QCOMPARE(fields[10], column);
    }

    // Names and messages come from the unit and the user: a spreadsheet must
    // still see ten fields.
    void csvField_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::newRow("plain") << "DEMO1"
                               << "DEMO1";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("comma") << "A,B"
                               << "\"A,B\"";
        QTest::newRow("quote") << "say \"hi\""
                               << "\"say \"\"hi\"\"\"";
        QTest::newRow("line break") << "a\nb"
                                    << "\"a\nb\"";
        QTest::newRow("carriage return") << "a\rb"
                                         << "\"a\rb\"";
        QTest::newRow("padded name") << "F20  "
                                     << "\"F20  \"";
        QTest::newRow("leading blank") << " x"
                                       << "\" x\"";
    }
    void csvField() {
        QFETCH(QString, text);
        QFETCH(QString, field);
        QCOMPARE(CsvField(text), field);
    }

    // What a technician types goes into the line as the unit's text does: a
    // spreadsheet still sees nineteen fields, each where it belongs.
    void technicianText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("comma") << "Doe, J." << QByteArray("\"Doe, J.\"");
        QTest::newRow("quote") << "J. \"Jo\" Doe" << QByteArray("\"J. \"\"Jo\"\" Doe\"");
        QTest::newRow("line break") << "WO\n1" << QByteArray("WO\\x0A1");
        QTest::newRow("escape sequence") << "\x1b[2J" << QByteArray("\\x1B[2J");
        QTest::newRow("not ASCII") << QString::fromUtf8("Jürgen") << QByteArray("Jürgen");
    }
    void technicianText() {
        QFETCH(QString, text);
        QFETCH(QByteArray, field);
        for (QString UpdateRecord::*member : {&UpdateRecord::operatorName, &UpdateRecord::workOrder,
                                              &UpdateRecord::unitPart, &UpdateRecord::unitSerial}) {
            UpdateRecord r = Sample();
            r.*member = text;
            QByteArray line = UpdateRecordLine(r);
            QVERIFY(line.endsWith("\r\n"));
            line.chop(2);
            QVERIFY2(!line.contains('\n') && !line.contains('\r') && !line.contains('\x1b'),
                     line.constData());
            QVERIFY2(line.contains("," + field + ","), line.constData());
            // The fields after it stay where they were.
            QVERIFY(line.endsWith("," + QByteArray(64, 'a') + "," + QByteArray(64, 'b')));
        }
    }

    // The program file's SHA-256; a file that cannot be read gives none and
    // says why.
    void fileDigest() {
        QTemporaryDir dir;
        const QString path = dir.filePath("program");
        QVERIFY(WriteFile(path, "abc"));
        const FileDigest good = Sha256OfFile(path);
        QCOMPARE(good.sha256,
                 QString("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        QVERIFY(good.failure.isEmpty());
        const FileDigest missing = Sha256OfFile(dir.filePath("gone"));
        QVERIFY(missing.sha256.isEmpty());
        QVERIFY(!missing.failure.isEmpty());
        QVERIFY2(ProgramDigestWarning(missing).contains(missing.failure),
                 qPrintable(ProgramDigestWarning(missing)));
        // A folder opens but cannot be read.
        const FileDigest folder = Sha256OfFile(dir.path());
        QVERIFY(folder.sha256.isEmpty());
        QVERIFY(!folder.failure.isEmpty());
    }

    // A new file starts with the header; later runs only add their lines.
    void appendGrowsTheFile_data() {
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("no file") << QByteArray() << false << Header + SampleLine + SampleLine;
        QTest::newRow("empty file") << QByteArray() << true << Header + SampleLine + SampleLine;
        QTest::newRow("earlier lines kept")
            << Header + "old line\r\n"
            << true << Header + "old line\r\n" + SampleLine + SampleLine;
        // Its ten columns keep their names; the new ones follow them.
        QTest::newRow("older header kept")
            << TenColumnHeader + "old line\r\n"
            << true << TenColumnHeader + "old line\r\n" + SampleLine + SampleLine;
        QTest::newRow("header before the work's columns kept")
            << TwelveColumnHeader + "old line\r\n"
            << true << TwelveColumnHeader + "old line\r\n" + SampleLine + SampleLine;
    }
    void appendGrowsTheFile() {
        QFETCH(QByteArray, existing);
        QFETCH(bool, exists);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        if (exists)
            QVERIFY(WriteFile(path, existing));
        QCOMPARE(FailureOf(AppendUpdateRecord(path, Sample())), std::nullopt);
        QCOMPARE(FailureOf(AppendUpdateRecord(path, Sample())), std::nullopt);
        QCOMPARE(ReadFile(path), expected);
    }

    // A line goes in whole or not at all, and never glued onto another: a
    // fault injected at a step of the append, or a tmpfs really full, leaves
    // the file as it was and names the system's reason.
    void appendFaults_data() {
        QTest::addColumn<QByteArray>("existing"); // "-": no file
        QTest::addColumn<QString>("step");        // FaultyFiles' step; "tmpfs": a full tmpfs
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("new file: header and line")
            << QByteArray("-") << "" << 0 << Header + SampleLine;
        const QByteArray torn = Header + "2024-05-01T12:34:56+02:00,COM1,/dev/tty";
        QTest::newRow("last line unfinished: a line end first")
            << torn << "" << 0 << torn + "\r\n" + SampleLine;
        QTest::newRow("last line ends in a lone CR") << torn + "\r"
                                                     << "" << 0 << torn + "\r\n" + SampleLine;
        QTest::newRow("short write, then no space: cut back")
            << Header << "short write" << ENOSPC << Header;
        QTest::newRow("write: I/O error") << Header << "write" << EIO << Header;
        QTest::newRow("new file, short write: nothing kept but the empty file")
            << QByteArray("-") << "short write" << ENOSPC << QByteArray();
        // The file's last page has 50 bytes of room: the line would be torn there.
        const QByteArray nearlyFull =
            Header + QByteArray(4096 - 50 - Header.size() - 2, 'x') + "\r\n";
        QTest::newRow("full tmpfs, line across a page: cut back")
            << nearlyFull << "tmpfs" << ENOSPC << nearlyFull;
        QTest::newRow("full tmpfs, room in the last page: whole line")
            << Header << "tmpfs" << 0 << Header + SampleLine;
    }
    void appendFaults() {
        QFETCH(QByteArray, existing);
        QFETCH(QString, step);
        QFETCH(int, error);
        QFETCH(QByteArray, after);
        QTemporaryDir temp;
        Tmpfs tmpfs(64 * 1024);
        if (step == "tmpfs" && !tmpfs.Mounted())
            QSKIP("no tmpfs can be mounted here (root only)");
        const QString path =
            (step == "tmpfs" ? tmpfs.Path() : temp.path()) + "/" + UpdateRecordFileName;
        if (existing != "-")
            QVERIFY(WriteFile(path, existing));
        if (step == "tmpfs")
            QVERIFY(tmpfs.Fill());
        std::optional<FaultyFiles> faults;
        if (step != "tmpfs" && !step.isEmpty())
            faults.emplace(step, error);
        const auto failed = FailureOf(AppendUpdateRecord(path, Sample()));
        faults.reset();
        if (error)
            QCOMPARE(failed.value_or(QString()),
                     "cannot write " + QDir::toNativeSeparators(path) + ": " + SystemText(error));
        else
            QCOMPARE(failed, std::nullopt);
        QCOMPARE(ReadFile(path), after);
    }

    void unwritableRecordNamesItself_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder missing") << "missing/F20-updates.csv"
                                        << "";
        QTest::newRow("a folder") << "folder"
                                  << "not a file";
        // Made read-only to be kept as it is: not added to, not even by root.
        QTest::newRow("read-only file") << "readonly.csv"
                                        << "read-only";
    }
    void unwritableRecordNamesItself() {
        QFETCH(QString, relative);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("folder");
        const QString readOnly = dir.filePath("readonly.csv");
        QVERIFY(WriteFile(readOnly, Header));
        QVERIFY(QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        const QString path = dir.filePath(relative);
        const auto failed = FailureOf(AppendUpdateRecord(path, Sample()));
        QVERIFY(failed);
        QVERIFY2(failed->contains(QDir::toNativeSeparators(path)) && failed->contains(reason),
                 qPrintable(*failed));
        QCOMPARE(ReadFile(readOnly), Header);
    }

#ifndef Q_OS_WIN
    // Another program appends to the same record while this one's write is
    // held back: the lock keeps their lines whole and apart, one header on a
    // new record, and a cut-back after a full disk removes only this
    // program's own bytes.
    void anotherProgramAppends_data() {
        QTest::addColumn<bool>("newRecord");
        QTest::addColumn<QString>("step"); // this program's fault; "-": none
        QTest::addColumn<int>("error");
        QTest::newRow("new record: one header") << true << "-" << 0;
        QTest::newRow("write cut short on a full disk: the other's line kept")
            << false << "short write" << ENOSPC;
    }
    void anotherProgramAppends() {
        QFETCH(bool, newRecord);
        QFETCH(QString, step);
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        if (!newRecord)
            QVERIFY(WriteFile(path, Header));
        UpdateRecord other = Sample();
        other.port = "COM2";
        pid_t child = -1;
        std::optional<FaultyFiles> faults(std::in_place, step, error);
        faults->beforeWrite = [&] {
            child = ::fork();
            if (child == 0) {
                // Another program: none of this one's open files, its lock included.
                ::close_range(3, ~0u, 0);
                UseFileCalls(nullptr);
                ::_exit(FailureOf(AppendUpdateRecord(path, other)) ? 1 : 0);
            }
            // The other program opens the record and asks for its lock
            // while this one holds it, its line not yet written.
            QThread::msleep(200);
        };
        const auto failed = FailureOf(AppendUpdateRecord(path, Sample()));
        faults.reset();
        QVERIFY(child > 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(failed.has_value(), error != 0);
        QCOMPARE(ReadFile(path),
                 Header + (error ? QByteArray() : SampleLine) + UpdateRecordLine(other));
    }
#endif

    void besideTheSettingsFile() {
        QCOMPARE(UpdateRecordBeside("/opt/f20/F20.INI"), QString("/opt/f20/F20-updates.csv"));
        QCOMPARE(UpdateRecordBeside("F20.INI"), QString("./F20-updates.csv"));
    }

    // A run's fields come from the header read, the run's start and its end.
    void recorderCollectsOneRun() {
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        UpdateRecorder recorder(path);
        QVERIFY(!recorder.RunEnded("never started", 0));
        recorder.UnitIdentified("TEST0", "");
        DeviceHeader image;
        image.name = "TESTA";
        recorder.RunStarted("COM2", "/dev/pts/7", image, 0x12345678u, true);
        const auto ended = recorder.RunEnded("Program write failed - please repeat", 3);
        QVERIFY(ended);
        QVERIFY(ended->imageUnchecked);
        QVERIFY(!recorder.RunEnded("ended twice", 3));
        QCOMPARE(FailureOf(AppendUpdateRecord(path, *ended)), std::nullopt);
        const QList<QByteArray> lines = ReadFile(path).split('\n');
        QCOMPARE(lines.size(), 3);
        const QByteArray line = lines[1];
        QVERIFY2(line.contains(",COM2,/dev/pts/7,TEST0,,TESTA,,Program write failed - please "
                               "repeat,3,0."),
                 line.constData());
        QVERIFY(
            QDateTime::fromString(QString::fromLatin1(line.left(line.indexOf(','))), Qt::ISODate)
                .isValid());
        QVERIFY2(line.contains(",0x12345678 unchecked,"), line.constData());
    }

    // The work is named in each run's line; the image's SHA-256 only where an
    // image was written.
    void recorderNamesTheWork() {
        UpdateRecorder recorder("unused.csv");
        recorder.SetWork({.operatorName = "J. Doe",
                          .workOrder = "WO-1",
                          .unitPart = "P-1",
                          .unitSerial = "SN1",
                          .toolVersion = "1.2.3",
                          .programSha256 = "ab"});
        recorder.RunStarted("COM1", "/dev/pts/1", DeviceHeader(), 1u, false, "cd");
        const auto first = recorder.RunEnded("New Firmware is loaded.", 22);
        QVERIFY(first);
        QCOMPARE(first->operatorName, QString("J. Doe"));
        QCOMPARE(first->workOrder, QString("WO-1"));
        QCOMPARE(first->unitPart, QString("P-1"));
        QCOMPARE(first->unitSerial, QString("SN1"));
        QCOMPARE(first->toolVersion, QString("1.2.3"));
        QCOMPARE(first->programSha256, QString("ab"));
        QCOMPARE(first->imageSha256, QString("cd"));
        recorder.RunStarted("COM1", "/dev/pts/1", DeviceHeader(), std::nullopt, false, "cd");
        const auto none = recorder.RunEnded("Cannot locate code data", 0);
        QVERIFY(none);
        QCOMPARE(none->imageSha256, QString());
        QCOMPARE(none->operatorName, QString("J. Doe"));
    }

    // With a read-back the line waits for its outcome.
    void recorderHoldsForTheReadBack() {
        UpdateRecorder recorder("unused.csv");
        QVERIFY(!recorder.Verified(VerifyMatch));
        recorder.RunStarted("COM1", "/dev/pts/1", DeviceHeader(), 1u);
        QVERIFY(!recorder.RunEnded("New Firmware is loaded.", 22, true));
        QVERIFY(recorder.Holding());
        const auto verified = recorder.Verified(VerifyMatch);
        QVERIFY(verified);
        QCOMPARE(verified->verify, VerifyMatch);
        QCOMPARE(verified->result, QString("New Firmware is loaded."));
        QVERIFY(!recorder.Holding());
    }

#ifndef Q_OS_WIN
    // Another program holds the record's lock: the line waits for it off the
    // event loop. The loop turns meanwhile (here it is what gives the lock
    // back; waiting on the loop, the line would fail after LockWaitMs with the
    // lock never given back), lines keep their order, and the outcome comes
    // back through the loop.
    void writerWaitsOffTheLoop() {
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        QVERIFY(WriteFile(path, Header));
        LockHolder other(path);
        QVERIFY(other.Take());
        RecordWriter writer;
        QSignalSpy failed(&writer, &RecordWriter::Failed);
        QSignalSpy settled(&writer, &RecordWriter::Settled);
        UpdateRecord second = Sample();
        second.port = "COM2";
        writer.Append(path, Sample());
        writer.Append(path, second);
        QVERIFY(writer.Pending());
        int turns = 0;
        QTimer loop;
        loop.setInterval(1);
        QObject::connect(&loop, &QTimer::timeout, [&] {
            // Given back a few turns on: the loop has gone on while the line waited.
            if (++turns == 20)
                other.Release();
        });
        loop.start();
        QVERIFY(settled.wait(LockWaitMs * 3));
        QVERIFY(turns >= 20);
        QVERIFY(!writer.Pending());
        QCOMPARE(failed.count(), 0);
        QCOMPARE(settled.count(), 1);
        QCOMPARE(ReadFile(path), Header + SampleLine + UpdateRecordLine(second));
    }

    // A lock kept past LockWaitMs: the line is reported, not written, and the
    // writer settles all the same.
    void writerReportsALockKept() {
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        QVERIFY(WriteFile(path, Header));
        LockHolder other(path);
        QVERIFY(other.Take());
        RecordWriter writer;
        QSignalSpy failed(&writer, &RecordWriter::Failed);
        QSignalSpy settled(&writer, &RecordWriter::Settled);
        writer.Append(path, Sample());
        QVERIFY(settled.wait(LockWaitMs * 3));
        QCOMPARE(failed.count(), 1);
        QVERIFY2(failed[0][0].toString().contains("kept it locked"),
                 qPrintable(failed[0][0].toString()));
        QCOMPARE(ReadFile(path), Header);
    }

    // The program ends while a line waits for the lock: the end waits for it.
    void writerEndsWithItsLines() {
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        QVERIFY(WriteFile(path, Header));
        LockHolder other(path);
        QVERIFY(other.Take());
        std::optional<RecordWriter> writer(std::in_place);
        writer->Append(path, Sample());
        // The loop is not turning now: another thread gives the lock back.
        std::unique_ptr<QThread> release(QThread::create([&other] {
            QThread::msleep(200);
            other.Release();
        }));
        release->start();
        writer.reset();
        release->wait();
        QCOMPARE(ReadFile(path), Header + SampleLine);
    }

    // Root follows a link for the record only as Linux's protected_symlinks
    // lets it in a sticky folder: when the link is root's own or its folder's
    // owner's. Refused, nothing is written, neither to the target nor beside it.
    void rootAndLinks_data() {
        QTest::addColumn<int>("linkOwner");
        QTest::addColumn<int>("folderOwner");
        QTest::addColumn<bool>("followed");
        constexpr int Nobody = 65534;
        QTest::newRow("another user's link in root's folder") << Nobody << 0 << false;
        QTest::newRow("another user's link in a third user's folder") << Nobody << 1 << false;
        QTest::newRow("root's own link") << 0 << Nobody << true;
        QTest::newRow("the folder owner's link") << Nobody << Nobody << true;
    }
    void rootAndLinks() {
        QFETCH(int, linkOwner);
        QFETCH(int, folderOwner);
        QFETCH(bool, followed);
        if (::geteuid() != 0)
            QSKIP("needs root: links and folders of other users");
        QTemporaryDir dir;
        const QString folder = dir.filePath("shop");
        QVERIFY(QDir().mkpath(folder));
        const QString target = dir.filePath("target.csv");
        QVERIFY(WriteFile(target, "root's own file\n"));
        const QString path = folder + "/" + UpdateRecordFileName;
        QVERIFY(QFile::link(target, path));
        QCOMPARE(::lchown(QFile::encodeName(path).constData(), uid_t(linkOwner), gid_t(-1)), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), uid_t(folderOwner), gid_t(-1)), 0);
        const auto failed = FailureOf(AppendUpdateRecord(path, Sample()));
        if (followed) {
            QCOMPARE(failed, std::nullopt);
            QCOMPARE(ReadFile(target), "root's own file\n" + SampleLine);
            return;
        }
        QVERIFY(failed);
        QVERIFY2(failed->contains(path) &&
                     failed->contains(QString("symbolic link that user %1 owns").arg(linkOwner)),
                 qPrintable(*failed));
        QCOMPARE(ReadFile(target), QByteArray("root's own file\n"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList(UpdateRecordFileName));
    }

    // A link to nowhere is named as such; nothing is made at its far end.
    void danglingLink() {
        QTemporaryDir dir;
        const QString path = dir.filePath(UpdateRecordFileName);
        QVERIFY(QFile::link(dir.filePath("gone.csv"), path));
        const auto failed = FailureOf(AppendUpdateRecord(path, Sample()));
        QVERIFY(failed);
        QVERIFY2(failed->contains("a symbolic link to " + dir.filePath("gone.csv") +
                                  ", which does not exist"),
                 qPrintable(*failed));
        QVERIFY(!QFile::exists(dir.filePath("gone.csv")));
    }

    // The run's local time with the offset the system gives for it, whatever
    // TZ says: a zone by name, a POSIX rule, UTC, an empty TZ and one the
    // system does not know (which it takes as UTC). ISO 8601, read back to the
    // same moment.
    void localTimeOffset_data() {
        QTest::addColumn<QByteArray>("tz");
        QTest::newRow("zone by name") << QByteArray("Europe/Berlin");
        QTest::newRow("half-hour zone") << QByteArray("Asia/Kolkata");
        QTest::newRow("POSIX rule") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3");
        QTest::newRow("UTC") << QByteArray("UTC");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("unknown zone") << QByteArray("Nowhere/Atlantis");
    }
    void localTimeOffset() {
        QFETCH(QByteArray, tz);
        const TimeZoneSet zone(tz);
        UpdateRecorder recorder("unused.csv");
        const std::time_t before = std::time(nullptr);
        recorder.RunStarted("COM1", "/dev/pts/1", DeviceHeader());
        const auto ended = recorder.RunEnded("New Firmware is loaded.", 1);
        QVERIFY(ended);
        const QString text = QString::fromLatin1(UpdateRecordLine(*ended).split(',').first());
        const QDateTime read = QDateTime::fromString(text, Qt::ISODate);
        QVERIFY2(read.isValid(), qPrintable(text));
        QVERIFY2(qAbs(read.toSecsSinceEpoch() - qint64(before)) <= 2, qPrintable(text));
        // The offset and the wall clock the system gives for that moment.
        const std::time_t at = std::time_t(read.toSecsSinceEpoch());
        std::tm local{};
        QVERIFY(::localtime_r(&at, &local));
        QCOMPARE(ended->time.offsetFromUtc(), int(local.tm_gmtoff));
        QCOMPARE(read.offsetFromUtc(), int(local.tm_gmtoff));
        QCOMPARE(read.time().hour(), local.tm_hour);
        QCOMPARE(read.time().minute(), local.tm_min);
        if (tz == "Europe/Berlin" && QFile::exists("/usr/share/zoneinfo/Europe/Berlin"))
            QVERIFY(local.tm_gmtoff == 3600 || local.tm_gmtoff == 7200);
    }
#endif

    void imageHeader_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("version");
        const QByteArray good = testimage::Image(64, "TESTA", "9.9.9t");
        QByteArray badVersion = good;
        badVersion[testimage::VersionLengthAt] = 7;
        QTest::newRow("both") << good << QByteArray("TESTA") << QByteArray("9.9.9t");
        QTest::newRow("version length wrong") << badVersion << QByteArray("TESTA") << QByteArray();
        // The unit's flash past the image is 0xFF, and so reads the header.
        QTest::newRow("image ends inside the header")
            << good.left(20) << QByteArray("TES\xFF\xFF") << QByteArray();
        QTest::newRow("empty image") << QByteArray() << QByteArray() << QByteArray();
    }
    void imageHeader() {
        QFETCH(QByteArray, image);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, version);
        const DeviceHeader h = ImageHeader(std::span(
            reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())));
        QCOMPARE(h.name.value_or(QByteArray()), name);
        QCOMPARE(h.version.value_or(QByteArray()), version);
    }
};

QTEST_GUILESS_MAIN(TestUpdateRecord)

#include "tst_updaterecord.moc"
