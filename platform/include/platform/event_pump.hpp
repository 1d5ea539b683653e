#pragma once

#include <cstdint>
#include <functional>

namespace platform {

/// Something the event pump watches, such as an open serial control.
class EventSource {
  public:
    virtual ~EventSource() = default;
    /// Descriptor whose readability means Dispatch() has work, or -1 to be dispatched on every
    /// pass.
    virtual int PollFd() const = 0;
    /// Raises the source's pending events. Runs only on the pump's thread, inside a pass.
    virtual void Dispatch() = 0;
    /// Milliseconds after which the source wants a pass even without input (to look at
    /// something that raises no readiness, such as modem-line counters), or -1 for never.
    virtual int CheckIntervalMs() const { return -1; }
};

/// "Let pending events run", one pump per thread. Handlers run only on the pump's own thread
/// and only while that thread is inside DoEvents() or WaitEvents(); a handler may re-enter
/// the pump (a host handler may call an object that waits again).
class EventPump {
  public:
    virtual ~EventPump() = default;
    /// Runs everything pending now (ready sources, then posted events) once and returns.
    virtual void DoEvents() = 0;
    /// Sleeps (poll(), never spinning) until an event is pending, a source's check is due or
    /// max_ms have passed, then runs what is pending as DoEvents() does; so it may return before
    /// max_ms, and waits loop to their deadline. max_ms 0 is a plain DoEvents().
    virtual void WaitEvents(std::uint32_t max_ms) = 0;
    /// Queues an event to run at the pump's next pass. Safe to call from any thread.
    virtual void Post(std::function<void()> event) = 0;
    /// Starts and stops watching a source; the source must outlive its registration.
    virtual void AddSource(EventSource& source) = 0;
    virtual void RemoveSource(EventSource& source) = 0;
};

/// The calling thread's pump, based on poll() and the system clock; created on first use and
/// gone when the thread ends. A descriptor that hangs up is no longer polled (poll() would
/// return at once for ever); its source is then dispatched on every pass instead.
EventPump& ThreadPump();

}  // namespace platform
