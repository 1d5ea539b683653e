// Sources that bring several descriptors and a timeout of their own to each pass of the pump,
// the way a toolkit's main loop joins it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "platform/event_pump.hpp"

namespace {

using Steady = std::chrono::steady_clock;

long long MsSince(Steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

/// Two pipes and an optional timeout, like a main loop with a display connection and a timer.
struct LoopSource : platform::EventSource {
    LoopSource() {
        for (auto& p : pipes) EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    }
    ~LoopSource() override {
        for (auto& p : pipes) {
            ::close(p[0]);
            ::close(p[1]);
        }
    }
    int PollFd() const override { return kNoPollFd; }
    int PreparePoll(std::vector<pollfd>& fds) override {
        ++prepared;
        for (auto& p : pipes) fds.push_back(pollfd{p[0], POLLIN, 0});
        return timeoutMs;
    }
    bool CheckPoll(std::span<const pollfd> fds) override {
        seen.assign(fds.begin(), fds.end());
        bool ready = false;
        for (const pollfd& p : fds) ready = ready || (p.revents & POLLIN) != 0;
        return ready || timeoutMs == 0;
    }
    void Dispatch() override {
        ++dispatched;
        char buf[16];
        for (auto& p : pipes) {
            while (::read(p[0], buf, sizeof buf) > 0) {
            }
        }
    }
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    int timeoutMs = -1;
    int prepared = 0;
    int dispatched = 0;
    std::vector<pollfd> seen;
};

TEST(PreparedPoll, EachDescriptorWakesThePassAndOnlyReadinessDispatches) {
    platform::EventPump& pump = platform::ThreadPump();
    LoopSource loop;
    pump.AddSource(loop);

    pump.DoEvents();
    EXPECT_EQ(loop.prepared, 1);
    EXPECT_EQ(loop.dispatched, 0) << "no descriptor ready: no dispatch";
    ASSERT_EQ(loop.seen.size(), 2u) << "CheckPoll gets back exactly its own descriptors";
    EXPECT_EQ(loop.seen[0].fd, loop.pipes[0][0]);
    EXPECT_EQ(loop.seen[1].fd, loop.pipes[1][0]);

    ASSERT_EQ(::write(loop.pipes[1][1], "x", 1), 1);
    const auto t0 = Steady::now();
    pump.WaitEvents(2000);
    EXPECT_LT(MsSince(t0), 500) << "the second descriptor must wake the pass";
    EXPECT_EQ(loop.dispatched, 1);
    EXPECT_NE(loop.seen[1].revents & POLLIN, 0);
    pump.RemoveSource(loop);
}

TEST(PreparedPoll, TheSourcesTimeoutShortensTheSleep) {
    platform::EventPump& pump = platform::ThreadPump();
    LoopSource loop;
    loop.timeoutMs = 50;
    pump.AddSource(loop);
    const auto t0 = Steady::now();
    pump.WaitEvents(2000);
    const long long waited = MsSince(t0);
    pump.RemoveSource(loop);
    EXPECT_GE(waited, 45);
    EXPECT_LT(waited, 1000);
}

// A toolkit's prepare step may run code that adds or removes sources (a window closed by a
// timer): the pass goes on with the sources that are left.
TEST(PreparedPoll, APrepareStepMayRemoveAndAddSources) {
    platform::EventPump& pump = platform::ThreadPump();
    struct Closing : LoopSource {
        std::function<void()> onPrepare;
        int PreparePoll(std::vector<pollfd>& fds) override {
            if (onPrepare) std::exchange(onPrepare, nullptr)();
            return LoopSource::PreparePoll(fds);
        }
    } first;
    LoopSource second, third;
    pump.AddSource(first);
    pump.AddSource(second);
    first.onPrepare = [&] {
        pump.RemoveSource(second);
        pump.AddSource(third);
    };
    ASSERT_EQ(::write(second.pipes[0][1], "x", 1), 1);
    pump.DoEvents();
    EXPECT_EQ(second.prepared, 0) << "removed before its turn";
    EXPECT_EQ(second.dispatched, 0);
    ASSERT_EQ(::write(third.pipes[0][1], "x", 1), 1);
    pump.DoEvents();
    EXPECT_EQ(third.dispatched, 1) << "added during a pass: watched from the next";
    pump.RemoveSource(first);
    pump.RemoveSource(third);
}

}  // namespace
