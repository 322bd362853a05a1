#pragma once
// What the tests of f20-flash share: build/f20-flash as a separate process against
// build/f20-sim over pseudo-terminals (Flash, Sim), what a workshop script sees of it (exit
// code, standard output, the record) and what the unit ends up holding. Each case runs a copy
// of the program in a folder of its own, where its F20.INI and its record live.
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
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace flashrig {

inline constexpr int Patience = 15000; // ms; a guard against a hang, never a measure of speed
inline constexpr qsizetype FlashBytes = 524288;

inline const QString Loaded = "New Firmware is loaded.";
inline const QString WriteFailed = "Program write failed - please repeat";
inline const QString Stopped = "Programming stopped - the unit must be programmed again";

inline QString Built(const QString& name) {
    return qEnvironmentVariable("F20_BUILD_DIR") + "/" + name;
}

using testimage::BlockBytes;
using testimage::Image;

// Intel HEX as Windows tools write it.
inline QByteArray WindowsHex(const QByteArray& image) {
    return testimage::IntelHex(image).replace("\n", "\r\n");
}

// The unit's flash after `blocks` data blocks of `image` went in over `before`.
inline QByteArray FlashAfter(const QByteArray& before, const QByteArray& image, int blocks) {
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
inline QStringList CsvFields(const QString& line) {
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

inline QStringList RecordLines(const QString& path) {
    const QString text = QString::fromUtf8(ReadFile(path));
    QStringList lines = text.split("\r\n");
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The updater's application name: its per-user settings folder has that name.
inline const QString UpdaterName = "Corvane Avionics VHF transceiver";

inline const QString RecordHeader =
    "time,port,device,unit application,unit version,written application,"
    "written version,result,blocks written,seconds,image crc32,verify,"
    "operator,work order,unit part number,unit serial number,"
    "tool version,program sha256,image sha256";
inline constexpr int RecordColumns = 19;
// A report page rendered at 40 dots an inch: the pixels of a block's cell
// (and of the legend's swatch beside it) in its colour, about.
inline constexpr int CellPixels = 25;

inline QString Sha256Of(const QByteArray& bytes) {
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
inline constexpr int ReadBackBytes = 256 + (1 + 24 * 4 + 10) * 256;

// A loaded run is read back unless told not to.
inline QString SimSummary(int blocksWritten, int refused = 0, int bytesRead = ReadBackBytes) {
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

inline QString ResultLine(const QString& message, int blocks) {
    return QString("result: \"%1\", blocks written %2, ").arg(message).arg(blocks);
}

// `crcNote` follows the CRC in its column ("unchecked"); `program` is the
// file that ran, `image` what it wrote.
inline void CheckRecordLine(const QString& line, const QString& port, const QString& device,
                            const QString& result, int blocks, const QString& crcNote,
                            const QString& verify, const QString& program,
                            const QByteArray& image) {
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

} // namespace flashrig

Q_DECLARE_METATYPE(flashrig::UpdateCase)
Q_DECLARE_METATYPE(flashrig::FindCase)
