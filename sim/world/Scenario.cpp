/*
 * Turns a seed and a profile into a complete scenario, and scenarios back into text. DrawScenario
 * takes every choice from one Rng in a fixed order: first the environment, then the random line
 * errors, then, for a mixed profile, the discrete faults. Because all draws share that stream,
 * adding, removing or reordering one changes what existing seeds give from that point on. Faults
 * are appended kind by kind, so the list is not in order of time. The Describe functions print a
 * fault or an environment with times in milliseconds.
 */
#include "sim/world/Scenario.h"

#include "sim/world/Rng.h"
#include "update/BootProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace f20world {

namespace {

// The program's own message sizes: the world sizes its images and its faults by them.
constexpr int BlockBytes = static_cast<int>(BlockSize);
// An image holds at least the application header the unit is read for.
constexpr int MinImageBytes = static_cast<int>(ReadReplySize);
// The bytes a run puts on each direction, roughly: the entry sequence, the header read's
// command and reply, the blocks and their answers, and a read-back of every block.
constexpr std::uint64_t EntryBytes = EntrySequence.size();
constexpr std::uint64_t ReadCommandBytes = ReadCommand.size();
constexpr std::uint64_t AnnouncementAndAck = ReadyAnnouncement.size() + sizeof EntryAck;
constexpr std::uint64_t HeaderReplyBytes = ReadReplySize;
// The division drops a remainder, so the byte totals below would come out too low if BlockSize
// were no multiple of ReadReplySize.
constexpr std::uint64_t ReadsPerBlock = BlockSize / ReadReplySize;
// Stray bytes fall anywhere in this much of the world's time, from its start: it covers the
// header read, the run and the read-back.
constexpr Ns StrayWindow = 6s;
// Faults of a run fall within its blocks' time and a little after.
constexpr Ns RunTimePerBlock = 100ms;
constexpr Ns RunTimeExtra = 300ms;
// Faults before the click fall within the switching-on and the header read.
constexpr Ns EarlyWindow = 1500ms;
constexpr double EarlyShare = 0.2;
// How likely each discrete fault is in a mixed run.
constexpr double DropChance = 0.15;
constexpr double FlipChance = 0.3;
constexpr int MaxStrays = 3;
constexpr double BurstChance = 0.1;
constexpr int MaxBurst = 40;
constexpr double DelayChance = 0.1;
constexpr std::int64_t MaxDelayMs = 2500;
constexpr double LineLostChance = 0.05;
constexpr std::int64_t MaxLineLostMs = 3000;
constexpr double PowerCycleChance = 0.05;
constexpr std::int64_t MaxPowerOffMs = 1500;
constexpr double UnitFaultChance = 0.05;
constexpr std::int64_t MaxLateAckMs = 2500;
constexpr double DamagedRecordChance = 0.03;
constexpr double StopChance = 0.05;
// The line and the unit.
constexpr std::int64_t MaxDriverHoldUs = 2000;
// How the receiving side passes bytes on: a USB adapter every 1 to 16 ms (low-latency mode or
// not) or at 62 bytes, a PC's own UART at its FIFO's trigger level or after four byte times.
struct Receiver {
    Ns latency;
    int chunk;
};
// Four nominal byte times are 4 * 86806 = 347224 ns. Each entry is drawn with the same chance, so
// adding one changes the receiver that existing seeds get.
constexpr Receiver Receivers[] = {
    {NominalByteTime * 4, 14}, {1ms, 62}, {2ms, 62}, {4ms, 62}, {16ms, 62}};
constexpr int MaxWriteTimeMs = 30;
constexpr std::int64_t MaxPowerOnMs = 400;
constexpr std::int64_t MaxClickMs = 1000;
constexpr std::int64_t TickMs = 10;
constexpr double BlankBlockChance = 0.25;

// Stray bytes the program and the unit have reasons to mistake: the acknowledgement, ACK,
// NAK, and any other.
std::uint32_t StrayValue(Rng& r) {
    // Picks 0 to 2 take one of these, a quarter of the strays each; pick 3 costs a second draw for
    // any byte, which may again be one of these.
    static constexpr std::uint8_t Named[] = {0x0D, 0x06, 0x15};
    const auto pick = r.Below(4);
    return pick < 3 ? Named[pick] : static_cast<std::uint32_t>(r.Below(256));
}

Direction AnyDirection(Rng& r) {
    return r.Chance(0.5) ? Direction::ToUnit : Direction::ToProgram;
}

Ns Ms(std::int64_t ms) {
    return Ns(ms * 1'000'000);
}

// A moment of the run, or now and then of the header read before it.
void PlaceInTime(Fault& f, Rng& r, Ns runSpan) {
    // Either way two draws are taken, one for the anchor and one for the time. Both ends of the
    // range can come up, so a fault may fall on the click itself.
    if (r.Chance(EarlyShare)) {
        f.anchor = Anchor::Start;
        f.at = Ns(r.Between(0, EarlyWindow.count()));
    } else {
        f.anchor = Anchor::Click;
        f.at = Ns(r.Between(0, runSpan.count()));
    }
}

} // namespace

