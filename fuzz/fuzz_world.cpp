// The fake world of sim/world with its fault schedule written by the fuzzer: a seed and a
// profile for the line and the unit, then faults one after the other (kind, direction, time,
// byte number, value, length) from the input. Any broken invariant stops the run with its
// schedule, and libFuzzer keeps the input.
#include "FuzzSupport.h"
#include "sim/world/World.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>

namespace {

using namespace f20world;

constexpr double BitErrorRates[] = {0, 1e-6, 1e-5, 1e-4, 1e-3};
constexpr double StrayRates[] = {0, 0.1, 1, 10};
constexpr int MaxBlocks = 8;
constexpr int MaxFaults = 64;
// Times of faults reach past the header read and a run of MaxBlocks blocks.
constexpr std::int64_t MaxAtUs = 4'000'000;
constexpr std::int64_t MaxLengthUs = 3'000'000;
// Byte numbers reach past the bytes of a run of MaxBlocks blocks and its read-back.
constexpr std::uint64_t MaxByteIndex = 12'000;
constexpr int FaultKinds = int(FaultKind::StopRequest) + 1;

Fault NextFault(FuzzedDataProvider& in) {
    Fault f{static_cast<FaultKind>(in.ConsumeIntegralInRange(0, FaultKinds - 1))};
    f.direction = in.ConsumeBool() ? Direction::ToUnit : Direction::ToProgram;
    f.anchor = in.ConsumeBool() ? Anchor::Start : Anchor::Click;
    f.at = Ns(in.ConsumeIntegralInRange<std::int64_t>(0, MaxAtUs) * 1000);
    f.index = in.ConsumeIntegralInRange<std::uint64_t>(0, MaxByteIndex);
    if (f.kind == FaultKind::UnitRefuses || f.kind == FaultKind::UnitStoresWrong ||
        f.kind == FaultKind::UnitDropsAck || f.kind == FaultKind::UnitLateAck)
        f.index = in.ConsumeIntegralInRange<std::uint64_t>(1, MaxBlocks);
    f.value = in.ConsumeIntegral<std::uint32_t>();
    if (f.kind == FaultKind::FlipBit || f.kind == FaultKind::DamagedRecord)
        f.value %= 8;
    if (f.kind == FaultKind::StrayByte)
        f.value %= 256;
    f.count = in.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    f.length = Ns(in.ConsumeIntegralInRange<std::int64_t>(1, MaxLengthUs) * 1000);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Profile profile;
    profile.bitErrorRate = in.PickValueInArray(BitErrorRates);
    profile.straysPerSecond = in.PickValueInArray(StrayRates);
    profile.mixed = in.ConsumeBool();
    profile.verify = in.ConsumeBool();
    profile.minBlocks = in.ConsumeIntegralInRange(1, MaxBlocks);
    profile.maxBlocks = profile.minBlocks;
    Scenario scenario = DrawScenario(in.ConsumeIntegral<std::uint64_t>(), profile);
    while (in.remaining_bytes() > 0 && scenario.faults.size() < std::size_t(MaxFaults))
        scenario.faults.push_back(NextFault(in));

    const RunResult result = RunWorld(scenario);
    if (!result.broken.empty()) {
        for (const std::string& d : result.details)
            std::fprintf(stderr, "%s\n", d.c_str());
        std::fprintf(stderr, "%s", Report(scenario).c_str());
    }
    FUZZ_CHECK(result.broken.empty());
    return 0;
}
