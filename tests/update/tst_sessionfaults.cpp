// Faults of real benches against the bootloader session, and random updates: the
// program must end each failure with its message, idle, and silent from then on.
#include "Files.h"
#include "SessionRig.h"
#include "pack/Packer.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace sessionrig;

namespace {

// The tests compare whole lines with these texts, so a changed character in a message of the
// program fails the rows that expect it.
const QString ReadFailed = "Cannot read from device. Please try again.";
const QString WriteFailed = "Program write failed - please repeat";
const QString Sending = "Sending new F20 firmware...";

// Where the line is lost, or what the unit or the program file does wrong.
enum class Fault {
    // The first four faults act on the second block. One good block comes before them, and two
    // packets in all show that the run went no further.
    Refused,
    Dropped,
    // This value and the next lie on either side of the two-second wait for an acknowledgement:
    // 1.9 s still counts as an answer, 2.1 s ends the run with NoAnswer.
    AckAt1900,
    AckAt2100,
    GarbledAnnouncement,
    ShortHeaderRead,
    // The simulator gets no option for these three. faultMatrix runs the session to a chosen step
    // and closes the line itself, while the two losses below them use closeAfter.
    LostBeforeEntryAck,
    LostBeforeHeaderRead,
    LostDuringHeaderRead,
    LostMidRun,
    LostAfterLastBlock,
    TruncatedProgram,
};

// Four blocks leave room on both sides of a fault at block 2, and closeAfter with this value
// closes the line only once the last block is done.
constexpr int ImageBlocks = 4;

} // namespace

// Columns of a test table are stored as QVariant, so their types must be known to Qt's metatype
// system.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(QList<RunEnd>)

