#include "Globals.h"
#include "Packer.h"
#include "SerialIo.h"
#include "UnitSim.h"
#include "unit11.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using f20sim::Ms;

const QStringList ClosingLines = {
    "New Firmware is loaded.", "Finished...", "Disconnect RS232 link from device",
    "and restart device to verify operation.", "Repeat programming if required."};

// The serial line with the simulated unit at its far end, on the real clock.
// Bytes from the unit reach the dialog's receiver only while an update is
// open, as the main window routes them.
class SimLine : public QObject, public SerialIo {
public:
    explicit SimLine(TForm11& dialog, f20sim::SimOptions options = {})
        : sim(std::move(options)), dialog(dialog) {
        clock.start();
        pump.setInterval(1);
        connect(&pump, &QTimer::timeout, this, [this] { Deliver(sim.Poll(Now())); });
        pump.start();
    }
    int Read(std::uint8_t*, int) override { return 0; }
    int Write(const std::uint8_t* buffer, int count) override {
        sent.append(reinterpret_cast<const char*>(buffer), count);
        Deliver(sim.Receive(std::span(buffer, static_cast<std::size_t>(count)), Now()));
        return count;
    }
    void PowerOn() { sim.PowerOn(Now()); }
    // A byte from nowhere, delivered with the next pass of the event loop.
    void Inject(QByteArray bytes) {
        QTimer::singleShot(0, this, [this, bytes] {
            for (char b : bytes)
                Route(static_cast<std::uint8_t>(b));
        });
    }

    f20sim::UnitSim sim;
    QByteArray sent;

private:
    Ms Now() const { return Ms(clock.elapsed()); }
    void Deliver(const f20sim::Bytes& bytes) {
        if (bytes.empty())
            return;
        // Received bytes come in with the event loop, never inside a write.
        QTimer::singleShot(0, this, [this, bytes] {
            for (std::uint8_t b : bytes)
                Route(b);
        });
    }
    void Route(std::uint8_t b) {
        if (UpdateMode)
            dialog.ReceiveByte(b);
    }
    TForm11& dialog;
    QElapsedTimer clock;
    QTimer pump;
};

QByteArray Header(const QByteArray& name, const QByteArray& version) {
    QByteArray h(256, '\0');
    for (int i = 0; i < 16; ++i)
        h[i] = char(0xA0 + i);
    h[16] = char(name.size());
    h.replace(17, name.size(), name);
    h[22] = char(version.size());
    h.replace(23, version.size(), version);
    return h;
}

// An image of `length` bytes with a header, each 1024-byte block filled with
// a pattern except those listed as blank (all 0xFF).
QByteArray Image(int length, const QList<int>& blankBlocks = {}) {
    QByteArray image(length, '\0');
    for (int i = 0; i < length; ++i)
        image[i] = char((i * 7 + i / 1024) & 0xFF);
    for (int b : blankBlocks)
        image.replace(b * 1024, qMin(1024, length - b * 1024), QByteArray(1024, '\xFF'));
    if (length >= 256 && !blankBlocks.contains(0))
        image.replace(0, 256, Header("DEMO2", "2.0.01"));
    return image;
}

QByteArray Flash(const f20sim::UnitSim& sim) {
    return QByteArray(reinterpret_cast<const char*>(sim.Flash().data()),
                      static_cast<qsizetype>(sim.Flash().size()));
}

} // namespace

