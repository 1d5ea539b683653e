// The collector's store: bytes a reading takes on disk, and pruning a long history while a bus
// keeps writing.
//
//   store_bench bytes [--frame F.hex] [--readings 2000]
//     Readings of one telegram (default: a heat meter of 14 records), the outbox delivered and the
//     log checkpointed; prints bytes per reading and where they go (SQLite's dbstat table).
//   store_bench prune [--meters 1000] [--days 365] [--every-min 15] [--records 14]
//     Writes the history straight into the tables (as the store's own statements would), then
//     prunes all of it as the collector's pruner does while a bus thread adds a reading every
//     10 ms; prints the pruning time and the longest wait of a bus write.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meter_link.hpp"
#include "pruner.hpp"
#include "store.hpp"
#include "tool_text/text.hpp"

using namespace velmor::collector;
using Clock = std::chrono::steady_clock;

namespace {

std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == name) return argv[i + 1];
    return fallback;
}

void Exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg ? msg : "?");
        std::exit(1);
    }
}

std::string TempDir() {
    char tmpl[] = "/tmp/velmor-store-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::exit(1);
    return tmpl;
}

Reading FromFrame(const std::string& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bytes = tool_text::HexDump(text);
    if (!bytes) {
        std::fprintf(stderr, "%s: not a hex frame\n", file.c_str());
        std::exit(1);
    }
    Reading r;
    DecodeMbus({std::vector<std::uint8_t>(bytes->begin(), bytes->end())}, r);
    r.bus = "bus-01";
    return r;
}

