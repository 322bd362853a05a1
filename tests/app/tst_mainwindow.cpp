#include "Globals.h"
#include "GuiTestSupport.h"
#include "MessageBoxes.h"
#include "Pty.h"
#include "Unit1.h"

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

class TestMainWindow : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString Ini() const { return dir.filePath("F20.INI"); }

private slots:
    void init() {
        QFile::remove(Ini());
        PortOpen = false;
        UpdateMode = false;
        PortIndex = 0;
    }

    void windowAsDesigned() {
        BoxCloser boxes;
        WriteFile(Ini(), "[Ports]\nCOM1=/dev/null-f20\n");
        TForm1 w(Ini());
        QCOMPARE(w.windowTitle(), QString("Corvane Avionics Intercom firmware updater"));
        QCOMPARE(w.size(), QSize(428, 472));
        QCOMPARE(w.pos(), QPoint(533, 200));
        auto* label = w.findChild<QLabel*>("Label1");
        QCOMPARE(label->text(), QString("Device Offline"));
        QCOMPARE(label->x(), 144);
        QVERIFY(label->font().bold());
        QCOMPARE(label->font().pixelSize(), 16);
        const QStringList lines = w.findChild<QPlainTextEdit*>("Memo1")->toPlainText().split('\n');
        QCOMPARE(lines.size(), 26);
        QCOMPARE(lines[2], QString("device that is not an F20 intercom. Note: This appliation "
                                   "cannot update"));
        QCOMPARE(lines[5], QString("On the Veskar go Menu->Intercom->Miscellaneous and then tap "
                                   "on \"Firmware\"."));
        QCOMPARE(lines[11], QString("Priovide a suitable 12V DC  power source for the F20."));
        QCOMPARE(lines[15], QString("Ensure the F20 is swtched on - the label above must read "
                                    "\"Device online\"."));
        QCOMPARE(lines[24], QString("Note: Please use switch for the power - plugging the unit "
                                    "in and out may "));
        QCOMPARE(lines[25], QString("be unreliable."));
        QStringList menu;
        for (QAction* a : w.menuBar()->actions())
            menu << a->text();
        QCOMPARE(menu, QStringList({"&Setup", "&Update F20"}));
    }

    void settingsAtStartAndClose_data() {
        QTest::addColumn<QByteArray>("commsPort"); // empty: no settings file
        QTest::addColumn<QString>("device");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("no settings file") << QByteArray() << "COM1" << QByteArray("0");
        QTest::newRow("7 opens COM8") << QByteArray("7") << "COM8" << QByteArray("7");
        QTest::newRow("300 tries COM45, writes 0")
            << QByteArray("300") << "COM45" << QByteArray("0");
        QTest::newRow("15 kept") << QByteArray("15") << "COM16" << QByteArray("15");
        QTest::newRow("16 written as 0") << QByteArray("16") << "COM17" << QByteArray("0");
        QTest::newRow("hex") << QByteArray("$0a") << "COM11" << QByteArray("10");
    }
    void settingsAtStartAndClose() {
        QFETCH(QByteArray, commsPort);
        QFETCH(QString, device);
        QFETCH(QByteArray, written);
        BoxCloser boxes;
        // Every other byte of the file survives the close.
        const QByteArray head =
            "; F20 updater\r\n[Ports]\r\nCOM99=/dev/null\r\n\r\n[Setup]\r\nCommsPort=";
        const QByteArray tail = "\r\nOther=x\r\n";
        if (!commsPort.isEmpty())
            WriteFile(Ini(), head + commsPort + tail);
        TForm1 w(Ini());
        w.show();
        QCOMPARE(w.Comm().DeviceName(), device);
        QVERIFY(w.close());
        if (commsPort.isEmpty())
            QCOMPARE(ReadFile(Ini()), "[Setup]\r\nCommsPort=" + written + "\r\n");
        else
            QCOMPARE(ReadFile(Ini()), head + written + tail);
    }

    void validFramesSwitchOnline() {
        Pty pty;
        WriteFile(Ini(), "[Setup]\nCommsPort=0\n[Ports]\nCOM1=" + pty.Path().toLocal8Bit() + "\n");
        BoxCloser boxes;
        TForm1 w(Ini());
        w.show();
        QVERIFY(PortOpen);
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(w.StatusText(), QString("Device Offline"));
        // Noise and a bad frame change nothing.
        pty.Write(QByteArray("\x01\x7E\x00\x00\x7E"
                             "\x7E"
                             "123456789\xBE\xEF\x7E",
                             19));
        QTest::qWait(300);
        QCOMPARE(w.StatusText(), QString("Device Offline"));
        pty.Write(StatusFrame());
        QTRY_COMPARE_WITH_TIMEOUT(w.StatusText(), QString("Device Online"), 3000);
        QCOMPARE(w.findChild<QLabel*>("Label1")->x(), 144);

        // While an update runs the bytes go to the bootloader receiver instead.
        QByteArray toBootloader;
        w.BootloaderReceiver = [&](std::uint8_t b) { toBootloader.append(char(b)); };
        UpdateMode = true;
        pty.Write("OK\r");
        QTRY_COMPARE_WITH_TIMEOUT(toBootloader, QByteArray("OK\r"), 3000);
        UpdateMode = false;

        // The far end goes away: the program stays up, idle, and sends nothing.
        pty.Close();
        QTRY_VERIFY_WITH_TIMEOUT(!PortOpen, 3000);
        const double before = CpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(CpuSeconds() - before < 0.5, "busy after the port went away");
        QCOMPARE(w.StatusText(), QString("Device Online"));
        QVERIFY(w.close());
        QVERIFY(boxes.seen.isEmpty());
    }

    void portHeldByAnotherProgram() {
        Pty pty;
        WriteFile(Ini(), "[Setup]\nCommsPort=3\n[Ports]\nCOM4=" + pty.Path().toLocal8Bit() + "\n");
        Holder holder(pty.Path());
        BoxCloser boxes;
        TForm1 w(Ini());
        w.show();
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].text,
                 QString("The selected port COM4 is not available, please choose another if "
                         "possible or free this port if it is in use by another application."));
        QCOMPARE(boxes.seen[0].title, QString("Corvane Avionics VHF transceiver"));
        QVERIFY(!PortOpen);
        QVERIFY(w.isVisible());
        QCOMPARE(w.StatusText(), QString("Device Offline"));
        // Frames from the unit cannot arrive; nothing crashes when the line is written.
        pty.Write(StatusFrame());
        QTest::qWait(200);
        QCOMPARE(w.StatusText(), QString("Device Offline"));
    }

    void unwritableSettingsRefuseTheClose() {
        BoxCloser boxes;
        const QString path = dir.filePath("missing/F20.INI");
        TForm1 w(path);
        w.show();
        boxes.seen.clear(); // no device behind COM1 on a test machine: not this test's concern
        PortIndex = 44;
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].text, "Unable to write to " + path);
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        QCOMPARE(PortIndex, std::uint8_t(0)); // already cut before the write failed
        // Each attempt tries again; once writable the window closes.
        QDir(dir.path()).mkdir("missing");
        QVERIFY(w.close());
        QCOMPARE(ReadFile(path), QByteArray("[Setup]\r\nCommsPort=0\r\n"));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
