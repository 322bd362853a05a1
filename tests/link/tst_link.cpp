#include "CpuTime.h"
#include "Files.h"
#include "PortHolder.h"
#include "ProgramState.h"
#include "Pty.h"
#include "core/ErrorText.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "link/ChosenPort.h"
#include "link/Link.h"
#include "link/PortNames.h"
#include "link/PortSystem.h"
#include "link/TComm.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set in a copy of this program that only opens the port named in it and
// prints the outcome: the way to open a port as another user.
constexpr char ChildOpenVariable[] = "F20_TEST_OPEN_AS_CHILD";

// Set in a copy of this program that takes the serial port's lock file named
// in it, as a program opening the port holds it, until its input closes.
constexpr char ChildLockVariable[] = "F20_TEST_HOLD_LOCK";

int ChildLock(const QString& lockFile) {
    QLockFile lock(lockFile);
    if (!lock.tryLock())
        return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
}

// The lock file the serial port takes for `device` in /var/lock, the first of
// its lock folders.
QString LockFileFor(const QString& device) {
    return "/var/lock/LCK.." + device.mid(5).replace('/', '_');
}

// The path travels in hexadecimal: the environment cannot carry a NUL.
int ChildOpen(const QString& hexPath) {
    const QString path = QString::fromUtf8(QByteArray::fromHex(hexPath.toLatin1()));
    TComm comm;
    comm.SetPortMap({{"COM1", path}});
    // What --list-ports and the port setup judge without opening it.
    if (PortSystem::CheckAccess(path).kind == PortSystem::Failure::Permission)
        std::printf("Access: no permission\n");
    try {
        comm.Open();
        std::printf("opened\n");
    } catch (const ECommError& e) {
        // The details, then the updater's box as one line.
        std::printf("%s\nBox: %s\n", qPrintable(e.Details()),
                    qPrintable(PortNotAvailableBoxText("COM1", e).replace('\n', '|')));
    }
    return 0;
}

// Runs ChildOpen(path) in a separate process, as user (empty: as this one).
// Empty when the child could not be run that way.
QByteArray OpenInChild(const QString& path, const QString& user, QTemporaryDir& dir) {
    QString program = QCoreApplication::applicationFilePath();
    QStringList args;
    if (!user.isEmpty()) {
        // A copy where any user may run it: the build folder may be closed to them.
        const QString copy = dir.filePath("test_link");
        if (!QFile::exists(copy) && !QFile::copy(program, copy))
            return {};
        chmod(QFile::encodeName(dir.path()).constData(), 0755);
        chmod(QFile::encodeName(copy).constData(), 0755);
        // "name:group" runs with that group instead of the user's own, as a
        // login made before the user's groups changed would.
        const QStringList parts = user.split(':');
        const passwd* who = getpwnam(qPrintable(parts[0]));
        if (!who)
            return {};
        gid_t gid = who->pw_gid;
        if (parts.size() > 1) {
            const group* g = getgrnam(qPrintable(parts[1]));
            if (!g)
                return {};
            gid = g->gr_gid;
        }
        args = {QStringLiteral("--reuid=%1").arg(who->pw_uid),
                QStringLiteral("--regid=%1").arg(gid), "--clear-groups", copy};
        program = "setpriv";
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ChildOpenVariable, QString::fromLatin1(path.toUtf8().toHex()));
    child.setProcessEnvironment(env);
    child.start(program, args);
    if (!child.waitForFinished(10000) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
        return {};
    return child.readAllStandardOutput();
}

// A port whose driver queue the test fills; shows what was written.
class FakePort : public SerialIo {
public:
    QByteArray queued;
    QByteArray written;
    bool open = true;
    int Read(std::uint8_t* buffer, int max) override {
        const int n = static_cast<int>(qMin<qsizetype>(max, queued.size()));
        memcpy(buffer, queued.constData(), static_cast<size_t>(n));
        queued.remove(0, n);
        return n;
    }
    int Write(const std::uint8_t* buffer, int count) override {
        written.append(reinterpret_cast<const char*>(buffer), count);
        return count;
    }
    bool IsOpen() const override { return open; }
};

} // namespace

