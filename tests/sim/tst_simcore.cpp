// The simulator's core against hand-built protocol bytes and a fake clock. The program's side
// of the protocol (transform, sums, frame check) is written out again here, from the protocol's
// definition, so that the core is not checked against itself.
#include "BuildSettings.h"
#include "ProgramSide.h"
#include "sim/unit/UnitSim.h"

#include <QTest>

#include <vector>

using namespace f20sim;
using namespace programside;

namespace {

// Bit by bit: the data enter the register's low end, the polynomial acts on the bit leaving the
// top. Same function as the table form with the register's high byte as index.
std::uint16_t Crc(const Bytes& bytes) {
    // The register starts at zero and no zero bits are appended after the data, so the first 16
    // bits just shift in: 0x12, 0x34 gives 0x1234, and the polynomial first comes into play with
    // the 17th bit.
    std::uint16_t r = 0;
    for (std::uint8_t d : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            // The top bit has to be read before the shift, which drops it.
            const bool top = r & 0x8000;
            r = static_cast<std::uint16_t>((r << 1) | ((d >> bit) & 1));
            if (top)
                r ^= 0x1021;
        }
    }
    return r;
}

// Splits a byte stream into unescaped frame bodies (contents + CRC).
std::vector<Bytes> Frames(const Bytes& stream) {
    // Frames that are still open when the stream ends are dropped, so a cut-off stream yields
    // fewer frames rather than a damaged one.
    std::vector<Bytes> frames;
    Bytes body;
    bool inFrame = false;
    bool escape = false;
    for (std::uint8_t b : stream) {
        if (escape) {
            // The byte after 0x7D is data whatever its value, so this test comes before the flag
            // test. 0x7D 0x5E gives 0x7E, and 0x7D 0x5D gives 0x7D.
            body.push_back(b ^ 0x20);
            escape = false;
        } else if (b == 0x7E) {
            // A flag closes a frame when there is content before it; otherwise it opens one. Each
            // frame therefore needs its own opening flag: 7E a 7E 7E b 7E gives two frames, while
            // in 7E a 7E b 7E the b lies outside a frame and is lost.
            if (inFrame && !body.empty())
                frames.push_back(body);
            inFrame = !(inFrame && !body.empty());
            body.clear();
        } else if (b == 0x7D) {
            escape = true;
        } else if (inFrame) {
            body.push_back(b);
        }
    }
    return frames;
}

// A body needs at least one content byte besides the two CRC bytes, and the size test also keeps
// end() - 2 within the vector. The CRC travels low byte first, so 0xBEEF arrives as EF BE.
bool CrcChecks(const Bytes& body) {
    if (body.size() < 3)
        return false;
    const Bytes contents(body.begin(), body.end() - 2);
    const std::uint16_t crc = Crc(contents);
    return body[body.size() - 2] == (crc & 0xFF) && body.back() == (crc >> 8);
}

// A unit that has been switched on at 0 and put into programming mode at 10 ms.
void Enter(UnitSim& unit) {
    // The announcement is collected before the entry sequence goes in, so the next reply can be
    // compared with 0x23 alone. Callers carry on from 20 ms or later, which keeps the fake clock
    // running forwards. A failed QCOMPARE here leaves just this helper, not the calling test.
    unit.PowerOn(Ms(0));
    QCOMPARE(unit.Poll(Ms(0)), Ok);
    QCOMPARE(unit.Receive(Entry, Ms(10)), Bytes{0x23});
    QCOMPARE(unit.State(), UnitState::Programming);
}

// This is a view into the unit's flash, not a copy, so it shows later writes and must not outlive
// the unit. The address must be that of a whole block within the flash: one below FlashBase would
// wrap in the subtraction.
std::span<const std::uint8_t> FlashBlock(const UnitSim& unit, std::uint32_t address) {
    return unit.Flash().subspan(address - FlashBase, BlockSize);
}

// Turns "no deadline" into -1, which cannot be mistaken for a real one because the tests count
// time from 0.
qint64 Deadline(const UnitSim& unit) {
    const auto d = unit.NextDeadline();
    return d ? d->count() : -1;
}

// 0xFF is what flash holds where nothing has been loaded or written. An empty range also passes.
bool AllFF(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

} // namespace

// The data tables store their cells through Qt's meta-type system, and these two types are used as
// columns.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(f20sim::SimFaults)

