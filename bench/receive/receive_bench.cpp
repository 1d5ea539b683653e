// What receiving costs: N meter interface objects on one thread, each on its own
// pseudo-terminal, while a feeder thread plays replies onto every line at 2400 Bd (one byte
// every 11 bit times), either byte by byte or each 16-byte reply in one piece. A further object
// on a silent line waits (WarteAufCR), so the thread runs every other object's events meanwhile.
// Reports the waiting thread's CPU time as a share of the wall time (cpu_pct, of one core), the
// bytes the objects were offered per second, and the CPU time per byte split into the
// program's own (user) and the kernel's (system: the reads, the waits, the terminal layer).
//
//   receive_bench --benchmark_filter='Receive/1024/0'     # 1,024 objects, byte by byte
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/bench_timing.hpp"
#include "velmorif/Interface.hpp"

namespace {

using bench_support::MsBetween;
using bench_support::SteadyClock;
using bench_support::ThreadCpuMs;

constexpr int kFirstPort = 1000;
constexpr int kBaud = 2400;
constexpr long kByteNs = 11L * 1000000000L / kBaud;  // start, 8 data, parity slot, stop
constexpr char kReply[] = "SR0000012345678\r";
constexpr std::size_t kReplyBytes = sizeof kReply - 1;
constexpr std::uint32_t kRunMs = 3000;

/// A pseudo-terminal whose master side the benchmark holds; port n names its slave.
struct Pty {
    explicit Pty(int port) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
        }
        ::setenv(("COM" + std::to_string(port)).c_str(), ::ptsname(master), 1);
    }
    ~Pty() { ::close(master); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master = -1;
};

std::unique_ptr<velmorif::Interface> OpenPort(int port) {
    auto obj = std::make_unique<velmorif::Interface>();
    obj->CommPortNr(port);
    if (obj->PortInit() != 1) throw std::runtime_error("PortInit: " + obj->GetLastErrorDesc());
    return obj;
}

/// The calling thread's user and system CPU time in milliseconds.
std::pair<double, double> ThreadUserSystemMs() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(u.ru_utime), ms(u.ru_stime)};
}

/// Each pseudo-terminal needs two descriptors here (master and the object's slave).
void RaiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

/// Plays the reply onto every line until stop: at each byte time one byte per line (chunk 1),
/// or the whole reply every reply time (chunk = reply length). Returns the bytes written.
std::uint64_t Feed(const std::vector<std::unique_ptr<Pty>>& lines, std::size_t chunk,
                   const std::atomic<bool>& stop) {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    std::uint64_t written = 0;
    for (std::size_t pos = 0; !stop.load(std::memory_order_relaxed);
         pos = (pos + chunk) % kReplyBytes) {
        for (const auto& pty : lines) {
            const ssize_t n = ::write(pty->master, kReply + pos, chunk);
            if (n > 0) written += static_cast<std::uint64_t>(n);
        }
        next.tv_nsec += kByteNs * static_cast<long>(chunk);
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return written;
}

void Receive(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::size_t chunk = state.range(1) != 0 ? kReplyBytes : 1;
    RaiseDescriptorLimit();
    std::vector<std::unique_ptr<Pty>> lines;
    std::vector<std::unique_ptr<velmorif::Interface>> objects;
    Pty silent(kFirstPort - 1);
    std::unique_ptr<velmorif::Interface> waiter;
    try {
        waiter = OpenPort(kFirstPort - 1);
        for (int i = 0; i < count; ++i) {
            lines.push_back(std::make_unique<Pty>(kFirstPort + i));
            objects.push_back(OpenPort(kFirstPort + i));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        return;
    }
    double wall = 0, cpu = 0, user = 0, system = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::uint64_t written = 0;
        std::thread feeder([&] {
            ::pthread_setname_np(::pthread_self(), "feeder");  // tells profiles apart
            written = Feed(lines, chunk, stop);
        });
        const double c0 = ThreadCpuMs();
        const auto [u0, s0] = ThreadUserSystemMs();
        const auto t0 = SteadyClock::now();
        const velmorif::Long result = waiter->WarteAufCR(kRunMs);
        wall += MsBetween(t0, SteadyClock::now());
        cpu += ThreadCpuMs() - c0;
        const auto [u1, s1] = ThreadUserSystemMs();
        user += u1 - u0;
        system += s1 - s0;
        stop = true;
        feeder.join();
        bytes += written;
        if (result != 98) state.SkipWithError("the silent line answered");
    }
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["bytes_per_s"] = wall > 0 ? 1000.0 * static_cast<double>(bytes) / wall : 0.0;
    const double usPerByte = bytes > 0 ? 1000.0 * cpu / static_cast<double>(bytes) : 0.0;
    state.counters["cpu_us_per_byte"] = usPerByte;
    const double perByte = bytes > 0 ? 1000.0 / static_cast<double>(bytes) : 0.0;
    state.counters["user_us_per_byte"] = user * perByte;
    state.counters["system_us_per_byte"] = system * perByte;
    // A loaded machine's feeder may fall behind the line rate at many lines: the share the
    // measured cost per byte gives at the full rate of every line.
    const double lineBytesPerS = static_cast<double>(count) * 1e9 / static_cast<double>(kByteNs);
    state.counters["cpu_pct_at_line_rate"] = usPerByte * lineBytesPerS / 1e4;
}
// Arguments: objects, and 0 for byte by byte or 1 for replies in one piece.
BENCHMARK(Receive)
    ->ArgsProduct({{1, 64, 256, 1024}, {0, 1}})
    ->Iterations(1)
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
