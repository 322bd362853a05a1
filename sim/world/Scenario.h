#pragma once
// What one simulated update meets, drawn whole from one 64-bit seed before it starts: the line
// and the unit as they happen to be (UART clocks, buffering, the unit's write time, when the
// user switches it on and clicks "Update now") and a schedule of faults. The schedule is a plain
// list, so that a run that breaks an invariant can be shrunk to the few faults that matter.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace f20world {

using Ns = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// 115200 baud, 8N1: ten bit times a byte.
inline constexpr Ns NominalByteTime{86806};
// How far either UART's clock may be off.
inline constexpr double MaxRateError = 0.03;
// The smallest and largest image drawn, in blocks: small images keep runs cheap, and a
// handful of blocks already has a first, a middle and a last block.
inline constexpr int DefaultMinBlocks = 2;
inline constexpr int DefaultMaxBlocks = 8;

// The kinds of fault and how often each is drawn.
struct Profile {
    double bitErrorRate = 0;    // per data bit, both directions
    double straysPerSecond = 0; // stray bytes, either direction, over the whole run
    bool mixed = false;         // the discrete faults below, a few each run
    bool verify = true;         // the program reads the image back after the last block, as it
                                // does unless told not to
    int minBlocks = DefaultMinBlocks;
    int maxBlocks = DefaultMaxBlocks;
};

// The line and the unit as they are, without faults.
struct Environment {
    double toUnitRateError = 0;    // the program's UART: a byte takes NominalByteTime * (1 + e)
    double toProgramRateError = 0; // the unit's UART
    Ns driverHold{0};       // the driver holds what it is given this long before the adapter has it
    Ns adapterLatency{1ms}; // the adapter passes on what it has received this often
    int adapterChunk = 62;  // or as soon as it holds this many bytes
    int writeTimeMs = 0;    // the unit's time to write a block before it acknowledges
    Ns powerOnAt{0};        // the user switches the unit on
    Ns clickAfter{0};       // and clicks "Update now" this long after "Ready to program"
    Ns tickPhase{0};        // the timers' first tick after they start
    int imageLength = 0;
    int blankBlock = -1; // a block of the image left all 0xFF, or none
    std::uint8_t imageSeed = 0;
    bool verify = true;
};

enum class FaultKind : std::uint8_t {
    FlipBit,         // byte number `index` of the direction has bit `value` flipped
    DropByte,        // byte number `index` of the direction never arrives
    StrayByte,       // byte `value` appears on the direction at `at`
    NoiseBurst,      // `count` random bytes from `value` on appear at `at`
    Delay,           // the direction stalls for `length` from `at`
    LineLost,        // the line is gone from `at` for `length` (an adapter unplugged)
    PowerCycle,      // the unit is switched off at `at` and on again `length` later
    UnitRefuses,     // the unit refuses its block number `index` (from 1)
    UnitStoresWrong, // the unit stores block number `index` with a byte changed and acknowledges
    UnitDropsAck,    // the unit writes block number `index` and never answers
    UnitLateAck,     // the unit answers block number `index` `length` late
    DamagedRecord,   // the firmware record in the program file has bit `value` of byte `index`
                     // of its payload flipped
    StopRequest,     // the user stops the run at `at` (Ctrl-C in f20-flash)
};

enum class Direction : std::uint8_t { ToUnit, ToProgram };

// Times of faults during the run count from the click on "Update now"; the others from the
// start of the world.
enum class Anchor : std::uint8_t { Start, Click };

struct Fault {
    FaultKind kind;
    Direction direction = Direction::ToUnit;
    Anchor anchor = Anchor::Click;
    Ns at{0};
    std::uint64_t index = 0;
    std::uint32_t value = 0;
    std::uint32_t count = 0;
    Ns length{0};
};

struct Scenario {
    std::uint64_t seed = 0;
    Environment environment;
    std::vector<Fault> faults;
};

// Everything from `seed`: the same seed and profile give the same scenario.
Scenario DrawScenario(std::uint64_t seed, const Profile& profile);

// One line per fault, for a report a developer replays from.
std::string Describe(const Fault& fault);
std::string Describe(const Environment& environment);

} // namespace f20world
