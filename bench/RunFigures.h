#pragma once
// What the paced-run benches measure a run against: the line's floor, the
// process's CPU time and a summary of per-block samples.
#include "link/TComm.h"
#include "update/BootProtocol.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <sys/resource.h>
#include <vector>

namespace bench {

inline constexpr double BitsPerByte = 10; // start, 8 data, stop

// One block's and its one-byte acknowledgement's time on the line at the
// line's speed: no run of N blocks can take less than N of them.
inline constexpr double BlockLineSeconds =
    double(WriteBlockSize + 1) * BitsPerByte / double(LineBaudRate);

inline double LineFloorSeconds(int blocks) {
    return blocks * BlockLineSeconds;
}

// User and system time of this process so far, all its threads.
inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Stats {
    double median = 0, mean = 0, max = 0;
};

inline Stats Summarise(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()), v.back()};
}

// The exchange's figures, each line after `indent`: the program's turnaround
// (acknowledgement to next packet, in microseconds, `turns` of them) and a
// packet's time to its acknowledgement (milliseconds).
inline void PrintExchange(const char* indent, const Stats& turn, std::size_t turns,
                          const Stats& block) {
    std::printf("%sack to next packet        median %.1f us, max %.1f us (%zu)\n", indent,
                turn.median, turn.max, turns);
    std::printf("%spacket to ack             median %.3f ms, mean %.3f ms, max %.3f ms "
                "(line: %.3f ms)\n",
                indent, block.median, block.mean, block.max, BlockLineSeconds * 1e3);
}

// The run against its line's floor and the program's CPU time. f20-bench-window
// reads these two lines of f20-bench-run's output: their form is shared here.
inline void PrintRun(const char* indent, int blocks, double runSeconds, double cpuSeconds) {
    const double floor = LineFloorSeconds(blocks);
    std::printf("%srun                       %.3f s, line floor %.3f s, %+.2f %%\n", indent,
                runSeconds, floor, 100 * (runSeconds - floor) / floor);
    std::printf("%sprogram CPU               %.3f s, %.2f %% of the run\n", indent, cpuSeconds,
                100 * cpuSeconds / runSeconds);
}

} // namespace bench
