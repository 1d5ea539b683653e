/*
 * Checks the serial control's properties, raised numbers and comm events on two kinds of line. A
 * pseudo-terminal opened through the system's devices brings real descriptors, hang-ups and
 * sleeping waits, while a fake line on a virtual clock lets counters jump and opens, settings or
 * writes fail on request. A change is put on the line, a pass of the pump lets the control find
 * it, and OnComm records the code that CommEvent() holds at that moment. Handlers run inside the
 * pass, so the tests pump before they look for an event. Counting wrappers measure a pass's device
 * calls.
 */
#include "platform/serial_control.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/raised_error.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/pty_pair.hpp"
#include "test_support/virtual_time.hpp"

namespace {

using platform::RaisedError;
using platform::SerialControl;
using Steady = std::chrono::steady_clock;

// An alias ties this number to the pseudo-terminal's path, and kPort + 1 gets an alias to a path
// that does not exist, so both numbers are taken by these tests.
constexpr int kPort = 43;

/// Runs f and returns the number and description it raised (0 when it raised nothing).
template <typename F>
std::pair<std::int32_t, std::string> Raised(F&& f) {
    // Only RaisedError is caught. Any other exception passes through and fails the test instead of
    // being mistaken for "raised nothing".
    try {
        f();
    } catch (const RaisedError& e) {
        return {e.Number(), e.Description()};
    }
    return {0, ""};
}

// Counts the calling thread's processor time only, so a sleeping wait adds almost nothing while a
// spinning one adds about its whole length. Wall time alone cannot tell the two apart.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Member order matters: alias asks pty for its slave path, and control is built on pump, so each
// must follow what it uses. Destruction runs backwards, which ends the control while the terminal
// and its alias still exist.
class SerialControlPty : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
        // terminal.
        ASSERT_TRUE(pty.Ok()) << "no pseudo-terminals here";
        control.SetCommPort(kPort);
        control.OnComm = [this] {
            events.push_back(control.CommEvent());
            // The bytes are taken inside the event, so received holds only what came with Receive
            // events. The threshold is not set here; a test that wants those events sets it to 1
            // itself.
            if (control.CommEvent() == platform::comevent::Receive) received += control.Input();
        };
    }

    test_support::PtyPair pty;
    test_support::PortAlias alias{kPort, pty.SlavePath()};
    platform::EventPump& pump = platform::ThreadPump();
    SerialControl control{platform::SystemDevices(), pump};
    std::vector<std::int16_t> events;
    std::string received;
};

TEST_F(SerialControlPty, OpensClosesAndReopens) {
    EXPECT_EQ(control.Settings(), "9600,n,8,1");
    control.SetSettings("2400,N,8,1");
    EXPECT_EQ(control.Settings(), "2400,n,8,1");
    // The second round shows that closing gives the device back and leaves the control fit to open
    // it again with the same port and settings.
    for (int round = 0; round < 2; ++round) {
        control.SetPortOpen(true);
        EXPECT_TRUE(control.PortOpen());
        control.Output("SW?vers\r");
        EXPECT_EQ(pty.Receive(8, 1000), "SW?vers\r");
        control.SetPortOpen(false);
        EXPECT_FALSE(control.PortOpen());
        control.SetPortOpen(false);  // closing a closed port does nothing
    }
    control.SetCommPort(0);  // accepted while closed
    EXPECT_EQ(control.CommPort(), 0);
}

