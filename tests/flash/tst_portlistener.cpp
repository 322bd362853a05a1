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
        const QByteArray frame = StatusFrame("F20 status");
        const linenoise::Noise noise = linenoise::NoisyLine(5);
        QTest::newRow("silent line") << QByteArray() << 1 << 0 << 0;
        QTest::newRow("the unit's frames") << frame + frame + frame << 3 << 3 << 0;
        QTest::newRow("noise with damaged frames") << noise.bytes << 4 << 0 << 5;
        QTest::newRow("garbage without a flag") << Garbage(700, 9) << 1 << 0 << 0;
        QTest::newRow("frames among noise")
            << Garbage(50, 3) + frame + DamagedFrame("F20 x") + Garbage(20, 4) + frame << 2 << 2
            << 1;
        // Listening began halfway through a frame: its tail is no damaged frame.
        QTest::newRow("tail of a frame first") << frame.mid(5) + frame << 1 << 1 << 0;
        QTest::newRow("last frame cut off by the end") << frame + frame.left(6) << 1 << 1 << 0;
        // More than the driver's input buffer holds at a time.
        QByteArray many;
        for (int i = 0; i < 30; ++i)
            many += StatusFrame("F20 " + QByteArray(300, char('a' + i % 26)));
        QTest::newRow("more than the driver holds at once") << many << 1 << 30 << 0;
    }
    void counts() {
        QFETCH(QByteArray, sent);
        QFETCH(int, chunks);
        QFETCH(int, frames);
        QFETCH(int, bad);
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
        QCOMPARE(h.UnitHeard(), frames > 0);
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
        QVERIFY(pty.Write(StatusFrame("F20 status")) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(listener.Hearings().first().frames, 1, Patience);
        pty.Close();
        QTRY_VERIFY_WITH_TIMEOUT(listener.Hearings().first().lost, Patience);
        QCOMPARE(finished.size(), 0);
        QVERIFY(finished.wait(Patience));
        const Hearing& h = listener.Hearings().first();
        QVERIFY(h.opened && h.lost);
        QCOMPARE(h.frames, 1);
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
        QTest::newRow("silent") << Heard("COM1", 0, 0, 0)
                                << "COM1  /dev/pts/1  bytes 0  frames 0  bad 0"
                                << "";
        QTest::newRow("busy") << NotOpened("COM4", "in use by minicom (process 42)")
                              << "COM4  /dev/pts/4  not opened: in use by minicom (process 42)"
                              << "in use by minicom (process 42)";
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
        keys.sort();
        QCOMPARE(o.keys(), keys);
        QCOMPARE(o["event"].toString(), QString("listen"));
        QCOMPARE(o["port"].toString(), hearing.port);
        QCOMPARE(o["device"].toString(), hearing.device);
        QCOMPARE(o["bytes"].toInteger(), hearing.bytes);
        QCOMPARE(o["frames"].toInt(), hearing.frames);
        QCOMPARE(o["bad"].toInt(), hearing.bad);
        QCOMPARE(o["error"].toString(), error);
    }
};

QTEST_GUILESS_MAIN(TestPortListener)
#include "tst_portlistener.moc"
