#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "platform/clock.hpp"
#include "platform/event_pump.hpp"

namespace test_support {

/// A clock that moves only when told to. Actions scheduled with At() run, in time order, when
/// the clock passes their tick (ties in the order they were scheduled).
class VirtualClock : public platform::Clock {
  public:
    explicit VirtualClock(std::uint32_t start = 1000) : now_(start) {}
    std::uint32_t NowMs() override { return now_; }
    void SleepMs(std::uint32_t ms) override { Advance(ms); }
    /// Moves the clock forward by ms, running due actions on the way.
    void Advance(std::uint32_t ms);
    /// Schedules an action at now + after_ms.
    void At(std::uint32_t after_ms, std::function<void()> action);
    /// Ticks until the next scheduled action, or -1 when none is scheduled.
    std::int64_t UntilNext() const;

  private:
    std::uint32_t now_;
    std::uint64_t virtualNow_ = 0;  // unwrapped, for ordering
    std::uint64_t seq_ = 0;
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> due_;
};

/// An event pump in virtual time: WaitEvents() advances the clock to the next scheduled action
/// or the deadline instead of sleeping (no time passes while a posted event waits). Sources are
/// dispatched on every pass. Single-threaded: Post() only from the test's thread.
class VirtualPump : public platform::EventPump {
  public:
    explicit VirtualPump(VirtualClock& clock) : clock_(clock) {}
    void DoEvents() override;
    void WaitEvents(std::uint32_t max_ms) override;
    void Post(std::function<void()> event) override { posted_.push_back(std::move(event)); }
    void AddSource(platform::EventSource& source) override;
    void RemoveSource(platform::EventSource& source) override;
    /// Number of passes so far (DoEvents and WaitEvents each count one).
    std::uint64_t Passes() const { return passes_; }

  private:
    VirtualClock& clock_;
    std::deque<std::function<void()>> posted_;
    std::vector<platform::EventSource*> sources_;
    std::uint64_t passes_ = 0;
};

}  // namespace test_support
