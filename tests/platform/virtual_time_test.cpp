#include "test_support/virtual_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/fake_line.hpp"

namespace {

using test_support::FakeLine;
using test_support::LineEvent;
using test_support::VirtualClock;
using test_support::VirtualPump;

TEST(VirtualClock, RunsActionsInTimeOrderThenScheduleOrderAtTheirTick) {
    VirtualClock clock(0xFFFFFFF0u);  // crosses the 32-bit wrap on the way
    std::vector<std::string> ran;
    clock.At(30, [&] { ran.push_back("c@" + std::to_string(clock.NowMs())); });
    clock.At(10, [&] { ran.push_back("a@" + std::to_string(clock.NowMs())); });
    clock.At(10, [&] {
        ran.push_back("b@" + std::to_string(clock.NowMs()));
        clock.At(5, [&] { ran.push_back("nested@" + std::to_string(clock.NowMs())); });
    });
    EXPECT_EQ(clock.UntilNext(), 10);
    clock.Advance(20);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0], "a@4294967290");
    EXPECT_EQ(ran[1], "b@4294967290");
    EXPECT_EQ(ran[2], "nested@4294967295");
    EXPECT_EQ(clock.NowMs(), 4u);
    EXPECT_EQ(clock.UntilNext(), 10);
    clock.Advance(10);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[3], "c@14");
    EXPECT_EQ(clock.UntilNext(), -1);
}

class VirtualPumpTest : public ::testing::Test {
  protected:
    struct CountingSource : platform::EventSource {
        int PollFd() const override { return -1; }
        void Dispatch() override {
            ++dispatched;
            if (onDispatch) onDispatch();
        }
        int dispatched = 0;
        std::function<void()> onDispatch;
    };
    VirtualClock clock;
    VirtualPump pump{clock};
};

TEST_F(VirtualPumpTest, WaitAdvancesToTheNextActionOrTheDeadline) {
    const std::uint32_t t0 = clock.NowMs();
    pump.WaitEvents(100);  // nothing scheduled: the whole wait passes
    EXPECT_EQ(clock.NowMs() - t0, 100u);
    clock.At(30, [] {});
    pump.WaitEvents(100);
    EXPECT_EQ(clock.NowMs() - t0, 130u);
    pump.Post([] {});
    pump.WaitEvents(100);  // a posted event is pending: no time passes
    EXPECT_EQ(clock.NowMs() - t0, 130u);
    EXPECT_EQ(pump.Passes(), 3u);
}

TEST_F(VirtualPumpTest, SourcesRunEveryPassAndMayLeaveOrReenterDuringIt) {
    CountingSource a, b;
    pump.AddSource(a);
    pump.AddSource(b);
    a.onDispatch = [&] { pump.RemoveSource(b); };
    pump.DoEvents();
    EXPECT_EQ(a.dispatched, 1);
    EXPECT_EQ(b.dispatched, 0);  // removed before its turn came

    int nested = 0;
    a.onDispatch = [&] {
        if (nested++ == 0) pump.DoEvents();
    };
    pump.DoEvents();
    EXPECT_EQ(a.dispatched, 3);
}

TEST_F(VirtualPumpTest, EventsPostedDuringAPassWaitForTheNext) {
    std::vector<int> ran;
    pump.Post([&] {
        ran.push_back(1);
        pump.Post([&] { ran.push_back(2); });
    });
    pump.DoEvents();
    EXPECT_EQ(ran, std::vector<int>{1});
    pump.DoEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

class FakeLineTest : public ::testing::Test {
  protected:
    VirtualClock clock;
    FakeLine line{clock};
    platform::DeviceError err;
};

TEST_F(FakeLineTest, ReadByteWaitsInVirtualTimeForScheduledBytes) {
    auto dev = line.Open("/dev/fake3", err);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->Path(), "/dev/fake3");
    EXPECT_EQ(dev->PollFd(), -1);
    const std::uint32_t t0 = clock.NowMs();
    line.Arrive("AB", 40);
    std::uint8_t b = 0;
    EXPECT_FALSE(dev->ReadByte(b, 30));
    EXPECT_EQ(clock.NowMs() - t0, 30u);
    ASSERT_TRUE(dev->ReadByte(b, 30));
    EXPECT_EQ(b, 'A');
    EXPECT_EQ(clock.NowMs() - t0, 40u);
    EXPECT_EQ(dev->Available(), 1u);
    ASSERT_TRUE(dev->ReadByte(b, 0));
    EXPECT_EQ(b, 'B');
    EXPECT_FALSE(dev->ReadByte(b, 0));
}

