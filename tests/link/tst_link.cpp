#include "CpuTime.h"
#include "Globals.h"
#include "Link.h"
#include "PortNames.h"
#include "Pty.h"
#include "TComm.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A port whose driver queue the test fills; shows what was written.
class FakePort : public SerialIo {
public:
    QByteArray queued;
    QByteArray written;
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
};

} // namespace

class TestLink : public QObject {
    Q_OBJECT
private slots:
    void init() {
        PortOpen = false;
        Comm1 = nullptr;
    }

    void routing_data() {
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("updateMode");
        QTest::addColumn<int>("taken");
        QTest::newRow("monitor takes 1000 of 2500") << 2500 << false << 1000;
        QTest::newRow("monitor takes a short queue whole") << 17 << false << 17;
        QTest::newRow("update takes 10000 of 12000") << 12000 << true << 10000;
        QTest::newRow("update takes 2500 whole") << 2500 << true << 2500;
        QTest::newRow("empty read passes nothing") << 0 << false << 0;
    }
    void routing() {
        QFETCH(int, queued);
        QFETCH(bool, updateMode);
        QFETCH(int, taken);
        FakePort port;
        for (int i = 0; i < queued; ++i)
            port.queued.append(char(i));
        QByteArray toDecoder, toBoot;
        const int n = RouteReceived(
            port, queued, updateMode, [&](std::uint8_t b) { toDecoder.append(char(b)); },
            [&](std::uint8_t b) { toBoot.append(char(b)); });
        QCOMPARE(n, taken);
        const QByteArray& routed = updateMode ? toBoot : toDecoder;
        QCOMPARE(routed.size(), taken);
        QCOMPARE((updateMode ? toDecoder : toBoot).size(), 0);
        // In order, from the head of the queue; the rest stays queued.
        for (int i = 0; i < taken; ++i)
            QCOMPARE(routed[i], char(i));
        QCOMPARE(port.queued.size(), queued - taken);
    }

    void remainderTakenByLaterEvents() {
        FakePort port;
        port.queued = QByteArray(2500, 'x');
        int routed = 0;
        const ByteSink count = [&](std::uint8_t) { ++routed; };
        // Each event reports the whole queue and takes at most 1000.
        QCOMPARE(RouteReceived(port, int(port.queued.size()), false, count, nullptr), 1000);
        QCOMPARE(RouteReceived(port, int(port.queued.size()), false, count, nullptr), 1000);
        QCOMPARE(RouteReceived(port, int(port.queued.size()), false, count, nullptr), 500);
        QCOMPARE(routed, 2500);
    }

    void sendGatedByPortOpen() {
        FakePort port;
        Comm1 = &port;
        const std::uint8_t bytes[] = {1, 2, 3};
        SendBytes(bytes, 3);
        QCOMPARE(port.written.size(), 0);
        PortOpen = true;
        SendBytes(bytes, 3);
        QCOMPARE(port.written, QByteArray("\x01\x02\x03", 3));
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
            QFile f(mapped);
            QVERIFY(f.open(QIODevice::WriteOnly));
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

    void heldByAnotherProcess() {
        Pty pty;
        QVERIFY(pty.IsValid());
        QProcess holder;
        // The shell becomes sleep, keeping the locked descriptor in one process.
        holder.start("sh", {"-c", "exec 9<>\"$0\"; flock -x 9; exec sleep 30", pty.Path()});
        QVERIFY(holder.waitForStarted());
        QThread::msleep(300);
        TComm comm;
        comm.SetPortMap({{"COM1", pty.Path()}});
        QVERIFY_THROWS_EXCEPTION(ECommError, comm.Open());
        holder.kill();
        holder.waitForFinished();
        comm.Open(); // free again
        QVERIFY(comm.Enabled());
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

QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
