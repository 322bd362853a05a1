// The simulated unit's byte handler under any sequence of power switching, raw line bytes,
// well-formed and damaged commands and time steps, with any options and faults. The flash
// changes only where a block was accepted, a block accepted at its address holds the data
// sent, the counters add up, and a unit that is off or whose line has closed says nothing.
#include "FuzzSupport.h"
#include "sim/unit/UnitSim.h"
#include "update/BootProtocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace f20sim;

SimOptions Options(FuzzedDataProvider& in) {
    SimOptions o;
    o.bootWait = Ms(in.ConsumeIntegralInRange(0, 1000));
    o.statusInterval = Ms(in.ConsumeIntegralInRange(0, 2000));
    o.writeTime = Ms(in.ConsumeIntegralInRange(0, 50));
    o.commandTimeout = Ms(in.ConsumeIntegralInRange(0, 2000));
    const auto block = [&in] { return in.ConsumeIntegralInRange<unsigned>(1, 8); };
    if (in.ConsumeBool())
        o.faults.refuseBlocks.insert(block());
    if (in.ConsumeBool())
        o.faults.dropAcks.insert(block());
    if (in.ConsumeBool())
        o.faults.lateAcks[block()] = Ms(in.ConsumeIntegralInRange(0, 3000));
    o.faults.garbleAnnounce = in.ConsumeBool();
    if (in.ConsumeBool())
        o.faults.shortRead = in.ConsumeIntegralInRange<std::size_t>(0, 255);
    if (in.ConsumeBool())
        o.faults.closeAfter = block();
    return o;
}

// 1024 data bytes from a short pattern, so that small inputs still fill whole blocks.
std::array<std::uint8_t, ::BlockSize> BlockData(FuzzedDataProvider& in) {
    std::vector<std::uint8_t> pattern =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 16));
    if (pattern.empty())
        pattern.push_back(0xFF);
    std::array<std::uint8_t, ::BlockSize> data;
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = pattern[i % pattern.size()];
    return data;
}

// A block's address in the flash, anywhere near it (unaligned, overlapping its ends), or any.
std::uint32_t Address(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        return FlashBase + in.ConsumeIntegralInRange<std::uint32_t>(0, 511) * 1024;
    case 1:
        return FlashBase - 2048 + in.ConsumeIntegralInRange<std::uint32_t>(0, FlashSize + 4096);
    default:
        return in.ConsumeIntegral<std::uint32_t>();
    }
}

class Run {
public:
    // The flash as the accepted blocks make it; compared whole at the end of a run, since a
    // copy and comparison of 512 KiB after every step would cost more than the steps.
    static inline std::vector<std::uint8_t> expectedFlash = std::vector<std::uint8_t>(FlashSize);

    explicit Run(FuzzedDataProvider& in) : in(in), unit(Options(in)) {}

    void CheckFlash() const {
        FUZZ_CHECK(std::memcmp(unit.Flash().data(), expectedFlash.data(), FlashSize) == 0);
    }

    void Step() {
        const std::size_t blocksBefore = unit.Blocks().size();
        const bool silent = unit.LineClosed();
        std::optional<std::array<std::uint8_t, ::BlockSize>> sent;
        std::uint32_t sentAddress = 0;

        Bytes out;
        switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0:
            unit.PowerOn(now);
            break;
        case 1:
            unit.PowerOff();
            FUZZ_CHECK(unit.State() == UnitState::Off);
            FUZZ_CHECK(unit.Receive(::EntrySequence, now).empty());
            FUZZ_CHECK(!unit.Flash().empty());
            break;
        case 2:
            out = Receive(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64)));
            break;
        case 3:
            out =
                Receive(std::vector<std::uint8_t>(::EntrySequence.begin(), ::EntrySequence.end()));
            break;
        case 4: {
            const std::uint32_t address = Address(in);
            out =
                Receive({::ReadCommand[0], std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                         std::uint8_t(address >> 8), std::uint8_t(address)});
            break;
        }
        case 5:
        case 6: {
            // A block as the program builds it; sometimes with a damaged byte, sometimes in
            // two pieces with a pause between them.
            sentAddress = Address(in);
            sent = BlockData(in);
            std::array<std::uint8_t, WriteBlockSize> packet;
            BuildWriteBlock(packet, sentAddress, *sent);
            if (in.ConsumeBool()) {
                packet[in.ConsumeIntegralInRange<std::size_t>(1, WriteBlockSize - 1)] ^=
                    in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
                sent.reset();
            }
            const auto cut = in.ConsumeIntegralInRange<std::size_t>(0, WriteBlockSize);
            out = Receive(std::vector<std::uint8_t>(packet.begin(), packet.begin() + cut));
            if (in.ConsumeBool())
                Advance(in.ConsumeIntegralInRange(0, 1500));
            const Bytes rest =
                Receive(std::vector<std::uint8_t>(packet.begin() + cut, packet.end()));
            out.insert(out.end(), rest.begin(), rest.end());
            break;
        }
        case 7:
            Advance(in.ConsumeIntegralInRange(0, 3000));
            break;
        default:
            if (const auto next = unit.NextDeadline()) {
                now = std::max(now, *next);
                out = Poll();
            }
            break;
        }

        if (silent)
            FUZZ_CHECK(out.empty());
        const SimCounters& c = unit.Counters();
        FUZZ_CHECK(c.blocksReceived == unit.Blocks().size());
        FUZZ_CHECK(c.blocksWritten + c.blocksRefused == c.blocksReceived);
        FUZZ_CHECK(c.badSums + c.badAddresses <= c.blocksRefused);
        FUZZ_CHECK(unit.Flash().size() == FlashSize);

        // Blocks accepted in this step go into the expected flash: the data sent, when the
        // block is the one this step built, else whatever the unit holds there now.
        for (std::size_t i = blocksBefore; i < unit.Blocks().size(); ++i) {
            const BlockRecord& r = unit.Blocks()[i];
            if (r.outcome != BlockOutcome::Written && r.outcome != BlockOutcome::WrittenNoAck)
                continue;
            FUZZ_CHECK(r.address >= FlashBase && r.address % ::BlockSize == 0 &&
                       r.address - FlashBase < FlashSize);
            const std::size_t at = r.address - FlashBase;
            if (sent && unit.Blocks().size() == blocksBefore + 1 && r.address == sentAddress) {
                std::copy(sent->begin(), sent->end(), expectedFlash.begin() + at);
                FUZZ_CHECK(std::equal(sent->begin(), sent->end(), unit.Flash().begin() + at));
            } else {
                std::copy_n(unit.Flash().begin() + at, ::BlockSize, expectedFlash.begin() + at);
            }
        }
    }

private:
    Bytes Receive(const std::vector<std::uint8_t>& bytes) {
        const UnitState state = unit.State();
        const Bytes out = unit.Receive(bytes, now);
        if (state == UnitState::Off)
            FUZZ_CHECK(out.empty());
        NothingOverdue();
        return out;
    }

    Bytes Poll() {
        const Bytes out = unit.Poll(now);
        NothingOverdue();
        return out;
    }

    void Advance(int ms) {
        now += Ms(ms);
        Poll();
    }

    // Whatever was due by now has happened.
    void NothingOverdue() const {
        const auto next = unit.NextDeadline();
        FUZZ_CHECK(!next || *next > now);
    }

    FuzzedDataProvider& in;
    UnitSim unit;
    Ms now{0};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::fill(Run::expectedFlash.begin(), Run::expectedFlash.end(), 0xFF);
    Run run(in);
    for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step)
        run.Step();
    // Nothing but accepted blocks changed the flash.
    run.CheckFlash();
    return 0;
}