TEST_F(SerialControlPty, RaisesTheControlsNumbersWithTheDeviceNamed) {
    // Opens the device directly, past the control, so that the control meets a port somebody else
    // holds.
    const auto busyHolder = [&] {
        platform::DeviceError err;
        return platform::SystemDevices().Open(platform::DevicePathForPort(kPort), err);
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        std::int32_t number;
        std::string inDescription;
    };
    test_support::PortAlias missing(kPort + 1, "/dev/no-such-tty");
    // Lives outside the table because the "busy" case fills it and a later case empties it. In
    // between, the device stays held.
    std::unique_ptr<platform::SerialDevice> holder;
    // The cases form one sequence on one control, and each starts from the state the last one
    // left. "4 data bits at open" relies on the port number set by "busy", and the last two cases
    // need the port that "open twice" leaves open. Moving or removing a case can change the number
    // a later one raises.
    const std::vector<Case> cases = {
        {"port 0",
         [&] {
             // Zero is taken by the setter and refused only by the open, whereas a negative number
             // is refused by the setter at once.
             control.SetCommPort(0);
             control.SetPortOpen(true);
         },
         8002, "port number 0"},
        {"negative port", [&] { control.SetCommPort(-1); }, 8002, "-1"},
        {"missing device",
         [&] {
             control.SetCommPort(kPort + 1);
             control.SetPortOpen(true);
         },
         8002, "/dev/no-such-tty: No such file or directory"},
        {"busy",
         [&] {
             holder = busyHolder();
             control.SetCommPort(kPort);
             control.SetPortOpen(true);
         },
         8010,
         pty.SlavePath() + ": Device or resource busy; the port is in use by another program"},
        {"bad text", [&] { control.SetSettings("2400,n,8"); }, 380, "Invalid property value"},
        {"4 data bits at open",
         [&] {
             // Without this release the open would stop at 8010 for a busy port and never reach
             // the settings. The text "2400,n,4,1" itself is accepted while the port is closed;
             // the open is what refuses it.
             holder.reset();
             control.SetSettings("2400,n,4,1");
             control.SetPortOpen(true);
         },
         8015, pty.SlavePath() + ": 4 data bits are not supported (settings 2400,n,4,1)"},
        {"output while closed", [&] { control.Output("x"); }, 8018, "only when the port is open"},
        {"open twice",
         [&] {
             control.SetSettings("2400,n,8,1");
             // This first open has to succeed; the second one raises 8005 and must not disturb it.
             control.SetPortOpen(true);
             control.SetPortOpen(true);
         },
         8005, pty.SlavePath()},
        {"port change while open", [&] { control.SetCommPort(kPort + 1); }, 8005, pty.SlavePath()},
        {"1.5 stop bits while open", [&] { control.SetSettings("2400,n,8,1.5"); }, 8015,
         "1.5 stop bits need 5 data bits"},
    };
    for (const Case& c : cases) {
        const auto [number, description] = Raised(c.act);
        EXPECT_EQ(number, c.number) << c.what;
        // Looks for a part of the text, since a case may give only the piece that matters, such as
        // the device path.
        EXPECT_NE(description.find(c.inDescription), std::string::npos)
            << c.what << ": " << description;
    }
    EXPECT_TRUE(control.PortOpen()) << "a refused change leaves the open port alone";
    EXPECT_EQ(control.Settings(), "2400,n,8,1") << "a refused change keeps the settings";
    EXPECT_EQ(control.CommPort(), kPort);
    control.SetPortOpen(false);
    control.SetSettings("2400,n,8,1.5");  // taken while closed, refused at the next open
    // The device opens but cannot take 1.5 stop bits with 8 data bits, so the control has to end
    // up closed and not half open.
    EXPECT_EQ(Raised([&] { control.SetPortOpen(true); }).first, 8015);
    EXPECT_FALSE(control.PortOpen());
}

TEST_F(SerialControlPty, InputOfAClosedPortIsEmpty) {
    EXPECT_EQ(control.Input(), "");
    control.SetPortOpen(true);
    // No pass runs between sending and closing, so these bytes are still unread when the port
    // goes. Input() must then give an empty string, where Output() on a closed port raises 8018.
    ASSERT_TRUE(pty.Send("left over"));
    control.SetPortOpen(false);
    EXPECT_EQ(control.Input(), "");
}

