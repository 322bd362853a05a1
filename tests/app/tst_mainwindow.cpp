#include "FaultFiles.h"
#include "GuiTestSupport.h"
#include "PortHolder.h"
#include "Pty.h"
#include "app/Unit1.h"
#include "app/ViewLog.h"
#include "core/Globals.h"
#include "link/Link.h"
#include "widgets/MessageBoxes.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// What this process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved = ::dup(2);
        file.open();
        ::dup2(file.handle(), 2);
    }
    ~StderrCapture() { Restore(); }
    QString Text() {
        Restore();
        file.seek(0);
        return QString::fromLocal8Bit(file.readAll());
    }

private:
    void Restore() {
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};

// A copy of the built updater in `folder`, started there with an empty
// per-user settings folder; its standard error is kept.
class Updater {
public:
    explicit Updater(const QString& folder) : folder(folder) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", folder);
        env.insert("XDG_CONFIG_HOME", folder + "/config");
        proc.setProcessEnvironment(env);
    }
    ~Updater() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    bool Start() {
        const QString program = folder + "/f20-updater";
        if (!QFile::copy(qEnvironmentVariable("F20_BUILD_DIR") + "/f20-updater", program))
            return false;
        proc.start(program);
        return proc.waitForStarted();
    }
    // Waits up to 10 s for standard error to hold `text`.
    bool WaitError(const QString& text) {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && proc.state() == QProcess::Running) {
            err += QString::fromLocal8Bit(proc.readAllStandardError());
            if (err.contains(text))
                return true;
            proc.waitForReadyRead(50);
        }
        return false;
    }
    // Waits up to 10 s for it to hold `device` open.
    bool WaitHolding(const QString& device) {
        QDeadlineTimer deadline(10000);
        const QString fds = QStringLiteral("/proc/%1/fd").arg(proc.processId());
        while (!deadline.hasExpired() && proc.state() == QProcess::Running) {
            for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System))
                if (QFile::symLinkTarget(fds + "/" + fd) == device)
                    return true;
            QTest::qWait(20);
        }
        return false;
    }
    void Signal(int signal) { ::kill(pid_t(proc.processId()), signal); }
    // The exit code once it has ended; -1 when it crashed or is still running.
    int Finish() {
        proc.waitForFinished(10000);
        err += QString::fromLocal8Bit(proc.readAllStandardError());
        return proc.state() == QProcess::NotRunning && proc.exitStatus() == QProcess::NormalExit
                   ? proc.exitCode()
                   : -1;
    }

    QString folder;
    QProcess proc;
    QString err;
};

// The f20.view lines logged while it lives, as JSON objects.
class ViewLines {
public:
    ViewLines() {
        lines = this;
        previous = qInstallMessageHandler(Handle);
        QLoggingCategory::setFilterRules(QStringLiteral("f20.view.info=true"));
    }
    ~ViewLines() {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);
        lines = nullptr;
    }
    bool Contains(const QJsonObject& wanted) const {
        return std::any_of(seen.begin(), seen.end(), [&](const QJsonObject& line) {
            for (auto it = wanted.begin(); it != wanted.end(); ++it)
                if (line.value(it.key()) != it.value())
                    return false;
            return true;
        });
    }
    QList<QJsonObject> seen;

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (lines && QByteArray(context.category) == "f20.view")
            lines->seen << QJsonDocument::fromJson(text.toUtf8()).object();
        else if (lines && lines->previous)
            lines->previous(type, context, text);
    }
    static inline ViewLines* lines = nullptr;
    QtMessageHandler previous = nullptr;
};

