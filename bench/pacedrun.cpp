// A whole update of N blocks through the program's own serial path (TComm,
// SendBytes, the BootDriver with its 10 ms and 500 ms timers) against
// f20-sim --pace on a pseudo-terminal, which takes in and sends bytes no faster
// than 115200 baud. Prints the turnaround from an acknowledgement's arrival to
// the next packet going out (the program's share of each block), the time from
// a packet to its acknowledgement (the line's and the simulator's share), the
// run's duration against the line's floor, and the program's CPU time over the
// run. Run it on an otherwise idle machine: the simulator's pacing is only as
// punctual as its wake-ups.
//
//   build/bench/f20-bench-run [BLOCKS] [path/to/f20-sim]      (default 200 blocks)
#include "bench/RunFigures.h"
#include "link/Link.h"
#include "link/TComm.h"
#include "update/BootDriver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using bench::CpuSeconds;
using bench::Stats;
using bench::Summarise;

// The port as the driver sends through it, timing each packet as it is handed over.
class TimedPort : public SerialIo {
public:
    TimedPort(SerialIo& port, std::function<void(int)> written)
        : port(port), written(std::move(written)) {}
    int Read(std::uint8_t* buffer, int max) override { return port.Read(buffer, max); }
    int Write(const std::uint8_t* buffer, int count) override {
        written(count);
        return port.Write(buffer, count);
    }
    bool IsOpen() const override { return port.IsOpen(); }

private:
    SerialIo& port;
    std::function<void(int)> written;
};

class PacedRun : public QObject, public BootView {
public:
    PacedRun(TComm& port, int blocks)
        : port(port), blocks(blocks), timedPort(port, [this](int count) { Written(count); }),
          driver(timedPort, *this, [this] { return Load(); }) {
        clock.start();
        connect(&port, &TComm::RxChar, this, [this](int count) { Receive(count); });
        connect(&driver, &BootDriver::RunFinished, this, &PacedRun::RunEnded);
        driver.SetLine(LineProbeOf(port), TakeArrivedOf(port));
    }

    void Begin() { driver.Start(); }

    int Report() const {
        if (!outcome.Loaded()) {
            std::fprintf(stderr, "run failed (%s): %s\n", RunEndName(outcome.end),
                         qPrintable(outcome.message));
            return 1;
        }
        std::printf("blocks                    %d\n", blocks);
        bench::PrintExchange("", Summarise(turnarounds), turnarounds.size(), Summarise(blockTimes));
        bench::PrintRun("", blocks, runSeconds, cpuSeconds);
        return 0;
    }

private:
    void Written(int count) {
        if (count != int(WriteBlockSize))
            return;
        sentAt = clock.nsecsElapsed();
        if (ackAt >= 0) {
            turnarounds.push_back(double(sentAt - ackAt) / 1e3);
            ackAt = -1;
        }
    }

    void Receive(int count) {
        std::uint8_t buffer[UpdateReadCap];
        const int n = port.Read(buffer, std::min(count, UpdateReadCap));
        if (n <= 0)
            return;
        if (driver.Session().AwaitingBlockAnswer()) {
            ackAt = clock.nsecsElapsed();
            blockTimes.push_back(double(ackAt - sentAt) / 1e6);
        }
        driver.ReceiveBytes(std::span<const std::uint8_t>(buffer, std::size_t(n)));
    }

    FirmwareChoice Load() const {
        const std::size_t length = std::size_t(blocks) * BlockSize;
        QByteArray image(qsizetype(length), Qt::Uninitialized);
        for (std::size_t i = 0; i < length; ++i)
            image[qsizetype(i)] = char(i * 13 + i / BlockSize);
        return *Firmware::Of(image);
    }

    void AddLine(const QString& text) override {
        if (text != "Ready to program")
            return;
        // As the user's click would: after the header read has ended.
        QTimer::singleShot(0, this, [this] {
            runStart = clock.nsecsElapsed();
            cpuStart = CpuSeconds();
            driver.ProgramDevice();
        });
    }
    void ClearLines() override {}
    void SetUnitLabels(const QString&, const QString&) override {}
    void SetGaugeMax(int) override {}
    void SetGaugeProgress(int) override {}
    void SetUpdateEnabled(bool) override {}
    void ShowFileError(const QString&) override {}
    void RunEnded(const RunOutcome& ended) {
        runSeconds = double(clock.nsecsElapsed() - runStart) / 1e9;
        cpuSeconds = CpuSeconds() - cpuStart;
        outcome = ended;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

    TComm& port;
    int blocks;
    TimedPort timedPort;
    BootDriver driver;
    QElapsedTimer clock;
    qint64 ackAt = -1;
    qint64 sentAt = 0;
    std::vector<double> blockTimes;
    qint64 runStart = 0;
    double cpuStart = 0;
    std::vector<double> turnarounds;
    double runSeconds = 0;
    double cpuSeconds = 0;
    RunOutcome outcome;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int blocks = args.size() > 1 ? args[1].toInt() : 200;
    const QString simPath =
        args.size() > 2 ? args[2] : QCoreApplication::applicationDirPath() + "/../f20-sim";
    if (blocks < 1 || blocks > int(FirmwareImageSize / BlockSize)) {
        std::fprintf(stderr, "BLOCKS: 1 to 512\n");
        return 2;
    }

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simPath, {"--pace", "--quiet", "--off", "--status-interval", "0"});
    if (!sim.waitForReadyRead(5000)) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(simPath));
        return 1;
    }
    const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();

    TComm port;
    port.SetPortMap({{"COM1", line}});
    port.SetDeviceName("COM1");
    try {
        port.Open();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(line), e.what());
        return 1;
    }

    PacedRun run(port, blocks);
    run.Begin();
    sim.write("on\n");
    QTimer::singleShot(blocks * 200 + 30000, &app, [] {
        std::fprintf(stderr, "no end after the time allowed\n");
        QCoreApplication::exit(1);
    });
    if (app.exec() != 0)
        return 1;
    sim.write("quit\n");
    sim.waitForFinished(3000);
    return run.Report();
}
