// Reads the configured meters: one thread per bus, each on its own link, one exchange at a
// time on a bus and all buses in parallel. A meter that fails past its retries is marked stale
// and tried again after a back-off that doubles up to its interval; a port that does not open
// is retried the same way. Neither holds up the other meters or buses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "log.hpp"
#include "observer.hpp"
#include "store.hpp"

namespace velmor::collector {

/// What one bus did, for --once's summary and the benchmark.
struct BusSummary {
    std::string bus;
    int read = 0;
    int failed = 0;
    std::chrono::nanoseconds busy{0};   // in exchanges
    std::chrono::nanoseconds cycle{0};  // first exchange's start to the last one's end
};

/// Where a meter stands in the schedule, with the bus and settings it was planned for.
struct MeterPlan {
    BusConfig bus;
    MeterConfig meter;
    std::chrono::steady_clock::time_point due;
    int failures = 0;
    bool stale = false;
};
/// Each meter's plan by its name: what a reload hands on to the next scheduler.
using SchedulePlan = std::map<std::string, MeterPlan>;

/// `from` + `wait`, or the clock's last time point where the sum would pass it.
std::chrono::steady_clock::time_point DueAfter(std::chrono::steady_clock::time_point from,
                                               std::chrono::seconds wait);

class Scheduler {
  public:
    /// `portNumbers`: each bus's link library port number (COMn set up by the caller).
    /// `observer` may be null. `carried`: the plan of the scheduler before a reload; a meter
    /// whose bus and settings did not change keeps its due time (a battery's read-out budget)
    /// and its failures, every other meter is due at once.
    Scheduler(const Config& config, std::map<std::string, int> portNumbers, Store& store,
              ExchangeObserver* observer, Log& log, const SchedulePlan* carried = nullptr);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// Starts the buses' threads, reading on schedule until Stop.
    void Start();
    /// Lets each bus finish (and store) the exchange it is in, then joins the threads.
    void Stop();
    /// Reads every meter once (with its retries, no back-off), all buses in parallel.
    std::vector<BusSummary> RunOnce();
    /// Every meter's plan; call while stopped.
    SchedulePlan Plan() const;

  private:
    struct Bus;
    void RunBus(Bus& bus, bool once);

    Config config_;
    Store& store_;
    ExchangeObserver* observer_;
    Log& log_;
    std::vector<std::unique_ptr<Bus>> buses_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace velmor::collector
