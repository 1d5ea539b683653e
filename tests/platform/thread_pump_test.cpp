#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_pump.hpp"

namespace {

using Steady = std::chrono::steady_clock;

long long MsSince(Steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

/// CPU time of the calling thread, to tell sleeping from spinning.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/// A source over a pipe: readable when the test writes to it.
struct PipeSource : platform::EventSource {
    PipeSource() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~PipeSource() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int PollFd() const override { return fds[0]; }
    void Dispatch() override {
        ++dispatched;
        char buf[64];
        while (::read(fds[0], buf, sizeof buf) > 0) {
        }
        if (onDispatch) onDispatch();
    }
    void Poke() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
    int fds[2] = {-1, -1};
    int dispatched = 0;
    std::function<void()> onDispatch;
};

TEST(ThreadPump, SleepsUntilTheDeadlineWhenNothingIsPending) {
    platform::EventPump& pump = platform::ThreadPump();
    PipeSource idle;
    pump.AddSource(idle);
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Steady::now();
    pump.WaitEvents(200);
    const long long waited = MsSince(t0);
    const double cpu = ThreadCpuMs() - cpu0;
    pump.RemoveSource(idle);
    EXPECT_GE(waited, 195);
    EXPECT_LT(waited, 400);
    EXPECT_LT(cpu, 20.0) << "a wait with nothing pending must sleep, not spin";
    EXPECT_EQ(idle.dispatched, 0);
}

// Modem-line counters raise no readiness; a source that asks for a periodic check gets its
// pass on time, and a waiting loop still sleeps between checks.
TEST(ThreadPump, ASourcesCheckIntervalBringsItsPassWithoutInput) {
    struct CheckedSource : PipeSource {
        int CheckIntervalMs() const override { return 40; }
    } checked;
    platform::EventPump& pump = platform::ThreadPump();
    pump.AddSource(checked);
    const auto t0 = Steady::now();
    const double cpu0 = ThreadCpuMs();
    while (checked.dispatched < 3 && MsSince(t0) < 2000) pump.WaitEvents(2000);
    const long long waited = MsSince(t0);
    const double cpu = ThreadCpuMs() - cpu0;
    pump.RemoveSource(checked);
    EXPECT_EQ(checked.dispatched, 3);
    EXPECT_GE(waited, 110);
    EXPECT_LT(waited, 1000);
    EXPECT_LT(cpu, 20.0);
}

TEST(ThreadPump, PostFromAnotherThreadWakesAWaitAndRunsOnThePumpThread) {
    platform::EventPump& pump = platform::ThreadPump();
    const auto self = std::this_thread::get_id();
    std::thread::id ranOn;
    std::thread poster([&pump, &ranOn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pump.Post([&ranOn] { ranOn = std::this_thread::get_id(); });
    });
    const auto t0 = Steady::now();
    pump.WaitEvents(5000);
    const long long waited = MsSince(t0);
    poster.join();
    EXPECT_EQ(ranOn, self);
    EXPECT_LT(waited, 2000);
}

TEST(ThreadPump, ReadySourcesAndPostedEventsRunInOnePassAndLaterPostsWait) {
    platform::EventPump& pump = platform::ThreadPump();
    PipeSource a;
    pump.AddSource(a);
    std::vector<int> ran;
    a.onDispatch = [&] { pump.Post([&] { ran.push_back(2); }); };
    pump.Post([&] { ran.push_back(1); });
    a.Poke();
    pump.DoEvents();
    EXPECT_EQ(a.dispatched, 1);
    EXPECT_EQ(ran, std::vector<int>{1}) << "posted during the pass: runs in the next";
    pump.DoEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.dispatched, 1) << "drained source not dispatched again";
    pump.RemoveSource(a);
}

TEST(ThreadPump, HandlersMayReenterAndChangeSourcesDuringAPass) {
    platform::EventPump& pump = platform::ThreadPump();
    PipeSource a, b, c;
    pump.AddSource(a);
    pump.AddSource(b);
    int nested = 0;
    a.onDispatch = [&] {
        pump.RemoveSource(b);  // b is ready too, but gone before its turn
        pump.AddSource(c);
        c.Poke();
        ++nested;
        pump.DoEvents();  // re-entry: c is picked up inside
        pump.WaitEvents(10);
    };
    a.Poke();
    b.Poke();
    pump.DoEvents();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(a.dispatched, 1);
    EXPECT_EQ(b.dispatched, 0);
    EXPECT_EQ(c.dispatched, 1);
    pump.RemoveSource(a);
    pump.RemoveSource(c);
}

TEST(ThreadPump, AHungUpDescriptorDoesNotMakeWaitsSpin) {
    platform::EventPump& pump = platform::ThreadPump();
    PipeSource s;
    ::close(s.fds[1]);  // the writer is gone: poll() reports POLLHUP from now on
    s.fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pump.AddSource(s);
    pump.DoEvents();
    EXPECT_EQ(s.dispatched, 1);
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Steady::now();
    pump.WaitEvents(150);
    EXPECT_GE(MsSince(t0), 145);
    EXPECT_LT(ThreadCpuMs() - cpu0, 20.0);
    EXPECT_EQ(s.dispatched, 2) << "still dispatched once per pass";
    pump.RemoveSource(s);
}

// The pump watches descriptors in an epoll set; those epoll refuses (a descriptor another
// source already put there, a device without poll support such as /dev/null, which is always
// ready) are still watched. Ready sources run in the order they were added.
TEST(ThreadPump, DescriptorsEpollRefusesAreWatchedAndReadySourcesRunInAddedOrder) {
    platform::EventPump& pump = platform::ThreadPump();
    PipeSource first, idle, shared;
    struct SameDescriptor : platform::EventSource {
        explicit SameDescriptor(int fd) : fd_(fd) {}
        int PollFd() const override { return fd_; }
        void Dispatch() override {
            if (onDispatch) onDispatch();
        }
        int fd_;
        std::function<void()> onDispatch;
    } twin(shared.fds[0]);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    SameDescriptor alwaysReady(devNull);
    std::vector<std::string> order;
    first.onDispatch = [&] { order.push_back("first"); };
    idle.onDispatch = [&] { order.push_back("idle"); };
    twin.onDispatch = [&] { order.push_back("twin"); };
    shared.onDispatch = [&] { order.push_back("shared"); };
    alwaysReady.onDispatch = [&] { order.push_back("null"); };
    pump.AddSource(alwaysReady);
    pump.AddSource(twin);  // in the epoll set before its descriptor's owner
    pump.AddSource(first);
    pump.AddSource(idle);
    pump.AddSource(shared);

    first.Poke();
    // twin does not read, so the shared pipe stays ready until its owner drains it.
    shared.Poke();
    const auto t0 = Steady::now();
    pump.WaitEvents(2000);
    EXPECT_LT(MsSince(t0), 500);
    EXPECT_EQ(order, (std::vector<std::string>{"null", "twin", "first", "shared"}));

    order.clear();
    shared.Poke();
    pump.DoEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"null", "twin", "shared"}))
        << "a descriptor watched for two sources wakes both";
    for (platform::EventSource* s : std::initializer_list<platform::EventSource*>{
             &alwaysReady, &twin, &first, &idle, &shared}) {
        pump.RemoveSource(*s);
    }
    ::close(devNull);
}

