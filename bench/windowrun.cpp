// A whole update of N blocks through the real update dialog against
// f20-sim --pace on a pseudo-terminal, reached as a user reaches it: the main
// window (TForm1) opens its port Comm1 from an F20.INI that maps COM1 to the
// simulator's line, its menu item "Update F20" opens the dialog (TForm11) with
// its real gauge, labels and message list, received bytes reach the dialog
// through the main window while UpdateMode is set, and "Update now" is clicked
// as soon as the unit's header has been read. The windows are wired as the
// program's entry wires them (the update record and the line's timing
// included); the firmware comes from a record in a program file, as the packer
// leaves it.
//
// Before the dialog's run, the headless session's run (f20-bench-run, beside
// this program) goes through the same number of blocks, so that both figures
// come from the same machine at the same time; the two runs against the line's
// floor and their ratio close the output. Each acknowledgement is timed as the
// main window hands it on, before the dialog answers it, and each block as the
// port hands it to the device, as f20-bench-run times them.
//
// Whatever QT_QPA_PLATFORM names draws the windows: offscreen, or xcb on an X
// server (scripts/bench-window starts a private Xvfb and runs both). Run it on an
// otherwise idle machine: the simulator's pacing is only as punctual as its
// wake-ups.
//
//   build/bench/f20-bench-window [--dialog-only] [--hide-gauge] [BLOCKS] [path/to/f20-sim]
//
// 200 blocks unless told. --dialog-only leaves out the headless run;
// --hide-gauge hides the dialog's gauge, so that its share of the difference
// shows against a run with it.
#include "app/Unit1.h"
#include "app/ViewLog.h"
#include "bench/RunFigures.h"
#include "link/TComm.h"
#include "pack/Packer.h"
#include "tests/common/TestImage.h"
#include "update/Payload.h"
#include "update/UpdateRecord.h"
#include "update/unit11.h"
#include "widgets/MessageBoxes.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace {

using bench::BlockLineSeconds;
using bench::CpuSeconds;
using bench::LineFloorSeconds;
using bench::Stats;
using bench::Summarise;

// What a run may take beyond twice its line time before it counts as hung.
constexpr int RunAllowanceMs = 30000;

int AllowedMs(int blocks) {
    return int(LineFloorSeconds(blocks) * 2000) + RunAllowanceMs;
}

