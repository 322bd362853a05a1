/*
 * Plays one update in simulated time and judges it. World::Run jumps the clock to the earliest
 * pending event and handles what is due: timed faults, bytes reaching the unit, the unit's
 * deadlines, bytes reaching the program, ticks, the click and the limit of the current phase. Two
 * queues of bytes join the program's session and the unit; the session's hooks put bytes on the
 * line and move the phase on. Checks made along the way and in Finish go into one RunResult.
 * Shrink reruns fresh worlds to find the few faults that still break an invariant.
 */
#include "sim/world/World.h"

#include "pack/Packer.h"
#include "sim/unit/UnitSim.h"
#include "sim/world/Rng.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace f20world {

namespace {

using f20sim::Ms;

constexpr Ns FastTick = 10ms;
constexpr Ns SlowTick = 500ms;
// Stands for an event that is not due, so that it loses in every std::min. Nothing may be added to
// it: it is the largest value and the sum would overflow.
constexpr Ns Forever = Ns::max();
// What the unit is given to wait for the entry sequence, between status frames, and before it
// drops a half-received command: as f20-sim's defaults.
constexpr Ms BootWait{500};
constexpr Ms StatusInterval{1000};
constexpr Ms CommandTimeout{1000};
// A reply before this share of a block's nominal line time cannot be the unit's, however its
// and the program's UART clocks are off (3 % at most each).
constexpr double EarliestAnswerShare = 0.9;
// Limits past which a part of the exchange has hung: its own time-outs with room to spare.
constexpr Ns HeaderReadLimit = 6s;
constexpr Ns BlockLimit = 2500ms;
constexpr Ns ReadLimit = 2500ms;
constexpr Ns RunLimitExtra = 2s;
// The world gives up waiting for "Ready to program" (a garbled announcement leaves the
// program waiting for the next one, as it should) and watches this long after the end.
constexpr Ns ReadyLimit = 8s;
constexpr Ns Aftermath = 2500ms;
// The old firmware in the unit differs from the image in every byte.
constexpr std::uint8_t OldFirmwareXor = 0xA5;
// A program file: some code, then the record.
constexpr int ProgramCodeBytes = 64;
constexpr std::uint8_t Erased = 0xFF;
constexpr std::uint8_t ReadCommandByte = 0x52;
constexpr std::uint8_t WriteCommandByte = 0x57;
constexpr std::size_t ReadCommandBytes = 5;
constexpr int HeaderNameAt = 16;
constexpr int HeaderVersionAt = 22;

constexpr Ns NominalBlockTime = NominalByteTime * static_cast<std::int64_t>(WriteBlockSize);

Ms UnitTime(Ns t) {
    return std::chrono::duration_cast<Ms>(t);
}
Ns CeilMs(Ns t) {
    const auto ms = (t.count() + 999'999) / 1'000'000;
    return Ns(ms * 1'000'000);
}

// An image of `length` bytes naming DEMO2 2.0.01, no block of it blank unless asked for.
QByteArray MakeImage(const Environment& e) {
    QByteArray image(e.imageLength, Qt::Uninitialized);
    // The mask keeps every byte at 0x7F or below, so none is 0xFF and no block comes out blank by
    // chance; the seed shifts the pattern from run to run.
    for (int i = 0; i < e.imageLength; ++i)
        image[i] = char((i * 7 + i / int(BlockSize) + e.imageSeed) & 0x7F);
    image[HeaderNameAt] = 5;
    image.replace(HeaderNameAt + 1, 5, "DEMO2");
    image[HeaderVersionAt] = 6;
    image.replace(HeaderVersionAt + 1, 6, "2.0.01");
    if (e.blankBlock >= 0) {
        const int from = e.blankBlock * int(BlockSize);
        const int n = std::min(int(BlockSize), e.imageLength - from);
        if (n > 0)
            image.replace(from, n, QByteArray(n, char(Erased)));
    }
    return image;
}

// A byte with the time its transfer is complete. The damaged flag travels with it, so that the
// world knows later what noise touched without comparing values: two flips of one bit restore the
// value and still count.
struct WireByte {
    Ns at;
    std::uint8_t value;
    bool damaged;
};

// A block as it went out, for judging the answer taken for it.
struct SentBlock {
    Ns handover;
    std::uint64_t event; // the receive event it went out in, 0 outside one
    // How many blocks the unit had recorded at that moment; a record from this index on was made
    // after the hand-over.
    std::size_t unitRecords;
    std::uint32_t address;
};

// One world runs one scenario once. The session's hooks capture this, so a World must stay where
// it was built. The scenario is held by reference, with pointers into its fault list, so it must
// outlive the world unchanged.
class World {
public:
    World(const Scenario& s, const SessionWiring& wiring);
    RunResult Run();

private:
    // The usual way is Waiting for the header read, Ready until the click, Running, Verifying if a
    // read-back starts, After for a last watch, then Done, which ends the loop. phaseLimit belongs
    // to the current phase, so a step to a phase other than Done sets both.
    enum class Phase { Waiting, Ready, Running, Verifying, After, Done };

    // The program's side.
    void SessionSends(std::span<const std::uint8_t> bytes);
    void TimersRunning(bool running);
    void RunEnded(const RunOutcome& outcome);
    void BlockAccepted(const SentBlock& block);
    bool UnitWrote(const SentBlock& block) const;
    void Break(const std::string& invariant, const std::string& detail);

    // The line.
    void PutOnWire(Direction d, std::span<const std::uint8_t> bytes, Ns from);
    void Insert(Direction d, WireByte b);
    void LoseLine();
    void FromUnit(const f20sim::Bytes& bytes);
    void DeliverToUnit();
    void ForgetCommand();
    void DeliverToProgram();
    Ns AdapterDelivery() const;
    Ns NextToUnit() const;
    std::size_t DriverQueued() const;

    // The world's clock.
    void FireTimed();
    void Click();
    void ScheduleFault(std::size_t index, Ns at);
    void Trace(std::uint64_t value);
    RunResult Finish();

    const Scenario& scenario;
    const Environment& env;
    QByteArray image;
    QByteArray programFile;
    bool recordChecked = false;
    f20sim::UnitSim unit;
    std::optional<SessionPort> port;

    Ns now{0};
    Phase phase = Phase::Waiting;
    Ns phaseLimit = ReadyLimit;
    RunResult result;

    // Lines, each way: bytes on their way with their arrival, the time the sender's UART is
    // free, how many bytes it has sent (the byte faults count by it).
    std::deque<WireByte> toUnit;
    std::deque<WireByte> toProgram;
    Ns toUnitFree{0};
    Ns toProgramFree{0};
    // Indexed by Direction, as are byteFaults and stalls. Dropped bytes count, bytes added by
    // noise do not.
    std::uint64_t sentCount[2] = {0, 0};
    std::multimap<std::uint64_t, const Fault*> byteFaults[2];
    struct Stall {
        Ns at;
        Ns length;
    };
    std::vector<Stall> stalls[2];
    std::vector<std::uint8_t> adapter;
    bool adapterDamaged = false;
    Ns adapterFirst{0};
    bool lineDown = false;
    // The driver's queue: what the last write handed over, until the adapter has it.
    Ns heldUntil{0};
    std::size_t heldBytes = 0;

    struct Timed {
        Ns at;
        // Index into scenario.faults; the value one past the last stands for switching the unit
        // on.
        std::size_t fault;
        bool end; // the second half of a fault with a length
    };
    std::vector<Timed> timed; // a heap, earliest first

    bool timers = false;
    Ns nextFast = Forever;
    Ns nextSlow = Forever;
    Ns clickAt = Forever;

    std::uint64_t event = 0; // the receive event being handed to the program, 0 outside one
    std::uint64_t events = 0;
    std::vector<SentBlock> blocks;
    bool runOver = false;
    // Which of the last bytes the unit took noise had touched, for the command they make.
    std::array<bool, WriteBlockSize> recent{};
    std::size_t recentAt = 0;
    int damagedInRecent = 0;
    std::size_t recordsSeen = 0;
};

World::World(const Scenario& s, const SessionWiring& wiring)
    : scenario(s), env(s.environment), image(MakeImage(s.environment)), unit([&s] {
          f20sim::SimOptions o;
          o.bootWait = BootWait;
          o.statusInterval = StatusInterval;
          o.commandTimeout = CommandTimeout;
          o.writeTime = Ms(s.environment.writeTimeMs);
          // These four kinds go by the unit's own block count, so the unit carries them out itself
          // and the switch in the constructor's body has nothing left to do for them.
          for (const Fault& f : s.faults) {
              const auto n = static_cast<unsigned>(f.index);
              if (f.kind == FaultKind::UnitRefuses)
                  o.faults.refuseBlocks.insert(n);
              else if (f.kind == FaultKind::UnitStoresWrong)
                  o.faults.corruptBlocks.insert(n);
              else if (f.kind == FaultKind::UnitDropsAck)
                  o.faults.dropAcks.insert(n);
              else if (f.kind == FaultKind::UnitLateAck)
                  o.faults.lateAcks[n] = std::chrono::duration_cast<Ms>(f.length);
          }
          return o;
      }()) {
    // XOR with a value other than 0 changes every byte, so a block the run never writes cannot
    // pass for the new image. A blank block starts out as 0xFF ^ 0xA5 = 0x5A and so holds older
    // data at first.
    QByteArray old = image;
    for (char& c : old)
        c = char(c ^ OldFirmwareXor);
    unit.LoadFlash(ImageBytes(old));

    const QByteArray record = BuildPayloadRecord(image);
    // A packer that writes a check puts it in the field after the length.
    recordChecked = record.mid(PayloadMarkerSize + 4, 4) != QByteArray(4, '\0');
    programFile = QByteArray(ProgramCodeBytes, 'x') + record;

    for (std::size_t i = 0; i < s.faults.size(); ++i) {
        const Fault& f = s.faults[i];
        switch (f.kind) {
        case FaultKind::FlipBit:
        case FaultKind::DropByte:
            byteFaults[int(f.direction)].emplace(f.index, &f);
            break;
        case FaultKind::DamagedRecord: {
            // Skips the code and the record's header, so that index 0 is the first byte of the
            // payload and the header itself is not hit.
            const auto at = ProgramCodeBytes + qsizetype(PayloadHeaderSize) + qsizetype(f.index);
            if (at < programFile.size())
                programFile[at] = char(programFile[at] ^ (1 << (f.value % 8)));
            break;
        }
        case FaultKind::StrayByte:
        case FaultKind::NoiseBurst:
        case FaultKind::Delay:
        case FaultKind::LineLost:
        case FaultKind::PowerCycle:
        case FaultKind::StopRequest:
            // Faults that count from the click wait for Click, since its time is not yet known.
            if (f.anchor == Anchor::Start)
                ScheduleFault(i, f.at);
            break;
        case FaultKind::UnitRefuses:
        case FaultKind::UnitStoresWrong:
        case FaultKind::UnitDropsAck:
        case FaultKind::UnitLateAck:
            break;
        }
    }

    SessionPort::Hooks hooks;
    hooks.send = [this](std::span<const std::uint8_t> bytes) { SessionSends(bytes); };
    hooks.timers = [this](bool running) { TimersRunning(running); };
    hooks.headerRead = [this] {
        phase = Phase::Ready;
        clickAt = now + env.clickAfter;
        phaseLimit = Forever;
    };
    hooks.headerFailed = [this] {
        result.outcome = Outcome::HeaderFailed;
        phase = Phase::After;
        phaseLimit = now + Aftermath;
    };
    hooks.runEnded = [this](const RunOutcome& outcome) { RunEnded(outcome); };
    hooks.clock = [this] { return now; };
    hooks.driverQueued = [this] { return DriverQueued(); };
    hooks.readBackStarted = [this] {
        // Each span of the image range, and the check beyond the header first;
        // a span that reads as erased is read twice.
        int reads = 1;
        for (int b = 0; b * int(BlockSize) < env.imageLength; ++b)
            reads += 2 * int(BlockSize / ReadReplySize);
        phase = Phase::Verifying;
        phaseLimit = now + ReadLimit * reads + RunLimitExtra;
    };
    hooks.image = [this] { return LocatePayload(ImageBytes(programFile)).firmware; };
    port.emplace(std::move(hooks), wiring);
    port->SetVerify(env.verify);
}

void World::Trace(std::uint64_t value) {
    // FNV-1a over 64-bit words.
    result.trace = (result.trace ^ value) * 0x100000001B3ULL;
}

// The comparison is turned round because a standard heap keeps its largest element in front: this
// way timed.front() is the earliest. Every push and pop on timed must use the same order.
void World::ScheduleFault(std::size_t index, Ns at) {
    timed.push_back({at, index, false});
    std::push_heap(timed.begin(), timed.end(),
                   [](const Timed& a, const Timed& b) { return a.at > b.at; });
}

// An invariant is listed once in broken, however often it breaks, and Shrink looks it up there by
// name; details keeps each case with its time.
void World::Break(const std::string& invariant, const std::string& detail) {
    if (std::find(result.broken.begin(), result.broken.end(), invariant) == result.broken.end())
        result.broken.push_back(invariant);
    std::ostringstream text;
    text << invariant << " at " << double(now.count()) / 1e6 << " ms: " << detail;
    result.details.push_back(text.str());
}

std::size_t World::DriverQueued() const {
    return now < heldUntil ? heldBytes : 0;
}

void World::SessionSends(std::span<const std::uint8_t> bytes) {
    Trace(0x5E00 + bytes.size());
    Trace(static_cast<std::uint64_t>(now.count()));
    const bool entry =
        std::equal(bytes.begin(), bytes.end(), EntrySequence.begin(), EntrySequence.end());
    if (runOver && !entry)
        Break("sent-after-end", std::to_string(bytes.size()) + " bytes");
    // The size is tested first, so an empty send never reaches bytes[0]. From this command on the
    // header read has its own limit in place of the wait for an announcement.
    if (bytes.size() == ReadCommandBytes && bytes[0] == ReadCommandByte && phase == Phase::Waiting)
        phaseLimit = now + HeaderReadLimit;
    // A further block means that the session took the previous one as acknowledged, so that one is
    // judged now, before the new one is added. The last block has no successor and is judged in
    // RunEnded.
    if (bytes.size() == WriteBlockSize && bytes[0] == WriteCommandByte) {
        if (!blocks.empty())
            BlockAccepted(blocks.back());
        std::uint32_t address = 0;
        for (int i = 1; i <= 4; ++i)
            address = (address << 8) | bytes[std::size_t(i)];
        blocks.push_back({now, event, unit.Blocks().size(), address});
    }
    if (lineDown)
        return; // as SendBytes drops what a port that is not open is given
    // Must come before heldUntil moves, since DriverQueued tests it: 5 bytes still held and 10 new
    // ones make 15.
    heldBytes = DriverQueued() + bytes.size();
    heldUntil = now + env.driverHold;
    PutOnWire(Direction::ToUnit, bytes, now);
}

bool World::UnitWrote(const SentBlock& block) const {
    // At any address: a block whose address noise changed is written, and acknowledged, where
    // the changed address points (AcceptedDamage tells that apart).
    const auto& records = unit.Blocks();
    for (std::size_t i = block.unitRecords; i < records.size(); ++i)
        if (records[i].outcome == f20sim::BlockOutcome::Written ||
            records[i].outcome == f20sim::BlockOutcome::WrittenNoAck)
            return true;
    return false;
}

// Two rules are hard: the answer must not sit in the receive event that made the session send the
// block, and it must not come before the block can have crossed the line. An acknowledgement with
// no written block behind it breaks no rule here; it is noted as a cause, which Finish takes as an
// excuse.
void World::BlockAccepted(const SentBlock& block) {
    if (event != 0 && event == block.event)
        Break("answer-before-send", "a byte that came before the block was its acknowledgement");
    const Ns earliest =
        block.handover + Ns(std::int64_t(double(NominalBlockTime.count()) * EarliestAnswerShare));
    if (now < earliest)
        Break("ack-before-arrival",
              "acknowledged " + std::to_string(double((now - block.handover).count()) / 1e6) +
                  " ms after it went out");
    if (!UnitWrote(block))
        result.causes |= FakedAck;
}

// Starting timers that already run changes nothing, so their ticks keep their places. Started at
// 100 ms with a phase of 3 ms, the first fast tick comes at 113 ms and the first slow one at 603
// ms.
void World::TimersRunning(bool running) {
    if (running && !timers) {
        nextFast = now + env.tickPhase + FastTick;
        nextSlow = now + env.tickPhase + SlowTick;
    }
    if (!running) {
        nextFast = Forever;
        nextSlow = Forever;
    }
    timers = running;
}

void World::RunEnded(const RunOutcome& outcome) {
    switch (outcome.end) {
    case RunEnd::Loaded:
        result.outcome = Outcome::Loaded;
        if (!blocks.empty())
            BlockAccepted(blocks.back());
        break;
    case RunEnd::BlockRefused:
        result.outcome = Outcome::Refused;
        if (!blocks.empty() && event != 0 && event == blocks.back().event)
            Break("answer-before-send", "a byte that came before the block refused it");
        break;
    case RunEnd::NoAnswer:
        result.outcome = Outcome::NoAnswer;
        break;
    case RunEnd::Stopped:
        // Only once the block in flight was acknowledged.
        result.outcome = Outcome::Stopped;
        if (!blocks.empty())
            BlockAccepted(blocks.back());
        break;
    case RunEnd::NoFirmware:
    case RunEnd::DamagedFirmware: // nothing sent, as without firmware
        result.outcome = Outcome::NoFirmware;
        break;
    case RunEnd::LineLost:
        result.outcome = Outcome::LineLost;
        break;
    case RunEnd::VerifyFailed:
        // Every block acknowledged, as a loaded run; the read-back says otherwise.
        result.outcome = Outcome::Loaded;
        if (!blocks.empty())
            BlockAccepted(blocks.back());
        break;
    case RunEnd::FileError:
    case RunEnd::Compared:
    case RunEnd::ReadOut:
        return; // cannot happen: the program file is in memory, and the world writes
    }
    result.blocksClaimed = outcome.blocksWritten;
    using Kind = ReadBackResult::Kind;
    switch (outcome.readBack.kind) {
    case Kind::NotRun:
        result.verify = VerifyOutcome::NotRun;
        break;
    case Kind::Match:
        result.verify = VerifyOutcome::Match;
        break;
    case Kind::Differs:
        result.verify = VerifyOutcome::Differs;
        break;
    case Kind::StaleBlank:
        result.verify = VerifyOutcome::StaleBlank;
        break;
    case Kind::HeaderOnly:
    case Kind::ReadFailed:
    case Kind::Stopped:
        result.verify = VerifyOutcome::ReadFailed;
        break;
    }
    // From here on SessionSends reports everything but an entry sequence, and the After phase
    // keeps the world going for 2.5 s so that such late traffic is seen.
    runOver = true;
    phase = Phase::After;
    phaseLimit = now + Aftermath;
}

void World::PutOnWire(Direction d, std::span<const std::uint8_t> bytes, Ns from) {
    if (lineDown)
        return;
    const int di = int(d);
    const bool toUnitSide = d == Direction::ToUnit;
    const double rate = toUnitSide ? env.toUnitRateError : env.toProgramRateError;
    // At +3 % a byte takes 86806 * 1.03 = 89410 ns, cut to whole nanoseconds.
    const Ns byteTime(std::int64_t(double(NominalByteTime.count()) * (1.0 + rate)));
    Ns& free = toUnitSide ? toUnitFree : toProgramFree;
    const Ns handed = from + (toUnitSide ? env.driverHold : Ns(0));
    for (std::uint8_t b : bytes) {
        // Counted before the faults are looked up, so a dropped byte keeps its number and the
        // later ones do not shift.
        const std::uint64_t index = sentCount[di]++;
        bool dropped = false;
        bool damaged = false;
        auto [first, last] = byteFaults[di].equal_range(index);
        for (auto it = first; it != last; ++it) {
            damaged = true;
            if (it->second->kind == FaultKind::FlipBit)
                b = static_cast<std::uint8_t>(b ^ (1u << (it->second->value % 8)));
            else
                dropped = true;
        }
        // A byte starts when the sender's UART is free and the byte has been handed over,
        // whichever is later; one that would start within a stall waits for its end. With a stall
        // at 100 ms for 50 ms, a start at 120 ms becomes 150 ms. Bytes already in the queue keep
        // their arrival.
        Ns start = std::max(free, handed);
        for (const Stall& s : stalls[di])
            if (start >= s.at && start < s.at + s.length)
                start = s.at + s.length;
        // Moved on for a dropped byte too: it was sent and took its time on the line.
        free = start + byteTime;
        if (!dropped)
            Insert(d, {free, b, damaged});
    }
}

// Keeps each queue sorted by arrival, on which the deliveries and the search for the next event
// rely. Stray bytes may land among bytes already on their way; on equal times the new byte goes
// last.
void World::Insert(Direction d, WireByte b) {
    auto& q = d == Direction::ToUnit ? toUnit : toProgram;
    if (q.empty() || q.back().at <= b.at) {
        q.push_back(b);
        return;
    }
    const auto at = std::upper_bound(q.begin(), q.end(), b.at,
                                     [](Ns t, const WireByte& w) { return t < w.at; });
    q.insert(at, b);
}

// Bytes on the line, in the adapter or held by the driver are gone, but the counts of sent bytes
// run on, so byte faults keep their place once the line returns.
void World::LoseLine() {
    toUnit.clear();
    toProgram.clear();
    adapter.clear();
    adapterDamaged = false;
    heldBytes = 0;
}

void World::FromUnit(const f20sim::Bytes& bytes) {
    if (!bytes.empty())
        PutOnWire(Direction::ToProgram, bytes, now);
}

void World::ForgetCommand() {
    recent.fill(false);
    damagedInRecent = 0;
}

void World::DeliverToUnit() {
    std::size_t delivered = 0;
    f20sim::Bytes replies;
    const auto& records = unit.Blocks();
    while (!toUnit.empty() && toUnit.front().at <= now) {
        const WireByte b = toUnit.front();
        toUnit.pop_front();
        ++delivered;
        // A write command is the last WriteBlockSize bytes the unit took when it completes:
        // the unit drops stray bytes only between commands.
        damagedInRecent += int(b.damaged) - int(recent[recentAt]);
        recent[recentAt] = b.damaged;
        recentAt = (recentAt + 1) % recent.size();
        // One byte at a time, so that a block record made by this byte is judged with the flags of
        // the command it completed. A larger step would mix in the flags of bytes behind it.
        const f20sim::Bytes out = unit.Receive(std::span(&b.value, 1), UnitTime(now));
        replies.insert(replies.end(), out.begin(), out.end());
        for (; recordsSeen < records.size(); ++recordsSeen) {
            const auto outcome = records[recordsSeen].outcome;
            if ((outcome == f20sim::BlockOutcome::Written ||
                 outcome == f20sim::BlockOutcome::WrittenNoAck) &&
                damagedInRecent > 0)
                result.causes |= AcceptedDamage;
        }
    }
    if (delivered == 0)
        return;
    Trace(0x7000 + delivered);
    FromUnit(replies);
}

// Bytes arriving at 3.1, 3.2 and 3.6 ms with nothing behind them are due at 3.6 ms; if more follow
// until 12 ms, the first batch is due at 4 ms.
Ns World::NextToUnit() const {
    if (toUnit.empty())
        return Forever;
    // The unit counts in milliseconds: it is handed what came in each millisecond, and the
    // last byte of what is on its way at the moment it arrives, so that its answer to a
    // command is not held back by the batching.
    return std::min(CeilMs(toUnit.front().at), toUnit.back().at);
}

// Works out when the adapter passes on its next packet, looking ahead at bytes still on the line,
// so that Run can jump there. It is due the latency after its oldest byte, or earlier if the
// packet fills: with a chunk of 14 and 10 held, four are missing and toProgram[3] completes it.
Ns World::AdapterDelivery() const {
    Ns first =
        adapter.empty() ? (toProgram.empty() ? Forever : toProgram.front().at) : adapterFirst;
    if (first == Forever)
        return Forever;
    Ns due = first + env.adapterLatency;
    // Sooner when a full packet's worth has come in.
    const std::size_t missing =
        adapter.size() >= std::size_t(env.adapterChunk) ? 0 : env.adapterChunk - adapter.size();
    if (missing == 0)
        return std::max(first, now);
    if (missing <= toProgram.size())
        due = std::min(due, toProgram[missing - 1].at);
    return due;
}

void World::DeliverToProgram() {
    while (!toProgram.empty() && toProgram.front().at <= now &&
           adapter.size() < std::size_t(env.adapterChunk)) {
        if (adapter.empty())
            adapterFirst = toProgram.front().at;
        adapter.push_back(toProgram.front().value);
        adapterDamaged |= toProgram.front().damaged;
        toProgram.pop_front();
    }
    if (adapter.empty() ||
        (adapter.size() < std::size_t(env.adapterChunk) && now < adapterFirst + env.adapterLatency))
        return;
    std::vector<std::uint8_t> bytes;
    bytes.swap(adapter);
    const bool damaged = adapterDamaged;
    adapterDamaged = false;
    Trace(0xEE00 + bytes.size());
    Trace(static_cast<std::uint64_t>(now.count()));
    for (std::uint8_t b : bytes)
        Trace(b);
    // Read-back data answers no block, so it gets no event number. Damage in it is noted as a
    // cause, since a comparison touched by noise says nothing sure about the flash.
    if (port->Verifying()) {
        if (damaged)
            result.causes |= ReadBackNoise;
        port->Receive(bytes);
        return;
    }
    // Set only while the session handles these bytes. A block sent meanwhile is stamped with this
    // number, which is how BlockAccepted knows that an answer came in the same event.
    event = ++events;
    port->Receive(bytes);
    event = 0;
}

void World::Click() {
    clickAt = Forever;
    for (std::size_t i = 0; i < scenario.faults.size(); ++i) {
        const Fault& f = scenario.faults[i];
        if (f.anchor != Anchor::Click)
            continue;
        // Click is the default anchor, so byte, block and record faults get this far too; they go
        // by index and must not be scheduled.
        if (f.kind == FaultKind::StrayByte || f.kind == FaultKind::NoiseBurst ||
            f.kind == FaultKind::Delay || f.kind == FaultKind::LineLost ||
            f.kind == FaultKind::PowerCycle || f.kind == FaultKind::StopRequest)
            ScheduleFault(i, now + f.at);
    }
    int dataBlocks = 0;
    // The <= counts one block more when the length is an exact multiple, 4 for three full blocks;
    // for the limit this only adds room.
    for (int b = 0; b * int(BlockSize) <= env.imageLength; ++b)
        ++dataBlocks;
    // Set before Program, because RunEnded sets the phase itself if the run ends within that call,
    // and setting it afterwards would undo that.
    phase = Phase::Running;
    phaseLimit = now + BlockLimit * dataBlocks + RunLimitExtra;
    if (port->Program() != RunStart::Started) {
        result.outcome = Outcome::NeverReady;
        phase = Phase::After;
        phaseLimit = now + Aftermath;
    }
}

void World::FireTimed() {
    const auto later = [](const Timed& a, const Timed& b) { return a.at > b.at; };
    while (!timed.empty() && timed.front().at <= now) {
        std::pop_heap(timed.begin(), timed.end(), later);
        const Timed t = timed.back();
        timed.pop_back();
        Trace(0xFA00 + t.fault);
        if (t.fault == scenario.faults.size()) {
            // The user's switching on: the one timed event that is no fault.
            unit.PowerOn(UnitTime(now));
            FromUnit(unit.Poll(UnitTime(now)));
            continue;
        }
        const Fault& f = scenario.faults[t.fault];
        const int di = int(f.direction);
        switch (f.kind) {
        case FaultKind::StrayByte:
            // Goes in at its arrival time without passing PutOnWire, so it neither takes a byte
            // number nor delays the sender's own bytes. It is marked damaged, as it is noise.
            if (!lineDown)
                Insert(f.direction, {now, std::uint8_t(f.value), true});
            break;
        case FaultKind::NoiseBurst:
            if (!lineDown) {
                Rng noise(f.value);
                for (std::uint32_t i = 0; i < f.count; ++i)
                    Insert(f.direction,
                           {now + NominalByteTime * i, std::uint8_t(noise.Next()), true});
            }
            break;
        case FaultKind::Delay:
            stalls[di].push_back({now, f.length});
            break;
        case FaultKind::LineLost:
            // The fault comes up twice: first to cut the line, then, its length later, with end
            // set to restore it. What either side sends in between is dropped.
            lineDown = !t.end;
            if (lineDown) {
                LoseLine();
                timed.push_back({now + f.length, t.fault, true});
                std::push_heap(timed.begin(), timed.end(), later);
            }
            port->SetLineLost(lineDown);
            break;
        case FaultKind::PowerCycle:
            if (!t.end) {
                unit.PowerOff();
                // The flags gathered so far belong to bytes from before the power went, and must
                // not be charged to a later command.
                ForgetCommand();
                timed.push_back({now + f.length, t.fault, true});
                std::push_heap(timed.begin(), timed.end(), later);
            } else {
                unit.PowerOn(UnitTime(now));
                FromUnit(unit.Poll(UnitTime(now)));
            }
            break;
        case FaultKind::StopRequest:
            port->Stop();
            break;
        default:
            break;
        }
    }
}

RunResult World::Run() {
    port->Start();
    ScheduleFault(scenario.faults.size(), env.powerOnAt); // the user switches the unit on
    while (phase != Phase::Done) {
        Ns next = std::min({timed.empty() ? Forever : timed.front().at, NextToUnit(),
                            AdapterDelivery(), nextFast, nextSlow, clickAt, phaseLimit});
        if (const auto deadline = unit.NextDeadline())
            next = std::min(next, Ns(*deadline));
        // Keeps the clock from running backwards when something was due earlier than now.
        now = std::max(now, next);

        // Noise due now joins the queues before they are delivered, and the unit's answers are on
        // the line before the program's side is looked at.
        FireTimed();
        DeliverToUnit();
        if (const auto deadline = unit.NextDeadline(); deadline && Ns(*deadline) <= now)
            FromUnit(unit.Poll(UnitTime(now)));
        if (AdapterDelivery() <= now)
            DeliverToProgram();
        if (now >= nextFast) {
            // Moved on before the tick, because the tick may stop the timers: that sets nextFast
            // to Forever, and adding to it afterwards would overflow. Adding the period to the old
            // time rather than to now keeps the ticks evenly spaced.
            nextFast += FastTick;
            port->FastTick();
        }
        if (now >= nextSlow) {
            nextSlow += SlowTick;
            port->SlowTick();
        }
        if (now >= clickAt)
            Click();
        // Comes last, so that whatever is due at the same moment as the limit still counts.
        if (now >= phaseLimit) {
            switch (phase) {
            case Phase::Waiting:
                // A session still busy here is stuck in its header read. Otherwise no header read
                // is under way, which is an outcome and no broken invariant.
                if (port->Busy())
                    Break("hang", "the header read outlived its time-out");
                result.outcome = Outcome::NeverReady;
                phase = Phase::Done;
                break;
            case Phase::Ready:
                phase = Phase::Done;
                break;
            case Phase::Running:
                Break("hang", "the run outlived its time-outs");
                phase = Phase::Done;
                break;
            case Phase::Verifying:
                Break("hang", "the read-back outlived its time-outs");
                phase = Phase::Done;
                break;
            case Phase::After:
            case Phase::Done:
                phase = Phase::Done;
                break;
            }
        }
    }
    return Finish();
}

RunResult World::Finish() {
    result.simulatedSeconds = double(now.count()) / 1e9;
    const auto flash = unit.Flash();
    std::vector<int> dataBlocks;
    const std::size_t length = static_cast<std::size_t>(image.size());
    // For an exact multiple this is the block after the image, which is expected to be blank; the
    // cap keeps it inside the firmware area.
    const std::size_t lastBlock = std::min(length / BlockSize, FirmwareImageSize / BlockSize - 1);
    std::vector<bool> held;
    for (std::size_t b = 0; b <= lastBlock; ++b) {
        std::array<std::uint8_t, BlockSize> expected;
        expected.fill(Erased);
        const std::size_t from = b * BlockSize;
        if (from < length)
            std::copy_n(ImageBytes(image).begin() + static_cast<std::ptrdiff_t>(from),
                        std::min(BlockSize, length - from), expected.begin());
        if (std::all_of(expected.begin(), expected.end(),
                        [](std::uint8_t x) { return x == Erased; })) {
            // Never sent: what the unit holds there is its own, and only a
            // read-back shows it.
            if (!std::equal(expected.begin(), expected.end(), flash.begin() + from))
                result.blankHoldsOlder = true;
            continue;
        }
        // One entry for each block that is not blank, in order. Blank ones are left out, so that
        // the entries line up with the program's count of blocks written.
        held.push_back(std::equal(expected.begin(), expected.end(), flash.begin() + from));
    }
    result.unitMatches = std::all_of(held.begin(), held.end(), [](bool h) { return h; });

    for (const Fault& f : scenario.faults) {
        if (f.kind == FaultKind::UnitStoresWrong)
            for (const auto& r : unit.Blocks())
                // Whether it then answers or not: noise may answer for it.
                if (r.number == f.index && (r.outcome == f20sim::BlockOutcome::Written ||
                                            r.outcome == f20sim::BlockOutcome::WrittenNoAck))
                    result.causes |= UnitStoredWrong;
        // Without a check in the record nothing in it shows the flipped bit, so loading the
        // damaged image is excused; with a check it is not.
        if (f.kind == FaultKind::DamagedRecord && !recordChecked)
            result.causes |= RecordUnchecked;
    }
    // ReadBackNoise is not among them, as it excuses only what the read-back said; the two tests
    // of the read-back look at that cause alone.
    const unsigned excuses = FakedAck | AcceptedDamage | UnitStoredWrong | RecordUnchecked;
    const bool excused = (result.causes & excuses) != 0;
    if (result.outcome == Outcome::Loaded && !result.unitMatches && !excused)
        Break("loaded-but-differs", "the unit's flash differs from the image");
    if (result.verify == VerifyOutcome::Match && !result.unitMatches &&
        (result.causes & ReadBackNoise) == 0)
        Break("verified-but-differs", "the read-back matched a flash that differs");
    if (result.verify == VerifyOutcome::StaleBlank && !result.blankHoldsOlder &&
        (result.causes & ReadBackNoise) == 0)
        Break("stale-blank-but-erased", "the read-back found older data in an erased block");
    // A run that did not load may still claim blocks: with 3 claimed, the first three entries of
    // held must be true. The min guards against a claim larger than the number of entries.
    if (result.outcome != Outcome::Loaded && result.blocksClaimed > 0 && !excused) {
        const auto claimed = std::min<std::size_t>(std::size_t(result.blocksClaimed), held.size());
        if (!std::all_of(held.begin(), held.begin() + std::ptrdiff_t(claimed),
                         [](bool h) { return h; }))
            Break("claims-missing-block",
                  std::to_string(result.blocksClaimed) + " blocks claimed written");
    }
    return result;
}

} // namespace

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::NeverReady:
        return "never-ready";
    case Outcome::HeaderFailed:
        return "header-failed";
    case Outcome::Loaded:
        return "loaded";
    case Outcome::Refused:
        return "refused";
    case Outcome::NoAnswer:
        return "no-answer";
    case Outcome::LineLost:
        return "line-lost";
    case Outcome::Stopped:
        return "stopped";
    case Outcome::NoFirmware:
        return "no-firmware";
    }
    return "?";
}

