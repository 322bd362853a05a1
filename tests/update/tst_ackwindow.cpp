// When a byte can answer a block: the acknowledgement window on a fake clock, at
// its edges, on a line at 115200 baud (1031 bytes, 89.5 ms a block).
#include "update/AckWindow.h"
#include "update/BootProtocol.h"

#include <QTest>

#include <optional>

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds ByteTime{86'806}; // 10 bits at 115200 baud
constexpr nanoseconds HandedOver{5'000'000'000};

// `bytes` byte times after the hand-over, plus `extra`.
constexpr nanoseconds After(double bytes, nanoseconds extra = nanoseconds(0)) {
    return HandedOver + nanoseconds(static_cast<std::int64_t>(bytes * double(ByteTime.count()))) +
           extra;
}

// A block's whole line time, in bytes.
constexpr double Block = double(WriteBlockSize);

// A window opened for a block handed over at HandedOver, read at `now` with
// `queued` bytes in the driver.
struct Line {
    nanoseconds now = HandedOver;
    nanoseconds byteTime = ByteTime;
    std::size_t queued = 0;
    int takes = 0;
    AckWindow window;

    explicit Line(bool clocked = true, nanoseconds byte = ByteTime) : byteTime(byte) {
        window.SetLine(
            clocked ? AckWindow::Clock([this] { return now; }) : AckWindow::Clock(),
            [this] {
                return LineTiming{byteTime, queued};
            },
            [this] { ++takes; });
        window.Open(window.Now());
    }
};

} // namespace

class TestAckWindow : public QObject {
    Q_OBJECT

private slots:
    void blockOnItsWay_data() {
        QTest::addColumn<bool>("clocked");
        QTest::addColumn<qint64>("byteTimeNs");
        QTest::addColumn<qint64>("atNs");
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("onItsWay"); // the byte is the line's, not the block's answer
        const auto row = [](const char* name, nanoseconds at, int queued, bool onItsWay,
                            bool clocked = true, nanoseconds byteTime = ByteTime) {
            QTest::newRow(name) << clocked << qint64(byteTime.count()) << qint64(at.count())
                                << queued << onItsWay;
        };
        // The window closes 3 % short of the block's line time, at 1000 byte times.
        row("at the hand-over", HandedOver, 0, true);
        row("at 90 % of the line time", After(0.9 * Block), 0, true);
        row("just inside the window", After(1000, nanoseconds(-1)), 0, true);
        row("just outside the window", After(1000), 0, false);
        row("at the whole line time", After(Block), 0, false);
        // An adapter whose UART runs 3 % fast has the block out before its
        // nominal line time, and the unit answers at once.
        row("a fast UART's prompt answer", After(0.97 * Block + 1), 0, false);
        // The driver's word that bytes are still queued, past the line time.
        row("bytes still queued after the line time", After(Block + 1), 5, true);
        row("queue reported just inside two line times", After(2 * Block, nanoseconds(-1)), 5,
            true);
        row("queue reported late", After(2 * Block), 5, false);
        row("queue still reported at the time-out tick", HandedOver + std::chrono::seconds(2), 5,
            false);
        // A line that is not timed: the line time is nothing, nor is the queue's word.
        row("untimed line, bytes queued", HandedOver, 5, false, true, nanoseconds(0));
        // Without a clock the driver's queue alone decides.
        row("no clock, bytes queued", HandedOver, 5, true, false);
        row("no clock, queue empty", HandedOver, 0, false, false);
    }
    void blockOnItsWay() {
        QFETCH(bool, clocked);
        QFETCH(qint64, byteTimeNs);
        QFETCH(qint64, atNs);
        QFETCH(int, queued);
        QFETCH(bool, onItsWay);
        Line line(clocked, nanoseconds(byteTimeNs));
        line.now = nanoseconds(atNs);
        line.queued = std::size_t(queued);
        QCOMPARE(line.window.BlockOnItsWay(), onItsWay);
    }

    // The window is timed from when it is opened: a later block's starts anew,
    // and a program held up between reading the clock and the hand-over does
    // not push it later.
    void eachBlockOpensItsOwnWindow() {
        Line line;
        line.now = After(Block);
        QVERIFY(!line.window.BlockOnItsWay());
        line.window.Open(line.now);
        QVERIFY(line.window.BlockOnItsWay());
        const nanoseconds before = line.window.Now();
        line.now += std::chrono::milliseconds(200); // the hand-over itself took that long
        line.window.Open(before);
        line.now = before + 1000 * ByteTime;
        QVERIFY(!line.window.BlockOnItsWay());
    }

    // Before a time-out is declared the driver is asked for what it holds;
    // without a way to ask, the caller learns that nothing was taken in.
    void takeArrivedBeforeTheTimeOut() {
        Line line;
        QVERIFY(line.window.TakeInHeld());
        QCOMPARE(line.takes, 1);
        AckWindow bare;
        QVERIFY(!bare.TakeInHeld());
        QCOMPARE(bare.Now(), nanoseconds(0));
        QVERIFY(!bare.BlockOnItsWay()); // nothing to ask: every byte counts
    }
};

QTEST_GUILESS_MAIN(TestAckWindow)

#include "tst_ackwindow.moc"
