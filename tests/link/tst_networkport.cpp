// TComm on network ports against a server played by the test on the
// loopback interface: what goes on the wire, what comes back, and how a
// server in the wrong mode or gone is reported.
#include "link/NetworkPort.h"
#include "link/TComm.h"
#include "link/Telnet.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Telnet;

namespace {

// Upper limit for waits that should succeed. Each ends as soon as its condition holds, so the full
// time is spent only when a test fails.
constexpr int WaitMs = 5000;

// Built from a list because a C string would end at the first 0x00, and the settings contain
// zeros.
QByteArray Of(std::initializer_list<std::uint8_t> bytes) {
    QByteArray out;
    for (const std::uint8_t b : bytes)
        out.append(char(b));
    return out;
}

QByteArray Cmd(std::uint8_t verb, std::uint8_t option) {
    return Of({Iac, verb, option});
}

// The server's side of one connection.
struct Server {
    QTcpServer listener;
    // Belongs to the listener as its child, so it is not deleted here. Null until Accept succeeds,
    // so Say needs Accept first.
    QTcpSocket* peer = nullptr;
    // What has arrived and not yet been taken by Hear, so a look at it after a Hear sees only
    // later bytes.
    QByteArray heard;

    // No port is given, so the system picks a free one and Name has to ask the listener for it.
    Server() { listener.listen(QHostAddress::LocalHost); }
    QString Name(const char* scheme) const {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(listener.serverPort());
    }
    bool Accept() {
        if (!QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, WaitMs))
            return false;
        peer = listener.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [this] { heard += peer->readAll(); });
        return true;
    }
    // Waits until `what` has arrived and takes it and all before it.
    bool Hear(const QByteArray& what) {
        // Waiting runs the event loop, without which readyRead would not fill `heard`. Taking B
        // out of A B C leaves C, so successive calls also check the order; on a timeout nothing is
        // removed.
        const bool found = QTest::qWaitFor([&] { return heard.contains(what); }, WaitMs);
        if (found)
            heard.remove(0, heard.indexOf(what) + what.size());
        return found;
    }
    void Say(const QByteArray& bytes) { peer->write(bytes); }
};

// The value goes in as given, without doubling 0xFF, so callers must pass values free of it.
QByteArray Answer(std::uint8_t command, const QByteArray& value) {
    return Of({Iac, Sb, OptionComPort, std::uint8_t(command + ServerOffset)}) + value +
           Of({Iac, Se});
}

// Names the port as f20-flash's --port does: the name reaches itself.
void Name(TComm& comm, const QString& name) {
    comm.SetPortMap({{name, name}});
    comm.SetDeviceName(name);
}

} // namespace

class TstNetworkPort : public QObject {
    Q_OBJECT
private slots:
    void rfc2217Exchange();
    void rawBytesAsTheyAre();
    void heldTooLongIsDropped();
    void serverInTheOtherMode_data();
    void serverInTheOtherMode();
    void serverClosing();
    void badNames_data();
    void badNames();
};

