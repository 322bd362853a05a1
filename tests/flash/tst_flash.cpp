// f20-flash as a separate process against f20-sim over pseudo-terminals (FlashRig.h).
// One port: a unit written, refused, interrupted, read back, compared and read
// to a file; through socat's virtual serial port; the faults around a run, usage
// errors, --help and --version.
#include "FlashRig.h"

#include <QStandardPaths>

using namespace flashrig;

class TestFlash : public QObject {
    Q_OBJECT

    QByteArray image = Image(24000, "TESTA", "9.9.9t", {5, 6});
    static constexpr int ImageBlocks = 22; // 24 visited, two of them blank

private slots:
    // One unit, start to end: the image as the command line gives it (or carried in the
    // program's own file), the port as the updater names it or a device path.
    void update_data() {
        QTest::addColumn<UpdateCase>("row");
        const QString beside = "F20-updates.csv";
        QTest::newRow("HEX image, COM1 mapped in F20.INI") << UpdateCase{.imageFrom = "hex",
                                                                         .portFrom = "com1",
                                                                         .result = Loaded,
                                                                         .blocks = ImageBlocks,
                                                                         .recordIn = beside};
        QTest::newRow("raw image, device path, record chosen by --log, quiet")
            << UpdateCase{.args = {"--log", "@shop.csv", "--quiet"},
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = "shop.csv"};
        QTest::newRow("per-user settings file in use: F20.INI beside is read-only")
            << UpdateCase{.portFrom = "user",
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = "config/" + UpdaterName + "/F20-updates.csv"};
        QTest::newRow("a portable copy keeps its own F20.INI, whatever per-user file is there")
            << UpdateCase{.portFrom = "portable",
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = beside};
        QTest::newRow("carried in its own file, port chosen in the updater")
            << UpdateCase{.imageFrom = "packed",
                          .portFrom = "setup",
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = beside};
        // A record from a packer before the check: written, with a warning.
        QTest::newRow("refused block") << UpdateCase{.simFaults = {"--refuse-block", "3"},
                                                     .exitCode = 1,
                                                     .result = WriteFailed,
                                                     .blocks = 2,
                                                     .recordIn = beside};
        // The run's message cannot tell a lost line from a refused block; the record can.
        QTest::newRow("line lost mid-run")
            << UpdateCase{.simFaults = {"--close-after", "4"},
                          .exitCode = 1,
                          .result = WriteFailed,
                          .blocks = 4,
                          .recordIn = beside,
                          .errorText = "the line was lost",
                          .recordResult = "Line lost - the adapter went away"};
        // Packed before the record carried a check: written, and the record says so.
        // A record from a packer before the check: written, with a warning,
        // and the record's CRC column says so.
        QTest::newRow("carried without a check") << UpdateCase{.imageFrom = "unchecked",
                                                               .result = Loaded,
                                                               .blocks = ImageBlocks,
                                                               .recordIn = beside,
                                                               .errorText = UncheckedFirmwareText,
                                                               .crcNote = "unchecked"};
        QTest::newRow("record cannot be written")
            << UpdateCase{.args = {"--log", "@missing/shop.csv"},
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .errorText = "warning: update record not written: cannot write"};
        QTest::newRow("expected application present")
            << UpdateCase{.args = {"--expect-app", "TEST0"},
                          .result = Loaded,
                          .blocks = ImageBlocks,
                          .recordIn = beside};
        QTest::newRow("expected application absent")
            << UpdateCase{.args = {"--expect-app", "TESTB"},
                          .exitCode = 3,
                          .errorText = "the unit holds application \"TEST0\", not \"TESTB\""};
        QTest::newRow("identify") << UpdateCase{.args = {"--identify"}};
        QTest::newRow("identify, no image needed")
            << UpdateCase{.imageFrom = "none", .args = {"--identify"}};
        QTest::newRow("header not answered")
            << UpdateCase{.simFaults = {"--short-read", "10"},
                          .exitCode = 1,
                          .errorText = "the unit did not send its header"};
        QTest::newRow("no unit within --wait")
            << UpdateCase{.args = {"--wait", "1"},
                          .switchOn = false,
                          .exitCode = 1,
                          .errorText = "no unit switched on within 1 s"};
        QTest::newRow("no image at all") << UpdateCase{.imageFrom = "none",
                                                       .switchOn = false,
                                                       .exitCode = 2,
                                                       .errorText = "no firmware to write"};
        QTest::newRow("image not valid HEX") << UpdateCase{
            .imageFrom = "badhex", .switchOn = false, .exitCode = 2, .errorText = "bad.hex"};
        // The check f20-pack makes: such an image would leave the unit unable to name its
        // application.
        QTest::newRow("image header the unit cannot identify")
            << UpdateCase{.imageFrom = "badheader",
                          .switchOn = false,
                          .exitCode = 2,
                          .errorText = "badheader.bin\": not an application header the unit can "
                                       "identify: application name length byte (offset 16) is "
                                       "4, not 5 (--allow-bad-header accepts it"};
    }

    void update() {
        QFETCH(UpdateCase, row);
        QStringList args = row.args; // the row's files and port add to them

        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, row.simFaults);
        QVERIFY2(sim.path.startsWith("/dev/"), qPrintable(sim.path));
        Flash flash(d);

        QVERIFY(WriteFile(d + "/image.bin", image));
        QVERIFY(WriteFile(d + "/image.hex", WindowsHex(image)));
        QVERIFY(WriteFile(d + "/bad.hex", WindowsHex(image).replace(":10", ":1G")));
        QByteArray badHeader = image;
        badHeader[testimage::NameLengthAt] = 4;
        QVERIFY(WriteFile(d + "/badheader.bin", badHeader));
        if (row.imageFrom == "packed" || row.imageFrom == "unchecked")
            QVERIFY(flash.Pack(d + "/image.hex"));
        else
            QVERIFY(flash.Install());
        if (row.imageFrom == "unchecked") {
            QByteArray program = ReadFile(flash.Program());
            const qsizetype record = program.indexOf(PayloadMarker());
            QVERIFY(record > 0);
            program.replace(record + qsizetype(PayloadMarkerSize) + 4, 4, QByteArray(4, '\0'));
            QVERIFY(WriteFile(flash.Program(), program));
            QVERIFY(QFile::setPermissions(flash.Program(), QFile::permissions(Built("f20-flash"))));
        }
        if (row.imageFrom == "hex")
            args << "--image" << d + "/image.hex";
        else if (row.imageFrom == "raw")
            args << "--image" << d + "/image.bin";
        else if (row.imageFrom == "badhex")
            args << "--image" << d + "/bad.hex";
        else if (row.imageFrom == "badheader")
            args << "--image" << d + "/badheader.bin";