// One start and close of the main window with the settings files as a row lays
// them out; "PTY" in a text stands for the pseudo-terminal's path.
struct SettingsCase {
    QByteArray programText; // F20.INI beside the program; empty: no file
    bool programFileReadOnly = false;
    bool programFolderReadOnly = false;
    QByteArray userText; // the per-user F20.INI; empty: no file yet
    bool userFolderUsable = true;
    QString opened;                // the port opened at start
    QByteArray programAfter;       // empty: no file
    QByteArray userAfter;          // empty: no file
    bool unableToWriteBox = false; // the "Unable to write to" box, naming the per-user file
    bool userFileNext = false; // the next start, with the place as it is, uses the per-user file
};

} // namespace

Q_DECLARE_METATYPE(SettingsCase)

class TestMainWindow : public QObject, private WindowTest {
    Q_OBJECT

private slots:
    void initTestCase() { UseFormFonts(); }
    void init() { StartTest(); }
    void cleanup() { EndTest(); }

    void windowAsDesigned() {
        BoxCloser boxes;
        QVERIFY(WriteFile(Ini(), "[Ports]\nCOM1=/dev/null-f20\n"));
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

    // Both menu items by their Alt keys; a screen reader reads the instructions
    // by name and the status label as its text.
    void keyboardAndScreenReader() {
        BoxCloser boxes;
        QVERIFY(WriteFile(Ini(), "[Ports]\nCOM1=/dev/null-f20\n"));
        TForm1 w(Ini());
        int setup = 0, update = 0;
        connect(&w, &TForm1::SetupRequested, this, [&setup] { ++setup; });
        connect(&w, &TForm1::UpdateRequested, this, [&update] { ++update; });
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* memo = w.findChild<QPlainTextEdit*>("Memo1");
        const QString instructions = memo->toPlainText();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(setup, 1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::AltModifier);
        QTRY_COMPARE(update, 1);
        QCOMPARE(setup, 1);

        const auto said = [](QWidget* widget, QAccessible::Text which) {
            return QAccessible::queryAccessibleInterface(widget)->text(which);
        };
        auto* label = w.findChild<QLabel*>("Label1");
        QCOMPARE(said(label, QAccessible::Name), QString("Device Offline"));
        QVERIFY(!said(label, QAccessible::Description).isEmpty());
        QCOMPARE(said(memo, QAccessible::Name), QString("Instructions"));
        QVERIFY(!said(memo, QAccessible::Description).isEmpty());
        QCOMPARE(said(memo, QAccessible::Value), instructions);
        QVERIFY(boxes.seen.size() <= 1); // COM1 is not available
    }

    // What a harness waits on: the window shown, its label as painted, its
    // message list line by line, a new label text once it is painted.
    void viewLogReportsWhatShows() {
        BoxCloser boxes;
        QVERIFY(WriteFile(Ini(), "[Ports]\nCOM1=/dev/null-f20\n"));
        ViewLines view;
        static bool installed = false;
        if (!installed)
            InstallViewLog(*qApp);
        installed = true;
        TForm1 w(Ini());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(view.Contains({{"window", "TForm1"}, {"shown", true}}));
        QTRY_VERIFY(
            view.Contains({{"window", "TForm1"}, {"label", "Label1"}, {"text", "Device Offline"}}));
        const QString line5 = w.findChild<QPlainTextEdit*>("Memo1")->toPlainText().split('\n')[5];
        QVERIFY(view.Contains({{"window", "TForm1"}, {"list", "Memo1"}, {"line", line5}}));
        w.findChild<QLabel*>("Label1")->setText("Shown now");
        QTRY_VERIFY(view.Contains({{"label", "Label1"}, {"text", "Shown now"}}));
        w.findChild<QPlainTextEdit*>("Memo1")->appendPlainText("one more");
        QVERIFY(view.Contains({{"list", "Memo1"}, {"line", "one more"}}));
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
            QVERIFY(WriteFile(Ini(), head + commsPort + tail));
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
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=0\n[Ports]\nCOM1=" + pty.Path().toLocal8Bit() +
                                     "\n"));
        BoxCloser boxes;
        TForm1 w(Ini());
        w.show();
        QVERIFY(w.PortOpen());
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
        connect(&w, &TForm1::BootloaderBytesArrived, this, [&](int count) {
            std::array<std::uint8_t, UpdateReadCap> bytes;
            const int n = ReadReceived(w.Comm(), count, bytes);
            toBootloader.append(reinterpret_cast<const char*>(bytes.data()), n);
        });
        UpdateMode = true;
        pty.Write("OK\r");
        QTRY_COMPARE_WITH_TIMEOUT(toBootloader, QByteArray("OK\r"), 3000);
        UpdateMode = false;