TEST_F(SerialControlPty, ReceiveEventsFireOnlyWhileEventsRun) {
    control.SetRThreshold(1);
    control.SetPortOpen(true);
    ASSERT_TRUE(pty.Send("SR\x05\x01\r"));
    // Gives the bytes time to cross the terminal. Without the pause, an empty event list might
    // only mean that they had not arrived yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(events.empty()) << "no event before the thread lets events run";
    const auto t0 = Steady::now();
    // The five bytes may come in several pieces, each with its own event, so passes go on until
    // all are there or two seconds are over.
    while (received.size() < 5 && Steady::now() - t0 < std::chrono::seconds(2)) {
        pump.WaitEvents(100);
    }
    EXPECT_EQ(received, "SR\x05\x01\r");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), platform::comevent::Receive);

    // The bytes were taken from the descriptor, so a wait with nothing new sleeps.
    events.clear();
    const double cpu0 = ThreadCpuMs();
    const auto t1 = Steady::now();
    pump.WaitEvents(150);
    // The bound sits 5 ms under the requested 150 to allow for timer rounding. Together with the
    // 20 ms limit on processor time it shows that the wait neither returned early nor spun.
    EXPECT_GE(Steady::now() - t1, std::chrono::milliseconds(145));
    EXPECT_LT(ThreadCpuMs() - cpu0, 20.0);
    EXPECT_TRUE(events.empty());
}

