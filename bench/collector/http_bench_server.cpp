// The collector's HTTP server with many meters, for bench/collector/status_page_bench.py: fills
// a store with a day of readings of every meter (14 values each, every 15 minutes) and the
// metrics with each meter's last values, then serves until its standard input closes.
//   collector_http_bench_server STORE METERS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "http_api.hpp"
#include "value_key.hpp"

using namespace velmor::collector;

// Readings go into the store and each meter's last values into the metrics before the server
// starts, so requests meet a finished data set. A METERS text that is no number counts as 0 and
// leaves both empty.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: collector_http_bench_server STORE METERS\n";
        return 2;
    }
    const std::string path = argv[1];
    const int meters = std::atoi(argv[2]);
    const auto now = std::chrono::system_clock::now();
    const char* const quantities[] = {
        "energy", "volume", "flow temperature", "return temperature", "power", "volume flow"};
    const char* const units[] = {"Wh", "m³", "°C", "°C", "W", "m³/h"};
    Metrics metrics;
    {
        // This store lives only in the inner block, so it is destroyed before the same path is
        // opened read-only for serving.
        Store store(path, "bench", std::nullopt);
        std::vector<std::pair<std::string, std::string>> names;
        for (int m = 0; m < meters; ++m) {
            const std::string name = "m" + std::to_string(m);
            const std::string bus = "bus" + std::to_string(m / 100);
            names.emplace_back(bus, name);
            Reading last;
            for (int i = 0; i < 96; ++i) {
                Reading r;
                r.bus = bus;
                r.meter = name;
                r.kind = "mbus";
                // Oldest first: i = 0 lies 24 hours back, i = 95 lies 15 minutes back.
                r.time = now - std::chrono::minutes(15 * (96 - i));
                r.identification = std::to_string(10000000 + m) + " KAM v8 medium 04";
                for (int k = 0; k < 14; ++k) {
                    RecordRow row;
                    row.quantity = quantities[k % 6];
                    row.unit = units[k % 6];
                    // Six quantities fill 14 rows, so the storage number tells repeats apart: k =
                    // 1, 7 and 13 are all "volume", with storage 0, 1 and 2.
                    row.storage = static_cast<std::uint64_t>(k / 6);
                    row.value = 1000.0 * m + i * (k + 1) + 0.25 * k;
                    r.records.push_back(row);
                }
                store.AddReading(r);
                // Moved only after the store has taken it; when the loop ends, last holds the
                // newest reading, which feeds the metrics.
                last = std::move(r);
            }
            // The flag is false for one meter in fifty (0, 50, 100), so the metrics do not show
            // every meter alike.
            metrics.ExchangeDone(bus, name, m % 50 != 0, std::chrono::milliseconds(300), last.time);
            if (m % 100 == 0) metrics.MeterStale(bus, name, true);
            metrics.ReadingStored(bus, name, last.time, last.identification,
                                  MeterValues(last.records));
        }
        std::vector<std::string> buses;
        // Rounds up to match m / 100 above: 250 meters give bus0, bus1 and bus2.
        for (int b = 0; b * 100 < meters; ++b) buses.push_back("bus" + std::to_string(b));
        metrics.Retain(names, buses);
    }
    Store reader(path, "", std::nullopt, StoreAccess::readOnly);
    HttpApi api(metrics, &reader, "bench");
    MetricsServer server([&api](const HttpRequest& r) { return api.Handle(r); }, "127.0.0.1:0",
                         MetricsServer::Options{});
    // Port 0 was asked for, so the system picks a free one and the caller learns it from this
    // line. Without the flush it could stay in the buffer of a pipe while main blocks below.
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    char c;
    // Input bytes are ignored; end of input, or a read error, ends the loop and with it the
    // server.
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
