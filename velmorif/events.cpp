// The calling thread's pending events, for hosts.
#include <functional>
#include <utility>

#include "platform/event_pump.hpp"
#include "velmorif/Interface.hpp"

namespace velmorif {

void DoEvents() {
    platform::ThreadPump().DoEvents();
}

void WaitEvents(Long max_ms) {
    platform::ThreadPump().WaitEvents(max_ms > 0 ? static_cast<std::uint32_t>(max_ms) : 0);
}

void PostEvent(std::function<void()> event) {
    platform::ThreadPump().Post(std::move(event));
}

}  // namespace velmorif
