// A TC176_Direkt round trip against the simulated M-Bus slave over a pseudo-terminal: how
// long the call takes to return once the reply's last byte is on the line, and how much CPU
// a read that times out on a silent line costs (it must sleep, not spin).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"

namespace {

using kolvex_peers::MbusSlave;
using kolvex_peers::MbusSlaveConfig;

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// Port 9 on the slave's device, traces dropped.
bool OpenOn(const MbusSlave& slave) {
    kolvex::testing::ResetState();
    platform::SetDebugHandler([](std::string_view) {});
    setenv("COM9", slave.DevicePath().c_str(), 1);
    const ComPara p{9, 9600, 8, 0, 0};
    return InitCom(&p, nullptr) == 0;
}

const unsigned char kRequest[] = {0x10, 0x5B, 0x01, 0x5C, 0x16};

void BM_Tc176RoundTrip(benchmark::State& state) {
    MbusSlaveConfig cfg;
    cfg.address = 1;
    cfg.data.assign(static_cast<std::size_t>(state.range(0)), 0x5A);
    MbusSlave slave(cfg);
    if (!OpenOn(slave)) {
        state.SkipWithError("cannot open the slave's device");
        return;
    }
    std::array<unsigned char, 601> reply{};
    std::vector<double> afterLastByteUs;
    for (auto _ : state) {
        uint32_t len = 0;
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        const std::int64_t returned = MonotonicNs();
        afterLastByteUs.push_back(static_cast<double>(returned - slave.LastReplyDoneNs()) / 1e3);
    }
    CloseCom(0);
    if (afterLastByteUs.empty()) return;
    std::sort(afterLastByteUs.begin(), afterLastByteUs.end());
    state.counters["after_last_byte_median_us"] = afterLastByteUs[afterLastByteUs.size() / 2];
    state.counters["after_last_byte_p99_us"] = afterLastByteUs[afterLastByteUs.size() * 99 / 100];
    state.counters["after_last_byte_max_us"] = afterLastByteUs.back();
}
BENCHMARK(BM_Tc176RoundTrip)
    ->Arg(0)
    ->Arg(252)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Tc176SilentLine(benchmark::State& state) {
    MbusSlaveConfig cfg;
    cfg.address = 1;
    cfg.silent = true;
    MbusSlave slave(cfg);
    if (!OpenOn(slave)) {
        state.SkipWithError("cannot open the slave's device");
        return;
    }
    std::array<unsigned char, 601> reply{};
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        uint32_t len = 0;
        const double c0 = ThreadCpuSeconds();
        const std::int64_t w0 = MonotonicNs();
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 3) {
            state.SkipWithError("the silent line answered");
            break;
        }
        cpu += ThreadCpuSeconds() - c0;
        wall += static_cast<double>(MonotonicNs() - w0) / 1e9;
    }
    CloseCom(0);
    state.counters["cpu_share_percent"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["cpu_us_per_read"] =
        benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Tc176SilentLine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
