// f20-flash's listening (--find, --port auto) in this process over pseudo-terminals: the far
// end sends while the program listens, and what each port heard is counted exactly; ports that
// cannot be listened on, a line lost while listening, and the choice of the unit's port.
#include "LineNoise.h"
#include "PortHolder.h"
#include "Pty.h"
#include "flash/PortListener.h"
#include "flash/PortSearch.h"
#include "link/PortNames.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <chrono>

using namespace std::chrono_literals;
using linenoise::DamagedFrame;
using linenoise::Garbage;
using linenoise::StatusFrame;

namespace {

constexpr int Patience = 10000; // ms; a guard against a hang, never a measure of speed

Hearing Heard(const QString& port, qint64 bytes, int frames, int bad) {
    Hearing h;
    h.port = port;
    h.device = "/dev/pts/" + port.mid(3);
    h.opened = true;
    h.bytes = bytes;
    h.frames = frames;
    h.bad = bad;
    return h;
}

// What a port hears of `bytes`, counted as the listener counts them.
Hearing HeardOf(const char* data, qsizetype size) {
    Hearing h = Heard("COM9", size, 0, 0);
    FrameDecoder decoder;
    for (qsizetype i = 0; i < size; ++i)
        h.Count(decoder.Decode(static_cast<std::uint8_t>(data[i])));
    return h;
}
Hearing HeardOf(const QByteArray& bytes) {
    return HeardOf(bytes.constData(), bytes.size());
}

// Random bytes in which 0x7E comes once in `flagEvery`: at 256 a line of plain
// noise; lower, a line that closes a frame every few bytes, the most chances
// noise has to pass a frame's check.
QByteArray RandomLine(std::uint64_t seed, qsizetype size, int flagEvery) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // splitmix64: fast, and every seed its own line.
        std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        bytes[i] = (z >> 32) % std::uint64_t(flagEvery) == 0 ? '\x7E' : char(z & 0xFF);
    }
    return bytes;
}

Hearing NotOpened(const QString& port, const QString& problem) {
    Hearing h = Heard(port, 0, 0, 0);
    h.opened = false;
    h.problem = problem;
    return h;
}

} // namespace

Q_DECLARE_METATYPE(Hearing)
Q_DECLARE_METATYPE(ListenPort)

class TestPortListener : public QObject {
    Q_OBJECT

    SerialDeviceScan previousScan = nullptr;

private slots:
    // A COM name left unmapped reaches none of the machine's own ports.
    void initTestCase() {
        previousScan = SetSerialDeviceScan([] { return QStringList(); });
    }
    void cleanupTestCase() { SetSerialDeviceScan(previousScan); }