// Plays a whole session: opening, settings, answers, then data both ways. Write and Read deal in
// plain bytes while the wire carries the escaped form.
void TstNetworkPort::rfc2217Exchange() {
    Server server;
    TComm comm;
    Name(comm, server.Name("rfc2217"));
    comm.Open();
    QVERIFY(comm.Enabled());
    QVERIFY(comm.Reaching());
    // Connected while the port is still reaching, so the single signal counted below marks the end
    // of the negotiation.
    QSignalSpy reached(&comm, &TComm::Reached);
    QSignalSpy received(&comm, &TComm::RxChar);
    // Taken at once, held until the server's line is set.
    const std::uint8_t early[] = {0x57, 0xFF, 0x00};
    QCOMPARE(comm.Write(early, 3), 3);
    QVERIFY(server.Accept());
    QVERIFY(
        server.Hear(Cmd(Will, OptionBinary) + Cmd(Do, OptionBinary) + Cmd(Will, OptionComPort)));
    // Answers the client's three requests and adds two offers it did not ask for, options 3 and 1.
    server.Say(Cmd(Will, 3) + Cmd(Will, 1) + Cmd(Do, OptionBinary) + Cmd(Will, OptionBinary) +
               Cmd(Do, OptionComPort));
    // Option 1 is echo: if it were accepted, sent bytes could come back looking like answers. The
    // reply to option 3 comes earlier and is taken along unchecked.
    QVERIFY(server.Hear(Cmd(Dont, 1)));
    // The rate travels as four bytes, high byte first: 115200 is 0x0001C200.
    QVERIFY(
        server.Hear(Of({Iac, Sb, OptionComPort, SetBaudRate, 0x00, 0x01, 0xC2, 0x00, Iac, Se})));
    // The last of the five settings. Hearing it clears the ones before, so `heard` can now hold
    // only bytes sent too early.
    QVERIFY(server.Hear(Of({Iac, Sb, OptionComPort, SetControl, ControlNoFlow, Iac, Se})));
    // Gives data that was wrongly let out time to arrive; without the pause the next check could
    // pass too soon.
    QTest::qWait(50);
    QVERIFY2(!server.heard.contains('W'), "data went before the server's line was set");
    QVERIFY(reached.isEmpty());
    // All five settings are answered, since the client holds its data until the last one is. The
    // one-byte values can be string literals because none is zero.
    server.Say(Answer(SetBaudRate, Of({0x00, 0x01, 0xC2, 0x00})) + Answer(SetDataSize, "\x08") +
               Answer(SetParity, "\x01") + Answer(SetStopSize, "\x01") +
               Answer(SetControl, "\x01"));
    // The three early bytes arrive as four, the 0xFF doubled.
    QVERIFY(server.Hear(Of({0x57, 0xFF, 0xFF, 0x00})));
    QCOMPARE(reached.size(), 1);
    QVERIFY(!comm.Reaching());
    const std::uint8_t block[] = {0xFF, 0xFF, 0x0D};
    // The count is of the caller's bytes, not those on the wire: 3 here, though five are sent.
    QCOMPARE(comm.Write(block, 3), 3);
    QVERIFY(server.Hear(Of({0xFF, 0xFF, 0xFF, 0xFF, 0x0D})));
    // Timed as a line of its own: the byte time at 115200 baud, nothing
    // queued that the network holds.
    QCOMPARE(comm.ByteTime(), std::chrono::nanoseconds(86805));
    QCOMPARE(comm.Queued(), 0);
    // An answer split inside a doubled 0xFF and inside a command.
    server.Say(Of({0x06, Iac}));
    // Flush and pause keep the pieces apart; otherwise they could arrive joined and no split would
    // be tested.
    server.peer->flush();
    QTest::qWait(20);
    server.Say(Of({Iac, 0x0D, Iac}));
    server.peer->flush();
    QTest::qWait(20);
    server.Say(Of({Nop, 0x23}));
    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::uint8_t buffer[16];
            const int n = comm.Read(buffer, sizeof buffer);
            // A negative length would make append read up to a zero byte, so a negative count from
            // Read is taken as nothing.
            got.append(reinterpret_cast<const char*>(buffer), qMax(n, 0));
            return got.size() >= 4;
        },
        WaitMs));
    QCOMPARE(got, Of({0x06, 0xFF, 0x0D, 0x23}));
    QVERIFY(!received.isEmpty());
}

void TstNetworkPort::rawBytesAsTheyAre() {
    Server server;
    TComm comm;
    Name(comm, server.Name("socket"));
    comm.Open();
    QVERIFY(server.Accept());
    QVERIFY(QTest::qWaitFor([&] { return !comm.Reaching(); }, WaitMs));
    // On a telnet line these bytes would be the command WILL 1; a raw port has to pass them
    // undoubled.
    const std::uint8_t bytes[] = {0xFF, 0xFB, 0x01};
    QCOMPARE(comm.Write(bytes, 3), 3);
    QVERIFY(server.Hear(Of({0xFF, 0xFB, 0x01})));
    QCOMPARE(server.heard, QByteArray());
}

void TstNetworkPort::heldTooLongIsDropped() {
    // Written while the server took its time over the negotiation: by the
    // time the line is set, the bytes are older than a port keeps them.
    Server server;
    TComm comm;
    Name(comm, server.Name("rfc2217"));
    comm.Open();
    const std::uint8_t early = 0x57;
    QCOMPARE(comm.Write(&early, 1), 1);
    QVERIFY(server.Accept());
    QVERIFY(server.Hear(Cmd(Will, OptionComPort)));
    // Has to outlast the write timeout yet end before the negotiation timeout, or the silent
    // server would be reported as lost instead.
    QTest::qWait(TComm::WriteTimeoutMs + 200);
    QSignalSpy reached(&comm, &TComm::Reached);
    // With COM-PORT-OPTION refused there are no settings to answer, so agreeing to binary both
    // ways is enough to get Reached.
    server.Say(Cmd(Do, OptionBinary) + Cmd(Will, OptionBinary) + Cmd(Dont, OptionComPort));
    QVERIFY(reached.wait(WaitMs));
    const std::uint8_t late = 0x52;
    QCOMPARE(comm.Write(&late, 1), 1);
    // Looks into `heard` directly because Hear would also discard a 'W' in front. Bytes keep their
    // order, so once 'R' is there, a 'W' sent earlier would be too.
    QVERIFY(QTest::qWaitFor([&] { return server.heard.contains('R'); }, WaitMs));
    QVERIFY2(!server.heard.contains('W'), "a byte held too long was sent");
}

