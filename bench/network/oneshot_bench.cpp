// A one-shot read through ser2net on 127.0.0.1 in front of a pseudo-terminal: open the port,
// set 2400,n,8,1, send a request, read the 16-byte reply the far side gives at once, close.
// Arg 0 names the port tcp:// (a raw stream), arg 1 rfc2217:// (the settings go to the
// server and are confirmed). wall_ms is one whole read; open_ms its open and settings.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../support/bench_timing.hpp"
#include "platform/serial_device.hpp"
#include "test_support/net_servers.hpp"
#include "test_support/pty_pair.hpp"

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;

constexpr int kPort = 71;
constexpr char kReply[] = "SR0000012345678\r";

void OneShot(benchmark::State& state) {
    const bool rfc2217 = state.range(0) != 0;
    test_support::PtyPair pty;
    test_support::Ser2net server(
        pty.SlavePath(),
        rfc2217 ? test_support::Ser2net::Mode::Rfc2217 : test_support::Ser2net::Mode::RawTcp,
        "2400n81", 0, false);
    if (!pty.Ok() || !server.Ok()) {
        state.SkipWithError(("no ser2net here: " + server.Why()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    ::setenv(("COM" + std::to_string(kPort)).c_str(), server.Url().c_str(), 1);
    // The far side: answers every request byte with the reply.
    std::atomic<bool> stop{false};
    std::thread meter([&] {
        while (!stop) {
            if (!pty.Receive(1, 50).empty()) pty.Send(kReply);
        }
    });
    double wall = 0, open = 0;
    platform::LineSettings settings;
    settings.baudRate = 2400;
    for (auto _ : state) {
        const auto t0 = SteadyClock::now();
        platform::DeviceError err;
        auto port = platform::SystemDevices().Open(platform::DevicePathForPort(kPort), err);
        if (!port || !port->Apply(settings, err)) {
            state.SkipWithError(err.message.c_str());
            break;
        }
        const auto t1 = SteadyClock::now();
        const std::uint8_t request = '?';
        std::string got;
        if (port->Write(&request, 1, 1000, false, err)) {
            std::uint8_t buf[64];
            while (got.size() < sizeof kReply - 1) {
                const std::size_t n = port->ReadSome(buf, sizeof buf, 1000);
                if (n == 0) break;
                got.append(reinterpret_cast<const char*>(buf), n);
            }
        }
        port.reset();
        wall += MsBetween(t0, SteadyClock::now());
        open += MsBetween(t0, t1);
        if (got != kReply) {
            state.SkipWithError(("no reply: " + err.message).c_str());
            break;
        }
    }
    stop = true;
    meter.join();
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wall / n;
    state.counters["open_ms"] = open / n;
}
BENCHMARK(OneShot)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
