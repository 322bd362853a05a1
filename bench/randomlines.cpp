// How often --port auto would take a line of random bytes for the unit: seeds
// lines of noise, each as many frames as a fast noisy line closes while
// --port auto listens (about 110,000 on a pseudo-terminal at full speed), are
// counted as the listener counts them and judged by the rule in use and by the
// one-valid-frame rule it replaced.
//   build/bench/f20-bench-random-lines [SEEDS] [FRAMES]
#include "flash/PortListener.h"
#include "monitor/FrameDecoder.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int DefaultSeeds = 10000;
constexpr int DefaultFrames = 110000;
// 0x7E once in this many bytes: a frame closes every few bytes, the most
// chances noise has per byte to pass a frame's check.
constexpr std::uint64_t FlagEvery = 4;

struct SplitMix {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

Hearing RandomLine(std::uint64_t seed, int frames) {
    Hearing h;
    h.opened = true;
    SplitMix random{seed};
    FrameDecoder decoder;
    while (h.frames + h.bad < frames) {
        const std::uint64_t z = random.Next();
        const std::uint8_t b = (z >> 32) % FlagEvery == 0 ? 0x7E : std::uint8_t(z);
        ++h.bytes;
        h.Count(decoder.Decode(b));
    }
    return h;
}

} // namespace

int main(int argc, char** argv) {
    const int seeds = argc > 1 ? std::atoi(argv[1]) : DefaultSeeds;
    const int frames = argc > 2 ? std::atoi(argv[2]) : DefaultFrames;
    if (seeds <= 0 || frames <= 0) {
        std::fprintf(stderr, "usage: f20-bench-random-lines [SEEDS] [FRAMES]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    int oneFrame = 0, threeFrames = 0, picked = 0;
    long long valid = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        const Hearing h = RandomLine(std::uint64_t(seed), frames);
        valid += h.frames;
        oneFrame += h.frames > 0;
        threeFrames += h.frames >= UnitMinFrames;
        picked += h.UnitHeard();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("random lines: %d seeds of %d frames each, %lld valid frames in all\n", seeds,
                frames, valid);
    std::printf("taken for the unit on one valid frame:         %6d (%.2f %%)\n", oneFrame,
                100.0 * oneFrame / seeds);
    std::printf("with %d valid frames or more:                   %6d (%.2f %%)\n", UnitMinFrames,
                threeFrames, 100.0 * threeFrames / seeds);
    std::printf("taken for the unit by the rule in use:         %6d (%.2f %%)\n", picked,
                100.0 * picked / seeds);
    std::printf("(%.1f s)\n", seconds);
    return 0;
}
