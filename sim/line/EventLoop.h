#pragma once
// The f20-sim program's event loop: one ppoll() over standard input and the line. It hands the
// unit what arrives on the line together with the time, sends on what the unit returns, wakes at
// the unit's next deadline, obeys the commands on standard input, and closes the line once the
// unit has hung up. With pacing, bytes go in and out no faster than 115200 baud carries them.
#include "sim/line/Line.h"
#include "sim/unit/UnitSim.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace f20sim {

using Ns = std::chrono::nanoseconds;

inline constexpr Ns ByteTime{86806}; // 10 bits (start, 8 data, stop) at 115200 baud

// The summary line on standard output: "summary: blocks written W, refused R, bad sums S,
// bytes read B".
void PrintSummary(const UnitSim& unit);

// SIGTERM and SIGINT stop the loop. From construction on they are held back except while the
// loop waits, so none slips in between its check and its wait. SIGPIPE is ignored: a far end
// that goes away is an event of the line, not the end of the program.
class LoopSignals {
public:
    LoopSignals();
    static bool Raised();
};

// Bytes on their way into or out of the unit. Paced, each is due one ByteTime after the one
// before it.
class PacedBytes {
public:
    bool Empty() const { return bytes.empty(); }
    std::size_t Size() const { return bytes.size(); }
    // When the first byte is due (paced).
    Ns Next() const { return next; }
    // Bytes added to an empty queue at `now` are due from `now` on, not from when the last
    // ones went.
    void Push(std::span<const std::uint8_t> data, Ns now);
    // How many bytes from the front are due by `now` (paced).
    std::size_t Due(Ns now) const;
    // Copies bytes from the front into `out`, as many as fit; returns how many.
    std::size_t Peek(std::span<std::uint8_t> out) const;
    // Removes `count` bytes from the front; paced, the next is due that many byte times later.
    void Drop(std::size_t count, bool paced);
    void Clear() { bytes.clear(); }

private:
    std::deque<std::uint8_t> bytes;
    Ns next{0};
};

// Standard input cut into commands, one a line, the blanks around each trimmed.
class CommandInput {
public:
    void Append(std::string_view text);
    // The next complete command (empty lines skipped); nullopt until a newline ends one.
    std::optional<std::string> Next();
    // At the end of the input: a last command that no newline ended.
    std::optional<std::string> Rest();
    // Drops an unfinished line that has grown too long to be a command; true if it did.
    bool DropOverlong();

private:
    std::string pending;
};

class EventLoop {
public:
    using Log = std::function<void(std::string_view)>;

    // The clock starts now: the unit's time is measured from here.
    EventLoop(UnitSim& unit, Line line, bool pace, Log log);

    // Runs until the "quit" command or a stop signal, then closes the line.
    void Run(bool powerOn);

private:
    Ns Now() const;
    Ms NowMs() const;

    void Step();
    void Wait();
    void ReadLine(short revents);
    void ReadCommands();
    void Command(const std::string& command);

    void Queue(const Bytes& bytes);
    void Flush();
    void HangUpOnceRead();
    void LineFailed(const std::string& why);
    void DropLine();

    UnitSim& unit;
    Line line;
    bool pace;
    Log log;
    std::chrono::steady_clock::time_point start;
    PacedBytes rx;
    PacedBytes tx;
    bool txBlocked = false;
    bool overflowReported = false;
    std::optional<Ns> closeBy;    // the line closes by then at the latest
    std::optional<Ns> closeCheck; // when to look again whether the far end has read all
    std::optional<Ns> pausedUntil;
    bool farEndAbsent = false;
    bool stdinOpen = true;
    bool quit = false;
    CommandInput commands;
};

} // namespace f20sim