// One thread holds many sources; only those with input are dispatched, and a source added
// again after leaving is watched again.
TEST(ThreadPump, AmongManyQuietSourcesOnlyTheReadyOnesRun) {
    platform::EventPump& pump = platform::ThreadPump();
    std::vector<std::unique_ptr<PipeSource>> sources(200);
    for (auto& s : sources) {
        s = std::make_unique<PipeSource>();
        pump.AddSource(*s);
    }
    sources[7]->Poke();
    sources[150]->Poke();
    pump.WaitEvents(2000);
    pump.RemoveSource(*sources[150]);
    pump.AddSource(*sources[150]);
    sources[150]->Poke();
    pump.WaitEvents(2000);
    int total = 0;
    for (auto& s : sources) total += s->dispatched;
    EXPECT_EQ(sources[7]->dispatched, 1);
    EXPECT_EQ(sources[150]->dispatched, 2);
    EXPECT_EQ(total, 3);
    for (auto& s : sources) pump.RemoveSource(*s);
}

TEST(ThreadPump, EachThreadHasItsOwnPump) {
    platform::EventPump* mine = &platform::ThreadPump();
    platform::EventPump* other = nullptr;
    std::thread([&] { other = &platform::ThreadPump(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, &platform::ThreadPump());
}

}  // namespace