TEST_F(FakeLineTest, ResponderAnswersEachWriteAfterItsDelay) {
    line.OnWrite([](const std::string& w) { return w == "ping" ? std::string("pong") : ""; }, 50);
    auto dev = line.Open("/dev/fake1", err);
    ASSERT_TRUE(dev);
    const std::string ping = "ping";
    ASSERT_TRUE(dev->Write(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size(), 100,
                           true, err));
    EXPECT_EQ(line.Waiting(), 0u);
    clock.Advance(49);
    EXPECT_EQ(line.Waiting(), 0u);
    clock.Advance(1);
    std::uint8_t buf[8];
    ASSERT_EQ(dev->ReadAvailable(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");
    EXPECT_EQ(line.Written(), "ping");

    line.FailWrite(true);
    EXPECT_FALSE(
        dev->Write(reinterpret_cast<const std::uint8_t*>(ping.data()), 4, 100, false, err));
    EXPECT_EQ(err.message, "/dev/fake1: Input/output error");
    EXPECT_EQ(line.Written(), "ping");
}

TEST_F(FakeLineTest, ApplyTakesOnlyWhatARealPortTakes) {
    auto dev = line.Open("/dev/fake1", err);
    ASSERT_TRUE(dev);
    struct Case {
        std::uint8_t bits;
        platform::StopBits stop;
        bool ok;
    };
    const Case cases[] = {
        {8, platform::StopBits::One, true},  {5, platform::StopBits::OneAndHalf, true},
        {7, platform::StopBits::Two, true},  {8, platform::StopBits::OneAndHalf, false},
        {4, platform::StopBits::One, false}, {9, platform::StopBits::One, false},
    };
    for (const Case& c : cases) {
        platform::LineSettings s;
        s.dataBits = c.bits;
        s.stopBits = c.stop;
        EXPECT_EQ(dev->Apply(s, err), c.ok) << int(c.bits);
        if (c.ok) {
            EXPECT_EQ(line.Current(), s);
        }
    }
    line.FailApply(true);
    EXPECT_FALSE(dev->Apply(platform::LineSettings{}, err));
}

TEST_F(FakeLineTest, RecordsOpenCloseBreakDiscardAndFailsOpensOnRequest) {
    line.Arrive("junk");
    {
        auto dev = line.Open("/dev/fake2", err);
        ASSERT_TRUE(dev);
        EXPECT_TRUE(line.IsOpen());
        EXPECT_EQ(line.OpenedPort(), 2);
        EXPECT_FALSE(line.Open("/dev/fake2", err)) << "a second open of an exclusive port";
        EXPECT_EQ(err.errnum, EBUSY);
        ASSERT_TRUE(dev->SetBreak(true, err));
        dev->Discard(true, false);
        EXPECT_EQ(line.Waiting(), 0u);
        line.Bump({.ring = 2, .frame = 1});
        platform::LineCounters c;
        ASSERT_TRUE(dev->Counters(c));
        EXPECT_EQ(c.ring, 2u);
        EXPECT_EQ(c.frame, 1u);
    }
    EXPECT_FALSE(line.IsOpen());
    using K = LineEvent::Kind;
    std::vector<K> kinds;
    for (const LineEvent& e : line.Events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<K>{K::Open, K::Break, K::Discard, K::Close}));
    EXPECT_TRUE(line.Events()[1].on);
    EXPECT_TRUE(line.Events()[2].on);
    EXPECT_FALSE(line.Events()[2].output);

    line.FailOpen(EACCES);
    EXPECT_FALSE(line.Open("/dev/fake4", err));
    EXPECT_EQ(err.errnum, EACCES);
    EXPECT_EQ(err.message, "/dev/fake4: Permission denied");
    line.FailOpen(0);
    EXPECT_TRUE(line.Open("/dev/fake4", err));
}

TEST_F(FakeLineTest, BytesArrivingNowWakeAVirtualWaitAtOnce) {
    VirtualPump pump(clock);
    const std::uint32_t t0 = clock.NowMs();
    line.Arrive("x");
    pump.WaitEvents(500);
    EXPECT_EQ(clock.NowMs(), t0);
}

}  // namespace
