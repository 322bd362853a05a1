// Reading back what a run wrote: the read exchange against the simulated unit on
// a fake clock, each reply delivered as one receive event.
#include "TestImage.h"
#include "core/Globals.h"
#include "sim/unit/UnitSim.h"
#include "update/ReadBack.h"

#include <QTest>

#include <optional>

namespace {

using f20sim::Ms;
constexpr int FastTickMs = 10;
constexpr int GiveUpMs = 600000; // a guard: every case ends far sooner

struct Outcome {
    std::optional<ReadBackResult> result;
    int reads = 0;
};

// Runs a read-back of `image` against a unit whose flash holds `flash`, in
// programming mode. `trailing` bytes follow each reply in the same event.
// `headerOnly`: the unit answers every read with its header; `silentBeyond`:
// it answers only the read at the header.
// `capture`: a backup of the first `image.size()` bytes (ReadBack::Capture),
// into `captured`, instead of a comparison.
Outcome RunReadBack(const QByteArray& image, const QByteArray& flash,
                    std::optional<std::size_t> shortRead, int trailing, bool headerOnly = false,
                    bool silentBeyond = false, QByteArray* captured = nullptr,
                    std::optional<std::size_t> misdirect = std::nullopt) {
    f20sim::SimOptions options;
    options.statusInterval = Ms(0);
    options.commandTimeout = Ms(0);
    options.faults.shortRead = shortRead;
    options.faults.headerOnlyReads = headerOnly;
    f20sim::UnitSim unit(options);
    unit.LoadFlash(std::span(reinterpret_cast<const std::uint8_t*>(flash.constData()),
                             std::size_t(flash.size())));
    Ms now{0};
    unit.PowerOn(now);
    unit.Receive(std::vector<std::uint8_t>{0x1B, 0x1B, 0x50, 0x52, 0x4F, 0x47}, now);

    Outcome outcome;
    std::vector<std::uint8_t> inFlight;
    ReadBack readBack(
        [&](std::span<const std::uint8_t> bytes) {
            ++outcome.reads;
            const auto header = BuildReadCommand(ApplicationBase);
            // Noise on the way turns the first read of that span into one far
            // outside the flash, which reads as erased.
            if (misdirect && std::ranges::equal(bytes, BuildReadCommand(std::uint32_t(
                                                           ApplicationBase + *misdirect)))) {
                misdirect.reset();
                const auto astray = BuildReadCommand(0x2700F702);
                inFlight.insert(inFlight.end(), astray.begin(), astray.end());
                return;
            }
            if (silentBeyond && !std::equal(bytes.begin(), bytes.end(), header.begin()))
                return;
            inFlight.insert(inFlight.end(), bytes.begin(), bytes.end());
        },
        [&](const ReadBackResult& r) { outcome.result = r; });
    if (captured)
        readBack.Capture(std::size_t(image.size()));
    else
        readBack.Start(std::span(reinterpret_cast<const std::uint8_t*>(image.constData()),
                                 std::size_t(image.size())));
    while (readBack.Busy() && now < Ms(GiveUpMs)) {
        ++now;
        std::vector<std::uint8_t> reply = unit.Receive(inFlight, now);
        inFlight.clear();
        if (!reply.empty()) {
            reply.insert(reply.end(), std::size_t(trailing), 0x0D);
            readBack.ReceiveBytes(reply);
        }
        if (now.count() % FastTickMs == 0)
            readBack.FastTick();
    }
    if (captured)
        *captured = QByteArray(reinterpret_cast<const char*>(readBack.Captured().data()),
                               qsizetype(readBack.Captured().size()));
    return outcome;
}

// One read-back: the image written, what the unit's flash holds and how it
// answers, and what the comparison must find.
struct CompareCase {
    QByteArray image;
    QByteArray flash;
    std::optional<std::size_t> shortRead; // bytes of each reply the unit sends; none: all
    int trailing = 0;                     // stray bytes behind each reply
    bool headerOnly = false;              // every read answered with the header
    bool silentBeyond = false;            // reads beyond the header not answered
    std::optional<std::size_t> misdirect; // the first read of this span goes astray
    ReadBackResult::Kind kind = ReadBackResult::Kind::Match;
    quint32 address = 0; // where the first difference or failed read is
    int blocks = 0;      // blocks compared
    int reads = 0;       // read commands sent, the check beyond the header among them
};

} // namespace