namespace QTest {
// Lets a failed comparison print the bytes in hex, for example "4f 4b 0d" for the announcement.
// The inner toString allocates the text, and QtTest frees it.
template <> inline char* toString(const Bytes& bytes) {
    return toString(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
                        .toHex(' '));
}
} // namespace QTest

// Each test builds its own UnitSim and passes the time in with every call, so nothing sleeps and
// the limits can be tested to the millisecond. Receive feeds bytes in and returns what the unit
// sends by that time; Poll does the same without input. NextDeadline tells when the unit will next
// act by itself. A slot whose name ends in _data fills the table for the slot of the same name,
// which runs once per row.
class SimCoreTest : public QObject {
    Q_OBJECT

private slots:
    // The local Crc is pinned to a known value first, since the frame checks below rely on it.
    // Appending 16 zero bits, as the common variant does, would give 0x31C3 for the same text.
    void crcCheckValue() {
        const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        QCOMPARE(Crc(check), 0xBEEF);
        QCOMPARE(FrameCrc16(check), 0xBEEF);
    }

    // A new unit starts switched off: it ignores input, and no amount of time makes it act until
    // PowerOn is called.
    void offIsSilent() {
        UnitSim unit;
        QCOMPARE(unit.State(), UnitState::Off);
        QVERIFY(unit.Receive(Entry, Ms(0)).empty());
        QVERIFY(unit.Poll(Ms(10000)).empty());
        QVERIFY(!unit.NextDeadline());
    }

    void entryTiming_data() {
        QTest::addColumn<Bytes>("before");
        QTest::addColumn<int>("at");
        QTest::addColumn<bool>("entered");
        QTest::newRow("at once") << Bytes{} << 0 << true;
        QTest::newRow("just in time") << Bytes{} << 499 << true;
        // The entry window is half open: 499 ms is still inside, and at 500 ms the application has
        // already taken over.
        QTest::newRow("at the deadline") << Bytes{} << 500 << false;
        // The noise ends in 0x1B, so three of them stand in a row before 0x50. The unit must treat
        // the last two as the start of the sequence instead of starting from nothing at the third.
        QTest::newRow("after noise") << Bytes{0x00, 0x1B, 0x4F, 0x1B} << 100 << true;
        // Three correct bytes and then the whole sequence again: the abandoned start must not
        // spoil the full one that follows.
        QTest::newRow("sequence broken") << Bytes{0x1B, 0x1B, 0x50} << 100 << true;
    }
    void entryTiming() {
        QFETCH(Bytes, before);
        QFETCH(int, at);
        QFETCH(bool, entered);
        UnitSim unit;
        unit.PowerOn(Ms(0));
        QCOMPARE(unit.State(), UnitState::WaitingEntry);
        // The announcement is due at the moment of power-on. Once it has been collected, the next
        // event is the end of the entry window, 500 ms later.
        QCOMPARE(Deadline(unit), 0);
        QCOMPARE(unit.Poll(Ms(0)), Ok);
        QCOMPARE(Deadline(unit), 500);
        Bytes input = before;
        input.insert(input.end(), Entry.begin(), Entry.end());
        const Bytes reply = unit.Receive(input, Ms(at));
        if (entered) {
            QCOMPARE(reply, Bytes{0x23});
            QCOMPARE(unit.State(), UnitState::Programming);
            // The bootloader stays; no application frames follow.
            QVERIFY(unit.Poll(Ms(10000)).empty());
            // Entering programming mode also cancels the end of the window, so no timer is left
            // that could start the application.
            QVERIFY(!unit.NextDeadline());
        } else {
            QCOMPARE(unit.State(), UnitState::Application);
            // Receive also returns output that falls due at its own time. Here that is the
            // application's first status frame, so the reply is not empty although the entry
            // sequence went unanswered.
            QVERIFY(!reply.empty());
            QVERIFY(!std::count(reply.begin(), reply.end(), 0x23));
        }
    }

