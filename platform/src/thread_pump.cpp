#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    }

  private:
    struct Entry {
        EventSource* source;
        int deadFd;  // a descriptor that reported hang-up or error: no longer polled
        Steady::time_point nextCheck{};  // when a source with a check interval is due
    };

    Entry* Find(EventSource* source) {
        for (Entry& e : sources_) {
            if (e.source == source) return &e;
        }
        return nullptr;
    }

    bool HasPosted() {
        std::lock_guard lock(mutex_);
        return !posted_.empty();
    }

    void Pass(std::uint32_t max_ms) {
        // Snapshot: handlers may add or remove sources, or re-enter the pump, during the pass.
        struct Watched {
            EventSource* source;
            int fd;
            short revents;
        };
        std::vector<Watched> watched;
        std::vector<pollfd> fds;
        for (Entry& e : sources_) {
            const int fd = e.source->PollFd();
            if (fd != e.deadFd) e.deadFd = -1;  // a new descriptor gets a fresh chance
            watched.push_back(Watched{e.source, fd, 0});
            if (fd >= 0 && fd != e.deadFd) fds.push_back(pollfd{fd, POLLIN, 0});
        }
        if (wake_ >= 0) fds.push_back(pollfd{wake_, POLLIN, 0});

        // A source's periodic check shortens the sleep; the caller's wait loops to its deadline.
        const auto start = Steady::now();
        std::uint32_t sleep_ms = std::min<std::uint32_t>(max_ms, 1u << 30);
        for (Entry& e : sources_) {
            const int interval = e.source->CheckIntervalMs();
            if (interval < 0) continue;
            if (e.nextCheck == Steady::time_point{}) {
                e.nextCheck = start + std::chrono::milliseconds(interval);
            }
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(e.nextCheck - start);
            sleep_ms = std::min<std::uint32_t>(
                sleep_ms, static_cast<std::uint32_t>(std::max<long long>(0, due.count())));
        }

        const auto deadline = start + std::chrono::milliseconds(sleep_ms);
        for (int timeout = HasPosted() ? 0 : static_cast<int>(sleep_ms);;) {
            const int r = ::poll(fds.data(), fds.size(), timeout);
            if (r >= 0 || errno != EINTR) break;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (wake_ >= 0 && (fds.back().revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
        }
        for (Watched& w : watched) {
            for (const pollfd& p : fds) {
                if (p.fd == w.fd) w.revents = p.revents;
            }
        }
        // Events posted from here on (by handlers or other threads) wait for the next pass.
        std::size_t due;
        {
            std::lock_guard lock(mutex_);
            due = posted_.size();
        }

        const auto now = Steady::now();
        for (const Watched& w : watched) {
            Entry* e = Find(w.source);
            if (e == nullptr) continue;  // removed by an earlier handler of this pass
            const int interval = e->source->CheckIntervalMs();
            const bool checkDue = interval >= 0 && e->nextCheck <= now;
            if (checkDue) e->nextCheck = now + std::chrono::milliseconds(interval);
            const bool polled = w.fd >= 0 && w.fd != e->deadFd;
            if (polled && w.revents == 0 && !checkDue) continue;
            if (polled && (w.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // A hung-up descriptor stays ready for good; polling it would spin. The source is
                // still dispatched on every pass, as one without a descriptor.
                e->deadFd = w.fd;
            }
            w.source->Dispatch();
        }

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
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Entry> sources_;
};

}  // namespace

EventPump& ThreadPump() {
    thread_local PollPump pump;
    return pump;
}

}  // namespace platform
