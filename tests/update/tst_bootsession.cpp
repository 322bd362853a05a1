// The bootloader exchange without a window, against the simulated unit on a fake clock.
#include "SessionRig.h"

#include <QTest>

#include <memory>

using namespace sessionrig;

namespace {

constexpr int HeaderExchangeBytes = 6 + 5; // entry sequence and read command

const QString ReadFailed = "Cannot read from device. Please try again.";
const QString WriteFailed = "Program write failed - please repeat";

QByteArray OldFlash() {
    return Header("OLDAP", "0.9.00") + QByteArray(5000, '\x11');
}

// A unit on a line timed at 115200 baud that answers each block `writeMs`
// after it came in, its header read, `image` carried.
std::unique_ptr<Rig> ReadyOnTimedLine(int writeMs, const QByteArray& image) {
    f20sim::SimOptions options = Rig::Quiet();
    options.writeTime = Ms(writeMs);
    auto rig = std::make_unique<Rig>(options);
    rig->byteTime = std::chrono::nanoseconds(86'806); // 10 bits at 115200 baud
    rig->LoadUnit(OldFlash());
    rig->carried = image;
    rig->Open();
    rig->ReachReady();
    return rig;
}

} // namespace

Q_DECLARE_METATYPE(f20sim::SimFaults)
Q_DECLARE_METATYPE(RunEnd)
Q_DECLARE_METATYPE(RunStart)

class TestBootSession : public QObject {
    Q_OBJECT
private slots:
    void receiver_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<BootStep>("state");
        QTest::addColumn<bool>("entrySent");
        QTest::newRow("announcement") << QByteArray("OK\r") << BootStep::EntrySent << true;
        QTest::newRow("announcement and ack")
            << QByteArray("OK\r#") << BootStep::EntryAcked << true;
        QTest::newRow("noise before")
            << QByteArray("\x00zzOK\r#", 7) << BootStep::EntryAcked << true;
        QTest::newRow("OOK does not start")
            << QByteArray("OOK\r") << BootStep::WaitAnnouncement << false;
        QTest::newRow("other byte after CR falls back")
            << QByteArray("OK\rX") << BootStep::WaitAnnouncement << true;
        QTest::newRow("OK then not CR") << QByteArray("OKX") << BootStep::WaitAnnouncement << false;
        QTest::newRow("bytes in state 4 dropped")
            << QByteArray("OK\r#OK\r") << BootStep::EntryAcked << true;
    }
    void receiver() {
        QFETCH(QByteArray, bytes);
        QFETCH(BootStep, state);
        QFETCH(bool, entrySent);
        Rig rig;
        rig.Open();
        rig.Receive(bytes); // one event: nothing in it completes a reply
        QCOMPARE(rig.session.Step(), state);
        QCOMPARE(rig.sent, entrySent ? QByteArray("\x1B\x1BPROG") : QByteArray());
    }

    // The entry sequence goes out while the carriage return is handled, before
    // the next byte is looked at.
    void entrySequenceAnswersTheCarriageReturnAtOnce() {
        Rig rig;
        rig.Open();
        rig.Receive("O");
        rig.Receive("K");
        QVERIFY(rig.sent.isEmpty());
        rig.Receive("\r");
        QCOMPARE(rig.writes, QList<int>{6});
    }

