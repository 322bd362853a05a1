// f20-flash's rows, laid out for a terminal's size: never wider than its width less one column,
// the names cut first, keeping what tells one adapter from another; no more lines than fit,
// the rest summed up in one; and what a row says through a unit's life, --loop included.
#include "flash/FlashConsole.h"
#include "flash/PortBoard.h"

#include <QTest>

#include <cstdio>

namespace {

// With an eight-character serial number between them, this start (43 characters) and end (11) make
// names of 62 characters, too long to be shown whole beside the other columns in the rows below.
const QString ByIdStart = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_";
const QString ByIdEnd = "-if00-port0";

// Fills a row by hand, so that the layout is tested without a port or a clock; an empty device or
// unit stands for one not known.
PortRow Row(const QString& port, const QString& device, const QString& unit, const QString& state,
            qint64 seconds, const QString& then = {}) {
    PortRow row;
    row.port = port;
    row.device = device;
    row.unit = unit;
    row.state = state;
    row.seconds = seconds;
    row.then = then;
    // The kind is the state without its percentage: "writing 45 %" and "writing 10 %" both become
    // "writing" and can be counted together, while "waiting for power-on" stays whole.
    row.kind = state.section(' ', 0, 0) == "writing" ? "writing" : state;
    return row;
}

using Rows = std::vector<PortRow>;

} // namespace

// The macro specializes a template of the global namespace, so it has to stand outside the unnamed
// one.
Q_DECLARE_METATYPE(Rows)

