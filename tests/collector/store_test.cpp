// The store's outbox as the forwarder uses it, from several threads, and the texts the
// configuration and export take for times.
#include "store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "config.hpp"

namespace velmor::collector {
namespace {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmor-store-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static Reading Sample(const std::string& meter, int second) {
        Reading r;
        r.bus = "b";
        r.meter = meter;
        r.kind = "mbus";
        r.time = std::chrono::system_clock::from_time_t(1'800'000'000 + second);
        r.raw = "6803036808057216";
        r.decodedJson = "{\"kind\": \"mbus\", \"records\": []}";
        r.records.push_back({"", "energy", 1.5, "", "Wh", 0, 0, 0, "instantaneous"});
        return r;
    }

    std::string dir_;
};

TEST_F(StoreTest, OutboxDrainsInCommitOrderAndSurvivesReopening) {
    std::vector<std::string> ids;
    int added = 0;
    {
        Store store(dir_ + "/r.db", "c1", std::string("velmor/{collector}/{bus}/{meter}"));
        store.SetAddedCallback([&] { ++added; });
        for (int i = 0; i < 5; ++i)
            ids.push_back(store.AddReading(Sample("m" + std::to_string(i % 2), i)));
        EXPECT_EQ(added, 5);
        EXPECT_EQ(store.Size(), 5u);
        const auto first = store.Peek(2);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_LT(first[0].sequence, first[1].sequence);
        EXPECT_EQ(first[0].readingId, ids[0]);
        EXPECT_EQ(first[0].topic, "velmor/c1/b/m0");
        EXPECT_NE(first[0].payload.find("\"reading_id\": \"" + ids[0] + "\""), std::string::npos);
        EXPECT_NE(first[0].payload.find("\"reading\": {\"kind\": \"mbus\""), std::string::npos);
        store.Delivered(first[0].sequence);
        store.Delivered(first[0].sequence);  // a repeated acknowledgement changes nothing
        EXPECT_EQ(store.Size(), 4u);
    }
    // A restart resumes where the forwarder stopped.
    Store again(dir_ + "/r.db", "c1", std::string("t"));
    const auto rest = again.Peek(10);
    ASSERT_EQ(rest.size(), 4u);
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].readingId, ids[i + 1]);
}

TEST_F(StoreTest, WritersOnManyThreadsAndADrainingReaderLoseNothing) {
    Store store(dir_ + "/r.db", "c1", std::string("t"));
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread drain([&] {
        while (!done || store.Size() > 0) {
            for (const auto& m : store.Peek(16)) {
                store.Delivered(m.sequence);
                ++delivered;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) store.AddReading(Sample("m" + std::to_string(t), i));
        });
    for (auto& w : writers) w.join();
    done = true;
    drain.join();
    EXPECT_EQ(delivered, kThreads * kEach);
}

TEST_F(StoreTest, NoOutboxRowsWithoutABroker) {
    Store store(dir_ + "/r.db", "c1", std::nullopt);
    store.AddReading(Sample("m", 0));
    EXPECT_EQ(store.Size(), 0u);
}

TEST_F(StoreTest, ANewerSchemaIsRefused) {
    { Store store(dir_ + "/r.db", "c1", std::nullopt); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/r.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_THROW(Store(dir_ + "/r.db", "c1", std::nullopt), StoreError);
}

TEST_F(StoreTest, AStoreThatCannotOpenClosesWhatItOpened) {
    // Not a database: the connection's first statement fails after SQLite has opened the file.
    const std::string path = dir_ + "/not-a-store.db";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 64; ++i) std::fputs("this is no SQLite database at all, ", f);
        std::fclose(f);
    }
    const auto failedOpen = [&] {
        try {
            Store store(path, "c1", std::nullopt);
            ADD_FAILURE() << "a file that is no database was opened";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    };
    failedOpen();  // SQLite's own one-time set-up
    const sqlite3_int64 before = sqlite3_memory_used();
    for (int i = 0; i < 20; ++i) failedOpen();
    EXPECT_EQ(sqlite3_memory_used(), before) << "each failed open leaves memory behind";
}

TEST_F(StoreTest, ReadOnlyNeitherCreatesNorMigratesNorWrites) {
    const std::string missing = dir_ + "/mistyped.db";
    EXPECT_THROW(Store(missing, "", std::nullopt, StoreAccess::readOnly), StoreError);
    EXPECT_FALSE(std::filesystem::exists(missing));
    const std::string other = dir_ + "/other.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    try {
        Store store(other, "", std::nullopt, StoreAccess::readOnly);
        ADD_FAILURE() << "another program's database was taken for a store";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("not a store of readings"), std::string::npos)
            << e.what();
    }
    { Store(dir_ + "/r.db", "c1", std::string("t")).AddReading(Sample("m", 0)); }
    Store reader(dir_ + "/r.db", "", std::nullopt, StoreAccess::readOnly);
    EXPECT_EQ(reader.Size(), 1u);
    EXPECT_THROW(reader.AddReading(Sample("m", 1)), StoreError);
    EXPECT_EQ(reader.Size(), 1u);
}

TEST(DurationText, ParsesUnitsAndRefusesTheRest) {
    using std::chrono::milliseconds;
    const std::pair<const char*, long long> good[] = {
        {"500ms", 500},    {"30s", 30'000},    {"15m", 900'000},
        {"2h", 7'200'000}, {"1d", 86'400'000}, {"36500d", 3'153'600'000'000}};
    for (auto [text, ms] : good) EXPECT_EQ(ParseDuration(text), milliseconds(ms)) << text;
    // Past what a due time on the steady clock may hold.
    for (const char* bad : {"", "15", "m", "0s", "-5s", "1.5h", "15 m", "15M", "9999999999s",
                            "36501d", "200000d", "999999999d"})
        EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(SinceText, DatesAndDateTimesAreUtc) {
    EXPECT_EQ(ParseSince("2026-12-17"), std::chrono::system_clock::from_time_t(1797465600));
    EXPECT_EQ(ParseSince("2026-12-17T05:20:00Z"),
              std::chrono::system_clock::from_time_t(1797465600 + 5 * 3600 + 20 * 60));
    for (const char* bad : {"2026-12-17T05:20", "2026-02-30x", "17.12.2026", "3000-01-01"})
        EXPECT_FALSE(ParseSince(bad)) << bad;
    EXPECT_EQ(
        IsoTime(std::chrono::system_clock::from_time_t(1797465600) + std::chrono::milliseconds(7)),
        "2026-12-17T00:00:00.007Z");
}

}  // namespace
}  // namespace velmor::collector
