#pragma once
// The world's only source of chance: SplitMix64, small, fast and the same on every platform and
// compiler (the standard distributions are not), so that a seed replays the same run anywhere.
#include <cmath>
#include <cstdint>

namespace f20world {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state(seed) {}

    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n above 0.
    std::uint64_t Below(std::uint64_t n) { return Next() % n; }
    // Uniform in [low, high].
    std::int64_t Between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(high - low) + 1));
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    bool Chance(double p) { return Unit() < p; }
    // Trials until the first success of probability p, counting the success (1 or more).
    std::uint64_t Geometric(double p) {
        const double u = 1.0 - Unit(); // in (0, 1]
        return 1 + static_cast<std::uint64_t>(std::floor(std::log(u) / std::log1p(-p)));
    }
    // The time to the next event of a Poisson process of `rate` events per unit of time.
    double Exponential(double rate) { return -std::log(1.0 - Unit()) / rate; }

private:
    std::uint64_t state;
};

// A seed for run `index` of a stream: each run's seed is printed, so any run replays alone.
inline std::uint64_t SeedOf(std::uint64_t stream, std::uint64_t index) {
    Rng r(stream ^ (index * 0xD1B54A32D192ED03ULL));
    return r.Next();
}

} // namespace f20world
