#pragma once
// A BootSession on a fake clock with the simulated unit at the far end of the line:
// no window, no port, no real time. Each millisecond the unit's due bytes are
// delivered, then the ticks that fall due are given, as the dialog's event loop
// would; what the session reports is kept for the test to look at.
#include "ProgramState.h"
#include "TestImage.h"
#include "core/Globals.h"
#include "sim/unit/UnitSim.h"
#include "update/BootSession.h"

#include <QByteArray>
#include <QMetaType>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>

// A failed comparison of the session's step prints the step's name.
inline char* toString(BootStep step) {
    static constexpr const char* Names[] = {"WaitAnnouncement", "SeenO",   "SeenOk", "EntrySent",
                                            "EntryAcked",       "Settled", "Ready"};
    const auto n = static_cast<std::size_t>(step);
    return qstrdup(n < std::size(Names) ? Names[n] : "BootStep out of range");
}
Q_DECLARE_METATYPE(BootStep)

namespace sessionrig {

using f20sim::Ms;

inline constexpr int FastTickMs = 10;
inline constexpr int SlowTickMs = 500;

using testimage::BlankOut;
using testimage::Header;

// The image the program carries unless a test gives another: `length` bytes
// naming DEMO2 2.0.01, the listed blocks blank.
inline QByteArray Image(int length, const QList<int>& blankBlocks = {}) {
    return testimage::Image(length, "DEMO2", "2.0.01", blankBlocks);
}

inline const QStringList ClosingLines = {
    "New Firmware is loaded.", "Finished...", "Disconnect RS232 link from device",
    "and restart device to verify operation.", "Repeat programming if required."};

class Rig : public BootView, public BootEvents {
public:
    explicit Rig(f20sim::SimOptions options = Quiet())
        : sim(std::move(options)),
          session(
              *this, *this, [this](std::span<const std::uint8_t> bytes) { Send(bytes); },
              [this] { return Load(); }) {
        // The write exchange alone: the tests of the read-back that follows it
        // turn it on.
        session.SetVerify(false);
        session.SetLine([this] { return std::chrono::nanoseconds(now); },
                        [this] {
                            return LineTiming{byteTime, driverQueued};
                        },
                        [this] { TakeHeld(); });
    }

    static f20sim::SimOptions Quiet() {
        f20sim::SimOptions o;
        o.statusInterval = Ms(0);
        return o;
    }

    // What "Update now" loads: `image` as a carried record, nothing (no record),
    // or a file error.
    std::optional<QByteArray> carried = QByteArray();
    bool fileError = false;
    // The carried record's check does not match its image.
    bool damagedRecord = false;
    // The carried record's check field is 0: nothing vouches for its image.
    bool uncheckedRecord = false;
    // Reload from this program file with the real locator instead.
    QString programFile;
    // The line is gone (adapter unplugged): nothing goes out or comes in.
    bool lineClosed = false;
    // Bytes a unit sends behind its own reply in the same receive event: behind
    // the header read's reply, and behind the acknowledgements of the listed
    // blocks (counted from 1; empty: every block).
    QByteArray behindHeader;
    QByteArray behindAck;
    QList<int> behindAckBlocks;
    // The line as the driver would report it: no line time unless a test
    // gives one, nothing held back.
    std::chrono::nanoseconds byteTime{0};
    std::size_t driverQueued = 0;
    // The driver keeps what the unit sent until the session asks for it (its
    // receive event has not come yet when a time-out tick is handled).
    bool driverHolds = false;

    void LoadUnit(const QByteArray& flash) {
        sim.LoadFlash(std::span(reinterpret_cast<const std::uint8_t*>(flash.constData()),
                                static_cast<std::size_t>(flash.size())));
    }