class TestUpdateDialog : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QByteArray oldFlash;

    // A program file carrying `image`, as the packer leaves it.
    QString Program(const QByteArray& image, const QString& name = "packed") {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(3000, 'p'));
        f.write(BuildPayloadRecord(image));
        return path;
    }

    f20sim::SimOptions Options(f20sim::SimFaults faults = {}) {
        f20sim::SimOptions o;
        o.statusInterval = Ms(0);
        o.faults = std::move(faults);
        return o;
    }

    // The dialog's port is the simulated line; the unit's flash holds `flash`.
    void Prepare(SimLine& line, const QByteArray& flash) {
        Comm1 = &line;
        PortOpen = true;
        line.sim.LoadFlash(std::span(reinterpret_cast<const std::uint8_t*>(flash.constData()),
                                     static_cast<std::size_t>(flash.size())));
    }
    void Prepare(SimLine& line) { Prepare(line, oldFlash); }

    // Opens the dialog from the menu and runs `script` while it is shown; the
    // dialog is closed afterwards if the script left it open.
    static void WhileOpen(TForm11& d, const std::function<void()>& script) {
        QTimer::singleShot(0, &d, [&] {
            script();
            if (d.isVisible()) {
                QTRY_VERIFY_WITH_TIMEOUT(!d.Busy(), 10000);
                d.reject();
            }
        });
        d.Open();
        QVERIFY(!UpdateMode);
    }

    static void SwitchOnAndWaitReady(TForm11& d, SimLine& line) {
        QCOMPARE(d.Lines(), QStringList({"Switch on F20/F22"}));
        QVERIFY(UpdateMode);
        line.PowerOn();
        QTRY_COMPARE_WITH_TIMEOUT(d.Lines(), QStringList({"Ready to program"}), 5000);
    }

    static void ClickUpdateNow(TForm11& d) { d.findChild<QPushButton*>("Button1")->click(); }

