// Store and forward to a time-series database: how fast a backlog of readings in the store
// reaches VictoriaMetrics on 127.0.0.1 as line-protocol points (each stored as it was sent).
// Usage: collector_influx_drain_bench [COUNT [BATCH]]   (100000 readings, 500 a request)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "influx_forwarder.hpp"
#include "influx_line.hpp"
#include "store.hpp"
#include "test_support/time_series_db.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace vc = velmor::collector;

// Adds user and system time over all threads of the process, so work on a forwarder's own thread
// would count too; child processes do not. Callers take the difference of two calls.
double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// The run has two timed phases, filling the store and draining its queue, and then counts the
// samples in the database. It returns 0 only when that count is exactly three per reading, 2 for
// bad arguments and 1 when the set-up or the count fails.
int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int batch = argc > 2 ? std::atoi(argv[2]) : 500;
    // Text that is no number becomes 0 in atoi and is refused here as well.
    if (count <= 0 || batch <= 0) {
        std::fprintf(stderr, "usage: %s [COUNT [BATCH]]\n", argv[0]);
        return 2;
    }
    test_support::VictoriaMetrics db;
    if (!db.Ok()) {
        std::fprintf(stderr, "no database: %s\n", db.Why().c_str());
        return 1;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmor-influx-drain-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    int failed = 0;
    {
        vc::Store store(dir + "/readings.db", "c1", std::nullopt);
        // The queue belongs to the store and is held by reference, so the store must outlive the
        // forwarder; declaring the forwarder later in this block ensures that.
        vc::Outbox& queue =
            store.AttachSink("influx", [](const std::string&, const vc::Reading& r) {
                return vc::LinePoints("meter", "c1", r);
            });
        vc::Reading reading;
        reading.bus = "boiler-room";
        reading.kind = "mbus";
        reading.raw = std::string(2 * 60, 'A');
        reading.decodedJson = "{}";
        reading.identification = "12345678 KAM v1 medium 04";
        // Three records a reading are what every 3 * count below relies on; change both together.
        reading.records = {{"", "Energy", 123456.7, "", "kWh", 0, 0, 0, "instantaneous"},
                           {"", "Volume", 4321.09, "", "m^3", 0, 0, 0, "instantaneous"},
                           {"", "Flow temperature", 71.3, "", "°C", 0, 0, 0, "instantaneous"}};
        const auto base = std::chrono::system_clock::now() - std::chrono::hours(24);
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            reading.meter = "heat-" + std::to_string(i % 100);
            // One millisecond apart, so readings of the same meter (i = 5 and i = 105) differ by
            // 100 ms and no two share a meter and a time. Points with the same series and
            // timestamp could not be told apart in the final count.
            reading.time = base + std::chrono::milliseconds(i);
            store.AddReading(reading);
        }
        std::printf("store filled with %d readings (%d points) in %.2f s\n", count, 3 * count,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        vc::InfluxSettings settings;
        settings.url = "http://127.0.0.1:" + std::to_string(db.Port());
        settings.database = "velmor";
        vc::InfluxForwarder::Options options;
        options.batch = static_cast<std::size_t>(batch);
        options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        vc::InfluxForwarder forwarder(queue, settings, options);
        const double cpu0 = CpuSeconds();
        // Both clocks are read before Start, so the forwarder's start-up is part of the measured
        // drain.
        const auto t1 = Clock::now();
        forwarder.Start();
        while (queue.Size() > 0 && Clock::now() - t1 < 600s) std::this_thread::sleep_for(2ms);
        // Taken before Stop, so shutting down is not counted. The wait above polls every 2 ms,
        // which limits the precision, and gives up after 600 seconds even if readings are still
        // queued.
        const double s = std::chrono::duration<double>(Clock::now() - t1).count();
        const double cpu = CpuSeconds() - cpu0;
        forwarder.Stop();
        std::size_t stored = 0;
        // An empty queue does not mean the samples can be queried yet, so the export is repeated
        // up to 100 times with 100 ms between tries, about ten seconds plus the queries
        // themselves.
        for (int i = 0; i < 100 && stored < static_cast<std::size_t>(3 * count); ++i) {
            stored = test_support::SampleCount(db.Export("{__name__=~\"meter_.*\"}"));
            if (stored < static_cast<std::size_t>(3 * count)) std::this_thread::sleep_for(100ms);
        }
        std::printf(
            "outbox in the store: %d readings written in %.2f s (%.0f readings/s, %.0f points/s), "
            "%zu requests; %zu points in the database%s; this process's CPU %.2f s\n",
            count, s, count / s, 3 * count / s, static_cast<std::size_t>(forwarder.Requests()),
            stored, stored == static_cast<std::size_t>(3 * count) ? "" : " (NOT ALL ARRIVED)", cpu);
        // A drain that ran into the time limit also ends up here, as too few samples.
        failed = stored == static_cast<std::size_t>(3 * count) ? 0 : 1;
    }
    // The block above has closed the store by now, so its files are no longer in use when the
    // folder goes.
    std::filesystem::remove_all(dir);
    return failed;
}
