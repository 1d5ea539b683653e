// CPU cost of waiting: an idle WaitEvents must sleep, not spin; and what one event costs a
// thread that holds many quiet sources.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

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

/// A source over a pipe: readable when the benchmark writes to it.
struct PipeSource final : platform::EventSource {
    PipeSource() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
    }
    ~PipeSource() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;
    int PollFd() const override { return fds[0]; }
    void Dispatch() override {
        char buf[16];
        [[maybe_unused]] const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ++dispatched;
    }
    int fds[2] = {-1, -1};
    long dispatched = 0;
};

// One source receives, the others stay quiet: the cost of a pass must not grow with them.
void BM_OneEventAmongQuietSources(benchmark::State& state) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    platform::EventPump& pump = platform::ThreadPump();
    std::vector<std::unique_ptr<PipeSource>> quiet;
    for (long i = 0; i < state.range(0); ++i) {
        quiet.push_back(std::make_unique<PipeSource>());
        if (quiet.back()->fds[0] < 0) {
            state.SkipWithError("pipe2 failed (descriptor limit?)");
            break;
        }
        pump.AddSource(*quiet.back());
    }
    PipeSource active;
    pump.AddSource(active);
    for (auto _ : state) {
        [[maybe_unused]] const ssize_t n = ::write(active.fds[1], "x", 1);
        pump.DoEvents();
    }
    if (active.dispatched != static_cast<long>(state.iterations())) {
        state.SkipWithError("an event was not dispatched in its pass");
    }
    pump.RemoveSource(active);
    for (auto& s : quiet) pump.RemoveSource(*s);
}
BENCHMARK(BM_OneEventAmongQuietSources)->Arg(0)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
