// A TC176_Direkt round trip against the simulated M-Bus slave over a pseudo-terminal: how
// long the call takes to return once the reply's last byte is on the line and how many read()
// calls it makes, and how much CPU a read that times out on a silent or hung-up line costs
// (it must sleep, not spin); and N links, each on its own pseudo-terminal and thread, asking
// their slaves at once: the wall time of such a round against one exchange alone, and the CPU
// one exchange costs its thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_timing.hpp"
#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/read_calls.hpp"

namespace {

using kolvex_peers::MbusSlave;
using kolvex_peers::MbusSlaveConfig;

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

/// Port 9 on the device at path, traces dropped.
bool OpenOn(const std::string& path, std::int32_t baud = 9600) {
    kolvex::testing::ResetState();
    platform::SetDebugHandler([](std::string_view) {});
    setenv("COM9", path.c_str(), 1);
    const ComPara p{9, baud, 8, 0, 0};
    return InitCom(&p, nullptr) == 0;
}

bool OpenOn(const MbusSlave& slave) {
    return OpenOn(slave.DevicePath());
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
    long reads = 0;
    for (auto _ : state) {
        uint32_t len = 0;
        const long r0 = test_support::ReadCalls();
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        const std::int64_t returned = MonotonicNs();
        // The second test_support::ReadCalls() counts its own read as well.
        reads += test_support::ReadCalls() - r0 - 1;
        afterLastByteUs.push_back(static_cast<double>(returned - slave.LastReplyDoneNs()) / 1e3);
    }
    CloseCom(0);
    if (afterLastByteUs.empty()) return;
    state.counters["read_calls"] =
        benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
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

// A 253-byte reply paced at the line rate (arg: the rate), as a real line delivers it: the CPU
// one exchange costs its thread, its read() calls, and the time from the reply's last byte to
// the call's return.
void BM_Tc176Paced(benchmark::State& state) {
    MbusSlaveConfig cfg;
    cfg.address = 1;
    cfg.data.assign(244, 0x5A);
    cfg.paced = true;
    MbusSlave slave(cfg);
    if (!OpenOn(slave.DevicePath(), static_cast<std::int32_t>(state.range(0)))) {
        state.SkipWithError("cannot open the slave's device");
        return;
    }
    std::array<unsigned char, 601> reply{};
    std::vector<double> afterLastByteUs;
    long reads = 0;
    double cpu = 0;
    for (auto _ : state) {
        uint32_t len = 0;
        const long r0 = test_support::ReadCalls();
        const double c0 = bench_support::ThreadCpuMs();
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 0 || len != 253) {
            state.SkipWithError("exchange failed");
            break;
        }
        cpu += bench_support::ThreadCpuMs() - c0;
        const std::int64_t returned = MonotonicNs();
        reads += test_support::ReadCalls() - r0 - 1;
        afterLastByteUs.push_back(static_cast<double>(returned - slave.LastReplyDoneNs()) / 1e3);
    }
    CloseCom(0);
    if (afterLastByteUs.empty()) return;
    state.counters["cpu_us_per_exchange"] =
        benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["read_calls"] =
        benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
    std::sort(afterLastByteUs.begin(), afterLastByteUs.end());
    state.counters["after_last_byte_median_us"] = afterLastByteUs[afterLastByteUs.size() / 2];
    state.counters["after_last_byte_max_us"] = afterLastByteUs.back();
}
BENCHMARK(BM_Tc176Paced)
    ->Arg(2400)
    ->Arg(9600)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
        const double c0 = bench_support::ThreadCpuMs() / 1e3;
        const std::int64_t w0 = MonotonicNs();
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 3) {
            state.SkipWithError("the silent line answered");
            break;
        }
        cpu += bench_support::ThreadCpuMs() / 1e3 - c0;
        wall += static_cast<double>(MonotonicNs() - w0) / 1e9;
    }
    CloseCom(0);
    state.counters["cpu_share_percent"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["cpu_us_per_read"] =
        benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Tc176SilentLine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Get_Spy on a port whose far end has gone (an unplugged adapter; here a pseudo-terminal
/// whose master is closed): each call waits out the read time-out, and must sleep through it.
void BM_SpyHungUpLine(benchmark::State& state) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* slavePath = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0
                                ? ::ptsname(master)
                                : nullptr;
    if (slavePath == nullptr || !OpenOn(slavePath)) {
        if (master >= 0) ::close(master);
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    ::close(master);
    std::array<unsigned char, 601> seen{};
    double cpu = 0, wall = 0;
    long reads = 0;
    for (auto _ : state) {
        const long r0 = test_support::ReadCalls();
        const double c0 = bench_support::ThreadCpuMs() / 1e3;
        const std::int64_t w0 = MonotonicNs();
        if (Get_Spy(seen.data(), 0) != 768) {
            state.SkipWithError("the hung-up line delivered bytes");
            break;
        }
        cpu += bench_support::ThreadCpuMs() / 1e3 - c0;
        wall += static_cast<double>(MonotonicNs() - w0) / 1e9;
        reads += test_support::ReadCalls() - r0 - 1;
    }
    CloseCom(0);
    state.counters["cpu_share_percent"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["cpu_ms_per_wait"] =
        benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["read_calls"] =
        benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SpyHungUpLine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// N created links on N pseudo-terminals against N slaves that answer after 20 ms, each link
/// on its own thread; all ask at once, then wait for each other. A round that takes the wall
/// time of one exchange shows that no link waits for another.
void BM_ManyLinks(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    constexpr int kFirstPort = 30;
    platform::SetDebugHandler([](std::string_view) {});
    std::vector<std::unique_ptr<MbusSlave>> slaves;
    std::vector<KolvexLink*> links;
    for (int i = 0; i < n; ++i) {
        MbusSlaveConfig cfg;
        cfg.address = 1;
        cfg.data.assign(16, static_cast<std::uint8_t>(i));
        cfg.replyDelayMs = 20;
        slaves.push_back(std::make_unique<MbusSlave>(cfg));
        setenv(("COM" + std::to_string(kFirstPort + i)).c_str(),
               slaves.back()->DevicePath().c_str(), 1);
        links.push_back(KolvexLink_Create());
        const ComPara p{kFirstPort + i, 9600, 8, 0, 0};
        if (KolvexLink_InitCom(links.back(), &p, nullptr) != 0) {
            state.SkipWithError("cannot open a slave's device");
            for (KolvexLink* l : links) KolvexLink_Destroy(l);
            return;
        }
    }
    const auto exchange = [](KolvexLink* link) {
        std::array<unsigned char, 601> reply{};
        uint32_t len = 0;
        return KolvexLink_TC176_Direkt(link, kRequest, sizeof kRequest, reply.data(), &len) == 0;
    };
    // One exchange alone, for comparison.
    double oneMs = 0;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t w0 = MonotonicNs();
        exchange(links[0]);
        oneMs += static_cast<double>(MonotonicNs() - w0) / 1e6 / 5;
    }

    std::barrier start(n + 1), done(n + 1);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<std::int64_t> cpuNs{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i) {
        workers.emplace_back([&, i] {
            for (;;) {
                start.arrive_and_wait();
                if (stop) return;
                const double c0 = bench_support::ThreadCpuMs();
                if (!exchange(links[static_cast<std::size_t>(i)])) ++failures;
                cpuNs += static_cast<std::int64_t>((bench_support::ThreadCpuMs() - c0) * 1e6);
                done.arrive_and_wait();
            }
        });
    }
    double wallMs = 0;
    long rounds = 0;
    for (auto _ : state) {
        const std::int64_t w0 = MonotonicNs();
        start.arrive_and_wait();
        done.arrive_and_wait();
        wallMs += static_cast<double>(MonotonicNs() - w0) / 1e6;
        ++rounds;
    }
    stop = true;
    start.arrive_and_wait();
    for (auto& w : workers) w.join();
    for (KolvexLink* l : links) KolvexLink_Destroy(l);
    for (int i = 0; i < n; ++i) unsetenv(("COM" + std::to_string(kFirstPort + i)).c_str());
    if (failures > 0) state.SkipWithError("an exchange failed");
    if (rounds == 0) return;
    state.counters["one_exchange_ms"] = oneMs;
    state.counters["round_ms"] = wallMs / static_cast<double>(rounds);
    state.counters["round_vs_one_exchange"] = wallMs / static_cast<double>(rounds) / oneMs;
    state.counters["cpu_us_per_exchange"] =
        static_cast<double>(cpuNs) / 1e3 / static_cast<double>(rounds * n);
}
BENCHMARK(BM_ManyLinks)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
