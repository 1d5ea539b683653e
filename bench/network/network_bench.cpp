// The price of a network port: the same exchanges over a pseudo-terminal (arg 0) and over
// RFC 2217 through ser2net on 127.0.0.1 in front of that pseudo-terminal (arg 1).
//  - Tc176: TC176_Direkt against the simulated M-Bus slave; after_last_byte is the time from
//    the slave handing the reply's last byte to its line until the call returns.
//  - Tc176Silent: CPU share of a read that times out (1100 ms) on a silent line.
//  - SendCmd: one framed command against the simulated register (its waits look at fixed
//    times, so the wall time per call shows what the network adds).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../support/bench_timing.hpp"
#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "meter_register/simulator.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/net_servers.hpp"
#include "velmorif/Interface.hpp"

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;
using bench_support::ThreadCpuMs;
using kolvex_peers::MbusSlave;
using kolvex_peers::MbusSlaveConfig;
using test_support::Ser2net;

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

/// Names port n for the device, directly (arg 0) or through ser2net (arg 1); false with the
/// reason set on the state when that cannot be.
bool PointPort(benchmark::State& state, int port, const std::string& device,
               std::unique_ptr<Ser2net>& server) {
    std::string name = device;
    if (state.range(0) == 1) {
        server = std::make_unique<Ser2net>(device, Ser2net::Mode::Rfc2217, "9600n81");
        if (!server->Ok()) {
            state.SkipWithError(server->Why().c_str());
            return false;
        }
        name = server->Url();
    }
    ::setenv(("COM" + std::to_string(port)).c_str(), name.c_str(), 1);
    return true;
}

bool OpenKolvex(benchmark::State& state, const MbusSlave& slave, std::unique_ptr<Ser2net>& server) {
    kolvex::testing::ResetState();
    platform::SetDebugHandler([](std::string_view) {});
    if (!PointPort(state, 9, slave.DevicePath(), server)) return false;
    const ComPara p{9, 9600, 8, 0, 0};
    if (InitCom(&p, nullptr) != 0) {
        state.SkipWithError("InitCom failed");
        return false;
    }
    return true;
}

const unsigned char kRequest[] = {0x10, 0x5B, 0x01, 0x5C, 0x16};

void Tc176(benchmark::State& state) {
    MbusSlaveConfig cfg;
    cfg.address = 1;
    cfg.data.assign(64, 0x5A);
    MbusSlave slave(cfg);
    std::unique_ptr<Ser2net> server;
    if (!OpenKolvex(state, slave, server)) return;
    std::array<unsigned char, 601> reply{};
    std::vector<double> afterUs;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        uint32_t len = 0;
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        const std::int64_t returned = MonotonicNs();
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        afterUs.push_back(static_cast<double>(returned - slave.LastReplyDoneNs()) / 1e3);
    }
    CloseCom(0);
    if (afterUs.empty()) return;
    std::sort(afterUs.begin(), afterUs.end());
    state.counters["after_last_byte_median_us"] = afterUs[afterUs.size() / 2];
    state.counters["after_last_byte_p99_us"] = afterUs[afterUs.size() * 99 / 100];
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}
BENCHMARK(Tc176)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Tc176Silent(benchmark::State& state) {
    MbusSlaveConfig cfg;
    cfg.address = 1;
    cfg.silent = true;
    MbusSlave slave(cfg);
    std::unique_ptr<Ser2net> server;
    if (!OpenKolvex(state, slave, server)) return;
    std::array<unsigned char, 601> reply{};
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        uint32_t len = 0;
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        if (TC176_Direkt(kRequest, sizeof kRequest, reply.data(), &len) != 3) {
            state.SkipWithError("the silent line answered");
            break;
        }
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
    }
    CloseCom(0);
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}
BENCHMARK(Tc176Silent)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void SendCmd(benchmark::State& state) {
    meter_register::Simulator sim;
    std::unique_ptr<Ser2net> server;
    if (!PointPort(state, 63, sim.DevicePath(), server)) return;
    velmorif::Interface obj;
    obj.CommPortNr(63);
    if (obj.PortInit() != 1) {
        state.SkipWithError(obj.GetLastErrorDesc().c_str());
        return;
    }
    double wall = 0, cpu = 0;
    std::string out;
    for (auto _ : state) {
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        if (obj.SendCmd(std::string(1, '\x03'), out) != 1) state.SkipWithError("command failed");
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
    }
    state.counters["wall_ms"] = wall / static_cast<double>(state.iterations());
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}
BENCHMARK(SendCmd)->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Never find or write the machine's log file.
    ::setenv("VELMORIF_LOG", "/nonexistent/VelmorIF.log", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