class TestLink : public QObject {
    Q_OBJECT
    std::optional<ProgramStateGuard> state;

private slots:
    void init() { state.emplace(); }
    void cleanup() { state.reset(); }

    void routing_data() {
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("updateMode");
        QTest::addColumn<bool>("receiver"); // the bootloader's receiver is there
        QTest::addColumn<int>("taken");
        QTest::newRow("monitor takes 1000 of 2500") << 2500 << false << true << 1000;
        QTest::newRow("monitor takes a short queue whole") << 17 << false << true << 17;
        QTest::newRow("update takes 10000 of 12000") << 12000 << true << true << 10000;
        QTest::newRow("update takes 2500 whole") << 2500 << true << true << 2500;
        QTest::newRow("empty read passes nothing") << 0 << false << true << 0;
        QTest::newRow("update without a receiver: read and dropped")
            << 2500 << true << false << 2500;
    }
    void routing() {
        QFETCH(int, queued);
        QFETCH(bool, updateMode);
        QFETCH(bool, receiver);
        QFETCH(int, taken);
        FakePort port;
        for (int i = 0; i < queued; ++i)
            port.queued.append(char(i));
        QByteArray toDecoder, toBoot;
        int bootEvents = 0;
        // The bootloader's receiver reads the event from its own port, as one.
        const EventReader reader = [&](int count) {
            std::array<std::uint8_t, UpdateReadCap> bytes;
            const int n = ReadReceived(port, count, bytes);
            toBoot.append(reinterpret_cast<const char*>(bytes.data()), n);
            ++bootEvents;
        };
        RouteReceived(
            port, queued, updateMode, [&](std::uint8_t b) { toDecoder.append(char(b)); },
            receiver ? reader : EventReader());
        QCOMPARE(bootEvents, updateMode && receiver ? 1 : 0);
        const QByteArray& routed = updateMode ? toBoot : toDecoder;
        QCOMPARE(routed.size(), receiver ? taken : 0);
        QCOMPARE((updateMode ? toDecoder : toBoot).size(), 0);
        // In order, from the head of the queue; the rest stays queued.
        for (int i = 0; i < routed.size(); ++i)
            QCOMPARE(routed[i], char(i));
        QCOMPARE(port.queued.size(), queued - taken);
    }

    void remainderTakenByLaterEvents() {
        FakePort port;
        port.queued = QByteArray(2500, 'x');
        int routed = 0;
        const ByteSink count = [&](std::uint8_t) { ++routed; };
        // Each event reports the whole queue and takes at most 1000.
        for (const int left : {1500, 500, 0}) {
            RouteReceived(port, int(port.queued.size()), false, count, nullptr);
            QCOMPARE(port.queued.size(), left);
        }
        QCOMPARE(routed, 2500);
    }

    // Each sender writes through its own port, and only while that port is
    // open: one closed line never takes another's bytes.
    void sendGatedByItsPortOpen() {
        FakePort closed;
        closed.open = false;
        FakePort other;
        const std::uint8_t bytes[] = {1, 2, 3};
        SendBytes(closed, bytes, 3);
        QCOMPARE(closed.written.size(), 0);
        QCOMPARE(other.written.size(), 0);
        SendBytes(other, bytes, 3);
        QCOMPARE(other.written, QByteArray("\x01\x02\x03", 3));
        closed.open = true;
        SendBytes(closed, std::span<const std::uint8_t>(bytes, 2));
        QCOMPARE(closed.written, QByteArray("\x01\x02", 2));
    }

    void comOrder() {
        const QStringList present = {"/dev/ttyS1", "/dev/ttyACM0", "/dev/ttyS10", "/dev/ttyUSB10",
                                     "/dev/ttyS2", "/dev/ttyUSB2", "/dev/ttyAMA0"};
        QCOMPARE(InComOrder(present),
                 QStringList({"/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS1",
                              "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyAMA0"}));
    }

