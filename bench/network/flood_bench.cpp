// What a hostile server costs a network port: a byte read of 1100 ms (the link library's) and a
// setting that waits for its answer (1000 ms), while the server sends telnet commands without
// end. Arg: 0 a silent server, 1 NOP flood, 2 DO flood (never reads), 3 WILL flood, 4 endless
// subnegotiation. Counters: wall_ms and overshoot_ms (past the wait's time) of the read and
// of the setting, and cpu_pct of the waiting thread over both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "../support/bench_timing.hpp"
#include "network_device.hpp"
#include "test_support/hostile_server.hpp"

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;
using bench_support::ThreadCpuMs;
using test_support::HostileServer;

HostileServer::Behaviour Server(std::int64_t kind) {
    using std::chrono::milliseconds;
    switch (kind) {
        case 1:
            return {HostileServer::NopFlood(), true, false, milliseconds(0), false, {}};
        case 2:
            return {HostileServer::DoFlood(), false, false, milliseconds(0), false, {}};
        case 3:
            return {HostileServer::WillFlood(), true, false, milliseconds(0), false, {}};
        case 4:
            return {
                HostileServer::EndlessSubnegotiation(), true, false, milliseconds(0), false, {}};
        default:
            return {{}, true, false, milliseconds(0), false, {}};
    }
}

void BM_WaitsUnderAFlood(benchmark::State& state) {
    double readMs = 0, applyMs = 0, cpuMs = 0, wallMs = 0;
    for (auto _ : state) {
        HostileServer server(Server(state.range(0)));
        platform::DeviceError err;
        auto port = platform::network::Open(server.Url(), err);
        if (!port) {
            state.SkipWithError(err.message.c_str());
            return;
        }
        const double cpu = ThreadCpuMs();
        auto start = SteadyClock::now();
        benchmark::DoNotOptimize(port->Apply(platform::LineSettings{2400}, err));
        const auto applied = SteadyClock::now();
        std::uint8_t b = 0;
        benchmark::DoNotOptimize(port->ReadByte(b, 1100));
        const auto read = SteadyClock::now();
        applyMs += MsBetween(start, applied);
        readMs += MsBetween(applied, read);
        wallMs += MsBetween(start, read);
        cpuMs += ThreadCpuMs() - cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["apply_wall_ms"] = applyMs / n;
    state.counters["apply_overshoot_ms"] = applyMs / n - 1000;
    state.counters["read_wall_ms"] = readMs / n;
    state.counters["read_overshoot_ms"] = readMs / n - 1100;
    state.counters["cpu_pct"] = wallMs > 0 ? 100.0 * cpuMs / wallMs : 0.0;
}
BENCHMARK(BM_WaitsUnderAFlood)
    ->DenseRange(0, 4)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
