// The schedule's due times: sums that stay on the clock, and what a reload keeps.
#include "scheduler.hpp"

#include <gtest/gtest.h>

namespace velmor::collector {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(DueAfter, AddsOrStopsAtTheClocksEnd) {
    const Clock::time_point now = Clock::now();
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

}  // namespace
}  // namespace velmor::collector