    void deviceFor_data() {
        QTest::addColumn<QString>("com");
        QTest::addColumn<QString>("device");
        QTest::newRow("mapped wins over present") << "COM1"
                                                  << "/dev/pts/7";
        QTest::newRow("mapped, name in lower case") << "com3"
                                                    << "/dev/ttyX";
        // Mapped names shift nothing: COM2 is still the second device present.
        QTest::newRow("second present") << "COM2"
                                        << "/dev/ttyACM0";
        QTest::newRow("last present") << "COM4"
                                      << "/dev/ttyS1";
        QTest::newRow("beyond the list") << "COM5"
                                         << "";
        QTest::newRow("COM45 beyond the list") << "COM45"
                                               << "";
        QTest::newRow("not a COM name") << "LPT1"
                                        << "";
    }
    void deviceFor() {
        QFETCH(QString, com);
        QFETCH(QString, device);
        const QMap<QString, QString> map = {{"COM1", "/dev/pts/7"}, {"COM3", "/dev/ttyX"}};
        const QStringList present = {"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1"};
        QCOMPARE(DeviceFor(com, map, present), device);
    }

    // The port the settings choose and the device it reaches, as the main
    // window and f20-flash both read them; `instead` is f20-flash's --port.
    void chosenPort_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("instead");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("words");
        QTest::newRow("no settings: COM1, the first port present")
            << QByteArray() << "" << 0 << "COM1"
            << "/dev/ttyUSB0"
            << "COM1";
        QTest::newRow("CommsPort 2, its line in lower case")
            << QByteArray("[Setup]\nCommsPort=2\n[Ports]\ncom3=/dev/pts/9\n") << "" << 2 << "COM3"
            << "/dev/pts/9"
            << "COM3 (/dev/pts/9)";
        QTest::newRow("a mapped COM1 shifts nothing: COM2 is the second present")
            << QByteArray("[Setup]\nCommsPort=1\n[Ports]\nCOM1=/dev/pts/9\n") << "" << 1 << "COM2"
            << "/dev/ttyS0"
            << "COM2";
        QTest::newRow("CommsPort 300 wraps into a byte: COM45, nothing there")
            << QByteArray("[Setup]\nCommsPort=300\n") << "" << 44 << "COM45"
            << ""
            << "COM45";
        QTest::newRow("a COM name instead, mapped")
            << QByteArray("[Setup]\nCommsPort=2\n[Ports]\nCOM1=/dev/pts/3\n") << "com1" << 2
            << "com1"
            << "/dev/pts/3"
            << "com1 (/dev/pts/3)";
        QTest::newRow("a device path instead reaches itself")
            << QByteArray("[Ports]\nCOM1=/dev/pts/3\n") << "/dev/ttyUSB7" << 0 << "/dev/ttyUSB7"
            << "/dev/ttyUSB7"
            << "/dev/ttyUSB7";
    }
    void chosenPort() {
        QFETCH(QByteArray, ini);
        QFETCH(QString, instead);
        QFETCH(int, index);
        QFETCH(QString, name);
        QFETCH(QString, device);
        QFETCH(QString, words);
        QTemporaryDir dir;
        const QString path = dir.filePath("F20.INI");
        if (!ini.isEmpty())
            QVERIFY(WriteFile(path, ini));
        const SerialDeviceScan before = SetSerialDeviceScan([] {
            return QStringList{"/dev/ttyUSB0", "/dev/ttyS0"};
        });
        const ChosenPort port = ReadChosenPort(TIniFile(path), instead);
        const QString reached = ReachedDevice(port.name, port.map);
        TComm comm;
        comm.SetPortMap(port.map);
        comm.SetDeviceName(port.name);
        const QString opened = comm.DevicePath();
        SetSerialDeviceScan(before);
        QCOMPARE(int(port.index), index);
        QCOMPARE(port.name, name);
        QCOMPARE(reached, device);
        QCOMPARE(opened, device); // the port opens what was chosen
        QCOMPARE(PortInWords(port), words);
    }

    // The slot a port above COM16 is kept in: the one already naming it, else
    // the first that neither section [Ports] names nor reaches a port present.
    void freeSlotForHighPort_data() {
        QTest::addColumn<int>("mapping"); // which map below
        QTest::addColumn<int>("slot");    // 0: none free
        QTest::newRow("first slot reaches a port present") << 0 << 2;
        QTest::newRow("slot named in [Ports] is taken, even if missing") << 1 << 3;
        QTest::newRow("slot already naming the port, through a link") << 2 << 9;
        QTest::newRow("all sixteen named") << 3 << 0;
    }
    void freeSlotForHighPort() {
        QFETCH(int, mapping);
        QFETCH(int, slot);
        Pty present;
        Pty high;
        QVERIFY(present.IsValid() && high.IsValid());
        QTemporaryDir dir;
        const QString link = dir.filePath("high");
        QVERIFY(QFile::link(high.Path(), link));
        QMap<QString, QString> map;
        if (mapping == 1)
            map = {{"COM2", dir.filePath("missing")}};
        if (mapping == 2)
            map = {{"COM5", dir.filePath("missing")}, {"COM9", link}};
        for (int n = 1; mapping == 3 && n <= 16; ++n)
            map.insert(QString("COM%1").arg(n), dir.filePath("missing"));
        const auto found = FreeComSlot(high.Path(), map, {present.Path()});
        QCOMPARE(found.value_or(0), slot);
    }

    // Listed: COM1 to COM16 as they map, then higher numbers from section
    // [Ports] whose port no lower number reaches; a missing device is not present.
    void presentPortsAboveSixteen() {
        static Pty scanned;
        Pty mapped;
        Pty high;
        QVERIFY(scanned.IsValid() && mapped.IsValid() && high.IsValid());
        const SerialDeviceScan before =
            SetSerialDeviceScan([] { return QStringList{scanned.Path()}; });
        const QMap<QString, QString> map = {{"COM2", mapped.Path()},
                                            {"COM3", "/dev/ttyF20-none"},
                                            {"COM4", "rfc2217://portserver:4001"},
                                            {"COM17", mapped.Path()},
                                            {"COM18", "rfc2217://portserver:4001"},
                                            {"COM20", high.Path()}};
        QStringList listed;
        for (const PresentPort& port : PresentPorts(map))
            listed << port.name + " " + port.device + " " + port.details.description;
        SetSerialDeviceScan(before);
        QCOMPARE(listed, QStringList({"COM1 " + scanned.Path() + " ", "COM2 " + mapped.Path() + " ",
                                      "COM4 rfc2217://portserver:4001 serial device server",
                                      "COM20 " + high.Path() + " "}));
    }

    void openFailures_data() {
        QTest::addColumn<QString>("mapped");
        QTest::newRow("missing device") << "/dev/nonexistent-f20-port";
        QTest::newRow("plain file") << "FILE";
        QTest::newRow("directory") << "DIR";
        QTest::newRow("unmapped name beyond the ports present") << "";
    }
    void openFailures() {
        QFETCH(QString, mapped);
        QTemporaryDir dir;
        if (mapped == "FILE") {
            mapped = dir.filePath("notaport");
            QVERIFY(WriteFile(mapped, {}));
        } else if (mapped == "DIR") {
            mapped = dir.path();
        }
        TComm comm;
        if (mapped.isEmpty())
            comm.SetDeviceName("COM9999");
        else
            comm.SetPortMap({{"com1", mapped}});
        QVERIFY_THROWS_EXCEPTION(ECommError, comm.Open());
        QVERIFY(!comm.Enabled());
    }

    // Why a port cannot be opened, as the "not available" box's details and
    // standard error show it: the device, the system's reason, and a remedy.
    void whyNotAvailable_data() {
        QTest::addColumn<QString>("holder"); // program holding the device open
        QTest::addColumn<bool>("locked");    // the holder has it locked
        QTest::addColumn<QString>("user");   // opens the port as this user
        QTest::addColumn<QString>("mode");   // of the device node, as chmod takes it
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("remedy");
        QTest::newRow("held without a lock") << "cat" << false << ""
                                             << ""
                                             << "in use by cat (process "
                                             << "Close cat, which holds the port";
        QTest::newRow("held with a lock") << "tee" << true << ""
                                          << ""
                                          << "in use by tee (process "
                                          << "Close tee, which holds the port";
        QTest::newRow("no permission, owner only") << "" << false << "nobody"
                                                   << "600"
                                                   << "Permission denied"
                                                   << "Only root may open the device (mode 0600)";
        QTest::newRow("no permission, not in the group")
            << "" << false << "nobody"
            << "660:dialout"
            << "Permission denied"
            << "The user is not in group dialout, which owns the device: sudo usermod -aG "
               "dialout $USER, then log in again.";
        // The group list names nogroup as nobody's own, but the program runs
        // without it: only a new login gives it.
        QTest::newRow("no permission, in the group since the login")
            << "" << false << "nobody:daemon"
            << "660:nogroup"
            << "Permission denied"
            << "The user was added to group nogroup, which owns the device, after logging in: log "
               "out and log in again (or restart the computer).";
        QTest::newRow("no such device") << "" << false << ""
                                        << "GONE"
                                        << "No such file or directory"
                                        << "Plug the adapter in, or choose another port.";
        QTest::newRow("not a serial device") << "" << false << ""
                                             << "FILE"
                                             << "not a serial device"
                                             << "correct section [Ports] of F20.INI";
        // A character device, held open by the shell: refused as what it is.
        QTest::newRow("/dev/null, which another program holds")
            << "cat" << false << ""
            << "/dev/null"
            << "not a serial device"
            << "correct section [Ports] of F20.INI";
        QTest::newRow("a terminal that is no line: /dev/ptmx")
            << "" << false << ""
            << "/dev/ptmx"
            << "not a serial device"
            << "correct section [Ports] of F20.INI";
        // The system would end the name at the NUL and reach the pseudo-terminal.
        QTest::newRow("NUL in the device name") << "" << false << ""
                                                << "NUL"
                                                << "a device name cannot hold a NUL character"
                                                << "Plug the adapter in, or choose another port.";
        QTest::newRow("lock file held by a program opening the port")
            << "" << true << ""
            << "LOCKED"
            << "being opened by another program: test_link (process "
            << "Close test_link, which holds the port, or choose another port.";
    }
    void whyNotAvailable() {
        QFETCH(QString, holder);
        QFETCH(bool, locked);
        QFETCH(QString, user);
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        QFETCH(QString, remedy);
        QTemporaryDir dir;
        Pty pty;
        QVERIFY(pty.IsValid());
        QString path = pty.Path();
        if (mode.startsWith("/dev/")) {
            path = mode;
        } else if (mode == "NUL") {
            path += QChar(0) + QString("x");
        } else if (mode == "LOCKED") {
            path = pty.Path();
        } else if (mode == "GONE") {
            path = dir.filePath("ttyUSB7");
        } else if (mode == "FILE") {
            path = dir.filePath("notaport");
            QVERIFY(WriteFile(path, {}));
        } else if (!mode.isEmpty()) {
            if (geteuid() != 0)
                QSKIP("making a device node another user's needs root");
            const QStringList parts = mode.split(':');
            if (parts.size() > 1 &&
                chown(QFile::encodeName(path).constData(), 0,
                      getgrnam(qPrintable(parts[1])) ? getgrnam(qPrintable(parts[1]))->gr_gid
                                                     : 0) != 0)
                QSKIP("group is missing");
            QVERIFY(chmod(QFile::encodeName(path).constData(), parts[0].toUInt(nullptr, 8)) == 0);
        }
        QProcess lockHolder;
        if (mode == "LOCKED") {
            if (!QFileInfo("/var/lock").isWritable())
                QSKIP("the serial port's first lock folder cannot be written here");
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(ChildLockVariable, LockFileFor(path));
            lockHolder.setProcessEnvironment(env);
            lockHolder.start(QCoreApplication::applicationFilePath());
            QVERIFY(lockHolder.waitForReadyRead(10000));
            QCOMPARE(lockHolder.readLine(), QByteArray("holding\n"));
        }
        std::optional<PortHolder> holding;
        if (!holder.isEmpty()) {
            holding.emplace(path, locked ? PortHolder::Lock::Exclusive : PortHolder::Lock::None,
                            holder);
            QVERIFY(holding->Holding());
        }

        const QByteArray out = OpenInChild(path, user, dir);
        if (out.isEmpty() && !user.isEmpty())
            QSKIP("cannot run a process as another user here");
        QString details = QString::fromLocal8Bit(out);
        const bool noAccess = details.startsWith("Access: no permission\n");
        QCOMPARE(noAccess, reason == "Permission denied");
        details.remove(0, noAccess ? details.indexOf('\n') + 1 : 0);
        const qsizetype boxAt = details.indexOf("\nBox: ");
        const QString box = boxAt < 0 ? QString() : details.mid(boxAt + 6).trimmed();
        details.truncate(boxAt < 0 ? details.size() : boxAt + 1);
        QVERIFY2(details.startsWith("Device: " + Printable(path) + "\nReason: "),
                 qPrintable(details));
        QVERIFY2(details.contains("Reason: " + reason), qPrintable(details));
        const bool held = reason.startsWith("in use") || reason.startsWith("being opened");
        QVERIFY2(held || !details.contains("in use"), qPrintable(details));
        if (holding && held)
            QVERIFY2(details.contains(QString::number(holding->Pid())), qPrintable(details));
        if (mode == "LOCKED") {
            QVERIFY2(details.contains(QString::number(lockHolder.processId()) + ")"),
                     qPrintable(details));
            lockHolder.closeWriteChannel();
            QVERIFY(lockHolder.waitForFinished(10000));
            QCOMPARE(OpenInChild(path, user, dir), QByteArray("opened\n"));
        }
        QVERIFY2(details.contains(remedy), qPrintable(details));
        // The box itself says what to do where permission is lacking: nobody
        // looks behind its details for that.
        const QString notAvailable = PortNotAvailableText("COM1");
        if (reason == "Permission denied") {
            QVERIFY2(box.startsWith(notAvailable + "||"), qPrintable(box));
            QVERIFY2(box.contains(remedy), qPrintable(box));
        } else {
            QCOMPARE(box, notAvailable);
        }
        if (holding && held) {
            holding.reset();
            // Free again once the holder has gone.
            QCOMPARE(OpenInChild(path, user, dir), QByteArray("opened\n"));
        }
    }

    // A process that holds both sides of the line's pseudo-terminal is the
    // bridge that makes the line (socat's virtual serial port): no holder. One
    // that holds the far end alone is.
    void bridgeIsNoHolder_data() {
        QTest::addColumn<bool>("keepsNearSide");
        QTest::newRow("both sides: a bridge") << true;
        QTest::newRow("the far end alone: a holder") << false;
    }
    void bridgeIsNoHolder() {
        QFETCH(bool, keepsNearSide);
        Pty pty;
        QVERIFY(pty.IsValid());
        const QByteArray far = QFile::encodeName(pty.Path());
        int ready[2];
        QCOMPARE(pipe(ready), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            const int line = open(far.constData(), O_RDWR | O_NOCTTY);
            for (int fd = 3; fd < 1024 && !keepsNearSide; ++fd)
                if (fd != line && fd != ready[1])
                    close(fd);
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char x = 0;
        QCOMPARE(read(ready[0], &x, 1), ssize_t(1));
        close(ready[0]);
        const std::optional<PortSystem::Holder> holder = PortSystem::FindHolder(pty.Path());
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        QCOMPARE(holder.has_value(), !keepsNearSide);
        if (holder)
            QCOMPARE(holder->pid, qint64(child));
    }

    // A line whose far end reads nothing: the output queue fills, the port
    // stays open and keeps receiving; what waits longer than the write
    // time-out is dropped, the rest goes out in order once the far end reads.
    void stalledOutputKeepsThePort() {
        Pty pty;
        QVERIFY(pty.IsValid());
        TComm comm;
        comm.SetPortMap({{"COM1", pty.Path()}});
        comm.Open();
        QSignalSpy lost(&comm, &TComm::DeviceLost);
        QByteArray sent;
        for (int i = 0; i < 30 * 1024; ++i)
            sent.append(char(i % 251));
        for (int at = 0; at < sent.size(); at += 1031) {
            const auto chunk = sent.mid(at, 1031);
            QCOMPARE(comm.Write(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                                int(chunk.size())),
                     int(chunk.size()));
        }
        const double before = CpuSeconds();
        QTest::qWait(TComm::WriteTimeoutMs + 500);
        QVERIFY2(CpuSeconds() - before < 0.5, "busy while the line is stalled");
        QVERIFY(comm.Enabled());
        QCOMPARE(lost.count(), 0);

        QSignalSpy rx(&comm, &TComm::RxChar);
        pty.Write("\x7E\x01\x02");
        QTRY_VERIFY_WITH_TIMEOUT(rx.count() > 0, 3000);
        std::uint8_t in[8];
        QCOMPARE(comm.Read(in, 8), 3);

        const QByteArray got = pty.Read(int(sent.size()), 1000);
        QVERIFY(!got.isEmpty());
        QVERIFY2(got.size() < sent.size(), "nothing was dropped after the write time-out");
        QVERIFY(sent.startsWith(got));
        // The line works on once the far end reads again.
        const std::uint8_t more[] = {0x1B, 0x1B, 'P'};
        QCOMPARE(comm.Write(more, 3), 3);
        QCOMPARE(pty.Read(3, 3000), QByteArray("\x1B\x1BP"));
    }

    // A port that says it is writable and then takes nothing (every write
    // "would block"): the bytes wait for the port without keeping the program
    // busy, one write a retry at most, and go out once it takes them again;
    // after the write time-out they are dropped.
    void writeWouldBlock_data() {
        QTest::addColumn<int>("refusedMs"); // how long writes are refused
        QTest::newRow("every write would block") << TComm::WriteTimeoutMs + 1500;
        QTest::newRow("takes bytes again after 300 ms") << 300;
    }
    void writeWouldBlock() {
        QFETCH(int, refusedMs);
        Pty pty;
        QVERIFY(pty.IsValid());
        TComm comm;
        comm.SetPortMap({{"COM1", pty.Path()}});
        comm.Open();
        int calls = 0;
        QElapsedTimer clock;
        clock.start();
        comm.SetWriteCall([&](PortSystem::Device& device, const char* data, qint64 count) {
            ++calls;
            if (clock.elapsed() < refusedMs)
                return PortSystem::WriteAnswer{PortSystem::WriteStatus::Full, 0};
            return device.WriteNow(data, count);
        });
        QByteArray block(1031, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 7);
        QCOMPARE(
            comm.Write(reinterpret_cast<const std::uint8_t*>(block.constData()), int(block.size())),
            int(block.size()));
        const double before = CpuSeconds();
        const int waitMs = TComm::WriteTimeoutMs + 500;
        QTest::qWait(waitMs);
        QVERIFY2(CpuSeconds() - before < 0.5, "busy while the port takes nothing");
        QVERIFY2(calls <= waitMs / TComm::WriteRetryMs + 5,
                 qPrintable(QString("%1 write calls").arg(calls)));
        QCOMPARE(pty.Read(int(block.size()), 500),
                 refusedMs < TComm::WriteTimeoutMs ? block : QByteArray());
        QVERIFY(comm.Enabled());
    }

    // Bytes that wait for a stalled line go out as soon as it moves again,
    // within the write time-out, in order and complete.
    void briefStallLosesNothing() {
        Pty pty;
        TComm comm;
        comm.SetPortMap({{"COM1", pty.Path()}});
        comm.Open();
        QByteArray sent;
        for (int i = 0; i < 24 * 1024; ++i)
            sent.append(char(i % 253));
        QCOMPARE(
            comm.Write(reinterpret_cast<const std::uint8_t*>(sent.constData()), int(sent.size())),
            int(sent.size()));
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += pty.Read(int(sent.size()), 10)).size() >= sent.size(),
                                 TComm::WriteTimeoutMs);
        QCOMPARE(got, sent);
    }

    // The far end goes away and comes back at the same path: lost once, quiet
    // meanwhile, and open again when asked.
    void lostAndBackAtTheSamePath() {
        Replug line;
        TComm comm;
        comm.SetPortMap({{"COM1", line.path}});
        comm.Open();
        QVERIFY(!comm.Lost());
        QSignalSpy lost(&comm, &TComm::DeviceLost);
        line.Unplug();
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 3000);
        QVERIFY(comm.Lost());
        QVERIFY(!comm.Enabled());
        QVERIFY_THROWS_EXCEPTION(ECommError, comm.Open());
        QVERIFY(comm.Lost()); // a failed attempt changes nothing

        line.Plug();
        comm.Open();
        QVERIFY(comm.Enabled());
        QVERIFY(!comm.Lost());
        QSignalSpy rx(&comm, &TComm::RxChar);
        line.pty->Write("abc");
        QTRY_VERIFY_WITH_TIMEOUT(!rx.isEmpty(), 3000);
        std::uint8_t in[4];
        QCOMPARE(comm.Read(in, 4), 3);

        // A port closed on purpose is not a lost one.
        line.Unplug();
        QTRY_VERIFY_WITH_TIMEOUT(comm.Lost(), 3000);
        comm.Close();
        QVERIFY(!comm.Lost());
    }

    void bytesBothWaysOverPty() {
        Pty pty;
        QVERIFY(pty.IsValid());
        TComm comm;
        comm.SetPortMap({{"COM1", pty.Path()}});
        comm.Open();
        QVERIFY(comm.Enabled());
        QCOMPARE(comm.DevicePath(), pty.Path());

        QSignalSpy rx(&comm, &TComm::RxChar);
        const QByteArray all = QByteArray("\x00\x11\x13\x7E\x0D\xFF", 6) + QByteArray(300, '\x0A');
        pty.Write(all);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                std::uint8_t buf[512];
                const int n = comm.Read(buf, sizeof buf);
                if (n > 0)
                    got.append(reinterpret_cast<char*>(buf), n);
                return got.size() >= all.size();
            }(),
            3000);
        // Every byte arrives as sent: no flow-control, CR or NUL handling on the line.
        QCOMPARE(got, all);
        QVERIFY(rx.count() > 0);

        const std::uint8_t out[] = {0x1B, 0x1B, 'P', 'R', 'O', 'G', 0x00, 0x11, 0x0D};
        comm.Write(out, sizeof out);
        QCOMPARE(pty.Read(sizeof out, 3000), QByteArray(reinterpret_cast<const char*>(out), 9));

        // The name is kept while open and can change once closed.
        comm.SetDeviceName("COM2");
        QCOMPARE(comm.DeviceName(), QString("COM1"));
        comm.Close();
        comm.Close();
        comm.SetDeviceName("COM2");
        QCOMPARE(comm.DeviceName(), QString("COM2"));
    }

    void lostDeviceStopsQuietly() {
        auto pty = std::make_unique<Pty>();
        TComm comm;
        comm.SetPortMap({{"COM1", pty->Path()}});
        comm.Open();
        QSignalSpy lost(&comm, &TComm::DeviceLost);
        pty->Close();
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 3000);
        QVERIFY(!comm.Enabled());

        // Idle afterwards: the event loop is not woken over and over.
        const double before = CpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(CpuSeconds() - before < 0.5, "event loop spins after the device went away");
        QCOMPARE(lost.count(), 1);
        const std::uint8_t b = 0x55;
        QCOMPARE(comm.Write(&b, 1), 0);
        std::uint8_t in[4];
        QCOMPARE(comm.Read(in, 4), 0);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(ChildOpenVariable))
        return ChildOpen(qEnvironmentVariable(ChildOpenVariable));
    if (qEnvironmentVariableIsSet(ChildLockVariable))
        return ChildLock(qEnvironmentVariable(ChildLockVariable));
    TestLink test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_link.moc"