const char* VerifyName(VerifyOutcome outcome) {
    switch (outcome) {
    case VerifyOutcome::NotRun:
        return "not-run";
    case VerifyOutcome::Match:
        return "match";
    case VerifyOutcome::Differs:
        return "differs";
    case VerifyOutcome::StaleBlank:
        return "stale-blank";
    case VerifyOutcome::ReadFailed:
        return "read-failed";
    }
    return "?";
}

RunResult RunWorld(const Scenario& scenario, const SessionWiring& wiring) {
    World world(scenario, wiring);
    return world.Run();
}

// Takes out faults as long as the named invariant still breaks, whatever else changes in the run.
// Seed and environment stay as they were, so a shrunk scenario can no longer be drawn from its
// seed and must be replayed from its fault list. If nothing can go, the scenario comes back
// unchanged.
Scenario Shrink(const Scenario& scenario, const SessionWiring& wiring,
                const std::string& invariant) {
    const auto breaks = [&](const Scenario& s) {
        const RunResult r = RunWorld(s, wiring);
        return std::find(r.broken.begin(), r.broken.end(), invariant) != r.broken.end();
    };
    Scenario best = scenario;
    // Whole runs of faults first (a high bit error rate draws hundreds), then one at a time.
    for (std::size_t chunk = std::max<std::size_t>(best.faults.size() / 2, 1); chunk >= 1;
         chunk /= 2) {
        // Eight faults are tried in runs of 4, 2 and 1. Each size repeats until a whole pass
        // removes nothing, since a fault may become needless once a later one is gone; after the
        // last size no single fault can be spared.
        bool removed = true;
        while (removed) {
            removed = false;
            // The position stays put after a removal, as the next faults have moved up into its
            // place.
            for (std::size_t from = 0; from < best.faults.size();) {
                Scenario trial = best;
                const auto end = std::min(from + chunk, trial.faults.size());
                trial.faults.erase(trial.faults.begin() + std::ptrdiff_t(from),
                                   trial.faults.begin() + std::ptrdiff_t(end));
                if (breaks(trial)) {
                    best = std::move(trial);
                    removed = true;
                } else {
                    from += chunk;
                }
            }
        }
        if (chunk == 1)
            break;
    }
    return best;
}

std::string Report(const Scenario& scenario) {
    std::ostringstream text;
    text << "seed " << scenario.seed << "\n  " << Describe(scenario.environment) << "\n";
    if (scenario.faults.empty())
        text << "  no faults\n";
    for (const Fault& f : scenario.faults)
        text << "  " << Describe(f) << "\n";
    return text.str();
}

} // namespace f20world