TEST_F(SerialControlPty, WithoutAThresholdBytesWaitForInput) {
    control.SetPortOpen(true);
    ASSERT_TRUE(pty.Send("abc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without a threshold the pass raises no event, yet the bytes must not be lost: the first
    // Input() returns them all and the second finds nothing.
    pump.WaitEvents(50);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(control.Input(), "abc");
    EXPECT_EQ(control.Input(), "");
}

TEST_F(SerialControlPty, AHangUpDoesNotMakeWaitsSpin) {
    control.SetRThreshold(1);
    control.SetPortOpen(true);
    pty.CloseMaster();
    // Lets the control meet the hang-up before the measured wait. A hung-up descriptor polls as
    // ready at once, so a control that went on watching it would cut the next wait short or keep
    // the thread busy.
    pump.DoEvents();
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Steady::now();
    pump.WaitEvents(150);
    EXPECT_GE(Steady::now() - t0, std::chrono::milliseconds(145));
    EXPECT_LT(ThreadCpuMs() - cpu0, 20.0);
    EXPECT_EQ(control.Input(), "");
}

// The clock is declared first because both the line and the pump are built on it. The line stands
// in for the device factory handed to the control and also plays the far end. OnComm records the
// code before it calls onEvent, so the record is complete even when the hook closes the port or
// throws.
class SerialControlFake : public ::testing::Test {
  protected:
    void SetUp() override {
        control.SetCommPort(2);
        control.SetRThreshold(1);
        control.OnComm = [this] {
            events.push_back(control.CommEvent());
            if (onEvent) onEvent();
        };
    }
    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    test_support::VirtualPump pump{clock};
    SerialControl control{line, pump};
    std::vector<std::int16_t> events;
    std::function<void()> onEvent;
};

TEST_F(SerialControlFake, LineCounterIncreasesBecomeEvents) {
    control.SetPortOpen(true);
    // Counts from before the open are history, not events.
    pump.DoEvents();
    EXPECT_TRUE(events.empty());
    // A counter that rises by more than one still gives a single event: frame goes up by 3 and dsr
    // by 2, yet Frame and DSR each appear once below. Nine counters and one received byte make ten
    // events.
    line.Bump({.cts = 1,
               .dsr = 2,
               .ring = 1,
               .dcd = 1,
               .frame = 3,
               .overrun = 1,
               .parity = 1,
               .brk = 1,
               .bufOverrun = 1});
    line.Arrive("x");
    pump.DoEvents();
    using namespace platform::comevent;
    // The comparison fixes the order too: break and errors first, then the modem lines, and
    // Receive last.
    EXPECT_EQ(events, (std::vector<std::int16_t>{Break, Frame, Overrun, RxOver, RxParity, CTS, DSR,
                                                 CD, Ring, Receive}));
    events.clear();
    pump.DoEvents();
    EXPECT_TRUE(events.empty()) << "each change is reported once";
}

// A modem line that changes while nothing arrives is still reported during a long wait.
TEST_F(SerialControlFake, AModemLineChangeWithoutDataIsReportedWhileWaiting) {
    // Uses the thread's real pump, since the point is how long a wait really sleeps. The fixture's
    // own control stays closed.
    SerialControl onThreadPump{line, platform::ThreadPump()};
    std::vector<std::int16_t> seen;
    onThreadPump.OnComm = [&] { seen.push_back(onThreadPump.CommEvent()); };
    onThreadPump.SetCommPort(2);
    onThreadPump.SetPortOpen(true);
    line.Bump({.cts = 1});
    const auto t0 = Steady::now();
    while (seen.empty() && Steady::now() - t0 < std::chrono::seconds(3)) {
        // The wait asks for five seconds, but the event has to be there within one, so the control
        // must get the sleep shortened even though no byte arrives to wake it.
        platform::ThreadPump().WaitEvents(5000);
    }
    EXPECT_LT(Steady::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(seen, std::vector<std::int16_t>{platform::comevent::CTS});
}

TEST_F(SerialControlFake, SettingsAreAppliedAtOpenAndWhileOpen) {
    control.SetSettings("2400,e,7,1");
    control.SetPortOpen(true);
    EXPECT_EQ(line.Current().baudRate, 2400u);
    EXPECT_EQ(line.Current().parity, platform::Parity::Even);
    control.SetSettings("300,n,8,2");
    EXPECT_EQ(line.Current().stopBits, platform::StopBits::Two);
    line.FailApply(true);
    // The refused text must not replace the stored one, so Settings() still gives the value
    // applied before.
    EXPECT_EQ(Raised([&] { control.SetSettings("1200,n,8,1"); }).first, 8015);
    EXPECT_EQ(control.Settings(), "300,n,8,2");
    control.SetPortOpen(false);
    // FailApply is still in force, so here the open itself works and the settings fail. The
    // control then has to close the device before it raises, or the port would stay held.
    EXPECT_EQ(Raised([&] { control.SetPortOpen(true); }).first, 8015);
    EXPECT_FALSE(line.IsOpen()) << "a port that cannot take the settings is closed again";
}

TEST_F(SerialControlFake, OpenFailuresMapToTheControlsNumbers) {
    struct Case {
        int errnum;
        std::int32_t number;
    };
    // Errors for an absent device give 8002 and ENOTTY gives 8006. The others here give 8010,
    // including EIO, which has nothing to do with a port in use.
    for (const Case c :
         {Case{ENOENT, 8002}, Case{ENXIO, 8002}, Case{ENODEV, 8002}, Case{EBUSY, 8010},
          Case{EACCES, 8010}, Case{EPERM, 8010}, Case{ENOTTY, 8006}, Case{EIO, 8010}}) {
        line.FailOpen(c.errnum);
        const auto [number, description] = Raised([&] { control.SetPortOpen(true); });
        EXPECT_EQ(number, c.number) << c.errnum;
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the device's path.
        EXPECT_EQ(description.rfind("/dev/fake2: ", 0), 0u) << description;
        EXPECT_FALSE(control.PortOpen());
    }
}

TEST_F(SerialControlFake, AHandlerMayCloseThePortInsideAnEvent) {
    control.SetPortOpen(true);
    // Frame comes before Receive in a pass, so the port is already closed when the turn of "data"
    // comes. Only Frame may be recorded, and the pass must not touch the device that the handler
    // closed.
    onEvent = [this] { control.SetPortOpen(false); };
    line.Bump({.frame = 1});
    line.Arrive("data");
    pump.DoEvents();
    EXPECT_EQ(events, std::vector<std::int16_t>{platform::comevent::Frame});
    EXPECT_FALSE(line.IsOpen());
    pump.DoEvents();
}

TEST_F(SerialControlFake, AnInputFloodIsCappedAndReportedNotUnbounded) {
    control.SetRThreshold(0);
    control.SetPortOpen(true);
    // Twenty chunks of 65,536 bytes make 1,310,720, while the control keeps 1,048,576. Sixteen
    // chunks fill it and the other four find no room. With the threshold at 0 no Receive event
    // comes along to empty it.
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 20; ++i) {
        line.Arrive(chunk);
        pump.DoEvents();
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), platform::comevent::RxOver);
    const std::string got = control.Input();
    EXPECT_EQ(got.size(), std::size_t{1} << 20);
    line.Arrive("after");
    pump.DoEvents();
    EXPECT_EQ(control.Input(), "after") << "taking the input makes room again";
}

// Outside a receive event, Input() takes what the device has received whatever ran before:
// bytes that came after the last pass wait in the device, not in a buffer a pass filled.
TEST_F(SerialControlFake, InputOutsideAnEventTakesWhatTheDeviceHolds) {
    struct Case {
        const char* before;
        std::function<void()> step;
    };
    // Every step ends with the port open and nothing waiting; what differs is the state it leaves
    // in the control.
    const Case cases[] = {
        {"nothing", [] {}},
        {"an Input() that found nothing", [this] { EXPECT_EQ(control.Input(), ""); }},
        {"an Input() that took bytes",
         [this] {
             line.Arrive("xy");
             EXPECT_EQ(control.Input(), "xy");
         }},
        {"a receive event",
         [this] {
             onEvent = [this] { EXPECT_EQ(control.Input(), "ev"); };
             line.Arrive("ev");
             pump.DoEvents();
         }},
        {"a receive event whose handler threw",
         [this] {
             // The exception leaves through DoEvents(), so the control must drop its "inside a
             // receive event" state on that path as well. Otherwise the later Input() would look
             // at the finished event's bytes and miss the new ones.
             onEvent = [this] {
                 control.Input();
                 throw std::runtime_error("handler failed");
             };
             line.Arrive("ev");
             EXPECT_THROW(pump.DoEvents(), std::runtime_error);
         }},
        {"a pass without events",
         [this] {
             control.SetRThreshold(0);
             pump.DoEvents();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        control.SetRThreshold(1);
        control.SetPortOpen(true);
        c.step();
        // The hook must go before new bytes come, as it still expects "ev".
        onEvent = nullptr;
        // No pass runs between this arrival and Input(), so the bytes can come only from the
        // device.
        line.Arrive("\x01\x02");
        EXPECT_EQ(control.Input(), "\x01\x02");
        EXPECT_EQ(line.Waiting(), 0u);
        EXPECT_EQ(control.Input(), "");
        control.SetPortOpen(false);
    }
}

TEST_F(SerialControlFake, WriteFailuresRaise8021) {
    control.SetPortOpen(true);
    line.FailWrite(true);
    const auto [number, description] = Raised([&] { control.Output("abc"); });
    EXPECT_EQ(number, 8021);
    EXPECT_EQ(description, "/dev/fake2: Input/output error");
}

/// A fake line's device that counts the reads and counter requests the control makes, and may
/// keep no line counters (as a pseudo-terminal or a raw network port).
class CountingDevice final : public platform::SerialDevice {
  public:
    CountingDevice(std::unique_ptr<platform::SerialDevice> inner, bool counters)
        : inner_(std::move(inner)), counters_(counters) {}
    const std::string& Path() const override { return inner_->Path(); }
    int PollFd() const override { return inner_->PollFd(); }
    bool GetSettings(platform::LineSettings& out, platform::DeviceError& err) override {
        return inner_->GetSettings(out, err);
    }
    bool Apply(const platform::LineSettings& s, platform::DeviceError& err) override {
        return inner_->Apply(s, err);
    }
    std::size_t Available() override { return inner_->Available(); }
    std::size_t ReadAvailable(std::uint8_t* buf, std::size_t max) override {
        ++reads;
        return inner_->ReadAvailable(buf, max);
    }
    bool ReadByte(std::uint8_t& b, std::uint32_t timeout_ms) override {
        return inner_->ReadByte(b, timeout_ms);
    }
    bool Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeout_ms, bool drain,
               platform::DeviceError& err) override {
        return inner_->Write(data, n, timeout_ms, drain, err);
    }
    void Discard(bool input, bool output) override { inner_->Discard(input, output); }
    bool SetBreak(bool on, platform::DeviceError& err) override {
        return inner_->SetBreak(on, err);
    }
    bool Counters(platform::LineCounters& out) override {
        // Counted before the answer is known, so a request that the port refuses shows up as well.
        ++counterRequests;
        return counters_ && inner_->Counters(out);
    }
    // Static because the control creates and owns the device during its open, and the test has no
    // pointer to it. The counts are therefore shared by all instances and suit one open device at
    // a time.
    static inline int reads = 0;
    static inline int counterRequests = 0;

  private:
    std::unique_ptr<platform::SerialDevice> inner_;
    bool counters_;
};

class CountingDevices final : public platform::SerialDeviceFactory {
  public:
    CountingDevices(platform::SerialDeviceFactory& inner, bool counters)
        : inner_(inner), counters_(counters) {}
    std::unique_ptr<platform::SerialDevice> Open(std::string_view port,
                                                 platform::DeviceError& err) override {
        // Reset before the open, so the counts start at zero for each port and include the request
        // the control makes while opening.
        CountingDevice::reads = 0;
        CountingDevice::counterRequests = 0;
        auto device = inner_.Open(port, err);
        if (!device) return nullptr;
        return std::make_unique<CountingDevice>(std::move(device), counters_);
    }

  private:
    platform::SerialDeviceFactory& inner_;
    bool counters_;
};

// Each pass costs one read for what waits (more only while reads fill the buffer), none for
// Input() inside the receive event, and a counter request only where the port keeps counters.
TEST(SerialControlReceivePath, ReadsWhatWaitsOnceAndAsksAPortWithoutCountersOnce) {
    struct Case {
        bool counters;
        std::size_t waiting;
        int readsPerPass;
    };
    // A read that fills the buffer calls for another. With a buffer of 4,096 bytes, 10,000 bytes
    // take 4,096 + 4,096 + 1,808, three reads. 8,192 bytes also take three, as only an empty third
    // read shows that nothing is left.
    for (const Case c :
         {Case{false, 3, 1}, Case{true, 3, 1}, Case{false, 10000, 3}, Case{false, 8192, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.counters << " " << c.waiting);
        test_support::VirtualClock clock;
        test_support::FakeLine line{clock};
        test_support::VirtualPump pump{clock};
        CountingDevices devices{line, c.counters};
        SerialControl control{devices, pump};
        std::string received;
        std::vector<std::int16_t> events;
        control.OnComm = [&] {
            events.push_back(control.CommEvent());
            received += control.Input();
            received += control.Input();  // nothing more: the pass's read emptied the device
        };
        control.SetCommPort(2);
        control.SetRThreshold(1);
        control.SetPortOpen(true);
        EXPECT_EQ(CountingDevice::counterRequests, 1) << "asked at open";
        const int passes = 3;
        for (int pass = 0; pass < passes; ++pass) {
            const int readsBefore = CountingDevice::reads;
            line.Arrive(std::string(c.waiting, static_cast<char>('a' + pass)));
            pump.DoEvents();
            EXPECT_EQ(CountingDevice::reads - readsBefore, c.readsPerPass);
        }
        EXPECT_EQ(received.size(), c.waiting * passes);
        // One Receive per pass, however many bytes came: 10,000 bytes with a threshold of 1 still
        // make a single event.
        EXPECT_EQ(events, std::vector<std::int16_t>(passes, platform::comevent::Receive));
        // With counters, the request at open and one for each of three passes make 4. Without
        // them, the refusal at open settles it and the count stays at 1.
        EXPECT_EQ(CountingDevice::counterRequests, c.counters ? 1 + passes : 1);
        // Outside an event, Input() reads the device.
        line.Arrive("late");
        EXPECT_EQ(control.Input(), "late");
    }
}

}  // namespace
