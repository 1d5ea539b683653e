// CPU cost of waiting: an idle WaitEvents must sleep in poll(), not spin.
#include <benchmark/benchmark.h>
#include <time.h>

#include "platform/event_pump.hpp"

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleWaitEvents(benchmark::State& state) {
    platform::EventPump& pump = platform::ThreadPump();
    const auto ms = static_cast<std::uint32_t>(state.range(0));
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = ThreadCpuSeconds(), w0 = WallSeconds();
        pump.WaitEvents(ms);
        cpu += ThreadCpuSeconds() - c0;
        wall += WallSeconds() - w0;
    }
    state.counters["cpu_share_percent"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["cpu_us_per_wait"] =
        benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleWaitEvents)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DoEventsEmpty(benchmark::State& state) {
    platform::EventPump& pump = platform::ThreadPump();
    for (auto _ : state) pump.DoEvents();
}
BENCHMARK(BM_DoEventsEmpty);

}  // namespace

BENCHMARK_MAIN();