class TestPortBoard : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs layout() once for each row added here. The column names and types must match
    // its QFETCH lines exactly, or the test aborts.
    void layout_data() {
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QStringList>("text");
        const QString unit = "\"DEMO1\" \"2.0.01\"";
        // Padded in full, a row takes 77 characters: 7 for the port, 16 device, 20 unit, 26 state,
        // 4 time, and a space between each two. That fits into the 79 allowed.
        QTest::newRow("room: the columns as they always were")
            << Rows{Row("COM1", "/dev/ttyUSB0", unit, "writing 45 %", 4),
                    Row("COM2", "/dev/ttyUSB1", {}, "waiting for power-on", 31)}
            << 80 << 24
            << QStringList{"COM1    /dev/ttyUSB0     \"DEMO1\" \"2.0.01\"     writing 45 %       "
                           "        0:04",
                           "COM2    /dev/ttyUSB1     -                    waiting for power-on"
                           "       0:31"};
        // The first row comes to exactly 79: port 8, device 13 and unit 17 with their spaces,
        // "verified 0:14" 13, and 28 for the dot and what follows it. Only the port's padding, and
        // that of a state with nothing after it, is left.
        QTest::newRow("an outcome kept while the port waits, the padding given up for it")
            << Rows{Row("COM3", "/dev/ttyUSB2", unit, "verified", 14, "waiting for the next unit"),
                    Row("COM4", "/dev/ttyUSB3", unit, "writing 5 %", 1)}
            << 80 << 24
            << QStringList{"COM3    /dev/ttyUSB2 \"DEMO1\" \"2.0.01\" verified 0:14 \u00b7 waiting "
                           "for the next unit",
                           "COM4    /dev/ttyUSB3 \"DEMO1\" \"2.0.01\" writing 5 %                "
                           "0:01"};
        // The names share their start and end; the serial numbers between tell them apart.
        QTest::newRow("by-id names: the part that differs stays")
            << Rows{Row(ByIdStart + "A50285BI" + ByIdEnd, {}, unit, "verified", 14,
                        "waiting for the next unit"),
                    Row(ByIdStart + "B9T4NK2Q" + ByIdEnd, {}, unit, "writing 45 %", 3)}
            << 80 << 24
            << QStringList{"\u2026A50285BI-if00-port0 \"DEMO1\" \"2.0.01\" verified 0:14 "
                           "\u00b7 waiting for the next unit",
                           "\u2026B9T4NK2Q-if00-port0 \"DEMO1\" \"2.0.01\" writing 45 %           "
                           "    0:03"};
        // One column less than 79 - 1 would need: 77 characters minus all the rest leave 13 for
        // the device, which hold an ellipsis, the serial's 8, "-if" and another ellipsis.
        QTest::newRow("by-id names as devices, narrower: cut on both sides of the serial")
            << Rows{Row("COM1", ByIdStart + "A50285BI" + ByIdEnd, unit, "verified", 14,
                        "waiting for the next unit"),
                    Row("COM2", ByIdStart + "B9T4NK2Q" + ByIdEnd, unit, "verified", 15,
                        "waiting for the next unit")}
            << 78 << 24
            << QStringList{"COM1 \u2026A50285BI-if\u2026 \"DEMO1\" \"2.0.01\" verified 0:14 "
                           "\u00b7 waiting for the next unit",
                           "COM2 \u2026B9T4NK2Q-if\u2026 \"DEMO1\" \"2.0.01\" verified 0:15 "
                           "\u00b7 waiting for the next unit"};
        // With a single row there is no other name to compare with. 59 characters less 28 for the
        // rest leave 31: the ellipsis and the last 30 of the name.
        QTest::newRow("one long name: its end")
            << Rows{Row(ByIdStart + "A50285BI" + ByIdEnd, {}, {}, "waiting for power-on", 2)} << 60
            << 20
            << QStringList{"\u2026R_USB_UART_A50285BI-if00-port0 - waiting for power-on 0:02"};
        // Port, device and unit take 35 of the 39 characters, so the state keeps three letters and
        // the ellipsis.
        QTest::newRow("too narrow even for the shortest names: the row's end goes")
            << Rows{Row("COM1", "/dev/ttyUSB0", unit, "verified", 14, "waiting for the next unit")}
            << 40 << 24 << QStringList{"COM1 /dev/ttyUSB0 \"DEMO1\" \"2.0.01\" ver\u2026"};
        Rows sixteen;
        // Every third port from the first one waits: i = 0, 3, 6, 9, 12 and 15, which makes 6
        // waiting and 10 writing.
        for (int i = 0; i < 16; ++i)
            sixteen.push_back(Row(QString("COM%1").arg(i + 1), {}, {},
                                  i % 3 ? "writing 10 %" : "waiting for power-on", 0));
        // 12 lines: a quarter kept for the lines above, one for the cursor: 8 lines.
        QStringList seven;
        // No row has a device, so that column is left out altogether, while the unit's keeps its
        // 20 characters for a mere "-".
        for (int i = 0; i < 7; ++i)
            seven << QString("%1 -                    %2 0:00")
                         .arg(QString("COM%1").arg(i + 1), -7)
                         .arg(i % 3 ? "writing 10 %" : "waiting for power-on", -26);
        // The seven rows shown hold 3 waiting and 4 writing, which leaves 3 and 6. The kinds come
        // in the order they first appear among the ports summed up: COM8 is writing, so writing
        // leads.
        QTest::newRow("sixteen ports on 12 lines: seven rows and the rest summed up")
            << sixteen << 80 << 12
            << seven + QStringList{"and 9 more ports: 6 writing, 3 waiting for power-on"};
        // With no row above it the line does not say "and ... more", and waiting leads because
        // COM1 waits.
        QTest::newRow("sixteen ports on 2 lines: one line for them all")
            << sixteen << 80 << 2 << QStringList{"16 ports: 6 waiting for power-on, 10 writing"};
        QTest::newRow("the summing line is cut as the rows are")
            << sixteen << 30 << 2 << QStringList{"16 ports: 6 waiting for powe\u2026"};
    }
    void layout() {
        QFETCH(Rows, rows);
        QFETCH(int, columns);
        QFETCH(int, lines);
        QFETCH(QStringList, text);
        const QStringList laidOut = PortRowsText(rows, {columns, lines});
        QCOMPARE(laidOut, text);
        // Strictly less, as the last column stays free. The rows equal the expected ones by now,
        // so this also catches an expected text written too wide.
        for (const QString& row : laidOut)
            QVERIFY2(row.size() < columns, qPrintable(row));
    }

    void elided_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("left");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fits") << "COM1" << 4 << false << "COM1";
        // The width includes the ellipsis: 8 leaves 7 characters of the text.
        QTest::newRow("end cut") << "/dev/ttyUSB0" << 8 << false << "/dev/tt\u2026";
        QTest::newRow("start cut") << "/dev/ttyUSB0" << 8 << true << "\u2026ttyUSB0";
        QTest::newRow("no room") << "COM1" << 0 << false << "";
        QTest::newRow("room for the ellipsis alone") << "COM1" << 1 << true << "\u2026";
        // U+1F50C, two UTF-16 units: never half of it.
        QTest::newRow("a character outside the basic plane, end")
            << "ab\U0001F50Ccd" << 4 << false << "ab\u2026";
        // Three units are left beside the ellipsis, and the third from the end is the character's
        // second half. It is dropped whole, so the result is 3 wide, not 4.
        QTest::newRow("a character outside the basic plane, start")
            << "ab\U0001F50Ccd" << 4 << true << "\u2026cd";
    }
    void elided() {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(bool, left);
        QFETCH(QString, shown);
        QCOMPARE(ElidedText(text, width, left), shown);
    }

    // A unit's life in its row: the read-back's progress, then its outcome with the unit's
    // time and the application and version it holds now, kept while the port waits for the
    // next unit (or has lost its line) and gone, with what it held, once the next is switched
    // on.
    void rowThroughAUnitsLife() {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        QVERIFY(out && err);
        {
            // The inner block destroys the board, then the console it uses, before the streams are
            // closed.
            FlashConsole console(out, err, false, true);
            PortBoard board(console);
            FlashOutput& port = board.Add("COM3", "/dev/ttyUSB2");
            // Asks the board anew at each call. simplified() folds the padding into single spaces,
            // so the checks do not depend on column widths; value(0) gives an empty text if there
            // is no row.
            const auto row = [&board] { return board.Rows().value(0).simplified(); };
            port.State("waiting for power-on");
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 - waiting for power-on 0:00");
            port.State("reading");
            port.UnitShown("\"DEMO0\" \"1.9.07\"");
            port.State("writing");
            port.ProgressStart(4096);
            port.Progress(1024);
            // 1024 of 4096 bytes is 25 %. The times stay 0:00 only while the steps follow each
            // other within a second.
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 \"DEMO0\" \"1.9.07\" writing 25 % 0:00");
            port.ProgressEnd();
            port.State("verifying");
            port.ProgressStart(4096);
            port.Progress(3072);
            // 3072 of 4096: the second ProgressStart counts afresh, with nothing left of the
            // writing's 1024.
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 \"DEMO0\" \"1.9.07\" verifying 75 % 0:00");
            port.ProgressEnd();
            port.UnitShown("\"DEMO1\" \"2.0.01\"");
            port.Outcome("verified");
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 \"DEMO1\" \"2.0.01\" verified 0:00");
            // After an outcome, a waiting state goes behind the dot instead of replacing the
            // outcome; the next such state replaces only that part.
            port.State("waiting for the next unit");
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 \"DEMO1\" \"2.0.01\" verified 0:00 \u00b7 waiting "
                            "for the next unit");
            port.State("line lost, looking for it");
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 \"DEMO1\" \"2.0.01\" verified 0:00 \u00b7 line "
                            "lost, looking for it");
            // The next unit: nothing of the last one's stays.
            port.State("reading");
            QCOMPARE(row(), "COM3 /dev/ttyUSB2 - reading 0:00");
        }
        std::fclose(out);
        std::fclose(err);
    }
};

// Guiless: the tests run under a QCoreApplication and need no display.
QTEST_GUILESS_MAIN(TestPortBoard)
#include "tst_portboard.moc"
