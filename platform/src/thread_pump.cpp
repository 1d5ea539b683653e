#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/event_pump.hpp"

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

class PollPump final : public EventPump {
  public:
    PollPump() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PollPump() override {
        if (wake_ >= 0) ::close(wake_);
    }
    PollPump(const PollPump&) = delete;
    PollPump& operator=(const PollPump&) = delete;

    void DoEvents() override { Pass(0); }
    void WaitEvents(std::uint32_t max_ms) override { Pass(max_ms); }

    void Post(std::function<void()> event) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(event));
        }
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            // A full counter (EAGAIN) still means "readable", which is all we need.
            [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        }
    }

    void AddSource(EventSource& source) override {
        if (std::none_of(sources_.begin(), sources_.end(),
                         [&](const Entry& e) { return e.source == &source; })) {
            sources_.push_back(Entry{&source, -1});
        }
    }

    void RemoveSource(EventSource& source) override {
        std::erase_if(sources_, [&](const Entry& e) { return e.source == &source; });
        if (orphaned_ && sources_.empty()) delete this;
    }

    /// The pump's thread has ended. Objects that outlive the thread's locals (a static one
    /// at exit) still leave the pump on their way out, so it goes with the last of them.
    void Orphan() {
        if (sources_.empty()) {
            delete this;
        } else {
            orphaned_ = true;
        }
    }

  private:
    struct Entry {
        EventSource* source;
        int deadFd;  // a descriptor that reported hang-up or error: no longer polled
        Steady::time_point nextCheck{};  // when a source with a check interval is due
    };

    // index: where the source stood when the pass began; handlers may have moved it since.
    Entry* Find(EventSource* source, std::size_t index) {
        if (index < sources_.size() && sources_[index].source == source) return &sources_[index];
        for (Entry& e : sources_) {
            if (e.source == source) return &e;
        }
        return nullptr;
    }

    bool HasPosted() {
        std::lock_guard lock(mutex_);
        return !posted_.empty();
    }

    // A pass: gather the descriptors to watch, sleep in poll() until one is ready, a check is
    // due or the time is up, then dispatch the ready sources and the events posted before.
    void Pass(std::uint32_t max_ms) {
        PassSet set = GatherDescriptors();
        const auto start = Steady::now();
        PollFor(set, std::min(SleepMs(set, max_ms, start), set.preparedSleepMs), start);
        TakeWake(set);
        CheckPrepared(set);
        // Events posted from here on (by handlers or other threads) wait for the next pass.
        const std::size_t due = PostedCount();
        DispatchSources(set);
        RunPosted(due);
    }

    // One pass's snapshot of its sources, taken before anything runs: handlers may add or
    // remove sources, or re-enter the pump, during the pass. Every descriptor the pass sleeps
    // on is gathered into it (GatherDescriptors) and answered from it (DispatchSources).
    struct Watched {
        EventSource* source;
        int fd;
        int slot;      // index of its descriptor in PassSet::fds, -1 when not polled
        int interval;  // CheckIntervalMs() when the pass began
        std::size_t firstPrepared = 0;  // the descriptors PreparePoll() added: fds[first, end)
        std::size_t endPrepared = 0;
        bool checked = false;  // CheckPoll() asked for Dispatch()
    };
    struct PassSet {
        std::vector<Watched> watched;
        std::vector<pollfd> fds;
        int wakeSlot = -1;
        std::uint32_t preparedSleepMs = UINT32_MAX;  // the shortest limit from PreparePoll()

        int Add(int fd) {
            fds.push_back(pollfd{fd, POLLIN, 0});
            return static_cast<int>(fds.size()) - 1;
        }
        short Revents(int slot) const { return slot >= 0 ? fds[slot].revents : 0; }
    };

    PassSet GatherDescriptors() {
        PassSet set;
        set.watched.reserve(sources_.size());
        set.fds.reserve(sources_.size() + 1);
        for (Entry& e : sources_) {
            const int fd = e.source->PollFd();
            if (fd != e.deadFd) e.deadFd = -1;  // a new descriptor gets a fresh chance
            const bool polled = fd >= 0 && fd != e.deadFd;
            set.watched.push_back(
                Watched{e.source, fd, polled ? set.Add(fd) : -1, e.source->CheckIntervalMs()});
        }
        for (Watched& w : set.watched) {
            w.firstPrepared = set.fds.size();
            const int limit = w.source->PreparePoll(set.fds);
            w.endPrepared = set.fds.size();
            if (limit >= 0) {
                set.preparedSleepMs = std::min<std::uint32_t>(set.preparedSleepMs, limit);
            }
        }
        if (wake_ >= 0) set.wakeSlot = set.Add(wake_);
        return set;
    }

    // The longest sleep of this pass: max_ms, shortened by a source's periodic check (the
    // caller's wait loops to its own deadline).
    std::uint32_t SleepMs(const PassSet& set, std::uint32_t max_ms, Steady::time_point start) {
        std::uint32_t sleep_ms = std::min<std::uint32_t>(max_ms, 1u << 30);
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            Entry& e = sources_[i];
            // PreparePoll() may have changed the sources; ask those not in the snapshot's place.
            const bool same = i < set.watched.size() && set.watched[i].source == e.source;
            const int interval = same ? set.watched[i].interval : e.source->CheckIntervalMs();
            if (interval < 0) continue;
            if (e.nextCheck == Steady::time_point{}) {
                e.nextCheck = start + std::chrono::milliseconds(interval);
            }
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(e.nextCheck - start);
            sleep_ms = std::min<std::uint32_t>(
                sleep_ms, static_cast<std::uint32_t>(std::max<long long>(0, due.count())));
        }
        return sleep_ms;
    }

    // Sleeps in poll() at most sleep_ms (not at all while posted events wait); a signal does
    // not cut the sleep short.
    void PollFor(PassSet& set, std::uint32_t sleep_ms, Steady::time_point start) {
        const auto deadline = start + std::chrono::milliseconds(sleep_ms);
        for (int timeout = HasPosted() ? 0 : static_cast<int>(sleep_ms);;) {
            const int r = ::poll(set.fds.data(), set.fds.size(), timeout);
            if (r >= 0 || errno != EINTR) break;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
    }

    void TakeWake(const PassSet& set) {
        if (set.Revents(set.wakeSlot) & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
        }
    }

    // Hands each source the descriptors it added in PreparePoll(), with their revents.
    void CheckPrepared(PassSet& set) {
        for (Watched& w : set.watched) {
            w.checked = w.source->CheckPoll(std::span<const pollfd>(
                set.fds.data() + w.firstPrepared, w.endPrepared - w.firstPrepared));
        }
    }

    // Dispatches each source of the snapshot that is still registered and is ready, due for
    // its check, found work in CheckPoll(), or not polled (no descriptor, or one that hung up).
    void DispatchSources(const PassSet& set) {
        const auto now = Steady::now();
        for (std::size_t i = 0; i < set.watched.size(); ++i) {
            const Watched& w = set.watched[i];
            // Most of many polled sources are idle in a pass: pass them without a look-up.
            if (w.slot >= 0 && set.Revents(w.slot) == 0 && !w.checked && w.interval < 0) continue;
            Entry* e = Find(w.source, i);
            if (e == nullptr) continue;  // removed by an earlier handler of this pass
            const int interval = e->source->CheckIntervalMs();
            const bool checkDue = interval >= 0 && e->nextCheck <= now;
            if (checkDue) e->nextCheck = now + std::chrono::milliseconds(interval);
            const short revents = set.Revents(w.slot);
            const bool polled = w.fd >= 0 && w.fd != e->deadFd;
            const bool everyPass = !polled && w.fd != EventSource::kNoPollFd;
            if (!everyPass && revents == 0 && !checkDue && !w.checked) continue;
            if (polled && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // A hung-up descriptor stays ready for good; polling it would spin. The source is
                // still dispatched on every pass, as one without a descriptor.
                e->deadFd = w.fd;
            }
            w.source->Dispatch();
        }
    }

    std::size_t PostedCount() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

    // Runs at most `due` posted events, oldest first.
    void RunPosted(std::size_t due) {
        while (due-- > 0) {
            std::function<void()> event;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) break;
                event = std::move(posted_.front());
                posted_.pop_front();
            }
            if (event) event();
        }
    }

    int wake_;
    bool orphaned_ = false;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Entry> sources_;
};

}  // namespace

EventPump& ThreadPump() {
    // The thread owns its pump, but a source still registered at the thread's end keeps it.
    struct Owner {
        PollPump* pump = new PollPump;
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() { pump->Orphan(); }
    };
    thread_local Owner owner;
    return *owner.pump;
}

}  // namespace platform
