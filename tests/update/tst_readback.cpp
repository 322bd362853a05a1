// Reading back what a run wrote (f20-flash --verify): the read exchange against
// the simulated unit on a fake clock, each reply delivered as one receive event.
#include "Globals.h"
#include "ReadBack.h"
#include "TestImage.h"
#include "UnitSim.h"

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
Outcome RunReadBack(const QByteArray& image, const QByteArray& flash,
                    std::optional<std::size_t> shortRead, int trailing) {
    f20sim::SimOptions options;
    options.statusInterval = Ms(0);
    options.commandTimeout = Ms(0);
    options.faults.shortRead = shortRead;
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
            inFlight.insert(inFlight.end(), bytes.begin(), bytes.end());
        },
        [&](const ReadBackResult& r) { outcome.result = r; });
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
    return outcome;
}

} // namespace

class TestReadBack : public QObject {
    Q_OBJECT
private slots:
    void compare_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<int>("shortRead"); // -1: whole replies
        QTest::addColumn<int>("trailing");
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint32>("address");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("reads");

        using Kind = ReadBackResult::Kind;
        const QByteArray image = testimage::Image(5000, "TESTA", "9.9.9t", {2});
        // What the unit holds after the run: the image, its blank block keeping
        // what an older application left there.
        QByteArray written = image;
        written.replace(2 * 1024, 1024, QByteArray(1024, '\x55'));
        const auto changed = [&written](int at) {
            QByteArray flash = written;
            flash[at] = char(flash[at] ^ 0x01);
            return flash;
        };
        QTest::newRow("match, blank block not read")
            << image << written << -1 << 0 << int(Kind::Match) << 0u << 4 << 16;
        QTest::newRow("bytes behind a reply are dropped")
            << image << written << -1 << 3 << int(Kind::Match) << 0u << 4 << 16;
        QTest::newRow("differs in the transformed half")
            << image << changed(1024 + 5) << -1 << 0 << int(Kind::Differs) << 0x20405u << 1 << 5;
        QTest::newRow("differs in the plain half")
            << image << changed(3 * 1024 + 256 + 200) << -1 << 0 << int(Kind::Differs) << 0x20DC8u
            << 2 << 10;
        QTest::newRow("padding of the last block read as 0xFF")
            << image << written + QByteArray(1, '\0') << -1 << 0 << int(Kind::Differs) << 0x21388u
            << 3 << 16;
        QTest::newRow("short replies: the read fails")
            << image << written << 10 << 0 << int(Kind::ReadFailed) << 0x20000u << 0 << 1;
        QTest::newRow("nothing to read")
            << QByteArray(2048, '\xFF') << written << -1 << 0 << int(Kind::Match) << 0u << 0 << 0;
    }
    void compare() {
        QFETCH(QByteArray, image);
        QFETCH(QByteArray, flash);
        QFETCH(int, shortRead);
        QFETCH(int, trailing);
        QFETCH(int, kind);
        QFETCH(quint32, address);
        QFETCH(int, blocks);
        QFETCH(int, reads);
        const Outcome o = RunReadBack(
            image, flash, shortRead < 0 ? std::nullopt : std::optional<std::size_t>(shortRead),
            trailing);
        QVERIFY(o.result);
        QCOMPARE(int(o.result->kind), kind);
        QCOMPARE(o.result->address, address);
        QCOMPARE(o.result->blocksCompared, blocks);
        QCOMPARE(o.reads, reads);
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
