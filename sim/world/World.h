#pragma once
// One simulated update, start to end, on a fake clock: the program's BootSession (through
// SessionPort, ticked as its driver ticks it) and its ReadBack (unless --no-verify), talk over a
// simulated line to the simulated unit (sim/unit). The line has the time of each byte at
// 115200 baud with either UART's clock off by up to 3 %, the driver's and the adapter's
// buffering, and the faults of a Scenario. No real time, no threads, no event loop: the same
// scenario gives the same run, byte for byte.
//
// After the run the world checks what must hold whatever the line does, and names each broken
// invariant:
//   loaded-but-differs     the run ended loaded, and the unit's flash differs from the image
//   verified-but-differs   the read-back matched, and the unit's flash differs
//   claims-missing-block   a failed or stopped run counts a block the unit does not hold
//   sent-after-end         the program sent a block or read after its run ended (answering a
//                          fresh announcement is a new exchange and allowed)
//   hang                   a header read, run or read-back outlived its time-outs
//   answer-before-send     a block was answered by a byte that reached the program before the
//                          block went out
//   ack-before-arrival     a block was taken as acknowledged before 90 % of its line time had
//                          passed: no unit can have had it, whatever the clocks
// A difference the program cannot know of is not an invariant broken but a figure (Causes):
// noise that fakes an acknowledgement once the block can have arrived, a damaged block that
// the unit's sums let through, a unit that stores a block wrongly, and a damaged firmware
// record where the record carries no check.
#include "sim/world/Scenario.h"
#include "sim/world/SessionPort.h"

#include <cstdint>
#include <string>
#include <vector>

namespace f20world {

// How the session's run ended, or why none ran.
enum class Outcome : std::uint8_t {
    NeverReady,   // the exchange never reached "Ready to program"
    HeaderFailed, // "Cannot read from device"
    Loaded,
    Refused,
    NoAnswer,
    LineLost,
    Stopped,
    NoFirmware,
};
const char* OutcomeName(Outcome outcome);

// StaleBlank: a block the image leaves blank, which the run does not send, still
// holds older data in the unit.
enum class VerifyOutcome : std::uint8_t { NotRun, Match, Differs, StaleBlank, ReadFailed };
const char* VerifyName(VerifyOutcome outcome);

// Why the unit may differ from what the program believes, though the program did right.
enum Cause : unsigned {
    FakedAck = 1,        // a byte of noise taken as an acknowledgement once the block could
                         // have reached the unit, the unit not holding it
    AcceptedDamage = 2,  // the unit wrote a block that noise had changed (the sums do not cover
                         // the address, and two changes can cancel in them)
    UnitStoredWrong = 4, // the unit's own fault
    RecordUnchecked = 8, // a damaged firmware record without a check
    ReadBackNoise = 16,  // noise reached the program during the read-back
};

struct RunResult {
    Outcome outcome = Outcome::NeverReady;
    VerifyOutcome verify = VerifyOutcome::NotRun;
    bool unitMatches = false;     // every block of the image with data is in the unit's flash
    bool blankHoldsOlder = false; // a block blank in the image is not erased in the unit
    int blocksClaimed = 0;
    unsigned causes = 0;
    std::vector<std::string> broken; // invariant names, each once
    std::vector<std::string> details;
    std::uint64_t trace = 0; // a hash of every byte and when it moved
    double simulatedSeconds = 0;

    // The program says loaded (and, with a read-back, the read-back agrees) and the unit
    // differs: the figure that matters.
    bool WronglyLoaded() const {
        return outcome == Outcome::Loaded && !unitMatches &&
               (verify == VerifyOutcome::NotRun || verify == VerifyOutcome::Match);
    }
    // Loaded, and with a read-back, matched.
    bool Succeeded() const {
        return outcome == Outcome::Loaded &&
               (verify == VerifyOutcome::NotRun || verify == VerifyOutcome::Match);
    }
};

RunResult RunWorld(const Scenario& scenario, const SessionWiring& wiring = {});

// The shortest schedule found (by removing faults) that still breaks `invariant`.
Scenario Shrink(const Scenario& scenario, const SessionWiring& wiring,
                const std::string& invariant);

// The seed, the environment, the schedule: what a developer needs to replay the run.
std::string Report(const Scenario& scenario);

} // namespace f20world