        QVERIFY(w.close());
        QVERIFY(boxes.seen.isEmpty());
    }

    // The adapter is unplugged and plugged in again: "Device Offline" at once,
    // no box, no busy loop, and the same port back within seconds.
    void lostDeviceShowsAndRecovers() {
        Replug line;
        QVERIFY(WriteFile(Ini(),
                          "[Setup]\nCommsPort=1\n[Ports]\nCOM2=" + line.path.toLocal8Bit() + "\n"));
        BoxCloser boxes;
        TForm1 w(Ini());
        w.show();
        QVERIFY(w.PortOpen());
        line.pty->Write(StatusFrame());
        QTRY_COMPARE_WITH_TIMEOUT(w.StatusText(), QString("Device Online"), 3000);

        line.Unplug();
        QTRY_COMPARE_WITH_TIMEOUT(w.StatusText(), QString("Device Offline"), 1000);
        QVERIFY(!w.PortOpen());
        const double before = CpuSeconds();
        QTest::qWait(2500); // two attempts to open it again, quietly
        QVERIFY2(CpuSeconds() - before < 0.5, "busy after the port went away");
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(!w.PortOpen());

        line.Plug();
        // Tried once a second; each try looks through /proc for holders, which
        // takes a while on a loaded machine and under the sanitizers.
        QTRY_VERIFY_WITH_TIMEOUT(w.PortOpen(), 10000);
        QCOMPARE(w.Comm().DeviceName(), QString("COM2"));
        QCOMPARE(w.StatusText(), QString("Device Offline"));
        line.pty->Write(StatusFrame());
        QTRY_COMPARE_WITH_TIMEOUT(w.StatusText(), QString("Device Online"), 3000);
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(w.close());
        QCOMPARE(ReadFile(Ini()).left(20), QByteArray("[Setup]\nCommsPort=1\n"));
    }

    // A settings file that is not text reads as far as it goes, and standard
    // error says so once, with the port that leaves: a unit must never be
    // answered on a port nobody chose without a word.
    void settingsNotText_data() {
        QTest::addColumn<QByteArray>("text"); // PTY: the test's line
        QTest::addColumn<QString>("port");    // as the warning names it
        QTest::addColumn<QString>("problem");
        QTest::newRow("garbage: COM1")
            << QByteArray("\x8F\x00\xFF\x13[Setup]\x02\nCommsPort=\x05", 24) << "COM1"
            << "it is not a text file (a byte that is not UTF-8 at byte 0)";
        QTest::newRow("a NUL among good lines: the port they give")
            << QByteArray("[Setup]\nCommsPort=1\n[Ports]\nCOM2=PTY\n\0\0", 39) << "COM2 (PTY)"
            << "it is not a text file (control character 0x00 at byte 37)";
    }
    void settingsNotText() {
        QFETCH(QByteArray, text);
        QFETCH(QString, port);
        QFETCH(QString, problem);
        Pty pty;
        QByteArray contents = text;
        contents.replace("PTY", pty.Path().toLocal8Bit());
        problem.replace("37", QString::number(37 - 3 + pty.Path().size()));
        QVERIFY(WriteFile(Ini(), contents));
        BoxCloser boxes;
        StderrCapture err;
        TForm1 w(Ini());
        const QString printed = err.Text();
        const QString warning = "The settings file " + Ini() + " could not be read: " + problem +
                                "; " + port.replace("PTY", pty.Path()) + " is the port used.\n";
        QVERIFY2(printed.startsWith(warning), qPrintable(printed));
        QCOMPARE(printed.count("could not be read"), 1);
        QCOMPARE(w.Comm().DeviceName(), port.left(4));
        boxes.seen.clear(); // COM1 may have no device here: not this test's concern
    }

    void portHeldByAnotherProgram() {
        Pty pty;
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=3\n[Ports]\nCOM4=" + pty.Path().toLocal8Bit() +
                                     "\n"));
        const PortHolder holder(pty.Path());
        QVERIFY(holder.Holding());
        BoxCloser boxes;
        StderrCapture err;
        TForm1 w(Ini());
        const QString printed = err.Text();
        w.show();
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].text,
                 QString("The selected port COM4 is not available, please choose another if "
                         "possible or free this port if it is in use by another application."));
        QCOMPARE(boxes.seen[0].title, QString("Corvane Avionics VHF transceiver"));
        // The details name the device and the program that holds it; standard
        // error has the same.
        const QString details = boxes.seen[0].details;
        QVERIFY2(details.startsWith("Device: " + pty.Path() + "\nReason: in use by cat (process " +
                                    QString::number(holder.Pid()) + ")"),
                 qPrintable(details));
        QVERIFY2(details.contains("\nClose cat, which holds the port"), qPrintable(details));
        QCOMPARE(printed, boxes.seen[0].text + "\n" + details + "\n");
        QVERIFY(!w.PortOpen());
        QVERIFY(w.isVisible());
        QCOMPARE(w.StatusText(), QString("Device Offline"));
        // Frames from the unit cannot arrive; nothing crashes when the line is written.
        pty.Write(StatusFrame());
        QTest::qWait(200);
        QCOMPARE(w.StatusText(), QString("Device Offline"));
    }

    // Settings that can be written nowhere are reported and the first close is
    // abandoned, the port kept; the second close in a row goes all the same,
    // letting the port go: a window is never trapped.
    void unwritableSettingsStillClose() {
        Pty pty;
        BoxCloser boxes;
        // Read-only file in a read-only folder, with no per-user file to go to;
        // COM1 is the test's own line, never the machine's first port.
        QVERIFY(QDir(dir.path()).mkpath("locked"));
        const QString path = dir.filePath("locked/F20.INI");
        QVERIFY(WriteFile(path, "[Ports]\nCOM1=" + pty.Path().toLocal8Bit() + "\n"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
        QVERIFY(QFile::setPermissions(dir.filePath("locked"),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        TForm1 w(path);
        w.show();
        QVERIFY(boxes.seen.isEmpty());
        PortIndex = 44;
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QVERIFY(w.Comm().Enabled());
        QVERIFY(w.PortOpen());
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY(w.close());
        QVERIFY(!w.isVisible());
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[0].text, "Unable to write to " + path);
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        QCOMPARE(PortIndex, std::uint8_t(0));
        QVERIFY(!w.Comm().Enabled());
        QFile::setPermissions(dir.filePath("locked"), QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
    }

    // Where the settings are read and written when the program's folder or
    // file cannot be written: the per-user file, which then takes over; a
    // portable copy whose folder and file can be written keeps its own.
    void settingsFiles_data() {
        QTest::addColumn<SettingsCase>("row");
        const QByteArray setup = "\xEF\xBB\xBF[Setup]\r\nCommsPort=6\r\n[Ports]\r\nCOM7=PTY\r\n";
        const QByteArray changed = "\xEF\xBB\xBF[Setup]\r\nCommsPort=2\r\n[Ports]\r\nCOM7=PTY\r\n";
        QTest::newRow("program folder writable, file with byte-order mark")
            << SettingsCase{.programText = setup, .opened = "COM7", .programAfter = changed};
        QTest::newRow("read-only file, even for root") << SettingsCase{.programText = setup,
                                                                       .programFileReadOnly = true,
                                                                       .opened = "COM7",
                                                                       .programAfter = setup,
                                                                       .userAfter = changed,
                                                                       .userFileNext = true};
        QTest::newRow("read-only program folder, no file there")
            << SettingsCase{.programFolderReadOnly = true,
                            .opened = "COM1",
                            .userAfter = "[Setup]\r\nCommsPort=2\r\n",
                            .userFileNext = true};
        QTest::newRow("per-user file there, portable copy writable: its own file")
            << SettingsCase{.programText = "[Setup]\nCommsPort=0\n",
                            .userText = setup,
                            .opened = "COM1",
                            .programAfter = "[Setup]\nCommsPort=2\n",
                            .userAfter = setup};
        QTest::newRow("per-user file there, read-only file: the per-user file")
            << SettingsCase{.programText = "[Setup]\nCommsPort=0\n",
                            .programFileReadOnly = true,
                            .userText = setup,
                            .opened = "COM7",
                            .programAfter = "[Setup]\nCommsPort=0\n",
                            .userAfter = changed,
                            .userFileNext = true};
        QTest::newRow("nothing writable") << SettingsCase{.programText = setup,
                                                          .programFileReadOnly = true,
                                                          .programFolderReadOnly = true,
                                                          .userFolderUsable = false,
                                                          .opened = "COM7",
                                                          .programAfter = setup,
                                                          .unableToWriteBox = true};
    }
    void settingsFiles() {
        QFETCH(SettingsCase, row);
        Pty pty;
        const auto withPty = [&](QByteArray t) {
            return t.replace("PTY", pty.Path().toLocal8Bit());
        };
        QTemporaryDir base;
        const QString programDir = base.filePath("program");
        QDir().mkpath(programDir);
        const QString programFile = programDir + "/F20.INI";
        // An unusable per-user folder: its parent is a plain file.
        const QString userFile = row.userFolderUsable ? base.filePath("home/.config/F20/F20.INI")
                                                      : base.filePath("blocked/F20/F20.INI");
        QVERIFY(WriteFile(base.filePath("blocked"), "not a folder"));
        if (!row.programText.isEmpty())
            QVERIFY(WriteFile(programFile, withPty(row.programText)));
        if (!row.userText.isEmpty()) {
            QDir().mkpath(QFileInfo(userFile).absolutePath());
            QVERIFY(WriteFile(userFile, withPty(row.userText)));
        }
        if (row.programFileReadOnly)
            QFile::setPermissions(programFile, QFileDevice::ReadOwner | QFileDevice::ReadGroup);
        if (row.programFolderReadOnly)
            QFile::setPermissions(programDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

        BoxCloser boxes;
        {
            TForm1 w(SettingsFiles(programFile, userFile));
            w.show();
            QCOMPARE(w.Comm().DeviceName(), row.opened);
            boxes.seen.clear(); // COM1 has no device here: not this test's concern
            PortIndex = 2;
            // Where nothing can be written the first close stays (its box says why);
            // the second closes all the same.
            QCOMPARE(w.close(), !row.unableToWriteBox);
            if (row.unableToWriteBox)
                QVERIFY(w.close());
        }
        if (!row.unableToWriteBox) {
            QVERIFY(boxes.seen.isEmpty());
        } else {
            QCOMPARE(boxes.seen.size(), 2);
            QCOMPARE(boxes.seen[0].text, "Unable to write to " + userFile);
        }
        // Read back at the next start, the place as it was.
        {
            const auto seen = boxes.seen.size();
            TForm1 again(SettingsFiles(programFile, userFile));
            QCOMPARE(again.Settings().InUse(), row.userFileNext ? userFile : programFile);
            if (!row.unableToWriteBox)
                QCOMPARE(PortIndex, std::uint8_t(2));
            boxes.seen.resize(seen); // its port may be missing: not this test's concern
        }
        QFile::setPermissions(programDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
        QCOMPARE(QFile::exists(programFile), !row.programAfter.isEmpty());
        if (!row.programAfter.isEmpty())
            QCOMPARE(ReadFile(programFile), withPty(row.programAfter));
        if (row.programFileReadOnly)
            QVERIFY(!(QFileInfo(programFile).permissions() & QFileDevice::WriteOwner));
        QCOMPARE(QFile::exists(userFile), !row.userAfter.isEmpty());
        if (!row.userAfter.isEmpty())
            QCOMPARE(ReadFile(userFile), withPty(row.userAfter));
    }

    // A USB stick pulled before the close: its folder, or its F20.INI, is gone.
    // The close writes nowhere else (no per-user file that would then map COM1
    // elsewhere, no bare F20.INI in its place): the box says why and the first
    // close is abandoned; the second closes.
    void programFolderGoneAtClose_data() {
        QTest::addColumn<QString>("gone");  // "folder" or "file"
        QTest::addColumn<bool>("userFile"); // a per-user file from another copy is there
        QTest::newRow("folder gone") << "folder" << false;
        QTest::newRow("folder gone, a per-user file there") << "folder" << true;
        QTest::newRow("F20.INI gone") << "file" << false;
    }
    void programFolderGoneAtClose() {
        QFETCH(QString, gone);
        QFETCH(bool, userFile);
        Pty pty;
        BoxCloser boxes;
        QTemporaryDir base;
        const QString stick = base.filePath("stick");
        QVERIFY(QDir().mkpath(stick));
        const QString ini = stick + "/F20.INI";
        const QString user = base.filePath("config/F20/F20.INI");
        const QByteArray userText = "[Setup]\nCommsPort=5\n";
        QVERIFY(WriteFile(
            ini, "[Setup]\r\nCommsPort=2\r\n[Ports]\r\nCOM3=" + pty.Path().toLocal8Bit() + "\r\n"));
        if (userFile) {
            QVERIFY(QDir().mkpath(QFileInfo(user).path()));
            QVERIFY(WriteFile(user, userText));
        }
        {
            TForm1 w(SettingsFiles(ini, user));
            w.show();
            QCOMPARE(w.Comm().DeviceName(), QString("COM3"));
            QVERIFY(w.PortOpen());
            QVERIFY(gone == "folder" ? QDir(stick).removeRecursively() : QFile::remove(ini));
            QVERIFY(!w.close());
            QVERIFY(w.isVisible());
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen[0].text, "Unable to write to " + ini);
            QCOMPARE(boxes.seen[0].details,
                     gone == "folder"
                         ? "its folder has gone since the program started (a drive removed?)"
                         : "it has gone since the program started (a drive removed?)");
            QVERIFY(w.close());
            QVERIFY(!w.isVisible());
            QCOMPARE(boxes.seen.size(), 2);
        }
        QVERIFY(!QFile::exists(ini));
        QCOMPARE(QFileInfo::exists(stick), gone == "file");
        QCOMPARE(QFile::exists(user), userFile);
        if (userFile)
            QCOMPARE(ReadFile(user), userText);
    }

    // The program itself stopped by a signal closes as through its close box:
    // settings written, port and lock file let go, exit status 0.
    void stopSignalsClose_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopSignalsClose() {
        QFETCH(int, signal);
        Pty pty;
        QTemporaryDir folder;
        const QString program = folder.filePath("f20-updater");
        QVERIFY(QFile::copy(qEnvironmentVariable("F20_BUILD_DIR") + "/f20-updater", program));
        const QByteArray ports = "[Ports]\nCOM3=" + pty.Path().toLocal8Bit() + "\n";
        QVERIFY(WriteFile(folder.filePath("F20.INI"), "[Setup]\nCommsPort=0x2\n" + ports));
        QProcess updater;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", folder.path());
        env.insert("XDG_CONFIG_HOME", folder.filePath("config"));
        updater.setProcessEnvironment(env);
        updater.start(program);
        QVERIFY(updater.waitForStarted());
        // Running once it holds the port and its lock file.
        const QString fds = QStringLiteral("/proc/%1/fd").arg(updater.processId());
        QString lockFile;
        const auto held = [&] {
            bool port = false;
            for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System)) {
                const QString target = QFile::symLinkTarget(fds + "/" + fd);
                port = port || target == pty.Path();
                if (target.contains("LCK.."))
                    lockFile = target;
            }
            return port && !lockFile.isEmpty();
        };
        QDeadlineTimer patience(10000);
        while (!held() && updater.state() == QProcess::Running && !patience.hasExpired())
            QTest::qWait(20);
        QStringList open;
        for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System))
            open << QFile::symLinkTarget(fds + "/" + fd);
        QVERIFY2(held(), qPrintable(updater.readAllStandardError() + "\nopen: " + open.join(' ') +
                                    "\nwanted: " + pty.Path()));
        QVERIFY(QFile::exists(lockFile));

        ::kill(pid_t(updater.processId()), signal);
        QVERIFY(updater.waitForFinished(10000));
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        QCOMPARE(ReadFile(folder.filePath("F20.INI")), "[Setup]\nCommsPort=2\n" + ports);
        QVERIFY2(!QFile::exists(lockFile), qPrintable(lockFile));
        QVERIFY(pty.FarEndClosed());
    }

    // The settings cannot be written at close: the old F20.INI stays byte
    // for byte, and "Unable to write to" says so with the system's reason, in
    // a box when the user closed the window, which then stays open with its
    // port (a second close closes all the same; one after the disk was freed
    // keeps the setting), on standard error when a stop signal did, which
    // closes at once.
    void settingsFaultAtClose_data() {
        QTest::addColumn<bool>("bySignal");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("freedBetween"); // the fault is gone before the second close
        QTest::newRow("closed by the user, sync fails: box, stays, then closes")
            << false << EIO << false;
        QTest::newRow("closed by the user, disk freed before the second close: setting kept")
            << false << ENOSPC << true;
        QTest::newRow("stopped by SIGTERM, full tmpfs: standard error") << true << ENOSPC << false;
    }
    void settingsFaultAtClose() {
        QFETCH(bool, bySignal);
        QFETCH(int, error);
        QFETCH(bool, freedBetween);
        Pty pty;
        // Room for a copy of the program, a sanitized build's included, until filled.
        Tmpfs tmpfs(64 * 1024 * 1024);
        if (bySignal && !tmpfs.Mounted())
            QSKIP("no tmpfs can be mounted here (root only)");
        const QString folder = bySignal ? tmpfs.Path() : dir.path();
        const QString ini = folder + "/F20.INI";
        const QByteArray before =
            "[Setup]\r\nCommsPort=2\r\n[Ports]\r\nCOM3=" + pty.Path().toLocal8Bit() + "\r\n";
        QVERIFY(WriteFile(ini, before));
        if (bySignal) {
            Updater updater(folder);
            QVERIFY(updater.Start());
            QVERIFY(updater.WaitHolding(pty.Path()));
            QVERIFY(tmpfs.Fill());
            updater.Signal(SIGTERM);
            QCOMPARE(updater.Finish(), 0);
            QVERIFY2(updater.err.contains("Unable to write to " + ini + ": " + SystemText(error)),
                     qPrintable(updater.err));
            QVERIFY(pty.FarEndClosed());
        } else {
            BoxCloser boxes;
            std::optional<FaultyFiles> faults(std::in_place, "sync", error);
            {
                TForm1 w(SettingsFiles(ini, dir.filePath("config/F20.INI")));
                w.show();
                QVERIFY(w.PortOpen());
                PortIndex = 4;
                QVERIFY(!w.close());
                QVERIFY(w.isVisible());
                QVERIFY(w.PortOpen());
                QVERIFY(w.Comm().Enabled());
                QCOMPARE(boxes.seen.size(), 1);
                QCOMPARE(ReadFile(ini), before);
                if (freedBetween)
                    faults.reset();
                QVERIFY(w.close());
                QVERIFY(!w.isVisible());
            }
            faults.reset();
            QCOMPARE(boxes.seen.size(), freedBetween ? 1 : 2);
            QCOMPARE(boxes.seen[0].text, "Unable to write to " + ini);
            QCOMPARE(boxes.seen[0].details, SystemText(error));
            QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
            QVERIFY(!QFile::exists(dir.filePath("config/F20.INI")));
            if (freedBetween) {
                QCOMPARE(ReadFile(ini), QByteArray(before).replace("CommsPort=2", "CommsPort=4"));
                return;
            }
        }
        QCOMPARE(ReadFile(ini), before);
    }

    // A stop signal closes whatever box is shown, here the start-up box of a
    // port that is not available, and the program with it, as through its
    // close box (settings written, exit status 0), without spinning.
    void stopClosesBoxes_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopClosesBoxes() {
        QFETCH(int, signal);
        QTemporaryDir folder;
        const QByteArray ports = "[Ports]\nCOM2=/dev/nonexistent-f20-port\n";
        QVERIFY(WriteFile(folder.filePath("F20.INI"), "[Setup]\nCommsPort=1\n" + ports));
        const double cpuBefore = ChildCpuSeconds();
        {
            Updater updater(folder.path());
            QVERIFY(updater.Start());
            // Written just before the box opens; the box takes the signal.
            QVERIFY(updater.WaitError("The selected port COM2 is not available"));
            updater.Signal(signal);
            QCOMPARE(updater.Finish(), 0);
        }
        QVERIFY2(ChildCpuSeconds() - cpuBefore < 5, "the updater was busy");
        QCOMPARE(ReadFile(folder.filePath("F20.INI")), "[Setup]\nCommsPort=1\n" + ports);
    }

    // All 26 lines of the instructions can be read: the font fits them to the
    // box, or, where even the smallest readable size does not, a scroll bar
    // appears. Screenshots of both go to the build folder.
    void instructionsReadable_data() {
        QTest::addColumn<int>("letterSpacing"); // extra pixels, to make a font too wide
        QTest::addColumn<bool>("fits");
        QTest::newRow("the forms' font") << 0 << true;
        QTest::newRow("a font too wide for the box") << 4 << false;
    }
    void instructionsReadable() {
        QFETCH(int, letterSpacing);
        QFETCH(bool, fits);
        BoxCloser boxes;
        QVERIFY(WriteFile(Ini(), "[Ports]\nCOM1=/dev/null-f20\n"));
        TForm1 w(Ini());
        auto* memo = w.findChild<QPlainTextEdit*>("Memo1");
        if (letterSpacing) {
            QFont wide = memo->font();
            wide.setPixelSize(13);
            wide.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
            memo->setFont(wide);
            FitInstructions(memo);
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(memo->geometry(), QRect(8, 48, 393, 353));
        const QString shots = qEnvironmentVariable("F20_BUILD_DIR") + "/tests/screenshots";
        QDir().mkpath(shots);
        w.grab().save(shots + (fits ? "/main-window.png" : "/main-window-scroll-bar.png"));

        QTextCursor end(memo->document());
        end.movePosition(QTextCursor::End);
        const bool lastLineShown = memo->cursorRect(end).bottom() < memo->viewport()->height();
        QCOMPARE(lastLineShown, fits);
        QCOMPARE(memo->verticalScrollBar()->isVisible(), !fits);
        QCOMPARE(memo->document()->blockCount(), 26);
        if (fits) {
            // Unwrapped, one text line per instruction line, at a readable size.
            for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next())
                QCOMPARE(b.layout()->lineCount(), 1);
            QVERIFY(QFontInfo(memo->font()).pixelSize() >= 10);
        } else {
            memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
            QVERIFY(memo->cursorRect(end).bottom() < memo->viewport()->height());
        }
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
