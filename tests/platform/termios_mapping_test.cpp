#include "termios_mapping.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/serial_device.hpp"

namespace {

using platform::LineSettings;
using platform::Parity;
using platform::StopBits;

struct FormatCase {
    std::uint8_t bits;
    Parity parity;
    StopBits stop;
    tcflag_t cflag;  // the character-format bits expected
};

class TermiosFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TermiosFormat, StoresRawModeAndTheFormatAndReadsItBack) {
    const FormatCase& c = GetParam();
    termios t{};
    t.c_iflag = IXON | IXOFF | ICRNL | INPCK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_cflag = CRTSCTS | CS8 | PARENB | CSTOPB;
    LineSettings s;
    s.dataBits = c.bits;
    s.parity = c.parity;
    s.stopBits = c.stop;
    std::string why;
    ASSERT_TRUE(platform::detail::StoreFormat(s, t, why)) << why;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    LineSettings back;
    platform::detail::LoadFormat(t, back);
    EXPECT_EQ(back.dataBits, c.bits);
    EXPECT_EQ(back.parity, c.parity);
    EXPECT_EQ(back.stopBits, c.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TermiosFormat,
    ::testing::Values(FormatCase{8, Parity::None, StopBits::One, CS8},
                      FormatCase{7, Parity::Even, StopBits::One, CS7 | PARENB},
                      FormatCase{7, Parity::Odd, StopBits::Two, CS7 | PARENB | PARODD | CSTOPB},
                      FormatCase{8, Parity::Mark, StopBits::One, CS8 | PARENB | PARODD | CMSPAR},
                      FormatCase{6, Parity::Space, StopBits::One, CS6 | PARENB | CMSPAR},
                      FormatCase{5, Parity::None, StopBits::OneAndHalf, CS5 | CSTOPB}));

TEST(TermiosFormat, RefusesWhatTheHardwareCannotSend) {
    struct Bad {
        std::uint8_t bits;
        StopBits stop;
    };
    for (const Bad b : {Bad{4, StopBits::One}, Bad{9, StopBits::One}, Bad{0, StopBits::One},
                        Bad{8, StopBits::OneAndHalf}, Bad{6, StopBits::OneAndHalf}}) {
        LineSettings s;
        s.dataBits = b.bits;
        s.stopBits = b.stop;
        termios t{};
        std::string why;
        EXPECT_FALSE(platform::detail::StoreFormat(s, t, why)) << int(b.bits);
        EXPECT_FALSE(why.empty());
    }
}

TEST(TermiosSpeed, StandardRatesHaveConstantsOthersNeedTermios2) {
    EXPECT_EQ(platform::detail::StandardSpeed(2400), speed_t(B2400));
    EXPECT_EQ(platform::detail::StandardSpeed(115200), speed_t(B115200));
    EXPECT_EQ(platform::detail::StandardSpeed(14400), speed_t(B0));
    EXPECT_EQ(platform::detail::StandardSpeed(0), speed_t(B0));
    EXPECT_EQ(platform::detail::SpeedRate(B57600), 57600u);
}

TEST(DevicePathForPort, UsesComNWhenSetElseTheNthSerialPort) {
    const char* old = std::getenv("COM7");
    const std::string saved = old ? old : "";
    unsetenv("COM7");
    EXPECT_EQ(platform::DevicePathForPort(7), "/dev/ttyS6");
    EXPECT_EQ(platform::DevicePathForPort(1), "/dev/ttyS0");
    setenv("COM7", "/dev/ttyUSB0", 1);
    EXPECT_EQ(platform::DevicePathForPort(7), "/dev/ttyUSB0");
    setenv("COM7", "", 1);  // set but empty counts as unset
    EXPECT_EQ(platform::DevicePathForPort(7), "/dev/ttyS6");
    EXPECT_EQ(platform::DevicePathForPort(0), "");
    EXPECT_EQ(platform::DevicePathForPort(-3), "");
    if (old) {
        setenv("COM7", saved.c_str(), 1);
    } else {
        unsetenv("COM7");
    }
}

}  // namespace