void TstNetworkPort::serverInTheOtherMode_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<QString>("reason");
    QTest::newRow("telnet on socket://")
        << "socket" << Cmd(Will, 3) << "the server speaks telnet: use rfc2217://127.0.0.1:%1";
    // The empty opening stands for a server that stays silent, so this row lasts until the
    // negotiation times out.
    QTest::newRow("raw on rfc2217://")
        << "rfc2217" << QByteArray()
        << "the server does not answer the telnet negotiation: use socket://127.0.0.1:%1 for a "
           "raw TCP port";
    QTest::newRow("binary refused")
        << "rfc2217" << Cmd(Wont, OptionBinary) + Cmd(Dont, OptionBinary)
        << "the server does not agree to binary mode";
}

void TstNetworkPort::serverInTheOtherMode() {
    QFETCH(QString, scheme);
    QFETCH(QByteArray, opening);
    QFETCH(QString, reason);
    Server server;
    TComm comm;
    Name(comm, server.Name(scheme.toLatin1().constData()));
    QSignalSpy lost(&comm, &TComm::DeviceLost);
    comm.Open();
    QVERIFY(server.Accept());
    if (!opening.isEmpty())
        server.Say(opening);
    QVERIFY(lost.wait(NetworkPort::NegotiationTimeoutMs + WaitMs));
    QVERIFY(comm.Lost());
    QVERIFY(!comm.Enabled());
    // The port is known only at run time, and the binary row has no place for it.
    if (reason.contains(QLatin1String("%1")))
        reason = reason.arg(server.listener.serverPort());
    QCOMPARE(comm.LostReason(), reason);
}

void TstNetworkPort::serverClosing() {
    Server server;
    TComm comm;
    Name(comm, server.Name("socket"));
    QSignalSpy lost(&comm, &TComm::DeviceLost);
    comm.Open();
    QVERIFY(server.Accept());
    QVERIFY(QTest::qWaitFor([&] { return !comm.Reaching(); }, WaitMs));
    server.peer->close();
    QVERIFY(lost.wait(WaitMs));
    QVERIFY(!comm.LostReason().isEmpty());
    // A write after the loss is dropped, not a crash.
    const std::uint8_t b = 0x57;
    QCOMPARE(comm.Write(&b, 1), 0);

    // Nothing listening: the refusal, with the system's reason.
    const quint16 port = server.listener.serverPort();
    server.listener.close();
    TComm refused;
    Name(refused, QStringLiteral("rfc2217://127.0.0.1:%1").arg(port));
    QSignalSpy refusedLost(&refused, &TComm::DeviceLost);
    refused.Open();
    QVERIFY(refusedLost.wait(WaitMs));
    QVERIFY2(refused.LostReason().contains(QLatin1String("refused")),
             qPrintable(refused.LostReason()));
}

// Each reason is a fragment looked for within the full message.
void TstNetworkPort::badNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no port") << "rfc2217://portserver"
                             << "names no TCP port";
    QTest::newRow("no host") << "socket://:4001"
                             << "names no network port";
    QTest::newRow("a path after it") << "rfc2217://portserver:4001/x"
                                     << "names no TCP port";
    QTest::newRow("another scheme") << "telnet://portserver:23"
                                    << "is no kind of network port";
}

void TstNetworkPort::badNames() {
    QFETCH(QString, name);
    QFETCH(QString, reason);
    TComm comm;
    Name(comm, name);
    // A malformed name is reported by an exception out of Open, not by DeviceLost as a failed
    // connection is.
    try {
        comm.Open();
        QFAIL("opened");
    } catch (const ECommError& e) {
        QVERIFY2(e.Reason().contains(reason), qPrintable(e.Reason()));
        QCOMPARE(e.Device(), name);
        QVERIFY(!e.Remedy().isEmpty());
    }
    QVERIFY(!comm.Enabled());
}

QTEST_GUILESS_MAIN(TstNetworkPort)
#include "tst_networkport.moc"
