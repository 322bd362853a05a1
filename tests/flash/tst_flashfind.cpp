// f20-flash as a separate process against f20-sim over pseudo-terminals (FlashRig.h).
// Finding the unit's port: the list of ports (and a device this user may not
// open), --find and --port auto over silent, noisy, held and live lines.
#include "FlashRig.h"

using namespace flashrig;

class TestFlashFind : public QObject {
    Q_OBJECT

    QByteArray image = Image(24000, "TESTA", "9.9.9t", {5, 6});
    static constexpr int ImageBlocks = 22; // 24 visited, two of them blank

private slots:
    // The ports a technician can choose, each mapped here to a pseudo-terminal or
    // to nothing, so that the machine's own ports stay out of it.
    void listPorts() {
        QTemporaryDir dir;
        const QString d = dir.path();
        Pty free;
        Pty held;
        QVERIFY(free.IsValid() && held.IsValid());
        PortHolder holder(held.Path(), PortHolder::Lock::None);
        QVERIFY(holder.Holding());
        QByteArray ports = "[Ports]\n";
        for (int n = 1; n <= 16; ++n) {
            const QString device = n == 3 ? free.Path() : n == 5 ? held.Path() : d + "/none";
            ports += QString("COM%1=%2\n").arg(n).arg(device).toLocal8Bit();
        }
        QVERIFY(WriteFile(d + "/F20.INI", ports));
        Flash flash(d);
        QVERIFY(flash.Install());
        for (bool json : {false, true}) {
            flash.out.clear();
            flash.Start(json ? QStringList{"--list-ports", "--json"} : QStringList{"--list-ports"});
            QCOMPARE(flash.Finish(), 0);
            QStringList lines = QString::fromLocal8Bit(flash.out).trimmed().split('\n');
            // A machine with more than sixteen serial ports has the rest listed
            // as COM17 and above (listed, never opened): not this test's.
            lines = lines.mid(0, 2);
            if (!json) {
                QCOMPARE(lines, QStringList({"COM3  " + free.Path(),
                                             QString("COM5  %1  held by cat (pid %2)")
                                                 .arg(held.Path())
                                                 .arg(holder.Pid())}));
                continue;
            }
            QCOMPARE(lines.size(), 2);
            const QJsonObject o = QJsonDocument::fromJson(lines[1].toUtf8()).object();
            QCOMPARE(o["event"].toString(), QString("port"));
            QCOMPARE(o["name"].toString(), QString("COM5"));
            QCOMPARE(o["device"].toString(), held.Path());
            QCOMPARE(o["holder"].toObject()["pid"].toInteger(), holder.Pid());
        }
    }

