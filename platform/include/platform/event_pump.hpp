#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace platform {

/// Something the event pump watches, such as an open serial control.
class EventSource {
  public:
    virtual ~EventSource() = default;
    /// Descriptor whose readability means Dispatch() has work, -1 to be dispatched on every
    /// pass, or kNoPollFd for a source that takes part through PreparePoll() and CheckPoll().
    /// Asked once, when the source is added, as CheckIntervalMs() is: a source whose answer
    /// changes leaves the pump and is added again. The descriptor stays open while added.
    virtual int PollFd() const = 0;
    static constexpr int kNoPollFd = -2;
    /// Raises the source's pending events. Runs only on the pump's thread, inside a pass.
    virtual void Dispatch() = 0;
    /// Milliseconds after which the source wants a pass even without input (to look at
    /// something that raises no readiness, such as modem-line counters), or -1 for never.
    virtual int CheckIntervalMs() const { return -1; }
    /// For a source that watches several descriptors or keeps timers of its own (a toolkit's
    /// main loop): called at the start of every pass, appends its descriptors to fds and returns
    /// the longest the pass may sleep in milliseconds, or -1 for no limit.
    virtual int PreparePoll(std::vector<pollfd>& fds) {
        (void)fds;
        return -1;
    }
    /// After the pass's poll(), with the descriptors PreparePoll() added and their revents (also
    /// when the pass did not sleep); true asks for Dispatch() in this pass.
    virtual bool CheckPoll(std::span<const pollfd> fds) {
        (void)fds;
        return false;
    }
};

/// "Let pending events run", one pump per thread. Handlers run only on the pump's own thread
/// and only while that thread is inside DoEvents() or WaitEvents(); a handler may re-enter
/// the pump (a host handler may call an object that waits again).
class EventPump {
  public:
    virtual ~EventPump() = default;
    /// Runs everything pending now (ready sources, then posted events) once and returns.
    virtual void DoEvents() = 0;
    /// Sleeps (never spinning) until an event is pending, a source's check is due or
    /// max_ms have passed, then runs what is pending as DoEvents() does; so it may return before
    /// max_ms, and waits loop to their deadline. max_ms 0 is a plain DoEvents().
    virtual void WaitEvents(std::uint32_t max_ms) = 0;
    /// Queues an event to run at the pump's next pass. Safe to call from any thread.
    virtual void Post(std::function<void()> event) = 0;
    /// Starts and stops watching a source; the source must outlive its registration.
    virtual void AddSource(EventSource& source) = 0;
    virtual void RemoveSource(EventSource& source) = 0;
};

/// The calling thread's pump, based on epoll and the system clock; created on first use and
/// gone when the thread ends. A pass costs what is ready, not what is added, so one thread may
/// hold many quiet sources. A descriptor that hangs up is no longer watched (it would be ready
/// for ever); its source is then dispatched on every pass instead.
EventPump& ThreadPump();

}  // namespace platform
