// The CPU a reply wait costs while the debug window is open on a display: WarteAufCR running
// into its 5000 ms time-out, with the window shown and holding the traffic of one command, on a
// virtual X server (Xvfb). Reports wall and CPU time per wait for the calling thread and for the
// whole process (the toolkit's helper threads included), and their ratios to the wall time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/bench_timing.hpp"
#include "form_access.hpp"
#include "meter_register/simulator.hpp"
#include "platform/event_pump.hpp"
#include "test_support/xvfb.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;
using bench_support::ThreadCpuMs;

double ProcessCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One virtual X server for the whole run: the toolkit keeps its first display for the life of
// the process, so a server per repetition would leave it talking to a stopped one. As a static
// it is also stopped when the toolkit ends the process through exit().
test_support::Xvfb& SharedXvfb() {
    static test_support::Xvfb xvfb;
    return xvfb;
}

void WarteAufCR_TimeOut_WindowOpen(benchmark::State& state) {
    const test_support::Xvfb& xvfb = SharedXvfb();
    if (xvfb.Display().empty()) {
        state.SkipWithError(xvfb.Why().c_str());
        return;
    }
    ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    meter_register::Simulator sim;
    ::setenv("COM64", sim.DevicePath().c_str(), 1);
    auto obj = std::make_unique<velmorif::Interface>();
    obj->CommPortNr(64);
    if (obj->PortInit() != 1) throw std::runtime_error("PortInit: " + obj->GetLastErrorDesc());
    obj->DebugWindowsIsVisible(velmorif::VARIANT_TRUE);
    if (velmorif::FormAccess::DesktopWindow(obj->DebugWindow()) == nullptr) {
        state.SkipWithError("no desktop window (window module missing?)");
        return;
    }
    std::string version;
    if (obj->GetVersion(version) != 1) state.SkipWithError("GetVersion failed");
    // Let the window appear and draw before measuring.
    for (int i = 0; i < 20; ++i) platform::ThreadPump().WaitEvents(25);

    double wall = 0, cpu = 0, processCpu = 0;
    for (auto _ : state) {
        obj->SendeRaw("");  // empties the receive buffer, which holds the version reply's CR
        const double c0 = ThreadCpuMs();
        const double p0 = ProcessCpuMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = obj->WarteAufCR(5000);
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        processCpu += ProcessCpuMs() - p0;
        if (result != 98) state.SkipWithError("expected a time-out");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wall / n;
    state.counters["cpu_ms"] = cpu / n;
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["process_cpu_pct"] = wall > 0 ? 100.0 * processCpu / wall : 0.0;
    obj.reset();
}
BENCHMARK(WarteAufCR_TimeOut_WindowOpen)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Never find or write the machine's log file.
    ::setenv("VELMORIF_LOG", "/nonexistent/VelmorIF.log", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
