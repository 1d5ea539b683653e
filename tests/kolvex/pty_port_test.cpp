// InitCom and CloseCom on real termios devices: pseudo-terminals, a missing and a busy device.
// A pseudo-terminal carries no modem lines; those are checked on the fake line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "Kolvex.h"
#include "link.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/pty_pair.hpp"
#include "test_support/read_calls.hpp"

namespace {

// Runs the port functions against the system's own serial layer instead of a fake. The fixture
// creates a pseudo-terminal and maps a port number to its slave side, so InitCom opens it like any
// serial device. The tests then look from outside: at the descriptor, at the settings read back
// from the device, and at the bytes arriving on the other end. Port state is global, which is why
// it is reset before and after a test.
constexpr int kPort = 41;

class PtyPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(nullptr, nullptr);
        platform::SetDebugHandler([this](std::string_view t) { trace_ += t; });
        ASSERT_TRUE(pty_.Ok());
    }
    void TearDown() override {
        kolvex::testing::ResetState();
        // The handler holds a pointer to this fixture, so it has to be replaced before the fixture
        // is destroyed.
        platform::SetDebugHandler({});
    }

    test_support::PtyPair pty_;
    // Declared after pty_ because its initializer asks pty_ for the slave path; members are built
    // in the order of declaration.
    test_support::PortAlias alias_{kPort, pty_.SlavePath()};
    std::string trace_;
};

// While the port is open GetCommHnd returns the real descriptor, and 0 means closed. The
// close-on-exec flag keeps child processes from inheriting the device. A second CloseCom has
// nothing to close and returns 1.
TEST_F(PtyPortTest, OpensConfiguresAndCloses) {
    const ComPara p{kPort, 9600, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    const int fd = GetCommHnd();
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    platform::LineSettings s{};
    ASSERT_TRUE(kolvex::core::DefaultLink().port.ReadSettings(s));
    EXPECT_EQ(s.baudRate, 9600u);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(CloseCom(0), 0);
    EXPECT_EQ(GetCommHnd(), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor closed";
    EXPECT_EQ(CloseCom(0), 1);
}

// Unusual values are replaced in some fields and refused in others: baud rate 0 becomes 300,
// parity 5 becomes even and stop value 3 becomes one stop bit, while 9 data bits return 2. Rows
// run without a CloseCom between them, so InitCom also has to cope with a port that is still open.
TEST_F(PtyPortTest, SettingsReachTheDevice) {
    using platform::Parity;
    using platform::StopBits;
    struct Case {
        ComPara para;
        int32_t result;
        uint32_t baud = 0;
        uint8_t dataBits = 0;
        Parity parity = Parity::None;
        StopBits stop = StopBits::One;
    };
    const Case cases[] = {
        {{kPort, 115200, 8, 0, 0}, 0, 115200, 8, Parity::None, StopBits::One},
        {{kPort, 600, 7, 2, 0}, 0, 600, 7, Parity::Even, StopBits::One},
        {{kPort, 14400, 8, 1, 2}, 0, 14400, 8, Parity::Odd, StopBits::Two},
        {{kPort, 0, 8, 5, 3}, 0, 300, 8, Parity::Even, StopBits::One},
        {{kPort, 2400, 5, 0, 1}, 0, 2400, 5, Parity::None, StopBits::OneAndHalf},
        {{kPort, 2400, 8, 0, 1}, 4},  // 1.5 stop bits only with 5 data bits
        {{kPort, 2400, 9, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.para.BaudRate) + "/" + std::to_string(c.para.ByteSize) + "/" +
                     std::to_string(c.para.StopBits));
        ASSERT_EQ(InitCom(&c.para, nullptr), c.result);
        if (c.result != 0) {
            EXPECT_EQ(GetCommHnd(), 0);
            continue;
        }
        platform::LineSettings s{};
        ASSERT_TRUE(kolvex::core::DefaultLink().port.ReadSettings(s));
        EXPECT_EQ(s.baudRate, c.baud);
        EXPECT_EQ(s.dataBits, c.dataBits);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.stopBits, c.stop);
    }
    EXPECT_EQ(CloseCom(0), 1) << "the last, failed InitCom left the port closed";
}

TEST_F(PtyPortTest, MissingDeviceIsNotCreated) {
    char dir[] = "/tmp/kolvex-missing-XXXXXX";
    // A fresh directory guarantees that the path inside it does not exist.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ttyNone";
    test_support::PortAlias missing(kPort + 1, path);
    const ComPara p{kPort + 1, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 1);
    EXPECT_EQ(GetCommHnd(), 0);
    struct stat st;
    // Opening must not create a regular file under the device's name.
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_NE(trace_.find("Returnwert  =  1 Fehler : OpenComm\n"), std::string::npos);
    rmdir(dir);
}

TEST_F(PtyPortTest, BusyDeviceFailsWithOne) {
    platform::DeviceError err;
    auto holder = platform::SystemDevices().Open(platform::DevicePathForPort(kPort), err);
    ASSERT_NE(holder, nullptr) << err.message;
    const ComPara p{kPort, 9600, 8, 0, 0};
    EXPECT_EQ(InitCom(&p, nullptr), 1);
    holder.reset();
    EXPECT_EQ(InitCom(&p, nullptr), 0);
}

TEST_F(PtyPortTest, ALongFrameTakesAFewReadsNotOneABite) {
    const ComPara p{kPort, 9600, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    std::string frame = "\x68\xFF\xFF\x68";
    // The filler provides neither a matching checksum nor a closing 16, yet Get_Spy returns all
    // 261 bytes: the length byte decides where the frame ends, 255 + 6.
    frame.resize(261, '\x5A');  // L 255: the longest frame, 261 bytes
    ASSERT_TRUE(pty_.Send(frame + "\xE5"));
    std::array<unsigned char, 601> seen{};
    const long before = test_support::ReadCalls();
    ASSERT_GE(before, 0) << "no per-thread I/O accounting here";
    EXPECT_EQ(Get_Spy(seen.data(), 0), 261);
    const long reads = test_support::ReadCalls() - before - 1;
    EXPECT_LE(reads, 10) << "one read() per byte would make 261";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.data()), 261), frame);
    // What was read past the frame's end is the next reception's first byte.
    EXPECT_EQ(Get_Spy(seen.data(), 0), 1);
    EXPECT_EQ(seen[0], 0xE5);
}