Q_DECLARE_METATYPE(CompareCase)

class TestReadBack : public QObject {
    Q_OBJECT
private slots:
    void compare_data() {
        QTest::addColumn<CompareCase>("row");
        using Kind = ReadBackResult::Kind;
        const QByteArray image = testimage::Image(5000, "TESTA", "9.9.9t", {2});
        // A unit that took the image whole: its blank block 2 reads as 0xFF.
        const QByteArray written = image;
        const auto changed = [&written](int at) {
            QByteArray flash = written;
            flash[at] = char(flash[at] ^ 0x01);
            return flash;
        };
        // The run skips blank block 2: an older application's bytes may still
        // be there, and only a read shows them.
        QByteArray stale = image;
        stale.replace(2 * 1024, 1024, QByteArray(1024, '\x55'));
        QTest::newRow("match, blank block read as 0xFF") << CompareCase{
            .image = image, .flash = written, .kind = Kind::Match, .blocks = 5, .reads = 25};
        QTest::newRow("blank block still holding old bytes: its own outcome")
            << CompareCase{.image = image,
                           .flash = stale,
                           .kind = Kind::StaleBlank,
                           .address = 0x20800u,
                           .blocks = 2,
                           .reads = 10};
        QTest::newRow("bytes behind a reply are dropped") << CompareCase{.image = image,
                                                                         .flash = written,
                                                                         .trailing = 3,
                                                                         .kind = Kind::Match,
                                                                         .blocks = 5,
                                                                         .reads = 25};
        QTest::newRow("differs in the transformed half") << CompareCase{.image = image,
                                                                        .flash = changed(1024 + 5),
                                                                        .kind = Kind::Differs,
                                                                        .address = 0x20405u,
                                                                        .blocks = 1,
                                                                        .reads = 6};
        QTest::newRow("differs in the plain half")
            << CompareCase{.image = image,
                           .flash = changed(3 * 1024 + 256 + 200),
                           .kind = Kind::Differs,
                           .address = 0x20DC8u,
                           .blocks = 3,
                           .reads = 19};
        QTest::newRow("padding of the last block read as 0xFF")
            << CompareCase{.image = image,
                           .flash = written + QByteArray(1, '\0'),
                           .kind = Kind::Differs,
                           .address = 0x21388u,
                           .blocks = 4,
                           .reads = 25};
        QTest::newRow("short replies: the read fails") << CompareCase{.image = image,
                                                                      .flash = written,
                                                                      .shortRead = 10,
                                                                      .kind = Kind::ReadFailed,
                                                                      .address = 0x20000u,
                                                                      .blocks = 0,
                                                                      .reads = 1};
        QTest::newRow("all-blank image over an erased unit")
            << CompareCase{.image = QByteArray(2048, '\xFF'),
                           .flash = QByteArray(),
                           .kind = Kind::Match,
                           .blocks = 2,
                           .reads = 16};
        // A bootloader that reads only its header: the check beyond it shows
        // that, whether the unit answers it with the header again or not at all.
        QTest::newRow("unit answers every read with its header")
            << CompareCase{.image = image,
                           .flash = written,
                           .headerOnly = true,
                           .kind = Kind::HeaderOnly,
                           .address = 0x20100u,
                           .blocks = 0,
                           .reads = 2};
        QTest::newRow("unit answers no read beyond its header")
            << CompareCase{.image = image,
                           .flash = written,
                           .silentBeyond = true,
                           .kind = Kind::HeaderOnly,
                           .address = 0x20100u,
                           .blocks = 0,
                           .reads = 2};
        // Its header was written wrongly: that shows first, as a difference.
        QTest::newRow("header-only unit with a wrong header") << CompareCase{.image = image,
                                                                             .flash = changed(20),
                                                                             .headerOnly = true,
                                                                             .kind = Kind::Differs,
                                                                             .address = 0x20014u,
                                                                             .blocks = 0,
                                                                             .reads = 1};
        // Blank block 2 still holding an older byte in its third span, whose
        // first read noise sent astray: erased is what the image has there,
        // and only the second read shows the older data.
        QByteArray olderByte = written;
        olderByte[2 * 1024 + 600] = 0x00;
        QTest::newRow("a blank span's read sent astray") << CompareCase{.image = image,
                                                                        .flash = olderByte,
                                                                        .misdirect = 10 * 256,
                                                                        .kind = Kind::StaleBlank,
                                                                        .address = 0x20800u,
                                                                        .blocks = 2,
                                                                        .reads = 16};
        QTest::newRow("nothing to read") << CompareCase{
            .image = QByteArray(), .flash = written, .kind = Kind::Match, .blocks = 0, .reads = 0};
    }
    void compare() {
        QFETCH(CompareCase, row);
        const Outcome o = RunReadBack(row.image, row.flash, row.shortRead, row.trailing,
                                      row.headerOnly, row.silentBeyond, nullptr, row.misdirect);
        QVERIFY(o.result);
        QCOMPARE(int(o.result->kind), int(row.kind));
        QCOMPARE(o.result->address, row.address);
        QCOMPARE(o.result->blocksCompared, row.blocks);
        QCOMPARE(o.reads, row.reads);
    }

