#pragma once

// Timing helpers shared by the benchmarks: thread CPU time and wall-clock differences.

#include <time.h>

#include <chrono>

namespace bench_support {

using SteadyClock = std::chrono::steady_clock;

/// CPU time the calling thread has used, in milliseconds.
inline double ThreadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

/// Milliseconds from a to b.
inline double MsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace bench_support
