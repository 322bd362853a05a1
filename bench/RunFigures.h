#pragma once
// What the paced-run benches measure a run against: the line's floor, the
// process's CPU time and a summary of per-block samples.
#include "link/TComm.h"
#include "update/BootProtocol.h"

#include <algorithm>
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

} // namespace bench
