#include "monitor/FrameDecoder.h"

#include <QtTest>

namespace {

QByteArray Crc(const QByteArray& body) {
    const auto c = FrameCrc16(reinterpret_cast<const std::uint8_t*>(body.constData()),
                              static_cast<std::size_t>(body.size()));
    QByteArray out;
    out.append(char(c & 0xFF));
    out.append(char(c >> 8));
    return out;
}

// Escapes a body with its CRC the way the unit puts it on the line.
QByteArray Framed(const QByteArray& contents) {
    QByteArray out(1, '\x7E');
    for (char ch : contents + Crc(contents)) {
        if (ch == '\x7E' || ch == '\x7D') {
            out.append('\x7D');
            out.append(char(ch ^ 0x20));
        } else {
            out.append(ch);
        }
    }
    out.append('\x7E');
    return out;
}

int ValidFrames(FrameDecoder& d, const QByteArray& wire) {
    int n = 0;
    for (char ch : wire)
        n += d.DecodeByte(static_cast<std::uint8_t>(ch)) ? 1 : 0;
    return n;
}

} // namespace

class TestMonitor : public QObject {
    Q_OBJECT
private slots:
    void crc_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("crc");
        QTest::newRow("check value") << QByteArray("123456789") << 0xBEEF;
        QTest::newRow("empty") << QByteArray() << 0x0000;
        QTest::newRow("single zero") << QByteArray(1, '\0') << 0x0000;
        QTest::newRow("single one") << QByteArray(1, '\x01') << 0x0001;
        // The data byte enters the low end: the table only sees it a byte later.
        QTest::newRow("0x01 0x00") << QByteArray("\x01\x00", 2) << 0x0100;
        QTest::newRow("0x01 0x00 0x00") << QByteArray("\x01\x00\x00", 3) << 0x1021;
        // Appending two zero bytes turns it into the common direct form.
        QTest::newRow("direct form equivalence") << QByteArray("123456789\0\0", 11) << 0x31C3;
    }
    void crc() {
        QFETCH(QByteArray, input);
        QFETCH(int, crc);
        QCOMPARE(FrameCrc16(reinterpret_cast<const std::uint8_t*>(input.constData()),
                            static_cast<std::size_t>(input.size())),
                 std::uint16_t(crc));
    }

    void decoder_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("valid");
        // Frames closed with 3 or more body bytes whose CRC does not match.
        QTest::addColumn<int>("bad");
        const QByteArray body("123456789");
        QTest::newRow("check value frame") << QByteArray("\x7E"
                                                         "123456789\xEF\xBE\x7E")
                                           << 1 << 0;
        QTest::newRow("crc bytes swapped") << QByteArray("\x7E"
                                                         "123456789\xBE\xEF\x7E")
                                           << 0 << 1;
        // A flag right after a flag restarts the frame; it neither closes an
        // empty one nor leaves the frame.
        QTest::newRow("two opening flags") << QByteArray("\x7E\x7E"
                                                         "123456789\xEF\xBE\x7E")
                                           << 1 << 0;
        QTest::newRow("three opening flags") << QByteArray("\x7E\x7E\x7E"
                                                           "123456789\xEF\xBE\x7E")
                                             << 1 << 0;
        QTest::newRow("empty body with zero crc is too short")
            << QByteArray("\x7E\x00\x00\x7E", 4) << 0 << 0;
        QTest::newRow("two bytes too short") << QByteArray("\x7E\x01\x00\x7E", 4) << 0 << 0;
        QTest::newRow("three byte body") << Framed(QByteArray(1, '\x01')) << 1 << 0;
        QTest::newRow("noise before frame") << QByteArray("\x01\x02\xFF") + Framed(body) << 1 << 0;
        QTest::newRow("escaped flag and escape in body")
            << Framed(QByteArray("\x7E\x7D\x10\x7E", 4)) << 1 << 0;
        // 7D 5E stores 7E; 7D 7E stores 5E: neither ends the frame.
        QTest::newRow("escape before flag stores 0x5E")
            << QByteArray("\x7E\x41\x7D\x7E") + Crc(QByteArray("\x41\x5E")) + "\x7E" << 1 << 0;
        QTest::newRow("escaped 0x7E does not end the frame")
            << QByteArray("\x7E\x41\x7D\x5E\x42") + Crc(QByteArray("\x41\x7E\x42")) + "\x7E" << 1
            << 0;
        // The closing flag of body 1 does not open body 2; body 2's closing flag
        // opens a frame that never ends.
        QTest::newRow("shared flag") << Framed(body).chopped(1) + Framed(body) << 1 << 0;
        QTest::newRow("back to back frames") << Framed(body) + Framed(body) << 2 << 0;
        QTest::newRow("511 byte body fits") << Framed(QByteArray(509, 'a')) << 1 << 0;
        QTest::newRow("512 byte body dropped") << Framed(QByteArray(510, 'a')) << 0 << 0;
        QTest::newRow("512th byte as an escape pair dropped")
            << QByteArray(1, '\x7E') + QByteArray(511, 'a') + "\x7D\x5E" + "\x7E" << 0 << 0;
        QTest::newRow("bytes after overflow ignored until the next flag")
            << QByteArray(1, '\x7E') + QByteArray(512, 'a') + Framed(body).mid(1) << 0 << 0;
        QTest::newRow("overflow then a fresh frame")
            << QByteArray(1, '\x7E') + QByteArray(512, 'a') + Framed(body) << 1 << 0;
        // What a line with bit errors brings: the flags come through, the bodies do not.
        QTest::newRow("one bit flipped in the contents")
            << Framed(body).replace(3, 1, "\x32") << 0 << 1;
        QTest::newRow("bad CRC on the shortest body")
            << QByteArray("\x7E\x01\xFF\xFF\x7E", 5) << 0 << 1;
        QTest::newRow("bad 511 byte body")
            << Framed(QByteArray(509, 'a')).replace(1, 1, "b") << 0 << 1;
        QTest::newRow("bad frame between good ones")
            << Framed(body) + Framed("abc").replace(1, 1, "x") + Framed(body) << 2 << 1;
        // The closing flag of a bad frame opens nothing either.
        QTest::newRow("bad frame sharing its closing flag")
            << Framed("abc").replace(1, 1, "x").chopped(1) + Framed(body) << 0 << 1;
    }
    void decoder() {
        QFETCH(QByteArray, wire);
        QFETCH(int, valid);
        QFETCH(int, bad);
        FrameDecoder d;
        int valids = 0;
        int bads = 0;
        for (char ch : wire) {
            const FrameEnd end = d.Decode(static_cast<std::uint8_t>(ch));
            valids += end == FrameEnd::Valid ? 1 : 0;
            bads += end == FrameEnd::BadCrc ? 1 : 0;
        }
        QCOMPARE(valids, valid);
        QCOMPARE(bads, bad);
        // The main window's call says the same of the valid ones.
        FrameDecoder again;
        QCOMPARE(ValidFrames(again, wire), valid);
    }

    void decoderStateSurvivesSplitDelivery() {
        FrameDecoder d;
        const QByteArray wire = Framed(QByteArray("\x7D\x7E status", 9));
        int n = 0;
        for (int i = 0; i < wire.size(); i += 3)
            n += ValidFrames(d, wire.mid(i, 3));
        QCOMPARE(n, 1);
    }

    void resetClearsFlags() {
        FrameDecoder d;
        ValidFrames(d, QByteArray("\x7E\x41\x7D", 3));
        d.Reset();
        QVERIFY(!d.InFrame());
        // The escape flag is gone too: the next 0x7E opens a frame.
        QCOMPARE(ValidFrames(d, Framed("abc")), 1);
    }

    void onlineCountdown() {
        using L = OnlineIndicator::Label;
        OnlineIndicator o;
        QCOMPARE(o.ValidFrame(), L::Online);
        QCOMPARE(o.OnlineHold(), std::uint8_t(50));
        // A second frame only restarts the hold.
        QCOMPARE(o.ValidFrame(), L::Unchanged);
        int firings = 0;
        L last = L::Unchanged;
        while (last != L::Offline && firings < 5000) {
            last = o.TimerFired();
            ++firings;
        }
        QCOMPARE(last, L::Offline);
        QCOMPARE(firings, 50 * 25);
        QCOMPARE(o.OnlineHold(), std::uint8_t(0));
        // Offline stays offline; further ticks change nothing.
        for (int i = 0; i < 100; ++i)
            QCOMPARE(o.TimerFired(), L::Unchanged);
    }

    void slowTickIsNotRestartedByFrames() {
        using L = OnlineIndicator::Label;
        OnlineIndicator o;
        for (int i = 0; i < 24; ++i)
            o.TimerFired();
        QCOMPARE(o.ValidFrame(), L::Online);
        // The very next firing completes a slow tick: 1226 firings in all, not 1250.
        int firings = 0;
        while (o.TimerFired() != L::Offline)
            ++firings;
        QCOMPARE(firings + 1, 1 + 49 * 25);
    }
};

QTEST_APPLESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
