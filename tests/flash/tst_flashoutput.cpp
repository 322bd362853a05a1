// f20-flash as a separate process against f20-sim over pseudo-terminals (FlashRig.h).
// What f20-flash shows and how it ends: progress and port rows on a terminal and
// elsewhere, output nobody reads, stop signals and readers that leave.
#include "FlashRig.h"

using namespace flashrig;

class TestFlashOutput : public QObject {
    Q_OBJECT

    QByteArray image = Image(24000, "TESTA", "9.9.9t", {5, 6});
    static constexpr int ImageBlocks = 22; // 24 visited, two of them blank

private slots:
    // Sixteen lines whose output nobody reads: standard output into a pipe
    // that is never read (a logger that stalls), stopped by SIGTERM once it
    // is full; standard output and error on a terminal that is never read (a
    // hung remote login) or stopped with Ctrl-S and started again with Ctrl-Q
    // while the last unit is still being written. Every run goes to its end
    // (or the block in flight), every unit is written whole and every record
    // line written; lines that could not be written are counted, and their
    // loss makes the exit status 1.
    void outputNotRead_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("JSON into a pipe nobody reads") << "pipe" << 1;
        QTest::newRow("SIGTERM while that pipe is full") << "sigterm" << 1;
        QTest::newRow("a terminal nobody reads") << "terminal" << 1;
        QTest::newRow("Ctrl-S, then Ctrl-Q before the end: nothing lost") << "ctrl-s" << 0;
    }

    void outputNotRead() {
        QFETCH(QString, how);
        QFETCH(int, exitCode);
        constexpr int Lines = 16;
        const bool toPipe = how == "pipe" || how == "sigterm";
        // JSON enough to fill the pipe and the program's queue, which the
        // terminal's rows fill on their own.
        const int Blocks = how == "pipe" ? 30 : how == "sigterm" ? 20 : 10;
        QTemporaryDir dir;
        const QString d = dir.path();
        const QByteArray big = Image(Blocks * BlockBytes, "TESTA", "9.9.9t");
        QVERIFY(WriteFile(d + "/image.bin", big));
        std::vector<std::unique_ptr<Sim>> sims;
        QStringList args{"--image", d + "/image.bin"};
        if (toPipe)
            args << "--json";
        for (int i = 0; i < Lines; ++i) {
            const QString unitDir = d + QString("/unit%1").arg(i + 1);
            QVERIFY(QDir().mkpath(unitDir));
            QStringList faults;
            if (how == "sigterm")
                faults = {"--write-time", "40"};
            else if (how == "ctrl-s" && i == Lines - 1)
                faults = {"--write-time", "150"}; // still writing when the others are done
            sims.push_back(std::make_unique<Sim>(unitDir, faults));
            QVERIFY(!sims.back()->path.isEmpty());
            args << "--port" << sims.back()->path;
        }
        Flash flash(d);
        QVERIFY(flash.Install());
        // The pipe's write end, or the terminal's far side, is the program's
        // own standard output (and error); the test holds the other end.
        int pipeFds[2] = {-1, -1};
        Terminal terminal;
        if (toPipe) {
            QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
            QVERIFY(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096) > 0); // full at once
            const int in = pipeFds[1];
            flash.proc.setChildProcessModifier([in] { ::dup2(in, STDOUT_FILENO); });
        } else {
            QVERIFY(terminal.IsValid());
            // Rows, whatever terminal (or none) the tests were started from.
            flash.SetEnvironment("TERM", "xterm");
            if (how == "ctrl-s")
                QVERIFY(terminal.Type('\x13'));
            const int far = terminal.slave;
            flash.proc.setChildProcessModifier([far] {
                ::dup2(far, STDOUT_FILENO);
                ::dup2(far, STDERR_FILENO);
            });
        }
        flash.Start(args);
        if (toPipe)
            ::close(pipeFds[1]);
        const auto closePipe = qScopeGuard([&] {
            if (pipeFds[0] >= 0)
                ::close(pipeFds[0]);
        });
        for (const auto& sim : sims) {
            if (toPipe)
                QVERIFY2(flash.WaitError(sim->path + ": Switch on F20/F22"), flash.err.constData());
            else
                QVERIFY(flash.WaitHolding(sim->path));
        }
        // Nothing to read its "Switch on" from: it listens a moment after opening.
        if (!toPipe)
            QTest::qWait(300);
        for (const auto& sim : sims)
            sim->Command("on");
        const QString csv = d + "/F20-updates.csv";
        QByteArray shown; // what the terminal shows after Ctrl-Q
        if (how == "sigterm") {
            QVERIFY2(flash.WaitError(": progress: 50%"), flash.err.constData());
            ::kill(pid_t(flash.proc.processId()), SIGTERM);
        } else if (how == "ctrl-s") {
            QDeadlineTimer deadline(Patience);
            while (RecordLines(csv).size() < Lines && !deadline.hasExpired()) {
                QVERIFY(terminal.SlaveBlocking());
                QTest::qWait(20);
            }
            // The header and all but the slow unit (which, on a machine so loaded that it
            // is done too, leaves the program waiting its 2 s for the terminal at the end).
            QVERIFY(RecordLines(csv).size() >= Lines);
            QVERIFY(terminal.Type('\x11'));
            while (!flash.proc.waitForFinished(20) && !deadline.hasExpired())
                shown += terminal.Read(0);
            shown += terminal.Read(0);
        }
        const int code = flash.Finish();
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(code == exitCode, qPrintable(QString("exit %1; standard error:\n%2\n%3")
                                                  .arg(code)
                                                  .arg(err, QString::fromLocal8Bit(shown))));
        if (!toPipe)
            QVERIFY(terminal.SlaveBlocking()); // the shell finds its terminal as it was

        // Each unit written whole, or up to the block in flight, and recorded.
        const QStringList record = RecordLines(csv);
        QCOMPARE(record.size(), 1 + Lines);
        QMap<QString, int> blocksOf;
        int stopped = 0;
        for (const QString& line : record.mid(1)) {
            const QStringList f = CsvFields(line);
            QVERIFY2(f[7] == Loaded || (how == "sigterm" && f[7] == Stopped), qPrintable(line));
            stopped += f[7] == Stopped ? 1 : 0;
            blocksOf[f[1]] = f[8].toInt();
        }
        if (how == "sigterm")
            QVERIFY(stopped > 0);
        for (const auto& sim : sims) {
            QVERIFY2(blocksOf.contains(sim->path), qPrintable(sim->path));
            const int blocks = blocksOf[sim->path];
            QVERIFY(how == "sigterm" || blocks == Blocks);
            // A unit written whole was read back (the header, the check beyond
            // it, every 256 bytes); a stopped one read only its header.
            const bool whole = blocks == Blocks;
            QCOMPARE(sim->Quit(), SimSummary(blocks, 0, whole ? 256 * (2 + 4 * Blocks) : 256));
            QVERIFY(sim->flash == FlashAfter(Sim::Before(), big, blocks));
        }

        if (how == "ctrl-s") {
            // Only redraws were left off while it was stopped: every line came.
            QCOMPARE(shown.count(": " + ResultLine(Loaded, Blocks).toUtf8()), Lines);
            QVERIFY2(shown.contains("total: units written 16, failed 0, refused 0, identified 0 "
                                    "on 16 ports"),
                     shown.constData());
            QVERIFY(!shown.contains("dropped"));
        }
        if (!toPipe)
            return;
        // What the pipe holds is whole objects; the rest is counted.
        QByteArray piped;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
            piped.append(buf, n);
        QVERIFY(piped.endsWith('\n'));
        for (const QByteArray& line : piped.trimmed().split('\n')) {
            QJsonParseError error;
            QJsonDocument::fromJson(line, &error);
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        }
        const QRegularExpressionMatch dropped =
            QRegularExpression("f20-flash: standard output was not read: (\\d+) lines were "
                               "dropped in all\n$")
                .match(err);
        if (how == "pipe") {
            QVERIFY2(dropped.hasMatch(), qPrintable(err));
            // unit, image, a progress object for each block and 0, one for each
            // whole percent of the read-back (0 to 100), result, verify and
            // summary for each port, and the total.
            QCOMPARE(piped.count('\n') + dropped.captured(1).toInt(),
                     Lines * (2 + Blocks + 1 + 101 + 3) + 1);
        }
    }

    // What happens around a run never cuts it short nor makes the record claim
    // more than the unit holds: a reader that leaves (a pipe into head), standard
    // files closed at start (a service manager, a careless script: nothing of
    // ours may go down the line), Ctrl-C during the read-back ("not verified
    // (stopped)", never a bare "loaded"), a record that cannot be written (a
    // JSON event besides the warning). The unit is written whole every time.
    void aroundTheRun_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("verify"); // the record's verify column; "-": no record
        QTest::newRow("JSON into head -n 5") << "pipe" << 1 << "match";
        QTest::newRow("standard files closed at start") << "closed" << 0 << "match";
        QTest::newRow("read-back interrupted") << "interrupt" << 1 << "not verified (stopped)";
        QTest::newRow("record cannot be written, JSON") << "unwritable" << 0 << "-";
    }

    void aroundTheRun() {
        QFETCH(QString, how);
        QFETCH(int, exitCode);
        QFETCH(QString, verify);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        QStringList args{"--port", sim.path, "--image", d + "/image.bin"};
        if (how == "interrupt")
            args << "--verify";
        else if (how == "unwritable")
            args << "--json"
                 << "--log" << d; // a folder
        else
            args << "--json";
        if (how == "pipe" || how == "closed") {
            // The shell's exec keeps the process: its files are looked at as f20-flash's.
            const QString script = how == "closed" ? "exec \"$0\" \"$@\" 0<&- 1>&- 2>&-"
                                                   : "set -o pipefail; \"$0\" \"$@\" | head -n 5";
            flash.proc.start("/bin/bash", QStringList{"-c", script, flash.Program()} + args);
            QVERIFY(flash.proc.waitForStarted(Patience));
        } else {
            flash.Start(args);
        }
        if (how == "closed") {
            // Nothing to read its "Switch on" from: it listens a moment after opening.
            QVERIFY(flash.WaitHolding(sim.path));
            QTest::qWait(300);
        } else {
            QVERIFY(flash.WaitListening(sim.path, false));
        }
        sim.Command("on");
        if (how == "interrupt") {
            QVERIFY(flash.WaitError("Verifying"));
            ::kill(pid_t(flash.proc.processId()), SIGINT);
        }
        QCOMPARE(flash.Finish(), exitCode);
        QCOMPARE(sim.Quit().left(40), SimSummary(ImageBlocks).left(40));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        if (how == "pipe")
            QVERIFY2(flash.err.contains("standard output could not be written"),
                     flash.err.constData());
        if (verify == "-") {
            QVERIFY2(flash.err.contains("warning: update record not written"),
                     flash.err.constData());
            bool seen = false;
            for (const QByteArray& line : flash.out.trimmed().split('\n')) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o["event"].toString() != "record")
                    continue;
                seen = true;
                QCOMPARE(o["path"].toString(), d);
                QVERIFY(!o["reason"].toString().isEmpty());
            }
            QVERIFY(seen);
            return;
        }
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList f = CsvFields(lines[1]);
        QCOMPARE(f[7], Loaded);
        QCOMPARE(f[11], verify);
    }

    void progressText_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0LL << 10240LL << 0LL
                               << "[------------------------------]   0%  --.- KiB/s  -:-- left";
        QTest::newRow("half, 1 KiB/s")
            << 5120LL << 10240LL << 5000LL
            << "[###############---------------]  50%   1.0 KiB/s  0:05 left";
        QTest::newRow("minutes left")
            << 1024LL << 524288LL << 2000LL
            << "[------------------------------]   0%   0.5 KiB/s  17:02 left";
        QTest::newRow("done") << 10240LL << 10240LL << 1000LL
                              << "[##############################] 100%  10.0 KiB/s  0:00 left";
        QTest::newRow("empty image")
            << 0LL << 0LL << 0LL << "[##############################] 100%  --.- KiB/s  -:-- left";
    }

    void progressText() {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, text);
        QCOMPARE(ProgressBarText(done, total, elapsedMs), text);
    }

    // On a terminal the bar is redrawn on its own row and messages keep it;
    // elsewhere a plain line every 10%.
    // Several ports on a terminal: their rows stay at the foot, redrawn in
    // place, and every line written goes above them; elsewhere no row is
    // drawn and each port's lines carry its name, progress every 10 %.
    void portRowsAndPrefixedLines() {
        for (bool terminal : {true, false}) {
            std::FILE* err = std::tmpfile();
            std::FILE* out = std::tmpfile();
            QVERIFY(err && out);
            {
                FlashConsole console(out, err, false, terminal);
                PortBoard board(console);
                FlashOutput& com1 = board.Add("COM1", "/dev/ttyUSB0");
                FlashOutput& com2 = board.Add("COM2", "/dev/ttyUSB1");
                com1.State("waiting for power-on");
                com2.State("reading");
                com2.UnitShown("\"DEMO0\" \"2.0.01\"");
                com2.State("writing");
                com2.ProgressStart(4096);
                com2.Progress(2048);
                com1.Note("Switch on F20/F22 (COM1 (/dev/ttyUSB0))");
                com2.Error("COM2 (/dev/ttyUSB1): the line was lost");
                com1.Error("interrupted while waiting for the unit: nothing written");
                // Not a terminal that tells its size: laid out for 80 columns.
                QCOMPARE(board.Rows(),
                         QStringList({"COM1    /dev/ttyUSB0     -                    "
                                      "waiting for power-on       0:00",
                                      "COM2    /dev/ttyUSB1     \"DEMO0\" \"2.0.01\"     "
                                      "writing 50 %               0:00"}));
            }
            std::rewind(err);
            QByteArray text(8192, '\0');
            text.truncate(qsizetype(std::fread(text.data(), 1, 8192, err)));
            std::fclose(err);
            std::fclose(out);
            const QByteArray lost = "f20-flash: COM2 (/dev/ttyUSB1): the line was lost\n";
            const QByteArray stopped =
                "f20-flash: COM1: interrupted while waiting for the unit: nothing written\n";
            if (terminal) {
                // Erased (two rows up, cleared) before each line, drawn again after it.
                QVERIFY2(text.contains("\x1b[2A\r\x1b[J" + lost + "COM1 "), text.constData());
                QVERIFY(text.contains(stopped));
                QVERIFY(!text.contains("Switch on")); // the row says it
                QVERIFY(text.endsWith("writing 50 %               0:00\n"));
            } else {
                QCOMPARE(text, "COM2: progress: 50% (2048 of 4096 bytes)\n"
                               "COM1: Switch on F20/F22 (COM1 (/dev/ttyUSB0))\n" +
                                   lost + stopped);
            }
        }
    }

    // A port named by a path with control characters (ESC, BEL) is shown
    // escaped in its lines and its row, and in the port list: a name must not
    // work the terminal.
    void controlCharactersInPortNames() {
        const QString name = "/tmp/line\x1b[2J\x07";
        const QString shown = "/tmp/line\\x1B[2J\\x07";
        for (bool terminal : {true, false}) {
            std::FILE* err = std::tmpfile();
            std::FILE* out = std::tmpfile();
            QVERIFY(err && out);
            {
                FlashConsole console(out, err, false, terminal);
                PortBoard board(console);
                FlashOutput& port = board.Add(name, name);
                board.Add("COM2", "/dev/ttyUSB1");
                port.State("waiting for power-on");
                port.Error("interrupted while waiting for the unit: nothing written");
            }
            std::rewind(err);
            QByteArray text(8192, '\0');
            text.truncate(qsizetype(std::fread(text.data(), 1, 8192, err)));
            std::fclose(err);
            std::fclose(out);
            QVERIFY2(!text.contains('\x07') && !text.contains("\x1b[2J"), text.constData());
            QVERIFY2(text.contains(shown.toUtf8() + ": interrupted"), text.constData());
        }
        PortEntry entry;
        entry.name = "COM3";
        entry.device = name;
        entry.description = "USB \x1b]0;owned\x07";
        QCOMPARE(PortLine(entry), "COM3  " + shown + "  \"USB \\x1B]0;owned\\x07\"");
    }

    // Standard output into a pipe nobody reads: the lines beyond what the
    // pipe and the queue hold are dropped; once the reader takes up again
    // standard error says how many, and at the end how many in all.
    void droppedLinesSaid() {
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        QVERIFY(::fcntl(fds[1], F_SETPIPE_SZ, 4096) > 0);
        QCOMPARE(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0); // the test's own end
        std::FILE* out = ::fdopen(fds[1], "w");
        std::FILE* err = std::tmpfile();
        QVERIFY(out && err);
        const auto said = [err] {
            QByteArray text(65536, '\0');
            text.truncate(qMax<qsizetype>(0, ::pread(::fileno(err), text.data(), 65536, 0)));
            return QString::fromLocal8Bit(text);
        };
        constexpr int Lines = 1000;
        QByteArray got;
        {
            FlashConsole console(out, err, false, false);
            for (int i = 0; i < Lines; ++i)
                console.Result(
                    QString("result %1").arg(i, 5, 10, QChar('0')).leftJustified(99, '.'));
            QVERIFY(console.OutputLost());
            QCOMPARE(said(), QString());
            QDeadlineTimer deadline(Patience);
            const auto readPipe = [&got, &fds] {
                char buf[4096];
                for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                    got.append(buf, n);
            };
            // The reader takes up again.
            while (!said().contains("dropped") && !deadline.hasExpired()) {
                readPipe();
                QTest::qWait(5);
            }
            readPipe(); // what the queue handed the pipe last
            const QRegularExpressionMatch m =
                QRegularExpression("^f20-flash: warning: standard output was not read: (\\d+) "
                                   "lines were dropped\n$")
                    .match(said());
            QVERIFY2(m.hasMatch(), qPrintable(said()));
            QCOMPARE(got.count('\n') + m.captured(1).toInt(), Lines);
            console.Finish();
            QCOMPARE(said().section('\n', 1), "f20-flash: standard output was not read: " +
                                                  m.captured(1) + " lines were dropped in all\n");
        }
        std::fclose(out);
        std::fclose(err);
        ::close(fds[0]);
    }

    void progressOnTerminalAndElsewhere() {
        for (bool terminal : {true, false}) {
            std::FILE* err = std::tmpfile();
            std::FILE* out = std::tmpfile();
            QVERIFY(err && out);
            FlashConsole console(out, err, false, terminal);
            console.Note("Sending new F20 firmware...");
            console.ProgressStart(4096);
            for (int done : {1024, 2048, 2048, 3072, 4096})
                console.Progress(done);
            console.ProgressEnd();
            console.Note("New Firmware is loaded.");
            std::rewind(err);
            QByteArray text(4096, '\0');
            text.truncate(qsizetype(std::fread(text.data(), 1, 4096, err)));
            std::fclose(err);
            std::fclose(out);
            if (terminal) {
                QCOMPARE(text.count("\r\x1b[K["), 5); // 0%, 25%, 50%, 75%, 100%: one row each
                QVERIFY(text.startsWith("Sending new F20 firmware...\n\r\x1b[K["));
                QVERIFY(text.endsWith("left\nNew Firmware is loaded.\n"));
                QCOMPARE(text.count('\n'), 3);
            } else {
                QCOMPARE(text, QByteArray("Sending new F20 firmware...\n"
                                          "progress: 25% (1024 of 4096 bytes)\n"
                                          "progress: 50% (2048 of 4096 bytes)\n"
                                          "progress: 75% (3072 of 4096 bytes)\n"
                                          "progress: 100% (4096 of 4096 bytes)\n"
                                          "New Firmware is loaded.\n"));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestFlashOutput)
#include "tst_flashoutput.moc"
