#pragma once
// Where one port's run shows itself: the console for a single port, a port's
// own row and prefixed lines when one f20-flash serves several.
#include <QString>

#include <cstdint>

class FlashOutput {
public:
    virtual ~FlashOutput() = default;
    // A result, on standard output.
    virtual void Result(const QString& line) = 0;
    // A message, unless quiet.
    virtual void Note(const QString& line) = 0;
    // "f20-flash: warning: ...", always.
    virtual void Warning(const QString& text) = 0;
    // "f20-flash: ...", always.
    virtual void Error(const QString& text) = 0;
    virtual void ProgressStart(std::int64_t total) = 0;
    virtual void Progress(std::int64_t done) = 0;
    // The bar stays as its last state; nothing more is drawn.
    virtual void ProgressEnd() = 0;
    // Where the port's unit is ("waiting for power-on", "reading", "writing",
    // ...) and what it holds, for a row that shows each port at a glance; a
    // single port's console says these in its own lines instead.
    virtual void State(const QString&) {}
    virtual void UnitShown(const QString&) {}
    // The unit's part has ended ("verified", "refused", "failed"): a row
    // keeps it, with the unit's time, until the next unit is switched on
    // (State("reading")); states given meanwhile say where the port is now.
    virtual void Outcome(const QString&) {}
};
