// f20-flash as a separate process against f20-sim over pseudo-terminals (FlashRig.h).
// The update record: the work it names, the serial numbers asked on the terminal,
// the report page per unit (and one that cannot be written), a line that waits for another
// program's lock off the event loop and one the lock outlasts.
#include "FlashRig.h"
#include "flash/FlashOptions.h"

#include <QImage>

using namespace flashrig;

class TestFlashRecord : public QObject {
    Q_OBJECT

    QByteArray image = Image(24000, "TESTA", "9.9.9t", {5, 6});
    static constexpr int ImageBlocks = 22; // 24 visited, two of them blank

private slots:
    // The record names the work: the operator and work order from the command
    // line over F20.INI's [Record], the part number for every unit, each
    // port's serial number its own, written as the unit's text is.
    void recordNamesTheWork() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b"));
        Sim a(d + "/a");
        Sim b(d + "/b");
        QVERIFY(WriteFile(d + "/image.bin", image));
        QVERIFY(WriteFile(d + "/F20.INI", "[Record]\nOperator=J. Doe\nWorkOrder=WO-INI\n"));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", a.path, "--port", b.path, "--image", d + "/image.bin",
                     "--work-order", "WO 7, rev \"B\"", "--unit-part", "F20-0100-02",
                     "--unit-serial",
                     b.path + "=SN\x1b"
                              "2",
                     "--unit-serial", a.path + "=SN1"});
        QVERIFY(flash.WaitHolding(a.path) && flash.WaitHolding(b.path));
        QVERIFY(flash.WaitError(b.path + ": Switch on F20/F22"));
        a.Command("on");
        b.Command("on");
        QCOMPARE(flash.Finish(), 0);
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], RecordHeader);
        QMap<QString, QStringList> byPort;
        for (const QString& line : lines.mid(1)) {
            const QStringList f = CsvFields(line);
            QCOMPARE(f.size(), RecordColumns);
            byPort[f[1]] = f.mid(12, 4);
            QVERIFY2(line.contains(",\"WO 7, rev \"\"B\"\"\","), qPrintable(line));
        }
        QCOMPARE(byPort.value(a.path),
                 QStringList({"J. Doe", "WO 7, rev \"B\"", "F20-0100-02", "SN1"}));
        QCOMPARE(byPort.value(b.path),
                 QStringList({"J. Doe", "WO 7, rev \"B\"", "F20-0100-02", "SN\\x1B2"}));
        a.Quit();
        b.Quit();
    }

    // --ask-serial: the answer on standard input, blanks around it left out,
    // goes into the record line and the report; the question goes to standard
    // error, never into the JSON. An empty answer, the end of the input and a
    // serial too long to be one, each said; Ctrl-C or the line lost while
    // asked writes nothing.
    void serialAsked_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("ahead");   // written before the unit is switched on
        QTest::addColumn<bool>("close");   // the input ends after it
        QTest::addColumn<QString>("then"); // after the question: answer, Ctrl-C or line lost
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("questions");
        QTest::addColumn<QString>("said");
        const QString question = "Serial number of the unit on @ (\"TEST0\" \"1.0.0a\"): ";
        QTest::newRow("answered") << QByteArray("  SN 42 \r\n") << false << false << "answer"
                                  << "SN 42" << 1 << question + "SN 42\n";
        QTest::newRow("empty answer")
            << QByteArray("\n") << false << false << "answer"
            << "" << 1 << "No serial number given: the unit is recorded without one";
        QTest::newRow("no input") << QByteArray() << true << true << "answer"
                                  << "" << 0
                                  << "f20-flash: warning: standard input has ended: no serial "
                                     "number is asked any more, units are recorded without one";
        // A pipe's lines wait for their questions, the last one without its end too.
        QTest::newRow("given ahead, no line end") << QByteArray("SN7") << true << true << "answer"
                                                  << "SN7" << 1 << question + "SN7\n";
        QTest::newRow("too long, asked again")
            << QByteArray(UnitSerialMaxLength + 1, 'X') + "\nSN9\n"
            << true << false << "answer"
            << "SN9" << 2
            << "f20-flash: not a serial number: a serial number of 65 characters (at most 64); "
               "give it again\n" +
                   question + "SN9\n";
        QTest::newRow("Ctrl-C while asked")
            << QByteArray() << false << false << "Ctrl-C"
            << "" << 1
            << "f20-flash: interrupted while asking the unit's serial number: nothing written";
        QTest::newRow("line lost while asked") << QByteArray() << false << false << "line lost"
                                               << "" << 1 << ": the line was lost";
    }

    void serialAsked() {
        QFETCH(QByteArray, input);
        QFETCH(bool, ahead);
        QFETCH(bool, close);
        QFETCH(QString, then);
        QFETCH(QString, serial);
        QFETCH(int, questions);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString reports = d + "/reports";
        QVERIFY(QDir().mkpath(reports));
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--ask-serial", "--json",
                     "--report", reports});
        const auto give = [&] {
            flash.proc.write(input);
            if (close)
                flash.proc.closeWriteChannel();
        };
        if (ahead)
            give();
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        if (!ahead) {
            QVERIFY2(flash.WaitError("Serial number of the unit on " + sim.path), flash.err);
            // The unit's bootloader waits for the answer as long as it takes.
            QTest::qWait(1500);
            if (then == "Ctrl-C") {
                flash.proc.terminate();
            } else if (then == "line lost") {
                sim.proc.kill();
                sim.proc.waitForFinished(Patience);
            } else {
                give();
            }
        }
        const bool written = then == "answer";
        QCOMPARE(flash.Finish(), written ? 0 : 1);
        if (then != "line lost")
            sim.Quit();
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(QString(said).replace("@", sim.path)), qPrintable(err));
        QCOMPARE(int(err.count("Serial number of the unit on")), questions);
        for (const QByteArray& line : flash.out.trimmed().split('\n'))
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        if (!written) {
            QCOMPARE(lines.size(), 0);
            QVERIFY(then == "line lost" || sim.flash == FlashAfter(Sim::Before(), image, 0));
            return;
        }
        QCOMPARE(lines.size(), 2);
        QCOMPARE(CsvFields(lines[1]).value(15), serial);
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        const QStringList json = QDir(reports).entryList({"*.json"}, QDir::Files);
        QCOMPARE(json.size(), 1);
        QVERIFY2(
            json[0].endsWith(
                "-" + (serial.isEmpty() ? FileNamePart(sim.path) : FileNamePart(serial)) + ".json"),
            qPrintable(json[0]));
        const QJsonObject record = QJsonDocument::fromJson(ReadFile(reports + "/" + json[0]))
                                       .object()["record"]
                                       .toObject();
        QCOMPARE(record["unit serial number"].toString(), serial);
    }

    // --loop: each unit is asked again, a pipe's lines answering in turn.
    void serialAskedForEachUnit() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--ask-serial", "--loop"});
        flash.proc.write("SN1\nSN2\n");
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QVERIFY(flash.WaitOutput("result: ", 1));
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        sim.Command("cycle");
        QVERIFY(flash.WaitOutput("result: ", 2));
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 0);
        QCOMPARE(int(flash.err.count("Serial number of the unit on")), 2);
        QStringList serials;
        for (const QString& line : RecordLines(d + "/F20-updates.csv").mid(1))
            serials << CsvFields(line).value(15);
        QCOMPARE(serials, QStringList({"SN1", "SN2"}));
        sim.Quit();
    }

    // Three ports: the first's serial given with --unit-serial, never asked;
    // the other two asked one after the other, in the order their units came,
    // each answer on its own port. While the first question waits, the other
    // units are switched on: the given one is written meanwhile, and the last
    // one, caught as its bootloader starts, waits its turn.
    void serialsAskedInTurn() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b") && QDir().mkpath(d + "/c"));
        Sim a(d + "/a"), b(d + "/b"), c(d + "/c");
        QVERIFY(!a.path.isEmpty() && !b.path.isEmpty() && !c.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", a.path, "--port", b.path, "--port", c.path, "--image",
                     d + "/image.bin", "--ask-serial", "--unit-serial", a.path + "=SN-A"});
        for (const Sim* sim : {&a, &b, &c})
            QVERIFY(flash.WaitError(sim->path + ": Switch on F20/F22"));
        const QString question = "Serial number of the unit on ";
        b.Command("on");
        QVERIFY2(flash.WaitError(question + b.path), flash.err.constData());
        c.Command("on");
        a.Command("on");
        QVERIFY2(flash.WaitOutput(a.path + ": result: ", 1), flash.err.constData());
        QVERIFY2(flash.WaitOutput(c.path + ": unit: ", 1), flash.out.constData());
        QCOMPARE(int(flash.err.count(question.toLocal8Bit())), 1);
        flash.proc.write("SN-B\n");
        QVERIFY2(flash.WaitError(question + c.path), flash.err.constData());
        flash.proc.write("SN-C\n");
        QCOMPARE(flash.Finish(), 0);
        QCOMPARE(int(flash.err.count(question.toLocal8Bit())), 2);
        QMap<QString, QString> serials;
        for (const QString& line : RecordLines(d + "/F20-updates.csv").mid(1))
            serials[CsvFields(line)[1]] = CsvFields(line)[15];
        QCOMPARE(serials,
                 (QMap<QString, QString>{{a.path, "SN-A"}, {b.path, "SN-B"}, {c.path, "SN-C"}}));
        for (Sim* sim : {&a, &b, &c})
            QCOMPARE(sim->Quit(), SimSummary(ImageBlocks));
    }

    // --report: for each unit a page and its JSON, named by the time and the
    // serial number. The JSON holds the record line's fields and a block map
    // that says what the run did; the page, rendered and read back as text,
    // shows the same, its map in colour.
    void reportPerUnit_data() {
        QTest::addColumn<QStringList>("simFaults");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("notReached");
        QTest::newRow("written and verified")
            << QStringList() << 0 << "match" << ImageBlocks << 0 << 0;
        // The third block with data is refused: the rest is never sent.
        QTest::newRow("block refused")
            << QStringList{"--refuse-block", "3"} << 1 << "not run" << 2 << 1 << ImageBlocks - 3;
        // Every block acknowledged, one stored wrong: the read-back names it.
        QTest::newRow("read back different") << QStringList{"--corrupt-block", "4"} << 1
                                             << "differs at" << ImageBlocks - 1 << 1 << 0;
    }

    void reportPerUnit() {
        QFETCH(QStringList, simFaults);
        QFETCH(int, exitCode);
        QFETCH(QString, readBack);
        QFETCH(int, written);
        QFETCH(int, failed);
        QFETCH(int, notReached);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString reports = d + "/reports";
        QVERIFY(QDir().mkpath(reports));
        Sim sim(d, simFaults);
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        // No display, and a platform asked for that needs one: the page is
        // painted offscreen all the same.
        flash.SetEnvironment("QT_QPA_PLATFORM", "xcb");
        flash.SetEnvironment("DISPLAY", "");
        flash.SetEnvironment("WAYLAND_DISPLAY", "");
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--report", reports,
                     "--operator", "J. Doe", "--work-order", "WO-4711", "--unit-serial", "SN/7"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), exitCode);
        sim.Quit();
        QVERIFY2(!flash.err.contains("XDG_RUNTIME_DIR"), flash.err.constData());

        const QStringList files = QDir(reports).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 2);
        static const QRegularExpression name("^f20-report-\\d{8}-\\d{6}-SN_7\\.json$");
        QVERIFY2(name.match(files[0]).hasMatch(), qPrintable(files[0]));
        QCOMPARE(files[1], files[0].chopped(4) + "pdf");
        QVERIFY2(flash.err.contains(("Report: " + reports + "/" + files[1]).toLocal8Bit()),
                 flash.err.constData());

        // The JSON against the record line, column by column.
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        const QStringList columns = lines[0].split(',');
        const QStringList fields = CsvFields(lines[1]);
        QCOMPARE(fields.size(), columns.size());
        const QJsonObject json =
            QJsonDocument::fromJson(ReadFile(reports + "/" + files[0])).object();
        const QJsonObject record = json["record"].toObject();
        QCOMPARE(record.size(), columns.size());
        for (int i = 0; i < columns.size(); ++i)
            QCOMPARE(record[columns[i]].toString(), fields[i]);
        QCOMPARE(json["verified"].toBool(), exitCode == 0);
        const QJsonObject blocks = json["blocks"].toObject();
        const QString map = blocks["map"].toString();
        QCOMPARE(map.size(), 512);
        QCOMPARE(int(map.count('W')), written);
        QCOMPARE(int(map.count('F')), failed);
        QCOMPARE(int(map.count('-')), notReached);
        QCOMPARE(int(map.count('.')), 512 - written - failed - notReached);
        // The image's blank blocks, 5 and 6, are never sent.
        QCOMPARE(map.mid(5, 2), QString(".."));
        const QJsonObject counts = blocks["count"].toObject();
        QCOMPARE(counts["written"].toInt(), written);
        QCOMPARE(counts["failed"].toInt(), failed);
        QVERIFY(json["signature"].isObject());

        // The page: its words, and a picture whose failed cells show red.
        const QString pdf = reports + "/" + files[1];
        QProcess text;
        text.start("pdftotext", {"-layout", pdf, "-"});
        QVERIFY2(text.waitForFinished(Patience) && text.exitCode() == 0,
                 "pdftotext failed: scripts/deps installs poppler-utils");
        const QString words = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        for (const QString& expected :
             {QString("firmware update report"), QString("Operator J. Doe"),
              QString("Work order WO-4711"), QString("Unit serial number SN/7"),
              "Result " + fields[7], "Image sha256 " + fields[18], "Read-back: " + readBack,
              QString("written %1").arg(written), QString("failed %1").arg(failed),
              QString("not reached %1").arg(notReached), QString("Signature"), QString("Date")})
            QVERIFY2(words.contains(expected), qPrintable(expected + " not in: " + words));
        QProcess render;
        render.start("pdftoppm", {"-r", "40", "-png", "-singlefile", pdf, d + "/page"});
        QVERIFY2(render.waitForFinished(Patience) && render.exitCode() == 0,
                 "pdftoppm failed: scripts/deps installs poppler-utils");
        const QImage page(d + "/page.png");
        QVERIFY(!page.isNull());
        // A4 at 40 dots an inch.
        QVERIFY(qAbs(page.width() - 331) <= 1 && qAbs(page.height() - 468) <= 1);
        int red = 0;
        int green = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x) {
                const QColor c = page.pixelColor(x, y);
                red += c.red() > 150 && c.green() < 80 && c.blue() < 80;
                green += c.green() > 100 && c.red() < 80 && c.blue() < 120;
            }
        // A cell for each block written or failed, and the legend's swatch.
        const auto cells = [](int pixels, int count) {
            const int expected = (count + 1) * CellPixels;
            return qAbs(pixels - expected) <= expected / 5 + 5;
        };
        QVERIFY2(cells(green, written), qPrintable(QString::number(green)));
        QVERIFY2(cells(red, failed), qPrintable(QString::number(red)));
    }

    // The report's folder goes away while the program waits for the unit: the
    // unit is written all the same, the report is a warning naming the file
    // and the system's reason, and the record line goes in as always.
    void reportNotWritten() {
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString reports = d + "/reports";
        QVERIFY(QDir().mkpath(reports));
        Sim sim(d);
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--report", reports,
                     "--unit-serial", "SN8"});
        QVERIFY(flash.WaitListening(sim.path, false));
        QVERIFY(QDir(reports).removeRecursively());
        sim.Command("on");
        QCOMPARE(flash.Finish(), 0);
        sim.Quit();
        static const QRegularExpression warning(
            "warning: report not written: " + QRegularExpression::escape(reports) +
            "/f20-report-\\d{8}-\\d{6}-SN8\\.pdf: No such file or directory\n");
        QVERIFY2(warning.match(QString::fromLocal8Bit(flash.err)).hasMatch(),
                 flash.err.constData());
        QVERIFY(!flash.err.contains("Report: "));
        QVERIFY(!QFileInfo::exists(reports));
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 2);
        QCOMPARE(CsvFields(lines[1]).value(15), QString("SN8"));
    }

    // Another program holds the record's lock as one port's run ends: that
    // port's line waits for it off the event loop, and a unit switched on on
    // the other port meanwhile is caught (its bootloader waits only 500 ms for
    // the entry sequence) and written. Once the lock is given back both lines
    // go in.
    void recordLockedMeanwhile() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b"));
        Sim first(d + "/a"), second(d + "/b");
        QVERIFY(!first.path.isEmpty() && !second.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        const QString record = d + "/F20-updates.csv";
        QVERIFY(WriteFile(record, RecordHeader.toUtf8() + "\r\n"));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", first.path, "--port", second.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitError(first.path + ": Switch on F20/F22"));
        QVERIFY(flash.WaitError(second.path + ": Switch on F20/F22"));
        // The other program's hold: flock sets this descriptor against f20-flash's.
        int holder = ::open(QFile::encodeName(record).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        const auto release = [&holder] {
            if (holder >= 0)
                ::close(holder);
            holder = -1;
        };
        const auto releaseAtTheEnd = qScopeGuard(release);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        first.Command("on");
        // Said as the last block is answered: the run ends, and its line wants the lock.
        QVERIFY(flash.WaitError(first.path + ": " + Loaded));
        second.Command("on");
        QVERIFY2(flash.WaitOutput(second.path + ": unit: ", 1), flash.err.constData());
        release();
        QCOMPARE(flash.Finish(), 0);
        for (const Sim* sim : {&first, &second})
            QVERIFY2(flash.OutLines(sim->path + ": result: ")
                         .value(0)
                         .startsWith(sim->path + ": " + ResultLine(Loaded, ImageBlocks)),
                     flash.out.constData());
        QVERIFY2(!flash.err.contains("update record not written"), flash.err.constData());
        QCOMPARE(second.Quit(), SimSummary(ImageBlocks));
        QVERIFY(second.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        QStringList ports;
        for (const QString& line : RecordLines(record).mid(1))
            ports << CsvFields(line)[1];
        QCOMPARE(ports, QStringList({first.path, second.path}));
    }

    // A lock kept past the record's wait: the run stands, and the program
    // ends only once the line's outcome is known, saying why it is missing.
    void recordLockedAtTheEnd() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        QVERIFY(WriteFile(d + "/image.bin", image));
        const QString record = d + "/F20-updates.csv";
        QVERIFY(WriteFile(record, RecordHeader.toUtf8() + "\r\n"));
        const int holder = ::open(QFile::encodeName(record).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        const auto release = qScopeGuard([holder] { ::close(holder); });
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--json"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QCOMPARE(flash.Finish(), 0);
        QVERIFY2(flash.err.contains("warning: update record not written: cannot write " +
                                    QFile::encodeName(record) +
                                    ": another program has kept it locked for 2 s"),
                 flash.err.constData());
        QStringList events;
        for (const QByteArray& line : flash.out.trimmed().split('\n'))
            events << QJsonDocument::fromJson(line).object()["event"].toString();
        events.removeAll("progress");
        events.removeAll("verify-progress");
        QCOMPARE(events, QStringList({"unit", "image", "result", "verify", "record"}));
        QCOMPARE(RecordLines(record), QStringList(RecordHeader));
        QCOMPARE(sim.Quit(), SimSummary(ImageBlocks));
    }
};

QTEST_GUILESS_MAIN(TestFlashRecord)
#include "tst_flashrecord.moc"