    // What the far end sends while the program listens; `chunks` writes with
    // the event loop running between them.
    void counts_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("bad");
        QTest::addColumn<bool>("unit");
        const QByteArray frame = StatusFrame("F20 status");
        const linenoise::Noise noise = linenoise::NoisyLine(5);
        QTest::newRow("silent line") << QByteArray() << 1 << 0 << 0 << false;
        QTest::newRow("the unit's frames") << frame + frame + frame << 3 << 3 << 0 << true;
        QTest::newRow("noise with damaged frames") << noise.bytes << 4 << 0 << 5 << false;
        QTest::newRow("garbage without a flag") << Garbage(700, 9) << 1 << 0 << 0 << false;
        QTest::newRow("frames among noise")
            << Garbage(50, 3) + frame + DamagedFrame("F20 x") + Garbage(20, 4) + frame << 2 << 2
            << 1 << false;
        // Listening began halfway through a frame: its tail is no damaged frame.
        QTest::newRow("tail of a frame first") << frame.mid(5) + frame << 1 << 1 << 0 << false;
        QTest::newRow("last frame cut off by the end")
            << frame + frame.left(6) << 1 << 1 << 0 << false;
        // More than the driver's input buffer holds at a time.
        QByteArray many;
        for (int i = 0; i < 30; ++i)
            many += StatusFrame("F20 " + QByteArray(300, char('a' + i % 26)));
        QTest::newRow("more than the driver holds at once") << many << 1 << 30 << 0 << true;
    }
    void counts() {
        QFETCH(QByteArray, sent);
        QFETCH(int, chunks);
        QFETCH(int, frames);
        QFETCH(int, bad);
        QFETCH(bool, unit);
        Pty pty;
        QVERIFY(pty.IsValid());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        // Ended once everything has come, so that a loaded machine cannot cut it short.
        listener.Start({{"COM4", pty.Path()}}, 60s);
        QVERIFY(listener.Listening());
        const qsizetype step = (sent.size() + chunks - 1) / qMax(chunks, 1);
        for (qsizetype at = 0; at < sent.size(); at += step) {
            QCOMPARE(pty.Write(sent.mid(at, step)), qMin(step, sent.size() - at));
            QTest::qWait(10);
        }
        QTRY_COMPARE_WITH_TIMEOUT(listener.Hearings().first().bytes, sent.size(), Patience);
        QCOMPARE(finished.size(), 0);
        listener.Stop();
        QCOMPARE(finished.size(), 1);
        QVERIFY(!listener.Listening());
        QCOMPARE(listener.Hearings().size(), 1);
        const Hearing& h = listener.Hearings().first();
        QCOMPARE(h.port, QString("COM4"));
        QCOMPARE(h.device, pty.Path());
        QVERIFY(h.opened && !h.lost && h.problem.isEmpty());
        QCOMPARE(h.bytes, sent.size());
        QCOMPARE(h.frames, frames);
        QCOMPARE(h.bad, bad);
        QCOMPARE(h.UnitHeard(), unit);
    }

    // The unit's line counts as the unit on its frames, damaged ones among
    // them; noise never does, however many frames it happens to pass.
    void evidence_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("unit");
        QByteArray poor; // every fourth frame damaged, garbage between frames
        for (int i = 0; i < 12; ++i)
            poor += (i % 4 == 3 ? DamagedFrame("F20 status") : StatusFrame("F20 status")) +
                    Garbage(40, std::uint32_t(i));
        QByteArray badMostly; // nine frames in ten damaged
        for (int i = 0; i < 40; ++i)
            badMostly += i % 10 == 0 ? StatusFrame("F20 status") : DamagedFrame("F20 status");
        QByteArray fewAmongMany; // three good frames among a hundred bad
        for (int i = 0; i < 103; ++i)
            fewAmongMany += i % 40 == 0 ? StatusFrame("F20 status") : DamagedFrame("F20 status");
        QTest::newRow("a unit on a poor line") << poor << true;
        QTest::newRow("a unit's three frames")
            << StatusFrame("a") + StatusFrame("b") + StatusFrame("c") << true;
        QTest::newRow("two frames: too few yet") << StatusFrame("a") + StatusFrame("b") << false;
        QTest::newRow("a unit with nine frames in ten damaged") << badMostly << true;
        QTest::newRow("three good frames among a hundred bad") << fewAmongMany << false;
    }
    void evidence() {
        QFETCH(QByteArray, line);
        QFETCH(bool, unit);
        QCOMPARE(HeardOf(line).UnitHeard(), unit);
    }

    // Thousands of random lines, some of them passing several frames' check by
    // chance: none counts as the unit, where a line with one valid frame did.
    void randomLinesNeverPassForTheUnit_data() {
        QTest::addColumn<int>("flagEvery");
        QTest::addColumn<int>("seeds");
        QTest::addColumn<int>("size");
        QTest::newRow("plain noise") << 256 << 500 << 64 * 1024;
        QTest::newRow("a frame every few bytes") << 4 << 1000 << 128 * 1024;
    }
    void randomLinesNeverPassForTheUnit() {
        QFETCH(int, flagEvery);
        QFETCH(int, seeds);
        QFETCH(int, size);
        int withValidFrames = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
            const Hearing h = HeardOf(RandomLine(std::uint64_t(seed) * 7919u, size, flagEvery));
            QVERIFY2(!h.UnitHeard(),
                     qPrintable(
                         QString("seed %1: %2 frames, %3 bad").arg(seed).arg(h.frames).arg(h.bad)));
            withValidFrames += h.frames > 0;
        }
        // The lines did reach what noise can reach: frames that pass the check.
        if (flagEvery < 256)
            QVERIFY(withValidFrames > seeds / 10);
    }

    // Two names for one line: heard once, the second saying where, never
    // refused as held by this program.
    void oneLineUnderTwoNames() {
        Pty pty;
        QVERIFY(pty.IsValid());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        listener.Start({{"COM1", pty.Path()}, {"COM2", pty.Path()}}, 100ms);
        QVERIFY(finished.wait(Patience));
        const QList<Hearing>& h = listener.Hearings();
        QCOMPARE(h.size(), 2);
        QVERIFY(h[0].opened);
        QVERIFY(!h[1].opened);
        QCOMPARE(h[1].problem, QString("the same line as COM1"));
    }

    // A port with valid frames too few to tell is heard longer, until they
    // decide; a port of noise alone is not.
    void undecidedPortIsHeardLonger() {
        Pty pty;
        QVERIFY(pty.IsValid());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        listener.Start({{"COM4", pty.Path()}}, 100ms, 60s);
        const QByteArray frame = StatusFrame("F20 status");
        QCOMPARE(pty.Write(frame), frame.size());
        QTRY_COMPARE_WITH_TIMEOUT(listener.Hearings().first().frames, 1, Patience);
        QTest::qWait(300);
        QVERIFY(listener.Listening()); // past its time, in the grace
        QCOMPARE(pty.Write(frame + frame), 2 * frame.size());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Patience); // long before the grace ends
        QCOMPARE(listener.Hearings().first().frames, 3);
        QVERIFY(listener.Hearings().first().UnitHeard());
    }
    void noiseIsNotHeardLonger() {
        Pty pty;
        QVERIFY(pty.IsValid());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        listener.Start({{"COM4", pty.Path()}}, 100ms, 60s);
        const QByteArray noise = linenoise::NoisyLine(5).bytes;
        QCOMPARE(pty.Write(noise), noise.size());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Patience);
        QCOMPARE(listener.Hearings().first().frames, 0);
    }

    // A port another program holds or whose device is gone is noted in its
    // hearing; the others are listened on all the same, for the whole time.
    void portsThatCannotBeListenedOn() {
        Pty free;
        Pty held;
        QVERIFY(free.IsValid() && held.IsValid());
        PortHolder holder(held.Path(), PortHolder::Lock::None);
        QVERIFY(holder.Holding());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        QElapsedTimer clock;
        clock.start();
        listener.Start(
            {{"COM1", held.Path()}, {"COM2", "/nonexistent/ttyUSB0"}, {"COM3", free.Path()}},
            500ms);
        QVERIFY(free.Write(StatusFrame("F20 status")) > 0);
        QVERIFY(finished.wait(Patience));
        QVERIFY(clock.elapsed() >= 450);
        const QList<Hearing> h = listener.Hearings();
        QCOMPARE(h.size(), 3);
        QVERIFY(!h[0].opened);
        QVERIFY2(h[0].problem.contains(QString("in use by cat (process %1)").arg(holder.Pid())),
                 qPrintable(h[0].problem));
        QVERIFY(!h[1].opened);
        QVERIFY(!h[1].problem.isEmpty());
        QVERIFY(h[2].opened);
        QCOMPARE(h[2].frames, 1);
    }

    // With nothing opened there is nothing to wait for: Finished comes from
    // the event loop at once, never inside Start.
    void nothingToListenOnEndsAtOnce_data() {
        QTest::addColumn<QList<ListenPort>>("ports");
        QTest::newRow("no port") << QList<ListenPort>();
        QTest::newRow("no port that opens")
            << QList<ListenPort>{{"COM1", "/nonexistent/ttyUSB0"}, {"COM2", "/dev/null"}};
    }
    void nothingToListenOnEndsAtOnce() {
        QFETCH(QList<ListenPort>, ports);
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        QElapsedTimer clock;
        clock.start();
        listener.Start(ports, 60s);
        QCOMPARE(finished.size(), 0);
        QVERIFY(finished.wait(Patience));
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(listener.Hearings().size(), ports.size());
        for (const Hearing& h : listener.Hearings())
            QVERIFY(!h.opened && !h.problem.isEmpty());
    }

    // An adapter pulled while listening: what came before counts, the port
    // says it was lost, and the listening still ends on time.
    void lineLostWhileListening() {
        Pty pty;
        QVERIFY(pty.IsValid());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        listener.Start({{"COM2", pty.Path()}}, 2s);
        const QByteArray frame = StatusFrame("F20 status");
        QCOMPARE(pty.Write(frame + frame + frame), 3 * frame.size());
        QTRY_COMPARE_WITH_TIMEOUT(listener.Hearings().first().frames, 3, Patience);
        pty.Close();
        QTRY_VERIFY_WITH_TIMEOUT(listener.Hearings().first().lost, Patience);
        QCOMPARE(finished.size(), 0);
        QVERIFY(finished.wait(Patience));
        const Hearing& h = listener.Hearings().first();
        QVERIFY(h.opened && h.lost);
        QCOMPARE(h.frames, 3);
        QVERIFY(h.UnitHeard());
        QVERIFY(HearingLine(h).endsWith("unit  (the line was lost while listening)"));
    }

    // Ctrl-C: the listening ends at once with what was heard, and the port is
    // let go of.
    void stopEndsAtOnce() {
        Pty pty;
        QVERIFY(pty.IsValid());
        PortListener listener;
        QSignalSpy finished(&listener, &PortListener::Finished);
        listener.Start({{"COM2", pty.Path()}}, 60s);
        QVERIFY(pty.Write(StatusFrame("F20 status")) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(listener.Hearings().first().frames, 1, Patience);
        listener.Stop();
        QCOMPARE(finished.size(), 1);
        QVERIFY(!listener.Listening());
        listener.Stop();
        QCOMPARE(finished.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(pty.FarEndClosed(), Patience);
    }

    // COM1 to COM16 that reach a device: a name mapped to a missing device
    // and names above COM16 are not listened on.
    void portsToListen() {
        Pty a, b, high;
        QVERIFY(a.IsValid() && b.IsValid() && high.IsValid());
        const QMap<QString, QString> map{{"COM2", a.Path()},
                                         {"COM7", b.Path()},
                                         {"COM9", "/nonexistent/ttyUSB3"},
                                         {"COM17", high.Path()}};
        const QList<ListenPort> ports = PortsToListen(map);
        QCOMPARE(ports.size(), 2);
        QCOMPARE(ports[0].name, QString("COM2"));
        QCOMPARE(ports[0].device, a.Path());
        QCOMPARE(ports[1].name, QString("COM7"));
        QCOMPARE(ports[1].device, b.Path());
    }

    // --port auto takes the one port that heard valid frames, whatever the
    // others heard; otherwise it says what was heard where.
    void choosing_data() {
        QTest::addColumn<QList<Hearing>>("hearings");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("problem"); // the message holds it
        const Hearing silent = Heard("COM1", 0, 0, 0);
        const Hearing noisy = Heard("COM2", 700, 0, 5);
        const Hearing unit = Heard("COM3", 300, 20, 0);
        const Hearing busy = NotOpened("COM4", "in use by minicom (process 42)");
        QTest::newRow("the unit among a silent and a noisy line")
            << QList<Hearing>{silent, noisy, unit} << "COM3"
            << "";
        QTest::newRow("a damaged frame beside the unit's")
            << QList<Hearing>{silent, Heard("COM3", 320, 20, 1)} << "COM3"
            << "";
        QTest::newRow("a busy port beside the unit's") << QList<Hearing>{busy, unit} << "COM3"
                                                       << "";
        QTest::newRow("no valid frames anywhere")
            << QList<Hearing>{silent, noisy, busy} << ""
            << "--port auto: no valid status frames heard in 2 s: COM1 (/dev/pts/1): 0 bytes, 0 "
               "frames, 0 bad; COM2 (/dev/pts/2): 700 bytes, 0 frames, 5 bad; COM4 (/dev/pts/4): "
               "not opened (in use by minicom (process 42)); is the unit running its "
               "application, or name its port with --port";
        QTest::newRow("two units")
            << QList<Hearing>{unit, silent, Heard("COM5", 200, 9, 0)} << ""
            << "--port auto: valid status frames heard on 2 ports: COM3 (/dev/pts/3): 300 bytes, "
               "20 frames, 0 bad; COM1 (/dev/pts/1): 0 bytes, 0 frames, 0 bad; COM5 "
               "(/dev/pts/5): 200 bytes, 9 frames, 0 bad; name the unit's port with --port";
        // Noise at full speed passes a frame's check now and then.
        QTest::newRow("random frames on a noisy line")
            << QList<Hearing>{silent, Heard("COM2", 22000000, 3, 85000)} << ""
            << "--port auto: no port heard the unit: valid status frames came, but too few (3 "
               "needed, and one in 20 of all frames) to tell a unit from noise: COM1 "
               "(/dev/pts/1): 0 bytes, 0 frames, 0 bad; COM2 (/dev/pts/2): 22000000 bytes, 3 "
               "frames, 85000 bad; check the line, or name the unit's port with --port";
        // Noise at full speed passes a frame's check now and then.
        QTest::newRow("random frames on a noisy line")
            << QList<Hearing>{silent, Heard("COM2", 22000000, 3, 85000)} << ""
            << "--port auto: no port heard the unit: valid status frames came, but too few (3 "
               "needed, and one in 20 of all frames) to tell a unit from noise: COM1 "
               "(/dev/pts/1): 0 bytes, 0 frames, 0 bad; COM2 (/dev/pts/2): 22000000 bytes, 3 "
               "frames, 85000 bad; check the line, or name the unit's port with --port";
        QTest::newRow("no port that opens")
            << QList<Hearing>{busy, NotOpened("COM6", "Permission denied")} << ""
            << "--port auto: no port could be opened: COM4 (/dev/pts/4): not opened (in use by "
               "minicom (process 42)); COM6 (/dev/pts/6): not opened (Permission denied)";
        QTest::newRow("no port at all")
            << QList<Hearing>() << ""
            << "--port auto: no port to listen on: no serial device present and none mapped in "
               "section [Ports] of F20.INI";
    }
    void choosing() {
        QFETCH(QList<Hearing>, hearings);
        QFETCH(QString, port);
        QFETCH(QString, problem);
        const UnitPortChoice choice = ChooseUnitPort(hearings, 2);
        QCOMPARE(choice.port, port);
        QCOMPARE(choice.problem, problem);
    }

    // The line a technician reads and the object a script reads, port by port.
    void reported_data() {
        QTest::addColumn<Hearing>("hearing");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error"); // the JSON's "error"; empty: none
        QTest::newRow("unit") << Heard("COM3", 300, 20, 1)
                              << "COM3  /dev/pts/3  bytes 300  frames 20  bad 1  unit"
                              << "";
        QTest::newRow("too few frames") << Heard("COM3", 40, 2, 0)
                                        << "COM3  /dev/pts/3  bytes 40  frames 2  bad 0  (too "
                                           "few frames to tell the unit, 3 needed)"
                                        << "";
        QTest::newRow("noise") << Heard("COM2", 9000000, 1, 35000)
                               << "COM2  /dev/pts/2  bytes 9000000  frames 1  bad 35000  (noise: "
                                  "too few valid frames among the bad)"
                               << "";
        QTest::newRow("silent") << Heard("COM1", 0, 0, 0)
                                << "COM1  /dev/pts/1  bytes 0  frames 0  bad 0"
                                << "";
        QTest::newRow("busy") << NotOpened("COM4", "in use by minicom (process 42)")
                              << "COM4  /dev/pts/4  not opened: in use by minicom (process 42)"
                              << "in use by minicom (process 42)";
        Hearing refused = NotOpened("COM5", "Permission denied");
        refused.remedy = "The user is not in group dialout, which owns the device: sudo usermod "
                         "-aG dialout $USER, then log in again.";
        QTest::newRow("no permission")
            << refused
            << "COM5  /dev/pts/5  not opened: Permission denied; The user is not in group dialout, "
               "which owns the device: sudo usermod -aG dialout $USER, then log in again."
            << "Permission denied";
        Hearing lost = Heard("COM2", 12, 0, 0);
        lost.lost = true;
        lost.problem = "the line was lost while listening";
        QTest::newRow("lost") << lost
                              << "COM2  /dev/pts/2  bytes 12  frames 0  bad 0  (the line was lost "
                                 "while listening)"
                              << "the line was lost while listening";
        Hearing odd = Heard("COM6", 0, 0, 0);
        odd.device = "/tmp/line\x01";
        QTest::newRow("control character in the device") << odd
                                                         << "COM6  /tmp/line\\x01  bytes 0  frames "
                                                            "0  bad 0"
                                                         << "";
    }
    void reported() {
        QFETCH(Hearing, hearing);
        QFETCH(QString, line);
        QFETCH(QString, error);
        QCOMPARE(HearingLine(hearing), line);
        QJsonParseError parse;
        const QJsonObject o = QJsonDocument::fromJson(HearingJson(hearing), &parse).object();
        QCOMPARE(parse.error, QJsonParseError::NoError);
        QStringList keys{"bad", "bytes", "device", "event", "frames", "port"};
        if (!error.isEmpty())
            keys << "error";
        if (!hearing.remedy.isEmpty())
            keys << "remedy";
        keys.sort();
        QCOMPARE(o.keys(), keys);
        QCOMPARE(o["event"].toString(), QString("listen"));
        QCOMPARE(o["port"].toString(), hearing.port);
        QCOMPARE(o["device"].toString(), hearing.device);
        QCOMPARE(o["bytes"].toInteger(), hearing.bytes);
        QCOMPARE(o["frames"].toInt(), hearing.frames);
        QCOMPARE(o["bad"].toInt(), hearing.bad);
        QCOMPARE(o["error"].toString(), error);
        QCOMPARE(o["remedy"].toString(), hearing.remedy);
    }
};

QTEST_GUILESS_MAIN(TestPortListener)
#include "tst_portlistener.moc"
