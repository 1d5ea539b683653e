// How the legacy edition's SendCmd spends its time over a real pseudo-terminal:
//  - Legacy_SendCmd_Reaction: delay from the reply's last byte reaching the line to SendCmd
//    returning (the legacy wait has no pauses, so this is its whole reaction).
//  - Legacy_SendCmd_TimeOut: thread CPU time during the 2000 ms answer time-out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_timing.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;
using bench_support::ThreadCpuMs;

// The meter's side of a pseudo-terminal whose slave is port n.
class FarEnd {
  public:
    explicit FarEnd(int port) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("posix_openpt failed");
        }
        ::setenv(("COM" + std::to_string(port)).c_str(), ::ptsname(master_), 1);
    }
    ~FarEnd() { ::close(master_); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // Waits for a whole request frame (ends in CR) from the object.
    void AwaitRequest() const {
        char c = 0;
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 3000) > 0 && ::read(master_, &c, 1) == 1) {
            if (c == '\r') return;
        }
    }
    void Write(const std::string& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) < 0) std::perror("write");
    }

  private:
    int master_ = -1;
};

std::unique_ptr<velmorif::legacy::Interface> OpenPort(int port) {
    auto obj = std::make_unique<velmorif::legacy::Interface>();
    obj->CommPortNr(port);
    if (obj->PortInit() != 1) throw std::runtime_error("PortInit failed");
    return obj;
}

void Legacy_SendCmd_Reaction(benchmark::State& state) {
    FarEnd far(71);
    auto obj = OpenPort(71);
    std::vector<double> reactions;
    double wall = 0, cpu = 0;
    std::string out;
    for (auto _ : state) {
        std::atomic<SteadyClock::rep> lastByteAt{0};
        std::thread meter([&] {
            far.AwaitRequest();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            far.Write("SR\x06\x01\x2A\r");
            lastByteAt = SteadyClock::now().time_since_epoch().count();
        });
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj->SendCmd("\x42", out);
        const auto t1 = SteadyClock::now();
        cpu += ThreadCpuMs() - c0;
        wall += MsBetween(t0, t1);
        meter.join();
        reactions.push_back(
            MsBetween(SteadyClock::time_point(SteadyClock::duration(lastByteAt.load())), t1));
        if (result != 1) state.SkipWithError("command failed");
    }
    std::sort(reactions.begin(), reactions.end());
    const double n = static_cast<double>(state.iterations());
    state.counters["reaction_ms_median"] = reactions[reactions.size() / 2];
    state.counters["reaction_ms_max"] = reactions.back();
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["wall_ms"] = wall / n;
}
BENCHMARK(Legacy_SendCmd_Reaction)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void Legacy_SendCmd_TimeOut(benchmark::State& state) {
    FarEnd far(72);
    auto obj = OpenPort(72);
    double wall = 0, cpu = 0;
    std::string out;
    for (auto _ : state) {
        const double c0 = ThreadCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj->SendCmd("\x42", out);
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        if (result != 98) state.SkipWithError("expected a time-out");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wall / n;
    state.counters["cpu_ms"] = cpu / n;
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}
BENCHMARK(Legacy_SendCmd_TimeOut)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
