/*
 * Drives the system's serial device over a pseudo-terminal whose master side plays the far end of
 * the cable. Tests reach the slave side through a port alias and check exclusive opening, raw
 * transfer, timed reads and writes, and settings as the device reads them back. Failed opens,
 * writes and setting changes leave an errno and a message starting with the path in a DeviceError.
 * Timing checks put the lower bound a few milliseconds under the timeout and the upper one far
 * above it, so a loaded machine does not fail them.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/serial_device.hpp"
#include "test_support/pty_pair.hpp"
#include "test_support/read_calls.hpp"

namespace {

using platform::DeviceError;
using platform::LineSettings;
using platform::Parity;
using platform::StopBits;
using Steady = std::chrono::steady_clock;

// kPort + 1 is used too, for aliases to paths that are no serial port. The control's tests use 43
// and 44, so the numbers do not overlap.
constexpr int kPort = 41;

class TermiosDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pty.Ok()) << "no pseudo-terminals here"; }

    // A failed open is recorded here but does not stop the test, so callers must still check for
    // null before they use the device.
    std::unique_ptr<platform::SerialDevice> Open() {
        auto dev = platform::SystemDevices().Open(platform::DevicePathForPort(kPort), err);
        EXPECT_TRUE(dev) << err.message;
        return dev;
    }

    test_support::PtyPair pty;
    test_support::PortAlias alias{kPort, pty.SlavePath()};
    DeviceError err;
};

TEST_F(TermiosDeviceTest, OpensExclusivelyWithADescriptorAboveZero) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->Path(), pty.SlavePath());
    EXPECT_GT(dev->PollFd(), 0);
    // The first device is still open, so this second open has to be refused.
    EXPECT_FALSE(platform::SystemDevices().Open(platform::DevicePathForPort(kPort), err));
    EXPECT_EQ(err.errnum, EBUSY);
    EXPECT_EQ(err.message,
              pty.SlavePath() + ": Device or resource busy; the port is in use by another program");
    dev.reset();
    EXPECT_TRUE(Open()) << "closing releases the port";
}

TEST_F(TermiosDeviceTest, ADescriptorZeroIsMovedAway) {
    // Keeps standard input aside. Once 0 is closed it is the lowest free descriptor, the one the
    // next open() is given, so the device has to move itself to a higher one.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    auto dev = platform::SystemDevices().Open(platform::DevicePathForPort(kPort), err);
    // The number is noted and the device closed before standard input goes back, and the check
    // waits until after that, so a failure still leaves descriptor 0 restored. A failed open
    // counts as -1 and fails the same check.
    const int fd = dev ? dev->PollFd() : -1;
    dev.reset();
    ASSERT_EQ(dup2(saved, 0), 0);
    ::close(saved);
    EXPECT_GT(fd, 0) << err.message;
}

TEST_F(TermiosDeviceTest, RefusesMissingDevicesAndWhatIsNoSerialPort) {
    char file[] = "/tmp/platform_test_XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        std::string path;
        int errnum;
    };
    // A plain file, the null device and a directory all exist but are no terminals, and all must
    // report ENOTTY. For the directory this differs from the EISDIR that open() gives when asked
    // to write.
    for (const Case& c : {Case{"/dev/does-not-exist", ENOENT}, Case{file, ENOTTY},
                          Case{"/dev/null", ENOTTY}, Case{"/tmp", ENOTTY}}) {
        // Lives for one turn of the loop, so the same port number can point to the next path.
        test_support::PortAlias other(kPort + 1, c.path);
        EXPECT_FALSE(platform::SystemDevices().Open(platform::DevicePathForPort(kPort + 1), err))
            << c.path;
        EXPECT_EQ(err.errnum, c.errnum) << c.path;
        EXPECT_EQ(err.message.rfind(c.path + ": ", 0), 0u) << err.message;
    }
    std::remove(file);
    EXPECT_FALSE(platform::SystemDevices().Open(platform::DevicePathForPort(0), err));
    EXPECT_EQ(err.errnum, ENOENT);
}

TEST_F(TermiosDeviceTest, BytesPassBothWaysUntouched) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    std::string all;
    // All 256 values include those a terminal would normally act on: NUL, carriage return, line
    // feed, interrupt (3) and the flow-control pair 17 and 19.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    ASSERT_TRUE(
        dev->Write(reinterpret_cast<const std::uint8_t*>(all.data()), all.size(), 1000, true, err))
        << err.message;
    EXPECT_EQ(pty.Receive(all.size(), 1000), all);

    ASSERT_TRUE(pty.Send(all));
    std::uint8_t b = 0;
    ASSERT_TRUE(dev->ReadByte(b, 1000));
    EXPECT_EQ(b, 0);
    // Starts with the zero byte that ReadByte has just taken, so the result can be compared with
    // the whole string.
    std::string got(1, '\0');
    std::uint8_t buf[512];
    const auto t0 = Steady::now();
    while (got.size() < all.size() && Steady::now() - t0 < std::chrono::seconds(2)) {
        // Blocks for one byte only when nothing waits, which keeps the loop from spinning; the
        // next line then takes the rest without waiting.
        if (dev->Available() == 0 && dev->ReadByte(b, 100)) got.push_back(static_cast<char>(b));
        got.append(reinterpret_cast<char*>(buf), dev->ReadAvailable(buf, sizeof buf));
    }
    EXPECT_EQ(got, all) << "raw mode: no CR/LF mapping, no flow-control characters eaten";
}

TEST_F(TermiosDeviceTest, ReadSomeTakesWhatWaitsInOneRead) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    ASSERT_TRUE(pty.Send("0123456789"));
    std::uint8_t buf[64];
    std::string got;
    const auto t0 = Steady::now();
    // The pseudo-terminal may pass the bytes on in more than one piece.
    while (got.size() < 10 && Steady::now() - t0 < std::chrono::seconds(2)) {
        // With at most 4 bytes a call, the ten need at least three calls, such as 4 + 4 + 2.
        const std::size_t n = dev->ReadSome(buf, 4, 500);
        EXPECT_LE(n, 4u);
        got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(dev->ReadSome(buf, sizeof buf, 50), 0u);
    EXPECT_EQ(dev->ReadSome(buf, 0, 50), 0u);
}

TEST_F(TermiosDeviceTest, ReadByteGivesUpAtItsTimeout) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    std::uint8_t b;
    const auto t0 = Steady::now();
    EXPECT_FALSE(dev->ReadByte(b, 80));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
    EXPECT_GE(ms.count(), 75);
    EXPECT_LT(ms.count(), 500);
    // A timeout of 0 asks without waiting.
    EXPECT_FALSE(dev->ReadByte(b, 0));
}

TEST_F(TermiosDeviceTest, ReadsOnAHungUpLineSleepOutTheirTimeoutWithoutSpinning) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    pty.CloseMaster();  // read() now gives 0 and poll() reports the hang-up at once
    std::uint8_t b = 0;
    std::uint8_t buf[8];

    const struct {
        const char* name;
        std::function<bool()> read;
    } reads[] = {
        {"ReadByte", [&] { return dev->ReadByte(b, 150); }},
        {"ReadSome", [&] { return dev->ReadSome(buf, sizeof buf, 150) != 0; }},
        {"ReadGathered",
         [&] {
             bool quiet = false;
             // Gives true when bytes came or when quiet was not set, so the common EXPECT_FALSE
             // below checks both. The gap of 150 ms has to end this read, well before its limit of
             // 1000.
             return dev->ReadGathered(buf, sizeof buf, 8, 150, 1000, quiet) != 0 || !quiet;
         }},
    };
    for (const auto& r : reads) {
        const long before = test_support::ReadCalls();
        // A negative count means the system offers no such figure, and the comparison below would
        // then prove nothing.
        ASSERT_GE(before, 0) << "no per-thread I/O accounting here";
        const auto t0 = Steady::now();
        EXPECT_FALSE(r.read()) << r.name;
        EXPECT_GE(Steady::now() - t0, std::chrono::milliseconds(145)) << r.name;
        // A spinning loop makes thousands of calls in 150 ms; a sleeping one a handful.
        EXPECT_LE(test_support::ReadCalls() - before - 1, 3) << r.name;
    }
}

// A gathering read returns once the count it waits for has come, or with what came once the
// line has been silent for the gap (or the limit has passed); afterwards a single byte makes the
// descriptor readable again, as a host polling it expects.
TEST_F(TermiosDeviceTest, ReadGatheredEndsOnItsCountOrAfterTheGap) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    std::uint8_t buf[64];
    const auto gathered = [&](std::size_t want, std::uint32_t gap, std::uint32_t limit,
                              bool& quiet) {
        const std::size_t n = dev->ReadGathered(buf, sizeof buf, want, gap, limit, quiet);
        return std::string(reinterpret_cast<char*>(buf), n);
    };
    const auto msSince = [](Steady::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
    };
    // Starts with the opposite of what the first call must store, so a call that leaves it
    // untouched is noticed.
    bool quiet = true;

    ASSERT_TRUE(pty.Send("01234567"));
    // All eight bytes wanted are there, so the read ends on its count without waiting out the gap,
    // and quiet becomes false.
    EXPECT_EQ(gathered(8, 1000, 1000, quiet), "01234567");
    EXPECT_FALSE(quiet);

    ASSERT_TRUE(pty.Send("abc"));
    auto t0 = Steady::now();
    // Three of eight bytes come, then silence: the gap of 100 ms ends the read long before the
    // limit of 5000.
    EXPECT_EQ(gathered(8, 100, 5000, quiet), "abc");
    EXPECT_TRUE(quiet);
    EXPECT_GE(msSince(t0), 95);
    EXPECT_LT(msSince(t0), 1000);

    t0 = Steady::now();
    // Here the limit of 80 ms is shorter than the gap, so the limit ends the read. Nothing came,
    // and quiet is true for this ending too.
    EXPECT_EQ(gathered(8, 5000, 80, quiet), "");
    EXPECT_TRUE(quiet);
    EXPECT_GE(msSince(t0), 75);
    EXPECT_LT(msSince(t0), 1000);

    ASSERT_TRUE(pty.Send("z"));
    pollfd p{dev->PollFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1) << "VMIN left above 1 hides single bytes from poll()";
    EXPECT_EQ(dev->ReadSome(buf, sizeof buf, 100), 1u);
}

TEST_F(TermiosDeviceTest, AWriteTheLineDoesNotTakeTimesOut) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    // Nobody reads the far end: the buffers fill and the write must stop at its limit.
    const std::string big(1 << 20, 'x');
    const auto t0 = Steady::now();
    // Part of the megabyte may already be in the buffers when time runs out, yet the call reports
    // failure: only a complete write counts as success.
    EXPECT_FALSE(
        dev->Write(reinterpret_cast<const std::uint8_t*>(big.data()), big.size(), 100, true, err));
    EXPECT_LT(Steady::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(err.errnum, ETIMEDOUT);
    EXPECT_NE(err.message.find(pty.SlavePath() + ": write timed out"), std::string::npos)
        << err.message;
}

struct ApplyCase {
    LineSettings settings;
    bool ok;
};

// Fields not named here, such as dtr and rts, keep the defaults of LineSettings.
LineSettings Make(std::uint32_t baud, std::uint8_t bits, Parity parity, StopBits stop) {
    LineSettings s;
    s.baudRate = baud;
    s.dataBits = bits;
    s.parity = parity;
    s.stopBits = stop;
    return s;
}

class TermiosApply : public TermiosDeviceTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(TermiosApply, TakesEveryRateAndFormatAUartCanSendAndReadsItBack) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    const ApplyCase& c = GetParam();
    ASSERT_EQ(dev->Apply(c.settings, err), c.ok) << err.message;
    LineSettings back;
    // The settings must be readable after a refused change as well, so this comes before the split
    // between the two outcomes.
    ASSERT_TRUE(dev->GetSettings(back, err)) << err.message;
    if (!c.ok) {
        EXPECT_EQ(err.message.rfind(pty.SlavePath() + ": ", 0), 0u) << err.message;
        return;
    }
    EXPECT_EQ(back.baudRate, c.settings.baudRate);
    EXPECT_EQ(back.dataBits, c.settings.dataBits);
    EXPECT_EQ(back.parity, c.settings.parity);
    EXPECT_EQ(back.stopBits, c.settings.stopBits);
}

// The three refused rows are 1.5 stop bits with 8 data bits, 4 data bits, and a rate of 0. The
// same 1.5 stop bits pass with 5 data bits. 14400 and 250000 have no speed constant in Linux
// termios, so they must be set as custom rates.
INSTANTIATE_TEST_SUITE_P(
    Table, TermiosApply,
    ::testing::Values(ApplyCase{Make(2400, 8, Parity::None, StopBits::One), true},
                      ApplyCase{Make(300, 7, Parity::Even, StopBits::One), true},
                      ApplyCase{Make(115200, 8, Parity::Odd, StopBits::Two), true},
                      ApplyCase{Make(14400, 8, Parity::None, StopBits::One), true},
                      ApplyCase{Make(600, 7, Parity::Mark, StopBits::One), true},
                      ApplyCase{Make(250000, 8, Parity::Space, StopBits::One), true},
                      ApplyCase{Make(9600, 5, Parity::None, StopBits::OneAndHalf), true},
                      ApplyCase{Make(2400, 8, Parity::None, StopBits::OneAndHalf), false},
                      ApplyCase{Make(2400, 4, Parity::None, StopBits::One), false},
                      ApplyCase{Make(0, 8, Parity::None, StopBits::One), false}));

TEST_F(TermiosDeviceTest, RatesSwitchBetweenStandardAndOtherRates) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    // One device takes all the rates in turn, moving between standard ones (2400, 300) and others
    // (14400, 125000). A custom rate left behind by an earlier step would show up in the next
    // value read back.
    for (const std::uint32_t baud : {14400u, 2400u, 76800u, 125000u, 300u}) {
        ASSERT_TRUE(dev->Apply(Make(baud, 7, Parity::Even, StopBits::One), err))
            << baud << " " << err.message;
        LineSettings back;
        ASSERT_TRUE(dev->GetSettings(back, err));
        EXPECT_EQ(back.baudRate, baud);
    }
}

TEST_F(TermiosDeviceTest, LinesBreakAndCountersAbsentOnAPseudoTerminalAreHandled) {
    auto dev = Open();
    ASSERT_TRUE(dev);
    LineSettings s;
    s.dtr = false;
    s.rts = false;
    // A pseudo-terminal has no modem lines to drop, and that must not make the whole change fail.
    EXPECT_TRUE(dev->Apply(s, err)) << err.message;
    EXPECT_TRUE(dev->SetBreak(true, err)) << err.message;
    EXPECT_TRUE(dev->SetBreak(false, err)) << err.message;
    platform::LineCounters c;
    EXPECT_FALSE(dev->Counters(c));
    ASSERT_TRUE(pty.Send("abc"));
    ASSERT_EQ(pty.Receive(0, 0), "");
    std::uint8_t b;
    // Waits until the bytes have begun to arrive. Without it, Available() could be 0 below merely
    // because nothing had come yet, and Discard would not be tested.
    ASSERT_TRUE(dev->ReadByte(b, 1000));
    dev->Discard(true, true);
    EXPECT_EQ(dev->Available(), 0u);
}

}  // namespace