    // The line check and the choice of port, as on a production line: COM1 reaches a silent
    // line, COM2 a noisy one (bytes at a wrong speed and damaged frames), COM3 the unit
    // (f20-sim, sending status frames once it runs), COM4 a port another program holds, COM5 a
    // second unit where the row asks for one; the rest are mapped to nothing, so that the
    // machine's own ports stay out of it. SILENT, NOISY, SIM, HELD and PID stand for the row's
    // own, N for the noise's bytes.
    void findTheUnit_data() {
        QTest::addColumn<FindCase>("row");
        using H = FindCase::Heard;
        QTest::newRow("--find: the unit's line out of a silent and a noisy one") << FindCase{
            .args = {"--find"},
            .errorText = "Listening on COM1, COM2, COM3 for 2 s...\n"}; // not COM4, held
        QTest::newRow("--find, JSON") << FindCase{.args = {"--find", "--json"}, .heard = H::Json};
        QTest::newRow("--find, no unit running") << FindCase{
            .args = {"--find"},
            .unitRunning = false,
            .exitCode = 1,
            .errorText = "f20-flash: no valid status frames heard in 2 s on any port\n"};
        QTest::newRow("--port auto identifies the unit on its line")
            << FindCase{.args = {"--port", "auto", "--identify"},
                        .errorText = "The unit's status frames came on COM3: using it\nSwitch on "
                                     "F20/F22 (COM3 (SIM))",
                        .heard = H::Err,
                        .identified = true};
        QTest::newRow("--port auto, JSON")
            << FindCase{.args = {"--port", "AUTO", "--identify", "--json"},
                        .heard = H::Json,
                        .identified = true};
        QTest::newRow("--port auto, no unit running")
            << FindCase{.args = {"--port", "auto", "--identify"},
                        .unitRunning = false,
                        .exitCode = 2,
                        .errorText = "f20-flash: --port auto: no valid status frames heard in 2 s: "
                                     "COM1 (SILENT): 0 bytes, 0 frames, 0 bad; COM2 (NOISY): N "
                                     "bytes, 0 frames, 5 bad; COM3 (SIM): 0 bytes, 0 frames, 0 "
                                     "bad; COM4 (HELD): not opened (in use by cat (process PID)); "
                                     "is the unit running its application, or name its port with "
                                     "--port\n",
                        .heard = H::Err,
                        .counts = false};
        QTest::newRow("--port auto, two units") << FindCase{
            .args = {"--port", "auto", "--identify"},
            .secondUnit = true,
            .exitCode = 2,
            .errorText = "f20-flash: --port auto: valid status frames heard on 2 ports: ",
            .heard = H::Err,
            .counts = false};
        // What was heard so far is shown all the same; nothing goes on.
        QTest::newRow("--find, Ctrl-C while listening")
            << FindCase{.args = {"--find", "--wait", "60"},
                        .interrupt = true,
                        .exitCode = 1,
                        .errorText = "f20-flash: interrupted while listening\n",
                        .counts = false};
        QTest::newRow("--port auto, Ctrl-C while listening") << FindCase{
            .args = {"--port", "auto", "--identify"},
            .interrupt = true,
            .exitCode = 1,
            .errorText = "f20-flash: interrupted while listening for the unit: nothing written\n",
            .heard = H::Err,
            .counts = false};
    }

    void findTheUnit() {
        QFETCH(FindCase, row);
        using H = FindCase::Heard;
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir(d).mkpath("unit") && QDir(d).mkpath("second"));
        const QStringList sendingFrames{"--status-interval", "100"};
        Sim unit(d + "/unit", sendingFrames);
        std::optional<Sim> second;
        if (row.secondUnit)
            second.emplace(d + "/second", sendingFrames);
        Pty silent, noisy, held;
        QVERIFY(silent.IsValid() && noisy.IsValid() && held.IsValid());
        QVERIFY(!unit.path.isEmpty() && (!second || !second->path.isEmpty()));
        PortHolder holder(held.Path(), PortHolder::Lock::None);
        QVERIFY(holder.Holding());
        const QStringList devices{silent.Path(), noisy.Path(), unit.path, held.Path(),
                                  second ? second->path : d + "/none"};
        QByteArray ports = "[Ports]\n";
        for (int n = 1; n <= 16; ++n)
            ports += QString("COM%1=%2\n")
                         .arg(n)
                         .arg(n <= devices.size() ? devices[n - 1] : d + "/none")
                         .toLocal8Bit();
        QVERIFY(WriteFile(d + "/F20.INI", ports));
        if (row.unitRunning) {
            unit.Command("on");
            if (second)
                second->Command("on");
        }
        const linenoise::Noise noise = linenoise::NoisyLine(5);
        const auto fill = [&](QString text) {
            return text.replace("SILENT", silent.Path())
                .replace("NOISY", noisy.Path())
                .replace("SIM", unit.path)
                .replace("HELD", held.Path())
                .replace("PID", QString::number(holder.Pid()))
                .replace("N bytes", QString("%1 bytes").arg(noise.bytes.size()));
        };

        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start(row.args);
        // The noise comes while the program listens, as it would on a real line.
        QVERIFY(flash.WaitError("Listening on "));
        QCOMPARE(noisy.Write(noise.bytes), noise.bytes.size());
        if (row.interrupt)
            ::kill(pid_t(flash.proc.processId()), SIGINT);
        if (row.identified) {
            QVERIFY(flash.WaitError("Switch on F20/F22"));
            unit.Command("cycle");
        }
        QCOMPARE(flash.Finish(), row.exitCode);
        const QString err = QString::fromLocal8Bit(flash.err);
        QVERIFY2(err.contains(fill(row.errorText)), qPrintable(err));
        if (!row.identified)
            QVERIFY(!err.contains("Switch on"));

