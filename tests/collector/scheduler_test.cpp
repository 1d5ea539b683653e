// The schedule on a virtual clock and fake meters: due times that keep their cadence, back-off
// and staleness, ports that do not open, what a reload keeps.
#include "scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "meter_link.hpp"
#include "virtual_clock.hpp"

namespace velmor::collector {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(DueAfter, AddsOrStopsAtTheClocksEnd) {
    const Clock::time_point now = Steady::now();
    EXPECT_EQ(DueAfter(now, 15min), now + 15min);
    EXPECT_EQ(DueAfter(now, std::chrono::seconds(0)), now);
    const auto end = Clock::time_point::max();
    // 200000 days do not fit the clock's nanoseconds: the due time never comes, and never wraps
    // round to the past.
    for (const std::chrono::seconds wait :
         {std::chrono::seconds(24h * 200000), std::chrono::seconds::max()}) {
        EXPECT_EQ(DueAfter(now, wait), end) << wait.count();
        EXPECT_EQ(DueAfter(end - 1s, wait), end) << wait.count();
    }
    EXPECT_EQ(DueAfter(end - 10s, 5s), end - 5s);
}

Config TwoBuses() {
    Config c;
    c.buses = {BusConfig{}, BusConfig{}};
    c.buses[0].name = "b";
    c.buses[0].port = "/dev/velmor-no-such-port-b";
    c.buses[1].name = "c";
    c.buses[1].port = "/dev/velmor-no-such-port-c";
    for (const char* name : {"same", "moved-line", "longer", "other-bus", "gone"}) {
        MeterConfig m;
        m.name = name;
        m.bus = std::string(name) == "other-bus" ? "c" : "b";
        m.address = static_cast<int>(c.meters.size()) + 1;
        m.interval = 1h;
        c.meters.push_back(m);
    }
    return c;
}

TEST(SchedulerReload, AMeterWhoseBusAndSettingsStayKeepsItsPlace) {
    char tmpl[] = "/tmp/velmor-scheduler-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        Store store(dir + "/r.db", "c1", std::nullopt);
        Log log(true);
        const std::map<std::string, int> ports = {{"b", 1}, {"c", 2}};
        Config before = TwoBuses();
        SchedulePlan plan = Scheduler(before, ports, store, nullptr, log).Plan();
        ASSERT_EQ(plan.size(), 5u);
        // As a running scheduler leaves them: read a while ago, one of them failing.
        const Clock::time_point later = Steady::now() + 40min;
        for (auto& [name, p] : plan) p.due = later;
        plan["same"].failures = 2;
        plan["same"].stale = true;

        Config after = TwoBuses();
        after.meters[1].line = 99;                     // moved in the file: the same meter
        after.meters[2].interval = 2h;                 // its settings changed
        after.buses[1].baud = 9600;                    // its bus changed
        after.meters.erase(after.meters.begin() + 4);  // gone, and one new
        after.meters.push_back(after.meters[0]);
        after.meters.back().name = "new";
        after.meters.back().address = 9;
        const Clock::time_point reloaded = Steady::now();
        const SchedulePlan next = Scheduler(after, ports, store, nullptr, log, &plan).Plan();
        struct Case {
            const char* meter;
            bool keeps;
        };
        for (const Case c : {Case{"same", true}, Case{"moved-line", true}, Case{"longer", false},
                             Case{"other-bus", false}, Case{"new", false}}) {
            SCOPED_TRACE(c.meter);
            ASSERT_EQ(next.count(c.meter), 1u);
            const MeterPlan& p = next.at(c.meter);
            if (c.keeps) {
                EXPECT_EQ(p.due, later);
            } else {
                EXPECT_GE(p.due, reloaded);
                EXPECT_LT(p.due, later);  // due at once
                EXPECT_EQ(p.failures, 0);
            }
        }
        EXPECT_EQ(next.at("same").failures, 2);
        EXPECT_TRUE(next.at("same").stale);
        EXPECT_EQ(next.count("gone"), 0u);
    }
    std::filesystem::remove_all(dir);
}

// A temporary folder with a store in it.
class TempStore {
  public:
    TempStore() {
        char tmpl[] = "/tmp/velmor-scheduler-test-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        store_ = std::make_unique<Store>(dir_ + "/r.db", "c1", std::nullopt);
    }
    ~TempStore() {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }
    Store& Get() { return *store_; }

  private:
    std::string dir_;
    std::unique_ptr<Store> store_;
};

// What happened on the fake bus, in virtual seconds from the start.
struct Event {
    long at;  // seconds
    std::string what;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.at << " s " << e.what;
}