    // A backup reads every span and compares nothing; the span after the
    // header's is the check that the unit reads beyond it. An erased unit
    // reads the same blank span everywhere, and that is what it holds.
    void capture_data() {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<bool>("headerOnly");
        QTest::addColumn<bool>("silentBeyond");
        QTest::addColumn<int>("shortRead"); // 0: whole replies
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint32>("address");
        QTest::addColumn<int>("reads");
        QTest::addColumn<int>("misdirect"); // the span whose first read goes astray; -1: none
        using Kind = ReadBackResult::Kind;
        const QByteArray held = testimage::Image(5000, "TESTA", "9.9.9t", {2});
        // Each blank span is read twice: 4 of blank block 2, 12 past the data.
        QTest::newRow("whole") << held << false << false << 0 << int(Kind::Match) << 0u << 48 << -1;
        QTest::newRow("erased unit")
            << QByteArray() << false << false << 0 << int(Kind::Match) << 0u << 64 << -1;
        // A span of data read as erased, then as it is: which read was right
        // cannot be told, and no backup is taken.
        QTest::newRow("a read sent astray")
            << held << false << false << 0 << int(Kind::ReadFailed) << 0x20400u << 9 << 4;
        QTest::newRow("every read answered with the header")
            << held << true << false << 0 << int(Kind::HeaderOnly) << 0x20100u << 2 << -1;
        QTest::newRow("no read beyond the header answered")
            << held << false << true << 0 << int(Kind::HeaderOnly) << 0x20100u << 2 << -1;
        QTest::newRow("short replies")
            << held << false << false << 10 << int(Kind::ReadFailed) << 0x20000u << 1 << -1;
    }
    void capture() {
        QFETCH(QByteArray, flash);
        QFETCH(bool, headerOnly);
        QFETCH(bool, silentBeyond);
        QFETCH(int, shortRead);
        QFETCH(int, kind);
        QFETCH(quint32, address);
        QFETCH(int, reads);
        QFETCH(int, misdirect);
        constexpr int Length = 8 * 1024;
        QByteArray captured;
        const Outcome o =
            RunReadBack(QByteArray(Length, '\0'), flash,
                        shortRead ? std::optional<std::size_t>(shortRead) : std::nullopt, 1,
                        headerOnly, silentBeyond, &captured,
                        misdirect < 0 ? std::nullopt : std::optional<std::size_t>(misdirect * 256));
        QVERIFY(o.result);
        QCOMPARE(int(o.result->kind), kind);
        QCOMPARE(o.result->address, address);
        QCOMPARE(o.reads, reads);
        if (kind != int(ReadBackResult::Kind::Match))
            return;
        QCOMPARE(o.result->blocksCompared, Length / 1024);
        QCOMPARE(captured, flash + QByteArray(Length - flash.size(), '\xFF'));
    }

    void readCommand() {
        const auto command = BuildReadCommand(0x00020400);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(command.data()), 5),
                 QByteArray("R\x00\x02\x04\x00", 5));
        const auto header = BuildReadCommand(ApplicationBase);
        QVERIFY(std::equal(header.begin(), header.end(), ReadCommand.begin()));
    }
};

QTEST_GUILESS_MAIN(TestReadBack)

#include "tst_readback.moc"