    void applicationSendsValidFrames() {
        UnitSim unit;
        unit.PowerOn(Ms(0));
        Bytes stream;
        // The loop includes 5500, the time at which the sixth frame is due.
        for (int t = 0; t <= 5500; t += 100) {
            const Bytes out = unit.Poll(Ms(t));
            stream.insert(stream.end(), out.begin(), out.end());
            if (t == 400)
                QCOMPARE(unit.State(), UnitState::WaitingEntry);
        }
        QCOMPARE(unit.State(), UnitState::Application);
        QCOMPARE(Bytes(stream.begin(), stream.begin() + 3), Ok);
        // The three announcement bytes are not framed, so they are cut off before the stream is
        // split.
        const auto frames = Frames(Bytes(stream.begin() + 3, stream.end()));
        QCOMPARE(frames.size(), 6u); // at 500, 1500, ... 5500
        QCOMPARE(unit.Counters().statusFrames, 6u);
        bool sawFlag = false;
        bool sawEscape = false;
        for (const Bytes& body : frames) {
            QVERIFY(CrcChecks(body));
            // The last two bytes are left out because they are the CRC. The flag and the escape
            // byte must turn up in the contents themselves, which shows that the frames really
            // exercise the escaping.
            sawFlag |= std::count(body.begin(), body.end() - 2, 0x7E) > 0;
            sawEscape |= std::count(body.begin(), body.end() - 2, 0x7D) > 0;
        }
        QVERIFY(sawFlag);
        QVERIFY(sawEscape);
        // The application does not listen to the bootloader's commands.
        QVERIFY(unit.Receive(Entry, Ms(5600)).empty());
        QVERIFY(unit.Receive(ReadCommand(FlashBase), Ms(5700)).empty());
    }

    void statusIntervalZeroSendsNothing() {
        SimOptions options;
        options.statusInterval = Ms(0);
        UnitSim unit(options);
        unit.PowerOn(Ms(0));
        QCOMPARE(unit.Poll(Ms(0)), Ok);
        // The entry window still ends at 500 ms without status frames: the unit changes to the
        // application, which then has nothing to send and no deadline.
        QVERIFY(unit.Poll(Ms(600)).empty());
        QCOMPARE(unit.State(), UnitState::Application);
        QVERIFY(!unit.NextDeadline());
    }

    void writeBlock_data() {
        QTest::addColumn<quint32>("address");
        QTest::addColumn<int>("sumADelta");
        QTest::addColumn<int>("sumBDelta");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("first block") << 0x00020000u << 0 << 0 << true;
        QTest::newRow("a middle block") << 0x00020400u << 0 << 0 << true;
        // The last block starts at 0x0009FC00 and ends just before 0x000A0000, the address that
        // the "past the flash" row has refused.
        QTest::newRow("last block") << 0x0009FC00u << 0 << 0 << true;
        // The two sums are spoiled one at a time, so a unit that checked just one of them would
        // fail one of these two rows.
        QTest::newRow("wrong SumB") << 0x00020400u << 0 << 1 << false;
        QTest::newRow("wrong SumA") << 0x00020400u << 0x80 << 0 << false;
        QTest::newRow("below the flash") << 0x0001FC00u << 0 << 0 << false;
        QTest::newRow("past the flash") << 0x000A0000u << 0 << 0 << false;
        QTest::newRow("not aligned") << 0x00020200u << 0 << 0 << false;
        // 0xFFFFFC00 + 0x400 is 0 in 32 bits, so a check that compared just the block's end with
        // the end of the flash would let this through.
        QTest::newRow("address wraps") << 0xFFFFFC00u << 0 << 0 << false;
    }
    void writeBlock() {
        QFETCH(quint32, address);
        QFETCH(int, sumADelta);
        QFETCH(int, sumBDelta);
        QFETCH(bool, accepted);
        UnitSim unit;
        Enter(unit);
        const Bytes data = Pattern(0x42);
        // A real copy is needed here, because Flash() gives a view that would change along with
        // the write.
        const Bytes before(unit.Flash().begin(), unit.Flash().end());
        const Bytes reply = unit.Receive(WriteBlock(address, data, sumADelta, sumBDelta), Ms(20));
        const auto& c = unit.Counters();
        QCOMPARE(c.blocksReceived, 1u);
        if (accepted) {
            QCOMPARE(reply, Bytes{0x0D});
            QVERIFY(std::equal(data.begin(), data.end(), FlashBlock(unit, address).begin()));
            // Nothing else moved.
            Bytes expected = before;
            std::copy(data.begin(), data.end(), expected.begin() + (address - FlashBase));
            QVERIFY(std::equal(expected.begin(), expected.end(), unit.Flash().begin()));
            QCOMPARE(c.blocksWritten, 1u);
            QCOMPARE(c.blocksRefused, 0u);
        } else {
            QCOMPARE(reply, Bytes{RefuseByte});
            QVERIFY(std::equal(before.begin(), before.end(), unit.Flash().begin()));
            QCOMPARE(c.blocksWritten, 0u);
            QCOMPARE(c.blocksRefused, 1u);
            // No row spoils both a sum and the address, so each refusal must be counted under
            // exactly one of the two causes.
            const bool badSums = sumADelta != 0 || sumBDelta != 0;
            QCOMPARE(c.badSums, badSums ? 1u : 0u);
            QCOMPARE(c.badAddresses, badSums ? 0u : 1u);
        }
        QCOMPARE(unit.Blocks().size(), 1u);
        // The log of blocks keeps refused ones too, with the address as it was sent.
        QCOMPARE(unit.Blocks()[0].address, address);
        // The unit is ready for the next command either way.
        QCOMPARE(unit.Receive(ReadCommand(FlashBase), Ms(30)).size(), ReadReplySize);
    }