        QString port = sim.path;
        if (row.portFrom == "com1") {
            port = "COM1";
            args << "--port" << port;
            QVERIFY(WriteFile(d + "/F20.INI", "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + "\n"));
        } else if (row.portFrom == "setup") {
            port = "COM2";
            QVERIFY(
                WriteFile(d + "/F20.INI", "[Setup]\nCommsPort=1\n[Ports]\nCOM1=/dev/null\nCOM2=" +
                                              sim.path.toLocal8Bit() + "\n"));
        } else if (row.portFrom == "user" || row.portFrom == "portable") {
            // Where F20.INI beside the program cannot be written, the per-user
            // file is the one in use once it exists, as in the updater; a
            // portable copy keeps its own.
            const bool user = row.portFrom == "user";
            port = "COM1";
            args << "--port" << port;
            QVERIFY(QDir(d).mkpath("config/" + UpdaterName));
            const QByteArray sim1 = "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + "\n";
            const QByteArray null1 = "[Ports]\nCOM1=/dev/null\n";
            QVERIFY(WriteFile(d + "/config/" + UpdaterName + "/F20.INI", user ? sim1 : null1));
            QVERIFY(WriteFile(d + "/F20.INI", user ? null1 : sim1));
            if (user)
                QVERIFY(QFile::setPermissions(d + "/F20.INI", QFile::ReadOwner));
        } else {
            args << "--port" << port;
        }
        for (QString& a : args)
            if (a.startsWith('@'))
                a = d + "/" + a.mid(1);

        flash.Start(args);
        if (row.switchOn) {
            QVERIFY(flash.WaitListening(sim.path, args.contains("--quiet")));
            sim.Command("on");
        }
        QCOMPARE(flash.Finish(), row.exitCode);
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(row.errorText), qPrintable(err));
        const int runs = row.result.isEmpty() ? 0 : 1;
        QCOMPARE(flash.OutLines("result: ").size(), runs);
        if (runs)
            QVERIFY2(
                flash.OutLines("result: ").first().startsWith(ResultLine(row.result, row.blocks)),
                qPrintable(flash.OutLines("result: ").first()));
        if (row.switchOn && row.exitCode != 1) {
            QCOMPARE(flash.OutLines("unit: "),
                     QStringList("unit: application \"TEST0\", version \"1.0.0a\""));
            if (row.imageFrom != "none")
                QCOMPARE(flash.OutLines("image: "),
                         QStringList(
                             "image: application \"TESTA\", version \"9.9.9t\", 24000 bytes, "
                             "CRC-32 " +
                             Hex32(Crc32({reinterpret_cast<const std::uint8_t*>(image.constData()),
                                          std::size_t(image.size())}))));
        }
        if (args.contains("--quiet"))
            QCOMPARE(err, QString());
        else if (runs)
            QVERIFY(err.contains("progress: 100%") || row.result != Loaded);

        // Byte for byte in the unit; nothing after a refused or lost block.
        const int refused = row.simFaults.contains("--refuse-block") ? 1 : 0;
        const int bytesRead = !row.switchOn                                     ? 0
                              : row.simFaults.contains("--short-read")          ? 10
                              : row.result == Loaded && row.imageFrom != "none" ? ReadBackBytes
                                                                                : 256;
        QCOMPARE(sim.Quit(), SimSummary(row.blocks, refused, bytesRead));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, row.blocks));

        // One line per run, in the record chosen; none for a run that never began.
        if (row.recordIn != "F20-updates.csv")
            QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
        if (!row.recordIn.isEmpty()) {
            const QStringList lines = RecordLines(d + "/" + row.recordIn);
            QCOMPARE(lines.size(), 2);
            QCOMPARE(lines[0], RecordHeader);
            CheckRecordLine(lines[1], port, sim.path,
                            row.recordResult.isEmpty() ? row.result : row.recordResult, row.blocks,
                            row.crcNote, row.result == Loaded ? "match" : "", flash.Program(),
                            image);
        }
    }

    // Faults around a run: ports that are no line or cannot be locked,
    // settings files that cannot be read, text with control characters. The
    // exit code, the words on standard error, what standard output and the
    // record show, and the unit's flash.
    void faults_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("args"); // SIM: the line's far end, @: this folder
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");  // standard error holds it; "=...": is it
        QTest::addColumn<QString>("outLine");    // a line of standard output
        QTest::addColumn<QStringList>("record"); // port, device, unit application; empty: none
        const QStringList image{"--image", "@image.bin"};
        QTest::newRow("/dev/null: no serial port, in the updater's words")
            << "" << QStringList{"--port", "/dev/null"} + image << false << 1
            << "=f20-flash: The selected port /dev/null is not available, please choose another "
               "if possible or free this port if it is in use by another application.\n"
               "Device: /dev/null\nReason: not a serial device\n"
               "Name a serial port, such as /dev/ttyUSB0.\n"
            << "" << QStringList();
        QTest::newRow("NUL in a [Ports] path: refused, shown escaped")
            << "nul" << QStringList{"--port", "COM1", "--wait", "1"} + image << false << 1
            << "Device: SIM\\x00x\nReason: a device name cannot hold a NUL character"
            << "" << QStringList();
        QTest::newRow("lock folder full: why the lock file cannot be made")
            << "lock folder full" << QStringList{"--port", "SIM"} + image << false << 1
            << "cannot be written: No space left on device\nFree space in /var/lock"
            << "" << QStringList();
        QTest::newRow("settings file is a pipe: warned, nothing waits")
            << "pipe" << QStringList{"--port", "SIM"} + image << true << 0
            << "f20-flash: warning: The settings file @F20.INI could not be read: it is not a "
               "regular file (a pipe or a device); SIM is the port used.\n"
            << "" << QStringList{"SIM", "SIM", "TEST0"};
        QTest::newRow("settings file is a folder: warned")
            << "folder" << QStringList{"--port", "SIM", "--identify"} << true << 0
            << "could not be read: it is a folder, not a file;"
            << "unit: application \"TEST0\", version \"1.0.0a\"" << QStringList();
        // Garbage still reads as far as it goes (here COM1's line), and says
        // so once, with the port that leaves.
        QTest::newRow("settings file not text: warned once, with the port it leaves")
            << "garbage" << QStringList{"--port", "COM1"} + image << true << 0
            << "f20-flash: warning: The settings file @F20.INI could not be read: it is not a "
               "text file (a byte that is not UTF-8 at byte 0); COM1 (SIM) is the port used.\n"
            << "" << QStringList{"COM1", "SIM", "TEST0"};
        QTest::newRow("line feed in the unit's application name: escaped")
            << "unit name" << QStringList{"--port", "SIM"} + image << true << 0 << ""
            << "unit: application \"T\\x0AST0\", version \"1.0.0a\""
            << QStringList{"SIM", "SIM", "T\\x0AST0"};
        QTest::newRow("control character in a [Ports] path: escaped")
            << "link" << QStringList{"--port", "COM1"} + image << true << 0
            << "Switch on F20/F22 (COM1 (@line\\x01))"
            << "" << QStringList{"COM1", "@line\\x01", "TEST0"};
    }

    void faults() {
        QFETCH(QString, setup);
        QFETCH(QStringList, args);
        QFETCH(bool, switchOn);
        QFETCH(int, exitCode);
        QFETCH(QString, errorText);
        QFETCH(QString, outLine);
        QFETCH(QStringList, record);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QByteArray unitFlash =
            setup == "unit name" ? Image(5000, "T\nST0", "1.0.0a", {}, 0x80) : Sim::Before();
        Sim sim(d, {}, unitFlash);
        QVERIFY(!sim.path.isEmpty());
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        const QString ini = d + "/F20.INI";
        if (setup == "nul")
            QVERIFY(WriteFile(ini, "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + QByteArray(1, '\0') +
                                       "x\n"));
        else if (setup == "garbage")
            QVERIFY(WriteFile(ini, QByteArray("\xFE\x13\x00\x9C", 4) + "\n[Ports]\nCOM1=" +
                                       sim.path.toLocal8Bit() + "\n\x01\xFF\xFF"));
        else if (setup == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(ini).constData(), 0644), 0);
        else if (setup == "folder")
            QVERIFY(QDir(d).mkdir("F20.INI"));
        else if (setup == "link") {
            QVERIFY(QFile::link(sim.path, d + "/line\x01"));
            QVERIFY(WriteFile(ini, "[Ports]\nCOM1=" + QFile::encodeName(d + "/line\x01") + "\n"));
        }
        const auto fill = [&](QString text) {
            return text.replace("SIM", sim.path).replace("@", d + "/");
        };
        for (QString& a : args)
            a = fill(a);
        if (setup == "lock folder full") {
            // In a mount namespace of its own, the lock folder is a full tmpfs.
            if (geteuid() != 0)
                QSKIP("a mount namespace needs root");
            flash.proc.start("unshare",
                             QStringList{"-m", "sh", "-c",
                                         "mount -t tmpfs -o size=8k tmpfs /run/lock || exit 99; "
                                         "cat /dev/zero > /run/lock/fill 2>/dev/null; "
                                         "exec \"$0\" \"$@\"",
                                         flash.Program()} +
                                 args);
            QVERIFY(flash.proc.waitForStarted());
        } else {
            flash.Start(args);
        }
        if (switchOn) {
            QVERIFY(flash.WaitListening(sim.path, false));
            sim.Command("on");
        }
        const int code = flash.Finish();
        if (setup == "lock folder full" && code == 99)
            QSKIP("no tmpfs can be mounted in a mount namespace here");
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(code == exitCode, qPrintable(QString("exit %1, expected %2; standard error:\n%3")
                                                  .arg(code)
                                                  .arg(exitCode)
                                                  .arg(err)));
        if (errorText.startsWith('='))
            QCOMPARE(err, fill(errorText.mid(1)));
        else
            QVERIFY2(err.contains(fill(errorText)), qPrintable(err));
        QVERIFY2(!err.contains("Permission error"), qPrintable(err));
        QVERIFY2(err.count("could not be read") <= 1, qPrintable(err));
        if (!outLine.isEmpty())
            QVERIFY2(flash.OutLines("unit: ").contains(outLine), flash.out.constData());
        // Every line of standard output is one of the program's own.
        for (const QString& line :
             QString::fromLocal8Bit(flash.out).split('\n', Qt::SkipEmptyParts))
            QVERIFY2(QRegularExpression("^(unit|image|result|verify): ").match(line).hasMatch(),
                     qPrintable(line));
        const int blocks = switchOn && !args.contains("--identify") ? ImageBlocks : 0;
        sim.Quit();
        QVERIFY(sim.flash == FlashAfter(unitFlash, image, blocks));
        if (record.isEmpty()) {
            QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
            return;
        }
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList f = CsvFields(lines[1]);
        QCOMPARE(f.size(), RecordColumns);
        for (QString& r : record)
            r = fill(r);
        QCOMPARE(f.mid(1, 3), record);
        QCOMPARE(f[7], Loaded);
    }

    // Two programs started on one port at once: one has it, the other says
    // which program does, never a bare "Permission error".
    void twoAtOnce() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        for (int round = 0; round < 5; ++round) {
            Flash first(d), second(d);
            QVERIFY(first.Install());
            const QStringList args{"--port", sim.path, "--identify", "--wait", "1"};
            first.Start(args);
            second.Start(args);
            QCOMPARE(first.Finish(), 1);
            QCOMPARE(second.Finish(), 1);
            const QString a = QString::fromLocal8Bit(first.err);
            const QString b = QString::fromLocal8Bit(second.err);
            const QString loser = a.contains("is not available") ? a : b;
            const QString winner = a.contains("is not available") ? b : a;
            QVERIFY2(winner.contains("no unit switched on within 1 s"), qPrintable(winner));
            QVERIFY2(
                loser.startsWith("f20-flash: The selected port " + sim.path + " is not available"),
                qPrintable(loser));
            // The port's lock file can be there a moment before its holder has
            // written its number into it: then the program can say only that.
            QVERIFY2(loser.contains("Reason: in use by f20-flash (process ") ||
                         loser.contains("Reason: being opened by another program: f20-flash") ||
                         loser.contains("Reason: being opened by another program\n"),
                     qPrintable(loser));
        }
    }

    // socat's virtual serial port: one process holding both sides of two
    // pseudo-terminals and passing bytes between them, the unit on one, the
    // program on the other. socat holds the program's device open, as the
    // bridge that makes the line: the port is not "in use", and the unit is
    // written through it.
    void throughSocatsVirtualPort() {
        const QString socat = QStandardPaths::findExecutable("socat");
        if (socat.isEmpty())
            QSKIP("socat is missing (run scripts/deps)");
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString unitSide = d + "/ttyUnit", programSide = d + "/ttyProgram";
        QProcess bridge;
        bridge.setProcessChannelMode(QProcess::ForwardedChannels);
        bridge.start(socat,
                     {"pty,raw,echo=0,link=" + unitSide, "pty,raw,echo=0,link=" + programSide});
        QVERIFY(bridge.waitForStarted(Patience));
        const auto stop = qScopeGuard([&] {
            bridge.kill();
            bridge.waitForFinished(Patience);
        });
        QDeadlineTimer deadline(Patience);
        while (!(QFile::exists(unitSide) && QFile::exists(programSide)) && !deadline.hasExpired() &&
               bridge.state() == QProcess::Running)
            QTest::qWait(20);
        QVERIFY2(QFile::exists(programSide), "socat made no virtual serial port");
        Sim sim(d, QStringList{"--device", unitSide, "--pace"});
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        flash.Start({"--port", programSide, "--image", d + "/image.bin"});
        QVERIFY2(flash.WaitListening(programSide, false), flash.err.constData());
        sim.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QVERIFY2(!flash.err.contains("in use"), flash.err.constData());
        QVERIFY(flash.OutLines("result: ").value(0).startsWith(ResultLine(Loaded, ImageBlocks)));
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
    }

    // Ctrl-C: a run stops between blocks, with its line in the record; a wait just ends.
    // A unit on a paced line sends a stray CR while a block is still coming in:
    // it is not that block's acknowledgement. The unit ends up with the image,
    // or the run fails; it never ends "loaded" over a block the unit refused.
    void noiseWhileABlockComesIn_data() {
        QTest::addColumn<QStringList>("simFaults");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("refused");
        QTest::newRow("noise in block 3")
            << QStringList{"--noise-in-block", "3"} << 0 << Loaded << ImageBlocks << 0;
        QTest::newRow("noise in the last block, which the unit refuses")
            << QStringList{"--noise-in-block", QString::number(ImageBlocks), "--refuse-block",
                           QString::number(ImageBlocks)}
            << 1 << WriteFailed << ImageBlocks - 1 << 1;
    }

    void noiseWhileABlockComesIn() {
        QFETCH(QStringList, simFaults);
        QFETCH(int, exitCode);
        QFETCH(QString, result);
        QFETCH(int, blocks);
        QFETCH(int, refused);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, QStringList{"--pace"} + simFaults);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        flash.Start({"--port", sim.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), exitCode);
        const QStringList results = flash.OutLines("result: ");
        QCOMPARE(results.size(), 1);
        QVERIFY2(results.first().startsWith(ResultLine(result, blocks)),
                 qPrintable(results.first()));
        QCOMPARE(sim.Quit(), SimSummary(blocks, refused, result == Loaded ? ReadBackBytes : 256));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, blocks));
    }

    void interrupt_data() {
        QTest::addColumn<bool>("midRun");
        QTest::newRow("while waiting for the unit") << false;
        QTest::newRow("between blocks") << true;
    }

    void interrupt() {
        QFETCH(bool, midRun);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, {"--write-time", "40"});
        Flash flash(d);
        QVERIFY(flash.Install());
        const QByteArray big = Image(60 * 1024, "TESTA", "9.9.9t");
        QVERIFY(WriteFile(d + "/image.bin", big));
        flash.Start({"--port", sim.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitListening(sim.path, false));
        if (midRun) {
            sim.Command("on");
            QVERIFY(flash.WaitError("progress: 10%"));
        }
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        const QString err = QString::fromLocal8Bit(flash.err);
        if (!midRun) {
            QVERIFY2(err.contains("interrupted while waiting for the unit: nothing written"),
                     qPrintable(err));
            QCOMPARE(sim.Quit(), SimSummary(0, 0, 0));
            QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
            return;
        }
        QVERIFY2(err.contains(Stopped), qPrintable(err));
        const QStringList results = flash.OutLines("result: ");
        QCOMPARE(results.size(), 1);
        const QStringList record = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(record.size(), 2);
        const int blocks = CsvFields(record[1])[8].toInt();
        QVERIFY2(blocks > 0 && blocks < 60, qPrintable(record[1]));
        QCOMPARE(CsvFields(record[1])[7], Stopped);
        QVERIFY(results.first().startsWith(ResultLine(Stopped, blocks)));
        // The unit took exactly what the run counted: nothing went out after the stop.
        QCOMPARE(sim.Quit(), SimSummary(blocks, 0, 256));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), big, blocks));
    }

    // The read-back, on unless --no-verify: a unit that stored a block wrongly
    // fails with the first differing address, in the result, the record and
    // the exit status; a unit that reads only its header is written but not
    // verified, which fails only a technician who asked for --verify. --json
    // gives the same as objects, the read-back's progress among them.
    void readBack_data() {
        QTest::addColumn<QStringList>("simFaults");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("result");     // the run's message
        QTest::addColumn<QString>("verifyLine"); // empty: no read-back
        QTest::addColumn<QString>("recorded");   // the record's verify column
        const QString headerOnly = "not verified: this unit answers reads only at its header";
        // The image's range is 24 blocks; the run writes the 22 with data, and
        // the read-back takes the two blank ones too.
        QTest::newRow("by default")
            << QStringList() << QStringList() << false << 0 << Loaded << "verify: 24 blocks match"
            << "match";
        QTest::newRow("--verify as before") << QStringList() << QStringList{"--verify"} << false
                                            << 0 << Loaded << "verify: 24 blocks match"
                                            << "match";
        // The third block to arrive is block 2; the unit changed its byte 300.
        QTest::newRow("a block stored wrongly")
            << QStringList{"--corrupt-block", "3"} << QStringList() << false << 1 << WriteFailed
            << "verify: differs at 0x0002092C"
            << "differs at 0x0002092C";
        QTest::newRow("a unit that reads only its header")
            << QStringList{"--header-only-reads"} << QStringList() << false << 0 << Loaded
            << "verify: " + headerOnly << headerOnly;
        QTest::newRow("a unit that reads only its header, --verify asked")
            << QStringList{"--header-only-reads"} << QStringList{"--verify"} << false << 1 << Loaded
            << "verify: " + headerOnly << headerOnly;
        // Five reads answered: the header's, then the read-back's header
        // span, the probe and two spans; the read at 0x00020300 is not.
        const QStringList silent{"--reads-answered", "5"};
        const QString stopped = "not verified: no whole reply to the read at 0x00020300";
        QTest::newRow("a unit that stops answering reads")
            << silent << QStringList() << false << 0 << Loaded << "verify: " + stopped << stopped;
        QTest::newRow("a unit that stops answering reads, --verify asked")
            << silent << QStringList{"--verify"} << false << 1 << Loaded << "verify: " + stopped
            << stopped;
        QTest::newRow("a unit that stops answering reads, JSON")
            << silent << QStringList() << true << 0 << Loaded << "not-verified" << stopped;
        QTest::newRow("--no-verify") << QStringList{"--corrupt-block", "3"}
                                     << QStringList{"--no-verify"} << false << 0 << Loaded << ""
                                     << "";
        QTest::newRow("by default, JSON")
            << QStringList() << QStringList() << true << 0 << Loaded << "match"
            << "match";
        QTest::newRow("a block stored wrongly, JSON")
            << QStringList{"--corrupt-block", "3"} << QStringList() << true << 1 << WriteFailed
            << "differs"
            << "differs at 0x0002092C";
    }

    void readBack() {
        QFETCH(QStringList, simFaults);
        QFETCH(QStringList, args);
        QFETCH(bool, json);
        QFETCH(int, exitCode);
        QFETCH(QString, result);
        QFETCH(QString, verifyLine);
        QFETCH(QString, recorded);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d, simFaults);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        args << "-p" << sim.path << "-i" << d + "/image.bin";
        if (json)
            args << "--json";
        flash.Start(args);
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), exitCode);
        // Every block went in; the reads, when they ran, come on top of the header's.
        const bool readBack = !verifyLine.isEmpty();
        const bool headerOnly = simFaults.contains("--header-only-reads");
        const bool silent = simFaults.contains("--reads-answered");
        // A difference ends the read-back: eleven reads reach block 2's byte 300.
        const bool differs = result == WriteFailed;
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks, 0,
                                        !readBack    ? 256
                                        : headerOnly ? 3 * 256
                                        : silent     ? 5 * 256
                                        : differs    ? 256 + 11 * 256
                                                     : ReadBackBytes));
        // The record's line comes after the read-back and carries its outcome,
        // as the JSON's verify object does.
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList f = CsvFields(lines[1]);
        QCOMPARE(f[7], result);
        QCOMPARE(f[11], recorded);
        if (!json) {
            QCOMPARE(flash.OutLines("verify: "),
                     readBack ? QStringList(verifyLine) : QStringList());
            QVERIFY(flash.OutLines("result: ").first().startsWith(ResultLine(result, 22)));
            // The closing advice comes once the unit has been read back.
            const QString err = QString::fromLocal8Bit(flash.err);
            if (readBack && result == Loaded)
                QVERIFY2(err.indexOf("Verifying") < err.indexOf("and restart device to verify"),
                         qPrintable(err));
            // Loaded and not verified are said together, never beside "failed".
            if (silent)
                QVERIFY2(err.contains("not verified") && err.contains("New Firmware is loaded.") &&
                             !err.contains("failed"),
                         qPrintable(err));
            return;
        }
        QStringList events;
        QJsonObject resultObject, verify;
        int lastPercent = -1;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            const QString event = o["event"].toString();
            if (event == "progress" || event == "verify-progress") {
                if (events.isEmpty() || events.last() != event)
                    lastPercent = -1;
                QVERIFY(o["percent"].toInt() > lastPercent);
                lastPercent = o["percent"].toInt();
                QCOMPARE(o["total"].toInt(), event == "progress" ? image.size() : 24 * 1024);
                if (!events.isEmpty() && events.last() == event)
                    continue;
            }
            events << event;
            if (event == "result")
                resultObject = o;
            else if (event == "verify")
                verify = o;
        }
        QCOMPARE(events,
                 QStringList({"unit", "image", "progress", "verify-progress", "result", "verify"}));
        QCOMPARE(resultObject["outcome"].toString(),
                 QString(result == Loaded ? "loaded" : "verify-failed"));
        QCOMPARE(resultObject["message"].toString(), result);
        QCOMPARE(resultObject["blocks"].toInt(), ImageBlocks);
        QCOMPARE(verify["outcome"].toString(), verifyLine);
        QCOMPARE(verify["address"].toString(), verifyLine == "match"          ? ""
                                               : verifyLine == "not-verified" ? "0x00020300"
                                                                              : "0x0002092C");
    }

    // --compare reads the unit back against an image and writes nothing: the
    // unit with its older application differs; once written, it holds the
    // image. Each is a record line with 0 blocks and what the comparison found.
    void compareWithoutWriting() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(WriteFile(d + "/image.bin", image));
        QVERIFY(Flash(d).Install());
        // One f20-flash run, the unit switched on (or off and on again) once it listens.
        const auto run = [&](const QStringList& args, const char* power) {
            auto flash = std::make_unique<Flash>(d);
            flash->Start(QStringList{"--port", sim.path} + args);
            if (flash->WaitListening(sim.path, false))
                sim.Command(power);
            const int code = flash->Finish();
            return std::pair{code, std::move(flash)};
        };
        const auto [before, f1] = run({"--compare", d + "/image.bin"}, "on");
        QCOMPARE(before, 1);
        QVERIFY2(f1->OutLines("result: ")
                     .value(0)
                     .startsWith(ResultLine("The unit holds something else than the image.", 0)),
                 f1->out.constData());
        QCOMPARE(f1->OutLines("verify: ").size(), 1);
        QVERIFY(f1->OutLines("verify: ").first().startsWith("verify: differs at 0x"));
        QCOMPARE(run({"--image", d + "/image.bin"}, "cycle").first, 0);
        const auto [after, f3] = run({"--compare", d + "/image.bin", "--json"}, "cycle");
        QCOMPARE(after, 0);
        QJsonObject result, verify;
        for (const QByteArray& line : f3->out.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["event"] == "result")
                result = o;
            else if (o["event"] == "verify")
                verify = o;
        }
        QCOMPARE(result["outcome"].toString(), QString("compared"));
        QCOMPARE(result["blocks"].toInt(), 0);
        QCOMPARE(verify["outcome"].toString(), QString("match"));
        // Three lines: the comparison before, the run, the comparison after.
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 4);
        QCOMPARE(CsvFields(lines[1]).mid(7, 2),
                 QStringList({"The unit holds something else than the image.", "0"}));
        QVERIFY(CsvFields(lines[1])[11].startsWith("differs at 0x"));
        QCOMPARE(CsvFields(lines[2])[11], QString("match"));
        QCOMPARE(CsvFields(lines[3]).mid(7, 2), QStringList({"The unit holds the image.", "0"}));
        QCOMPARE(CsvFields(lines[3])[11], QString("match"));
        QCOMPARE(sim.Quit().left(38), SimSummary(ImageBlocks).left(38)); // written once
    }

    // --compare on two ports with --json: one unit holds the image, the other
    // differs in one byte; each port gets its result and verify objects and its
    // record line, and the run fails for the one that differs.
    void compareOnTwoPorts() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir(d).mkdir("a") && QDir(d).mkdir("b"));
        QVERIFY(WriteFile(d + "/image.bin", image));
        QByteArray other = image;
        other[5000] = char(other[5000] ^ 0x01); // block 4, 0x00021388
        Sim same(d + "/a", {"--at-once"}, image), differs(d + "/b", {"--at-once"}, other);
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"-p", same.path, "-p", differs.path, "--compare", d + "/image.bin", "--json"});
        QVERIFY(flash.WaitListening(same.path, true) && flash.WaitListening(differs.path, true));
        same.Command("on");
        differs.Command("on");
        QCOMPARE(flash.Finish(), 1);
        QMap<QString, QJsonObject> results, verifies;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["event"] == "result")
                results[o["port"].toString()] = o;
            else if (o["event"] == "verify")
                verifies[o["port"].toString()] = o;
        }
        QCOMPARE(results.size(), 2);
        QCOMPARE(verifies.size(), 2);
        const QString a = same.path, b = differs.path;
        for (const QString& port : {a, b}) {
            QCOMPARE(results[port]["outcome"].toString(), QString("compared"));
            QCOMPARE(results[port]["blocks"].toInt(), 0);
        }
        QCOMPARE(results[a]["message"].toString(), QString("The unit holds the image."));
        QCOMPARE(verifies[a]["outcome"].toString(), QString("match"));
        QCOMPARE(results[b]["message"].toString(),
                 QString("The unit holds something else than the image."));
        QCOMPARE(verifies[b]["outcome"].toString(), QString("differs"));
        QCOMPARE(verifies[b]["address"].toString(), QString("0x00021388"));
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 3);
        QStringList recorded{CsvFields(lines[1])[11], CsvFields(lines[2])[11]};
        recorded.sort();
        QCOMPARE(recorded, QStringList({"differs at 0x00021388", "match"}));
        // Nothing written into either unit.
        QCOMPARE(same.Quit().left(38), SimSummary(0).left(38));
        QCOMPARE(differs.Quit().left(38), SimSummary(0).left(38));
        QVERIFY(differs.flash == FlashAfter(other, QByteArray(), 0));
    }

    // Ctrl-C while --read is under way: the unit's area is not all in, so no
    // file is written, not even a part of one, and the run fails.
    void readInterrupted() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d); // paced: the whole area takes near a minute
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"-p", sim.path, "--read", d + "/backup.hex"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QVERIFY(flash.WaitError("Reading the unit's application area"));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        QVERIFY2(flash.err.contains("interrupted while reading the unit: nothing written to " +
                                    (d + "/backup.hex").toLocal8Bit()),
                 flash.err.constData());
        QVERIFY(QDir(d).entryList({"backup*"}, QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(sim.Quit().startsWith(SimSummary(0).left(38)));
    }

    // A raw image whose first byte is ':' is taken for Intel HEX and refused
    // with the hint; with --raw it is written and read back whole.
    void rawImageBeginningWithAColon() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QByteArray colon = image;
        colon[0] = ':';
        QVERIFY(WriteFile(d + "/colon.bin", colon));
        Sim sim(d);
        Flash flash(d);
        QVERIFY(flash.Install());
        Flash guessed(d);
        guessed.Start({"-p", sim.path, "-i", d + "/colon.bin"});
        QVERIFY(guessed.Finish() != 0);
        QVERIFY2(guessed.err.contains("use --raw if this is a raw image"), guessed.err.constData());
        flash.Start({"-p", sim.path, "-i", d + "/colon.bin", "--raw"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QCOMPARE(flash.OutLines("verify: "), QStringList("verify: 24 blocks match"));
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), colon, ImageBlocks));
    }

    // --read backs a unit up whole, raw or as Intel HEX, each port into its
    // own file, and writes nothing into it; the HEX loaded into another unit
    // makes it the same byte for byte. A unit that answers reads only at its
    // header, or a read stopped short, leaves no file.
    void readToFileAndBack() {
        QTemporaryDir dir;
        const QString d = dir.path();
        constexpr int AreaBytes = 524288;
        // Blank blocks in the middle, and bytes across the address 0x30000,
        // where Intel HEX needs a record of its own for the upper half.
        QByteArray held = image + QByteArray(65530 - image.size(), char(0xFF)) + "across 0x30000";
        const QByteArray area = held + QByteArray(AreaBytes - held.size(), char(0xFF));
        for (const char* sub : {"a", "b", "c", "d"})
            QVERIFY(QDir(d).mkdir(sub));
        // The units only read answer at once: a read's reply is not timed.
        Sim a(d + "/a", {"--at-once"}, held), b(d + "/b", {"--at-once"}, held);
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"-p", a.path, "-p", b.path, "--read", d + "/backup.hex", "--json"});
        QVERIFY(flash.WaitListening(b.path, true) && flash.WaitListening(a.path, true));
        a.Command("on");
        b.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QSet<QString> paths;
        bool progress = false;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            progress = progress || o["event"] == "read-progress";
            if (o["event"] == "result")
                QCOMPARE(o["outcome"].toString(), QString("read"));
            if (o["event"] != "read")
                continue;
            QCOMPARE(o["bytes"].toInt(), AreaBytes);
            QCOMPARE(o["format"].toString(), QString("hex"));
            paths << o["path"].toString();
        }
        QVERIFY(progress);
        const auto fileOf = [&](const Sim& sim) {
            return d + "/backup-" + sim.path.mid(5).replace('/', '_') + ".hex";
        };
        QCOMPARE(paths, QSet<QString>({fileOf(a), fileOf(b)}));
        // Nothing written, so nothing to record.
        QVERIFY(!QFile::exists(d + "/F20-updates.csv"));
        // The header read that names the unit, then the whole area, each span
        // that reads as 0xFF twice.
        int blankSpans = 0;
        for (int at = 0; at < AreaBytes; at += 256)
            blankSpans += area.mid(at, 256) == QByteArray(256, char(0xFF)) ? 1 : 0;
        QCOMPARE(b.Quit(), SimSummary(0, 0, 256 + AreaBytes + blankSpans * 256));
        QVERIFY(b.flash == area);

        Flash raw(d);
        raw.Start({"-p", a.path, "--read", d + "/backup.bin"});
        QVERIFY(raw.WaitListening(a.path, false));
        a.Command("cycle");
        QCOMPARE(raw.Finish(), 0);
        QCOMPARE(
            raw.OutLines("read: "),
            QStringList(QString("read: %1, %2 bytes, raw").arg(d + "/backup.bin").arg(AreaBytes)));
        QVERIFY(ReadFile(d + "/backup.bin") == area);

        // Another unit, holding something else, made the same from the HEX backup.
        Sim c(d + "/c");
        Flash restore(d);
        restore.Start({"-p", c.path, "--image", fileOf(a)});
        QVERIFY(restore.WaitListening(c.path, false));
        c.Command("on");
        QCOMPARE(restore.Finish(), 0);
        QVERIFY(restore.OutLines("verify: ").value(0).endsWith("blocks match"));
        c.Quit();
        QVERIFY(c.flash == area);

        Sim headerOnly(d + "/d", {"--at-once", "--header-only-reads"}, held);
        Flash refused(d);
        refused.Start({"-p", headerOnly.path, "--read", d + "/none.hex"});
        QVERIFY(refused.WaitListening(headerOnly.path, false));
        headerOnly.Command("on");
        QCOMPARE(refused.Finish(), 1);
        QVERIFY2(refused.err.contains("answers reads only at its header"), refused.err.constData());
        QVERIFY(!QFile::exists(d + "/none.hex"));
        a.Quit();
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "--bogus";
        QTest::newRow("stray argument") << QStringList{"COM1"} << "COM1";
        QTest::newRow("missing value") << QStringList{"--port"} << "--port";
        QTest::newRow("empty value") << QStringList{"--image="} << "--image";
        QTest::newRow("wait not a number") << QStringList{"--wait", "5s"} << "5s";
        QTest::newRow("wait zero") << QStringList{"--wait", "0"} << "--wait";
        QTest::newRow("flag with a value") << QStringList{"--loop=yes"} << "--loop";
        QTest::newRow("header escape with a value")
            << QStringList{"--allow-bad-header=1"} << "--allow-bad-header";
        QTest::newRow("name longer than the unit's")
            << QStringList{"--expect-app", "TESTAB"} << "TESTAB";
        QTest::newRow("unknown letter in a bundle") << QStringList{"-qx"} << "-x";
        QTest::newRow("argument after --") << QStringList{"--", "--loop"} << "--loop";
        QTest::newRow("verify with identify")
            << QStringList{"--identify", "--verify"} << "--verify";
        QTest::newRow("verify and no-verify")
            << QStringList{"--verify", "--no-verify"} << "--no-verify";
        QTest::newRow("raw and hex") << QStringList{"-i", "x.bin", "--raw", "--hex"} << "--raw";
        QTest::newRow("raw without an image") << QStringList{"--raw"} << "--raw";
        QTest::newRow("list-ports with a port")
            << QStringList{"--list-ports", "-p", "COM1"} << "--list-ports";
        QTest::newRow("find with a port") << QStringList{"--find", "-p", "COM1"} << "--find";
        QTest::newRow("find with an image") << QStringList{"--find", "-i", "x.hex"} << "--find";
        QTest::newRow("find with list-ports") << QStringList{"--find", "--list-ports"} << "--find";
        QTest::newRow("auto beside another port")
            << QStringList{"-p", "COM2", "--port", "AUTO"} << "--port auto";
        QTest::newRow("second port without a value")
            << QStringList{"-p", "COM2", "--port="} << "--port";
        QTest::newRow("read with an image")
            << QStringList{"--read", "b.hex", "-i", "x.bin"} << "--read";
        QTest::newRow("read with loop") << QStringList{"--read", "b.hex", "--loop"} << "--read";
        QTest::newRow("unknown option, JSON") << QStringList{"--json", "--bogus"} << "--bogus";
        QTest::newRow("serial for a port not given")
            << QStringList{"-p", "COM1", "--unit-serial", "COM2=SN1"} << "no --port COM2";
        QTest::newRow("one serial for several ports")
            << QStringList{"-p", "COM1", "-p", "COM2", "--unit-serial", "SN1"} << "PORT=SERIAL";
        QTest::newRow("serial twice for a port")
            << QStringList{"-p", "COM1", "--unit-serial", "COM1=A", "--unit-serial", "com1=B"}
            << "twice for COM1";
        // A network port's name has ':' and '/' in it: it is named as --port names it.
        QTest::newRow("serial for a network port not given")
            << QStringList{"-p", "rfc2217://host:4001", "--unit-serial", "rfc2217://other:4001=SN1"}
            << "no --port rfc2217://other:4001";
        QTest::newRow("serial twice for a network port") << QStringList{"-p",
                                                                        "rfc2217://host:4001",
                                                                        "--unit-serial",
                                                                        "rfc2217://host:4001=A",
                                                                        "--unit-serial",
                                                                        "RFC2217://HOST:4001=B"}
                                                         << "twice for rfc2217://host:4001";
        QTest::newRow("serial too long, for a network port")
            << QStringList{"-p", "socket://host:4001", "--unit-serial",
                           "socket://host:4001=" + QString(65, 'X')}
            << "65 characters (at most 64)";
        QTest::newRow("serial with loop")
            << QStringList{"--unit-serial", "SN1", "--loop"} << "not with --loop";
        QTest::newRow("serial too long")
            << QStringList{"--unit-serial", QString(65, 'X')} << "65 characters (at most 64)";
        QTest::newRow("find asking serials") << QStringList{"--find", "--ask-serial"} << "--find";
        QTest::newRow("operator without a value") << QStringList{"--operator="} << "--operator";
        QTest::newRow("report with identify")
            << QStringList{"--report", ".", "--identify"} << "--report";
    }

    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        QProcess proc;
        proc.start(Built("f20-flash"), args);
        QVERIFY(proc.waitForFinished(Patience));
        QCOMPARE(proc.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.startsWith("f20-flash: ") && err.contains(named) &&
                     err.contains("(see 'f20-flash --help')"),
                 qPrintable(err));
        const QByteArray out = proc.readAllStandardOutput();
        if (!args.contains("--json")) {
            QVERIFY(out.isEmpty());
            return;
        }
        // A script reading JSON gets a closing object, as for any other end.
        const QJsonObject closing = QJsonDocument::fromJson(out).object();
        QCOMPARE(closing["event"].toString(), QString("error"));
        QCOMPARE(closing["exit"].toInt(), 2);
        QCOMPARE(closing["message"].toString(), err.trimmed());
    }

    // Refused before any unit is touched: an image that is a FIFO (opening
    // it would wait for a writer for ever), firmware carried in this program
    // whose record no longer matches its check, a port that cannot be
    // opened. With --json each ends with a closing object.
    void refusedBeforeAnyUnit_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("image is a FIFO") << "fifo" << 2 << "not a regular file";
        QTest::newRow("carried firmware damaged after packing")
            << "damaged" << 2 << "Cannot locate code data: " + DamagedFirmwareText;
        QTest::newRow("port cannot be opened") << "no port" << 1 << "is not available";
        QTest::newRow("no unit within --wait") << "wait" << 1 << "no unit switched on within 1 s";
        // Said before a minute of reading, not after.
        QTest::newRow("read into no folder") << "read" << 2 << "no such folder for --read";
        QTest::newRow("report into no folder") << "report" << 2 << "no such folder for --report";
    }

    void refusedBeforeAnyUnit() {
        QFETCH(QString, setup);
        QFETCH(int, exitCode);
        QFETCH(QString, errorText);
        QTemporaryDir dir;
        const QString d = dir.path();
        Flash flash(d);
        QVERIFY(WriteFile(d + "/image.bin", image));
        QStringList args{"--port", "/dev/null", "--json"};
        if (setup == "fifo") {
            QVERIFY(flash.Install());
            QCOMPARE(::mkfifo(QFile::encodeName(d + "/fifo").constData(), 0600), 0);
            args << "--image" << d + "/fifo";
        } else if (setup == "damaged") {
            // Three payload bytes flipped, as a bad download or a failing disk does.
            QVERIFY(flash.Pack(d + "/image.bin"));
            QByteArray program = ReadFile(flash.Program());
            const qsizetype record = program.indexOf(PayloadMarker());
            QVERIFY(record > 0);
            for (const int at : {100, 5000, 20000})
                program[record + 13 + at] = char(program[record + 13 + at] ^ 0x04);
            QVERIFY(WriteFile(flash.Program(), program));
            QVERIFY(QFile::setPermissions(flash.Program(), QFile::permissions(Built("f20-flash"))));
        } else if (setup == "read") {
            QVERIFY(flash.Install());
            args << "--read" << d + "/none/backup.hex";
        } else if (setup == "report") {
            QVERIFY(flash.Install());
            args << "--image" << d + "/image.bin"
                 << "--report" << d + "/none";
        } else {
            QVERIFY(flash.Install());
            args << "--image" << d + "/image.bin";
        }
        std::optional<Sim> sim;
        if (setup == "wait") {
            sim.emplace(d); // switched off
            args[1] = sim->path;
            args << "--wait"
                 << "1";
        }
        flash.Start(args);
        QCOMPARE(flash.Finish(), exitCode);
        QVERIFY2(flash.err.contains(errorText.toLocal8Bit()), flash.err.constData());
        const QJsonObject closing = QJsonDocument::fromJson(flash.out).object();
        QCOMPARE(closing["event"].toString(), QString("error"));
        QCOMPARE(closing["exit"].toInt(), exitCode);
        QVERIFY(closing["message"].toString().contains(errorText));
    }

    void help() {
        QProcess proc;
        proc.start(Built("f20-flash"), {"--help"});
        QVERIFY(proc.waitForFinished(Patience));
        QCOMPARE(proc.exitCode(), 0);
        const QByteArray help = proc.readAllStandardOutput();
        for (const char* option :
             {"--port", "--image", "--identify", "--expect-app", "--loop", "--wait", "--quiet",
              "--log", "--version", "--find", "auto", "Exit status", "--operator", "--work-order",
              "--unit-part", "--unit-serial", "--ask-serial", "--report"})
            QVERIFY2(help.contains(option), option);
    }

    // --version names the firmware a copy carries, to tell copies apart: the program as
    // built, one packed, one packed before the record had a check, one whose record's check
    // was changed since.
    void version_data() {
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("carried");
        const QString crc = Hex32(Crc32(
            {reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())}));
        QTest::newRow("as built") << "built"
                                  << "carries no firmware";
        QTest::newRow("packed") << "packed"
                                << "carries TESTA 9.9.9t, CRC-32 " + crc;
        QTest::newRow("packed without a check")
            << "unchecked"
            << "carries TESTA 9.9.9t, no CRC-32 (packed by an older f20-pack)";
        QTest::newRow("check changed since")
            << "damaged"
            << "carries damaged firmware: install the program again";
    }
    void version() {
        QFETCH(QString, copy);
        QFETCH(QString, carried);
        QTemporaryDir dir;
        const QString d = dir.path();
        Flash flash(d);
        if (copy == "built") {
            QVERIFY(flash.Install());
        } else {
            QVERIFY(WriteFile(d + "/image.hex", WindowsHex(image)));
            QVERIFY(flash.Pack(d + "/image.hex"));
        }
        if (copy == "unchecked" || copy == "damaged") {
            QByteArray program = ReadFile(flash.Program());
            const qsizetype record = program.indexOf(PayloadMarker());
            QVERIFY(record > 0);
            program.replace(record + qsizetype(PayloadMarkerSize) + 4, 4,
                            copy == "unchecked" ? QByteArray(4, '\0') : QByteArray("\1\2\3\4"));
            QVERIFY(WriteFile(flash.Program(), program));
            QVERIFY(QFile::setPermissions(flash.Program(), QFile::permissions(Built("f20-flash"))));
        }
        flash.Start({"--version"});
        QCOMPARE(flash.Finish(), 0);
        QCOMPARE(QString::fromUtf8(flash.out), "f20-flash " F20_VERSION "\n" + carried + "\n");
    }
};

QTEST_GUILESS_MAIN(TestFlash)
#include "tst_flash.moc"
