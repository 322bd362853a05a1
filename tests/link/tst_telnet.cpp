// The telnet side of a network port: bytes in and out of Telnet::Client,
// with no socket in between.
#include "link/Telnet.h"

#include <QtTest>

using Telnet::Bytes;
using namespace Telnet;

namespace {

constexpr std::uint32_t Baud = 115200;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Cmd(std::uint8_t verb, std::uint8_t option) {
    return {Iac, verb, option};
}

// The server's answer to one COM-PORT-OPTION setting.
Bytes Answer(std::uint8_t command, Bytes value) {
    return Cat(
        {{Iac, Sb, OptionComPort, std::uint8_t(command + ServerOffset)}, Escape(value), {Iac, Se}});
}

Bytes AllAnswers() {
    return Cat({Answer(SetBaudRate, {0x00, 0x01, 0xC2, 0x00}), Answer(SetDataSize, {8}),
                Answer(SetParity, {ParityNone}), Answer(SetStopSize, {StopBitsOne}),
                Answer(SetControl, {ControlNoFlow})});
}

struct Heard {
    Bytes data, reply;
};

Heard Feed(Client& c, const Bytes& in) {
    Heard h;
    c.Receive(in, h.data, h.reply);
    return h;
}

} // namespace

Q_DECLARE_METATYPE(Bytes)

class TstTelnet : public QObject {
    Q_OBJECT
private slots:
    void escapeDoublesEachIac_data();
    void escapeDoublesEachIac();
    void everySplitReadsAsOne();
    void negotiationWithADeviceServer();
    void answersOnlyWhatChangesState_data();
    void answersOnlyWhatChangesState();
    void refusals();
    void settingsCarryTheirValueEscaped();
    void endlessSubnegotiationIsBounded();
    void looksLikeTelnet_data();
    void looksLikeTelnet();
};

void TstTelnet::escapeDoublesEachIac_data() {
    QTest::addColumn<Bytes>("in");
    QTest::addColumn<Bytes>("out");
    QTest::newRow("empty") << Bytes{} << Bytes{};
    QTest::newRow("no IAC") << Bytes{0x00, 0x0D, 0xFE} << Bytes{0x00, 0x0D, 0xFE};
    QTest::newRow("one") << Bytes{0xFF} << Bytes{0xFF, 0xFF};
    QTest::newRow("two, at the ends")
        << Bytes{0xFF, 0x41, 0xFF} << Bytes{0xFF, 0xFF, 0x41, 0xFF, 0xFF};
    QTest::newRow("a run") << Bytes{0xFF, 0xFF} << Bytes{0xFF, 0xFF, 0xFF, 0xFF};
}

void TstTelnet::escapeDoublesEachIac() {
    QFETCH(Bytes, in);
    QFETCH(Bytes, out);
    QCOMPARE(Escape(in), out);
}

