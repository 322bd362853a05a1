// build/f20-flash as a separate process against build/f20-sim over a pseudo-terminal: what a
// workshop script sees (exit code, standard output, the record) and what the unit ends up holding.
// Each case runs a copy of the program in a folder of its own, where its F20.INI and its record
// live.
#include "Files.h"
#include "LineNoise.h"
#include "PortHolder.h"
#include "Pty.h"
#include "Terminal.h"
#include "TestImage.h"
#include "flash/FlashConsole.h"
#include "flash/PortBoard.h"
#include "flash/PortList.h"
#include "link/TComm.h"
#include "update/Payload.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int Patience = 15000; // ms; a guard against a hang, never a measure of speed
constexpr qsizetype FlashBytes = 524288;

const QString Loaded = "New Firmware is loaded.";
const QString WriteFailed = "Program write failed - please repeat";
const QString Stopped = "Programming stopped - the unit must be programmed again";

QString Built(const QString& name) {
    return qEnvironmentVariable("F20_BUILD_DIR") + "/" + name;
}

using testimage::BlockBytes;
using testimage::Image;

// Intel HEX as Windows tools write it.
QByteArray WindowsHex(const QByteArray& image) {
    return testimage::IntelHex(image).replace("\n", "\r\n");
}

// The unit's flash after `blocks` data blocks of `image` went in over `before`.
QByteArray FlashAfter(const QByteArray& before, const QByteArray& image, int blocks) {
    QByteArray flash(FlashBytes, '\xFF');
    flash.replace(0, before.size(), before);
    for (qsizetype at = 0; at < image.size() && blocks > 0; at += BlockBytes) {
        if (testimage::IsBlank(image, int(at / BlockBytes)))
            continue;
        QByteArray block = image.mid(at, BlockBytes);
        block.append(QByteArray(BlockBytes - block.size(), '\xFF'));
        flash.replace(at, BlockBytes, block);
        --blocks;
    }
    return flash;
}

// One CSV line into its fields (quoted fields with doubled quotes).
QStringList CsvFields(const QString& line) {
    QStringList fields;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    return fields << field;
}

QStringList RecordLines(const QString& path) {
    const QString text = QString::fromUtf8(ReadFile(path));
    QStringList lines = text.split("\r\n");
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The updater's application name: its per-user settings folder has that name.
const QString UpdaterName = "Corvane Avionics VHF transceiver";

const QString RecordHeader = "time,port,device,unit application,unit version,written application,"
                             "written version,result,blocks written,seconds,image crc32,verify,"
                             "operator,work order,unit part number,unit serial number,"
                             "tool version,program sha256,image sha256";
constexpr int RecordColumns = 19;
// A report page rendered at 40 dots an inch: the pixels of a block's cell
// (and of the legend's swatch beside it) in its colour, about.
constexpr int CellPixels = 25;

QString Sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// f20-sim switched off, with an older application in its flash.
class Sim {
public:
    explicit Sim(const QString& dir, const QStringList& faults = {},
                 const QByteArray& before = Before())
        : dir(dir) {
        if (!WriteFile(dir + "/before.bin", before))
            return; // no far end: the test's check of it fails
        proc.start(Built("f20-sim"),
                   QStringList{"--off", "--quiet", "--status-interval", "0", "--flash-in",
                               dir + "/before.bin", "--flash-out", dir + "/after.bin"} +
                       faults);
        proc.waitForStarted(Patience);
        QDeadlineTimer deadline(Patience);
        while (!proc.canReadLine() && !deadline.hasExpired() && proc.state() == QProcess::Running)
            proc.waitForReadyRead(50);
        path = QString::fromLocal8Bit(proc.readLine()).trimmed();
    }
    ~Sim() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    // Unlike any image written over it, in every byte.
    static QByteArray Before() { return Image(5000, "TEST0", "1.0.0a", {}, 0x80); }

    void Command(const QByteArray& line) {
        proc.write(line + "\n");
        proc.waitForBytesWritten(Patience);
    }
    // Ends the simulator; its summary line, and the flash it saved.
    QString Quit() {
        Command("quit");
        proc.waitForFinished(Patience);
        const QList<QByteArray> lines = proc.readAllStandardOutput().trimmed().split('\n');
        flash = ReadFile(dir + "/after.bin");
        return QString::fromLocal8Bit(lines.last());
    }

    QString dir;
    QString path; // the line's far end, for the program
    QProcess proc;
    QByteArray flash;
};

// What the unit sends of a run read back whole: the header, then the check
// beyond it and each 256 bytes of the test image's 24 blocks, the ten that
// read as 0xFF twice (blank blocks 5 and 6, the last block's end).
constexpr int ReadBackBytes = 256 + (1 + 24 * 4 + 10) * 256;

// A loaded run is read back unless told not to.
QString SimSummary(int blocksWritten, int refused = 0, int bytesRead = ReadBackBytes) {
    return QString("summary: blocks written %1, refused %2, bad sums 0, bytes read %3")
        .arg(blocksWritten)
        .arg(refused)
        .arg(bytesRead);
}

// A copy of f20-flash in a folder of its own; its per-user settings folder is empty.
class Flash {
public:
    explicit Flash(const QString& dir) : dir(dir) {
        QDir(dir).mkpath("config");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir + "/config");
        proc.setProcessEnvironment(env);
    }
    ~Flash() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    QString Program() const { return dir + "/f20-flash"; }
    void SetEnvironment(const QString& name, const QString& value) {
        QProcessEnvironment env = proc.processEnvironment();
        env.insert(name, value);
        proc.setProcessEnvironment(env);
    }
    bool Install() {
        QFile::remove(Program());
        return QFile::copy(Built("f20-flash"), Program());
    }
    // A copy carrying `image`, packed as f20-pack packs the updater.
    bool Pack(const QString& image) {
        QFile::remove(Program());
        QProcess pack;
        pack.setStandardOutputFile(QProcess::nullDevice());
        pack.start(Built("f20-pack"), {Built("f20-flash"), image, "-o", Program()});
        return pack.waitForFinished(Patience) && pack.exitCode() == 0;
    }

    void Start(const QStringList& args) {
        proc.start(Program(), args);
        proc.waitForStarted(Patience);
    }
    // True once the program listens for the unit, so that the unit may be switched on. Its
    // "Switch on" line comes after the port has been opened and emptied of what came before;
    // a quiet program prints none and is taken to listen once it holds `device` open, which
    // leaves a moment in which a unit switched on goes unheard.
    bool WaitListening(const QString& device, bool quiet) {
        return quiet ? WaitHolding(device) : WaitError("Switch on F20/F22");
    }
    bool WaitHolding(const QString& device) {
        QDeadlineTimer deadline(Patience);
        while (!deadline.hasExpired() && proc.state() == QProcess::Running) {
            const QDir fds(QString("/proc/%1/fd").arg(proc.processId()));
            for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
                if (fd.symLinkTarget() == device)
                    return true;
            QTest::qWait(20);
        }
        return false;
    }
    // Waits for standard output to hold `count` lines starting with `prefix`.
    bool WaitOutput(const QString& prefix, int count) {
        QDeadlineTimer deadline(Patience);
        while (!deadline.hasExpired()) {
            out += proc.readAllStandardOutput();
            if (Lines(out, prefix).size() >= count)
                return true;
            if (proc.state() != QProcess::Running)
                return false;
            proc.waitForReadyRead(50);
        }
        return false;
    }
    bool WaitError(const QString& text) {
        QDeadlineTimer deadline(Patience);
        while (!deadline.hasExpired()) {
            err += proc.readAllStandardError();
            if (err.contains(text.toLocal8Bit()))
                return true;
            if (proc.state() != QProcess::Running)
                return false;
            proc.waitForReadyRead(50);
        }
        return false;
    }
    // The exit code; -1 for a crash or a program still running after the patience
    // (whose exit code would read 0).
    int Finish() {
        proc.waitForFinished(Patience);
        out += proc.readAllStandardOutput();
        err += proc.readAllStandardError();
        const bool ended = proc.state() == QProcess::NotRunning;
        return ended && proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }
    static QStringList Lines(const QByteArray& text, const QString& prefix) {
        QStringList found;
        for (const QString& line : QString::fromLocal8Bit(text).split('\n'))
            if (line.startsWith(prefix))
                found << line;
        return found;
    }
    QStringList OutLines(const QString& prefix) const { return Lines(out, prefix); }

    QString dir;
    QProcess proc;
    QByteArray out;
    QByteArray err;
};

QString ResultLine(const QString& message, int blocks) {
    return QString("result: \"%1\", blocks written %2, ").arg(message).arg(blocks);
}

// `crcNote` follows the CRC in its column ("unchecked"); `program` is the
// file that ran, `image` what it wrote.
void CheckRecordLine(const QString& line, const QString& port, const QString& device,
                     const QString& result, int blocks, const QString& crcNote,
                     const QString& verify, const QString& program, const QByteArray& image) {
    const QStringList f = CsvFields(line);
    QCOMPARE(f.size(), RecordColumns);
    // No one named the work; the tool names itself, and both files by SHA-256.
    QCOMPARE(f.mid(12, 4), QStringList({"", "", "", ""}));
    QCOMPARE(f[16], QString(F20_VERSION));
    QCOMPARE(f[17], Sha256Of(ReadFile(program)));
    QCOMPARE(f[18], Sha256Of(image));
    const QDateTime time = QDateTime::fromString(f[0], Qt::ISODate);
    QVERIFY2(time.isValid(), qPrintable(f[0]));
    QVERIFY2(f[0].endsWith('Z') || f[0].contains(QRegularExpression("[+-]\\d\\d:\\d\\d$")),
             qPrintable(f[0]));
    QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 300);
    QCOMPARE(f.mid(1, 7),
             QStringList({port, device, "TEST0", "1.0.0a", "TESTA", "9.9.9t", result}));
    QCOMPARE(f[8], QString::number(blocks));
    bool ok = false;
    QVERIFY(f[9].toDouble(&ok) >= 0 && ok);
    // The image written, traced by its CRC-32, and what the read-back found.
    QVERIFY2(
        QRegularExpression("^0x[0-9A-F]{8}" + (crcNote.isEmpty() ? QString() : " " + crcNote) + "$")
            .match(f[10])
            .hasMatch(),
        qPrintable(f[10]));
    QCOMPARE(f[11], verify);
}

// One run of update(): how the image and the port are given, what the unit does and
// what the run must show.
struct UpdateCase {
    QString imageFrom = "raw";   // hex, raw, packed, unchecked (packed, check field 0), none,
                                 // badhex, badheader
    QString portFrom = "device"; // device, com1 (--port COM1), setup (CommsPort), user
    QStringList simFaults;       // f20-sim's fault options
    QStringList args;            // f20-flash's further options; @: this folder
    bool switchOn = true;
    int exitCode = 0;
    QString result;       // the closing line's message; empty: no run
    int blocks = 0;       // acknowledged by the unit
    QString recordIn;     // where the record line goes; empty: none
    QString errorText;    // standard error holds it
    QString recordResult; // the record's result column; empty: `result`
    QString crcNote;      // follows the CRC in the record's CRC column
};

// One run of findTheUnit(): what f20-flash is asked, what the units do and what it must show.
struct FindCase {
    // Where each port's line goes: standard output (--find), its JSON objects (--json),
    // standard error (a person watching --port auto).
    enum class Heard { Out, Json, Err };
    QStringList args;
    bool unitRunning = true; // COM3's unit sends status frames
    bool secondUnit = false; // COM5 reaches a second unit, sending too
    bool interrupt = false;  // Ctrl-C once it listens
    int exitCode = 0;
    QString errorText; // standard error holds it
    Heard heard = Heard::Out;
    bool counts = true;      // each port's line says what it heard, port by port
    bool identified = false; // --port auto went on with COM3: the unit was identified there
};

} // namespace

Q_DECLARE_METATYPE(UpdateCase)
Q_DECLARE_METATYPE(FindCase)

class TestFlash : public QObject {
    Q_OBJECT

