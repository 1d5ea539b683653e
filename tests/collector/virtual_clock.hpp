#pragma once

// A clock for the scheduler's tests: its waits move virtual time on at once, up to an end; a bus
// thread that would wait past the end parks there until the scheduler stops, and the test learns
// of it. No real time passes, so back-off and staleness of hours take no time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "scheduler.hpp"

namespace velmor::collector::testing {

class VirtualClock final : public Clock {
  public:
    VirtualClock(time_point start, duration run) : start_(start), now_(start), end_(start + run) {}

    time_point Now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    /// Time since the start, for a test's tables.
    duration Elapsed() {
        std::lock_guard lock(mutex_);
        return now_ - start_;
    }
    /// An exchange's time on the line.
    void Advance(duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   time_point until, const std::function<bool()>& stopped) override {
        if (stopped()) return;
        {
            std::lock_guard own(mutex_);
            if (until <= end_) {
                now_ = std::max(now_, until);
                return;
            }
            now_ = std::max(now_, end_);
            ++parked_;
        }
        parked_changed_.notify_all();
        wake.wait(lock, stopped);
    }
    /// Blocks until `threads` bus threads wait past the end; false if they do not within a
    /// minute of real time (a scheduler that spins or hangs, not a slow machine).
    bool AwaitParked(int threads) {
        std::unique_lock lock(mutex_);
        return parked_changed_.wait_for(lock, std::chrono::minutes(1),
                                        [&] { return parked_ >= threads; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable parked_changed_;
    const time_point start_;
    time_point now_;
    const time_point end_;
    int parked_ = 0;
};

}  // namespace velmor::collector::testing