// The meters of a test: how each exchange goes, what the scheduler did and reported.
class FakeBus final : public ExchangeObserver {
  public:
    struct Answer {
        bool ok = true;
        std::chrono::seconds takes{1};
        bool portLost = false;
        std::string identification;
    };
    // A virtual clock that runs `run` from a start a day into the steady clock.
    explicit FakeBus(Clock::duration run = 6h) : clock(Clock::time_point{} + 24h, run) {}
    testing::VirtualClock clock;
    // The n-th read (from 0) of a meter; by default answered in a second.
    std::function<Answer(const std::string& meter, int n)> answer = [](const std::string&, int) {
        return Answer{};
    };
    int opensFailing = 0;  // the first this many opens fail
    std::vector<Event> events;

    SchedulerSeams Seams() {
        return {&clock, [this](const BusConfig&, int) { return std::make_unique<Reader>(*this); }};
    }
    long Now() {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.Elapsed()).count());
    }
    void Note(std::string what) {
        std::lock_guard lock(mutex_);
        events.push_back({Now(), std::move(what)});
    }
    std::vector<Event> Of(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.what.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    void ExchangeDone(const std::string&, const std::string&, bool, std::chrono::nanoseconds,
                      std::chrono::system_clock::time_point) override {}
    void MeterStale(const std::string&, const std::string& meter, bool stale) override {
        Note((stale ? "stale " : "fresh ") + meter);
    }
    void BusCycle(const std::string&, std::chrono::nanoseconds, std::chrono::nanoseconds) override {
    }

  private:
    class Reader final : public MeterReader {
      public:
        explicit Reader(FakeBus& bus) : bus_(bus) {}
        void Open() override {
            const bool fails = bus_.opens_++ < bus_.opensFailing;
            bus_.Note(fails ? "open failed" : "open");
            if (fails) throw CollectorError("/dev/fake: no such device");
            open_ = true;
        }
        bool IsOpen() const override { return open_; }
        void Close() override { open_ = false; }
        ExchangeResult Read(const MeterConfig& meter) override {
            bus_.Note("read " + meter.name);
            const Answer a = bus_.answer(meter.name, bus_.reads_[meter.name]++);
            bus_.clock.Advance(a.takes);
            ExchangeResult r;
            r.ok = a.ok;
            r.portLost = a.portLost;
            if (!a.ok) r.what = "no reply to the data request (result 3)";
            r.reading.kind = "mbus";
            r.reading.time = std::chrono::system_clock::time_point{} + 24h + bus_.clock.Elapsed();
            r.reading.decodedJson = "{}";
            r.reading.identification = a.identification;
            return r;
        }

      private:
        FakeBus& bus_;
        bool open_ = false;
    };

    std::mutex mutex_;
    int opens_ = 0;
    std::map<std::string, int> reads_;
};

Config OneBus(std::vector<std::pair<std::string, std::chrono::seconds>> meters) {
    Config c;
    c.retryBackoff = 10s;
    c.portRetryBackoff = 5s;
    c.buses = {BusConfig{}};
    c.buses[0].name = "b";
    c.buses[0].port = "/dev/fake";
    for (const auto& [name, interval] : meters) {
        MeterConfig m;
        m.name = name;
        m.bus = "b";
        m.address = static_cast<int>(c.meters.size()) + 1;
        m.interval = interval;
        c.meters.push_back(m);
    }
    return c;
}

// Runs the scheduler until every bus waits past the clock's end.
SchedulePlan RunToTheEnd(const Config& config, FakeBus& bus, Store& store, Log& log) {
    Scheduler scheduler(config, {{"b", 1}}, store, &bus, log, nullptr, bus.Seams());
    scheduler.Start();
    EXPECT_TRUE(bus.clock.AwaitParked(1)) << "the bus never came to rest";
    scheduler.Stop();
    return scheduler.Plan();
}

std::vector<Event> Reads(const std::string& meter, std::initializer_list<long> at) {
    std::vector<Event> out;
    for (long t : at) out.push_back({t, "read " + meter});
    return out;
}

TEST(SchedulerTime, AFailingMeterBacksOffDoublingToItsIntervalAndNeverHoldsUpAnother) {
    TempStore store;
    Log log(true);
    FakeBus bus(300s);
    // "failing" fails its first five tries (each a read and its one retry) and answers after;
    // "steady" answers at once, every 30 s.
    bus.answer = [](const std::string& meter, int n) {
        if (meter == "steady") return FakeBus::Answer{true, 0s, false, ""};
        return FakeBus::Answer{n >= 10, 1s, false, ""};
    };
    Config config = OneBus({{"failing", 60s}, {"steady", 30s}});
    config.meters[0].retries = 1;
    config.meters[1].retries = 0;
    const SchedulePlan plan = RunToTheEnd(config, bus, store.Get(), log);

    // Back-off from each failed try's end: 10, 20, 40 s, then the interval (60 s); answered at
    // 200 s, read on its interval again from its due time.
    EXPECT_EQ(bus.Of("read failing"),
              Reads("failing", {0, 1, 12, 13, 34, 35, 76, 77, 138, 139, 200, 260}));
    EXPECT_EQ(bus.Of("read steady"),
              Reads("steady", {2, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300}));
    EXPECT_EQ(bus.Of("stale"), (std::vector<Event>{{2, "stale failing"}}));
    EXPECT_EQ(bus.Of("fresh"), (std::vector<Event>{{201, "fresh failing"}}));
    const MeterPlan& failing = plan.at("failing");
    EXPECT_FALSE(failing.stale);
    EXPECT_EQ(failing.failures, 0);
    EXPECT_EQ(failing.due, Clock::time_point{} + 24h + 320s);
}