        // What each port heard.
        QStringList heard;
        QList<QJsonObject> objects;
        for (const QByteArray& line : flash.out.split('\n')) {
            if (row.heard == H::Json) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o["event"] == "listen")
                    objects << o;
            } else if (row.heard == H::Out && line.startsWith("COM")) {
                heard << QString::fromLocal8Bit(line);
            }
        }
        if (row.heard == H::Err)
            heard = Flash::Lines(flash.err, "COM");
        const int portsHeard = row.secondUnit ? 5 : 4;
        QCOMPARE(row.heard == H::Json ? objects.size() : heard.size(), portsHeard);
        const QString unitLine = QString("^COM3  %1  bytes \\d+  frames [1-9]\\d*  bad 0  unit$")
                                     .arg(QRegularExpression::escape(unit.path));
        if (row.counts && row.heard == H::Json) {
            const QStringList names{"COM1", "COM2", "COM3", "COM4"};
            for (int i = 0; i < names.size(); ++i) {
                QCOMPARE(objects[i]["port"].toString(), names[i]);
                QCOMPARE(objects[i]["device"].toString(), devices[i]);
            }
            QCOMPARE(objects[0]["bytes"].toInt(), 0);
            QCOMPARE(objects[1]["bytes"].toInt(), noise.bytes.size());
            QCOMPARE(objects[1]["frames"].toInt(), 0);
            QCOMPARE(objects[1]["bad"].toInt(), noise.damagedFrames);
            QVERIFY(objects[2]["frames"].toInt() > 0);
            QCOMPARE(objects[2]["bad"].toInt(), 0);
            QVERIFY(objects[3]["error"].toString().contains("in use by cat"));
        } else if (row.counts) {
            QCOMPARE(heard[0], fill("COM1  SILENT  bytes 0  frames 0  bad 0"));
            QCOMPARE(heard[1], QString("COM2  %1  bytes %2  frames 0  bad %3")
                                   .arg(noisy.Path())
                                   .arg(noise.bytes.size())
                                   .arg(noise.damagedFrames));
            if (row.unitRunning)
                QVERIFY2(QRegularExpression(unitLine).match(heard[2]).hasMatch(),
                         qPrintable(heard[2]));
            else
                QCOMPARE(heard[2], fill("COM3  SIM  bytes 0  frames 0  bad 0"));
            QCOMPARE(heard[3], fill("COM4  HELD  not opened: in use by cat (process PID)"));
        }

        // --port auto went on with the unit's port: it was identified there, and only there.
        if (row.identified) {
            QCOMPARE(unit.Quit(), SimSummary(0, 0, 256));
            if (row.heard == H::Json) {
                const QJsonObject last =
                    QJsonDocument::fromJson(flash.out.trimmed().split('\n').last()).object();
                QCOMPARE(last["event"].toString(), QString("unit"));
                QCOMPARE(last["port"].toString(), QString("COM3"));
                QCOMPARE(last["application"].toString(), QString("TEST0"));
            } else {
                QCOMPARE(flash.OutLines("unit: "),
                         QStringList("unit: application \"TEST0\", version \"1.0.0a\""));
            }
        } else {
            QCOMPARE(unit.Quit(), SimSummary(0, 0, 0));
        }
        // Nothing was sent on any line.
        QCOMPARE(noisy.Read(1, 100), QByteArray());
        QCOMPARE(silent.Read(1, 100), QByteArray());
    }

    // Nothing to listen on: every COM name mapped to nothing, or to a port another program
    // holds. Said at once, with a closing JSON object for a script.
    void findWithoutAPort_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("held"); // COM1 reaches a port another program holds
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error"); // the whole of standard error; HELD, PID: the row's
        QTest::addColumn<QString>("out");   // the whole of standard output
        QTest::newRow("--find, no port")
            << QStringList{"--find"} << false << 1
            << "f20-flash: no usable port: no serial device present and none mapped in section "
               "[Ports] of F20.INI\n"
            << "";
        QTest::newRow("--find, only a held port")
            << QStringList{"--find"} << true << 1 << "f20-flash: no port could be opened\n"
            << "COM1  HELD  not opened: in use by cat (process PID)\n";
        QTest::newRow("--port auto, no port, JSON")
            << QStringList{"--port", "auto", "--json"} << false << 2
            << "f20-flash: --port auto: no port to listen on: no serial device present and none "
               "mapped in section [Ports] of F20.INI\n"
            << "{\"event\":\"error\",\"exit\":2,\"message\":\"--port auto: no port to listen on: "
               "no serial device present and none mapped in section [Ports] of F20.INI\"}\n";
    }

    void findWithoutAPort() {
        QFETCH(QStringList, args);
        QFETCH(bool, held);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        QFETCH(QString, out);
        QTemporaryDir dir;
        const QString d = dir.path();
        Pty pty;
        QVERIFY(pty.IsValid());
        std::optional<PortHolder> holder;
        if (held) {
            holder.emplace(pty.Path(), PortHolder::Lock::None);
            QVERIFY(holder->Holding());
        }
        QByteArray ports = "[Ports]\n";
        for (int n = 1; n <= 16; ++n)
            ports += QString("COM%1=%2\n")
                         .arg(n)
                         .arg(n == 1 && held ? pty.Path() : d + "/none")
                         .toLocal8Bit();
        QVERIFY(WriteFile(d + "/F20.INI", ports));
        Flash flash(d);
        QVERIFY(flash.Install());
        flash.Start(args);
        QCOMPARE(flash.Finish(), exitCode);
        const auto fill = [&](QString text) {
            return text.replace("HELD", pty.Path())
                .replace("PID", holder ? QString::number(holder->Pid()) : QString());
        };
        QCOMPARE(QString::fromLocal8Bit(flash.err), fill(error));
        QCOMPARE(QString::fromLocal8Bit(flash.out), fill(out));
    }

    // A device this user may not open is listed as such, with the fix, in
    // the line a technician reads and in the object a script reads.
    void portWithoutPermission() {
        PortEntry entry;
        entry.name = "COM2";
        entry.device = "/dev/ttyUSB0";
        entry.noPermission = "The user is not in group dialout, which owns the device: sudo "
                             "usermod -aG dialout $USER, then log in again.";
        QCOMPARE(PortLine(entry), "COM2  /dev/ttyUSB0  no permission: " + entry.noPermission);
        QJsonObject o = QJsonDocument::fromJson(PortJson(entry)).object();
        QCOMPARE(o["permission"], QJsonValue(false));
        QCOMPARE(o["remedy"].toString(), entry.noPermission);
        entry.noPermission.clear();
        QCOMPARE(PortLine(entry), QString("COM2  /dev/ttyUSB0"));
        o = QJsonDocument::fromJson(PortJson(entry)).object();
        QCOMPARE(o["permission"], QJsonValue(true));
        QVERIFY(!o.contains("remedy"));
    }
};

QTEST_GUILESS_MAIN(TestFlashFind)
#include "tst_flashfind.moc"
