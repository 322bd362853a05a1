// The update dialog as the program wires it: the main window owns the port (a
// pseudo-terminal whose far end plays the unit on the real clock), the menu
// opens the dialog and received bytes reach it through the main window. The
// exchange's own cases are the session's tests; these keep the dialog's wiring,
// its close behaviour and the paths that once hung it.
#include "GuiTestSupport.h"
#include "Pty.h"
#include "SessionRig.h"
#include "app/Unit1.h"
#include "core/Globals.h"
#include "pack/Packer.h"
#include "sim/unit/UnitSim.h"
#include "update/unit11.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using f20sim::Ms;

using sessionrig::ClosingLines;
using sessionrig::Header;
const QString ReadFailed = "Cannot read from device. Please try again.";

// `length` bytes with a header, a pattern, and block 2 blank.
QByteArray Image(int length) {
    return sessionrig::Image(length, {2});
}

// The unit at the far end of a pseudo-terminal, on the real clock.
class PtyUnit : public QObject {
public:
    explicit PtyUnit(f20sim::SimOptions options) : sim(std::move(options)) {
        clock.start();
        pump.setInterval(1);
        connect(&pump, &QTimer::timeout, this, [this] {
            const QByteArray in = pty.Read(1 << 16, 1);
            f20sim::Bytes out =
                sim.Receive(std::span(reinterpret_cast<const std::uint8_t*>(in.constData()),
                                      std::size_t(in.size())),
                            Now());
            if (!out.empty())
                pty.Write(
                    QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size())));
        });
        pump.start();
    }
    void PowerOn() { sim.PowerOn(Now()); }
    QByteArray Flash(int length) const {
        return QByteArray(reinterpret_cast<const char*>(sim.Flash().data()), length);
    }

    Pty pty;
    f20sim::UnitSim sim;

private:
    Ms Now() const { return Ms(clock.elapsed()); }
    QElapsedTimer clock;
    QTimer pump;
};

// What a screen reader is told of `widget`.
QString AccessibleText(QWidget* widget, QAccessible::Text which) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    return a ? a->text(which) : QStringLiteral("(no accessible interface)");
}

// Presses `key` where the keyboard is now, as a person at the keyboard does.
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    QVERIFY2(target, "no window has the keyboard");
    QTest::keyClick(target, key, modifiers);
}

f20sim::SimOptions Quiet() {
    f20sim::SimOptions o;
    o.statusInterval = Ms(0);
    return o;
}

} // namespace

class TestUpdateDialog : public QObject, private WindowTest {
    Q_OBJECT

    // A program file carrying `image`, as the packer leaves it; none when empty.
    QString Program(const QByteArray& image) {
        const QString path = dir.filePath(image.isEmpty() ? "bare" : "packed");
        if (!WriteFile(path,
                       QByteArray(3000, 'p') + (image.isEmpty() ? "" : BuildPayloadRecord(image))))
            QTest::qFail("the program file could not be written", __FILE__, __LINE__);
        return path;
    }

    // The program's windows wired as at start-up, COM1 being the unit's line.
    struct Program1 {
        Program1(const QString& ini, const QString& program)
            : window(ini), dialog(program, window.Comm(), &window) {
            QObject::connect(&window, &TForm1::UpdateRequested, &dialog, &TForm11::Open);
            QObject::connect(&window, &TForm1::BootloaderBytesArrived, &dialog,
                             &TForm11::ReadArrived);
            window.show();
        }
        void Menu() {
            for (QAction* a : window.menuBar()->actions())
                if (a->text() == "&Update F20")
                    a->trigger();
        }
        void ClickUpdateNow() { dialog.findChild<QPushButton*>("Button1")->click(); }
        TForm1 window;
        TForm11 dialog;
    };

    std::unique_ptr<Program1> Start(PtyUnit& unit, const QByteArray& image) {
        if (!WriteFile(Ini(), "[Ports]\nCOM1=" + unit.pty.Path().toLocal8Bit() + "\n"))
            QTest::qFail("F20.INI could not be written", __FILE__, __LINE__);
        auto program = std::make_unique<Program1>(Ini(), Program(image));
        if (!program->window.PortOpen())
            qWarning("the unit's line did not open");
        return program;
    }