    void readReplyGivesNameAndVersion() {
        UnitSim unit;
        const Bytes image = HeaderImage();
        QVERIFY(unit.LoadFlash(image));
        Enter(unit);
        const Bytes raw = unit.Receive(ReadCommand(0x00020000), Ms(20));
        QCOMPARE(raw.size(), 256u);
        // Sent scrambled: the plain header text is not on the line.
        QVERIFY(!std::equal(image.begin(), image.begin() + 128, raw.begin()));
        // The unit sends the first 128 bytes in such a form that the updater's forward transform,
        // started from KeySeed, restores them. The remaining 128 must arrive plain, since the
        // whole reply is compared with the image.
        const Bytes reply = DecodeReply(raw);
        QVERIFY(std::equal(reply.begin(), reply.end(), image.begin()));
        // The fields follow one another: the length 5 at offset 16, the name at 17 to 21, the
        // length 6 at 22 and the version at 23 to 28.
        QCOMPARE(reply[NameLengthOffset], 5);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&reply[NameOffset]), 5),
                 QByteArray("RADIO"));
        QCOMPARE(reply[VersionLengthOffset], 6);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&reply[VersionOffset]), 6),
                 QByteArray("V2.10a"));
        QCOMPARE(unit.Counters().reads, 1u);
        QCOMPARE(unit.Counters().bytesRead, 256u);
    }

    void readOtherAddresses_data() {
        QTest::addColumn<quint32>("address");
        QTest::newRow("inside") << 0x00020400u;
        QTest::newRow("unaligned") << 0x00020013u;
        // Reads, unlike writes, are answered at any address. Here the first 128 bytes come from
        // the flash and the other 128, from 0x000A0000 on, are 0xFF.
        QTest::newRow("across the end") << 0x0009FF80u;
        QTest::newRow("below the flash") << 0x0001FF80u;
        QTest::newRow("wraps") << 0xFFFFFF80u;
    }
    void readOtherAddresses() {
        QFETCH(quint32, address);
        UnitSim unit;
        // Mixing in the higher bits makes neighbouring 256-byte pages differ: offset 0x000 holds
        // 0x00 and offset 0x100 holds 0x01. With a plain count, a read from the wrong page would
        // look right.
        for (std::size_t i = 0; i < FlashSize; ++i)
            unit.Flash()[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
        Enter(unit);
        const Bytes reply = DecodeReply(unit.Receive(ReadCommand(address), Ms(20)));
        QCOMPARE(reply.size(), 256u);
        for (std::size_t i = 0; i < reply.size(); ++i) {
            // The sum is taken in 64 bits so that 0xFFFFFF80 + 128 becomes 0x100000000, beyond the
            // flash, instead of wrapping to address 0.
            const std::uint64_t at = std::uint64_t{address} + i;
            const bool inside = at >= FlashBase && at < FlashBase + FlashSize;
            QCOMPARE(reply[i], inside ? unit.Flash()[at - FlashBase] : 0xFF);
        }
    }

    void writeThenReadBack() {
        UnitSim unit;
        Enter(unit);
        const Bytes data = Pattern(9);
        QCOMPARE(unit.Receive(WriteBlock(0x00020000, data), Ms(20)), Bytes{0x0D});
        const Bytes reply = DecodeReply(unit.Receive(ReadCommand(0x00020000), Ms(30)));
        // The reply covers the first 256 bytes of the block, so the comparison stops there.
        QVERIFY(std::equal(reply.begin(), reply.end(), data.begin()));
    }

    // Each fault against the same session: announcement, entry, one read, three good blocks.
    void faults_data() {
        QTest::addColumn<SimFaults>("faults");
        QTest::addColumn<Bytes>("announcement");
        QTest::addColumn<int>("readLength");
        QTest::addColumn<Bytes>("answersAtOnce"); // per block; 0xFF: none
        QTest::addColumn<Bytes>("answersLater");  // per block, within the next 900 ms
        QTest::addColumn<Bytes>("written");       // per block, 1 if in the flash
        QTest::addColumn<int>("closedAfter");     // 0: never

        const Bytes ok{0x0D, 0x0D, 0x0D};
        const Bytes none{0xFF, 0xFF, 0xFF};
        const Bytes all{1, 1, 1};
        SimFaults f;
        QTest::newRow("none") << f << Ok << 256 << ok << none << all << 0;

        // Each row starts again from a unit without faults, so it shows the effect of one fault
        // alone.
        f = {};
        // Faults count blocks from 1, while the answer columns are indexed from 0: block 2 is the
        // middle entry.
        f.refuseBlocks = {2};
        QTest::newRow("refuse block 2")
            << f << Ok << 256 << Bytes{0x0D, 0x15, 0x0D} << none << Bytes{1, 0, 1} << 0;

        f = {};
        f.refuseBlocks = {1, 3};
        QTest::newRow("refuse blocks 1 and 3")
            << f << Ok << 256 << Bytes{0x15, 0x0D, 0x15} << none << Bytes{0, 1, 0} << 0;

        f = {};
        // Just the answer is lost. The block is in the flash all the same, so all three count as
        // written.
        f.dropAcks = {2};
        QTest::newRow("drop ack 2")
            << f << Ok << 256 << Bytes{0x0D, 0xFF, 0x0D} << none << all << 0;

        f = {};
        f.lateAcks = {{2, Ms(300)}};
        QTest::newRow("late ack 2")
            << f << Ok << 256 << Bytes{0x0D, 0xFF, 0x0D} << Bytes{0xFF, 0x0D, 0xFF} << all << 0;

        f = {};
        f.garbleAnnounce = true;
        QTest::newRow("garbled announcement")
            << f << Bytes{0x4F, 0xCB, 0x0D} << 256 << ok << none << all << 0;

        f = {};
        f.shortRead = 100;
        QTest::newRow("short read") << f << Ok << 100 << ok << none << all << 0;

        f = {};
        // Zero is a real setting that gives an empty reply. It differs from leaving shortRead
        // unset, which gives the full 256 bytes in the row "none".
        f.shortRead = 0;
        QTest::newRow("empty read") << f << Ok << 0 << ok << none << all << 0;

        f = {};
        // The second block is still written and acknowledged before the line closes; the third is
        // neither answered nor stored.
        f.closeAfter = 2;
        QTest::newRow("close after 2")
            << f << Ok << 256 << Bytes{0x0D, 0x0D, 0xFF} << none << Bytes{1, 1, 0} << 2;
    }
    void faults() {
        QFETCH(SimFaults, faults);
        QFETCH(Bytes, announcement);
        QFETCH(int, readLength);
        QFETCH(Bytes, answersAtOnce);
        QFETCH(Bytes, answersLater);
        QFETCH(Bytes, written);
        QFETCH(int, closedAfter);

        SimOptions options;
        options.faults = faults;
        UnitSim unit(options);
        unit.LoadFlash(HeaderImage());
        unit.PowerOn(Ms(0));
        QCOMPARE(unit.Poll(Ms(0)), announcement);
        // The bootloader itself is unchanged: it still takes the entry sequence.
        QCOMPARE(unit.Receive(Entry, Ms(10)), Bytes{0x23});
        const Bytes reply = unit.Receive(ReadCommand(FlashBase), Ms(20));
        QCOMPARE(int(reply.size()), readLength);
        // The counter follows the bytes really sent, so a shortened read counts less than 256.
        QCOMPARE(unit.Counters().bytesRead, std::size_t(readLength));

        for (unsigned i = 0; i < 3; ++i) {
            const Ms t = Ms(1000 * (i + 1));
            // The blocks go 0x10000 past the flash's start, well beyond the 3000-byte image, so a
            // block that was not written must still read as 0xFF.
            const std::uint32_t address = FlashBase + 0x10000 + 0x400 * i;
            const Bytes now = unit.Receive(WriteBlock(address, Pattern(i)), t);
            QCOMPARE(now, answersAtOnce[i] == 0xFF ? Bytes{} : Bytes{answersAtOnce[i]});
            // Polling 900 ms later stays short of the next block, which comes after 1000 ms, so a
            // late answer is credited to the right block.
            const Bytes later = unit.Poll(t + Ms(900));
            QCOMPARE(later, answersLater[i] == 0xFF ? Bytes{} : Bytes{answersLater[i]});
            const Bytes data = Pattern(i);
            QCOMPARE(std::equal(data.begin(), data.end(), FlashBlock(unit, address).begin()),
                     written[i] == 1);
            if (!written[i])
                QVERIFY(AllFF(FlashBlock(unit, address)));
            // With closedAfter 2 this expects an open line after the first block and a closed one
            // after the second and third.
            QCOMPARE(unit.LineClosed(), closedAfter != 0 && i + 1 >= unsigned(closedAfter));
        }
        if (closedAfter) {
            // Switching on again does not reopen a closed line: no announcement comes and no
            // deadline is set.
            unit.PowerOn(Ms(5000));
            QVERIFY(unit.Poll(Ms(5000)).empty());
            QVERIFY(!unit.NextDeadline());
        }
    }

    void writeTimeDelaysTheAcknowledgement() {
        SimOptions options;
        options.writeTime = Ms(50);
        options.faults.lateAcks = {{2, Ms(100)}};
        UnitSim unit(options);
        Enter(unit);
        QVERIFY(unit.Receive(WriteBlock(FlashBase, Pattern(1)), Ms(100)).empty());
        // Received at 100 ms plus 50 ms of write time gives 150 ms. The answer is absent at 149
        // and present at exactly 150.
        QCOMPARE(Deadline(unit), 150);
        QVERIFY(unit.Poll(Ms(149)).empty());
        QCOMPARE(unit.Poll(Ms(150)), Bytes{0x0D});
        QVERIFY(!unit.NextDeadline());
        // The late block waits for the write time and its own delay.
        QVERIFY(unit.Receive(WriteBlock(FlashBase + 0x400, Pattern(2)), Ms(200)).empty());
        // 200 + 50 + 100 = 350: the two delays add up, neither replaces the other.
        QCOMPARE(Deadline(unit), 350);
        QCOMPARE(unit.Poll(Ms(350)), Bytes{0x0D});
        // A refusal is not held back by the write time.
        QCOMPARE(unit.Receive(WriteBlock(FlashBase, Pattern(3), 0, 1), Ms(400)), Bytes{0x15});
    }

    void repliesKeepTheirOrder() {
        SimOptions options;
        options.writeTime = Ms(50);
        UnitSim unit(options);
        Enter(unit);
        Bytes both = WriteBlock(FlashBase, Pattern(1));
        const Bytes read = ReadCommand(FlashBase);
        both.insert(both.end(), read.begin(), read.end());
        // The read could be answered at once, but it has to queue behind the acknowledgement due
        // at 150 ms. Both then come out together, 1 + 256 = 257 bytes with 0x0D in front.
        QVERIFY(unit.Receive(both, Ms(100)).empty());
        const Bytes out = unit.Poll(Ms(150));
        QCOMPARE(out.size(), 257u);
        QCOMPARE(out[0], 0x0D);
    }

    void powerOffLosesPendingReplies() {
        SimOptions options;
        options.writeTime = Ms(50);
        UnitSim unit(options);
        Enter(unit);
        // The power goes while the block's acknowledgement is still due.
        const Bytes block = WriteBlock(FlashBase, Pattern(1));
        QVERIFY(unit.Receive(block, Ms(100)).empty());
        unit.PowerOff();
        QCOMPARE(unit.State(), UnitState::Off);
        QVERIFY(unit.Poll(Ms(1000)).empty());
        QVERIFY(unit.Receive(ReadCommand(FlashBase), Ms(1000)).empty());
        // The block had already been written when the power went.
        QCOMPARE(unit.Counters().blocksWritten, 1u);

        unit.PowerOn(Ms(2000));
        QCOMPARE(unit.Poll(Ms(2000)), Ok);
        // These 500 bytes fall within the new entry window. If the unit kept them as the start of
        // a write, the read command sent after entry would be swallowed as block data.
        QCOMPARE(unit.Receive(Bytes(block.begin(), block.begin() + 500), Ms(2001)), Bytes{});
        QCOMPARE(unit.Receive(Entry, Ms(2010)), Bytes{0x23});
        // The half block sent before entry was not taken as a command.
        QCOMPARE(unit.Receive(ReadCommand(FlashBase), Ms(2020)).size(), 256u);
    }

    void programmingModeResyncs() {
        UnitSim unit;
        Enter(unit);
        // Noise between commands is skipped byte by byte.
        Bytes input{0x00, 0x0D, 0xFF, 0x4F};
        const Bytes read = ReadCommand(FlashBase);
        input.insert(input.end(), read.begin(), read.end());
        QCOMPARE(unit.Receive(input, Ms(20)).size(), 256u);
        // None of the four noise bytes begins a command or the entry sequence, so each one is
        // counted as ignored.
        QCOMPARE(unit.Counters().bytesIgnored, 4u);

        // The entry sequence again is answered again; a broken one falls through to a command.
        QCOMPARE(unit.Receive(Entry, Ms(30)), Bytes{0x23});
        Bytes broken{0x1B, 0x1B};
        broken.insert(broken.end(), read.begin(), read.end());
        // After two 0x1B the unit expects 0x50 but gets 0x52, the read command. That byte must be
        // examined again as a command and not thrown away with the broken sequence.
        QCOMPARE(unit.Receive(broken, Ms(40)).size(), 256u);

        // A block cut short is dropped after a pause, and the next command stands on its own.
        const Bytes block = WriteBlock(FlashBase, Pattern(1));
        // A full write command is 5 + 1024 + 2 = 1031 bytes, so after 600 the unit is still
        // waiting for the rest.
        QVERIFY(unit.Receive(Bytes(block.begin(), block.begin() + 600), Ms(100)).empty());
        // The pause is 1100 ms. Without the timeout, these five bytes would be taken as more data
        // for the unfinished block.
        QCOMPARE(unit.Receive(read, Ms(1200)).size(), 256u);
        QCOMPARE(unit.Counters().commandsAbandoned, 1u);
        QCOMPARE(unit.Counters().blocksReceived, 0u);
        QCOMPARE(unit.Receive(block, Ms(1300)), Bytes{0x0D});
    }

    void slowSenderKeepsItsCommand() {
        UnitSim unit;
        Enter(unit);
        // Bytes a few hundred milliseconds apart still make one command.
        const Bytes block = WriteBlock(FlashBase, Pattern(5));
        Bytes out;
        // The 1031 bytes go out in eleven pieces, the last one of 31, from 20 to 4020 ms. The
        // command takes longer overall than the pause that drops one, so the limit must apply to
        // the gap between bytes and not to the total time.
        for (std::size_t k = 0; k * 100 < block.size(); ++k) {
            const auto end = std::min(block.size(), k * 100 + 100);
            out =
                unit.Receive(Bytes(block.begin() + k * 100, block.begin() + end), Ms(20 + 400 * k));
        }
        QCOMPARE(out, Bytes{0x0D});
    }

    void loadFlash() {
        UnitSim unit;
        QVERIFY(AllFF(unit.Flash()));
        QCOMPARE(unit.Flash().size(), FlashSize);
        QVERIFY(unit.LoadFlash(Bytes(FlashSize, 0x11)));
        QVERIFY(unit.LoadFlash(Bytes(10, 0x22)));
        QCOMPARE(unit.Flash()[9], 0x22);
        // A shorter image replaces the whole flash: from byte 10 on there is 0xFF again, not the
        // 0x11 of the earlier load.
        QVERIFY(AllFF(unit.Flash().subspan(10)));
        // An image one byte too large is refused before anything changes, so the previous contents
        // stay.
        QVERIFY(!unit.LoadFlash(Bytes(FlashSize + 1, 0x33)));
        QCOMPARE(unit.Flash()[0], 0x22);
        QCOMPARE(unit.Flash()[10], 0xFF);
    }
};

QTEST_GUILESS_MAIN(SimCoreTest)
#include "tst_simcore.moc"