class TestSessionFaults : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    // Each row gives a fault and the full end state it must lead to. Timers stay on in the rows
    // that never reach a run, which also have no packets and no run end; every row with a run end
    // has them off.
    void faultMatrix_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<BootStep>("bootState");
        QTest::addColumn<bool>("timers");
        QTest::addColumn<int>("packets");
        QTest::addColumn<QList<RunEnd>>("ends");
        const QStringList failed{Sending, WriteFailed};
        const QList<RunEnd> none;
        const QList<RunEnd> loaded{RunEnd::Loaded};
        const QList<RunEnd> noAnswer{RunEnd::NoAnswer};
        // A run that succeeds shows the sending line and then the closing lines, without the
        // failure message.
        const QStringList done = QStringList{Sending} + ClosingLines;
        // Blocks 1 and 2 are sent, the second is refused, and blocks 3 and 4 must never go out:
        // two packets of the four.
        QTest::newRow("block refused") << Fault::Refused << failed << BootStep::WaitAnnouncement
                                       << false << 2 << QList<RunEnd>{RunEnd::BlockRefused};
        QTest::newRow("acknowledgement dropped")
            << Fault::Dropped << failed << BootStep::WaitAnnouncement << false << 2 << noAnswer;
        QTest::newRow("acknowledgement at 1.9 s")
            << Fault::AckAt1900 << done << BootStep::WaitAnnouncement << false << 4 << loaded;
        QTest::newRow("acknowledgement at 2.1 s")
            << Fault::AckAt2100 << failed << BootStep::WaitAnnouncement << false << 2 << noAnswer;
        // Without a readable announcement the session stays in its first step and the prompt to
        // switch on the unit remains the only line.
        QTest::newRow("garbled announcement")
            << Fault::GarbledAnnouncement << QStringList{"Switch on F20/F22"}
            << BootStep::WaitAnnouncement << true << 0 << none;
        QTest::newRow("short header read") << Fault::ShortHeaderRead << QStringList{ReadFailed}
                                           << BootStep::Ready << true << 0 << none;
        QTest::newRow("line lost before the entry acknowledgement")
            << Fault::LostBeforeEntryAck << QStringList{"Switch on F20/F22"} << BootStep::EntrySent
            << true << 0 << none;
        QTest::newRow("line lost before the header read")
            << Fault::LostBeforeHeaderRead << QStringList{ReadFailed} << BootStep::Ready << true
            << 0 << none;
        QTest::newRow("line lost during the header read")
            << Fault::LostDuringHeaderRead << QStringList{ReadFailed} << BootStep::Ready << true
            << 0 << none;
        // The line closes after two blocks, but the third packet is still written before the loss
        // is noticed, hence 3 and not 2.
        QTest::newRow("line lost mid-run")
            << Fault::LostMidRun << failed << BootStep::WaitAnnouncement << false << 3
            << QList<RunEnd>{RunEnd::LineLost};
        // All four blocks are done when the line closes, so the loss must not turn a finished run
        // into a failure.
        QTest::newRow("line lost after the last block")
            << Fault::LostAfterLastBlock << done << BootStep::WaitAnnouncement << false << 4
            << loaded;
        // The unit is ready and the run is started, but it ends before the sending line because no
        // usable record is found. That is why there is a run end yet no packet.
        QTest::newRow("truncated program")
            << Fault::TruncatedProgram << QStringList{"Cannot locate code data"}
            << BootStep::WaitAnnouncement << false << 0 << QList<RunEnd>{RunEnd::NoFirmware};
    }
    // Sets up the fault, powers the unit on, cuts the line early if asked, and starts the run only
    // if the update becomes enabled. Then it compares the end state with the row and lets more
    // time pass to prove that nothing follows.
    void faultMatrix() {
        QFETCH(Fault, fault);
        QFETCH(QStringList, lines);
        QFETCH(BootStep, bootState);
        QFETCH(bool, timers);
        QFETCH(int, packets);
        QFETCH(QList<RunEnd>, ends);

        f20sim::SimOptions options = Rig::Quiet();
        switch (fault) {
        case Fault::Refused:
            options.faults.refuseBlocks = {2};
            break;
        case Fault::Dropped:
            options.faults.dropAcks = {2};
            break;
        case Fault::AckAt1900:
            options.faults.lateAcks = {{2, Ms(1900)}};
            break;
        case Fault::AckAt2100:
            options.faults.lateAcks = {{2, Ms(2100)}};
            break;
        case Fault::GarbledAnnouncement:
            options.faults.garbleAnnounce = true;
            break;
        case Fault::ShortHeaderRead:
            options.faults.shortRead = 255;
            break;
        case Fault::LostMidRun:
            options.faults.closeAfter = 2;
            break;
        case Fault::LostAfterLastBlock:
            options.faults.closeAfter = ImageBlocks;
            break;
        // The remaining faults need the rig itself: either a damaged program file or a line closed
        // at a given step, both arranged below.
        default:
            break;
        }
        // The options go to the rig here, so the faults have to be filled in before this point.
        Rig rig(options);
        rig.LoadUnit(Header("OLDAP", "0.9.00"));
        const QByteArray image = Image(ImageBlocks * 1024);
        rig.carried = image;
        if (fault == Fault::TruncatedProgram) {
            rig.programFile = dir.filePath("truncated");
            // The record loses its last byte, so its length field promises one byte more than the
            // file holds. The 1000 bytes before it stand in the place of the program.
            QVERIFY(WriteFile(rig.programFile,
                              QByteArray(1000, 'p') + BuildPayloadRecord(image).chopped(1)));
        }

        rig.Open();
        rig.PowerOn();
        // Lets the session run until it is in the given step and closes the line at that moment.
        // The limit keeps a session that never gets there from running on.
        const auto lostAt = [&](BootStep state) {
            rig.Run(3000, [&rig, state] { return rig.session.Step() == state; });
            rig.lineClosed = true;
        };
        if (fault == Fault::LostBeforeEntryAck)
            lostAt(BootStep::EntrySent);
        else if (fault == Fault::LostBeforeHeaderRead)
            lostAt(BootStep::Settled);
        else if (fault == Fault::LostDuringHeaderRead)
            lostAt(BootStep::Ready);
        // Faults before the ready state never enable the update, so this wait runs out, Program is
        // not called and the packet count stays 0.
        rig.Run(8000, [&] { return rig.updateEnabled; });
        if (rig.updateEnabled) {
            rig.Program();
            rig.Run(3000); // late answers, and anything the program might still send
        }

        QCOMPARE(rig.lines, lines);
        QCOMPARE(rig.runEnds, ends);
        QCOMPARE(rig.session.Step(), bootState);
        QCOMPARE(rig.timers, timers);
        QVERIFY(!rig.session.Busy());
        QVERIFY(!rig.updateEnabled);
        // The list holds the size of each write; counting only the block size leaves out the other
        // messages to the unit.
        QCOMPARE(rig.writes.count(int(WriteBlockSize)), packets);
        // Nothing at all after the failing packet.
        if (packets > 0)
            QCOMPARE(rig.writes.last(), int(WriteBlockSize));
        // The number of sent items is noted, and after another long run both it and the lines must
        // be unchanged, so a late timer or retry would show up here.
        const qsizetype sent = rig.sent.size();
        rig.Run(10000);
        QCOMPARE(rig.sent.size(), sent);
        QCOMPARE(rig.lines, lines);
    }

    // Random images, some with a fault at a random block: without one the
    // unit ends up with the image byte for byte; with one the run stops
    // exactly at that block and nothing follows it.
    void randomUpdates() {
        // The fixed seed gives the same runs each time, so a run number in a failure message can
        // be reproduced. Adding, removing or reordering a draw below changes all the runs after
        // it.
        const quint32 seed = 20261215;
        QRandomGenerator random(seed);
        constexpr int Runs = 300;
        int faulted = 0, exact = 0, stoppedAtFault = 0, blocksTotal = 0;
        for (int run = 0; run < Runs; ++run) {
            // The upper bound is exclusive, so half of the images have 0 to 524288 bytes and half
            // 0 to 16383. The second half makes small images common, including ones with a partial
            // last block.
            const int length =
                random.bounded(2) ? random.bounded(524289) : random.bounded(16 * 1024);
            QByteArray image(length, '\0');
            for (int i = 0; i < length; ++i)
                image[i] = char(random.bounded(256));
            // Rounds up, so a partial block counts: 1025 bytes give 2 blocks, 0 bytes give none.
            const int blockCount = (length + 1023) / 1024;
            QList<int> dataBlocks;
            for (int b = 0; b < blockCount; ++b) {
                // About one block in five is blanked. The program skips such blocks, so only the
                // others enter the list of blocks expected on the line.
                if (random.bounded(5) == 0)
                    BlankOut(image, b);
                else
                    dataBlocks << b;
            }

            f20sim::SimOptions options = Rig::Quiet();
            // Half of the runs meet no fault.
            const int kind = dataBlocks.isEmpty() || random.bounded(2) ? 0 : 1 + random.bounded(4);
            // Counts from 1 among the blocks that are sent, not among the blocks of the image.
            // With data blocks 0, 2 and 3, a fault at 2 hits image block 2, the second packet.
            const unsigned at = dataBlocks.isEmpty() ? 0 : random.bounded(dataBlocks.size()) + 1;
            switch (kind) {
            case 1:
                options.faults.refuseBlocks = {at};
                break;
            case 2:
                options.faults.dropAcks = {at};
                break;
            case 3:
                // The delay is 2010 to 3009 ms, so the acknowledgement is past the two-second wait
                // in every case.
                options.faults.lateAcks = {{at, Ms(2010 + random.bounded(1000))}};
                break;
            case 4:
                options.faults.closeAfter = at;
                break;
            default:
                break;
            }
            // The line closing after the last block does not touch the run.
            const bool fails = kind != 0 && !(kind == 4 && int(at) == dataBlocks.size());
            Rig rig(options);
            rig.carried = image;
            rig.Open();
            rig.ReachReady();
            // These faults strike only while blocks are written, so each rig must become ready
            // first, whatever its fault.
            QVERIFY2(rig.updateEnabled, qPrintable(QString("run %1").arg(run)));
            rig.Program();
            rig.Run(3000);
            blocksTotal += rig.blocksReported;

            const QString where = QString("run %1: %2 bytes, fault %3 at block %4")
                                      .arg(run)
                                      .arg(length)
                                      .arg(kind)
                                      .arg(at);
            if (!fails) {
                // Skipped blocks keep the unit's 0xFF, the image's own value there.
                QVERIFY2(rig.Flash(length) == image, qPrintable(where));
                // The first line is left out of the comparison; the rest must be the closing lines
                // and nothing else.
                QVERIFY2(rig.lines.mid(1) == ClosingLines, qPrintable(where));
                ++exact;
                continue;
            }
            ++faulted;
            // For a fault at block 5, kinds 1 to 3 leave 4 good blocks and 5 packets. A line
            // closed after block 5 leaves 5 good blocks and a sixth packet that gets no answer.
            const int lastGood = kind == 4 ? int(at) : int(at) - 1;
            const int packets = kind == 4 ? int(at) + 1 : int(at);
            QVERIFY2(rig.lines == QStringList({Sending, WriteFailed}), qPrintable(where));
            QVERIFY2(rig.blocksReported == lastGood, qPrintable(where));
            QVERIFY2(rig.writes.count(int(WriteBlockSize)) == packets, qPrintable(where));
            QVERIFY2(rig.writes.last() == int(WriteBlockSize), qPrintable(where));
            // Only the blocks before the failure are compared; what the unit holds of the failing
            // block is left open. A short last block is cut alike on both sides, since mid stops
            // at the end.
            for (int i = 0; i < lastGood; ++i) {
                const int b = dataBlocks[i];
                QVERIFY2(rig.Flash(length).mid(b * 1024, 1024) == image.mid(b * 1024, 1024),
                         qPrintable(where));
            }
            ++stoppedAtFault;
        }
        qInfo("random updates (seed %u): %d runs, %d byte-exact without a fault, %d stopped "
              "exactly at their fault, %d blocks written",
              seed, Runs, exact, stoppedAtFault, blocksTotal);
        // A failed check returns from the method at once, so this line is reached only when each
        // run has ended in one of the two counts.
        QCOMPARE(exact + stoppedAtFault, Runs);
    }
};

QTEST_GUILESS_MAIN(TestSessionFaults)

#include "tst_sessionfaults.moc"
