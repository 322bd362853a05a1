#pragma once
// Whether a byte that comes while a block is out can be the block's answer:
// the unit answers a block only once the whole of it has reached it, so a byte
// that comes sooner is the line's, not the unit's. The window is timed on a
// clock from just before the block is handed to the driver, by the line's byte
// time, and by what the driver says it still holds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

// What the session can know of the line a block goes out on.
struct LineTiming {
    // One byte's time on the wire at the port's rate; zero: not timed.
    std::chrono::nanoseconds byteTime{0};
    // Bytes the driver still holds, not yet handed to the line.
    std::size_t queued = 0;
};

class AckWindow {
public:
    using Clock = std::function<std::chrono::nanoseconds()>;
    using LineProbe = std::function<LineTiming()>;
    // Takes in what the driver has already received, handing it to the
    // session before the call returns.
    using TakeArrived = std::function<void()>;

    // Short of the whole block's line time by this slack: common USB adapters
    // clock their UART a few per cent fast, and a real acknowledgement must
    // never be taken for noise.
    static constexpr std::size_t LineSlackPercent = 3;
    // The driver's word that bytes are still queued counts this many line
    // times of the block after the hand-over at most: one that reports its
    // queue late must not turn every real acknowledgement into noise.
    static constexpr std::int64_t QueueTrustedLineTimes = 2;

    // Without a clock only the driver's queue is asked; without a probe every
    // byte counts.
    void SetLine(Clock clock, LineProbe line, TakeArrived take);

    // The time to open the window from, read just before the block is handed
    // over: a program held up after the write (a busy PC) must not count the
    // unit's prompt answer as early. Zero without a clock.
    std::chrono::nanoseconds Now() const;
    // The block handed over at `handedOver` is on its way; the line's byte
    // time is asked now.
    void Open(std::chrono::nanoseconds handedOver);
    // The block cannot have reached the unit yet: its bytes are still held by
    // the driver, or less than their line time has passed since the hand-over.
    bool BlockOnItsWay() const;
    // Takes in what the driver already holds, so that an answer that came
    // before a time-out's tick counts; false when there is no way to.
    bool TakeInHeld() const;

private:
    Clock clock;
    LineProbe line;
    TakeArrived take;
    std::chrono::nanoseconds blockArrives{0};      // the earliest the unit has the block
    std::chrono::nanoseconds queueTrustedUntil{0}; // the driver's queue counts until then
};
