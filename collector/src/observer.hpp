// What the scheduler reports as it works, for the metrics (and anything else that watches).
#pragma once

#include <chrono>
#include <string>

namespace velmor::collector {

class ExchangeObserver {
  public:
    virtual ~ExchangeObserver() = default;
    // One exchange with a meter ended; `when` is the wall clock at its end.
    virtual void ExchangeDone(const std::string& bus, const std::string& meter, bool ok,
                              std::chrono::nanoseconds duration,
                              std::chrono::system_clock::time_point when) = 0;
    // A meter is stale (failed past its retries) or fresh again.
    virtual void MeterStale(const std::string& bus, const std::string& meter, bool stale) = 0;
    // A bus finished a cycle: how long it was busy in exchanges out of the cycle's length.
    virtual void BusCycle(const std::string& bus, std::chrono::nanoseconds busy,
                          std::chrono::nanoseconds cycle) = 0;
};

}  // namespace velmor::collector