    QByteArray image = Image(24000, "TESTA", "9.9.9t", {5, 6});
    static constexpr int ImageBlocks = 22; // 24 visited, two of them blank

private slots:
    // One unit, start to end: the image as the command line gives it (or carried in the
    // program's own file), the port as the updater names it or a device path.
    void update_data() {
        QTest::addColumn<UpdateCase>("row");
        const QString beside = "F20-updates.csv";
        QTest::newRow("HEX image, COM1 mapped in F20.INI") << UpdateCase{.imageFrom = "hex",
                                                                         .portFrom = "com1",
                                                                         .result = Loaded,
                                                                         .blocks = ImageBlocks,
                                                                         .recordIn = beside};
        QTest::newRow("raw image, device path, record chosen by --log, quiet")
            << UpdateCase{.args = {"--log", "@shop.csv", "--quiet"},
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = "shop.csv"};
        QTest::newRow("per-user settings file in use: F20.INI beside is read-only")
            << UpdateCase{.portFrom = "user",
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = "config/" + UpdaterName + "/F20-updates.csv"};
        QTest::newRow("a portable copy keeps its own F20.INI, whatever per-user file is there")
            << UpdateCase{.portFrom = "portable",
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = beside};
        QTest::newRow("carried in its own file, port chosen in the updater")
            << UpdateCase{.imageFrom = "packed",
                          .portFrom = "setup",
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = beside};
        // A record from a packer before the check: written, with a warning.
        QTest::newRow("refused block") << UpdateCase{.simFaults = {"--refuse-block", "3"},
                                                     .exitCode = 1,
                                                     .result = WriteFailed,
                                                     .blocks = 2,
                                                     .recordIn = beside};
        // The run's message cannot tell a lost line from a refused block; the record can.
        QTest::newRow("line lost mid-run")
            << UpdateCase{.simFaults = {"--close-after", "4"},
                          .exitCode = 1,
                          .result = WriteFailed,
                          .blocks = 4,
                          .recordIn = beside,
                          .errorText = "the line was lost",
                          .recordResult = "Line lost - the adapter went away"};
        // Packed before the record carried a check: written, and the record says so.
        // A record from a packer before the check: written, with a warning,
        // and the record's CRC column says so.
        QTest::newRow("carried without a check") << UpdateCase{.imageFrom = "unchecked",
                                                               .result = Loaded,
                                                               .blocks = ImageBlocks,
                                                               .recordIn = beside,
                                                               .errorText = UncheckedFirmwareText,
                                                               .crcNote = "unchecked"};
        QTest::newRow("record cannot be written")
            << UpdateCase{.args = {"--log", "@missing/shop.csv"},
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .errorText = "warning: update record not written: cannot write"};
        QTest::newRow("expected application present")
            << UpdateCase{.args = {"--expect-app", "TEST0"},
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = beside};
        QTest::newRow("expected application absent")
            << UpdateCase{.args = {"--expect-app", "TESTB"},
                          .exitCode = 3,
                          .errorText = "the unit holds application \"TEST0\", not \"TESTB\""};
        QTest::newRow("identify") << UpdateCase{.args = {"--identify"}};
        QTest::newRow("identify, no image needed")
            << UpdateCase{.imageFrom = "none", .args = {"--identify"}};
        QTest::newRow("header not answered")
            << UpdateCase{.simFaults = {"--short-read", "10"},
                          .exitCode = 1,
                          .errorText = "the unit did not send its header"};
        QTest::newRow("no unit within --wait")
            << UpdateCase{.args = {"--wait", "1"},
                          .switchOn = false,
                          .exitCode = 1,
                          .errorText = "no unit switched on within 1 s"};
        QTest::newRow("no image at all") << UpdateCase{.imageFrom = "none",
                                                       .switchOn = false,
                                                       .exitCode = 2,
                                                       .errorText = "no firmware to write"};
        QTest::newRow("image not valid HEX") << UpdateCase{
            .imageFrom = "badhex", .switchOn = false, .exitCode = 2, .errorText = "bad.hex"};
        // The check f20-pack makes: such an image would leave the unit unable to name its
        // application.
        QTest::newRow("image header the unit cannot identify")
            << UpdateCase{.imageFrom = "badheader",
                          .switchOn = false,
                          .exitCode = 2,
                          .errorText = "badheader.bin\": not an application header the unit can "
                                       "identify: application name length byte (offset 16) is "
                                       "4, not 5 (--allow-bad-header accepts it"};
    }
    void update() {
        QFETCH(UpdateCase, row);
        QStringList args = row.args; // the row's files and port add to them

        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, row.simFaults);
        QVERIFY2(sim.path.startsWith("/dev/"), qPrintable(sim.path));
        Flash flash(d);

        QVERIFY(WriteFile(d + "/image.bin", image));
        QVERIFY(WriteFile(d + "/image.hex", WindowsHex(image)));
        QVERIFY(WriteFile(d + "/bad.hex", WindowsHex(image).replace(":10", ":1G")));
        QByteArray badHeader = image;
        badHeader[testimage::NameLengthAt] = 4;
        QVERIFY(WriteFile(d + "/badheader.bin", badHeader));
        if (row.imageFrom == "packed" || row.imageFrom == "unchecked")
            QVERIFY(flash.Pack(d + "/image.hex"));
        else
            QVERIFY(flash.Install());
        if (row.imageFrom == "unchecked") {
            QByteArray program = ReadFile(flash.Program());
            const qsizetype record = program.indexOf(PayloadMarker());
            QVERIFY(record > 0);
            program.replace(record + qsizetype(PayloadMarkerSize) + 4, 4, QByteArray(4, '\0'));
            QVERIFY(WriteFile(flash.Program(), program));
            QVERIFY(QFile::setPermissions(flash.Program(), QFile::permissions(Built("f20-flash"))));
        }
        if (row.imageFrom == "hex")
            args << "--image" << d + "/image.hex";
        else if (row.imageFrom == "raw")
            args << "--image" << d + "/image.bin";
        else if (row.imageFrom == "badhex")
            args << "--image" << d + "/bad.hex";
        else if (row.imageFrom == "badheader")
            args << "--image" << d + "/badheader.bin";

