// How the meter interface's waits spend their time over a real pseudo-terminal:
//  - WarteAufCR_TimeOut: CPU time of the calling thread during a 5000 ms time-out.
//  - WarteAufCR_Reaction: delay from a CR reaching the line to WarteAufCR returning.
//  - SendCmd_RoundTrip: one framed command against the simulated register.
// Each reports wall and thread CPU time per call and their ratio (cpu_pct).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/bench_timing.hpp"
#include "velmorif/Interface.hpp"
#ifdef VELMORIF_BENCH_HAVE_REGISTER
#include "meter_register/simulator.hpp"
#endif

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;
using bench_support::ThreadCpuMs;

/// A pseudo-terminal whose master side the benchmark holds; port n names its slave.
class Pty {
  public:
    explicit Pty(int port) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("posix_openpt failed");
        }
        ::setenv(("COM" + std::to_string(port)).c_str(), ::ptsname(master_), 1);
    }
    ~Pty() { ::close(master_); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    void Write(const std::string& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) < 0) std::perror("write");
    }
    /// Takes what the object wrote, so the line never fills.
    void Drain() const {
        char buf[256];
        const int flags = ::fcntl(master_, F_GETFL);
        ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        while (::read(master_, buf, sizeof buf) > 0) {
        }
        ::fcntl(master_, F_SETFL, flags);
    }

  private:
    int master_ = -1;
};

std::unique_ptr<velmorif::Interface> OpenPort(int port) {
    auto obj = std::make_unique<velmorif::Interface>();
    obj->CommPortNr(port);
    if (obj->PortInit() != 1) throw std::runtime_error("PortInit: " + obj->GetLastErrorDesc());
    return obj;
}

void Report(benchmark::State& state, double wallMs, double cpuMs) {
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wallMs / n;
    state.counters["cpu_ms"] = cpuMs / n;
    state.counters["cpu_pct"] = wallMs > 0 ? 100.0 * cpuMs / wallMs : 0.0;
}

void WarteAufCR_TimeOut(benchmark::State& state) {
    Pty pty(61);
    auto obj = OpenPort(61);
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj->WarteAufCR(5000);
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        if (result != 98) state.SkipWithError("expected a time-out");
    }
    Report(state, wall, cpu);
}
BENCHMARK(WarteAufCR_TimeOut)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void WarteAufCR_Reaction(benchmark::State& state) {
    Pty pty(62);
    auto obj = OpenPort(62);
    double wall = 0, cpu = 0, reactionSum = 0, reactionMax = 0;
    for (auto _ : state) {
        obj->SendeRaw("");  // empties the receive buffer
        std::atomic<SteadyClock::rep> sentAt{0};
        std::thread far([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sentAt = SteadyClock::now().time_since_epoch().count();
            pty.Write("V1\r");
        });
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj->WarteAufCR(5000);
        const auto t1 = SteadyClock::now();
        cpu += ThreadCpuMs() - c0;
        wall += MsBetween(t0, t1);
        far.join();
        const double reaction =
            MsBetween(SteadyClock::time_point(SteadyClock::duration(sentAt.load())), t1);
        reactionSum += reaction;
        reactionMax = std::max(reactionMax, reaction);
        if (result != 1) state.SkipWithError("no CR seen");
    }
    Report(state, wall, cpu);
    state.counters["reaction_ms_mean"] = reactionSum / static_cast<double>(state.iterations());
    state.counters["reaction_ms_max"] = reactionMax;
}
BENCHMARK(WarteAufCR_Reaction)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VELMORIF_BENCH_HAVE_REGISTER
void SendCmd_RoundTrip(benchmark::State& state) {
    meter_register::Simulator sim;
    ::setenv("COM63", sim.DevicePath().c_str(), 1);
    auto obj = OpenPort(63);
    double wall = 0, cpu = 0;
    std::string out;
    for (auto _ : state) {
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj->SendCmd(std::string(1, '\x03'), out);
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        if (result != 1) state.SkipWithError("command failed");
    }
    Report(state, wall, cpu);
}
BENCHMARK(SendCmd_RoundTrip)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    // Never find or write the machine's log file.
    ::setenv("VELMORIF_LOG", "/nonexistent/VelmorIF.log", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
