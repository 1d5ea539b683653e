#include "test_support/virtual_time.hpp"

#include <algorithm>
#include <utility>

namespace test_support {

void VirtualClock::Advance(std::uint32_t ms) {
    const std::uint64_t target = virtualNow_ + ms;
    while (!due_.empty() && due_.begin()->first.first <= target) {
        auto it = due_.begin();
        // An action may schedule more actions or advance the clock itself; take it out first.
        auto action = std::move(it->second);
        const std::uint64_t at = it->first.first;
        due_.erase(it);
        if (at > virtualNow_) {
            now_ += static_cast<std::uint32_t>(at - virtualNow_);
            virtualNow_ = at;
        }
        if (action) action();
    }
    if (target > virtualNow_) {
        now_ += static_cast<std::uint32_t>(target - virtualNow_);
        virtualNow_ = target;
    }
}

void VirtualClock::At(std::uint32_t after_ms, std::function<void()> action) {
    due_.emplace(std::make_pair(virtualNow_ + after_ms, seq_++), std::move(action));
}

std::int64_t VirtualClock::UntilNext() const {
    if (due_.empty()) return -1;
    return static_cast<std::int64_t>(due_.begin()->first.first - virtualNow_);
}

void VirtualPump::DoEvents() {
    ++passes_;
    // Handlers may add or remove sources, or re-enter the pump: walk a snapshot and skip
    // sources that left in the meantime.
    const auto snapshot = sources_;
    for (platform::EventSource* source : snapshot) {
        if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) {
            source->Dispatch();
        }
    }
    // Only events queued before this pass run now, so a handler that posts again cannot
    // keep the pass going forever.
    std::size_t n = posted_.size();
    while (n-- > 0 && !posted_.empty()) {
        auto event = std::move(posted_.front());
        posted_.pop_front();
        if (event) event();
    }
}

void VirtualPump::WaitEvents(std::uint32_t max_ms) {
    if (max_ms > 0 && posted_.empty()) {
        const std::int64_t next = clock_.UntilNext();
        const std::uint32_t step = (next >= 0 && next < static_cast<std::int64_t>(max_ms))
                                       ? static_cast<std::uint32_t>(next)
                                       : max_ms;
        clock_.Advance(step);
    }
    DoEvents();
}

void VirtualPump::AddSource(platform::EventSource& source) {
    if (std::find(sources_.begin(), sources_.end(), &source) == sources_.end()) {
        sources_.push_back(&source);
    }
}

void VirtualPump::RemoveSource(platform::EventSource& source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
}

}  // namespace test_support