    void settlesThenReadsAtTheSlowTick() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.Open();
        rig.PowerOn();
        rig.Run(3000, [&rig] { return rig.session.Step() == BootStep::EntryAcked; });
        QCOMPARE(rig.session.Step(), BootStep::EntryAcked);
        rig.Run(10);
        QCOMPARE(rig.session.Step(), BootStep::Settled);
        QCOMPARE(rig.writes, QList<int>{6}); // nothing before the slow tick
        rig.Run(500, [&rig] { return rig.session.Step() == BootStep::Ready; });
        QCOMPARE(rig.writes, (QList<int>{6, 5}));
        QVERIFY(!rig.updateEnabled); // not while the read is under way
        QVERIFY(rig.session.Busy());
        rig.Run(100);
        QCOMPARE(rig.lines, QStringList{"Ready to program"});
        QCOMPARE(rig.application, QString("Application in unit: OLDAP"));
        QCOMPARE(rig.version, QString("Version: 0.9.00"));
        QVERIFY(rig.updateEnabled);
        QVERIFY(!rig.session.Busy());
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
        Rig rig;
        rig.LoadUnit(flash);
        rig.Open();
        rig.ReachReady();
        QCOMPARE(rig.lines, QStringList{"Ready to program"});
        QCOMPARE(rig.application, application);
        QCOMPARE(rig.version, version);
    }

    // A read with no whole reply by its time-out: one with fewer than 256
    // bytes, or one the driver holds until the time-out's tick (the time-out
    // wins). It times out after 500 fast ticks, keeps its message and clears
    // what an earlier unit showed.
    void headerReadTimesOut_data() {
        QTest::addColumn<bool>("shortReply");
        QTest::addColumn<bool>("heldByTheDriver");
        QTest::newRow("100 bytes of 256") << true << false;
        QTest::newRow("whole reply held until the time-out tick") << false << true;
    }
    void headerReadTimesOut() {
        QFETCH(bool, shortReply);
        QFETCH(bool, heldByTheDriver);
        f20sim::SimOptions options = Rig::Quiet();
        if (shortReply)
            options.faults.shortRead = 100;
        Rig rig(options);
        rig.application = "Application in unit: OLDAP";
        rig.version = "Version: 0.9.00";
        rig.updateEnabled = true;
        rig.LoadUnit(OldFlash());
        rig.Open();
        rig.PowerOn();
        rig.Run(3000, [&rig] { return rig.session.Step() == BootStep::Ready; });
        const Ms readSent = rig.now;
        rig.driverHolds = heldByTheDriver;
        rig.ReachReady();
        QCOMPARE((rig.now - readSent).count(), 5000);
        QCOMPARE(rig.lines, QStringList{ReadFailed});
        rig.Run(1000); // later slow ticks change nothing
        QCOMPARE(rig.lines, QStringList{ReadFailed});
        QCOMPARE(rig.application, QString());
        QCOMPARE(rig.version, QString());
        QVERIFY(!rig.updateEnabled);
        QCOMPARE(rig.session.Step(), BootStep::Ready);
        QVERIFY(rig.timers);
    }

    // Closing the dialog stops neither timer: a unit caught just before the
    // slow tick is still read, gets no reply routed back and times out.
    void hiddenDialogReadTimesOut() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.Open();
        rig.PowerOn();
        rig.Run(3000, [&rig] { return rig.session.Step() == BootStep::Settled; });
        rig.Close();
        rig.Run(6000);
        QCOMPARE(rig.lines, QStringList{ReadFailed});
        QCOMPARE(rig.session.Step(), BootStep::Ready);
        QVERIFY(!rig.updateEnabled);
        QCOMPARE(int(rig.sim.Counters().reads), 1);
    }

    void wholeRuns_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("blank");
        QTest::addColumn<int>("packets");
        QTest::newRow("sparse: blank blocks skipped") << 9000 << QList<int>{2, 5} << 7;
        QTest::newRow("L = 2048 visits a blank third block") << 2048 << QList<int>{} << 2;
        QTest::newRow("L = 0") << 0 << QList<int>{} << 0;
        QTest::newRow("single byte in a blank block is sent") << 1025 << QList<int>{} << 2;
        QTest::newRow("first block blank") << 3072 << QList<int>{0} << 2;
        QTest::newRow("L = 524288, blocks 0 to 511") << 524288 << QList<int>{100} << 511;
    }
    void wholeRuns() {
        QFETCH(int, length);
        QFETCH(QList<int>, blank);
        QFETCH(int, packets);
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(length, blank);
        rig.Open();
        rig.ReachReady();
        QVERIFY(rig.updateEnabled);
        rig.Program();

        QCOMPARE(rig.lines, QStringList{"Sending new F20 firmware..."} + ClosingLines);
        QCOMPARE(rig.runResults, QStringList{"New Firmware is loaded."});
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Loaded});
        QCOMPARE(rig.blocksReported, packets);
        QCOMPARE(rig.gaugeMax, length);
        QCOMPARE(rig.gaugeProgress, length);
        QVERIFY(std::is_sorted(rig.progressSteps.begin(), rig.progressSteps.end()));
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
        QVERIFY(!rig.timers);
        QVERIFY(!rig.updateEnabled);

        QCOMPARE(rig.sent.size(), HeaderExchangeBytes + packets * int(WriteBlockSize));
        QCOMPARE(int(rig.sim.Counters().blocksWritten), packets);
        QCOMPARE(int(rig.sim.Counters().blocksRefused), 0);
        // Every block with data is in the unit byte for byte, at its own address.
        const QByteArray image = *rig.carried;
        const QByteArray flash = rig.Flash(length);
        for (int block = 0; block * 1024 < length; ++block)
            if (!testimage::IsBlank(image, block))
                QVERIFY2(flash.mid(block * 1024, 1024) == image.mid(block * 1024, 1024),
                         qPrintable(QString("block %1").arg(block)));
        std::uint32_t previous = 0;
        for (const f20sim::BlockRecord& record : rig.sim.Blocks()) {
            const int block = int(record.address - ApplicationBase) / 1024;
            QVERIFY(!testimage::IsBlank(image, block));
            QVERIFY(record.address > previous);
            previous = record.address;
        }
    }

    // With the read-back on, a run is loaded only once the unit reads back as
    // the image; a unit that stored a block wrongly, or kept older data in a
    // blank block, fails; one that reads only its header is said to be
    // unverified, then closes as before. The gauge shows the read-back.
    void readBackEndsTheRun_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<f20sim::SimFaults>("faults");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<RunEnd>("end");
        QTest::addColumn<int>("kind"); // ReadBackResult::Kind
        using Kind = ReadBackResult::Kind;
        const QString sending = "Sending new F20 firmware...";
        const QString failed = "Program write failed - please repeat";
        f20sim::SimFaults none;
        f20sim::SimFaults corrupt;
        corrupt.corruptBlocks = {2};
        f20sim::SimFaults headerOnly;
        headerOnly.headerOnlyReads = true;
        QTest::newRow("the unit holds the image")
            << Image(3000) << none << QStringList{sending} + ClosingLines << RunEnd::Loaded
            << int(Kind::Match);
        QTest::newRow("a block acknowledged but stored wrongly")
            << Image(3000) << corrupt
            << QStringList{sending, failed,
                           "Read back: the unit holds something else than the image at "
                           "0x0002052C."}
            << RunEnd::VerifyFailed << int(Kind::Differs);
        QTest::newRow("a blank block still holding older data")
            << Image(3000, {1}) << none
            << QStringList{sending, failed,
                           "Read back: blank block at 0x00020400 still holds older data."}
            << RunEnd::VerifyFailed << int(Kind::StaleBlank);
        QTest::newRow("a unit that reads only its header")
            << Image(3000) << headerOnly
            << QStringList{sending, "This unit answers reads only at its header: not verified. "
                                    "Restart device to verify operation."} +
                   ClosingLines
            << RunEnd::Loaded << int(Kind::HeaderOnly);
    }
    void readBackEndsTheRun() {
        QFETCH(QByteArray, image);
        QFETCH(f20sim::SimFaults, faults);
        QFETCH(QStringList, lines);
        QFETCH(RunEnd, end);
        QFETCH(int, kind);
        f20sim::SimOptions options = Rig::Quiet();
        options.faults = faults;
        Rig rig(options);
        rig.session.SetVerify(true);
        rig.LoadUnit(OldFlash());
        rig.carried = image;
        rig.Open();
        rig.ReachReady();
        rig.Program();
        QCOMPARE(rig.lines, lines);
        QCOMPARE(rig.runEnds, QList<RunEnd>{end});
        QCOMPARE(rig.readBacks.size(), 1);
        QCOMPARE(int(rig.readBacks[0].kind), kind);
        QCOMPARE(rig.gaugeMax, 3 * 1024); // the read-back's range, whole blocks
        QVERIFY(!rig.session.Busy());
        QVERIFY(!rig.timers);
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
    }

    // A comparison reads the unit back against the image and writes nothing: a
    // unit holding it, and one holding only its first blocks (a run that
    // failed at block 3, whose header is already the new one).
    void compareWritesNothing_data() {
        QTest::addColumn<int>("heldBytes"); // of the image, in the unit
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint32>("address");
        QTest::newRow("the unit holds the image") << 5000 << int(ReadBackResult::Kind::Match) << 0u;
        QTest::newRow("half written") << 2048 << int(ReadBackResult::Kind::Differs) << 0x20800u;
    }
    void compareWritesNothing() {
        QFETCH(int, heldBytes);
        QFETCH(int, kind);
        QFETCH(quint32, address);
        const QByteArray image = Image(5000);
        Rig rig;
        // The rest as the older application left it; erased past it.
        const QByteArray flash =
            image.left(heldBytes) + (heldBytes < image.size() ? OldFlash().mid(heldBytes) : "");
        rig.LoadUnit(flash);
        rig.carried = image;
        rig.Open();
        rig.ReachReady();
        QCOMPARE(rig.session.CompareDevice(), RunStart::Started);
        rig.Run(3'000'000, [&rig] { return !rig.session.Busy(); });
        QCOMPARE(int(rig.sim.Counters().blocksReceived), 0);
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Compared});
        QCOMPARE(rig.blocksReported, 0);
        QCOMPARE(int(rig.readBacks[0].kind), kind);
        QCOMPARE(rig.readBacks[0].address, address);
        QCOMPARE(rig.lines.first(), ComparingText);
        QCOMPARE(rig.runResults.first(),
                 kind == int(ReadBackResult::Kind::Match) ? ComparedSameText : ComparedOtherText);
        QCOMPARE(rig.Flash(int(flash.size())), flash); // the unit as it was
    }

    // A read of the whole area writes nothing and needs no image; what it
    // read is the unit's flash. A stop ends it at once, read only in part.
    void readDeviceWritesNothing_data() {
        QTest::addColumn<bool>("stop");
        QTest::newRow("read whole") << false;
        QTest::newRow("stopped") << true;
    }
    void readDeviceWritesNothing() {
        QFETCH(bool, stop);
        Rig rig;
        const QByteArray flash = OldFlash();
        rig.LoadUnit(flash);
        rig.carried.reset(); // no firmware carried: a read needs none
        rig.Open();
        rig.ReachReady();
        QCOMPARE(rig.session.ReadDevice(), RunStart::Started);
        QCOMPARE(rig.session.ReadDevice(), RunStart::Busy);
        if (stop) {
            rig.Run(2000);
            rig.session.Stop(ProgrammingStopped);
        }
        rig.Run(30'000'000, [&rig] { return !rig.session.Busy(); });
        QVERIFY(!rig.session.Busy());
        QCOMPARE(int(rig.sim.Counters().blocksReceived), 0);
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::ReadOut});
        QCOMPARE(rig.lines.first(), ReadingOutText);
        QCOMPARE(rig.gaugeMax, int(FirmwareImageSize));
        if (stop) {
            QCOMPARE(int(rig.readBacks[0].kind), int(ReadBackResult::Kind::Stopped));
            QCOMPARE(rig.runResults.first(), ReadOutStoppedText);
            return;
        }
        QCOMPARE(int(rig.readBacks[0].kind), int(ReadBackResult::Kind::Match));
        QCOMPARE(rig.runResults.first(), ReadOutText);
        const auto read = rig.session.ReadOut();
        QCOMPARE(read.size(), FirmwareImageSize);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.data()), flash.size()), flash);
        QVERIFY(std::all_of(read.begin() + flash.size(), read.end(),
                            [](std::uint8_t b) { return b == 0xFF; }));
    }

    // A stop request during the read-back ends it at once: written, not verified.
    void stopDuringTheReadBack() {
        Rig rig;
        rig.session.SetVerify(true);
        rig.LoadUnit(OldFlash());
        rig.carried = Image(5000);
        rig.Open();
        rig.ReachReady();
        rig.session.ProgramDevice();
        rig.Run(3'000'000, [&rig] { return rig.session.Verifying(); });
        QVERIFY(rig.session.Verifying());
        rig.session.Stop(ProgrammingStopped);
        QVERIFY(!rig.session.Busy());
        QCOMPARE(rig.lines.last(), ReadBackStoppedText);
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Loaded});
        QCOMPARE(int(rig.readBacks[0].kind), int(ReadBackResult::Kind::Stopped));
        const qsizetype sent = rig.sent.size();
        rig.Run(2000);
        QCOMPARE(rig.sent.size(), sent); // nothing more goes out
    }

    // A record packed without a check is still written, but the run says that
    // nothing vouched for what went into the unit.
    void uncheckedRecordIsWrittenAndSaysSo() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(3000);
        rig.uncheckedRecord = true;
        rig.Open();
        rig.ReachReady();
        rig.Program();
        QCOMPARE(rig.lines, QStringList({UncheckedFirmwareText, "Sending new F20 firmware..."}) +
                                ClosingLines);
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Loaded});
        QCOMPARE(rig.Flash(3000), *rig.carried);
    }

    // Two sessions in one process, each on its own line, one reading its
    // unit's header while the other writes: each unit gets its own image whole,
    // and neither exchange's state shows in the other.
    void sessionsSideBySide() {
        const QByteArray imageA = testimage::Image(7000, "UNITA", "1.0.00");
        const QByteArray imageB = testimage::Image(3000, "UNITB", "2.0.00", {1});
        Rig a;
        Rig b;
        a.LoadUnit(OldFlash());
        b.LoadUnit(OldFlash());
        a.carried = imageA;
        b.carried = imageB;
        a.Open();
        b.Open();
        a.ReachReady();
        a.session.ProgramDevice();
        b.PowerOn();
        // One millisecond each in turn, as one event loop serves both lines.
        for (int ms = 0; ms < 60000 && (a.session.Busy() || b.runEnds.isEmpty()); ++ms) {
            a.Run(1);
            b.Run(1);
            if (b.updateEnabled && b.runEnds.isEmpty() && !b.session.Busy())
                b.session.ProgramDevice();
        }
        QCOMPARE(a.runEnds, QList<RunEnd>{RunEnd::Loaded});
        QCOMPARE(b.runEnds, QList<RunEnd>{RunEnd::Loaded});
        QCOMPARE(b.application, QString("Application in unit: OLDAP"));
        QCOMPARE(a.Flash(imageA.size()), imageA);
        QCOMPARE(b.Flash(1024), imageB.left(1024));
        QCOMPARE(b.Flash(3000).mid(2048), imageB.mid(2048));
        QCOMPARE(a.session.Step(), BootStep::WaitAnnouncement);
        QCOMPARE(b.session.Step(), BootStep::WaitAnnouncement);
    }

    // A shorter image after a longer one: the tail of its last block past the
    // payload is 0xFF in the unit, nothing of the earlier image.
    void shorterImageAfterALongerOne() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(3 * 1024);
        rig.Open();
        rig.ReachReady();
        rig.Program();
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Loaded});
        rig.carried = Image(1024 + 100);
        rig.Open();
        rig.PowerOn();
        rig.Run(8000, [&rig] { return rig.updateEnabled; });
        rig.Program();
        QCOMPARE(rig.runEnds, QList<RunEnd>({RunEnd::Loaded, RunEnd::Loaded}));
        QCOMPARE(rig.Flash(1124), rig.carried->left(1124));
        QCOMPARE(rig.Flash(2048).mid(1124), QByteArray(2048 - 1124, '\xFF'));
    }

    // The run ends at the failed block and nothing at all is sent after it.
    void failedBlocks_data() {
        QTest::addColumn<f20sim::SimFaults>("faults");
        QTest::addColumn<bool>("written");
        QTest::addColumn<RunEnd>("end");
        f20sim::SimFaults refused;
        refused.refuseBlocks = {2};
        f20sim::SimFaults missing;
        missing.dropAcks = {2};
        f20sim::SimFaults at1900;
        at1900.lateAcks = {{2, Ms(1900)}};
        f20sim::SimFaults at2100;
        at2100.lateAcks = {{2, Ms(2100)}};
        QTest::newRow("refused") << refused << false << RunEnd::BlockRefused;
        QTest::newRow("no acknowledgement") << missing << false << RunEnd::NoAnswer;
        QTest::newRow("acknowledged after 1.9 s") << at1900 << true << RunEnd::Loaded;
        QTest::newRow("acknowledged after 2.1 s") << at2100 << false << RunEnd::NoAnswer;
    }
    void failedBlocks() {
        QFETCH(f20sim::SimFaults, faults);
        QFETCH(bool, written);
        QFETCH(RunEnd, end);
        f20sim::SimOptions options = Rig::Quiet();
        options.faults = faults;
        Rig rig(options);
        rig.LoadUnit(OldFlash());
        rig.carried = Image(4096);
        rig.Open();
        rig.ReachReady();
        rig.Program();
        rig.Run(3000); // a late acknowledgement and anything after it
        QCOMPARE(rig.runEnds, QList<RunEnd>{end});
        if (written) {
            QCOMPARE(rig.lines, QStringList{"Sending new F20 firmware..."} + ClosingLines);
            QCOMPARE(rig.blocksReported, 4);
            return;
        }
        QCOMPARE(rig.lines, QStringList({"Sending new F20 firmware...", WriteFailed}));
        QCOMPARE(rig.runResults, QStringList{WriteFailed});
        QCOMPARE(rig.blocksReported, 1);
        QCOMPARE(rig.gaugeProgress, 0); // after block 0, the last one acknowledged
        QCOMPARE(rig.sent.size(), HeaderExchangeBytes + 2 * int(WriteBlockSize));
        QCOMPARE(int(rig.sim.Counters().blocksReceived), 2);
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
        QVERIFY(!rig.timers);
        QVERIFY(!rig.updateEnabled);
    }

    // A carriage return that came in before the block went out is not taken
    // as its acknowledgement.
    void byteBeforeTheBlockIsNotItsAcknowledgement() {
        f20sim::SimOptions options = Rig::Quiet();
        options.faults.dropAcks = {1};
        Rig rig(options);
        rig.LoadUnit(OldFlash());
        rig.carried = Image(1024);
        rig.Open();
        rig.ReachReady();
        rig.Receive("\r");
        rig.Program();
        QCOMPARE(rig.lines, QStringList({"Sending new F20 firmware...", WriteFailed}));
    }

    // Replies split into receive events and joined with other bytes in every
    // way that matters: a reply takes its event's bytes up to its own last one,
    // and the rest of the event is dropped, so the unit holds the image byte
    // for byte and every block counted as written was acknowledged by it.
    void repliesSplitAndJoined_data() {
        QTest::addColumn<QByteArray>("behindHeader");
        QTest::addColumn<QByteArray>("behindAck");
        QTest::addColumn<QList<int>>("ackBlocks");
        const QList<int> every;
        QTest::newRow("acknowledgement alone") << QByteArray() << QByteArray() << every;
        QTest::newRow("acknowledgement + CR") << QByteArray() << QByteArray("\r") << every;
        QTest::newRow("acknowledgement + NAK") << QByteArray() << QByteArray("\x15") << every;
        QTest::newRow("two acknowledgements in one event")
            << QByteArray() << QByteArray("\r") << QList<int>{1};
        QTest::newRow("header reply + acknowledgement byte")
            << QByteArray("\r") << QByteArray() << every;
        QTest::newRow("last acknowledgement + OK CR")
            << QByteArray() << QByteArray("OK\r") << QList<int>{4};
    }
    void repliesSplitAndJoined() {
        QFETCH(QByteArray, behindHeader);
        QFETCH(QByteArray, behindAck);
        QFETCH(QList<int>, ackBlocks);
        constexpr int Blocks = 4;
        f20sim::SimOptions options = Rig::Quiet();
        options.writeTime = Ms(5);
        Rig rig(options);
        rig.behindHeader = behindHeader;
        rig.behindAck = behindAck;
        rig.behindAckBlocks = ackBlocks;
        rig.LoadUnit(OldFlash());
        const QByteArray image = Image(Blocks * 1024);
        rig.carried = image;
        rig.Open();
        rig.ReachReady();
        QCOMPARE(rig.lines, QStringList{"Ready to program"});
        rig.Program();
        rig.Run(1000); // nothing is sent after the run, not even an entry sequence

        QCOMPARE(rig.runResults, QStringList{"New Firmware is loaded."});
        QCOMPARE(rig.blocksReported, Blocks);
        QCOMPARE(rig.acksAtRunEnd, Blocks);
        QCOMPARE(rig.Flash(image.size()), image);
        QCOMPARE(int(rig.sim.Counters().blocksWritten), Blocks);
        QCOMPARE(rig.sent.size(), HeaderExchangeBytes + Blocks * int(WriteBlockSize));
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
    }

    // A byte that comes before the block can have reached the unit is not its
    // answer: at 115200 baud the block needs 89.5 ms on the wire (the unit
    // here acknowledges 95 ms after the hand-over), and bytes the driver still
    // holds have not gone at all. A carriage return then is noise and is
    // ignored; any other byte refuses the block.
    void byteBeforeTheBlockArrives_data() {
        QTest::addColumn<QByteArray>("noise");
        QTest::addColumn<int>("atMs");
        QTest::addColumn<bool>("held");
        QTest::addColumn<RunEnd>("end");
        QTest::newRow("CR on the wire") << QByteArray("\r") << 40 << false << RunEnd::Loaded;
        QTest::newRow("CR just before the line time")
            << QByteArray("\r") << 85 << false << RunEnd::Loaded;
        QTest::newRow("CR CR in one event") << QByteArray("\r\r") << 40 << false << RunEnd::Loaded;
        QTest::newRow("CR while the driver holds bytes")
            << QByteArray("\r") << 91 << true << RunEnd::Loaded;
        QTest::newRow("NAK on the wire")
            << QByteArray("\x15") << 40 << false << RunEnd::BlockRefused;
        QTest::newRow("CR then NAK") << QByteArray("\r\x15") << 40 << false << RunEnd::BlockRefused;
        QTest::newRow("zero byte on the wire")
            << QByteArray(1, '\0') << 40 << false << RunEnd::BlockRefused;
    }
    void byteBeforeTheBlockArrives() {
        QFETCH(QByteArray, noise);
        QFETCH(int, atMs);
        QFETCH(bool, held);
        QFETCH(RunEnd, end);
        constexpr int Blocks = 3;
        const QByteArray image = Image(Blocks * 1024);
        const auto ready = ReadyOnTimedLine(95, image);
        Rig& rig = *ready;
        QCOMPARE(rig.session.ProgramDevice(), RunStart::Started);
        rig.Run(95 + 2); // block 0 acknowledged, block 1 on its way
        QCOMPARE(rig.writes.count(int(WriteBlockSize)), 2);
        rig.Run(atMs - 2);
        rig.driverQueued = held ? 100 : 0;
        rig.Receive(noise);
        rig.driverQueued = 0;
        rig.Program();

        QCOMPARE(rig.runEnds, QList<RunEnd>{end});
        if (end == RunEnd::Loaded) {
            QCOMPARE(rig.blocksReported, Blocks);
            QCOMPARE(rig.acksAtRunEnd, Blocks);
            QCOMPARE(rig.Flash(image.size()), image);
            return;
        }
        // Refused at block 1: nothing after it, and only block 0 counted.
        QCOMPARE(rig.blocksReported, 1);
        QCOMPARE(rig.writes.count(int(WriteBlockSize)), 2);
        QCOMPARE(rig.writes.last(), int(WriteBlockSize));
    }

    // The unit's own acknowledgement on a line timed at 115200 baud: one from
    // a unit whose UART runs a little fast comes before the block's whole line
    // time and counts; the driver's word that bytes are still queued counts
    // for two line times at most; an acknowledgement the driver already holds
    // when the time-out tick is handled counts.
    void realAcknowledgements_data() {
        QTest::addColumn<int>("writeMs");      // the unit's answer, after the whole block came in
        QTest::addColumn<int>("earlyMs");      // it answers this much sooner (a fast UART)
        QTest::addColumn<bool>("queueStuck");  // the driver reports bytes queued all along
        QTest::addColumn<bool>("driverHolds"); // its receive event comes only when asked for
        QTest::addColumn<RunEnd>("end");
        QTest::newRow("at the line time") << 0 << 0 << false << false << RunEnd::Loaded;
        QTest::newRow("2 % before the line time: a fast UART")
            << 0 << 2 << false << false << RunEnd::Loaded;
        QTest::newRow("a queue that never empties, late acknowledgement")
            << 100 << 0 << true << false << RunEnd::Loaded;
        QTest::newRow("acknowledgement held in the driver at the time-out tick")
            << 0 << 0 << false << true << RunEnd::Loaded;
    }
    void realAcknowledgements() {
        QFETCH(int, writeMs);
        QFETCH(int, earlyMs);
        QFETCH(bool, queueStuck);
        QFETCH(bool, driverHolds);
        QFETCH(RunEnd, end);
        constexpr int Blocks = 3;
        constexpr int LineMs = 90; // 1031 bytes at 115200 baud: 89.5 ms
        // The simulated unit has the block at once: its answer is timed here.
        const QByteArray image = Image(Blocks * 1024);
        const auto ready = ReadyOnTimedLine(LineMs - earlyMs + writeMs, image);
        Rig& rig = *ready;
        rig.driverQueued = queueStuck ? 100 : 0;
        rig.driverHolds = driverHolds;
        rig.Program();
        QCOMPARE(rig.runEnds, QList<RunEnd>{end});
        QCOMPARE(rig.blocksReported, Blocks);
        QCOMPARE(rig.Flash(image.size()), image);
    }

    // The 10 ms tick rests while nothing needs it: waiting for the unit to be
    // switched on, and between a header read and "Update now".
    void fastTickRestsWhileIdle() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(2048);
        rig.Open();
        QVERIFY(!rig.fastTicksNeeded);
        rig.Run(2000);
        QVERIFY(!rig.fastTicksNeeded);
        rig.PowerOn();
        rig.Run(1000, [&rig] { return rig.session.Step() == BootStep::EntryAcked; });
        QCOMPARE(rig.session.Step(), BootStep::EntryAcked);
        QVERIFY(rig.fastTicksNeeded); // settling takes a tick
        rig.Run(8000, [&rig] { return rig.session.Step() == BootStep::Ready; });
        QVERIFY(rig.fastTicksNeeded); // the header read's time-out
        rig.Run(8000, [&rig] { return rig.updateEnabled; });
        QVERIFY(!rig.fastTicksNeeded);
        rig.session.ProgramDevice();
        QVERIFY(rig.fastTicksNeeded); // the block's time-out
        rig.Program();
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Loaded});
        QVERIFY(!rig.fastTicksNeeded);
    }

    // After an acknowledgement the next block goes to the driver first; the
    // gauge follows, with the same steps as before (blank block 2 included).
    void nextBlockBeforeTheGauge() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(4096, {2});
        rig.Open();
        rig.ReachReady();
        rig.steps.clear();
        rig.Program();
        const QString block = QString("send %1").arg(WriteBlockSize);
        // Block 4 lies in the fill past the image's 4096 bytes; the last step is the end's.
        QCOMPARE(rig.steps, QStringList({"gauge 0", block, block, "gauge 0", block, "gauge 1024",
                                         "gauge 2048", "gauge 3072", "gauge 4096", "gauge 4096"}));
    }

    // The next packet is ready before the acknowledgement comes, and goes out
    // from within its handling.
    void acknowledgementIsAnsweredAtOnce() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(3072);
        rig.Open();
        rig.ReachReady();
        rig.session.ProgramDevice();
        QCOMPARE(rig.writes.size(), 3);
        rig.Run(1); // the acknowledgement arrives
        QCOMPARE(rig.writes.size(), 4);
        QCOMPARE(rig.writes.last(), int(WriteBlockSize));
    }

    void refusedStart() {
        Rig rig;
        rig.carried = Image(1024);
        rig.Open();
        rig.updateEnabled = true; // left enabled by an earlier opening
        QCOMPARE(rig.session.ProgramDevice(), RunStart::NotReady);
        QCOMPARE(rig.lines, QStringList{"Bootloader not active"});
        QVERIFY(!rig.updateEnabled);
        QVERIFY(rig.timers);
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
        QVERIFY(rig.sent.isEmpty());
        QVERIFY(rig.runResults.isEmpty());
    }

    // Without an image to write, nothing is sent. No record ends the run; a
    // file error stops it where it arose: the exchange stays ready and the
    // timers keep running.
    void nothingToWrite_data() {
        QTest::addColumn<bool>("fileError");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<BootStep>("bootState");
        QTest::addColumn<bool>("timers");
        QTest::addColumn<RunStart>("start");
        QTest::addColumn<bool>("damaged");
        QTest::newRow("no firmware record")
            << false << QStringList{"Cannot locate code data"}
            << QStringList{"Cannot locate code data"} << BootStep::WaitAnnouncement << false
            << RunStart::Started << false;
        QTest::newRow("damaged firmware record")
            << false << QStringList{"Cannot locate code data", DamagedFirmwareText}
            << QStringList{DamagedFirmwareText} << BootStep::WaitAnnouncement << false
            << RunStart::Started << true;
        QTest::newRow("file error on reload")
            << true << QStringList() << QStringList() << BootStep::Ready << true
            << RunStart::FileError << false;
    }
    void nothingToWrite() {
        QFETCH(bool, fileError);
        QFETCH(bool, damaged);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, results);
        QFETCH(BootStep, bootState);
        QFETCH(bool, timers);
        QFETCH(RunStart, start);
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried.reset();
        rig.fileError = fileError;
        rig.damagedRecord = damaged;
        rig.Open();
        rig.ReachReady();
        const qsizetype before = rig.sent.size();
        QCOMPARE(rig.session.ProgramDevice(), start);
        QVERIFY(!rig.session.Busy());
        QCOMPARE(rig.lines, lines);
        QCOMPARE(rig.runResults, results);
        if (damaged)
            QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::DamagedFirmware});
        QCOMPARE(rig.fileErrors.size(), fileError ? 1 : 0);
        if (fileError)
            QVERIFY(rig.fileErrors[0].contains("/test/program"));
        QCOMPARE(rig.session.Step(), bootState);
        QCOMPARE(rig.timers, timers);
        QVERIFY(!rig.updateEnabled);
        QVERIFY(!rig.session.Busy());
        QCOMPARE(rig.sent.size(), before);
    }

    // Reopening while a header read waits in the hidden dialog starts afresh:
    // the old read shows and sends nothing afterwards.
    void reopeningAbandonsAWaitingRead() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.Open();
        rig.PowerOn();
        rig.Run(3000, [&rig] { return rig.session.Step() == BootStep::Settled; });
        rig.Close();
        rig.Run(600, [&rig] { return rig.session.Step() == BootStep::Ready; });
        QVERIFY(rig.session.Busy());
        rig.Open();
        QVERIFY(!rig.session.Busy());
        QCOMPARE(rig.busyEnds, 1);
        const qsizetype before = rig.sent.size();
        rig.Run(7000);
        QCOMPARE(rig.lines, QStringList{"Switch on F20/F22"});
        QCOMPARE(rig.application, QString());
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
        QCOMPARE(rig.sent.size(), before);
        QVERIFY(rig.timers);
    }

    // "Update now" while the header read waits starts nothing and disturbs nothing.
    void noRunInsideAHeaderRead() {
        Rig rig;
        rig.LoadUnit(OldFlash());
        rig.carried = Image(2048);
        rig.Open();
        rig.PowerOn();
        rig.Run(3000, [&rig] { return rig.session.Step() == BootStep::Ready; });
        QVERIFY(rig.session.Busy());
        QVERIFY(!rig.updateEnabled);
        const qsizetype before = rig.sent.size();
        QCOMPARE(rig.session.ProgramDevice(), RunStart::Busy);
        QCOMPARE(rig.sent.size(), before);
        QVERIFY(rig.runResults.isEmpty());
        rig.Run(200);
        QCOMPARE(rig.lines, QStringList{"Ready to program"});
        QCOMPARE(rig.application, QString("Application in unit: OLDAP"));
    }

    void stopEndsTheRunAfterTheBlockInFlight() {
        f20sim::SimOptions options = Rig::Quiet();
        options.writeTime = Ms(30);
        Rig rig(options);
        rig.LoadUnit(OldFlash());
        rig.carried = Image(8192);
        rig.Open();
        rig.ReachReady();
        rig.session.ProgramDevice();
        rig.Run(45); // block 0 acknowledged after 30 ms, block 1 in flight
        rig.session.Stop("Stopped: program the unit again.");
        rig.Run(3000, [&] { return !rig.session.Busy(); });
        QCOMPARE(rig.runResults, QStringList{"Stopped: program the unit again."});
        QCOMPARE(rig.runEnds, QList<RunEnd>{RunEnd::Stopped});
        QCOMPARE(rig.blocksReported, 2);
        QCOMPARE(rig.sent.size(), HeaderExchangeBytes + 2 * int(WriteBlockSize));
        QCOMPARE(rig.session.Step(), BootStep::WaitAnnouncement);
        QVERIFY(!rig.timers);
    }
};

QTEST_GUILESS_MAIN(TestBootSession)

#include "tst_bootsession.moc"
