#pragma once
// The world's one coupling to the program's BootSession: it plays the driver's part (the
// timers, the sender, the line probe) and the user's window (what the session shows), and
// hands the world what it needs to judge a run. Everything else in sim/world speaks to the
// session through this class alone, so that a change of the session's interface is met here.
#include "update/BootSession.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace f20world {

// What the session is told about its line. Each but the first is a way of driving it that a
// past version of the program had; the world uses them to show that it finds the faults those
// versions had (see docs/simulation.md).
enum class LineRule : std::uint8_t {
    Timed,      // the clock and the line's byte time and driver queue, as the program has them
    NoByteTime, // a line reported without byte time, as a pseudo-terminal was
    Untimed,    // no clock and no line at all: every byte after a block counts as its answer
};

struct SessionWiring {
    LineRule line = LineRule::Timed;
    // Each received byte handed over on its own, as though the session went on with the bytes
    // of an event behind a completed reply.
    bool bytewise = false;
};

class SessionPort : private BootView, private BootEvents {
public:
    struct Hooks {
        std::function<void(std::span<const std::uint8_t>)> send;
        std::function<void(bool running)> timers;
        std::function<void()> headerRead;
        std::function<void()> headerFailed;
        std::function<void(const RunOutcome&)> runEnded;
        std::function<std::chrono::nanoseconds()> clock;
        std::function<std::size_t()> driverQueued;
        std::function<FirmwareChoice()> image;
        std::function<void()> readBackStarted;
    };

    SessionPort(Hooks hooks, SessionWiring wiring);

    void Start() { session.Start(); }
    void Receive(std::span<const std::uint8_t> bytes);
    void FastTick() { session.FastTick(); }
    void SlowTick() { session.SlowTick(); }
    RunStart Program() { return session.ProgramDevice(); }
    void Stop() { session.Stop(ProgrammingStopped); }
    void SetLineLost(bool lost) { session.SetLineLost(lost); }
    bool Busy() const { return session.Busy(); }
    bool Programming() const { return session.Programming(); }
    bool Verifying() const { return session.Verifying(); }
    void SetVerify(bool on) { session.SetVerify(on); }
    int BlocksWritten() const { return session.BlocksWritten(); }

private:
    // BootView
    void AddLine(const QString& text) override;
    void ClearLines() override {}
    void SetUnitLabels(const QString&, const QString&) override {}
    void SetGaugeMax(int) override {}
    void SetGaugeProgress(int) override {}
    void SetUpdateEnabled(bool) override {}
    void ShowFileError(const QString&) override {}
    // BootEvents
    void SetTimersRunning(bool running) override { hooks.timers(running); }
    void HeaderRead(const DeviceHeader&) override { hooks.headerRead(); }
    void RunEnded(const RunOutcome& outcome) override { hooks.runEnded(outcome); }
    void ReadBackStarted() override {
        if (hooks.readBackStarted)
            hooks.readBackStarted();
    }

    Hooks hooks;
    SessionWiring wiring;
    BootSession session;
};

} // namespace f20world