private slots:
    void initTestCase() { oldFlash = Header("OLDAP", "0.9.00") + QByteArray(5000, '\x11'); }
    void init() {
        BootState = 0;
        UpdateMode = false;
        TimeoutTicks = 0;
        ReplyExpected = 0;
    }
    void cleanup() {
        Comm1 = nullptr;
        PortOpen = false;
    }

    void receiver_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("entrySent");
        QTest::newRow("announcement") << QByteArray("OK\r") << 3 << true;
        QTest::newRow("announcement and ack") << QByteArray("OK\r#") << 4 << true;
        QTest::newRow("noise before") << QByteArray("\x00zzOK\r#", 7) << 4 << true;
        QTest::newRow("OOK does not start") << QByteArray("OOK\r") << 0 << false;
        QTest::newRow("other byte after CR falls back") << QByteArray("OK\rX") << 0 << true;
        QTest::newRow("OK then not CR") << QByteArray("OKX") << 0 << false;
        QTest::newRow("bytes in state 4 dropped") << QByteArray("OK\r#OK\r") << 4 << true;
    }
    void receiver() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, state);
        QFETCH(bool, entrySent);
        TForm11 d(Program(Image(1024)));
        SimLine line(d, Options());
        Prepare(line);
        for (char b : bytes)
            d.ReceiveByte(static_cast<std::uint8_t>(b));
        QCOMPARE(int(BootState), state);
        QCOMPARE(line.sent, entrySent ? QByteArray("\x1B\x1BPROG") : QByteArray());
    }

    void receiverReplyCollector() {
        TForm11 d(Program(Image(1024)));
        BootState = 6;
        ReplyIndex = 0;
        ReplyExpected = 2;
        for (char b : QByteArray("abc"))
            d.ReceiveByte(static_cast<std::uint8_t>(b));
        QCOMPARE(ReplyExpected, std::uint16_t(0));
        QCOMPARE(ReplyIndex, std::uint16_t(2));
        QCOMPARE(ReplyBuffer[1], std::uint8_t('b'));
        BootState = 5;
        ReplyExpected = 1;
        d.ReceiveByte('z');
        QCOMPARE(ReplyExpected, std::uint16_t(1));
    }

    void embeddedVersion_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("label");
        QTest::newRow("carried") << BuildPayloadRecord(Image(2048)) << "2.0.01";
        QTest::newRow("none") << QByteArray("no record here") << "None";
    }
    void embeddedVersion() {
        QFETCH(QByteArray, file);
        QFETCH(QString, label);
        QFile f(dir.filePath("version"));
        f.open(QIODevice::WriteOnly);
        f.write(file);
        f.close();
        TForm11 d(f.fileName());
        QCOMPARE(d.windowTitle(), QString("F20 Firmware update"));
        QCOMPARE(d.geometry(), QRect(339, 246, 335, 368));
        QCOMPARE(d.EmbeddedVersion(), label);
        QVERIFY(!d.UpdateNowEnabled());
        QVERIFY(!d.TimersRunning());
    }

    // The whole job: header read, then every block that is not blank written
    // in order, and the flash ends up equal to the image.
    void fullUpdate_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("blank");
        QTest::addColumn<int>("packets");
        QTest::newRow("gaps skipped") << 5000 << QList<int>{2} << 4;
        QTest::newRow("L = 2048 visits a blank third block") << 2048 << QList<int>{} << 2;
        QTest::newRow("L = 0") << 0 << QList<int>{} << 0;
        QTest::newRow("L = 524288, blocks 0 to 511") << 524288 << QList<int>{100} << 511;
    }
    void fullUpdate() {
        QFETCH(int, length);
        QFETCH(QList<int>, blank);
        QFETCH(int, packets);
        const QByteArray image = Image(length, blank);
        TForm11 d(Program(image));
        SimLine line(d, Options());
        Prepare(line);
        WhileOpen(d, [&] {
            SwitchOnAndWaitReady(d, line);
            QCOMPARE(d.UnitApplication(), QString("Application in unit: OLDAP"));
            QCOMPARE(d.UnitVersion(), QString("Version: 0.9.00"));
            QVERIFY(d.UpdateNowEnabled());
            QCOMPARE(int(BootState), 6);
            ClickUpdateNow(d);
            QCOMPARE(d.Lines(), QStringList{"Sending new F20 firmware..."} + ClosingLines);
            QCOMPARE(d.GaugeMax(), length);
            QCOMPARE(d.GaugeProgress(), length);
            QCOMPARE(int(BootState), 0);
            QVERIFY(!d.TimersRunning());
            QVERIFY(!d.UpdateNowEnabled());
        });
        QCOMPARE(int(line.sim.Counters().blocksWritten), packets);
        QCOMPARE(int(line.sim.Counters().blocksRefused), 0);
        std::uint32_t expect = ApplicationBase;
        for (const auto& block : line.sim.Blocks()) {
            while (blank.contains(int((expect - ApplicationBase) / 1024)))
                expect += 1024;
            QCOMPARE(block.address, expect);
            expect += 1024;
        }
        // Written blocks hold the image; the rest of the flash is untouched.
        QByteArray want = oldFlash + QByteArray(524288 - oldFlash.size(), '\xFF');
        for (int b = 0; b * 1024 < length; ++b)
            if (!blank.contains(b))
                want.replace(b * 1024, 1024, image.mid(b * 1024, 1024).leftJustified(1024, '\xFF'));
        QVERIFY(Flash(line.sim) == want);
    }

    void failedBlockStopsTheRun_data() {
        QTest::addColumn<bool>("refuse");
        QTest::newRow("refused") << true;
        QTest::newRow("no acknowledgement") << false;
    }
    void failedBlockStopsTheRun() {
        QFETCH(bool, refuse);
        f20sim::SimFaults faults;
        (refuse ? faults.refuseBlocks : faults.dropAcks).insert(3);
        TForm11 d(Program(Image(6000)));
        SimLine line(d, Options(faults));
        Prepare(line);
        WhileOpen(d, [&] {
            SwitchOnAndWaitReady(d, line);
            QElapsedTimer run;
            run.start();
            ClickUpdateNow(d);
            QCOMPARE(d.Lines(), QStringList({"Sending new F20 firmware...",
                                             "Program write failed - please repeat"}));
            // A missing acknowledgement is waited for about two seconds.
            if (!refuse)
                QVERIFY(run.elapsed() >= 1800);
            QCOMPARE(int(BootState), 0);
            QVERIFY(!d.TimersRunning());
            QVERIFY(!d.UpdateNowEnabled());
            QCOMPARE(d.GaugeProgress(), 1024); // after block 1, the last one acknowledged
            QTest::qWait(300);
        });
        // Nothing more went out after the failed block.
        QCOMPARE(int(line.sim.Counters().blocksReceived), 3);
        QCOMPARE(line.sent.size(), 6 + 5 + 3 * 1031);
    }

    void byteDuringBuildIsNotTheAcknowledgement() {
        f20sim::SimFaults faults;
        faults.dropAcks.insert(1);
        TForm11 d(Program(Image(1024)));
        SimLine line(d, Options(faults));
        Prepare(line);
        WhileOpen(d, [&] {
            SwitchOnAndWaitReady(d, line);
            line.Inject("\r"); // arrives while the first block is being built
            ClickUpdateNow(d);
            QCOMPARE(d.Lines(), QStringList({"Sending new F20 firmware...",
                                             "Program write failed - please repeat"}));
        });
    }

    void headerReads_data() {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("version");
        QTest::newRow("wrong name length") << Header("ABCD", "1.2.3x") + "\x05"
                                           << "Unknown application in unit"
                                           << "Version: 1.2.3x";
        QTest::newRow("wrong version length")
            << Header("XY123", "1.2.3") << "Application in unit: XY123"
            << "Unknown version";
        QTest::newRow("blank unit") << QByteArray() << "Unknown application in unit"
                                    << "Unknown version";
        QTest::newRow("8-bit characters shown unchanged")
            << Header("\xC4\xD6\xDC\xE9\xFF", "v\xB0"
                                              "1.00")
            << QString::fromLatin1("Application in unit: \xC4\xD6\xDC\xE9\xFF")
            << QString::fromLatin1("Version: v\xB0"
                                   "1.00");
    }
    void headerReads() {
        QFETCH(QByteArray, flash);
        QFETCH(QString, application);
        QFETCH(QString, version);
        TForm11 d(Program(Image(1024)));
        SimLine line(d, Options());
        Prepare(line, flash);
        WhileOpen(d, [&] {
            SwitchOnAndWaitReady(d, line);
            QCOMPARE(d.UnitApplication(), application);
            QCOMPARE(d.UnitVersion(), version);
        });
    }

    void shortHeaderReplyTimesOut() {
        f20sim::SimFaults faults;
        faults.shortRead = 100;
        TForm11 d(Program(Image(1024)));
        {
            // A unit read earlier leaves its labels behind.
            SimLine good(d, Options());
            Prepare(good);
            WhileOpen(d, [&] { SwitchOnAndWaitReady(d, good); });
            QCOMPARE(d.UnitApplication(), QString("Application in unit: OLDAP"));
        }
        SimLine line(d, Options(faults));
        Prepare(line);
        WhileOpen(d, [&] {
            line.PowerOn();
            QTRY_COMPARE_WITH_TIMEOUT(
                d.Lines(), QStringList({"Cannot read from device. Please try again."}), 10000);
            QTest::qWait(700); // a later slow tick changes nothing
            QCOMPARE(d.Lines(), QStringList({"Cannot read from device. Please try again."}));
            QCOMPARE(d.UnitApplication(), QString());
            QCOMPARE(d.UnitVersion(), QString());
            QVERIFY(!d.UpdateNowEnabled());
        });
    }

    void reopenThenClickIsRefused() {
        TForm11 d(Program(Image(1024)));
        SimLine line(d, Options());
        Prepare(line);
        WhileOpen(d, [&] { SwitchOnAndWaitReady(d, line); });
        QVERIFY(d.TimersRunning()); // closing stops neither timer
        WhileOpen(d, [&] {
            // The reopened dialog keeps the button and labels, but the exchange starts over.
            QCOMPARE(d.Lines(), QStringList({"Switch on F20/F22"}));
            QVERIFY(d.UpdateNowEnabled());
            QCOMPARE(int(BootState), 0);
            QVERIFY(d.TimersRunning());
            ClickUpdateNow(d);
            QCOMPARE(d.Lines(), QStringList({"Bootloader not active"}));
            QVERIFY(!d.UpdateNowEnabled());
            QVERIFY(d.TimersRunning());
            QCOMPARE(int(BootState), 0);
        });
        QCOMPARE(int(line.sim.Counters().blocksReceived), 0);
    }

    // Closing does not stop the timers: a unit caught just before the slow tick
    // is still read, into the hidden dialog, and gets no reply since received
    // bytes go to the status-frame decoder again.
    void hiddenDialogReadsAndTimesOut() {
        TForm11 d(Program(Image(1024)));
        SimLine line(d, Options());
        Prepare(line);
        QTimer closer;
        connect(&closer, &QTimer::timeout, &d, [&] {
            if (BootState == 5 && d.isVisible())
                d.reject();
        });
        closer.start(1);
        WhileOpen(d, [&] {
            line.PowerOn();
            QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 3000);
        });
        QVERIFY(d.TimersRunning());
        QTRY_COMPARE_WITH_TIMEOUT(
            d.Lines(), QStringList({"Cannot read from device. Please try again."}), 8000);
        QCOMPARE(int(BootState), 6);
        QVERIFY(!d.UpdateNowEnabled());
        QCOMPARE(d.UnitApplication(), QString());
        QCOMPARE(int(line.sim.Counters().reads), 1);
    }

    void closeRequestWaitsForTheRun_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("close box") << false;
        QTest::newRow("escape key") << true;
    }
    void closeRequestWaitsForTheRun() {
        QFETCH(bool, escape);
        f20sim::SimOptions options = Options();
        options.writeTime = Ms(40);
        TForm11 d(Program(Image(8 * 1024)));
        SimLine line(d, options);
        Prepare(line);
        bool visibleAfterRequest = false;
        WhileOpen(d, [&] {
            SwitchOnAndWaitReady(d, line);
            QTimer::singleShot(100, &d, [&] {
                if (escape)
                    QTest::keyClick(&d, Qt::Key_Escape);
                else
                    d.close();
                visibleAfterRequest = d.isVisible() && UpdateMode;
            });
            ClickUpdateNow(d);
            // The run went on to its end and the dialog closes after it.
            QCOMPARE(d.Lines().mid(1), ClosingLines);
            QVERIFY(!d.isVisible());
        });
        QVERIFY(visibleAfterRequest);
        QCOMPARE(int(line.sim.Counters().blocksWritten), 8);
    }

    void closeRequestWaitsForTheHeaderRead() {
        f20sim::SimFaults faults;
        faults.shortRead = 10;
        TForm11 d(Program(Image(1024)));
        SimLine line(d, Options(faults));
        Prepare(line);
        // The read runs inside the slow timer's handler: ask to close from within it.
        QTimer asker;
        int requests = 0;
        bool stayed = true;
        connect(&asker, &QTimer::timeout, &d, [&] {
            if (!d.Busy())
                return;
            if (requests++ < 5)
                d.close();
            stayed = stayed && d.isVisible() && UpdateMode;
        });
        asker.start(50);
        WhileOpen(d, [&] {
            line.PowerOn();
            QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 10000);
            QCOMPARE(d.Lines(), QStringList({"Cannot read from device. Please try again."}));
        });
        QVERIFY(requests > 0);
        QVERIFY(stayed);
    }

    void missingRecordIsReported() {
        QFile f(dir.filePath("bare"));
        f.open(QIODevice::WriteOnly);
        f.write("a program without firmware");
        f.close();
        TForm11 d(f.fileName());
        SimLine line(d, Options());
        Prepare(line);
        WhileOpen(d, [&] {
            SwitchOnAndWaitReady(d, line);
            ClickUpdateNow(d);
            QCOMPARE(d.Lines(), QStringList({"Cannot locate code data"}));
            QCOMPARE(int(BootState), 0);
            QVERIFY(!d.TimersRunning());
        });
    }
};

QTEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