        QString port = sim.path;
        if (row.portFrom == "com1") {
            port = "COM1";
            args << "--port" << port;
            QVERIFY(WriteFile(d + "/F20.INI", "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + "\n"));
        } else if (row.portFrom == "setup") {
            port = "COM2";
            QVERIFY(
                WriteFile(d + "/F20.INI", "[Setup]\nCommsPort=1\n[Ports]\nCOM1=/dev/null\nCOM2=" +
                                              sim.path.toLocal8Bit() + "\n"));
        } else if (row.portFrom == "user" || row.portFrom == "portable") {
            // Where F20.INI beside the program cannot be written, the per-user
            // file is the one in use once it exists, as in the updater; a
            // portable copy keeps its own.
            const bool user = row.portFrom == "user";
            port = "COM1";
            args << "--port" << port;
            QVERIFY(QDir(d).mkpath("config/" + UpdaterName));
            const QByteArray sim1 = "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + "\n";
            const QByteArray null1 = "[Ports]\nCOM1=/dev/null\n";
            QVERIFY(WriteFile(d + "/config/" + UpdaterName + "/F20.INI", user ? sim1 : null1));
            QVERIFY(WriteFile(d + "/F20.INI", user ? null1 : sim1));
            if (user)
                QVERIFY(QFile::setPermissions(d + "/F20.INI", QFile::ReadOwner));
        } else {
            args << "--port" << port;
        }
        for (QString& a : args)
            if (a.startsWith('@'))
                a = d + "/" + a.mid(1);

        flash.Start(args);
        if (row.switchOn) {
            QVERIFY(flash.WaitListening(sim.path, args.contains("--quiet")));
            sim.Command("on");
        }
        QCOMPARE(flash.Finish(), row.exitCode);
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(row.errorText), qPrintable(err));
        const int runs = row.result.isEmpty() ? 0 : 1;
        QCOMPARE(flash.OutLines("result: ").size(), runs);
        if (runs)
            QVERIFY2(
                flash.OutLines("result: ").first().startsWith(ResultLine(row.result, row.blocks)),
                qPrintable(flash.OutLines("result: ").first()));
        if (row.switchOn && row.exitCode != 1) {
            QCOMPARE(flash.OutLines("unit: "),
                     QStringList("unit: application \"TEST0\", version \"1.0.0a\""));
            if (row.imageFrom != "none")
                QCOMPARE(flash.OutLines("image: "),
                         QStringList(
                             "image: application \"TESTA\", version \"9.9.9t\", 24000 bytes, "
                             "CRC-32 " +
                             Hex32(Crc32({reinterpret_cast<const std::uint8_t*>(image.constData()),
                                          std::size_t(image.size())}))));
        }
        if (args.contains("--quiet"))
            QCOMPARE(err, QString());
        else if (runs)
            QVERIFY(err.contains("progress: 100%") || row.result != Loaded);

        // Byte for byte in the unit; nothing after a refused or lost block.
        const int refused = row.simFaults.contains("--refuse-block") ? 1 : 0;
        const int bytesRead = !row.switchOn                                     ? 0
                              : row.simFaults.contains("--short-read")          ? 10
                              : row.result == Loaded && row.imageFrom != "none" ? ReadBackBytes
                                                                                : 256;
        QCOMPARE(sim.Quit(), SimSummary(row.blocks, refused, bytesRead));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, row.blocks));

        // One line per run, in the record chosen; none for a run that never began.
        if (row.recordIn != "F20-updates.csv")
            QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
        if (!row.recordIn.isEmpty()) {
            const QStringList lines = RecordLines(d + "/" + row.recordIn);
            QCOMPARE(lines.size(), 2);
            QCOMPARE(lines[0], RecordHeader);
            CheckRecordLine(lines[1], port, sim.path,
                            row.recordResult.isEmpty() ? row.result : row.recordResult, row.blocks,
                            row.crcNote, row.result == Loaded ? "match" : "", flash.Program(),
                            image);
        }
    }

    // Faults around a run: ports that are no line or cannot be locked,
    // settings files that cannot be read, text with control characters. The
    // exit code, the words on standard error, what standard output and the
    // record show, and the unit's flash.
    void faults_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("args"); // SIM: the line's far end, @: this folder
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");  // standard error holds it; "=...": is it
        QTest::addColumn<QString>("outLine");    // a line of standard output
        QTest::addColumn<QStringList>("record"); // port, device, unit application; empty: none
        const QStringList image{"--image", "@image.bin"};
        QTest::newRow("/dev/null: no serial port, in the updater's words")
            << "" << QStringList{"--port", "/dev/null"} + image << false << 1
            << "=f20-flash: The selected port /dev/null is not available, please choose another "
               "if possible or free this port if it is in use by another application.\n"
               "Device: /dev/null\nReason: not a serial device\n"
               "Name a serial port, such as /dev/ttyUSB0.\n"
            << "" << QStringList();
        QTest::newRow("NUL in a [Ports] path: refused, shown escaped")
            << "nul" << QStringList{"--port", "COM1", "--wait", "1"} + image << false << 1
            << "Device: SIM\\x00x\nReason: a device name cannot hold a NUL character"
            << "" << QStringList();
        QTest::newRow("lock folder full: why the lock file cannot be made")
            << "lock folder full" << QStringList{"--port", "SIM"} + image << false << 1
            << "cannot be written: No space left on device\nFree space in /var/lock"
            << "" << QStringList();
        QTest::newRow("settings file is a pipe: warned, nothing waits")
            << "pipe" << QStringList{"--port", "SIM"} + image << true << 0
            << "f20-flash: warning: The settings file @F20.INI could not be read: it is not a "
               "regular file (a pipe or a device); SIM is the port used.\n"
            << "" << QStringList{"SIM", "SIM", "TEST0"};
        QTest::newRow("settings file is a folder: warned")
            << "folder" << QStringList{"--port", "SIM", "--identify"} << true << 0
            << "could not be read: it is a folder, not a file;"
            << "unit: application \"TEST0\", version \"1.0.0a\"" << QStringList();
        // Garbage still reads as far as it goes (here COM1's line), and says
        // so once, with the port that leaves.
        QTest::newRow("settings file not text: warned once, with the port it leaves")
            << "garbage" << QStringList{"--port", "COM1"} + image << true << 0
            << "f20-flash: warning: The settings file @F20.INI could not be read: it is not a "
               "text file (a byte that is not UTF-8 at byte 0); COM1 (SIM) is the port used.\n"
            << "" << QStringList{"COM1", "SIM", "TEST0"};
        QTest::newRow("line feed in the unit's application name: escaped")
            << "unit name" << QStringList{"--port", "SIM"} + image << true << 0 << ""
            << "unit: application \"T\\x0AST0\", version \"1.0.0a\""
            << QStringList{"SIM", "SIM", "T\\x0AST0"};
        QTest::newRow("control character in a [Ports] path: escaped")
            << "link" << QStringList{"--port", "COM1"} + image << true << 0
            << "Switch on F20/F22 (COM1 (@line\\x01))"
            << "" << QStringList{"COM1", "@line\\x01", "TEST0"};
    }
    void faults() {
        QFETCH(QString, setup);
        QFETCH(QStringList, args);
        QFETCH(bool, switchOn);
        QFETCH(int, exitCode);
        QFETCH(QString, errorText);
        QFETCH(QString, outLine);
        QFETCH(QStringList, record);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QByteArray unitFlash =
            setup == "unit name" ? Image(5000, "T\nST0", "1.0.0a", {}, 0x80) : Sim::Before();
        Sim sim(d, {}, unitFlash);
        QVERIFY(!sim.path.isEmpty());
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        const QString ini = d + "/F20.INI";
        if (setup == "nul")
            QVERIFY(WriteFile(ini, "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + QByteArray(1, '\0') +
                                       "x\n"));
        else if (setup == "garbage")
            QVERIFY(WriteFile(ini, QByteArray("\xFE\x13\x00\x9C", 4) + "\n[Ports]\nCOM1=" +
                                       sim.path.toLocal8Bit() + "\n\x01\xFF\xFF"));
        else if (setup == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(ini).constData(), 0644), 0);
        else if (setup == "folder")
            QVERIFY(QDir(d).mkdir("F20.INI"));
        else if (setup == "link") {
            QVERIFY(QFile::link(sim.path, d + "/line\x01"));
            QVERIFY(WriteFile(ini, "[Ports]\nCOM1=" + QFile::encodeName(d + "/line\x01") + "\n"));
        }
        const auto fill = [&](QString text) {
            return text.replace("SIM", sim.path).replace("@", d + "/");
        };
        for (QString& a : args)
            a = fill(a);
        if (setup == "lock folder full") {
            // In a mount namespace of its own, the lock folder is a full tmpfs.
            if (geteuid() != 0)
                QSKIP("a mount namespace needs root");
            flash.proc.start("unshare",
                             QStringList{"-m", "sh", "-c",
                                         "mount -t tmpfs -o size=8k tmpfs /run/lock || exit 99; "
                                         "cat /dev/zero > /run/lock/fill 2>/dev/null; "
                                         "exec \"$0\" \"$@\"",
                                         flash.Program()} +
                                 args);
            QVERIFY(flash.proc.waitForStarted());
        } else {
            flash.Start(args);
        }
        if (switchOn) {
            QVERIFY(flash.WaitListening(sim.path, false));
            sim.Command("on");
        }
        const int code = flash.Finish();
        if (setup == "lock folder full" && code == 99)
            QSKIP("no tmpfs can be mounted in a mount namespace here");
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(code == exitCode, qPrintable(QString("exit %1, expected %2; standard error:\n%3")
                                                  .arg(code)
                                                  .arg(exitCode)
                                                  .arg(err)));
        if (errorText.startsWith('='))
            QCOMPARE(err, fill(errorText.mid(1)));
        else
            QVERIFY2(err.contains(fill(errorText)), qPrintable(err));
        QVERIFY2(!err.contains("Permission error"), qPrintable(err));
        QVERIFY2(err.count("could not be read") <= 1, qPrintable(err));
        if (!outLine.isEmpty())
            QVERIFY2(flash.OutLines("unit: ").contains(outLine), flash.out.constData());
        // Every line of standard output is one of the program's own.
        for (const QString& line :
             QString::fromLocal8Bit(flash.out).split('\n', Qt::SkipEmptyParts))
            QVERIFY2(QRegularExpression("^(unit|image|result|verify): ").match(line).hasMatch(),
                     qPrintable(line));
        const int blocks = switchOn && !args.contains("--identify") ? ImageBlocks : 0;
        sim.Quit();
        QVERIFY(sim.flash == FlashAfter(unitFlash, image, blocks));
        if (record.isEmpty()) {
            QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
            return;
        }
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList f = CsvFields(lines[1]);
        QCOMPARE(f.size(), RecordColumns);
        for (QString& r : record)
            r = fill(r);
        QCOMPARE(f.mid(1, 3), record);
        QCOMPARE(f[7], Loaded);
    }

    // Two programs started on one port at once: one has it, the other says
    // which program does, never a bare "Permission error".
    void twoAtOnce() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        for (int round = 0; round < 5; ++round) {
            Flash first(d), second(d);
            QVERIFY(first.Install());
            const QStringList args{"--port", sim.path, "--identify", "--wait", "1"};
            first.Start(args);
            second.Start(args);
            QCOMPARE(first.Finish(), 1);
            QCOMPARE(second.Finish(), 1);
            const QString a = QString::fromLocal8Bit(first.err);
            const QString b = QString::fromLocal8Bit(second.err);
            const QString loser = a.contains("is not available") ? a : b;
            const QString winner = a.contains("is not available") ? b : a;
            QVERIFY2(winner.contains("no unit switched on within 1 s"), qPrintable(winner));
            QVERIFY2(
                loser.startsWith("f20-flash: The selected port " + sim.path + " is not available"),
                qPrintable(loser));
            // The port's lock file can be there a moment before its holder has
            // written its number into it: then the program can say only that.
            QVERIFY2(loser.contains("Reason: in use by f20-flash (process ") ||
                         loser.contains("Reason: being opened by another program: f20-flash") ||
                         loser.contains("Reason: being opened by another program\n"),
                     qPrintable(loser));
        }
    }

    // A production line whose adapter is pulled mid-unit: the unit under way
    // counts as failed, the port is looked for again once a second, and the
    // next unit switched on once it is back is written; Ctrl-C then ends with
    // the summary.
    void loopOutlivesALostLine() {
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString link = d + "/ttyF20";
        QVERIFY(QDir(d).mkpath("first") && QDir(d).mkpath("second"));
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        std::optional<Sim> first(std::in_place, d + "/first",
                                 QStringList{"--link", link, "--close-after", "4"});
        flash.Start({"--port", link, "--image", d + "/image.bin", "--loop"});
        QVERIFY(flash.WaitListening(first->path, false));
        first->Command("on");
        QVERIFY(flash.WaitError("the line was lost"));
        QVERIFY(flash.WaitOutput("result: ", 1));
        QVERIFY(flash.WaitError("again once a second"));
        QCOMPARE(flash.proc.state(), QProcess::Running);
        first.reset();
        Sim second(d + "/second", QStringList{"--link", link});
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        second.Command("on");
        QVERIFY(flash.WaitOutput("result: ", 2));
        QVERIFY(flash.WaitError("Switch on the next F20/F22 (" + link));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        QCOMPARE(flash.OutLines("summary: "),
                 QStringList("summary: units written 1, failed 1, refused 0, identified 0"));
        QVERIFY(flash.OutLines("result: ").last().startsWith(ResultLine(Loaded, ImageBlocks)));
        QCOMPARE(second.Quit(), SimSummary(ImageBlocks));
        QVERIFY(second.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        QCOMPARE(RecordLines(d + "/F20-updates.csv").size(), 3);
    }

    // socat's virtual serial port: one process holding both sides of two
    // pseudo-terminals and passing bytes between them, the unit on one, the
    // program on the other. socat holds the program's device open, as the
    // bridge that makes the line: the port is not "in use", and the unit is
    // written through it.
    void throughSocatsVirtualPort() {
        const QString socat = QStandardPaths::findExecutable("socat");
        if (socat.isEmpty())
            QSKIP("socat is missing (run scripts/deps)");
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString unitSide = d + "/ttyUnit", programSide = d + "/ttyProgram";
        QProcess bridge;
        bridge.setProcessChannelMode(QProcess::ForwardedChannels);
        bridge.start(socat,
                     {"pty,raw,echo=0,link=" + unitSide, "pty,raw,echo=0,link=" + programSide});
        QVERIFY(bridge.waitForStarted(Patience));
        const auto stop = qScopeGuard([&] {
            bridge.kill();
            bridge.waitForFinished(Patience);
        });
        QDeadlineTimer deadline(Patience);
        while (!(QFile::exists(unitSide) && QFile::exists(programSide)) && !deadline.hasExpired() &&
               bridge.state() == QProcess::Running)
            QTest::qWait(20);
        QVERIFY2(QFile::exists(programSide), "socat made no virtual serial port");
        Sim sim(d, QStringList{"--device", unitSide, "--pace"});
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        flash.Start({"--port", programSide, "--image", d + "/image.bin"});
        QVERIFY2(flash.WaitListening(programSide, false), flash.err.constData());
        sim.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QVERIFY2(!flash.err.contains("in use"), flash.err.constData());
        QVERIFY(flash.OutLines("result: ").value(0).startsWith(ResultLine(Loaded, ImageBlocks)));
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
    }

    // A production line: unit after unit until Ctrl-C, then a summary.
    void loopOverTwoPowerCycles() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--loop"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QVERIFY(flash.WaitOutput("result: ", 1));
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        sim.Command("cycle");
        QVERIFY(flash.WaitOutput("result: ", 2));
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 0);
        QCOMPARE(flash.OutLines("unit: "),
                 QStringList({"unit: application \"TEST0\", version \"1.0.0a\"",
                              "unit: application \"TESTA\", version \"9.9.9t\""}));
        for (const QString& line : flash.OutLines("result: "))
            QVERIFY2(line.startsWith(ResultLine(Loaded, ImageBlocks)), qPrintable(line));
        QCOMPARE(flash.OutLines("summary: "),
                 QStringList("summary: units written 2, failed 0, refused 0, identified 0"));
        QCOMPARE(sim.Quit(), SimSummary(2 * ImageBlocks, 0, 2 * ReadBackBytes));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 3);
        QCOMPARE(CsvFields(lines[2])[3], QString("TESTA")); // the second unit held the new one
    }

    // A production line: four units on four lines, switched on one after
    // another, written by one f20-flash. Each port has its own unit, result
    // and record line; every JSON object names its port; the total closes.
    void fourLinesInOneRun() {
        QTemporaryDir dir;
        const QString d = dir.path();
        constexpr int Lines = 4;
        std::vector<std::unique_ptr<Sim>> sims;
        QByteArray ini = "[Ports]\n";
        QStringList args{"--image", d + "/image.bin", "--json"};
        for (int i = 0; i < Lines; ++i) {
            const QString unitDir = d + QString("/unit%1").arg(i + 1);
            QVERIFY(QDir().mkpath(unitDir));
            sims.push_back(std::make_unique<Sim>(unitDir));
            QVERIFY(!sims.back()->path.isEmpty());
            ini += QString("COM%1=%2\n").arg(i + 1).arg(sims.back()->path).toLocal8Bit();
            args << "--port" << QString("COM%1").arg(i + 1);
        }
        QVERIFY(WriteFile(d + "/F20.INI", ini));
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start(args);
        for (const auto& sim : sims)
            QVERIFY(flash.WaitHolding(sim->path));
        // One after another, each while the one before is still being written.
        for (int i = 0; i < Lines; ++i) {
            sims[std::size_t(i)]->Command("on");
            // Its unit is read before the next is switched on.
            QVERIFY2(flash.WaitOutput("{", 1 + i), flash.err.constData());
            QTest::qWait(150);
        }
        QCOMPARE(flash.Finish(), 0);

        QMap<QString, QStringList> eventsOf; // port -> its events, progress once
        QJsonObject total;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            QVERIFY2(o.contains("port"), line.constData());
            const QString event = o["event"].toString();
            if (o["port"].isNull()) {
                QCOMPARE(event, QString("summary"));
                total = o;
                continue;
            }
            QStringList& events = eventsOf[o["port"].toString()];
            if (event == "result")
                QCOMPARE(o["outcome"].toString(), QString("loaded"));
            const bool progress = event == "progress" || event == "verify-progress";
            if (!progress || events.isEmpty() || events.last() != event)
                events << event;
        }
        QCOMPARE(eventsOf.keys(), QStringList({"COM1", "COM2", "COM3", "COM4"}));
        for (const QStringList& events : eventsOf)
            QCOMPARE(events, QStringList({"unit", "image", "progress", "verify-progress", "result",
                                          "verify", "summary"}));
        QCOMPARE(total["written"].toInt(), Lines);
        QCOMPARE(total["failed"].toInt(), 0);
        QCOMPARE(total["ports"].toInt(), Lines);

        QStringList recordPorts;
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 1 + Lines);
        for (const QString& line : lines.mid(1)) {
            const QStringList f = CsvFields(line);
            QCOMPARE(f[7], Loaded);
            recordPorts << f[1];
        }
        recordPorts.sort();
        QCOMPARE(recordPorts, QStringList({"COM1", "COM2", "COM3", "COM4"}));
        for (const auto& sim : sims) {
            QCOMPARE(sim->Quit(), SimSummary(ImageBlocks));
            QVERIFY(sim->flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        }
    }

    // Several ports where not all goes well: each port's outcome stands on its
    // own, lines are prefixed with their port away from a terminal, and the
    // exit status tells that not every unit was written.
    void severalPortsOneFails() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/good") && QDir().mkpath(d + "/bad"));
        Sim good(d + "/good");
        Sim bad(d + "/bad", {"--refuse-block", "3"});
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", good.path, "--port", bad.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitHolding(good.path) && flash.WaitHolding(bad.path));
        QVERIFY(flash.WaitError(bad.path + ": Switch on F20/F22"));
        good.Command("on");
        bad.Command("on");
        QCOMPARE(flash.Finish(), 1);
        QVERIFY2(flash.OutLines(good.path + ": result: ")
                     .value(0)
                     .startsWith(good.path + ": " + ResultLine(Loaded, ImageBlocks)),
                 flash.out.constData());
        QVERIFY2(flash.OutLines(bad.path + ": result: ")
                     .value(0)
                     .startsWith(bad.path + ": " + ResultLine(WriteFailed, 2)),
                 flash.out.constData());
        QCOMPARE(flash.OutLines(good.path + ": summary: "),
                 QStringList(good.path + ": summary: units written 1, failed 0, refused 0, "
                                         "identified 0"));
        QCOMPARE(flash.OutLines("total: "),
                 QStringList("total: units written 1, failed 1, refused 0, identified 0 on 2 "
                             "ports"));
        // Progress every 10 %, each line naming its port.
        QVERIFY2(flash.err.contains((good.path + ": progress: 100%").toLocal8Bit()),
                 flash.err.constData());
        QCOMPARE(good.Quit(), SimSummary(ImageBlocks));
        QVERIFY(good.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        QCOMPARE(RecordLines(d + "/F20-updates.csv").size(), 3);
    }

    // The record names the work: the operator and work order from the command
    // line over F20.INI's [Record], the part number for every unit, each
    // port's serial number its own, written as the unit's text is.
    void recordNamesTheWork() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b"));
        Sim a(d + "/a");
        Sim b(d + "/b");
        QVERIFY(WriteFile(d + "/image.bin", image));
        QVERIFY(WriteFile(d + "/F20.INI", "[Record]\nOperator=J. Doe\nWorkOrder=WO-INI\n"));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", a.path, "--port", b.path, "--image", d + "/image.bin",
                     "--work-order", "WO 7, rev \"B\"", "--unit-part", "F20-0100-02",
                     "--unit-serial",
                     b.path + "=SN\x1b"
                              "2",
                     "--unit-serial", a.path + "=SN1"});
        QVERIFY(flash.WaitHolding(a.path) && flash.WaitHolding(b.path));
        QVERIFY(flash.WaitError(b.path + ": Switch on F20/F22"));
        a.Command("on");
        b.Command("on");
        QCOMPARE(flash.Finish(), 0);
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], RecordHeader);
        QMap<QString, QStringList> byPort;
        for (const QString& line : lines.mid(1)) {
            const QStringList f = CsvFields(line);
            QCOMPARE(f.size(), RecordColumns);
            byPort[f[1]] = f.mid(12, 4);
            QVERIFY2(line.contains(",\"WO 7, rev \"\"B\"\"\","), qPrintable(line));
        }
        QCOMPARE(byPort.value(a.path),
                 QStringList({"J. Doe", "WO 7, rev \"B\"", "F20-0100-02", "SN1"}));
        QCOMPARE(byPort.value(b.path),
                 QStringList({"J. Doe", "WO 7, rev \"B\"", "F20-0100-02", "SN\\x1B2"}));
        a.Quit();
        b.Quit();
    }

    // --report: for each unit a page and its JSON, named by the time and the
    // serial number. The JSON holds the record line's fields and a block map
    // that says what the run did; the page, rendered and read back as text,
    // shows the same, its map in colour.
    void reportPerUnit_data() {
        QTest::addColumn<QStringList>("simFaults");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("notReached");
        QTest::newRow("written and verified")
            << QStringList() << 0 << "match" << ImageBlocks << 0 << 0;
        // The third block with data is refused: the rest is never sent.
        QTest::newRow("block refused")
            << QStringList{"--refuse-block", "3"} << 1 << "not run" << 2 << 1 << ImageBlocks - 3;
        // Every block acknowledged, one stored wrong: the read-back names it.
        QTest::newRow("read back different") << QStringList{"--corrupt-block", "4"} << 1
                                             << "differs at" << ImageBlocks - 1 << 1 << 0;
    }
    void reportPerUnit() {
        QFETCH(QStringList, simFaults);
        QFETCH(int, exitCode);
        QFETCH(QString, readBack);
        QFETCH(int, written);
        QFETCH(int, failed);
        QFETCH(int, notReached);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString reports = d + "/reports";
        QVERIFY(QDir().mkpath(reports));
        Sim sim(d, simFaults);
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        // No display, and a platform asked for that needs one: the page is
        // painted offscreen all the same.
        flash.SetEnvironment("QT_QPA_PLATFORM", "xcb");
        flash.SetEnvironment("DISPLAY", "");
        flash.SetEnvironment("WAYLAND_DISPLAY", "");
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--report", reports,
                     "--operator", "J. Doe", "--work-order", "WO-4711", "--unit-serial", "SN/7"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), exitCode);
        sim.Quit();
        QVERIFY2(!flash.err.contains("XDG_RUNTIME_DIR"), flash.err.constData());

        const QStringList files = QDir(reports).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 2);
        static const QRegularExpression name("^f20-report-\\d{8}-\\d{6}-SN_7\\.json$");
        QVERIFY2(name.match(files[0]).hasMatch(), qPrintable(files[0]));
        QCOMPARE(files[1], files[0].chopped(4) + "pdf");
        QVERIFY2(flash.err.contains(("Report: " + reports + "/" + files[1]).toLocal8Bit()),
                 flash.err.constData());

        // The JSON against the record line, column by column.
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList columns = lines[0].split(',');
        const QStringList fields = CsvFields(lines[1]);
        QCOMPARE(fields.size(), columns.size());
        const QJsonObject json =
            QJsonDocument::fromJson(ReadFile(reports + "/" + files[0])).object();
        const QJsonObject record = json["record"].toObject();
        QCOMPARE(record.size(), columns.size());
        for (int i = 0; i < columns.size(); ++i)
            QCOMPARE(record[columns[i]].toString(), fields[i]);
        QCOMPARE(json["verified"].toBool(), exitCode == 0);
        const QJsonObject blocks = json["blocks"].toObject();
        const QString map = blocks["map"].toString();
        QCOMPARE(map.size(), 512);
        QCOMPARE(int(map.count('W')), written);
        QCOMPARE(int(map.count('F')), failed);
        QCOMPARE(int(map.count('-')), notReached);
        QCOMPARE(int(map.count('.')), 512 - written - failed - notReached);
        // The image's blank blocks, 5 and 6, are never sent.
        QCOMPARE(map.mid(5, 2), QString(".."));
        const QJsonObject counts = blocks["count"].toObject();
        QCOMPARE(counts["written"].toInt(), written);
        QCOMPARE(counts["failed"].toInt(), failed);
        QVERIFY(json["signature"].isObject());

        // The page: its words, and a picture whose failed cells show red.
        const QString pdf = reports + "/" + files[1];
        QProcess text;
        text.start("pdftotext", {"-layout", pdf, "-"});
        QVERIFY2(text.waitForFinished(Patience) && text.exitCode() == 0,
                 "pdftotext failed: scripts/deps installs poppler-utils");
        const QString words = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        for (const QString& expected :
             {QString("firmware update report"), QString("Operator J. Doe"),
              QString("Work order WO-4711"), QString("Unit serial number SN/7"),
              "Result " + fields[7], "Image sha256 " + fields[18], "Read-back: " + readBack,
              QString("written %1").arg(written), QString("failed %1").arg(failed),
              QString("not reached %1").arg(notReached), QString("Signature"), QString("Date")})
            QVERIFY2(words.contains(expected), qPrintable(expected + " not in: " + words));
        QProcess render;
        render.start("pdftoppm", {"-r", "40", "-png", "-singlefile", pdf, d + "/page"});
        QVERIFY2(render.waitForFinished(Patience) && render.exitCode() == 0,
                 "pdftoppm failed: scripts/deps installs poppler-utils");
        const QImage page(d + "/page.png");
        QVERIFY(!page.isNull());
        // A4 at 40 dots an inch.
        QVERIFY(qAbs(page.width() - 331) <= 1 && qAbs(page.height() - 468) <= 1);
        int red = 0;
        int green = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x) {
                const QColor c = page.pixelColor(x, y);
                red += c.red() > 150 && c.green() < 80 && c.blue() < 80;
                green += c.green() > 100 && c.red() < 80 && c.blue() < 120;
            }
        // A cell for each block written or failed, and the legend's swatch.
        const auto cells = [](int pixels, int count) {
            const int expected = (count + 1) * CellPixels;
            return qAbs(pixels - expected) <= expected / 5 + 5;
        };
        QVERIFY2(cells(green, written), qPrintable(QString::number(green)));
        QVERIFY2(cells(red, failed), qPrintable(QString::number(red)));
    }

    // Another program holds the record's lock as one port's run ends: that
    // port's line waits for it off the event loop, and a unit switched on on
    // the other port meanwhile is caught (its bootloader waits only 500 ms for
    // the entry sequence) and written. Once the lock is given back both lines
    // go in.
    void recordLockedMeanwhile() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b"));
        Sim first(d + "/a"), second(d + "/b");
        QVERIFY(!first.path.isEmpty() && !second.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        const QString record = d + "/F20-updates.csv";
        QVERIFY(WriteFile(record, RecordHeader.toUtf8() + "\r\n"));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", first.path, "--port", second.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitError(first.path + ": Switch on F20/F22"));
        QVERIFY(flash.WaitError(second.path + ": Switch on F20/F22"));
        // The other program's hold: flock sets this descriptor against f20-flash's.
        int holder = ::open(QFile::encodeName(record).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        const auto release = [&holder] {
            if (holder >= 0)
                ::close(holder);
            holder = -1;
        };
        const auto releaseAtTheEnd = qScopeGuard(release);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        first.Command("on");
        // Said as the last block is answered: the run ends, and its line wants the lock.
        QVERIFY(flash.WaitError(first.path + ": " + Loaded));
        second.Command("on");
        QVERIFY2(flash.WaitOutput(second.path + ": unit: ", 1), flash.err.constData());
        release();
        QCOMPARE(flash.Finish(), 0);
        for (const Sim* sim : {&first, &second})
            QVERIFY2(flash.OutLines(sim->path + ": result: ")
                         .value(0)
                         .startsWith(sim->path + ": " + ResultLine(Loaded, ImageBlocks)),
                     flash.out.constData());
        QVERIFY2(!flash.err.contains("update record not written"), flash.err.constData());
        QCOMPARE(second.Quit(), SimSummary(ImageBlocks));
        QVERIFY(second.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        QStringList ports;
        for (const QString& line : RecordLines(record).mid(1))
            ports << CsvFields(line)[1];
        QCOMPARE(ports, QStringList({first.path, second.path}));
    }

    // A lock kept past the record's wait: the run stands, and the program
    // ends only once the line's outcome is known, saying why it is missing.
    void recordLockedAtTheEnd() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        const QString record = d + "/F20-updates.csv";
        QVERIFY(WriteFile(record, RecordHeader.toUtf8() + "\r\n"));
        const int holder = ::open(QFile::encodeName(record).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        const auto release = qScopeGuard([holder] { ::close(holder); });
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--json"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QVERIFY2(flash.err.contains("warning: update record not written: cannot write " +
                                    QFile::encodeName(record) +
                                    ": another program has kept it locked for 2 s"),
                 flash.err.constData());
        QStringList events;
        for (const QByteArray& line : flash.out.trimmed().split('\n'))
            events << QJsonDocument::fromJson(line).object()["event"].toString();
        events.removeAll("progress");
        events.removeAll("verify-progress");
        QCOMPARE(events, QStringList({"unit", "image", "result", "verify", "record"}));
        QCOMPARE(RecordLines(record), QStringList(RecordHeader));
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks));
    }

    // Ctrl-C with several ports: every run stops after its block in flight,
    // one writing and one still waiting, each with its own line.
    void interruptSeveralPorts() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b"));
        Sim writing(d + "/a", {"--write-time", "40"});
        Sim waiting(d + "/b");
        Flash flash(d);
        QVERIFY(flash.Install());
        const QByteArray big = Image(60 * 1024, "TESTA", "9.9.9t");
        QVERIFY(WriteFile(d + "/image.bin", big));
        flash.Start({"--port", writing.path, "--port", waiting.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitError(writing.path + ": Switch on F20/F22"));
        writing.Command("on");
        QVERIFY(flash.WaitError(writing.path + ": progress: 10%"));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(waiting.path + ": interrupted while waiting for the unit"),
                 qPrintable(err));
        const QStringList record = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(record.size(), 2);
        const int blocks = CsvFields(record[1])[8].toInt();
        QCOMPARE(CsvFields(record[1])[7], Stopped);
        QVERIFY(flash.OutLines(writing.path + ": result: ")
                    .value(0)
                    .startsWith(writing.path + ": " + ResultLine(Stopped, blocks)));
        QCOMPARE(writing.Quit(), SimSummary(blocks, 0, 256));
        QCOMPARE(waiting.Quit(), SimSummary(0, 0, 0));
    }

    // Sixteen lines whose output nobody reads: standard output into a pipe
    // that is never read (a logger that stalls), stopped by SIGTERM once it
    // is full; standard output and error on a terminal that is never read (a
    // hung remote login) or stopped with Ctrl-S and started again with Ctrl-Q
    // while the last unit is still being written. Every run goes to its end
    // (or the block in flight), every unit is written whole and every record
    // line written; lines that could not be written are counted, and their
    // loss makes the exit status 1.
    void outputNotRead_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("JSON into a pipe nobody reads") << "pipe" << 1;
        QTest::newRow("SIGTERM while that pipe is full") << "sigterm" << 1;
        QTest::newRow("a terminal nobody reads") << "terminal" << 1;
        QTest::newRow("Ctrl-S, then Ctrl-Q before the end: nothing lost") << "ctrl-s" << 0;
    }
    void outputNotRead() {
        QFETCH(QString, how);
        QFETCH(int, exitCode);
        constexpr int Lines = 16;
        const bool toPipe = how == "pipe" || how == "sigterm";
        // JSON enough to fill the pipe and the program's queue, which the
        // terminal's rows fill on their own.
        const int Blocks = how == "pipe" ? 30 : how == "sigterm" ? 20 : 10;
        QTemporaryDir dir;
        const QString d = dir.path();
        const QByteArray big = Image(Blocks * BlockBytes, "TESTA", "9.9.9t");
        QVERIFY(WriteFile(d + "/image.bin", big));
        std::vector<std::unique_ptr<Sim>> sims;
        QStringList args{"--image", d + "/image.bin"};
        if (toPipe)
            args << "--json";
        for (int i = 0; i < Lines; ++i) {
            const QString unitDir = d + QString("/unit%1").arg(i + 1);
            QVERIFY(QDir().mkpath(unitDir));
            QStringList faults;
            if (how == "sigterm")
                faults = {"--write-time", "40"};
            else if (how == "ctrl-s" && i == Lines - 1)
                faults = {"--write-time", "150"}; // still writing when the others are done
            sims.push_back(std::make_unique<Sim>(unitDir, faults));
            QVERIFY(!sims.back()->path.isEmpty());
            args << "--port" << sims.back()->path;
        }
        Flash flash(d);
        QVERIFY(flash.Install());
        // The pipe's write end, or the terminal's far side, is the program's
        // own standard output (and error); the test holds the other end.
        int pipeFds[2] = {-1, -1};
        Terminal terminal;
        if (toPipe) {
            QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
            QVERIFY(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096) > 0); // full at once
            const int in = pipeFds[1];
            flash.proc.setChildProcessModifier([in] { ::dup2(in, STDOUT_FILENO); });
        } else {
            QVERIFY(terminal.IsValid());
            // Rows, whatever terminal (or none) the tests were started from.
            flash.SetEnvironment("TERM", "xterm");
            if (how == "ctrl-s")
                QVERIFY(terminal.Type('\x13'));
            const int far = terminal.slave;
            flash.proc.setChildProcessModifier([far] {
                ::dup2(far, STDOUT_FILENO);
                ::dup2(far, STDERR_FILENO);
            });
        }
        flash.Start(args);
        if (toPipe)
            ::close(pipeFds[1]);
        const auto closePipe = qScopeGuard([&] {
            if (pipeFds[0] >= 0)
                ::close(pipeFds[0]);
        });
        for (const auto& sim : sims) {
            if (toPipe)
                QVERIFY2(flash.WaitError(sim->path + ": Switch on F20/F22"), flash.err.constData());
            else
                QVERIFY(flash.WaitHolding(sim->path));
        }
        // Nothing to read its "Switch on" from: it listens a moment after opening.
        if (!toPipe)
            QTest::qWait(300);
        for (const auto& sim : sims)
            sim->Command("on");
        const QString csv = d + "/F20-updates.csv";
        QByteArray shown; // what the terminal shows after Ctrl-Q
        if (how == "sigterm") {
            QVERIFY2(flash.WaitError(": progress: 50%"), flash.err.constData());
            ::kill(pid_t(flash.proc.processId()), SIGTERM);
        } else if (how == "ctrl-s") {
            QDeadlineTimer deadline(Patience);
            while (RecordLines(csv).size() < Lines && !deadline.hasExpired()) {
                QVERIFY(terminal.SlaveBlocking());
                QTest::qWait(20);
            }
            // The header and all but the slow unit (which, on a machine so loaded that it
            // is done too, leaves the program waiting its 2 s for the terminal at the end).
            QVERIFY(RecordLines(csv).size() >= Lines);
            QVERIFY(terminal.Type('\x11'));
            while (!flash.proc.waitForFinished(20) && !deadline.hasExpired())
                shown += terminal.Read(0);
            shown += terminal.Read(0);
        }
        const int code = flash.Finish();
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(code == exitCode, qPrintable(QString("exit %1; standard error:\n%2\n%3")
                                                  .arg(code)
                                                  .arg(err, QString::fromLocal8Bit(shown))));
        if (!toPipe)
            QVERIFY(terminal.SlaveBlocking()); // the shell finds its terminal as it was

        // Each unit written whole, or up to the block in flight, and recorded.
        const QStringList record = RecordLines(csv);
        QCOMPARE(record.size(), 1 + Lines);
        QMap<QString, int> blocksOf;
        int stopped = 0;
        for (const QString& line : record.mid(1)) {
            const QStringList f = CsvFields(line);
            QVERIFY2(f[7] == Loaded || (how == "sigterm" && f[7] == Stopped), qPrintable(line));
            stopped += f[7] == Stopped ? 1 : 0;
            blocksOf[f[1]] = f[8].toInt();
        }
        if (how == "sigterm")
            QVERIFY(stopped > 0);
        for (const auto& sim : sims) {
            QVERIFY2(blocksOf.contains(sim->path), qPrintable(sim->path));
            const int blocks = blocksOf[sim->path];
            QVERIFY(how == "sigterm" || blocks == Blocks);
            // A unit written whole was read back (the header, the check beyond
            // it, every 256 bytes); a stopped one read only its header.
            const bool whole = blocks == Blocks;
            QCOMPARE(sim->Quit(), SimSummary(blocks, 0, whole ? 256 * (2 + 4 * Blocks) : 256));
            QVERIFY(sim->flash == FlashAfter(Sim::Before(), big, blocks));
        }

        if (how == "ctrl-s") {
            // Only redraws were left off while it was stopped: every line came.
            QCOMPARE(shown.count(": " + ResultLine(Loaded, Blocks).toUtf8()), Lines);
            QVERIFY2(shown.contains("total: units written 16, failed 0, refused 0, identified 0 "
                                    "on 16 ports"),
                     shown.constData());
            QVERIFY(!shown.contains("dropped"));
        }
        if (!toPipe)
            return;
        // What the pipe holds is whole objects; the rest is counted.
        QByteArray piped;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
            piped.append(buf, n);
        QVERIFY(piped.endsWith('\n'));
        for (const QByteArray& line : piped.trimmed().split('\n')) {
            QJsonParseError error;
            QJsonDocument::fromJson(line, &error);
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        }
        const QRegularExpressionMatch dropped =
            QRegularExpression("f20-flash: standard output was not read: (\\d+) lines were "
                               "dropped in all\n$")
                .match(err);
        if (how == "pipe") {
            QVERIFY2(dropped.hasMatch(), qPrintable(err));
            // unit, image, a progress object for each block and 0, one for each
            // whole percent of the read-back (0 to 100), result, verify and
            // summary for each port, and the total.
            QCOMPARE(piped.count('\n') + dropped.captured(1).toInt(),
                     Lines * (2 + Blocks + 1 + 101 + 3) + 1);
        }
    }

    // Two names for one device would write one unit twice at once: refused
    // before anything is opened.
    void twoNamesForOneDevice_data() {
        QTest::addColumn<QString>("second");
        QTest::newRow("the same path twice") << "same";
        QTest::newRow("COM1 mapped to it") << "COM1";
        QTest::newRow("a link to it") << "link";
    }
    void twoNamesForOneDevice() {
        QFETCH(QString, second);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        QVERIFY(WriteFile(d + "/F20.INI", "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + "\n"));
        QVERIFY(QFile::link(sim.path, d + "/ttyLink"));
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        const QString other = second == "same"   ? sim.path
                              : second == "COM1" ? "COM1"
                                                 : d + "/ttyLink";
        flash.Start({"--port", sim.path, "--port", other, "--image", d + "/image.bin"});
        QCOMPARE(flash.Finish(), 2);
        QVERIFY2(flash.err.contains("reach one device"), flash.err.constData());
        QCOMPARE(sim.Quit(), SimSummary(0, 0, 0));
    }

    // Ctrl-C: a run stops between blocks, with its line in the record; a wait just ends.
    // A unit on a paced line sends a stray CR while a block is still coming in:
    // it is not that block's acknowledgement. The unit ends up with the image,
    // or the run fails; it never ends "loaded" over a block the unit refused.
    void noiseWhileABlockComesIn_data() {
        QTest::addColumn<QStringList>("simFaults");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("refused");
        QTest::newRow("noise in block 3")
            << QStringList{"--noise-in-block", "3"} << 0 << Loaded << ImageBlocks << 0;
        QTest::newRow("noise in the last block, which the unit refuses")
            << QStringList{"--noise-in-block", QString::number(ImageBlocks), "--refuse-block",
                           QString::number(ImageBlocks)}
            << 1 << WriteFailed << ImageBlocks - 1 << 1;
    }
    void noiseWhileABlockComesIn() {
        QFETCH(QStringList, simFaults);
        QFETCH(int, exitCode);
        QFETCH(QString, result);
        QFETCH(int, blocks);
        QFETCH(int, refused);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, QStringList{"--pace"} + simFaults);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        flash.Start({"--port", sim.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), exitCode);
        const QStringList results = flash.OutLines("result: ");
        QCOMPARE(results.size(), 1);
        QVERIFY2(results.first().startsWith(ResultLine(result, blocks)),
                 qPrintable(results.first()));
        QCOMPARE(sim.Quit(), SimSummary(blocks, refused, result == Loaded ? ReadBackBytes : 256));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, blocks));
    }

    void interrupt_data() {
        QTest::addColumn<bool>("midRun");
        QTest::newRow("while waiting for the unit") << false;
        QTest::newRow("between blocks") << true;
    }
    void interrupt() {
        QFETCH(bool, midRun);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, {"--write-time", "40"});
        Flash flash(d);
        QVERIFY(flash.Install());
        const QByteArray big = Image(60 * 1024, "TESTA", "9.9.9t");
        QVERIFY(WriteFile(d + "/image.bin", big));
        flash.Start({"--port", sim.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitListening(sim.path, false));
        if (midRun) {
            sim.Command("on");
            QVERIFY(flash.WaitError("progress: 10%"));
        }
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        const QString err = QString::fromLocal8Bit(flash.err);
        if (!midRun) {
            QVERIFY2(err.contains("interrupted while waiting for the unit: nothing written"),
                     qPrintable(err));
            QCOMPARE(sim.Quit(), SimSummary(0, 0, 0));
            QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
            return;
        }
        QVERIFY2(err.contains(Stopped), qPrintable(err));
        const QStringList results = flash.OutLines("result: ");
        QCOMPARE(results.size(), 1);
        const QStringList record = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(record.size(), 2);
        const int blocks = CsvFields(record[1])[8].toInt();
        QVERIFY2(blocks > 0 && blocks < 60, qPrintable(record[1]));
        QCOMPARE(CsvFields(record[1])[7], Stopped);
        QVERIFY(results.first().startsWith(ResultLine(Stopped, blocks)));
        // The unit took exactly what the run counted: nothing went out after the stop.
        QCOMPARE(sim.Quit(), SimSummary(blocks, 0, 256));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), big, blocks));
    }

    // The read-back, on unless --no-verify: a unit that stored a block wrongly
    // fails with the first differing address, in the result, the record and
    // the exit status; a unit that reads only its header is written but not
    // verified, which fails only a technician who asked for --verify. --json
    // gives the same as objects, the read-back's progress among them.
    void readBack_data() {
        QTest::addColumn<QStringList>("simFaults");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("result");     // the run's message
        QTest::addColumn<QString>("verifyLine"); // empty: no read-back
        QTest::addColumn<QString>("recorded");   // the record's verify column
        const QString headerOnly = "not verified: this unit answers reads only at its header";
        // The image's range is 24 blocks; the run writes the 22 with data, and
        // the read-back takes the two blank ones too.
        QTest::newRow("by default")
            << QStringList() << QStringList() << false << 0 << Loaded << "verify: 24 blocks match"
            << "match";
        QTest::newRow("--verify as before") << QStringList() << QStringList{"--verify"} << false
                                            << 0 << Loaded << "verify: 24 blocks match"
                                            << "match";
        // The third block to arrive is block 2; the unit changed its byte 300.
        QTest::newRow("a block stored wrongly")
            << QStringList{"--corrupt-block", "3"} << QStringList() << false << 1 << WriteFailed
            << "verify: differs at 0x0002092C"
            << "differs at 0x0002092C";
        QTest::newRow("a unit that reads only its header")
            << QStringList{"--header-only-reads"} << QStringList() << false << 0 << Loaded
            << "verify: " + headerOnly << headerOnly;
        QTest::newRow("a unit that reads only its header, --verify asked")
            << QStringList{"--header-only-reads"} << QStringList{"--verify"} << false << 1 << Loaded
            << "verify: " + headerOnly << headerOnly;
        QTest::newRow("--no-verify") << QStringList{"--corrupt-block", "3"}
                                     << QStringList{"--no-verify"} << false << 0 << Loaded << ""
                                     << "";
        QTest::newRow("by default, JSON")
            << QStringList() << QStringList() << true << 0 << Loaded << "match"
            << "match";
        QTest::newRow("a block stored wrongly, JSON")
            << QStringList{"--corrupt-block", "3"} << QStringList() << true << 1 << WriteFailed
            << "differs"
            << "differs at 0x0002092C";
    }
    void readBack() {
        QFETCH(QStringList, simFaults);
        QFETCH(QStringList, args);
        QFETCH(bool, json);
        QFETCH(int, exitCode);
        QFETCH(QString, result);
        QFETCH(QString, verifyLine);
        QFETCH(QString, recorded);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, simFaults);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        args << "-p" << sim.path << "-i" << d + "/image.bin";
        if (json)
            args << "--json";
        flash.Start(args);
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), exitCode);
        // Every block went in; the reads, when they ran, come on top of the header's.
        const bool readBack = !verifyLine.isEmpty();
        const bool headerOnly = simFaults.contains("--header-only-reads");
        // A difference ends the read-back: eleven reads reach block 2's byte 300.
        const bool differs = result == WriteFailed;
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks, 0,
                                        !readBack    ? 256
                                        : headerOnly ? 3 * 256
                                        : differs    ? 256 + 11 * 256
                                                     : ReadBackBytes));
        // The record's line comes after the read-back and carries its outcome,
        // as the JSON's verify object does.
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList f = CsvFields(lines[1]);
        QCOMPARE(f[7], result);
        QCOMPARE(f[11], recorded);
        if (!json) {
            QCOMPARE(flash.OutLines("verify: "),
                     readBack ? QStringList(verifyLine) : QStringList());
            QVERIFY(flash.OutLines("result: ").first().startsWith(ResultLine(result, 22)));
            // The closing advice comes once the unit has been read back.
            const QString err = QString::fromLocal8Bit(flash.err);
            if (readBack && result == Loaded)
                QVERIFY2(err.indexOf("Verifying") < err.indexOf("and restart device to verify"),
                         qPrintable(err));
            return;
        }
        QStringList events;
        QJsonObject resultObject, verify;
        int lastPercent = -1;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            const QString event = o["event"].toString();
            if (event == "progress" || event == "verify-progress") {
                if (events.isEmpty() || events.last() != event)
                    lastPercent = -1;
                QVERIFY(o["percent"].toInt() > lastPercent);
                lastPercent = o["percent"].toInt();
                QCOMPARE(o["total"].toInt(), event == "progress" ? image.size() : 24 * 1024);
                if (!events.isEmpty() && events.last() == event)
                    continue;
            }
            events << event;
            if (event == "result")
                resultObject = o;
            else if (event == "verify")
                verify = o;
        }
        QCOMPARE(events,
                 QStringList({"unit", "image", "progress", "verify-progress", "result", "verify"}));
        QCOMPARE(resultObject["outcome"].toString(),
                 QString(result == Loaded ? "loaded" : "verify-failed"));
        QCOMPARE(resultObject["message"].toString(), result);
        QCOMPARE(resultObject["blocks"].toInt(), ImageBlocks);
        QCOMPARE(verify["outcome"].toString(), verifyLine);
        QCOMPARE(verify["address"].toString(), verifyLine == "match" ? "" : "0x0002092C");
    }

    // --compare reads the unit back against an image and writes nothing: the
    // unit with its older application differs; once written, it holds the
    // image. Each is a record line with 0 blocks and what the comparison found.
    void compareWithoutWriting() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(WriteFile(d + "/image.bin", image));
        QVERIFY(Flash(d).Install());
        // One f20-flash run, the unit switched on (or off and on again) once it listens.
        const auto run = [&](const QStringList& args, const char* power) {
            auto flash = std::make_unique<Flash>(d);
            flash->Start(QStringList{"--port", sim.path} + args);
            if (flash->WaitListening(sim.path, false))
                sim.Command(power);
            const int code = flash->Finish();
            return std::pair{code, std::move(flash)};
        };
        const auto [before, f1] = run({"--compare", d + "/image.bin"}, "on");
        QCOMPARE(before, 1);
        QVERIFY2(f1->OutLines("result: ")
                     .value(0)
                     .startsWith(ResultLine("The unit holds something else than the image.", 0)),
                 f1->out.constData());
        QCOMPARE(f1->OutLines("verify: ").size(), 1);
        QVERIFY(f1->OutLines("verify: ").first().startsWith("verify: differs at 0x"));
        QCOMPARE(run({"--image", d + "/image.bin"}, "cycle").first, 0);
        const auto [after, f3] = run({"--compare", d + "/image.bin", "--json"}, "cycle");
        QCOMPARE(after, 0);
        QJsonObject result, verify;
        for (const QByteArray& line : f3->out.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["event"] == "result")
                result = o;
            else if (o["event"] == "verify")
                verify = o;
        }
        QCOMPARE(result["outcome"].toString(), QString("compared"));
        QCOMPARE(result["blocks"].toInt(), 0);
        QCOMPARE(verify["outcome"].toString(), QString("match"));
        // Three lines: the comparison before, the run, the comparison after.
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 4);
        QCOMPARE(CsvFields(lines[1]).mid(7, 2),
                 QStringList({"The unit holds something else than the image.", "0"}));
        QVERIFY(CsvFields(lines[1])[11].startsWith("differs at 0x"));
        QCOMPARE(CsvFields(lines[2])[11], QString("match"));
        QCOMPARE(CsvFields(lines[3]).mid(7, 2), QStringList({"The unit holds the image.", "0"}));
        QCOMPARE(CsvFields(lines[3])[11], QString("match"));
        QCOMPARE(sim.Quit().left(38), SimSummary(ImageBlocks).left(38)); // written once
    }

    // --read backs a unit up whole, raw or as Intel HEX, each port into its
    // own file, and writes nothing into it; the HEX loaded into another unit
    // makes it the same byte for byte. A unit that answers reads only at its
    // header, or a read stopped short, leaves no file.
    void readToFileAndBack() {
        QTemporaryDir dir;
        const QString d = dir.path();
        constexpr int AreaBytes = 524288;
        // Blank blocks in the middle, and bytes across the address 0x30000,
        // where Intel HEX needs a record of its own for the upper half.
        QByteArray held = image + QByteArray(65530 - image.size(), char(0xFF)) + "across 0x30000";
        const QByteArray area = held + QByteArray(AreaBytes - held.size(), char(0xFF));
        for (const char* sub : {"a", "b", "c", "d"})
            QVERIFY(QDir(d).mkdir(sub));
        // The units only read answer at once: a read's reply is not timed.
        Sim a(d + "/a", {"--at-once"}, held), b(d + "/b", {"--at-once"}, held);
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"-p", a.path, "-p", b.path, "--read", d + "/backup.hex", "--json"});
        QVERIFY(flash.WaitListening(b.path, true) && flash.WaitListening(a.path, true));
        a.Command("on");
        b.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QSet<QString> paths;
        bool progress = false;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            progress = progress || o["event"] == "read-progress";
            if (o["event"] == "result")
                QCOMPARE(o["outcome"].toString(), QString("read"));
            if (o["event"] != "read")
                continue;
            QCOMPARE(o["bytes"].toInt(), AreaBytes);
            QCOMPARE(o["format"].toString(), QString("hex"));
            paths << o["path"].toString();
        }
        QVERIFY(progress);
        const auto fileOf = [&](const Sim& sim) {
            return d + "/backup-" + sim.path.mid(5).replace('/', '_') + ".hex";
        };
        QCOMPARE(paths, QSet<QString>({fileOf(a), fileOf(b)}));
        // Nothing written, so nothing to record.
        QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
        // The header read that names the unit, then the whole area, each span
        // that reads as 0xFF twice.
        int blankSpans = 0;
        for (int at = 0; at < AreaBytes; at += 256)
            blankSpans += area.mid(at, 256) == QByteArray(256, char(0xFF)) ? 1 : 0;
        QCOMPARE(b.Quit(), SimSummary(0, 0, 256 + AreaBytes + blankSpans * 256));
        QVERIFY(b.flash == area);

        Flash raw(d);
        raw.Start({"-p", a.path, "--read", d + "/backup.bin"});
        QVERIFY(raw.WaitListening(a.path, false));
        a.Command("cycle");
        QCOMPARE(raw.Finish(), 0);
        QCOMPARE(
            raw.OutLines("read: "),
            QStringList(QString("read: %1, %2 bytes, raw").arg(d + "/backup.bin").arg(AreaBytes)));
        QVERIFY(ReadFile(d + "/backup.bin") == area);

        // Another unit, holding something else, made the same from the HEX backup.
        Sim c(d + "/c");
        Flash restore(d);
        restore.Start({"-p", c.path, "--image", fileOf(a)});
        QVERIFY(restore.WaitListening(c.path, false));
        c.Command("on");
        QCOMPARE(restore.Finish(), 0);
        QVERIFY(restore.OutLines("verify: ").value(0).endsWith("blocks match"));
        c.Quit();
        QVERIFY(c.flash == area);

        Sim headerOnly(d + "/d", {"--at-once", "--header-only-reads"}, held);
        Flash refused(d);
        refused.Start({"-p", headerOnly.path, "--read", d + "/none.hex"});
        QVERIFY(refused.WaitListening(headerOnly.path, false));
        headerOnly.Command("on");
        QCOMPARE(refused.Finish(), 1);
        QVERIFY2(refused.err.contains("answers reads only at its header"), refused.err.constData());
        QVERIFY(!QFile::exists(d + "/none.hex"));
        a.Quit();
    }

    // The ports a technician can choose, each mapped here to a pseudo-terminal or
    // to nothing, so that the machine's own ports stay out of it.
    void listPorts() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Pty free;
        Pty held;
        QVERIFY(free.IsValid() && held.IsValid());
        PortHolder holder(held.Path(), PortHolder::Lock::None);
        QVERIFY(holder.Holding());
        QByteArray ports = "[Ports]\n";
        for (int n = 1; n <= 16; ++n) {
            const QString device = n == 3 ? free.Path() : n == 5 ? held.Path() : d + "/none";
            ports += QString("COM%1=%2\n").arg(n).arg(device).toLocal8Bit();
        }
        QVERIFY(WriteFile(d + "/F20.INI", ports));
        Flash flash(d);
        QVERIFY(flash.Install());
        for (bool json : {false, true}) {
            flash.out.clear();
            flash.Start(json ? QStringList{"--list-ports", "--json"} : QStringList{"--list-ports"});
            QCOMPARE(flash.Finish(), 0);
            QStringList lines = QString::fromLocal8Bit(flash.out).trimmed().split('\n');
            // A machine with more than sixteen serial ports has the rest listed
            // as COM17 and above (listed, never opened): not this test's.
            lines = lines.mid(0, 2);
            if (!json) {
                QCOMPARE(lines, QStringList({"COM3  " + free.Path(),
                                             QString("COM5  %1  held by cat (pid %2)")
                                                 .arg(held.Path())
                                                 .arg(holder.Pid())}));
                continue;
            }
            QCOMPARE(lines.size(), 2);
            const QJsonObject o = QJsonDocument::fromJson(lines[1].toUtf8()).object();
            QCOMPARE(o["event"].toString(), QString("port"));
            QCOMPARE(o["name"].toString(), QString("COM5"));
            QCOMPARE(o["device"].toString(), held.Path());
            QCOMPARE(o["holder"].toObject()["pid"].toInteger(), holder.Pid());
        }
    }

    // The line check and the choice of port, as on a production line: COM1 reaches a silent
    // line, COM2 a noisy one (bytes at a wrong speed and damaged frames), COM3 the unit
    // (f20-sim, sending status frames once it runs), COM4 a port another program holds, COM5 a
    // second unit where the row asks for one; the rest are mapped to nothing, so that the
    // machine's own ports stay out of it. SILENT, NOISY, SIM, HELD and PID stand for the row's
    // own, N for the noise's bytes.
    void findTheUnit_data() {
        QTest::addColumn<FindCase>("row");
        using H = FindCase::Heard;
        QTest::newRow("--find: the unit's line out of a silent and a noisy one") << FindCase{
            .args = {"--find"},
            .errorText = "Listening on COM1, COM2, COM3 for 2 s...\n"}; // not COM4, held
        QTest::newRow("--find, JSON") << FindCase{.args = {"--find", "--json"}, .heard = H::Json};
        QTest::newRow("--find, no unit running") << FindCase{
            .args = {"--find"},
            .unitRunning = false,
            .exitCode = 1,
            .errorText = "f20-flash: no valid status frames heard in 2 s on any port\n"};
        QTest::newRow("--port auto identifies the unit on its line")
            << FindCase{.args = {"--port", "auto", "--identify"},
                        .errorText = "The unit's status frames came on COM3: using it\nSwitch on "
                                     "F20/F22 (COM3 (SIM))",
                        .heard = H::Err,
                        .identified = true};
        QTest::newRow("--port auto, JSON")
            << FindCase{.args = {"--port", "AUTO", "--identify", "--json"},
                        .heard = H::Json,
                        .identified = true};
        QTest::newRow("--port auto, no unit running")
            << FindCase{.args = {"--port", "auto", "--identify"},
                        .unitRunning = false,
                        .exitCode = 2,
                        .errorText = "f20-flash: --port auto: no valid status frames heard in 2 s: "
                                     "COM1 (SILENT): 0 bytes, 0 frames, 0 bad; COM2 (NOISY): N "
                                     "bytes, 0 frames, 5 bad; COM3 (SIM): 0 bytes, 0 frames, 0 "
                                     "bad; COM4 (HELD): not opened (in use by cat (process PID)); "
                                     "is the unit running its application, or name its port with "
                                     "--port\n",
                        .heard = H::Err,
                        .counts = false};
        QTest::newRow("--port auto, two units") << FindCase{
            .args = {"--port", "auto", "--identify"},
            .secondUnit = true,
            .exitCode = 2,
            .errorText = "f20-flash: --port auto: valid status frames heard on 2 ports: ",
            .heard = H::Err,
            .counts = false};
        // What was heard so far is shown all the same; nothing goes on.
        QTest::newRow("--find, Ctrl-C while listening")
            << FindCase{.args = {"--find", "--wait", "60"},
                        .interrupt = true,
                        .exitCode = 1,
                        .errorText = "f20-flash: interrupted while listening\n",
                        .counts = false};
        QTest::newRow("--port auto, Ctrl-C while listening") << FindCase{
            .args = {"--port", "auto", "--identify"},
            .interrupt = true,
            .exitCode = 1,
            .errorText = "f20-flash: interrupted while listening for the unit: nothing written\n",
            .heard = H::Err,
            .counts = false};
    }
    void findTheUnit() {
        QFETCH(FindCase, row);
        using H = FindCase::Heard;
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir(d).mkpath("unit") && QDir(d).mkpath("second"));
        const QStringList sendingFrames{"--status-interval", "100"};
        Sim unit(d + "/unit", sendingFrames);
        std::optional<Sim> second;
        if (row.secondUnit)
            second.emplace(d + "/second", sendingFrames);
        Pty silent, noisy, held;
        QVERIFY(silent.IsValid() && noisy.IsValid() && held.IsValid());
        QVERIFY(!unit.path.isEmpty() && (!second || !second->path.isEmpty()));
        PortHolder holder(held.Path(), PortHolder::Lock::None);
        QVERIFY(holder.Holding());
        const QStringList devices{silent.Path(), noisy.Path(), unit.path, held.Path(),
                                  second ? second->path : d + "/none"};
        QByteArray ports = "[Ports]\n";
        for (int n = 1; n <= 16; ++n)
            ports += QString("COM%1=%2\n")
                         .arg(n)
                         .arg(n <= devices.size() ? devices[n - 1] : d + "/none")
                         .toLocal8Bit();
        QVERIFY(WriteFile(d + "/F20.INI", ports));
        if (row.unitRunning) {
            unit.Command("on");
            if (second)
                second->Command("on");
        }
        const linenoise::Noise noise = linenoise::NoisyLine(5);
        const auto fill = [&](QString text) {
            return text.replace("SILENT", silent.Path())
                .replace("NOISY", noisy.Path())
                .replace("SIM", unit.path)
                .replace("HELD", held.Path())
                .replace("PID", QString::number(holder.Pid()))
                .replace("N bytes", QString("%1 bytes").arg(noise.bytes.size()));
        };

        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start(row.args);
        // The noise comes while the program listens, as it would on a real line.
        QVERIFY(flash.WaitError("Listening on "));
        QCOMPARE(noisy.Write(noise.bytes), noise.bytes.size());
        if (row.interrupt)
            ::kill(pid_t(flash.proc.processId()), SIGINT);
        if (row.identified) {
            QVERIFY(flash.WaitError("Switch on F20/F22"));
            unit.Command("cycle");
        }
        QCOMPARE(flash.Finish(), row.exitCode);
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(fill(row.errorText)), qPrintable(err));
        if (!row.identified)
            QVERIFY(!err.contains("Switch on"));

        // What each port heard.
        QStringList heard;
        QList<QJsonObject> objects;
        for (const QByteArray& line : flash.out.split('\n')) {
            if (row.heard == H::Json) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o["event"] == "listen")
                    objects << o;
            } else if (row.heard == H::Out && line.startsWith("COM")) {
                heard << QString::fromLocal8Bit(line);
            }
        }
        if (row.heard == H::Err)
            heard = Flash::Lines(flash.err, "COM");
        const int portsHeard = row.secondUnit ? 5 : 4;
        QCOMPARE(row.heard == H::Json ? objects.size() : heard.size(), portsHeard);
        const QString unitLine = QString("^COM3  %1  bytes \\d+  frames [1-9]\\d*  bad 0  unit$")
                                     .arg(QRegularExpression::escape(unit.path));
        if (row.counts && row.heard == H::Json) {
            const QStringList names{"COM1", "COM2", "COM3", "COM4"};
            for (int i = 0; i < names.size(); ++i) {
                QCOMPARE(objects[i]["port"].toString(), names[i]);
                QCOMPARE(objects[i]["device"].toString(), devices[i]);
            }
            QCOMPARE(objects[0]["bytes"].toInt(), 0);
            QCOMPARE(objects[1]["bytes"].toInt(), noise.bytes.size());
            QCOMPARE(objects[1]["frames"].toInt(), 0);
            QCOMPARE(objects[1]["bad"].toInt(), noise.damagedFrames);
            QVERIFY(objects[2]["frames"].toInt() > 0);
            QCOMPARE(objects[2]["bad"].toInt(), 0);
            QVERIFY(objects[3]["error"].toString().contains("in use by cat"));
        } else if (row.counts) {
            QCOMPARE(heard[0], fill("COM1  SILENT  bytes 0  frames 0  bad 0"));
            QCOMPARE(heard[1], QString("COM2  %1  bytes %2  frames 0  bad %3")
                                   .arg(noisy.Path())
                                   .arg(noise.bytes.size())
                                   .arg(noise.damagedFrames));
            if (row.unitRunning)
                QVERIFY2(QRegularExpression(unitLine).match(heard[2]).hasMatch(),
                         qPrintable(heard[2]));
            else
                QCOMPARE(heard[2], fill("COM3  SIM  bytes 0  frames 0  bad 0"));
            QCOMPARE(heard[3], fill("COM4  HELD  not opened: in use by cat (process PID)"));
        }

        // --port auto went on with the unit's port: it was identified there, and only there.
        if (row.identified) {
            QCOMPARE(unit.Quit(), SimSummary(0, 0, 256));
            if (row.heard == H::Json) {
                const QJsonObject last =
                    QJsonDocument::fromJson(flash.out.trimmed().split('\n').last()).object();
                QCOMPARE(last["event"].toString(), QString("unit"));
                QCOMPARE(last["port"].toString(), QString("COM3"));
                QCOMPARE(last["application"].toString(), QString("TEST0"));
            } else {
                QCOMPARE(flash.OutLines("unit: "),
                         QStringList("unit: application \"TEST0\", version \"1.0.0a\""));
            }
        } else {
            QCOMPARE(unit.Quit(), SimSummary(0, 0, 0));
        }
        // Nothing was sent on any line.
        QCOMPARE(noisy.Read(1, 100), QByteArray());
        QCOMPARE(silent.Read(1, 100), QByteArray());
    }

    // Nothing to listen on: every COM name mapped to nothing, or to a port another program
    // holds. Said at once, with a closing JSON object for a script.
    void findWithoutAPort_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("held"); // COM1 reaches a port another program holds
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error"); // the whole of standard error; HELD, PID: the row's
        QTest::addColumn<QString>("out");   // the whole of standard output
        QTest::newRow("--find, no port")
            << QStringList{"--find"} << false << 1
            << "f20-flash: no usable port: no serial device present and none mapped in section "
               "[Ports] of F20.INI\n"
            << "";
        QTest::newRow("--find, only a held port")
            << QStringList{"--find"} << true << 1 << "f20-flash: no port could be opened\n"
            << "COM1  HELD  not opened: in use by cat (process PID)\n";
        QTest::newRow("--port auto, no port, JSON")
            << QStringList{"--port", "auto", "--json"} << false << 2
            << "f20-flash: --port auto: no port to listen on: no serial device present and none "
               "mapped in section [Ports] of F20.INI\n"
            << "{\"event\":\"error\",\"exit\":2,\"message\":\"--port auto: no port to listen on: "
               "no serial device present and none mapped in section [Ports] of F20.INI\"}\n";
    }
    void findWithoutAPort() {
        QFETCH(QStringList, args);
        QFETCH(bool, held);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        QFETCH(QString, out);
        QTemporaryDir dir;
        const QString d = dir.path();
        Pty pty;
        QVERIFY(pty.IsValid());
        std::optional<PortHolder> holder;
        if (held) {
            holder.emplace(pty.Path(), PortHolder::Lock::None);
            QVERIFY(holder->Holding());
        }
        QByteArray ports = "[Ports]\n";
        for (int n = 1; n <= 16; ++n)
            ports += QString("COM%1=%2\n")
                         .arg(n)
                         .arg(n == 1 && held ? pty.Path() : d + "/none")
                         .toLocal8Bit();
        QVERIFY(WriteFile(d + "/F20.INI", ports));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start(args);
        QCOMPARE(flash.Finish(), exitCode);
        const auto fill = [&](QString text) {
            return text.replace("HELD", pty.Path())
                .replace("PID", holder ? QString::number(holder->Pid()) : QString());
        };
        QCOMPARE(QString::fromLocal8Bit(flash.err), fill(error));
        QCOMPARE(QString::fromLocal8Bit(flash.out), fill(out));
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "--bogus";
        QTest::newRow("stray argument") << QStringList{"COM1"} << "COM1";
        QTest::newRow("missing value") << QStringList{"--port"} << "--port";
        QTest::newRow("empty value") << QStringList{"--image="} << "--image";
        QTest::newRow("wait not a number") << QStringList{"--wait", "5s"} << "5s";
        QTest::newRow("wait zero") << QStringList{"--wait", "0"} << "--wait";
        QTest::newRow("flag with a value") << QStringList{"--loop=yes"} << "--loop";
        QTest::newRow("header escape with a value")
            << QStringList{"--allow-bad-header=1"} << "--allow-bad-header";
        QTest::newRow("name longer than the unit's")
            << QStringList{"--expect-app", "TESTAB"} << "TESTAB";
        QTest::newRow("unknown letter in a bundle") << QStringList{"-qx"} << "-x";
        QTest::newRow("argument after --") << QStringList{"--", "--loop"} << "--loop";
        QTest::newRow("verify with identify")
            << QStringList{"--identify", "--verify"} << "--verify";
        QTest::newRow("verify and no-verify")
            << QStringList{"--verify", "--no-verify"} << "--no-verify";
        QTest::newRow("raw and hex") << QStringList{"-i", "x.bin", "--raw", "--hex"} << "--raw";
        QTest::newRow("raw without an image") << QStringList{"--raw"} << "--raw";
        QTest::newRow("list-ports with a port")
            << QStringList{"--list-ports", "-p", "COM1"} << "--list-ports";
        QTest::newRow("find with a port") << QStringList{"--find", "-p", "COM1"} << "--find";
        QTest::newRow("find with an image") << QStringList{"--find", "-i", "x.hex"} << "--find";
        QTest::newRow("find with list-ports") << QStringList{"--find", "--list-ports"} << "--find";
        QTest::newRow("auto beside another port")
            << QStringList{"-p", "COM2", "--port", "AUTO"} << "--port auto";
        QTest::newRow("second port without a value")
            << QStringList{"-p", "COM2", "--port="} << "--port";
        QTest::newRow("read with an image")
            << QStringList{"--read", "b.hex", "-i", "x.bin"} << "--read";
        QTest::newRow("read with loop") << QStringList{"--read", "b.hex", "--loop"} << "--read";
        QTest::newRow("unknown option, JSON") << QStringList{"--json", "--bogus"} << "--bogus";
        QTest::newRow("serial for a port not given")
            << QStringList{"-p", "COM1", "--unit-serial", "COM2=SN1"} << "no --port COM2";
        QTest::newRow("one serial for several ports")
            << QStringList{"-p", "COM1", "-p", "COM2", "--unit-serial", "SN1"} << "PORT=SERIAL";
        QTest::newRow("serial twice for a port")
            << QStringList{"-p", "COM1", "--unit-serial", "COM1=A", "--unit-serial", "com1=B"}
            << "twice for COM1";
        QTest::newRow("serial with loop")
            << QStringList{"--unit-serial", "SN1", "--loop"} << "not with --loop";
        QTest::newRow("operator without a value") << QStringList{"--operator="} << "--operator";
        QTest::newRow("report with identify")
            << QStringList{"--report", ".", "--identify"} << "--report";
    }
    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        QProcess proc;
        proc.start(Built("f20-flash"), args);
        QVERIFY(proc.waitForFinished(Patience));
        QCOMPARE(proc.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.startsWith("f20-flash: ") && err.contains(named) &&
                     err.contains("(see 'f20-flash --help')"),
                 qPrintable(err));
        const QByteArray out = proc.readAllStandardOutput();
        if (!args.contains("--json")) {
            QVERIFY(out.isEmpty());
            return;
        }
        // A script reading JSON gets a closing object, as for any other end.
        const QJsonObject closing = QJsonDocument::fromJson(out).object();
        QCOMPARE(closing["event"].toString(), QString("error"));
        QCOMPARE(closing["exit"].toInt(), 2);
        QCOMPARE(closing["message"].toString(), err.trimmed());
    }

    // Refused before any unit is touched: an image that is a FIFO (opening
    // it would wait for a writer for ever), firmware carried in this program
    // whose record no longer matches its check, a port that cannot be
    // opened. With --json each ends with a closing object.
    void refusedBeforeAnyUnit_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("image is a FIFO") << "fifo" << 2 << "not a regular file";
        QTest::newRow("carried firmware damaged after packing")
            << "damaged" << 2 << "Cannot locate code data: " + DamagedFirmwareText;
        QTest::newRow("port cannot be opened") << "no port" << 1 << "is not available";
        QTest::newRow("no unit within --wait") << "wait" << 1 << "no unit switched on within 1 s";
        // Said before a minute of reading, not after.
        QTest::newRow("read into no folder") << "read" << 2 << "no such folder for --read";
    }
    void refusedBeforeAnyUnit() {
        QFETCH(QString, setup);
        QFETCH(int, exitCode);
        QFETCH(QString, errorText);
        QTemporaryDir dir;
        const QString d = dir.path();
        Flash flash(d);
        QVERIFY(WriteFile(d + "/image.bin", image));
        QStringList args{"--port", "/dev/null", "--json"};
        if (setup == "fifo") {
            QVERIFY(flash.Install());
            QCOMPARE(::mkfifo(QFile::encodeName(d + "/fifo").constData(), 0600), 0);
            args << "--image" << d + "/fifo";
        } else if (setup == "damaged") {
            // Three payload bytes flipped, as a bad download or a failing disk does.
            QVERIFY(flash.Pack(d + "/image.bin"));
            QByteArray program = ReadFile(flash.Program());
            const qsizetype record = program.indexOf(PayloadMarker());
            QVERIFY(record > 0);
            for (const int at : {100, 5000, 20000})
                program[record + 13 + at] = char(program[record + 13 + at] ^ 0x04);
            QVERIFY(WriteFile(flash.Program(), program));
            QVERIFY(QFile::setPermissions(flash.Program(), QFile::permissions(Built("f20-flash"))));
        } else if (setup == "read") {
            QVERIFY(flash.Install());
            args << "--read" << d + "/none/backup.hex";
        } else {
            QVERIFY(flash.Install());
            args << "--image" << d + "/image.bin";
        }
        std::optional<Sim> sim;
        if (setup == "wait") {
            sim.emplace(d); // switched off
            args[1] = sim->path;
            args << "--wait"
                 << "1";
        }
        flash.Start(args);
        QCOMPARE(flash.Finish(), exitCode);
        QVERIFY2(flash.err.contains(errorText.toLocal8Bit()), flash.err.constData());
        const QJsonObject closing = QJsonDocument::fromJson(flash.out).object();
        QCOMPARE(closing["event"].toString(), QString("error"));
        QCOMPARE(closing["exit"].toInt(), exitCode);
        QVERIFY(closing["message"].toString().contains(errorText));
    }

    // What happens around a run never cuts it short nor makes the record claim
    // more than the unit holds: a reader that leaves (a pipe into head), standard
    // files closed at start (a service manager, a careless script: nothing of
    // ours may go down the line), Ctrl-C during the read-back ("not verified
    // (stopped)", never a bare "loaded"), a record that cannot be written (a
    // JSON event besides the warning). The unit is written whole every time.
    void aroundTheRun_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("verify"); // the record's verify column; "-": no record
        QTest::newRow("JSON into head -n 5") << "pipe" << 1 << "match";
        QTest::newRow("standard files closed at start") << "closed" << 0 << "match";
        QTest::newRow("read-back interrupted") << "interrupt" << 1 << "not verified (stopped)";
        QTest::newRow("record cannot be written, JSON") << "unwritable" << 0 << "-";
    }
    void aroundTheRun() {
        QFETCH(QString, how);
        QFETCH(int, exitCode);
        QFETCH(QString, verify);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        QStringList args{"--port", sim.path, "--image", d + "/image.bin"};
        if (how == "interrupt")
            args << "--verify";
        else if (how == "unwritable")
            args << "--json"
                 << "--log" << d; // a folder
        else
            args << "--json";
        if (how == "pipe" || how == "closed") {
            // The shell's exec keeps the process: its files are looked at as f20-flash's.
            const QString script = how == "closed" ? "exec \"$0\" \"$@\" 0<&- 1>&- 2>&-"
                                                   : "set -o pipefail; \"$0\" \"$@\" | head -n 5";
            flash.proc.start("/bin/bash", QStringList{"-c", script, flash.Program()} + args);
            QVERIFY(flash.proc.waitForStarted(Patience));
        } else {
            flash.Start(args);
        }
        if (how == "closed") {
            // Nothing to read its "Switch on" from: it listens a moment after opening.
            QVERIFY(flash.WaitHolding(sim.path));
            QTest::qWait(300);
        } else {
            QVERIFY(flash.WaitListening(sim.path, false));
        }
        sim.Command("on");
        if (how == "interrupt") {
            QVERIFY(flash.WaitError("Verifying"));
            ::kill(pid_t(flash.proc.processId()), SIGINT);
        }
        QCOMPARE(flash.Finish(), exitCode);
        QCOMPARE(sim.Quit().left(40), SimSummary(ImageBlocks).left(40));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        if (how == "pipe")
            QVERIFY2(flash.err.contains("standard output could not be written"),
                     flash.err.constData());
        if (verify == "-") {
            QVERIFY2(flash.err.contains("warning: update record not written"),
                     flash.err.constData());
            bool seen = false;
            for (const QByteArray& line : flash.out.trimmed().split('\n')) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o["event"].toString() != "record")
                    continue;
                seen = true;
                QCOMPARE(o["path"].toString(), d);
                QVERIFY(!o["reason"].toString().isEmpty());
            }
            QVERIFY(seen);
            return;
        }
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList f = CsvFields(lines[1]);
        QCOMPARE(f[7], Loaded);
        QCOMPARE(f[11], verify);
    }

    void helpAndVersion() {
        QProcess proc;
        proc.start(Built("f20-flash"), {"--help"});
        QVERIFY(proc.waitForFinished(Patience));
        QCOMPARE(proc.exitCode(), 0);
        const QByteArray help = proc.readAllStandardOutput();
        for (const char* option :
             {"--port", "--image", "--identify", "--expect-app", "--loop", "--wait", "--quiet",
              "--log", "--version", "--find", "auto", "Exit status", "--operator", "--work-order",
              "--unit-part", "--unit-serial", "--report"})
            QVERIFY2(help.contains(option), option);
        proc.start(Built("f20-flash"), {"--version"});
        QVERIFY(proc.waitForFinished(Patience));
        QCOMPARE(proc.exitCode(), 0);
        // The firmware it carries, to tell copies apart (this one carries none).
        QCOMPARE(proc.readAllStandardOutput(),
                 QByteArray("f20-flash " F20_VERSION "\ncarries no firmware\n"));
    }

    void progressText_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0LL << 10240LL << 0LL
                               << "[------------------------------]   0%  --.- KiB/s  -:-- left";
        QTest::newRow("half, 1 KiB/s")
            << 5120LL << 10240LL << 5000LL
            << "[###############---------------]  50%   1.0 KiB/s  0:05 left";
        QTest::newRow("minutes left")
            << 1024LL << 524288LL << 2000LL
            << "[------------------------------]   0%   0.5 KiB/s  17:02 left";
        QTest::newRow("done") << 10240LL << 10240LL << 1000LL
                              << "[##############################] 100%  10.0 KiB/s  0:00 left";
        QTest::newRow("empty image")
            << 0LL << 0LL << 0LL << "[##############################] 100%  --.- KiB/s  -:-- left";
    }
    void progressText() {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, text);
        QCOMPARE(ProgressBarText(done, total, elapsedMs), text);
    }

    // On a terminal the bar is redrawn on its own row and messages keep it;
    // elsewhere a plain line every 10%.
    // Several ports on a terminal: their rows stay at the foot, redrawn in
    // place, and every line written goes above them; elsewhere no row is
    // drawn and each port's lines carry its name, progress every 10 %.
    void portRowsAndPrefixedLines() {
        for (bool terminal : {true, false}) {
            std::FILE* err = std::tmpfile();
            std::FILE* out = std::tmpfile();
            QVERIFY(err && out);
            {
                FlashConsole console(out, err, false, terminal);
                PortBoard board(console);
                FlashOutput& com1 = board.Add("COM1", "/dev/ttyUSB0");
                FlashOutput& com2 = board.Add("COM2", "/dev/ttyUSB1");
                com1.State("waiting for power-on");
                com2.State("reading");
                com2.UnitShown("\"DEMO0\" \"2.0.01\"");
                com2.State("writing");
                com2.ProgressStart(4096);
                com2.Progress(2048);
                com1.Note("Switch on F20/F22 (COM1 (/dev/ttyUSB0))");
                com2.Error("COM2 (/dev/ttyUSB1): the line was lost");
                com1.Error("interrupted while waiting for the unit: nothing written");
                // Not a terminal that tells its size: laid out for 80 columns.
                QCOMPARE(board.Rows(),
                         QStringList({"COM1    /dev/ttyUSB0     -                    "
                                      "waiting for power-on       0:00",
                                      "COM2    /dev/ttyUSB1     \"DEMO0\" \"2.0.01\"     "
                                      "writing 50 %               0:00"}));
            }
            std::rewind(err);
            QByteArray text(8192, '\0');
            text.truncate(qsizetype(std::fread(text.data(), 1, 8192, err)));
            std::fclose(err);
            std::fclose(out);
            const QByteArray lost = "f20-flash: COM2 (/dev/ttyUSB1): the line was lost\n";
            const QByteArray stopped =
                "f20-flash: COM1: interrupted while waiting for the unit: nothing written\n";
            if (terminal) {
                // Erased (two rows up, cleared) before each line, drawn again after it.
                QVERIFY2(text.contains("\x1b[2A\r\x1b[J" + lost + "COM1 "), text.constData());
                QVERIFY(text.contains(stopped));
                QVERIFY(!text.contains("Switch on")); // the row says it
                QVERIFY(text.endsWith("writing 50 %               0:00\n"));
            } else {
                QCOMPARE(text, "COM2: progress: 50% (2048 of 4096 bytes)\n"
                               "COM1: Switch on F20/F22 (COM1 (/dev/ttyUSB0))\n" +
                                   lost + stopped);
            }
        }
    }

    // A port named by a path with control characters (ESC, BEL) is shown
    // escaped in its lines and its row, and in the port list: a name must not
    // work the terminal.
    // A device this user may not open is listed as such, with the fix, in
    // the line a technician reads and in the object a script reads.
    void portWithoutPermission() {
        PortEntry entry;
        entry.name = "COM2";
        entry.device = "/dev/ttyUSB0";
        entry.noPermission = "The user is not in group dialout, which owns the device: sudo "
                             "usermod -aG dialout $USER, then log in again.";
        QCOMPARE(PortLine(entry), "COM2  /dev/ttyUSB0  no permission: " + entry.noPermission);
        QJsonObject o = QJsonDocument::fromJson(PortJson(entry)).object();
        QCOMPARE(o["permission"], QJsonValue(false));
        QCOMPARE(o["remedy"].toString(), entry.noPermission);
        entry.noPermission.clear();
        QCOMPARE(PortLine(entry), QString("COM2  /dev/ttyUSB0"));
        o = QJsonDocument::fromJson(PortJson(entry)).object();
        QCOMPARE(o["permission"], QJsonValue(true));
        QVERIFY(!o.contains("remedy"));
    }

    void controlCharactersInPortNames() {
        const QString name = "/tmp/line\x1b[2J\x07";
        const QString shown = "/tmp/line\\x1B[2J\\x07";
        for (bool terminal : {true, false}) {
            std::FILE* err = std::tmpfile();
            std::FILE* out = std::tmpfile();
            QVERIFY(err && out);
            {
                FlashConsole console(out, err, false, terminal);
                PortBoard board(console);
                FlashOutput& port = board.Add(name, name);
                board.Add("COM2", "/dev/ttyUSB1");
                port.State("waiting for power-on");
                port.Error("interrupted while waiting for the unit: nothing written");
            }
            std::rewind(err);
            QByteArray text(8192, '\0');
            text.truncate(qsizetype(std::fread(text.data(), 1, 8192, err)));
            std::fclose(err);
            std::fclose(out);
            QVERIFY2(!text.contains('\x07') && !text.contains("\x1b[2J"), text.constData());
            QVERIFY2(text.contains(shown.toUtf8() + ": interrupted"), text.constData());
        }
        PortEntry entry;
        entry.name = "COM3";
        entry.device = name;
        entry.description = "USB \x1b]0;owned\x07";
        QCOMPARE(PortLine(entry), "COM3  " + shown + "  \"USB \\x1B]0;owned\\x07\"");
    }

    // Standard output into a pipe nobody reads: the lines beyond what the
    // pipe and the queue hold are dropped; once the reader takes up again
    // standard error says how many, and at the end how many in all.
    void droppedLinesSaid() {
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        QVERIFY(::fcntl(fds[1], F_SETPIPE_SZ, 4096) > 0);
        QCOMPARE(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0); // the test's own end
        std::FILE* out = ::fdopen(fds[1], "w");
        std::FILE* err = std::tmpfile();
        QVERIFY(out && err);
        const auto said = [err] {
            QByteArray text(65536, '\0');
            text.truncate(qMax<qsizetype>(0, ::pread(::fileno(err), text.data(), 65536, 0)));
            return QString::fromLocal8Bit(text);
        };
        constexpr int Lines = 1000;
        QByteArray got;
        {
            FlashConsole console(out, err, false, false);
            for (int i = 0; i < Lines; ++i)
                console.Result(
                    QString("result %1").arg(i, 5, 10, QChar('0')).leftJustified(99, '.'));
            QVERIFY(console.OutputLost());
            QCOMPARE(said(), QString());
            QDeadlineTimer deadline(Patience);
            const auto readPipe = [&got, &fds] {
                char buf[4096];
                for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                    got.append(buf, n);
            };
            // The reader takes up again.
            while (!said().contains("dropped") && !deadline.hasExpired()) {
                readPipe();
                QTest::qWait(5);
            }
            readPipe(); // what the queue handed the pipe last
            const QRegularExpressionMatch m =
                QRegularExpression("^f20-flash: warning: standard output was not read: (\\d+) "
                                   "lines were dropped\n$")
                    .match(said());
            QVERIFY2(m.hasMatch(), qPrintable(said()));
            QCOMPARE(got.count('\n') + m.captured(1).toInt(), Lines);
            console.Finish();
            QCOMPARE(said().section('\n', 1), "f20-flash: standard output was not read: " +
                                                  m.captured(1) + " lines were dropped in all\n");
        }
        std::fclose(out);
        std::fclose(err);
        ::close(fds[0]);
    }

    void progressOnTerminalAndElsewhere() {
        for (bool terminal : {true, false}) {
            std::FILE* err = std::tmpfile();
            std::FILE* out = std::tmpfile();
            QVERIFY(err && out);
            FlashConsole console(out, err, false, terminal);
            console.Note("Sending new F20 firmware...");
            console.ProgressStart(4096);
            for (int done : {1024, 2048, 2048, 3072, 4096})
                console.Progress(done);
            console.ProgressEnd();
            console.Note("New Firmware is loaded.");
            std::rewind(err);
            QByteArray text(4096, '\0');
            text.truncate(qsizetype(std::fread(text.data(), 1, 4096, err)));
            std::fclose(err);
            std::fclose(out);
            if (terminal) {
                QCOMPARE(text.count("\r\x1b[K["), 5); // 0%, 25%, 50%, 75%, 100%: one row each
                QVERIFY(text.startsWith("Sending new F20 firmware...\n\r\x1b[K["));
                QVERIFY(text.endsWith("left\nNew Firmware is loaded.\n"));
                QCOMPARE(text.count('\n'), 3);
            } else {
                QCOMPARE(text, QByteArray("Sending new F20 firmware...\n"
                                          "progress: 25% (1024 of 4096 bytes)\n"
                                          "progress: 50% (2048 of 4096 bytes)\n"
                                          "progress: 75% (3072 of 4096 bytes)\n"
                                          "progress: 100% (4096 of 4096 bytes)\n"
                                          "New Firmware is loaded.\n"));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestFlash)
#include "tst_flash.moc"