// Once its length is known the rest of a frame is gathered by the terminal: a frame trickling
// in piece by piece costs a few reads, not one or two a piece.
TEST_F(PtyPortTest, ALongFrameTricklingInTakesAFewReads) {
    const ComPara p{kPort, 9600, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    std::string frame = "\x68\xFF\xFF\x68";
    frame.resize(261, '\x5A');
    std::thread feeder([&] {
        for (std::size_t at = 0; at < frame.size(); at += 9) {
            pty_.Send(frame.substr(at, 9));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::array<unsigned char, 601> seen{};
    const long before = test_support::ReadCalls();
    ASSERT_GE(before, 0) << "no per-thread I/O accounting here";
    const std::int32_t got = Get_Spy(seen.data(), 0);
    const long reads = test_support::ReadCalls() - before - 1;
    feeder.join();
    EXPECT_EQ(got, 261);
    EXPECT_LE(reads, 6) << "a read per piece would make 29";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.data()), 261), frame);
}

// Bytes that stop mid-frame end the reception a read time-out after the last one, whatever
// came before it; a pause shorter than the time-out keeps it open.
TEST_F(PtyPortTest, AFrameCutOffEndsAfterTheTimeOutWithWhatCame) {
    const ComPara p{kPort, 9600, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    const std::string head = "\x68\x20\x20\x68\x08\x01\x72";
    std::thread feeder([&] {
        pty_.Send(head);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        pty_.Send("\x11\x22\x33");
    });
    std::array<unsigned char, 601> seen{};
    EXPECT_EQ(Get_Spy(seen.data(), 0), 10);
    feeder.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.data()), 10), head + "\x11\x22\x33");
    // The next reception starts on an empty line: the gathering left nothing behind.
    ASSERT_TRUE(pty_.Send("\xE5"));
    EXPECT_EQ(Get_Spy(seen.data(), 0), 1);
    EXPECT_EQ(seen[0], 0xE5);
}

// The time-out is between bytes: a frame that takes longer than it, byte after byte, is
// gathered whole, within a reception limit longer than the frame.
TEST_F(PtyPortTest, AGatheredFrameMayTakeLongerThanTheTimeOutOfOneByte) {
    const ComPara p{kPort, 9600, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    kolvex::core::Link& link = kolvex::core::DefaultLink();
    link.port.SetReadTimeout(150);
    link.port.SetReceptionLimit(5000);
    std::string frame = "\x68\x1A\x1A\x68";
    frame.resize(32, '\x5A');
    std::thread feeder([&] {
        for (const char c : frame) {
            pty_.Send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::array<unsigned char, 601> seen{};
    const std::int32_t got = Get_Spy(seen.data(), 0);
    feeder.join();
    EXPECT_EQ(got, 32) << "about 320 ms of bytes, 150 ms apart at most";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.data()), 32), frame);
}

// A warm-up time of 0 avoids a real wait. The last check reads on directly behind "/?!", so any
// further byte from SetKopfOff would turn up there in place of the "/" sent by CloseCom.
TEST_F(PtyPortTest, HeadSignOffReachesTheLine) {
    const ComPara p{kPort, 2400, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    ASSERT_EQ(SetKopfOn(0), 0);
    EXPECT_EQ(SetKopfOff(), 0);
    EXPECT_EQ(pty_.Receive(3, 2000), "/?!");
    EXPECT_EQ(CloseCom(0), 0);
    EXPECT_EQ(pty_.Receive(1, 2000), "/");
}

}  // namespace