TEST(SchedulerTime, DueTimesKeepTheirCadenceAndAnOverrunCountsFromItsEnd) {
    TempStore store;
    Log log(true);
    FakeBus bus(400s);
    // Exchanges of 5 s keep to the minute; the fourth takes 90 s and passes the next due time.
    bus.answer = [](const std::string&, int n) {
        return FakeBus::Answer{true, n == 3 ? 90s : 5s, false, ""};
    };
    const SchedulePlan plan = RunToTheEnd(OneBus({{"m", 60s}}), bus, store.Get(), log);
    EXPECT_EQ(bus.Of("read"), Reads("m", {0, 60, 120, 180, 330, 390}));
    EXPECT_TRUE(bus.Of("stale").empty());
    EXPECT_EQ(plan.at("m").due, Clock::time_point{} + 24h + 450s);
}

TEST(SchedulerTime, APortThatDoesNotOpenIsRetriedDoublingAndALostPortReopens) {
    TempStore store;
    Log log(true);
    FakeBus bus(100s);
    bus.opensFailing = 3;
    // The first read loses the port: it opens again at once, the meter backs off.
    bus.answer = [](const std::string&, int n) { return FakeBus::Answer{n > 0, 1s, n == 0, ""}; };
    Config config = OneBus({{"m", 60s}});
    config.meters[0].retries = 3;  // not tried again on a lost port
    RunToTheEnd(config, bus, store.Get(), log);
    EXPECT_EQ(bus.Of("open"), (std::vector<Event>{{0, "open failed"},
                                                  {5, "open failed"},
                                                  {15, "open failed"},
                                                  {35, "open"},
                                                  {36, "open"}}));
    EXPECT_EQ(bus.Of("read"), Reads("m", {35, 46}));
}

TEST(SchedulerTime, OnceReadsEachMeterInTurnAndCountsAClosedPortAsEveryMetersFailure) {
    TempStore store;
    Log log(true);
    {
        FakeBus bus;
        bus.answer = [](const std::string& meter, int) {
            return FakeBus::Answer{meter != "b", 1s, false, ""};
        };
        Config config = OneBus({{"a", 1h}, {"b", 1h}, {"c", 1h}});
        config.meters[1].retries = 2;
        Scheduler scheduler(config, {{"b", 1}}, store.Get(), &bus, log, nullptr, bus.Seams());
        const auto summary = scheduler.RunOnce();
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].read, 2);
        EXPECT_EQ(summary[0].failed, 1);
        EXPECT_EQ(summary[0].busy, 5s);
        EXPECT_EQ(bus.Of("read"),
                  (std::vector<Event>{
                      {0, "read a"}, {1, "read b"}, {2, "read b"}, {3, "read b"}, {4, "read c"}}));
        EXPECT_TRUE(bus.clock.Elapsed() == 5s) << "no back-off, no waiting";
    }
    FakeBus bus;
    bus.opensFailing = 1;
    Scheduler scheduler(OneBus({{"a", 1h}, {"b", 1h}}), {{"b", 1}}, store.Get(), &bus, log, nullptr,
                        bus.Seams());
    const auto summary = scheduler.RunOnce();
    EXPECT_EQ(summary[0].read, 0);
    EXPECT_EQ(summary[0].failed, 2);
    EXPECT_EQ(bus.Of("open"), (std::vector<Event>{{0, "open failed"}}));
}

TEST(SchedulerTime, AnotherIdentificationThanTheLastTimeMarksTheReading) {
    TempStore store;
    Log log(true);
    FakeBus bus(150s);
    bus.answer = [](const std::string&, int n) {
        return FakeBus::Answer{true, 1s, false,
                               n < 2 ? "12345678 KAM v1 medium 04" : "87654321 KAM v1 medium 04"};
    };
    RunToTheEnd(OneBus({{"m", 60s}}), bus, store.Get(), log);
    std::ostringstream out;
    store.Get().ExportJson({std::chrono::system_clock::time_point{}, "m"}, out);
    const std::string json = out.str();
    std::size_t marked = 0;
    for (auto at = json.find("identification-changed"); at != std::string::npos;
         at = json.find("identification-changed", at + 1))
        ++marked;
    EXPECT_EQ(marked, 1u) << json;
}

}  // namespace
}  // namespace velmor::collector
