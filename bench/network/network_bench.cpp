// The price of a network port: the same exchanges over a pseudo-terminal (arg 0) and over
// RFC 2217 through ser2net on 127.0.0.1 in front of that pseudo-terminal (arg 1). ser2net
// gathers what the device gives for about two character times (at least 1 ms) before it
// forwards it; arg 2 turns that off, so what remains is what the client side adds.
//  - Tc176: TC176_Direkt against the simulated M-Bus slave; after_last_byte is the time from
//    the slave handing the reply's last byte to its line until the call returns.
//  - Tc176Silent: CPU share of a read that times out (1100 ms) on a silent line.
//  - SendCmd: one framed command against the simulated register. Its wait looks at the
//    receive buffer at fixed times (400 ms, then every 100 ms), so after_last_byte is mostly
//    that grid; wall_ms against arg 0 shows what the network adds.
//  - LegacySendCmd: the legacy edition's SendCmd, whose wait has no pauses, against a reply the
//    benchmark writes on the pseudo-terminal's far side: after_last_byte is its whole reaction.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_timing.hpp"
#include "Kolvex.h"
#include "kolvex_peers/mbus_slave.hpp"
#include "meter_register/simulator.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/net_servers.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/legacy/Interface.hpp"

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

/// Median, max and CPU share of a run, as counters.
void Report(benchmark::State& state, std::vector<double> afterUs, double wallMs, double cpuMs) {
    state.counters["cpu_pct"] = wallMs > 0 ? 100.0 * cpuMs / wallMs : 0.0;
    state.counters["wall_ms"] = wallMs / static_cast<double>(state.iterations());
    if (afterUs.empty()) return;
    std::sort(afterUs.begin(), afterUs.end());
    state.counters["after_last_byte_median_us"] = afterUs[afterUs.size() / 2];
    state.counters["after_last_byte_max_us"] = afterUs.back();
}

/// Names port n for the device, directly (arg 0) or through ser2net (arg 1; arg 2 without its
/// gathering delay); false with the reason set on the state when that cannot be.
bool PointPort(benchmark::State& state, int port, const std::string& device,
               std::unique_ptr<Ser2net>& server, const std::string& settings = "9600n81") {
    std::string name = device;
    if (state.range(0) != 0) {
        server = std::make_unique<Ser2net>(device, Ser2net::Mode::Rfc2217, settings, 0,
                                           state.range(0) == 1);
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
    Report(state, std::move(afterUs), wall, cpu);
}
BENCHMARK(Tc176)->Arg(0)->Arg(1)->Arg(2)->Iterations(300)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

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
    // When the simulator handed the last piece of a reply to its line.
    std::atomic<std::int64_t> replyDoneNs{0};
    meter_register::SimulatorOptions options;
    options.trace = [&](meter_register::Direction d, std::string_view) {
        if (d == meter_register::Direction::ToClient) replyDoneNs = MonotonicNs();
    };
    meter_register::Simulator sim(options);
    std::unique_ptr<Ser2net> server;
    if (!PointPort(state, 63, sim.DevicePath(), server, "2400n81")) return;
    velmorif::Interface obj;
    obj.CommPortNr(63);
    if (obj.PortInit() != 1) {
        state.SkipWithError(obj.GetLastErrorDesc().c_str());
        return;
    }
    double wall = 0, cpu = 0;
    std::vector<double> afterUs;
    std::string out;
    for (auto _ : state) {
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        if (obj.SendCmd(std::string(1, '\x03'), out) != 1) {
            state.SkipWithError("command failed");
            break;
        }
        const std::int64_t returned = MonotonicNs();
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        afterUs.push_back(static_cast<double>(returned - replyDoneNs.load()) / 1e3);
    }
    Report(state, std::move(afterUs), wall, cpu);
}
BENCHMARK(SendCmd)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->UseRealTime()->Unit(
    benchmark::kMillisecond);

/// A pseudo-terminal whose master side plays the meter.
class FarEnd {
  public:
    FarEnd() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("posix_openpt failed");
        }
    }
    ~FarEnd() { ::close(master_); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    std::string DevicePath() const { return ::ptsname(master_); }
    /// Waits (at most 3 s) for a whole request frame, which ends in CR.
    bool AwaitRequest() const {
        char c = 0;
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 3000) > 0 && ::read(master_, &c, 1) == 1) {
            if (c == '\r') return true;
        }
        return false;
    }
    void Write(const std::string& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) < 0) std::perror("write");
    }

  private:
    int master_ = -1;
};

void LegacySendCmd(benchmark::State& state) {
    FarEnd far;
    std::unique_ptr<Ser2net> server;
    if (!PointPort(state, 64, far.DevicePath(), server, "2400n81")) return;
    velmorif::legacy::Interface obj;
    obj.CommPortNr(64);
    if (obj.PortInit() != 1) {
        state.SkipWithError("PortInit failed");
        return;
    }
    double wall = 0, cpu = 0;
    std::vector<double> afterUs;
    std::string out;
    for (auto _ : state) {
        std::atomic<std::int64_t> replyDoneNs{0};
        std::thread meter([&] {
            if (!far.AwaitRequest()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            far.Write("SR\x06\x01\x2A\r");
            replyDoneNs = MonotonicNs();
        });
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj.SendCmd("\x42", out);
        const std::int64_t returned = MonotonicNs();
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        meter.join();
        if (result != 1) {
            state.SkipWithError("command failed");
            break;
        }
        afterUs.push_back(static_cast<double>(returned - replyDoneNs.load()) / 1e3);
    }
    Report(state, std::move(afterUs), wall, cpu);
}
BENCHMARK(LegacySendCmd)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Never find or write the machine's log file.
    ::setenv("VELMORIF_LOG", "/nonexistent/VelmorIF.log", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
