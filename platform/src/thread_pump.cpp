#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/event_pump.hpp"

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

// The sources' descriptors sit in one epoll set, so a pass costs what is ready rather than
// what is registered: a thread holding a thousand ports, most of them quiet, pays for the few
// that received something. Descriptors epoll refuses (a regular file, one already in the set
// for another source) and those a source adds in PreparePoll() are watched by poll() together
// with the epoll set.
class EpollPump final : public EventPump {
  public:
    EpollPump()
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeKey;
        wakeInEpoll_ =
            epoll_ >= 0 && wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0;
    }
    ~EpollPump() override {
        if (wake_ >= 0) ::close(wake_);
        if (epoll_ >= 0) ::close(epoll_);
    }
    EpollPump(const EpollPump&) = delete;
    EpollPump& operator=(const EpollPump&) = delete;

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
        if (keys_.contains(&source)) return;
        const Key key = nextKey_++;
        Entry e{&source, source.PollFd(), Kind::EveryPass, source.CheckIntervalMs()};
        if (e.fd == EventSource::kNoPollFd) {
            e.kind = Kind::Prepared;
        } else if (e.fd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = key;
            const bool inEpoll = epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, e.fd, &ev) == 0;
            e.kind = inEpoll ? Kind::InEpoll : Kind::Polled;
        }
        SetOf(e.kind).insert(key);
        if (e.interval >= 0) {
            e.nextCheck = Steady::now() + std::chrono::milliseconds(e.interval);
            checks_.emplace(e.nextCheck, key);
        }
        entries_.emplace(key, e);
        keys_.emplace(&source, key);
    }

    void RemoveSource(EventSource& source) override {
        const auto k = keys_.find(&source);
        if (k == keys_.end()) return;
        const Key key = k->second;
        keys_.erase(k);
        const auto it = entries_.find(key);
        Forget(key, it->second);
        entries_.erase(it);
        if (orphaned_ && entries_.empty()) delete this;
    }

    /// The pump's thread has ended. Objects that outlive the thread's locals (a static one
    /// at exit) still leave the pump on their way out, so it goes with the last of them.
    void Orphan() {
        if (entries_.empty()) {
            delete this;
        } else {
            orphaned_ = true;
        }
    }

  private:
    // A registration's number: never reused, so an event of a source removed meanwhile finds
    // nothing, and ascending, so ready sources are dispatched in the order they were added.
    using Key = std::uint64_t;
    static constexpr Key kWakeKey = 0;

    enum class Kind {
        InEpoll,    // its descriptor is in the epoll set
        Polled,     // its descriptor is polled beside the epoll set
        EveryPass,  // no descriptor, or one that hung up: dispatched on every pass
        Prepared,   // takes part through PreparePoll() and CheckPoll()
    };
    struct Entry {
        EventSource* source;
        int fd;  // PollFd() when added
        Kind kind;
        int interval;  // CheckIntervalMs() when added
        Steady::time_point nextCheck{};
    };

    std::set<Key>& SetOf(Kind kind) {
        switch (kind) {
            case Kind::InEpoll:
                return inEpoll_;
            case Kind::Polled:
                return polled_;
            case Kind::EveryPass:
                return everyPass_;
            case Kind::Prepared:
                return prepared_;
        }
        return everyPass_;
    }

    void Forget(Key key, const Entry& e) {
        if (e.kind == Kind::InEpoll) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr);
        SetOf(e.kind).erase(key);
        if (e.interval >= 0) checks_.erase({e.nextCheck, key});
    }

    // A descriptor that hung up stays ready for good; watching it would spin. Its source is
    // still dispatched on every pass, as one without a descriptor.
    void Retire(Key key, Entry& e) {
        if (e.kind != Kind::InEpoll && e.kind != Kind::Polled) return;
        if (e.kind == Kind::InEpoll) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr);
        SetOf(e.kind).erase(key);
        e.kind = Kind::EveryPass;
        everyPass_.insert(key);
    }

    bool HasPosted() {
        std::lock_guard lock(mutex_);
        return !posted_.empty();
    }

    // One pass's own records: handlers may add or remove sources, or re-enter the pump, while
    // it dispatches, so nothing here points into the pump's containers.
    struct PassSet {
        std::vector<pollfd> fds;  // the epoll set, the wake descriptor, polled and prepared ones
        struct Prepared {
            Key key;
            std::size_t first, end;  // its descriptors: fds[first, end)
        };
        std::vector<Prepared> prepared;
        std::vector<std::pair<Key, std::size_t>> polled;  // a polled source and its slot
        bool viaPoll = false;  // sleep in poll() on fds rather than in epoll_wait()
        int epollSlot = -1;
        int wakeSlot = -1;
        std::uint32_t preparedSleepMs = UINT32_MAX;  // the shortest limit from PreparePoll()
        std::vector<std::pair<Key, short>> ready;    // sources to dispatch and their revents

        int Add(int fd) {
            fds.push_back(pollfd{fd, POLLIN, 0});
            return static_cast<int>(fds.size()) - 1;
        }
    };

    // A pass: sleep until a descriptor is ready, a check is due or the time is up, then
    // dispatch the ready sources and the events posted before.
    void Pass(std::uint32_t max_ms) {
        const auto start = Steady::now();
        PassSet set = GatherPolled();
        const std::uint32_t sleep_ms = std::min(SleepMs(max_ms, start), set.preparedSleepMs);
        Wait(set, HasPosted() ? 0 : sleep_ms, start);
        CollectPolled(set);
        CollectDue(set);
        // Events posted from here on (by handlers or other threads) wait for the next pass.
        const std::size_t due = PostedCount();
        DispatchReady(set);
        RunPosted(due);
    }

    // The descriptors poll() must watch beside the epoll set; usually none, and then the
    // pass sleeps in epoll_wait() alone. Without an epoll set (no descriptors left for one)
    // every descriptor is polled.
    PassSet GatherPolled() {
        PassSet set;
        for (const Key key : polled_) {
            set.polled.emplace_back(key, set.fds.size());
            set.Add(entries_.at(key).fd);
        }
        // A source's PreparePoll() may add or remove sources: walk a copy.
        const std::vector<Key> prepared(prepared_.begin(), prepared_.end());
        for (const Key key : prepared) {
            const auto it = entries_.find(key);
            if (it == entries_.end()) continue;
            const std::size_t first = set.fds.size();
            const int limit = it->second.source->PreparePoll(set.fds);
            set.prepared.push_back({key, first, set.fds.size()});
            if (limit >= 0)
                set.preparedSleepMs = std::min<std::uint32_t>(set.preparedSleepMs, limit);
        }
        if (!set.fds.empty() || !wakeInEpoll_) {
            set.viaPoll = true;
            if (epoll_ >= 0) set.epollSlot = set.Add(epoll_);
            if (wake_ >= 0 && !wakeInEpoll_) set.wakeSlot = set.Add(wake_);
        }
        return set;
    }

    // The longest sleep of this pass: max_ms, shortened by the next periodic check (the
    // caller's wait loops to its own deadline).
    std::uint32_t SleepMs(std::uint32_t max_ms, Steady::time_point start) const {
        std::uint32_t sleep_ms = std::min<std::uint32_t>(max_ms, 1u << 30);
        if (!checks_.empty()) {
            const auto due =
                std::chrono::ceil<std::chrono::milliseconds>(checks_.begin()->first - start);
            sleep_ms = std::min<std::uint32_t>(
                sleep_ms, static_cast<std::uint32_t>(std::max<long long>(0, due.count())));
        }
        return sleep_ms;
    }

    // Sleeps at most sleep_ms, in epoll_wait() or, with descriptors beside the epoll set, in
    // poll(); a signal does not cut the sleep short. Ready sources of the epoll set go to
    // set.ready.
    void Wait(PassSet& set, std::uint32_t sleep_ms, Steady::time_point start) {
        const auto deadline = start + std::chrono::milliseconds(sleep_ms);
        std::array<epoll_event, 256> events;
        int n = 0;
        for (int timeout = static_cast<int>(sleep_ms);;) {
            if (!set.viaPoll) {
                n = ::epoll_wait(epoll_, events.data(), events.size(), timeout);
            } else {
                n = ::poll(set.fds.data(), set.fds.size(), timeout);
                if (n > 0) {
                    const bool epollReady =
                        set.epollSlot >= 0 && (set.fds[set.epollSlot].revents & POLLIN) != 0;
                    n = epollReady ? ::epoll_wait(epoll_, events.data(), events.size(), 0) : 0;
                }
            }
            if (n >= 0 || errno != EINTR) break;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        bool woken = set.wakeSlot >= 0 && (set.fds[set.wakeSlot].revents & POLLIN) != 0;
        for (int i = 0; i < n; ++i) {
            const Key key = events[i].data.u64;
            if (key == kWakeKey) {
                woken = true;
                continue;
            }
            short revents = 0;
            if (events[i].events & EPOLLIN) revents |= POLLIN;
            if (events[i].events & EPOLLHUP) revents |= POLLHUP;
            if (events[i].events & EPOLLERR) revents |= POLLERR;
            set.ready.emplace_back(key, revents);
        }
        if (woken) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
        }
    }

    // Polled descriptors that are ready, and prepared sources that found work in CheckPoll()
    // (asked on every pass, also when the pass did not sleep).
    void CollectPolled(PassSet& set) {
        for (const auto& [key, slot] : set.polled) {
            if (set.fds[slot].revents != 0) set.ready.emplace_back(key, set.fds[slot].revents);
        }
        for (const auto& p : set.prepared) {
            const auto it = entries_.find(p.key);
            if (it == entries_.end()) continue;
            const std::span<const pollfd> fds(set.fds.data() + p.first, p.end - p.first);
            if (it->second.source->CheckPoll(fds)) set.ready.emplace_back(p.key, 0);
        }
    }

    // Sources due for their periodic check, and those dispatched on every pass.
    void CollectDue(PassSet& set) {
        const auto now = Steady::now();
        while (!checks_.empty() && checks_.begin()->first <= now) {
            const Key key = checks_.begin()->second;
            checks_.erase(checks_.begin());
            Entry& e = entries_.at(key);
            e.nextCheck = now + std::chrono::milliseconds(e.interval);
            checks_.emplace(e.nextCheck, key);
            set.ready.emplace_back(key, 0);
        }
        for (const Key key : everyPass_) set.ready.emplace_back(key, 0);
    }

    // Dispatches each ready source once, in the order the sources were added, unless an
    // earlier handler of this pass removed it.
    void DispatchReady(PassSet& set) {
        auto& ready = set.ready;
        std::sort(ready.begin(), ready.end());
        for (std::size_t i = 0; i < ready.size(); ++i) {
            const Key key = ready[i].first;
            short revents = ready[i].second;
            while (i + 1 < ready.size() && ready[i + 1].first == key) revents |= ready[++i].second;
            const auto it = entries_.find(key);
            if (it == entries_.end()) continue;
            if (revents & (POLLHUP | POLLERR | POLLNVAL)) Retire(key, it->second);
            it->second.source->Dispatch();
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

    int epoll_;
    int wake_;
    bool wakeInEpoll_ = false;
    bool orphaned_ = false;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    Key nextKey_ = kWakeKey + 1;
    std::map<Key, Entry> entries_;
    std::unordered_map<EventSource*, Key> keys_;
    std::set<Key> inEpoll_, polled_, everyPass_, prepared_;
    std::set<std::pair<Steady::time_point, Key>> checks_;  // periodic checks, soonest first
};

}  // namespace

EventPump& ThreadPump() {
    // The thread owns its pump, but a source still registered at the thread's end keeps it.
    struct Owner {
        EpollPump* pump = new EpollPump;
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() { pump->Orphan(); }
    };
    thread_local Owner owner;
    return *owner.pump;
}

}  // namespace platform