int Bytes(int argc, char** argv) {
    const std::string frame =
        Arg(argc, argv, "--frame",
            VELMOR_SOURCE_DIR "/tests/data/mbus/frames/itron_integral_mk_maxx.hex");
    const int n = std::atoi(Arg(argc, argv, "--readings", "2000").c_str());
    Reading r = FromFrame(frame);
    const std::string dir = TempDir();
    const std::string path = dir + "/r.db";
    {
        Store store(path, "collector-1", std::string("velmor/{bus}/{meter}"));
        const auto t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
        for (int i = 0; i < n; ++i) {
            r.meter = "meter-" + std::to_string(i % 100);
            r.time = t0 + std::chrono::minutes(15) * (i / 100);
            store.AddReading(r);
            // Delivered as they come, as with a broker that is up.
            std::vector<std::int64_t> seq;
            for (const auto& m : store.Peek(16)) seq.push_back(m.sequence);
            store.DeliveredAll(seq);
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    const auto size = std::filesystem::file_size(path);
    std::printf(
        "{\"records\": %zu, \"raw_bytes\": %zu, \"document_bytes\": %zu, \"readings\": %d,"
        " \"file_bytes\": %ju, \"bytes_per_reading\": %.0f, \"by_table\": {",
        r.records.size(), r.raw.size(), r.decodedJson.size(), n, static_cast<std::uintmax_t>(size),
        static_cast<double>(size) / n);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name, sum(pgsize), sum(payload) FROM dbstat GROUP BY name"
                       " ORDER BY sum(pgsize) DESC",
                       -1, &s, nullptr);
    int k = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
        std::printf("%s\"%s\": {\"per_reading\": %.0f, \"payload_per_reading\": %.0f}",
                    k++ ? ", " : "", sqlite3_column_text(s, 0), sqlite3_column_double(s, 1) / n,
                    sqlite3_column_double(s, 2) / n);
    sqlite3_finalize(s);
    std::printf("}, \"free_pages\": %lld}\n", [&] {
        sqlite3_stmt* f = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA freelist_count", -1, &f, nullptr);
        sqlite3_step(f);
        const long long v = sqlite3_column_int64(f, 0);
        sqlite3_finalize(f);
        return v;
    }());
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    return 0;
}

int Prune(int argc, char** argv) {
    const int meters = std::atoi(Arg(argc, argv, "--meters", "1000").c_str());
    const int days = std::atoi(Arg(argc, argv, "--days", "365").c_str());
    const int every = std::atoi(Arg(argc, argv, "--every-min", "15").c_str());
    const int records = std::atoi(Arg(argc, argv, "--records", "14").c_str());
    const std::string dir = TempDir();
    const std::string path = dir + "/r.db";
    const auto t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
    long long readings = 0;
    {
        Store made(path, "collector-1", std::nullopt);  // the schema
    }
    const auto fillStart = Clock::now();
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        Exec(db, "PRAGMA synchronous = OFF");
        Exec(db, "BEGIN");
        sqlite3_stmt* rs = nullptr;
        sqlite3_stmt* ds = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO readings (reading_id, bus, meter, kind, time, time_ns, raw,"
                           " decoded, decode_errors) VALUES (?, 'bus-01', ?, 'mbus', '', ?,"
                           " '68F7F76808117217588506', '', 0)",
                           -1, &rs, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO records VALUES (?, ?, '', 'energy', 1.0, '', 'Wh', 0, 0, 0,"
                           " 'instantaneous')",
                           -1, &ds, nullptr);
        const long long steps = static_cast<long long>(days) * 24 * 60 / every;
        for (long long step = 0; step < steps; ++step) {
            const auto t = t0 + std::chrono::minutes(every) * step;
            const long long ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
            for (int m = 0; m < meters; ++m) {
                const std::string meter = "meter-" + std::to_string(m);
                const std::string id = "collector-1/bus-01/" + meter + "/" + std::to_string(ns);
                sqlite3_bind_text(rs, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(rs, 2, meter.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(rs, 3, ns);
                sqlite3_step(rs);
                sqlite3_reset(rs);
                const auto row = sqlite3_last_insert_rowid(db);
                for (int p = 0; p < records; ++p) {
                    sqlite3_bind_int64(ds, 1, row);
                    sqlite3_bind_int(ds, 2, p);
                    sqlite3_step(ds);
                    sqlite3_reset(ds);
                }
                ++readings;
            }
        }
        sqlite3_finalize(rs);
        sqlite3_finalize(ds);
        Exec(db, "COMMIT");
        Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
    }
    const double fillS = std::chrono::duration<double>(Clock::now() - fillStart).count();

    Store store(path, "collector-1", std::nullopt);
    std::atomic<bool> done{false};
    std::atomic<long long> longestUs{0}, writes{0};
    Reading bus;
    bus.bus = "bus-02";
    bus.meter = "live";
    bus.kind = "mbus";
    bus.raw = "68";
    bus.decodedJson = "{}";
    for (int p = 0; p < records; ++p)
        bus.records.push_back({"", "energy", 1.0, "", "Wh", 0, 0, 0, "instantaneous"});
    std::vector<long long> waits;  // each write's time in µs, the writer's alone
    auto t = t0 + std::chrono::hours(24 * 3650);
    const auto write = [&]() -> long long {
        bus.time = (t += std::chrono::seconds(1));
        const auto a = Clock::now();
        store.AddReading(bus);
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a).count();
    };
    // The same writes without pruning first: what a write takes on this machine anyway.
    long long aloneUs = 0;
    for (int i = 0; i < 300; ++i) {
        aloneUs = std::max(aloneUs, write());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread writer([&] {
        while (!done) {
            const long long us = write();
            waits.push_back(us);
            longestUs = std::max(longestUs.load(), us);
            ++writes;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Pruner::Options o;
    o.keep = std::chrono::hours(24);
    o.now = [&] { return t0 + std::chrono::hours(24) * (days + 1); };
    Pruner pruner(store, o);
    const auto start = Clock::now();
    const std::size_t gone = pruner.RunPass();
    const double pruneS = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    writer.join();
    std::sort(waits.begin(), waits.end());
    const double p99 = waits.empty() ? 0.0 : waits[waits.size() * 99 / 100] / 1000.0;
    const double scale = 35'040'000.0 / static_cast<double>(readings);
    std::printf(
        "{\"readings\": %lld, \"records_each\": %d, \"fill_s\": %.1f, \"pruned_rows\": %zu,"
        " \"prune_s\": %.1f, \"prune_s_for_35M_extrapolated\": %.0f,"
        " \"batch\": %zu, \"pause_ms\": %lld, \"bus_writes\": %lld,"
        " \"longest_bus_write_ms\": %.1f, \"p99_bus_write_ms\": %.1f,"
        " \"longest_bus_write_without_pruning_ms\": %.1f}\n",
        readings, records, fillS, gone, pruneS, pruneS * scale, o.batch,
        static_cast<long long>(o.pause.count()), writes.load(), longestUs / 1000.0, p99,
        aloneUs / 1000.0);
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "bytes") return Bytes(argc, argv);
    if (what == "prune") return Prune(argc, argv);
    std::fprintf(stderr, "usage: store_bench bytes|prune [options] (see the file's head)\n");
    return 2;
}