void TstTelnet::everySplitReadsAsOne() {
    // Data with doubled IACs between an option, a NOP and a subnegotiation
    // whose value holds a doubled IAC: cut in two at every place, and fed a
    // byte at a time, the client reads the same data and says the same.
    const Bytes stream = Cat(
        {{0x41, Iac, Iac, 0x42},
         Cmd(Will, OptionBinary),
         {0x43, Iac, Nop, Iac, Iac},
         {Iac, Sb, OptionComPort, SetBaudRate + ServerOffset, 0x00, 0x01, Iac, Iac, 0x00, Iac, Se},
         {0x44, 0xFF, 0xFF}});
    const Bytes data{0x41, 0xFF, 0x42, 0x43, 0xFF, 0x44, 0xFF};
    const Bytes reply = Cmd(Do, OptionBinary);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Client c(Baud);
        Heard h;
        c.Receive(std::span(stream).first(cut), h.data, h.reply);
        c.Receive(std::span(stream).subspan(cut), h.data, h.reply);
        QVERIFY2(h.data == data, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QVERIFY2(h.reply == reply, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QCOMPARE(c.ServerBaudRate(), 0x0001FF00u);
    }
    Client c(Baud);
    Heard h;
    for (const std::uint8_t b : stream)
        c.Receive(std::span(&b, 1), h.data, h.reply);
    QCOMPARE(h.data, data);
    QCOMPARE(h.reply, reply);
}

void TstTelnet::negotiationWithADeviceServer() {
    Client c(Baud);
    QCOMPARE(c.Start(),
             Cat({Cmd(Will, OptionBinary), Cmd(Do, OptionBinary), Cmd(Will, OptionComPort)}));
    QVERIFY(!c.Heard());
    // A device server's opening: suppress go-ahead taken, echo refused (the
    // unit's bytes must not come back as its answers), binary agreed to
    // without a word since it was asked for.
    const Bytes opening = Cat({Cmd(Will, OptionSuppressGoAhead), Cmd(Will, 1), Cmd(Dont, 1),
                               Cmd(Do, OptionBinary), Cmd(Will, OptionBinary)});
    Heard h = Feed(c, opening);
    QVERIFY(h.data.empty());
    QCOMPARE(h.reply, Cat({Cmd(Do, OptionSuppressGoAhead), Cmd(Dont, 1)}));
    QVERIFY(c.Heard());
    QVERIFY(c.BinaryBothWays());
    QVERIFY(!c.Ready()); // COM-PORT-OPTION not yet answered

    // Agreed: the line is set to 115200 8N1 with no flow control.
    h = Feed(c, Cmd(Do, OptionComPort));
    const Bytes settings =
        Cat({{Iac, Sb, OptionComPort, SetBaudRate, 0x00, 0x01, 0xC2, 0x00, Iac, Se},
             {Iac, Sb, OptionComPort, SetDataSize, 8, Iac, Se},
             {Iac, Sb, OptionComPort, SetParity, ParityNone, Iac, Se},
             {Iac, Sb, OptionComPort, SetStopSize, StopBitsOne, Iac, Se},
             {Iac, Sb, OptionComPort, SetControl, ControlNoFlow, Iac, Se}});
    QCOMPARE(h.reply, settings);
    QVERIFY(c.ComPortAgreed());
    const Bytes answers = AllAnswers();
    // Ready only once the last setting is answered.
    const std::size_t lastAnswer = answers.size() - 7;
    h = Feed(c, Bytes(answers.begin(), answers.begin() + std::ptrdiff_t(lastAnswer)));
    QVERIFY(!c.Ready());
    h = Feed(c, Bytes(answers.begin() + std::ptrdiff_t(lastAnswer), answers.end()));
    QVERIFY(h.data.empty());
    QVERIFY(h.reply.empty());
    QVERIFY(c.Ready());
    QCOMPARE(c.ServerBaudRate(), Baud);
}

void TstTelnet::answersOnlyWhatChangesState_data() {
    QTest::addColumn<Bytes>("in");
    QTest::addColumn<Bytes>("reply");
    // Each after Start and the server's agreement to binary both ways.
    QTest::newRow("binary offered again") << Cmd(Will, OptionBinary) << Bytes{};
    QTest::newRow("binary asked again") << Cmd(Do, OptionBinary) << Bytes{};
    QTest::newRow("unknown asked of us") << Cmd(Do, 24) << Cmd(Wont, 24);
    QTest::newRow("unknown offered") << Cmd(Will, 24) << Cmd(Dont, 24);
    QTest::newRow("unknown refused") << Cmd(Dont, 24) << Bytes{};
    QTest::newRow("unknown withdrawn") << Cmd(Wont, 24) << Bytes{};
    QTest::newRow("binary withdrawn") << Cmd(Wont, OptionBinary) << Cmd(Dont, OptionBinary);
    QTest::newRow("binary stopped") << Cmd(Dont, OptionBinary) << Cmd(Wont, OptionBinary);
}

void TstTelnet::answersOnlyWhatChangesState() {
    QFETCH(Bytes, in);
    QFETCH(Bytes, reply);
    Client c(Baud);
    c.Start();
    QVERIFY(Feed(c, Cat({Cmd(Do, OptionBinary), Cmd(Will, OptionBinary)})).reply.empty());
    QCOMPARE(Feed(c, in).reply, reply);
    // A second time, nothing changes and nothing is said.
    if (in[1] == Wont || in[1] == Dont || in == Cmd(Will, OptionBinary) ||
        in == Cmd(Do, OptionBinary))
        QVERIFY(Feed(c, in).reply.empty());
}

void TstTelnet::refusals() {
    // COM-PORT-OPTION refused: the server's port keeps its own settings and
    // data may go once binary is agreed.
    Client c(Baud);
    c.Start();
    Feed(c, Cat({Cmd(Dont, OptionComPort), Cmd(Do, OptionBinary)}));
    QVERIFY(!c.Ready());
    Feed(c, Cmd(Will, OptionBinary));
    QVERIFY(c.Ready());
    QVERIFY(!c.ComPortAgreed());

    // Binary refused one way: never ready.
    Client d(Baud);
    d.Start();
    Feed(d, Cat({Cmd(Do, OptionBinary), Cmd(Wont, OptionBinary), Cmd(Dont, OptionComPort)}));
    QVERIFY(d.Heard());
    QVERIFY(!d.BinaryBothWays());
    QVERIFY(!d.Ready());
}

void TstTelnet::settingsCarryTheirValueEscaped() {
    Client c(0x0000FFFF);
    c.Start();
    const Bytes reply = Feed(c, Cmd(Do, OptionComPort)).reply;
    const Bytes rate{Iac, Sb, OptionComPort, SetBaudRate, 0x00, 0x00, Iac, Iac, Iac, Iac, Iac, Se};
    QVERIFY(reply.size() > rate.size());
    QCOMPARE(Bytes(reply.begin(), reply.begin() + std::ptrdiff_t(rate.size())), rate);
}

void TstTelnet::endlessSubnegotiationIsBounded() {
    // A subnegotiation that runs on for a megabyte swallows it (its bytes are
    // no data) and the data after its end arrives.
    Client c(Baud);
    Heard h = Feed(c, Bytes{Iac, Sb, OptionComPort, SetBaudRate + ServerOffset});
    const Bytes filler(1 << 20, 0x55);
    h = Feed(c, filler);
    QVERIFY(h.data.empty());
    h = Feed(c, Bytes{Iac, Se, 0x23});
    QCOMPARE(h.data, Bytes{0x23});
    QCOMPARE(c.ServerBaudRate(), 0x55555555u);
}

void TstTelnet::looksLikeTelnet_data() {
    QTest::addColumn<Bytes>("first");
    QTest::addColumn<bool>("telnet");
    QTest::newRow("a server's opening") << Cmd(Will, OptionSuppressGoAhead) << true;
    QTest::newRow("DO") << Cmd(Do, OptionBinary) << true;
    QTest::newRow("a unit's status frame") << Bytes{0x02, 0x10} << false;
    QTest::newRow("0xFF data") << Bytes{0xFF, 0x00} << false;
    QTest::newRow("too short to tell") << Bytes{0xFF} << false;
}

void TstTelnet::looksLikeTelnet() {
    QFETCH(Bytes, first);
    QFETCH(bool, telnet);
    QCOMPARE(LooksLikeTelnet(first), telnet);
}

QTEST_APPLESS_MAIN(TstTelnet)
#include "tst_telnet.moc"
