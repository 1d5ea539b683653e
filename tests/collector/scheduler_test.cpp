// The schedule's due times: sums that stay on the clock, and what a reload keeps.
#include "scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace velmor::collector