// The profile needs a minBlocks of at least 1 and no larger than maxBlocks: with 0 blocks the
// faults by block number would have an empty range to draw from.
Scenario DrawScenario(std::uint64_t seed, const Profile& profile) {
    Rng r(seed);
    Scenario s;
    s.seed = seed;
    Environment& e = s.environment;
    // Unit() * 2 - 1 lies in [-1, 1): a draw of 0.25 gives -0.5 and an error of -1.5 %, a clock
    // that is fast, since the byte time shrinks.
    e.toUnitRateError = (r.Unit() * 2 - 1) * MaxRateError;
    e.toProgramRateError = (r.Unit() * 2 - 1) * MaxRateError;
    e.driverHold = Ns(r.Between(0, MaxDriverHoldUs) * 1000);
    const Receiver& receiver = Receivers[r.Below(std::size(Receivers))];
    e.adapterLatency = receiver.latency;
    e.adapterChunk = receiver.chunk;
    e.writeTimeMs = static_cast<int>(r.Between(0, MaxWriteTimeMs));
    e.powerOnAt = Ms(r.Between(0, MaxPowerOnMs));
    e.clickAfter = Ms(r.Between(0, MaxClickMs));
    e.tickPhase = Ns(r.Between(0, Ms(TickMs).count() - 1));
    const int blocks = static_cast<int>(r.Between(profile.minBlocks, profile.maxBlocks));
    // All blocks but the last are full and the last holds 1 to BlockBytes bytes, so lengths that
    // are an exact multiple of a block come up too. The lower bound takes over when the drawn
    // length is too short for the header.
    e.imageLength = std::max(MinImageBytes, (blocks - 1) * BlockBytes +
                                                static_cast<int>(r.Between(1, BlockBytes)));
    // Blocks count from 0 here, so 1 to blocks - 2 leaves out the first and the last: with 5
    // blocks, 1 to 3. Below three blocks the && stops before the chance is drawn.
    if (blocks >= 3 && r.Chance(BlankBlockChance))
        e.blankBlock = static_cast<int>(r.Between(1, blocks - 2));
    e.imageSeed = static_cast<std::uint8_t>(r.Next());
    e.verify = profile.verify;

    // World numbers the bytes each side sends from the start of the world, entry sequence and
    // header read included, and byte faults strike by that number. These totals bound the drawn
    // indexes; one that the run does not reach has no effect.
    const std::uint64_t toUnitBytes = EntryBytes + ReadCommandBytes +
                                      std::uint64_t(blocks) * WriteBlockSize +
                                      std::uint64_t(blocks) * ReadsPerBlock * ReadCommandBytes;
    const std::uint64_t toProgramBytes =
        AnnouncementAndAck + HeaderReplyBytes + std::uint64_t(blocks) * (1 + BlockBytes);
    const auto bytesOf = [&](Direction d) {
        return d == Direction::ToUnit ? toUnitBytes : toProgramBytes;
    };

    if (profile.bitErrorRate > 0) {
        // A byte is hit if at least one of its eight bits is: at a rate of 0.001 that is 1 -
        // 0.999^8, about 0.00797.
        const double perByte = 1.0 - std::pow(1.0 - profile.bitErrorRate, 8);
        for (Direction d : {Direction::ToUnit, Direction::ToProgram}) {
            // Geometric counts from 1, so the first index takes one off and byte 0 can be hit.
            // Later gaps are at least 1, so no byte is drawn twice here. Draws of 5 and 3 give
            // bytes 4 and 7.
            for (std::uint64_t i = r.Geometric(perByte) - 1; i < bytesOf(d);
                 i += r.Geometric(perByte)) {
                Fault f{FaultKind::FlipBit, d};
                f.index = i;
                f.value = static_cast<std::uint32_t>(r.Below(8));
                s.faults.push_back(f);
            }
        }
    }
    if (profile.straysPerSecond > 0) {
        // t runs in nanoseconds, so the rate must too: 2 strays a second become 2e-9, a mean gap
        // of 500 ms.
        const double perNs = profile.straysPerSecond / 1e9;
        for (double t = r.Exponential(perNs); t < double(StrayWindow.count());
             t += r.Exponential(perNs)) {
            Fault f{FaultKind::StrayByte, AnyDirection(r), Anchor::Start, Ns(std::int64_t(t))};
            f.value = StrayValue(r);
            s.faults.push_back(f);
        }
    }
    // Everything drawn so far is what a mixed profile with the same other settings gives for this
    // seed, so the two differ only by the faults below.
    if (!profile.mixed)
        return s;

    const Ns runSpan = RunTimePerBlock * blocks + RunTimeExtra;
    for (Direction d : {Direction::ToUnit, Direction::ToProgram}) {
        if (r.Chance(FlipChance)) {
            // Byte faults go by index, so the anchor and time keep their defaults and mean
            // nothing; World looks the index up as it sends.
            Fault f{FaultKind::FlipBit, d};
            f.index = r.Below(bytesOf(d));
            f.value = static_cast<std::uint32_t>(r.Below(8));
            s.faults.push_back(f);
        }
    }
    if (r.Chance(DropChance)) {
        Fault f{FaultKind::DropByte, AnyDirection(r)};
        f.index = r.Below(bytesOf(f.direction));
        s.faults.push_back(f);
    }
    for (auto n = r.Below(MaxStrays + 1); n > 0; --n) {
        Fault f{FaultKind::StrayByte, AnyDirection(r)};
        PlaceInTime(f, r, runSpan);
        f.value = StrayValue(r);
        s.faults.push_back(f);
    }
    if (r.Chance(BurstChance)) {
        Fault f{FaultKind::NoiseBurst, AnyDirection(r)};
        PlaceInTime(f, r, runSpan);
        // The seed from which World draws the burst's bytes when it fires, so one number is enough
        // to replay the same noise.
        f.value = static_cast<std::uint32_t>(r.Next());
        f.count = static_cast<std::uint32_t>(r.Between(2, MaxBurst));
        s.faults.push_back(f);
    }
    if (r.Chance(DelayChance)) {
        Fault f{FaultKind::Delay, AnyDirection(r)};
        PlaceInTime(f, r, runSpan);
        f.length = Ms(r.Between(1, MaxDelayMs));
        s.faults.push_back(f);
    }
    if (r.Chance(LineLostChance)) {
        Fault f{FaultKind::LineLost};
        PlaceInTime(f, r, runSpan);
        f.length = Ms(r.Between(5, MaxLineLostMs));
        s.faults.push_back(f);
    }
    if (r.Chance(PowerCycleChance)) {
        Fault f{FaultKind::PowerCycle};
        PlaceInTime(f, r, runSpan);
        f.length = Ms(r.Between(5, MaxPowerOffMs));
        s.faults.push_back(f);
    }
    for (FaultKind k : {FaultKind::UnitRefuses, FaultKind::UnitStoresWrong, FaultKind::UnitDropsAck,
                        FaultKind::UnitLateAck}) {
        if (!r.Chance(UnitFaultChance))
            continue;
        Fault f{k};
        // Counted from 1, while blankBlock counts from 0. The four kinds are drawn independently,
        // so several can strike in one run, even at the same block.
        f.index = static_cast<std::uint64_t>(r.Between(1, blocks));
        if (k == FaultKind::UnitLateAck)
            f.length = Ms(r.Between(0, MaxLateAckMs));
        s.faults.push_back(f);
    }
    if (r.Chance(DamagedRecordChance)) {
        Fault f{FaultKind::DamagedRecord};
        f.index = r.Below(static_cast<std::uint64_t>(e.imageLength));
        f.value = static_cast<std::uint32_t>(r.Below(8));
        s.faults.push_back(f);
    }
    if (r.Chance(StopChance)) {
        Fault f{FaultKind::StopRequest};
        PlaceInTime(f, r, runSpan);
        s.faults.push_back(f);
    }
    return s;
}

