// The f20-sim program: its options in-process, then build/f20-sim as a separate process over a
// real pseudo-terminal, driven the way the updater and the demo script drive it.
#include "Files.h"
#include "ProgramSide.h"
#include "sim/Options.h"
#include "sim/line/Line.h"
#include "sim/unit/SimError.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

using namespace programside;

namespace {

// Tests two layers: option parsing and the terminal line are called directly, and the built
// program is run as a child process. For a process case, a Sim starts the child and takes the
// device path from its first output line. A FarEnd then opens that path and exchanges the bytes
// that the programside helpers build. Control goes over standard input ("on", "cycle", "quit"),
// protocol bytes go over the terminal, and results come back as a summary line, an exit code and
// files. The usual order is start, open the far end, power on, read the announcement, send the
// entry bytes, await "#", then read or write blocks.
constexpr int Patience = 10000; // ms; only a guard against a hang, never a measure of speed
// Address of the first flash byte: offset n in a flash file is address Base + n on the line. A
// block written to Base + 0x400 is therefore expected at offset 0x400 of the saved file.
constexpr std::uint32_t Base = 0x00020000;
// 512 KiB, the size of every saved flash checked here, even when the file loaded was shorter. A
// file of exactly this size is accepted and one byte more is refused.
constexpr qsizetype FlashBytes = 524288;

// The length is passed explicitly, so zero bytes inside the data do not cut it short, and the
// result is a copy that may outlive the vector.
QByteArray Q(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// Needs F20_BUILD_DIR in the environment. Without it the path becomes "/f20-sim" at the root of
// the file system.
QString SimPath() {
    return qEnvironmentVariable("F20_BUILD_DIR") + "/f20-sim";
}

// The far end of the line, as the updater opens it.
class FarEnd {
public:
    // Turns the simulator's exception into false so that a case can check it with QVERIFY. The
    // same object may be opened again after Close(), and a successful open forgets an earlier
    // hang-up.
    bool Open(const QString& path) {
        try {
            line = f20sim::Line::OpenDevice(path.toStdString());
        } catch (const f20sim::SimError&) {
            return false;
        }
        hungUp = false;
        return true;
    }
    void Close() { line.Close(); }
    bool Write(const Bytes& bytes) {
        // A block command is 1031 bytes (5 of command and address, 1024 of data, 2 sums), and the
        // terminal may take it in pieces. `done` marks where the next piece starts.
        std::size_t done = 0;
        QDeadlineTimer deadline(Patience);
        while (done < bytes.size() && !deadline.hasExpired()) {
            const ssize_t n = ::write(line.Fd(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                // No room at the moment: waits at most 100 ms for some, so that the deadline is
                // looked at again even if the other side never reads.
                pollfd p{line.Fd(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                return false;
            }
        }
        // False also when the time ran out with only part of the bytes sent.
        return done == bytes.size();
    }
    // Reads until `count` bytes have come, the line hangs up, or the patience runs out.
    QByteArray Read(qsizetype count) {
        // May return fewer bytes than asked for, so callers compare the content or the size. A
        // count of 0 returns at once with nothing, without looking at the line.
        QByteArray out;
        QDeadlineTimer deadline(Patience);
        while (out.size() < count && !deadline.hasExpired()) {
            // The result of poll is not needed: the read below tells data, nothing yet and hang-up
            // apart. The short wait only keeps the loop from spinning.
            pollfd p{line.Fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            // Takes no more than is still missing, so later bytes stay in the terminal for the
            // next call. Reading the 3 announcement bytes and then 1 byte for "#" depends on this.
            char buf[4096];
            const ssize_t n =
                ::read(line.Fd(), buf, std::min<qsizetype>(sizeof buf, count - out.size()));
            if (n > 0) {
                // End of file and any error other than EAGAIN or EINTR both count as the line
                // having gone. Bytes gathered before that are still returned.
                out.append(buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                hungUp = true;
                break;
            }
        }
        return out;
    }
    // Waits for the hang-up, discarding whatever arrives before it.
    bool WaitHangUp() {
        // Asks for 1 MiB, far more than a case sends, so a single Read normally ends by hang-up or
        // by the time limit. An empty result without a hang-up means a full Patience of silence,
        // which ends the loop and gives false.
        while (!hungUp && !Read(1 << 20).isEmpty()) {
        }
        return hungUp;
    }
    bool HungUp() const { return hungUp; }

private:
    f20sim::Line line;
    bool hungUp = false;
};

// Owns one f20-sim child. Its standard output must be read in order: Start takes the first line,
// Finish takes all the rest and keeps only the last line.
class Sim {
public:
    // A failing QVERIFY or QCOMPARE returns from the test at once, so the child may still be
    // running here. It is killed and waited for, so that it does not outlive its case.
    ~Sim() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    // Starts f20-sim and returns the far end's path from its first line, or empty.
    // The simulator's own exchanges run at the pseudo-terminal's speed unless a
    // case asks for the line's pace.
    QString Start(const QStringList& args) {
        proc.start(SimPath(), args.contains("--pace") ? args : QStringList{"--at-once"} + args);
        if (!proc.waitForStarted(Patience))
            return {};
        // Waits in steps of 100 ms and also watches the process state, so a child that stops with
        // an error before printing a path gives an empty string quickly instead of using up the
        // whole time limit.
        QDeadlineTimer deadline(Patience);
        while (!proc.canReadLine() && !deadline.hasExpired() && proc.state() == QProcess::Running)
            proc.waitForReadyRead(100);
        return QString::fromLocal8Bit(proc.readLine()).trimmed();
    }
    // Returns once the line has been handed to the pipe, not once the simulator has acted on it. A
    // case has to wait for the effect, such as the announcement after "on".
    void Command(const QByteArray& line) {
        proc.write(line + "\n");
        proc.waitForBytesWritten(Patience);
    }
    // Waits for the exit; returns the last line of standard output.
    QString Finish() {
        // The result is ignored because waitForFinished also returns false for a child that has
        // already ended, and its output can still be read then. With no output, split still yields
        // one empty element, so last() is valid. Standard error is not touched and can be read
        // afterwards.
        proc.waitForFinished(Patience);
        const QList<QByteArray> lines = proc.readAllStandardOutput().trimmed().split('\n');
        return QString::fromLocal8Bit(lines.last());
    }
    QProcess proc;
};

// CPU seconds a process has used so far, from /proc.
double CpuSecondsOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The name itself may contain ")", so the cut is made after the last one. What follows starts
    // with the state, the third field of the line, so index 11 is field 14 (user time) and index
    // 12 is field 15 (system time).
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Both values are in clock ticks: 30 and 12 ticks at 100 ticks a second make 0.42 s.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
}

// Whether the process has path open.
bool Holds(qint64 pid, const QString& path) {
    // Each entry in this directory is a symbolic link to what the descriptor has open.
    // QDir::System is needed to list links to devices, sockets and pipes too. The comparison is by
    // text, so path must be the device's real name, not a link to it.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System))
        if (QFile::symLinkTarget(fds + "/" + fd) == path)
            return true;
    return false;
}

// The list starts with the first option; there is no program name in front.
std::vector<std::string> Arguments(const QStringList& args) {
    std::vector<std::string> out;
    for (const QString& a : args)
        out.push_back(a.toStdString());
    return out;
}

// Everything parsed that differs from the defaults, in a fixed order.
QString Describe(const f20sim::ProgramOptions& o) {
    // Times are compared with a default-constructed SimOptions instead of fixed numbers, so the
    // rows hold if a default changes. A time given explicitly at its default value leaves no trace
    // in the text.
    const f20sim::SimOptions defaults;
    QStringList parts;
    const auto text = [](const std::string& s) { return QString::fromStdString(s); };
    if (!o.device.empty())
        parts << "device " + text(o.device);
    if (o.off)
        parts << "off";
    if (!o.flashIn.empty())
        parts << "in " + text(o.flashIn);
    if (!o.flashOut.empty())
        parts << "out " + text(o.flashOut);
    // Pacing is the default, so only its absence is worth a word: "--pace" gives an empty text and
    // "--at-once" gives "at-once".
    if (!o.pace)
        parts << "at-once";
    if (o.quiet)
        parts << "quiet";
    if (!o.events.empty())
        parts << "events " + text(o.events);
    if (!o.link.empty())
        parts << "link " + text(o.link);
    if (o.help)
        parts << "help";
    if (o.version)
        parts << "version";
    // Values are printed as plain millisecond counts.
    const auto time = [&](const char* name, f20sim::Ms value, f20sim::Ms standard) {
        if (value != standard)
            parts << QStringLiteral("%1 %2").arg(name).arg(value.count());
    };
    time("boot-wait", o.sim.bootWait, defaults.bootWait);
    time("status", o.sim.statusInterval, defaults.statusInterval);
    time("write", o.sim.writeTime, defaults.writeTime);
    time("timeout", o.sim.commandTimeout, defaults.commandTimeout);
    const f20sim::SimFaults& f = o.sim.faults;
    for (unsigned block : f.refuseBlocks)
        parts << QStringLiteral("refuse %1").arg(block);
    for (unsigned block : f.dropAcks)
        parts << QStringLiteral("drop %1").arg(block);
    for (const auto& [block, delay] : f.lateAcks)
        parts << QStringLiteral("late %1:%2").arg(block).arg(delay.count());
    if (f.garbleAnnounce)
        parts << "garble";
    // Tests whether a value is present, not whether it is nonzero: "--short-read=0" must give
    // "short 0", which differs from the option not being given. The two optional values below work
    // the same way.
    if (f.shortRead)
        parts << QStringLiteral("short %1").arg(*f.shortRead);
    if (f.readsAnswered)
        parts << QStringLiteral("answered %1").arg(*f.readsAnswered);
    if (f.closeAfter)
        parts << QStringLiteral("close %1").arg(*f.closeAfter);
    return parts.join(", ");
}

} // namespace

// Qt Test runs each private slot as a case, and a slot named with "_data" supplies the rows for
// the one without it. The class has no fields: each case creates its own child and temporary
// folder, so the cases do not depend on their order.
class SimProgramTest : public QObject {
    Q_OBJECT

private slots:
    // The second column is what Describe makes of the result, in Describe's order rather than that
    // of the command line.
    void options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("parsed");
        QTest::newRow("defaults") << QStringList{} << "";
        QTest::newRow("flags") << QStringList{"--off", "--at-once", "--quiet"}
                               << "off, at-once, quiet";
        QTest::newRow("paced, as by default") << QStringList{"--pace"} << "";
        QTest::newRow("values apart and inline")
            << QStringList{"--device", "/dev/ttyS0", "--flash-in=a.bin", "--flash-out", "b.bin"}
            << "device /dev/ttyS0, in a.bin, out b.bin";
        QTest::newRow("events file") << QStringList{"--events=e.jsonl"} << "events e.jsonl";
        QTest::newRow("link") << QStringList{"--link", "/tmp/ttyF20"} << "link /tmp/ttyF20";
        // 86400000 ms is one day (24 * 60 * 60 * 1000), the upper limit for times. badOptions_data
        // has the first value beyond it.
        QTest::newRow("times, 0 and the largest")
            << QStringList{"--status-interval", "0", "--boot-wait=86400000", "--write-time", "20",
                           "--command-timeout", "0"}
            << "boot-wait 86400000, status 0, write 20, timeout 0";
        QTest::newRow("the last value counts")
            << QStringList{"--boot-wait", "1", "--boot-wait", "2"} << "boot-wait 2";
        // Blocks 3 and 1 are given in that order and come out as 1, 3. The late acknowledgement of
        // block 1048576 by 0 ms covers the highest block number together with the smallest delay.
        QTest::newRow("faults, repeated ones gathered")
            << QStringList{"--refuse-block",
                           "3",
                           "--refuse-block=1",
                           "--drop-ack",
                           "2",
                           "--late-ack",
                           "4:100",
                           "--late-ack=1048576:0",
                           "--garble-announce",
                           "--short-read",
                           "255",
                           "--reads-answered",
                           "5",
                           "--close-after",
                           "7"}
            << "refuse 1, refuse 3, drop 2, late 4:100, late 1048576:0, garble, short 255, "
               "answered 5, close 7";
        QTest::newRow("short read of nothing") << QStringList{"--short-read=0"} << "short 0";
        QTest::newRow("help and version")
            << QStringList{"--off", "-h", "--version"} << "off, help, version";
    }
    void options() {
        QFETCH(QStringList, args);
        QFETCH(QString, parsed);
        QCOMPARE(Describe(f20sim::ParseOptions(Arguments(args))), parsed);
    }

    // The messages are those f20-sim prints, followed there by "(see 'f20-sim --help')".
    void badOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // Ending shared by the messages about times. It is a QString so that a plain literal can
        // be joined to it with +.
        const QString ms = " (a whole number from 0 to 86400000 expected)";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "unknown option --bogus";
        QTest::newRow("unknown short option") << QStringList{"-x"} << "unknown option -x";
        QTest::newRow("stray argument") << QStringList{"extra"} << "unexpected argument extra";
        // Asking for help does not end the parsing, so a mistake further along is still reported.
        QTest::newRow("help does not excuse the rest")
            << QStringList{"--help", "--bogus"} << "unknown option --bogus";
        QTest::newRow("missing value")
            << QStringList{"--off", "--boot-wait"} << "option --boot-wait needs a value";
        QTest::newRow("flag with a value")
            << QStringList{"--off=1"} << "option --off takes no value";
        QTest::newRow("version with a value")
            << QStringList{"--version=2"} << "option --version takes no value";
        QTest::newRow("not a number")
            << QStringList{"--write-time", "10x"} << "invalid value '10x' for --write-time" + ms;
        QTest::newRow("negative") << QStringList{"--status-interval", "-5"}
                                  << "invalid value '-5' for --status-interval" + ms;
        QTest::newRow("empty number")
            << QStringList{"--boot-wait="} << "invalid value '' for --boot-wait" + ms;
        QTest::newRow("longer than a day") << QStringList{"--boot-wait", "86400001"}
                                           << "invalid value '86400001' for --boot-wait" + ms;
        // 0 lies within the range that the number check names, so block 0 has a message of its
        // own, while 1048577 in the next row fails the range check.
        QTest::newRow("block 0") << QStringList{"--drop-ack", "0"}
                                 << "--drop-ack: blocks are numbered from 1";
        QTest::newRow("block beyond any flash")
            << QStringList{"--refuse-block", "1048577"}
            << "invalid value '1048577' for --refuse-block (a whole number from 0 to 1048576 "
               "expected)";
        QTest::newRow("late ack without delay")
            << QStringList{"--late-ack", "3"} << "--late-ack expects N:MS, got '3'";
        QTest::newRow("late ack of block 0")
            << QStringList{"--late-ack", "0:5"} << "--late-ack: blocks are numbered from 1";
        // Fixes the order of the checks: the delay after the colon is looked at before the block
        // number.
        QTest::newRow("late ack, both bad: the delay is named")
            << QStringList{"--late-ack", "x:y"} << "invalid value 'y' for --late-ack" + ms;
        QTest::newRow("read too long")
            << QStringList{"--short-read", "256"}
            << "invalid value '256' for --short-read (a whole number from 0 to 255 expected)";
        QTest::newRow("device without path") << QStringList{"--device="} << "--device needs a path";
        QTest::newRow("flash-out without name")
            << QStringList{"--flash-out", ""} << "--flash-out needs a file name";
        QTest::newRow("events without name")
            << QStringList{"--events="} << "--events needs a file name";
    }
    void badOptions() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        // QFAIL leaves the function, so the case passes only through the catch below. Mistakes on
        // the command line are usage errors with exit status 2; failures to open something have
        // status 1, as lineOpenFailures checks.
        try {
            f20sim::ParseOptions(Arguments(args));
            QFAIL("accepted");
        } catch (const f20sim::SimError& failure) {
            QCOMPARE(QString::fromStdString(failure.what()), message);
            QVERIFY(failure.IsUsage());
            QCOMPARE(failure.ExitStatus(), 2);
        }
    }

    // The program's own pseudo-terminal and its far end opened as a device: raw both ways
    // (a CR stays a CR), and what the far end has not read yet is known.
    void lineOverOwnPty() {
        // Tests the line class without a child process: both ends of one pseudo-terminal are held
        // here, first written from the program's own end and then from the far end.
        f20sim::Line pty = f20sim::Line::CreatePty();
        QVERIFY(pty.IsOwnPty());
        QVERIFY(pty.Path().rfind("/dev/", 0) == 0);
        f20sim::Line far = f20sim::Line::OpenDevice(pty.Path());
        QVERIFY(!far.IsOwnPty());
        QCOMPARE(pty.UnreadByFarEnd(), 0);
        // Besides letters, these are bytes that a terminal in its usual mode would change or act
        // on: CR, erase (0x7F), newline and the interrupt character (0x03). They arrive unchanged
        // only if that processing is off. The length of 6 is given explicitly.
        const QByteArray sent("a\rb\x7F\n\x03", 6);
        QCOMPARE(::write(pty.Fd(), sent.constData(), sent.size()), sent.size());
        // Retried for a while, since the bytes may need a moment to reach the far end's queue. The
        // count must then drop back to 0 once the far end has read them.
        QTRY_COMPARE(pty.UnreadByFarEnd(), int(sent.size()));
        char got[16];
        QCOMPARE(::read(far.Fd(), got, sizeof got), sent.size());
        QCOMPARE(QByteArray(got, sent.size()), sent);
        QCOMPARE(pty.UnreadByFarEnd(), 0);
        QCOMPARE(::write(far.Fd(), sent.constData(), sent.size()), sent.size());
        // Waits for the bytes before reading, as the transfer in this direction need not be
        // immediate either.
        pollfd p{pty.Fd(), POLLIN, 0};
        QVERIFY(::poll(&p, 1, Patience) == 1);
        QCOMPARE(::read(pty.Fd(), got, sizeof got), sent.size());
        QCOMPARE(QByteArray(got, sent.size()), sent);
        far.Close();
        QVERIFY(!far.IsOpen());
        QCOMPARE(far.Fd(), -1);
    }

    // The two rows fail at different steps: the first path cannot be opened and carries the
    // system's reason, while /dev/null exists but is not a terminal.
    void lineOpenFailures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing")
            << "/nonexistent/ttyX"
            << "cannot open device /nonexistent/ttyX: No such file or directory";
        QTest::newRow("not a serial device") << "/dev/null"
                                             << "cannot use /dev/null: not a serial device";
    }
    void lineOpenFailures() {
        QFETCH(QString, path);
        QFETCH(QString, message);
        try {
            f20sim::Line::OpenDevice(path.toStdString());
            QFAIL("opened");
        } catch (const f20sim::SimError& failure) {
            QCOMPARE(QString::fromStdString(failure.what()), message);
            QVERIFY(!failure.IsUsage());
            QCOMPARE(failure.ExitStatus(), 1);
        }
    }

    // The first row adds nothing, so Start runs it with "--at-once". The second keeps the line's
    // pace, and the same bytes and results are expected from both.
    void exchangeOverPty_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("line speed unlimited") << QStringList{};
        QTest::newRow("paced at 115200 baud") << QStringList{"--pace"};
    }
    // A whole session: load a flash file, power on, enter programming mode, read the header, write
    // blocks, quit, then compare the summary, the saved flash and the events file.
    void exchangeOverPty() {
        QFETCH(QStringList, extra);
        QTemporaryDir dir;
        const QString oldBin = dir.filePath("old.bin");
        const QString newBin = dir.filePath("new.bin");
        const Bytes image = HeaderImage();
        QVERIFY(WriteFile(oldBin, Q(image)));

        // Compared after the child has ended. Addresses there are decimal: Base is 131072, so the
        // block at Base + 0x400 appears as 132096. The file ends with a newline, which is why
        // splitting it leaves an empty last element.
        const QString events = dir.filePath("events.jsonl");
        Sim sim;
        // Starts switched off, so that the far end is open before "on" triggers the announcement
        // and the first 3 bytes read are exactly that.
        const QString path =
            sim.Start(QStringList{"--off", "--quiet", "--status-interval", "0", "--flash-in",
                                  oldBin, "--flash-out", newBin, "--events", events} +
                      extra);
        QVERIFY2(path.startsWith("/dev/"), qPrintable(path));
        FarEnd line;
        QVERIFY(line.Open(path));

        sim.Command("on");
        QCOMPARE(line.Read(3), Q(Ok));
        QVERIFY(line.Write(Entry));
        QCOMPARE(line.Read(1), QByteArray("#"));

        QVERIFY(line.Write(ReadCommand(Base)));
        // Only the first 128 of the 256 bytes pass through the transform. The name and version end
        // at offset 28, so all that is checked here lies within that part.
        const QByteArray raw = line.Read(256);
        QCOMPARE(raw.size(), 256);
        const Bytes header = DecodeReply(Bytes(raw.begin(), raw.end()));
        QCOMPARE(header[NameLengthOffset], std::uint8_t(5));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&header[NameOffset]), 5),
                 QByteArray("RADIO"));
        QCOMPARE(header[VersionLengthOffset], std::uint8_t(6));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&header[VersionOffset]), 6),
                 QByteArray("V2.10a"));

        // One block over the file's tail, one past it, one refused for its sum.
        const Bytes block1 = Pattern(1);
        // The loaded image has 3000 bytes. The first block replaces offsets 1024 to 2047, inside
        // the image. The second starts at 4096, beyond its end, so the gap from 3000 to 4095 has
        // to stay 0xFF.
        const Bytes block2 = Pattern(2);
        QVERIFY(line.Write(WriteBlock(Base + 0x400, block1)));
        QCOMPARE(line.Read(1), QByteArray("\r"));
        QVERIFY(line.Write(WriteBlock(Base + 0x1000, block2)));
        QCOMPARE(line.Read(1), QByteArray("\r"));
        // The last argument makes the second sum one too high while the data stays valid. The
        // answer is 0x15 instead of CR, and the flash at offset 0x1400 must remain unwritten.
        QVERIFY(line.Write(WriteBlock(Base + 0x1400, block2, 0, 1)));
        QCOMPARE(line.Read(1), QByteArray("\x15"));

        sim.Command("quit");
        // The one refused block appears in two counts, as refused and as a bad sum.
        QCOMPARE(sim.Finish(),
                 QString("summary: blocks written 2, refused 1, bad sums 1, bytes read 256"));
        QCOMPARE(sim.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.proc.exitCode(), 0);

        QFile out(newBin);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray flash = out.readAll();
        QCOMPARE(flash.size(), FlashBytes);
        // Built in the order in which things happened: blank flash, then the loaded image, then
        // the two accepted blocks. The refused block has no part in it.
        QByteArray expected(FlashBytes, char(0xFF));
        expected.replace(0, qsizetype(image.size()), Q(image));
        expected.replace(0x400, 1024, Q(block1));
        expected.replace(0x1000, 1024, Q(block2));
        QVERIFY(flash == expected);

        // What a harness waits on, one JSON object a line, addresses in decimal.
        QCOMPARE(ReadFile(events).split('\n'),
                 QByteArrayList(
                     {R"({"event":"line","state":"opened","path":")" + path.toLocal8Bit() + R"("})",
                      R"({"event":"power","on":true})", R"({"event":"entry","mode":"programming"})",
                      R"({"event":"read","address":131072,"bytes":256})",
                      R"({"event":"block","number":1,"address":132096,)"
                      R"("result":"written","reason":"acknowledged"})",
                      R"({"event":"block","number":2,"address":135168,)"
                      R"("result":"written","reason":"acknowledged"})",
                      R"({"event":"block","number":3,"address":136192,)"
                      R"("result":"refused","reason":"bad sums"})",
                      ""}));
    }

    // An events file that cannot be made stops the program before it starts, with the reason.
    void eventsFileUnwritable() {
        QTemporaryDir dir;
        Sim sim;
        // The folder "missing" does not exist, so creating the file fails with the reason expected
        // below.
        const QString events = dir.filePath("missing/events.jsonl");
        QCOMPARE(sim.Start({"--quiet", "--events", events}), QString());
        sim.proc.waitForFinished(Patience); // false when it has already ended
        QCOMPARE(sim.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.proc.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(sim.proc.readAllStandardError()),
                 "f20-sim: cannot write events file " + events + ": No such file or directory\n");
    }

    // Started with its input already closed (as a script may do), stopped by SIGTERM.
    void signalSavesTheFlash() {
        QTemporaryDir dir;
        const QString newBin = dir.filePath("new.bin");
        Sim sim;
        // Without "--off" the unit is powered from the start, which this case needs because no
        // "on" can be sent once the input is closed. The boot wait of 60 s is well above the 10 s
        // time limit of the reads.
        const QString path = sim.Start({"--boot-wait", "60000", "--flash-out", newBin});
        sim.proc.closeWriteChannel();
        FarEnd line;
        QVERIFY(line.Open(path));
        QCOMPARE(line.Read(3), Q(Ok));
        QVERIFY(line.Write(Entry));
        QCOMPARE(line.Read(1), QByteArray("#"));
        QVERIFY(line.Write(WriteBlock(Base, Pattern(7))));
        QCOMPARE(line.Read(1), QByteArray("\r"));
        // Shows that the end of input alone does not stop the program; only the signal that
        // follows may do so.
        QCOMPARE(sim.proc.state(), QProcess::Running);

        // terminate() sends SIGTERM. QProcess reports a process killed by a signal as CrashExit,
        // so NormalExit with code 0 shows that the program handled the signal and ended in order,
        // with its summary printed and the flash saved.
        sim.proc.terminate();
        QCOMPARE(sim.Finish(),
                 QString("summary: blocks written 1, refused 0, bad sums 0, bytes read 0"));
        QCOMPARE(sim.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.proc.exitCode(), 0);
        QFile out(newBin);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray flash = out.readAll();
        QCOMPARE(flash.size(), FlashBytes);
        QCOMPARE(flash.left(1024), Q(Pattern(7)));
        // No flash file was loaded, so everything outside the one written block is 0xFF.
        QCOMPARE(flash.mid(1024), QByteArray(FlashBytes - 1024, char(0xFF)));
    }

    // The far end is the program's alone: the simulator does not hold it open,
    // and while nobody does (before the program opens it, after it closes it)
    // the simulator waits idly instead of spinning on the hang-up.
    void farEndNotHeldAndIdleWithoutIt() {
        Sim sim;
        const QString path = sim.Start({"--quiet"}); // on: announcing and sending frames
        QVERIFY(!path.isEmpty());
        const qint64 pid = sim.proc.processId();
        QVERIFY(!Holds(pid, path));
        // The first round measures before anyone has opened the far end, the second after the
        // FarEnd of the first round has gone out of scope.
        for (int round = 0; round < 2; ++round) {
            const double before = CpuSecondsOf(pid);
            QTest::qWait(1000);
            // A loop that spins would use close to 1 s of processor time in this second; 0.3 s
            // leaves room for ordinary work on a slow machine.
            QVERIFY2(CpuSecondsOf(pid) - before < 0.3,
                     "the simulator spins with nobody on the line");
            FarEnd line;
            QVERIFY(line.Open(path));
            // A power cycle makes the unit announce itself anew. Other output may come before the
            // announcement, so bytes are collected one at a time until it appears somewhere among
            // them.
            sim.Command("cycle");
            QByteArray got;
            QDeadlineTimer patience(Patience);
            while (!got.contains(Q(Ok)) && !patience.hasExpired() && !line.HungUp())
                got += line.Read(1);
            QVERIFY(got.contains(Q(Ok)));
            QVERIFY(!Holds(pid, path));
        }
        sim.Command("quit");
        QCOMPARE(sim.proc.exitCode(), 0);
        QVERIFY(sim.Finish().startsWith("summary: "));
    }

    void farEndMayReopen() {
        Sim sim;
        const QString path = sim.Start({"--off", "--quiet"});
        {
            // Opened and dropped again without any exchange, before the unit is ever powered.
            FarEnd first;
            QVERIFY(first.Open(path));
        }
        FarEnd line;
        QVERIFY(line.Open(path));
        sim.Command("cycle");
        QCOMPARE(line.Read(3), Q(Ok));
        // Closed between the announcement and the entry bytes: the unit has to keep its state
        // while nobody is on the line and still answer with "#".
        line.Close();
        QVERIFY(line.Open(path));
        QVERIFY(line.Write(Entry));
        QCOMPARE(line.Read(1), QByteArray("#"));
        sim.Command("quit");
        QCOMPARE(sim.proc.exitCode(), 0);
        QCOMPARE(sim.Finish(),
                 QString("summary: blocks written 0, refused 0, bad sums 0, bytes read 0"));
    }

    // Fault options reach the unit (the core's tests cover what each fault does).
    void faultOptions_data() {
        // Each row gives the expected announcement, the number of reply bytes to the read command,
        // the answer to a valid block and the final summary.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("announcement");
        QTest::addColumn<int>("readLength");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("summary");
        // The sums are right, so the refusal counts as refused but not as a bad sum, unlike the
        // refused block in exchangeOverPty.
        QTest::newRow("refuse block 1")
            << QStringList{"--refuse-block", "1"} << Q(Ok) << 256 << QByteArray("\x15")
            << "summary: blocks written 0, refused 1, bad sums 0, bytes read 256";
        // The middle byte is 0xCB instead of 0x4B: the same value with its top bit set.
        QTest::newRow("garbled announcement")
            << QStringList{"--garble-announce"} << QByteArray("\x4F\xCB\x0D") << 256
            << QByteArray("\r")
            << "summary: blocks written 1, refused 0, bad sums 0, bytes read 256";
        QTest::newRow("short read")
            << QStringList{"--short-read=10"} << Q(Ok) << 10 << QByteArray("\r")
            << "summary: blocks written 1, refused 0, bad sums 0, bytes read 10";
        QTest::newRow("no read answered")
            << QStringList{"--reads-answered", "0"} << Q(Ok) << 0 << QByteArray("\r")
            << "summary: blocks written 1, refused 0, bad sums 0, bytes read 0";
        // Checks that the acknowledgement still arrives and is counted with both delays set; the
        // time it takes is not measured.
        QTest::newRow("late and slow acknowledgement")
            << QStringList{"--late-ack", "1:100", "--write-time", "20"} << Q(Ok) << 256
            << QByteArray("\r")
            << "summary: blocks written 1, refused 0, bad sums 0, bytes read 256";
    }
    void faultOptions() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, announcement);
        QFETCH(int, readLength);
        QFETCH(QByteArray, answer);
        QFETCH(QString, summary);
        Sim sim;
        const QString path = sim.Start(QStringList{"--off", "--quiet"} + args);
        FarEnd line;
        QVERIFY(line.Open(path));
        sim.Command("on");
        QCOMPARE(line.Read(3), announcement);
        QVERIFY(line.Write(Entry));
        QCOMPARE(line.Read(1), QByteArray("#"));
        QVERIFY(line.Write(ReadCommand(Base)));
        // Read stops at the expected length and would not notice extra bytes. The next one-byte
        // read would pick up such a byte in place of the block's answer, so the comparison after
        // it also guards the length of the reply.
        QCOMPARE(line.Read(readLength).size(), readLength);
        QVERIFY(line.Write(WriteBlock(Base, Pattern(3))));
        QCOMPARE(line.Read(1), answer);
        sim.Command("quit");
        QCOMPARE(sim.Finish(), summary);
    }

    void closeAfterHangsUp() {
        Sim sim;
        const QString path = sim.Start({"--off", "--quiet", "--close-after", "1"});
        FarEnd line;
        QVERIFY(line.Open(path));
        sim.Command("on");
        QCOMPARE(line.Read(3), Q(Ok));
        QVERIFY(line.Write(Entry));
        QCOMPARE(line.Read(1), QByteArray("#"));
        QVERIFY(line.Write(WriteBlock(Base, Pattern(3))));
        // The acknowledgement of the block must still arrive; the hang-up comes only after it.
        QCOMPARE(line.Read(1), QByteArray("\r"));
        QVERIFY(line.WaitHangUp());
        // The program itself keeps going and still obeys its commands.
        sim.Command("cycle");
        sim.Command("summary");
        sim.Command("quit");
        // The "summary" command may print such a line as well. Finish looks at the last line, so
        // this is the state at the end.
        QCOMPARE(sim.Finish(),
                 QString("summary: blocks written 1, refused 0, bad sums 0, bytes read 0"));
        QCOMPARE(sim.proc.exitCode(), 0);
    }

    // --link names the line only while it is open, as an adapter's device name is there only
    // while it is plugged in: a program that looks for its port again after the line closed
    // must not find a later pseudo-terminal that got the same number. A link left from an
    // earlier run is replaced.
    void linkIsThereWhileTheLineIs_data() {
        QTest::addColumn<bool>("closeAfterBlock");
        QTest::newRow("line closed by the close-after fault") << true;
        QTest::newRow("program quits") << false;
    }
    void linkIsThereWhileTheLineIs() {
        QFETCH(bool, closeAfterBlock);
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyF20");
        // Stands for the link of an earlier run; it points elsewhere, so the check after Start
        // shows whether it was replaced.
        QVERIFY(QFile::link("/dev/null", link));
        QStringList args{"--off", "--quiet", "--link", link};
        if (closeAfterBlock)
            args << "--close-after"
                 << "1";
        Sim sim;
        const QString path = sim.Start(args);
        // The link has to be in place by the time the path is printed, since Start returns as soon
        // as it has that line.
        QCOMPARE(QFileInfo(link).symLinkTarget(), path);
        FarEnd line;
        QVERIFY(line.Open(link));
        sim.Command("on");
        QCOMPARE(line.Read(3), Q(Ok));
        if (closeAfterBlock) {
            QVERIFY(line.Write(Entry));
            QCOMPARE(line.Read(1), QByteArray("#"));
            QVERIFY(line.Write(WriteBlock(Base, Pattern(3))));
            QCOMPARE(line.Read(1), QByteArray("\r"));
            QVERIFY(line.WaitHangUp());
            // Both tests are needed: exists() follows the link and is false for a dangling one as
            // well, while isSymLink() looks at the link itself.
            QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
        }
        sim.Command("quit");
        sim.Finish();
        QCOMPARE(sim.proc.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
        // QDir::System also lists dangling links, so an empty list means that nothing at all was
        // left in the folder, under whatever name.
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
                 QStringList());
    }

    // The commands after the unknown one must still work: the summary and exit code 0 show that it
    // was only reported, on standard error.
    void unknownCommandKeepsRunning() {
        Sim sim;
        QVERIFY(!sim.Start({"--off", "--quiet"}).isEmpty());
        sim.Command("frobnicate");
        sim.Command("summary");
        sim.Command("quit");
        const QString last = sim.Finish();
        QCOMPARE(sim.proc.exitCode(), 0);
        QVERIFY(last.startsWith("summary: "));
        QVERIFY(sim.proc.readAllStandardError().contains("unknown command 'frobnicate'"));
    }

    void badInvocations_data() {
        // The messages are parts of the error text, not the whole of it. Exit code 2 is for
        // mistakes in the options and 1 for files, devices or links that cannot be used. An
        // argument "@name" stands for name.bin in the case's temporary folder, where only big.bin
        // exists.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "--bogus";
        QTest::newRow("stray argument") << QStringList{"extra"} << 2 << "extra";
        QTest::newRow("missing value") << QStringList{"--boot-wait"} << 2 << "--boot-wait";
        QTest::newRow("not a number") << QStringList{"--write-time", "10x"} << 2 << "10x";
        QTest::newRow("negative") << QStringList{"--status-interval", "-5"} << 2 << "-5";
        QTest::newRow("block 0") << QStringList{"--drop-ack", "0"} << 2 << "--drop-ack";
        QTest::newRow("late ack without delay") << QStringList{"--late-ack", "3"} << 2 << "N:MS";
        QTest::newRow("read too long") << QStringList{"--short-read", "256"} << 2 << "256";
        QTest::newRow("flash file too large") << QStringList{"--flash-in", "@big"} << 1
                                              << "larger than the unit's flash of 524288 bytes";
        QTest::newRow("flash file missing")
            << QStringList{"--flash-in", "@missing"} << 1 << "missing.bin";
        QTest::newRow("device missing")
            << QStringList{"--device", "/nonexistent/ttyX"} << 1 << "/nonexistent/ttyX";
        QTest::newRow("device not a tty")
            << QStringList{"--device", "@big"} << 1 << "not a serial device";
        QTest::newRow("link over a file")
            << QStringList{"--link", "@big"} << 1 << "big.bin: something else is there";
        QTest::newRow("link in a missing folder")
            << QStringList{"--link", "/nonexistent/dir/ttyF20"} << 1
            << "cannot make the link /nonexistent/dir/ttyF20: No such file or directory";
        QTest::newRow("flash-out unwritable")
            << QStringList{"--flash-out", "/nonexistent/dir/new.bin"} << 1
            << "/nonexistent/dir/new.bin";
    }
    void badInvocations() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("big.bin"), QByteArray(FlashBytes + 1, '\x00')));
        // The rows are built before the folder exists, so its path is filled in here: "@big"
        // becomes big.bin inside it, and "@missing" a file that is not there.
        for (QString& a : args) {
            if (a.startsWith('@'))
                a = dir.filePath(a.mid(1) + ".bin");
        }
        // Uses QProcess directly, since Sim::Start would add "--at-once" to the arguments and wait
        // for a path that these runs mostly never print.
        QProcess proc;
        proc.start(SimPath(), args);
        QVERIFY(proc.waitForStarted(Patience));
        proc.write("quit\n"); // for the one case that runs (an unwritable --flash-out)
        proc.closeWriteChannel();
        QVERIFY(proc.waitForFinished(Patience));
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), exitCode);
        QVERIFY2(err.contains(message), qPrintable(err));
        QCOMPARE(QFileInfo(dir.filePath("big.bin")).size(), FlashBytes + 1); // left alone
    }

    // The counterpart of the "flash file too large" row: exactly 524288 bytes must still load.
    void exactFlashSizeIsAccepted() {
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("full.bin"), QByteArray(FlashBytes, '\x5A')));
        Sim sim;
        QVERIFY(!sim.Start({"--off", "--quiet", "--flash-in", dir.filePath("full.bin")}).isEmpty());
        sim.Command("quit");
        sim.Finish();
        QCOMPARE(sim.proc.exitCode(), 0);
    }

    // With "--help" the program prints its text and ends by itself, so no "quit" is sent. The
    // summary format is checked because scripts may rely on that line.
    void helpNamesTheFormats() {
        QProcess proc;
        proc.start(SimPath(), {"--help"});
        QVERIFY(proc.waitForFinished(Patience));
        QCOMPARE(proc.exitCode(), 0);
        const QByteArray text = proc.readAllStandardOutput();
        QVERIFY(text.contains("summary: blocks written W, refused R, bad sums S, bytes read B"));
        QVERIFY(text.contains("--close-after"));
    }
};

// Runs the cases with a QCoreApplication, so no display is needed. The include that follows
// supplies the meta-object code for the class, which is needed because Q_OBJECT is used in a
// source file.
QTEST_GUILESS_MAIN(SimProgramTest)
#include "tst_simprogram.moc"
