// f20-flash as a separate process against f20-sim over pseudo-terminals (FlashRig.h).
// Several ports and a production line: one f20-flash writing unit after unit, or a
// unit on each of several lines, each port's outcome on its own.
#include "FlashRig.h"

using namespace flashrig;

class TestFlashLines : public QObject {
    Q_OBJECT

    QByteArray image = Image(24000, "TESTA", "9.9.9t", {5, 6});
    static constexpr int ImageBlocks = 22; // 24 visited, two of them blank

private slots:
    // A production line whose adapter is pulled mid-unit: the unit under way
    // counts as failed, the port is looked for again once a second, and the
    // next unit switched on once it is back is written; Ctrl-C then ends with
    // the summary.
    void loopOutlivesALostLine() {
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString link = d + "/ttyF20";
        QVERIFY(QDir(d).mkpath("first") && QDir(d).mkpath("second"));
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        std::optional<Sim> first(std::in_place, d + "/first",
                                 QStringList{"--link", link, "--close-after", "4"});
        flash.Start({"--port", link, "--image", d + "/image.bin", "--loop"});
        QVERIFY(flash.WaitListening(first->path, false));
        first->Command("on");
        QVERIFY(flash.WaitError("the line was lost"));
        QVERIFY(flash.WaitOutput("result: ", 1));
        QVERIFY(flash.WaitError("again once a second"));
        QCOMPARE(flash.proc.state(), QProcess::Running);
        first.reset();
        Sim second(d + "/second", QStringList{"--link", link});
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        second.Command("on");
        QVERIFY(flash.WaitOutput("result: ", 2));
        QVERIFY(flash.WaitError("Switch on the next F20/F22 (" + link));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        QCOMPARE(flash.OutLines("summary: "),
                 QStringList("summary: units written 1, failed 1, refused 0, identified 0"));
        QVERIFY(flash.OutLines("result: ").last().startsWith(ResultLine(Loaded, ImageBlocks)));
        QCOMPARE(second.Quit(), SimSummary(ImageBlocks));
        QVERIFY(second.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        QCOMPARE(RecordLines(d + "/F20-updates.csv").size(), 3);
    }

    // A production line: unit after unit until Ctrl-C, then a summary.
    void loopOverTwoPowerCycles() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        Flash flash(d);
        QVERIFY(flash.Install());
        QVERIFY(WriteFile(d + "/image.bin", image));
        flash.Start({"--port", sim.path, "--image", d + "/image.bin", "--loop"});
        QVERIFY(flash.WaitListening(sim.path, false));
        sim.Command("on");
        QVERIFY(flash.WaitOutput("result: ", 1));
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        sim.Command("cycle");
        QVERIFY(flash.WaitOutput("result: ", 2));
        QVERIFY(flash.WaitError("Switch on the next F20/F22"));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 0);
        QCOMPARE(flash.OutLines("unit: "),
                 QStringList({"unit: application \"TEST0\", version \"1.0.0a\"",
                              "unit: application \"TESTA\", version \"9.9.9t\""}));
        for (const QString& line : flash.OutLines("result: "))
            QVERIFY2(line.startsWith(ResultLine(Loaded, ImageBlocks)), qPrintable(line));
        QCOMPARE(flash.OutLines("summary: "),
                 QStringList("summary: units written 2, failed 0, refused 0, identified 0"));
        QCOMPARE(sim.Quit(), SimSummary(2 * ImageBlocks, 0, 2 * ReadBackBytes));
        QVERIFY(sim.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 3);
        QCOMPARE(CsvFields(lines[2])[3], QString("TESTA")); // the second unit held the new one
    }

    // A production line: four units on four lines, switched on one after
    // another, written by one f20-flash. Each port has its own unit, result
    // and record line; every JSON object names its port; the total closes.
    void fourLinesInOneRun() {
        QTemporaryDir dir;
        const QString d = dir.path();
        constexpr int Lines = 4;
        std::vector<std::unique_ptr<Sim>> sims;
        QByteArray ini = "[Ports]\n";
        QStringList args{"--image", d + "/image.bin", "--json"};
        for (int i = 0; i < Lines; ++i) {
            const QString unitDir = d + QString("/unit%1").arg(i + 1);
            QVERIFY(QDir().mkpath(unitDir));
            sims.push_back(std::make_unique<Sim>(unitDir));
            QVERIFY(!sims.back()->path.isEmpty());
            ini += QString("COM%1=%2\n").arg(i + 1).arg(sims.back()->path).toLocal8Bit();
            args << "--port" << QString("COM%1").arg(i + 1);
        }
        QVERIFY(WriteFile(d + "/F20.INI", ini));
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start(args);
        for (const auto& sim : sims)
            QVERIFY(flash.WaitHolding(sim->path));
        // One after another, each while the one before is still being written.
        for (int i = 0; i < Lines; ++i) {
            sims[std::size_t(i)]->Command("on");
            // Its unit is read before the next is switched on.
            QVERIFY2(flash.WaitOutput("{", 1 + i), flash.err.constData());
            QTest::qWait(150);
        }
        QCOMPARE(flash.Finish(), 0);

        QMap<QString, QStringList> eventsOf; // port -> its events, progress once
        QJsonObject total;
        for (const QByteArray& line : flash.out.trimmed().split('\n')) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            QVERIFY2(o.contains("port"), line.constData());
            const QString event = o["event"].toString();
            if (o["port"].isNull()) {
                QCOMPARE(event, QString("summary"));
                total = o;
                continue;
            }
            QStringList& events = eventsOf[o["port"].toString()];
            if (event == "result")
                QCOMPARE(o["outcome"].toString(), QString("loaded"));
            const bool progress = event == "progress" || event == "verify-progress";
            if (!progress || events.isEmpty() || events.last() != event)
                events << event;
        }
        QCOMPARE(eventsOf.keys(), QStringList({"COM1", "COM2", "COM3", "COM4"}));
        for (const QStringList& events : eventsOf)
            QCOMPARE(events, QStringList({"unit", "image", "progress", "verify-progress", "result",
                                          "verify", "summary"}));
        QCOMPARE(total["written"].toInt(), Lines);
        QCOMPARE(total["failed"].toInt(), 0);
        QCOMPARE(total["ports"].toInt(), Lines);

        QStringList recordPorts;
        const QStringList lines = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(lines.size(), 1 + Lines);
        for (const QString& line : lines.mid(1)) {
            const QStringList f = CsvFields(line);
            QCOMPARE(f[7], Loaded);
            recordPorts << f[1];
        }
        recordPorts.sort();
        QCOMPARE(recordPorts, QStringList({"COM1", "COM2", "COM3", "COM4"}));
        for (const auto& sim : sims) {
            QCOMPARE(sim->Quit(), SimSummary(ImageBlocks));
            QVERIFY(sim->flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        }
    }

    // Several ports where not all goes well: each port's outcome stands on its
    // own, lines are prefixed with their port away from a terminal, and the
    // exit status tells that not every unit was written.
    void severalPortsOneFails() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/good") && QDir().mkpath(d + "/bad"));
        Sim good(d + "/good");
        Sim bad(d + "/bad", {"--refuse-block", "3"});
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start({"--port", good.path, "--port", bad.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitHolding(good.path) && flash.WaitHolding(bad.path));
        QVERIFY(flash.WaitError(bad.path + ": Switch on F20/F22"));
        good.Command("on");
        bad.Command("on");
        QCOMPARE(flash.Finish(), 1);
        QVERIFY2(flash.OutLines(good.path + ": result: ")
                     .value(0)
                     .startsWith(good.path + ": " + ResultLine(Loaded, ImageBlocks)),
                 flash.out.constData());
        QVERIFY2(flash.OutLines(bad.path + ": result: ")
                     .value(0)
                     .startsWith(bad.path + ": " + ResultLine(WriteFailed, 2)),
                 flash.out.constData());
        QCOMPARE(flash.OutLines(good.path + ": summary: "),
                 QStringList(good.path + ": summary: units written 1, failed 0, refused 0, "
                                         "identified 0"));
        QCOMPARE(flash.OutLines("total: "),
                 QStringList("total: units written 1, failed 1, refused 0, identified 0 on 2 "
                             "ports"));
        // Progress every 10 %, each line naming its port.
        QVERIFY2(flash.err.contains((good.path + ": progress: 100%").toLocal8Bit()),
                 flash.err.constData());
        QCOMPARE(good.Quit(), SimSummary(ImageBlocks));
        QVERIFY(good.flash == FlashAfter(Sim::Before(), image, ImageBlocks));
        QCOMPARE(RecordLines(d + "/F20-updates.csv").size(), 3);
    }

    // Ctrl-C with several ports: every run stops after its block in flight,
    // one writing and one still waiting, each with its own line.
    void interruptSeveralPorts() {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir().mkpath(d + "/a") && QDir().mkpath(d + "/b"));
        Sim writing(d + "/a", {"--write-time", "40"});
        Sim waiting(d + "/b");
        Flash flash(d);
        QVERIFY(flash.Install());
        const QByteArray big = Image(60 * 1024, "TESTA", "9.9.9t");
        QVERIFY(WriteFile(d + "/image.bin", big));
        flash.Start({"--port", writing.path, "--port", waiting.path, "--image", d + "/image.bin"});
        QVERIFY(flash.WaitError(writing.path + ": Switch on F20/F22"));
        writing.Command("on");
        QVERIFY(flash.WaitError(writing.path + ": progress: 10%"));
        ::kill(pid_t(flash.proc.processId()), SIGINT);
        QCOMPARE(flash.Finish(), 1);
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(waiting.path + ": interrupted while waiting for the unit"),
                 qPrintable(err));
        const QStringList record = RecordLines(d + "/F20-updates.csv");
        QCOMPARE(record.size(), 2);
        const int blocks = CsvFields(record[1])[8].toInt();
        QCOMPARE(CsvFields(record[1])[7], Stopped);
        QVERIFY(flash.OutLines(writing.path + ": result: ")
                    .value(0)
                    .startsWith(writing.path + ": " + ResultLine(Stopped, blocks)));
        QCOMPARE(writing.Quit(), SimSummary(blocks, 0, 256));
        QCOMPARE(waiting.Quit(), SimSummary(0, 0, 0));
    }

    // Two names for one device would write one unit twice at once: refused
    // before anything is opened.
    void twoNamesForOneDevice_data() {
        QTest::addColumn<QString>("second");
        QTest::newRow("the same path twice") << "same";
        QTest::newRow("COM1 mapped to it") << "COM1";
        QTest::newRow("a link to it") << "link";
    }

    void twoNamesForOneDevice() {
        QFETCH(QString, second);
        QTemporaryDir dir;
        const QString d = dir.path();
        Sim sim(d);
        QVERIFY(!sim.path.isEmpty());
        QVERIFY(WriteFile(d + "/F20.INI", "[Ports]\nCOM1=" + sim.path.toLocal8Bit() + "\n"));
        QVERIFY(QFile::link(sim.path, d + "/ttyLink"));
        QVERIFY(WriteFile(d + "/image.bin", image));
        Flash flash(d);
        QVERIFY(flash.Install());
        const QString other = second == "same"   ? sim.path
                              : second == "COM1" ? "COM1"
                                                 : d + "/ttyLink";
        flash.Start({"--port", sim.path, "--port", other, "--image", d + "/image.bin"});
        QCOMPARE(flash.Finish(), 2);
        QVERIFY2(flash.err.contains("reach one device"), flash.err.constData());
        QCOMPARE(sim.Quit(), SimSummary(0, 0, 0));
    }
};

QTEST_GUILESS_MAIN(TestFlashLines)
#include "tst_flashlines.moc"