namespace {

const char* KindName(FaultKind k) {
    switch (k) {
    case FaultKind::FlipBit:
        return "flip-bit";
    case FaultKind::DropByte:
        return "drop-byte";
    case FaultKind::StrayByte:
        return "stray-byte";
    case FaultKind::NoiseBurst:
        return "noise-burst";
    case FaultKind::Delay:
        return "delay";
    case FaultKind::LineLost:
        return "line-lost";
    case FaultKind::PowerCycle:
        return "power-cycle";
    case FaultKind::UnitRefuses:
        return "unit-refuses";
    case FaultKind::UnitStoresWrong:
        return "unit-stores-wrong";
    case FaultKind::UnitDropsAck:
        return "unit-drops-ack";
    case FaultKind::UnitLateAck:
        return "unit-late-ack";
    case FaultKind::DamagedRecord:
        return "damaged-record";
    case FaultKind::StopRequest:
        return "stop-request";
    }
    return "?";
}

// The arguments go through C varargs, so each must match its conversion; that is why callers cast
// the 64-bit indexes to unsigned long long. Text beyond 255 characters is cut off, which matters
// if the environment's line grows.
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

double Millis(Ns t) {
    return double(t.count()) / 1e6;
}

} // namespace

// Prints only the fields the kind uses. A stray 0x06 sent to the program 1,500,000 ns after the
// click reads "stray-byte to-program 0x06 at click+1.500 ms".
std::string Describe(const Fault& f) {
    const char* dir = f.direction == Direction::ToUnit ? "to-unit" : "to-program";
    const char* anchor = f.anchor == Anchor::Start ? "start" : "click";
    switch (f.kind) {
    case FaultKind::FlipBit:
        return Format("%s %s byte %llu bit %u", KindName(f.kind), dir, (unsigned long long)f.index,
                      f.value);
    case FaultKind::DropByte:
        return Format("%s %s byte %llu", KindName(f.kind), dir, (unsigned long long)f.index);
    case FaultKind::StrayByte:
        return Format("%s %s 0x%02X at %s+%.3f ms", KindName(f.kind), dir, f.value, anchor,
                      Millis(f.at));
    case FaultKind::NoiseBurst:
        return Format("%s %s %u bytes at %s+%.3f ms", KindName(f.kind), dir, f.count, anchor,
                      Millis(f.at));
    case FaultKind::Delay:
        return Format("%s %s %.3f ms at %s+%.3f ms", KindName(f.kind), dir, Millis(f.length),
                      anchor, Millis(f.at));
    case FaultKind::LineLost:
    case FaultKind::PowerCycle:
        return Format("%s for %.3f ms at %s+%.3f ms", KindName(f.kind), Millis(f.length), anchor,
                      Millis(f.at));
    case FaultKind::UnitRefuses:
    case FaultKind::UnitStoresWrong:
    case FaultKind::UnitDropsAck:
        return Format("%s block %llu", KindName(f.kind), (unsigned long long)f.index);
    case FaultKind::UnitLateAck:
        return Format("%s block %llu by %.3f ms", KindName(f.kind), (unsigned long long)f.index,
                      Millis(f.length));
    case FaultKind::DamagedRecord:
        return Format("%s payload byte %llu bit %u", KindName(f.kind), (unsigned long long)f.index,
                      f.value);
    case FaultKind::StopRequest:
        return Format("%s at %s+%.3f ms", KindName(f.kind), anchor, Millis(f.at));
    }
    return "?";
}

std::string Describe(const Environment& e) {
    return Format(
        "image %d bytes (blank block %d), rate error to unit %+.2f%% to program "
        "%+.2f%%, driver hold %.3f ms, receiver every %.2f ms or %d bytes, write time %d ms, "
        "power on at %.0f ms, click after %.0f ms, tick phase %.3f ms%s",
        e.imageLength, e.blankBlock, e.toUnitRateError * 100, e.toProgramRateError * 100,
        Millis(e.driverHold), Millis(e.adapterLatency), e.adapterChunk, e.writeTimeMs,
        Millis(e.powerOnAt), Millis(e.clickAfter), Millis(e.tickPhase), e.verify ? ", verify" : "");
}

} // namespace f20world