    // The menu's "&Update F20": routed bytes, a fresh exchange.
    void Open() {
        routed = true;
        lines = {"Switch on F20/F22"};
        session.Start();
    }
    void Close() { routed = false; }
    // One receive event, outside the unit's own replies.
    void Receive(const QByteArray& bytes) {
        session.ReceiveBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                       static_cast<std::size_t>(bytes.size())));
    }
    void PowerOn() { sim.PowerOn(now); }

    // Runs the clock for `ms` milliseconds, or until `until` holds.
    void Run(int ms, const std::function<bool()>& until = {}) {
        for (int i = 0; i < ms; ++i) {
            if (until && until())
                return;
            Step();
        }
    }
    // Switches the unit on and runs until the header has been read (or failed).
    void ReachReady() {
        PowerOn();
        const int before = busyEnds;
        Run(8000, [this, before] { return busyEnds > before; });
    }
    // "Update now", then the clock until the run has ended.
    void Program(int maxMs = 3'000'000) {
        session.ProgramDevice();
        Run(maxMs, [this] { return !session.Busy(); });
    }

    QByteArray Flash(int length) const {
        return QByteArray(reinterpret_cast<const char*>(sim.Flash().data()), length);
    }
    // Bytes sent after the first `from` bytes.
    QByteArray SentAfter(qsizetype from) const { return sent.mid(from); }

    // BootView: the dialog's widgets, as values; BootEvents: the driver's part.
    void AddLine(const QString& text) override { lines << text; }
    void ClearLines() override { lines.clear(); }
    void SetUnitLabels(const QString& a, const QString& v) override {
        application = a;
        version = v;
    }
    void SetGaugeMax(int value) override { gaugeMax = value; }
    void SetGaugeProgress(int value) override {
        gaugeProgress = value;
        progressSteps << value;
        steps << QString("gauge %1").arg(value);
    }
    void SetUpdateEnabled(bool enabled) override { updateEnabled = enabled; }
    void SetTimersRunning(bool running) override {
        if (running && !timers)
            timerOrigin = now;
        timers = running;
    }
    void ShowFileError(const QString& text) override { fileErrors << text; }
    void FastTicksNeeded(bool needed) override { fastTicksNeeded = needed; }
    void RunEnded(const RunOutcome& outcome) override {
        if (outcome.end == RunEnd::FileError)
            return; // shown, not a run
        runResults << outcome.message;
        runEnds << outcome.end;
        readBacks << outcome.readBack;
        blocksReported = outcome.blocksWritten;
        acksAtRunEnd = unitAcks;
    }
    void BusyChanged(bool busy) override {
        if (!busy)
            ++busyEnds;
    }

    // Made first and gone last: each rig starts from the program's first state.
    ProgramStateGuard programState;
    f20sim::UnitSim sim;
    BootSession session;
    Ms now{0};
    bool routed = false;
    QByteArray sent;
    // Sizes of the writes, in order: one per message.
    QList<int> writes;
    // Writes and gauge steps in the order they happened.
    QStringList steps;

    QStringList lines;
    QString application;
    QString version;
    int gaugeMax = 100;
    int gaugeProgress = 0;
    QList<int> progressSteps;
    QList<ReadBackResult> readBacks; // each run's, as it ended
    bool updateEnabled = false;
    bool timers = false;
    bool fastTicksNeeded = true; // as the session last said
    QStringList fileErrors;
    QStringList runResults;
    QList<RunEnd> runEnds;
    int blocksReported = -1;
    int busyEnds = 0;
    // Acknowledgements the unit has sent in this run, and how many of them had
    // arrived when the run ended.
    int unitAcks = 0;
    int acksAtRunEnd = -1;

private:
    void Send(std::span<const std::uint8_t> bytes) {
        // Counted even when the line is gone: the program must not even try.
        sent.append(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
        writes << int(bytes.size());
        steps << QString("send %1").arg(bytes.size());
        if (!LineOpen())
            return;
        Queue(sim.Receive(bytes, now));
    }
    bool LineOpen() const { return !lineClosed && !sim.LineClosed(); }
    void Queue(const f20sim::Bytes& bytes) {
        inbound.insert(inbound.end(), bytes.begin(), bytes.end());
    }

    void Step() {
        now += Ms(1);
        Queue(sim.Poll(now));
        // What the unit sent before its line closed still arrives.
        if (lineClosed)
            inbound.clear();
        // As the driver does when the port reports its device gone.
        session.SetLineLost(!LineOpen());
        // Received bytes come in one event after another, never inside a write.
        std::vector<std::uint8_t> arrived;
        arrived.swap(inbound);
        if (driverHolds) {
            held.insert(held.end(), arrived.begin(), arrived.end());
            arrived.clear();
        }
        if (routed && !arrived.empty())
            session.ReceiveBytes(JoinBehindReplies(arrived));
        if (!timers)
            return;
        const auto elapsed = (now - timerOrigin).count();
        if (elapsed % FastTickMs == 0)
            session.FastTick();
        if (timers && elapsed % SlowTickMs == 0)
            session.SlowTick();
    }

    std::vector<std::uint8_t> JoinBehindReplies(const std::vector<std::uint8_t>& arrived) {
        const bool readingHeader = session.Busy() && !session.Programming();
        std::vector<std::uint8_t> event;
        for (std::uint8_t b : arrived) {
            event.push_back(b);
            if (!session.Programming() || b != WriteAck)
                continue;
            ++unitAcks;
            if (behindAckBlocks.isEmpty() || behindAckBlocks.contains(unitAcks))
                event.insert(event.end(), behindAck.begin(), behindAck.end());
        }
        if (readingHeader && arrived.size() >= ReadReplySize)
            event.insert(event.end(), behindHeader.begin(), behindHeader.end());
        return event;
    }

    void TakeHeld() {
        std::vector<std::uint8_t> arrived;
        arrived.swap(held);
        if (routed && !arrived.empty())
            session.ReceiveBytes(JoinBehindReplies(arrived));
    }

    FirmwareChoice Load() {
        if (damagedRecord)
            return NoFirmware::Damaged;
        if (fileError)
            throw EInOutError("Cannot read /test/program: Input/output error");
        if (!programFile.isEmpty())
            return LocatePayload(programFile).firmware;
        if (!carried)
            return NoFirmware::Absent;
        return *Firmware::Of(*carried, uncheckedRecord ? Firmware::Check::Unchecked
                                                       : Firmware::Check::Checked);
    }

    std::vector<std::uint8_t> inbound;
    std::vector<std::uint8_t> held;
    Ms timerOrigin{0};
};

} // namespace sessionrig