    static void OpenAndReadUnit(Program1& p, PtyUnit& unit) {
        p.Menu();
        QVERIFY(UpdateMode);
        QTRY_VERIFY(p.dialog.isVisible());
        QCOMPARE(p.dialog.Lines(), QStringList({"Switch on F20/F22"}));
        unit.PowerOn();
        QTRY_COMPARE_WITH_TIMEOUT(p.dialog.Lines(), QStringList({"Ready to program"}), 5000);
    }

    // Both windows close, so the program would end.
    static void ProgramCanEnd(Program1& p) {
        if (p.dialog.isVisible())
            p.dialog.close();
        QTRY_VERIFY_WITH_TIMEOUT(!p.dialog.isVisible(), 10000);
        QVERIFY(!UpdateMode);
        QVERIFY(p.window.close());
    }

private slots:
    void init() { StartTest(); }
    void cleanup() { EndTest(); }

    void embeddedVersion_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("damaged"); // a payload byte changed after packing
        QTest::newRow("carried") << Image(2048) << "2.0.01" << false;
        QTest::newRow("none") << QByteArray() << "None" << false;
        // 0xFF beyond the payload, as the unit is to hold the image.
        QTest::newRow("L = 26") << Image(2048).left(26) << QString::fromLatin1("2.0\xFF\xFF\xFF")
                                << false;
        QTest::newRow("carried, damaged after packing") << Image(2048) << "None" << true;
    }
    void embeddedVersion() {
        QFETCH(QByteArray, image);
        QFETCH(QString, label);
        QFETCH(bool, damaged);
        const QString program = Program(image);
        if (damaged) {
            QByteArray bytes = ReadFile(program);
            bytes[3000 + 13 + 100] = char(bytes[3000 + 13 + 100] ^ 0x01);
            QVERIFY(WriteFile(program, bytes));
        }
        TComm closed;
        TForm11 d(program, closed);
        QCOMPARE(d.windowTitle(), QString("F20 Firmware update"));
        QCOMPARE(d.geometry(), QRect(339, 246, 335, 368));
        QCOMPARE(d.EmbeddedVersion(), label);
        QVERIFY(!d.UpdateNowEnabled());
        QVERIFY(!d.TimersRunning());
    }

    // From the menu to the loaded firmware with the keyboard alone: Alt+U
    // opens the dialog, Tab leaves the read-only message list without typing
    // into it, "Update now" takes the focus once it is enabled and, being the
    // default button, starts the update on Return also from the message list.
    void keyboardOnly_data() {
        QTest::addColumn<bool>("backToMessages"); // Tab from "Update now" before Return
        QTest::newRow("Return where the dialog puts the focus") << false;
        QTest::newRow("Return in the message list") << true;
    }
    void keyboardOnly() {
        QFETCH(bool, backToMessages);
        BoxCloser boxes;
        PtyUnit unit(Quiet());
        auto p = Start(unit, Image(3 * 1024));
        QApplication::setActiveWindow(&p->window);
        QVERIFY(QTest::qWaitForWindowActive(&p->window));
        Press(Qt::Key_U, Qt::AltModifier);
        QTRY_VERIFY(p->dialog.isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), &p->dialog);
        auto* messages = p->dialog.findChild<QPlainTextEdit*>("Memo1");
        auto* updateNow = p->dialog.findChild<QPushButton*>("Button1");
        QVERIFY(messages && updateNow);
        QVERIFY(messages->isReadOnly());
        QCOMPARE(QApplication::focusWidget(), messages);
        // Nothing else takes the focus yet: Tab and Return type nothing into the list.
        Press(Qt::Key_Tab);
        Press(Qt::Key_Return);
        QCOMPARE(p->dialog.Lines(), QStringList({"Switch on F20/F22"}));
        QVERIFY(p->dialog.isVisible());

        unit.PowerOn();
        QTRY_COMPARE_WITH_TIMEOUT(p->dialog.Lines(), QStringList({"Ready to program"}), 5000);
        QVERIFY(updateNow->isEnabled());
        QVERIFY(updateNow->isDefault());
        QCOMPARE(QApplication::focusWidget(), updateNow);
        if (backToMessages) {
            Press(Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), messages);
            Press(Qt::Key_Tab); // leaves the list for the button again
            QCOMPARE(QApplication::focusWidget(), updateNow);
            Press(Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), messages);
        }
        Press(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(p->dialog.Lines().mid(1), ClosingLines, 20000);
        QCOMPARE(p->dialog.Lines().first(), QString("Sending new F20 firmware..."));
        QCOMPARE(unit.Flash(3 * 1024).left(2 * 1024), Image(3 * 1024).left(2 * 1024));
        QVERIFY(boxes.seen.isEmpty());
        // Escape still closes the dialog.
        Press(Qt::Key_Escape);
        QTRY_VERIFY(!p->dialog.isVisible());
        QVERIFY(!UpdateMode);
    }

    // What a screen reader says of each control: the list and the gauge by
    // name, the labels by their text (the unit's as read from it), the button
    // by its caption; each with a description where its text alone does not
    // say what it is.
    void accessibleNames() {
        BoxCloser boxes;
        PtyUnit unit(Quiet());
        const QByteArray installed = Header("TEST0", "1.0.0a");
        unit.sim.LoadFlash(std::vector<std::uint8_t>(installed.begin(), installed.end()));
        auto p = Start(unit, Image(2048));
        OpenAndReadUnit(*p, unit);
        struct Expected {
            const char* object;
            QString name;
            bool described;
        };
        const QList<Expected> controls = {
            {"Label1", "This program contains software version: ", false},
            {"Label4", "2.0.01", true},
            {"Memo1", "Messages", true},
            {"Gauge1", "Progress", true},
            {"Label2", "Application in unit: TEST0", true},
            {"Label3", "Version: 1.0.0a", true},
            {"Button1", "Update now", true},
        };
        for (const Expected& c : controls) {
            auto* w = p->dialog.findChild<QWidget*>(c.object);
            QVERIFY2(w, c.object);
            QCOMPARE(AccessibleText(w, QAccessible::Name), c.name);
            QVERIFY2(AccessibleText(w, QAccessible::Description).isEmpty() != c.described,
                     c.object);
        }
        // No control is left out of the table.
        for (QWidget* w : p->dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            QVERIFY2(std::any_of(controls.begin(), controls.end(),
                                 [w](const Expected& c) { return w->objectName() == c.object; }),
                     qPrintable(w->objectName()));
        ProgramCanEnd(*p);
    }

    // From the menu to the closing lines, byte for byte into the unit.
    void fullUpdateByteExact() {
        BoxCloser boxes;
        PtyUnit unit(Quiet());
        unit.sim.LoadFlash(std::vector<std::uint8_t>(300, 0x11));
        const QByteArray image = Image(9 * 1024 + 100);
        auto p = Start(unit, image);
        OpenAndReadUnit(*p, unit);
        QCOMPARE(p->dialog.UnitApplication(), QString("Unknown application in unit"));
        QVERIFY(p->dialog.UpdateNowEnabled());
        p->ClickUpdateNow();
        QTRY_COMPARE_WITH_TIMEOUT(p->dialog.Lines().mid(1), ClosingLines, 20000);
        QCOMPARE(p->dialog.Lines().first(), QString("Sending new F20 firmware..."));
        // Last, the gauge showed the read-back, over whole blocks.
        QCOMPARE(p->dialog.GaugeMax(), 10 * 1024);
        QCOMPARE(p->dialog.GaugeProgress(), 10 * 1024);
        QCOMPARE(p->dialog.Step(), BootStep::WaitAnnouncement);
        QVERIFY(!p->dialog.TimersRunning());
        QByteArray expect = image;
        expect.replace(2 * 1024, 1024, unit.Flash(3 * 1024).mid(2 * 1024)); // skipped
        QCOMPARE(unit.Flash(image.size()), expect);
        QCOMPARE(int(unit.sim.Counters().blocksWritten), 9);
        ProgramCanEnd(*p);
        QVERIFY(boxes.seen.isEmpty());
    }

    // Escape after "#" and before the slow tick, then reopen within 5 s: the
    // hidden dialog's header read is abandoned and nothing holds the close.
    void reopenWhileHiddenReadWaits() {
        BoxCloser boxes;
        PtyUnit unit(Quiet());
        auto p = Start(unit, Image(2048));
        QTimer escaper;
        connect(&escaper, &QTimer::timeout, this, [&] {
            if ((p->dialog.Step() == BootStep::EntryAcked ||
                 p->dialog.Step() == BootStep::Settled) &&
                p->dialog.isVisible())
                QTest::keyClick(&p->dialog, Qt::Key_Escape);
        });
        escaper.start(1);
        p->Menu();
        unit.PowerOn();
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.isVisible(), 3000);
        escaper.stop();
        QTRY_VERIFY_WITH_TIMEOUT(p->dialog.Busy(), 1000); // the hidden dialog reads
        p->Menu();
        QTRY_VERIFY(p->dialog.isVisible());
        QVERIFY(!p->dialog.Busy());
        QTest::qWait(5500); // past the abandoned read's time-out
        QCOMPARE(p->dialog.Lines(), QStringList({"Switch on F20/F22"}));
        QCOMPARE(p->dialog.Step(), BootStep::WaitAnnouncement);
        ProgramCanEnd(*p);
    }

    // After a successful read the reopened dialog keeps "Update now" enabled;
    // once the next read is under way a click starts nothing inside it, with or
    // without firmware to write.
    void clickWhileTheNextReadWaits_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::newRow("firmware carried") << Image(4096);
        QTest::newRow("no firmware") << QByteArray();
    }
    void clickWhileTheNextReadWaits() {
        QFETCH(QByteArray, image);
        BoxCloser boxes;
        PtyUnit unit(Quiet());
        unit.sim.LoadFlash(std::vector<std::uint8_t>(256, 0x00));
        auto p = Start(unit, image);
        OpenAndReadUnit(*p, unit);
        p->dialog.close();
        QTRY_VERIFY(!p->dialog.isVisible());
        p->Menu();
        QTRY_VERIFY(p->dialog.isVisible());
        QVERIFY(p->dialog.UpdateNowEnabled());
        // The unit goes quiet after "#": the next header read waits its 5 s.
        QTimer silencer;
        connect(&silencer, &QTimer::timeout, this, [&] {
            if (p->dialog.Step() == BootStep::Settled)
                unit.sim.PowerOff();
        });
        silencer.start(1);
        unit.PowerOn();
        QTRY_VERIFY_WITH_TIMEOUT(p->dialog.Busy(), 3000);
        QVERIFY(!p->dialog.UpdateNowEnabled());
        p->ClickUpdateNow();
        p->dialog.close(); // held until the read ends
        QVERIFY(p->dialog.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.isVisible(), 7000);
        QCOMPARE(p->dialog.Lines(), QStringList({ReadFailed}));
        QCOMPARE(p->dialog.UnitApplication(), QString());
        QVERIFY(!p->dialog.UpdateNowEnabled());
        QCOMPARE(int(unit.sim.Counters().blocksReceived), 0);
        ProgramCanEnd(*p);
    }

    void missingRecordEndsTheRun() {
        BoxCloser boxes;
        PtyUnit unit(Quiet());
        auto p = Start(unit, QByteArray());
        OpenAndReadUnit(*p, unit);
        p->ClickUpdateNow();
        QCOMPARE(p->dialog.Lines(), QStringList({"Cannot locate code data"}));
        QCOMPARE(p->dialog.Step(), BootStep::WaitAnnouncement);
        QVERIFY(!p->dialog.TimersRunning());
        ProgramCanEnd(*p);
    }

    void closeRequestWaitsForTheRun_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("close box") << false;
        QTest::newRow("escape key") << true;
    }
    void closeRequestWaitsForTheRun() {
        QFETCH(bool, escape);
        BoxCloser boxes;
        f20sim::SimOptions options = Quiet();
        options.writeTime = Ms(40);
        PtyUnit unit(options);
        auto p = Start(unit, Image(8 * 1024));
        OpenAndReadUnit(*p, unit);
        p->ClickUpdateNow();
        QTRY_VERIFY(unit.sim.Counters().blocksReceived >= 1);
        if (escape)
            QTest::keyClick(&p->dialog, Qt::Key_Escape);
        else
            p->dialog.close();
        QVERIFY(p->dialog.isVisible());
        QVERIFY(UpdateMode);
        // The run goes on to its end and the dialog closes after it.
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.isVisible(), 10000);
        QCOMPARE(p->dialog.Lines().mid(1), ClosingLines);
        QCOMPARE(int(unit.sim.Counters().blocksWritten), 7);
        ProgramCanEnd(*p);
    }

    void closeRequestWaitsForTheHeaderRead() {
        BoxCloser boxes;
        f20sim::SimOptions options = Quiet();
        options.faults.shortRead = 10;
        PtyUnit unit(options);
        auto p = Start(unit, Image(1024));
        p->Menu();
        unit.PowerOn();
        QTRY_VERIFY_WITH_TIMEOUT(p->dialog.Busy(), 3000);
        p->dialog.close();
        QTest::qWait(200);
        QVERIFY(p->dialog.isVisible());
        QVERIFY(UpdateMode);
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.isVisible(), 7000);
        QCOMPARE(p->dialog.Lines(), QStringList({ReadFailed}));
        ProgramCanEnd(*p);
    }

    // A stop signal during a run: what closes the program comes once the run
    // has stopped after its block in flight and its line is in the record,
    // also while another program holds the record meanwhile.
    void stopWaitsForTheRecord() {
        BoxCloser boxes;
        f20sim::SimOptions options = Quiet();
        options.writeTime = Ms(40);
        PtyUnit unit(options);
        auto p = Start(unit, Image(8 * 1024));
        const QString record = dir.filePath("held.csv");
        QVERIFY(WriteFile(record, ""));
        p->dialog.KeepUpdateRecord(record, [&p] {
            return TForm11::PortName{"COM1", p->window.Comm().DevicePath()};
        });
        OpenAndReadUnit(*p, unit);
        // Another program's hold: flock sets this descriptor against the dialog's.
        const int holder = ::open(QFile::encodeName(record).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        auto release = qScopeGuard([holder] { ::close(holder); });
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        p->ClickUpdateNow();
        QTRY_VERIFY(unit.sim.Counters().blocksReceived >= 1);
        bool closing = false;
        p->dialog.StopThen([&closing] { closing = true; });
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.Busy(), 10000);
        QVERIFY(p->dialog.RecordPending());
        QVERIFY(!closing);
        release.dismiss();
        ::close(holder);
        QTRY_VERIFY_WITH_TIMEOUT(closing, 5000);
        QVERIFY(!p->dialog.RecordPending());
        const QList<QByteArray> lines = ReadFile(record).split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[1].contains(",Programming stopped - the unit must be programmed again,"),
                 lines[1].constData());
        ProgramCanEnd(*p);
    }

    // The dialog reads the unit back before it says the firmware is loaded: a
    // unit that acknowledged a block it stored wrongly fails the run, with the
    // address; one that reads only its header is said to be unverified, then
    // closes as before. The record says what the read-back found.
    void readBackInTheDialog_data() {
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("verify"); // the record's column
        QTest::newRow("a block stored wrongly")
            << true
            << QStringList({"Sending new F20 firmware...", "Program write failed - please repeat",
                            "Read back: the unit holds something else than the image at "
                            "0x0002052C."})
            << QByteArray("differs at 0x0002052C");
        QTest::newRow("a unit that reads only its header")
            << false
            << QStringList({"Sending new F20 firmware...",
                            "This unit answers reads only at its header: not verified. Restart "
                            "device to verify operation."}) +
                   ClosingLines
            << QByteArray("not verified: this unit answers reads only at its header");
    }
    void readBackInTheDialog() {
        QFETCH(bool, corrupt);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, verify);
        BoxCloser boxes;
        f20sim::SimOptions options = Quiet();
        if (corrupt)
            options.faults.corruptBlocks = {2};
        else
            options.faults.headerOnlyReads = true;
        PtyUnit unit(options);
        auto p = Start(unit, Image(3 * 1024));
        const QString record = dir.filePath(QString("readback-%1.csv").arg(corrupt));
        p->dialog.KeepUpdateRecord(record, [&p] {
            return TForm11::PortName{p->window.Comm().DeviceName(), p->window.Comm().DevicePath()};
        });
        OpenAndReadUnit(*p, unit);
        p->ClickUpdateNow();
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.TimersRunning(), 20000);
        QCOMPARE(p->dialog.Lines(), lines);
        QVERIFY(!p->dialog.UpdateNowEnabled());
        QCOMPARE(p->dialog.Step(), BootStep::WaitAnnouncement);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
        const QList<QByteArray> f = ReadFile(record).split('\n').value(1).trimmed().split(',');
        QCOMPARE(f.value(11), verify);
        QVERIFY(boxes.seen.isEmpty());
        ProgramCanEnd(*p);
    }

    // Each run leaves its line in the record beside the settings file, wired as
    // the program wires it; a record that cannot be written changes nothing the
    // dialog shows.
    void updateRecord_data() {
        QTest::addColumn<unsigned>("refuseBlock"); // 0: none
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("blocks");
        const QStringList loaded = QStringList("Sending new F20 firmware...") + ClosingLines;
        QTest::newRow("written") << 0u << true << loaded << 3;
        QTest::newRow("refused block")
            << 2u << true
            << QStringList({"Sending new F20 firmware...", "Program write failed - please repeat"})
            << 1;
        QTest::newRow("record cannot be written") << 0u << false << loaded << 3;
    }
    void updateRecord() {
        QFETCH(unsigned, refuseBlock);
        QFETCH(bool, writable);
        QFETCH(QStringList, lines);
        QFETCH(int, blocks);
        BoxCloser boxes;
        f20sim::SimOptions options = Quiet();
        if (refuseBlock)
            options.faults.refuseBlocks = {refuseBlock};
        PtyUnit unit(options);
        const QByteArray installed = Header("TEST0", "1.0.0a");
        unit.sim.LoadFlash(std::vector<std::uint8_t>(installed.begin(), installed.end()));
        auto p = Start(unit, Image(4 * 1024)); // blocks 0, 1 and 3 carry data
        const QString record = writable ? UpdateRecordBeside(p->window.Settings().InUse())
                                        : dir.filePath("missing/F20-updates.csv");
        QFile::remove(record);
        // The shop names its work in F20.INI; the windows ask nothing.
        QVERIFY(WriteFile(Ini(), ReadFile(Ini()) + "[Record]\nOperator=J. Doe\nWorkOrder=WO-7\n"));
        p->dialog.NameRecordWork(Ini(), "9.8.7", "ab12");
        p->dialog.KeepUpdateRecord(record, [&p] {
            return TForm11::PortName{p->window.Comm().DeviceName(), p->window.Comm().DevicePath()};
        });
        OpenAndReadUnit(*p, unit);
        p->ClickUpdateNow();
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.TimersRunning(), 20000);
        // The line is written off the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(!p->dialog.RecordPending(), 20000);
        QCOMPARE(p->dialog.Lines(), lines);
        QVERIFY(boxes.seen.isEmpty());
        if (!writable) {
            QVERIFY(!QFile::exists(record));
        } else {
            const QList<QByteArray> text = ReadFile(record).split('\n');
            QCOMPARE(text.size(), 3);
            QVERIFY(text[0].startsWith("time,port,device,unit application,"));
            const QList<QByteArray> f = text[1].trimmed().split(',');
            // The dialog reads the unit back once every block is in: the verify
            // column says what it found.
            QCOMPARE(f.size(), 19);
            QCOMPARE(f[11], refuseBlock ? QByteArray() : QByteArray("match"));
            // Operator, work order, the unit's part and serial number (which
            // the updater is not told), version, program and image SHA-256.
            QCOMPARE(f.mid(12, 6), QList<QByteArray>({"J. Doe", "WO-7", "", "", "9.8.7", "ab12"}));
            QVERIFY2(
                QRegularExpression("^[0-9a-f]{64}$").match(QString::fromLatin1(f[18])).hasMatch(),
                f[18].constData());
            QVERIFY(QDateTime::fromString(QString::fromLatin1(f[0]), Qt::ISODate).isValid());
            QCOMPARE(QString::fromLatin1(f[1]), QString("COM1"));
            QCOMPARE(QString::fromLatin1(f[2]), unit.pty.Path());
            QCOMPARE(f.mid(3, 4), QList<QByteArray>({"TEST0", "1.0.0a", "DEMO2", "2.0.01"}));
            QCOMPARE(QString::fromLatin1(f[7]),
                     lines.last() == ClosingLines.last() ? ClosingLines.first() : lines.last());
            QCOMPARE(f[8].toInt(), blocks);
        }
        ProgramCanEnd(*p);
    }
};

QTEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