bool WriteWhole(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

struct HeadlessFigures {
    double runSeconds = 0;
    double cpuSeconds = 0;
};

// f20-bench-run's figures, its output passed on indented.
std::optional<HeadlessFigures> RunHeadless(const QString& program, int blocks,
                                           const QString& simPath) {
    std::printf("headless session (f20-bench-run %d)\n", blocks);
    std::fflush(stdout);
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(program, {QString::number(blocks), simPath});
    if (!run.waitForFinished(AllowedMs(blocks) + 10000) ||
        run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
        std::fprintf(stderr, "%s %d did not finish its run\n", qPrintable(program), blocks);
        return std::nullopt;
    }
    const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
        std::printf("  %s\n", qPrintable(line));
    const auto runLine =
        QRegularExpression(R"(^run\s+([0-9.]+) s,)", QRegularExpression::MultilineOption)
            .match(out);
    const auto cpuLine =
        QRegularExpression(R"(^program CPU\s+([0-9.]+) s,)", QRegularExpression::MultilineOption)
            .match(out);
    if (!runLine.hasMatch() || !cpuLine.hasMatch()) {
        std::fprintf(stderr, "%s: no run or CPU figure in its output\n", qPrintable(program));
        return std::nullopt;
    }
    return HeadlessFigures{runLine.captured(1).toDouble(), cpuLine.captured(1).toDouble()};
}

// Counts the gauge's paints: each is drawn while the line carries a block.
class PaintCounter : public QObject {
public:
    using QObject::QObject;
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

class WindowRun : public QObject {
public:
    WindowRun(TForm1& window, TForm11& dialog, int blocks, bool hideGauge)
        : window(window), dialog(dialog), blocks(blocks), hideGauge(hideGauge) {
        clock.start();
        // Each block as the port hands it to the device, as f20-bench-run times
        // it at SendBytes: the port queues nothing while the line keeps up.
        window.Comm().SetWriteCall(
            [this](PortSystem::Device& device, const char* data, qint64 count) {
                if (count != qint64(WriteBlockSize))
                    return device.WriteNow(data, count);
                Sending();
                const PortSystem::WriteAnswer answer = device.WriteNow(data, count);
                // Only now: posting wakes the loop, which must not delay the block.
                ProbeLoopFree();
                return answer;
            });
        // Connected before the dialog's receiver, so that an acknowledgement is
        // timed before the dialog answers it.
        connect(&window, &TForm1::BootloaderBytesArrived, this, &WindowRun::Received);
        connect(&dialog, &TForm11::UnitIdentified, this, [this] {
            // As the user's click would come: once the header read has ended.
            QTimer::singleShot(0, this, &WindowRun::ClickUpdateNow);
        });
        connect(&dialog, &TForm11::RunFinished, this, &WindowRun::RunEnded);
        if (auto* gauge = dialog.findChild<QProgressBar*>(QStringLiteral("Gauge1"))) {
            gauge->installEventFilter(&gaugePaints);
            // Never painted, and the rest of the dialog as it is: what is left
            // of the difference to the headless run is not the gauge's.
            if (hideGauge)
                gauge->setVisible(false);
        }
    }

    // Menu item "Update F20", as the user picks it.
    bool OpenFromMenu() {
        auto* item = window.findChild<QAction*>(QStringLiteral("Updatedevicefirmware1"));
        if (!item)
            return false;
        item->trigger();
        return dialog.isVisible();
    }

    bool Loaded() const { return outcome.Loaded(); }
    double RunSeconds() const { return runSeconds; }
    double ProgramCpu() const { return cpuSeconds; }

    int Report() const {
        if (!clicked) {
            std::fprintf(stderr, "\"Update now\" was never enabled\n");
            return 1;
        }
        if (!outcome.Loaded()) {
            std::fprintf(stderr, "run failed (%s): %s\n", RunEndName(outcome.end),
                         qPrintable(outcome.message));
            return 1;
        }
        if (gaugeEnd != gaugeMax || gaugeMax != blocks * int(BlockSize)) {
            std::fprintf(stderr, "the gauge ended at %d of %d\n", gaugeEnd, gaugeMax);
            return 1;
        }
        const Stats settled = Summarise(loopFree);
        std::printf("update dialog (main window and menu, %s%s)\n",
                    qPrintable(QGuiApplication::platformName()), hideGauge ? ", gauge hidden" : "");
        std::printf("  blocks                    %d\n", blocks);
        bench::PrintExchange("  ", Summarise(turnarounds), turnarounds.size(),
                             Summarise(blockTimes));
        // What the gauge and the labels cost after a block went out, hidden
        // behind the block's line time as long as it is shorter.
        std::printf("  packet to loop free       median %.1f us, max %.1f us (gauge painted %d "
                    "times)\n",
                    settled.median, settled.max, gaugePaints.paints);
        bench::PrintRun("  ", blocks, runSeconds, cpuSeconds);
        return 0;
    }

private:
    void Sending() {
        sentAt = clock.nsecsElapsed();
        awaitingAck = true;
        if (ackAt >= 0) {
            turnarounds.push_back(double(sentAt - ackAt) / 1e3);
            ackAt = -1;
        }
    }

    // Runs once the handler that sent the block has returned to the loop: what
    // the gauge and the labels cost after the block went out.
    void ProbeLoopFree() {
        QTimer::singleShot(0, this, [this, sent = sentAt] {
            loopFree.push_back(double(clock.nsecsElapsed() - sent) / 1e3);
        });
    }

    void Received(int) {
        if (!dialog.Programming() || !awaitingAck)
            return;
        awaitingAck = false;
        ackAt = clock.nsecsElapsed();
        blockTimes.push_back(double(ackAt - sentAt) / 1e6);
    }

    void ClickUpdateNow() {
        auto* button = dialog.findChild<QPushButton*>(QStringLiteral("Button1"));
        if (!button || !button->isEnabled()) {
            QCoreApplication::exit(1);
            return;
        }
        clicked = true;
        runStart = clock.nsecsElapsed();
        cpuStart = CpuSeconds();
        button->click();
    }

    void RunEnded(const RunOutcome& ended) {
        runSeconds = double(clock.nsecsElapsed() - runStart) / 1e9;
        cpuSeconds = CpuSeconds() - cpuStart;
        outcome = ended;
        gaugeEnd = dialog.GaugeProgress();
        gaugeMax = dialog.GaugeMax();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

    TForm1& window;
    TForm11& dialog;
    int blocks;
    bool hideGauge;
    QElapsedTimer clock;
    PaintCounter gaugePaints;
    bool clicked = false;
    bool awaitingAck = false;
    qint64 ackAt = -1;
    qint64 sentAt = 0;
    qint64 runStart = 0;
    double cpuStart = 0;
    std::vector<double> turnarounds;
    std::vector<double> blockTimes;
    std::vector<double> loopFree;
    double runSeconds = 0;
    double cpuSeconds = 0;
    int gaugeEnd = 0;
    int gaugeMax = 0;
    RunOutcome outcome;
};

// The windows joined as the program's entry joins them.
void WireAsTheProgram(TForm1& window, TForm11& dialog) {
    QObject::connect(&window, &TForm1::UpdateRequested, &dialog, &TForm11::Open);
    QObject::connect(&window, &TForm1::BootloaderBytesArrived, &dialog, &TForm11::ReadArrived);
    dialog.KeepUpdateRecord(UpdateRecordBeside(window.Settings().ForRecords()), [&window] {
        return TForm11::PortName{window.Comm().DeviceName(), window.Comm().DevicePath()};
    });
    dialog.SetLine(LineProbeOf(window.Comm()), TakeArrivedOf(window.Comm()));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle);
    UseFormFonts();
    InstallViewLog(app);
    // Nobody is at the bench's windows to answer a box: what one would say goes
    // to standard error, and the run then fails on its own.
    CloseBoxes();

    QStringList args = app.arguments().mid(1);
    const bool dialogOnly = args.removeAll(QStringLiteral("--dialog-only")) > 0;
    const bool hideGauge = args.removeAll(QStringLiteral("--hide-gauge")) > 0;
    const int blocks = !args.isEmpty() ? args[0].toInt() : 200;
    const QString simPath =
        args.size() > 1 ? args[1] : QCoreApplication::applicationDirPath() + "/../f20-sim";
    if (blocks < 1 || blocks > int(MaxPayloadSize / BlockSize)) {
        std::fprintf(stderr, "BLOCKS: 1 to %d\n", int(MaxPayloadSize / BlockSize));
        return 2;
    }

    std::optional<HeadlessFigures> headless;
    if (!dialogOnly) {
        headless =
            RunHeadless(QCoreApplication::applicationDirPath() + "/f20-bench-run", blocks, simPath);
        if (!headless)
            return 1;
    }

    QTemporaryDir work;
    const QString program = work.filePath("f20-updater");
    const QString ini = work.filePath("F20.INI");
    const QString link = work.filePath("ttyF20");
    // No blank block: every one of the N blocks goes over the line.
    const QByteArray image = testimage::Image(blocks * int(BlockSize), "BENCH", "1.0.0b");
    if (!work.isValid() ||
        !WriteWhole(program, QByteArray(3000, 'p') + BuildPayloadRecord(image))) {
        std::fprintf(stderr, "the program file could not be written in %s\n",
                     qPrintable(work.path()));
        return 1;
    }

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simPath, {"--pace", "--quiet", "--off", "--status-interval", "0", "--link", link});
    if (!sim.waitForReadyRead(5000) || !QFileInfo::exists(link)) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(simPath));
        return 1;
    }
    // The link, as an adapter's device name: it goes with the line.
    if (!WriteWhole(ini, "[Ports]\nCOM1=" + QFile::encodeName(link) + "\n")) {
        std::fprintf(stderr, "%s could not be written\n", qPrintable(ini));
        return 1;
    }

    TForm1 window{SettingsFiles(ini)};
    TForm11 dialog(program, window.Comm(), &window);
    WindowRun run(window, dialog, blocks, hideGauge);
    WireAsTheProgram(window, dialog);
    if (!window.Comm().Enabled()) {
        std::fprintf(stderr, "the main window did not open %s\n", qPrintable(link));
        return 1;
    }
    window.show();
    if (!run.OpenFromMenu()) {
        std::fprintf(stderr, "\"Update F20\" did not open the update dialog\n");
        return 1;
    }
    sim.write("on\n");
    QTimer::singleShot(AllowedMs(blocks), &app, [] {
        std::fprintf(stderr, "no end after the time allowed\n");
        QCoreApplication::exit(1);
    });
    const int status = app.exec();
    sim.write("quit\n");
    sim.waitForFinished(3000);
    if (status != 0 || run.Report() != 0)
        return 1;
    if (!headless)
        return 0;

    const double floor = LineFloorSeconds(blocks);
    const double ratio = run.RunSeconds() / headless->runSeconds;
    std::printf("dialog against headless\n");
    std::printf("  run / line floor          headless %.4f, dialog %.4f\n",
                headless->runSeconds / floor, run.RunSeconds() / floor);
    std::printf("  dialog / headless run     %.4f (%+.2f %%, %+.3f ms a block; a block's line "
                "time %.3f ms)\n",
                ratio, 100 * (ratio - 1), (run.RunSeconds() - headless->runSeconds) / blocks * 1e3,
                BlockLineSeconds * 1e3);
    std::printf("  program CPU               headless %.3f s, dialog %.3f s\n",
                headless->cpuSeconds, run.ProgramCpu());
    return 0;
}
