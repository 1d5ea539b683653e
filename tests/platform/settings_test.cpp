/*
 * Checks the path from a port's settings to the system: text parsed into LineSettings,
 * LineSettings stored in a termios structure and read back, rates matched to speed constants, and
 * a port number turned into a device path. The text and format checks run from tables, one row per
 * test, while the refusals, speeds and paths have plain tests. No device is opened. The path test
 * is the one that changes shared state, the COM7 environment variable, and it restores the
 * variable at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/serial_control.hpp"
#include "platform/serial_device.hpp"
#include "termios_mapping.hpp"

namespace {

using platform::LineSettings;
using platform::Parity;
using platform::StopBits;

// Rows for refused texts give just the text and false. The defaults fill the other fields, which
// the test does not look at in that case because it returns before comparing them.
struct TextCase {
    const char* text;
    bool ok;
    std::uint32_t baud = 0;
    Parity parity = Parity::None;
    std::uint8_t bits = 0;
    StopBits stop = StopBits::One;
};

class SettingsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsText, ParsesOnlyTheFourFieldForm) {
    const TextCase& c = GetParam();
    LineSettings s;
    s.dtr = false;  // fields the text does not carry stay as they were
    const LineSettings before = s;
    ASSERT_EQ(platform::ParseSettingsText(c.text, s), c.ok);
    if (!c.ok) {
        // Comparing the whole structure catches a parser that stores fields as it goes. In
        // "2400,n,9,1" the rate and parity are good and the data bits are not, so an early store
        // of 2400 would show up here.
        EXPECT_EQ(s, before) << "a refused text changes nothing";
        return;
    }
    EXPECT_EQ(s.baudRate, c.baud);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.dataBits, c.bits);
    EXPECT_EQ(s.stopBits, c.stop);
    EXPECT_FALSE(s.dtr);
}

// Parity letters are taken in either case, as "E" and "o" show, but numbers have one spelling:
// "08" and "1.0" are refused although their values would fit. 4294967296 is 2^32, one more than
// the 32-bit rate can hold, so a parser that let it wrap to 0 or cut it short would be caught.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsText,
    ::testing::Values(TextCase{"2400,n,8,1", true, 2400, Parity::None, 8, StopBits::One},
                      TextCase{"9600,E,7,2", true, 9600, Parity::Even, 7, StopBits::Two},
                      TextCase{"300,o,7,1", true, 300, Parity::Odd, 7, StopBits::One},
                      TextCase{"110,M,8,1", true, 110, Parity::Mark, 8, StopBits::One},
                      TextCase{"1200,s,6,1", true, 1200, Parity::Space, 6, StopBits::One},
                      TextCase{"14400,n,5,1.5", true, 14400, Parity::None, 5, StopBits::OneAndHalf},
                      // Taken by the parser, refused by the device when applied.
                      TextCase{"2400,n,4,1", true, 2400, Parity::None, 4, StopBits::One},
                      TextCase{"2400,n,8,1.5", true, 2400, Parity::None, 8, StopBits::OneAndHalf},
                      TextCase{"4000000,n,8,1", true, 4000000, Parity::None, 8, StopBits::One},
                      TextCase{"", false}, TextCase{"2400", false}, TextCase{"2400,n,8", false},
                      TextCase{"2400,n,8,1,", false}, TextCase{",n,8,1", false},
                      TextCase{"0,n,8,1", false}, TextCase{"-2400,n,8,1", false},
                      TextCase{"+2400,n,8,1", false}, TextCase{"24x0,n,8,1", false},
                      TextCase{"99999999999,n,8,1", false}, TextCase{"4294967296,n,8,1", false},
                      TextCase{"2400,x,8,1", false}, TextCase{"2400,no,8,1", false},
                      TextCase{"2400,,8,1", false}, TextCase{"2400,n,3,1", false},
                      TextCase{"2400,n,9,1", false}, TextCase{"2400,n,08,1", false},
                      TextCase{"2400,n,8,0", false}, TextCase{"2400,n,8,3", false},
                      TextCase{"2400,n,8,1.0", false}, TextCase{" 2400,n,8,1", false},
                      TextCase{"2400, n,8,1", false}));

// The length 11 is given because a string built from a bare literal would end at its first NUL.
// The second text would then be the valid "2400,n,8,1", and the first would be refused merely for
// having three fields.
TEST(SettingsText, EmbeddedNulIsRefused) {
    LineSettings s;
    EXPECT_FALSE(platform::ParseSettingsText(std::string("2400,n,8\0,1", 11), s));
    EXPECT_FALSE(platform::ParseSettingsText(std::string("2400,n,8,1\0", 11), s));
}

struct FormatCase {
    std::uint8_t bits;
    Parity parity;
    StopBits stop;
    tcflag_t cflag;  // the character-format bits expected
};

class TermiosFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TermiosFormat, StoresRawModeAndTheFormatAndReadsItBack) {
    const FormatCase& c = GetParam();
    // The structure starts with the flags that raw mode and the new format must clear. Starting
    // from zero, a StoreFormat that only sets bits would pass. CS8 fills the whole CSIZE field on
    // Linux, so or-ing CS7 into it without clearing first would leave 8 data bits.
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
    // CLOCAL makes the line ignore the modem control lines and CREAD turns the receiver on. The
    // casts keep the comparison unsigned on both sides.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With both values 0 a read returns at once with whatever is waiting, so a timeout has to be
    // kept outside the read itself.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    LineSettings back;
    platform::detail::LoadFormat(t, back);
    EXPECT_EQ(back.dataBits, c.bits);
    EXPECT_EQ(back.parity, c.parity);
    EXPECT_EQ(back.stopBits, c.stop);
}

// With CMSPAR set, PARODD chooses mark over space instead of odd over even. Termios has no flag
// for 1.5 stop bits: CSTOPB means 2 in the 7-bit row and 1.5 in the 5-bit row, so reading back
// needs the data bits to tell them apart.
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
    // Four data bits pass the text parser and are stopped here, since CSIZE can express 5 to 8.
    // The stop-bit rows show that 1.5 is refused with 6 or 8 data bits.
    for (const Bad b : {Bad{4, StopBits::One}, Bad{9, StopBits::One}, Bad{0, StopBits::One},
                        Bad{8, StopBits::OneAndHalf}, Bad{6, StopBits::OneAndHalf}}) {
        LineSettings s;
        s.dataBits = b.bits;
        s.stopBits = b.stop;
        termios t{};
        std::string why;
        // The cast prints the data bits as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_FALSE(platform::detail::StoreFormat(s, t, why)) << int(b.bits);
        EXPECT_FALSE(why.empty());
    }
}

// B0 doubles as the answer for a rate without a constant, so 14400 and 0 give the same result and
// a caller must tell them apart by the rate it asked for.
TEST(TermiosSpeed, StandardRatesHaveConstantsOthersNeedTermios2) {
    EXPECT_EQ(platform::detail::StandardSpeed(2400), speed_t(B2400));
    EXPECT_EQ(platform::detail::StandardSpeed(115200), speed_t(B115200));
    EXPECT_EQ(platform::detail::StandardSpeed(14400), speed_t(B0));
    EXPECT_EQ(platform::detail::StandardSpeed(0), speed_t(B0));
    EXPECT_EQ(platform::detail::SpeedRate(B57600), 57600u);
}

TEST(DevicePathForPort, UsesComNWhenSetElseTheNthSerialPort) {
    const char* old = std::getenv("COM7");
    // The value is copied because changing the environment may invalidate the pointer from getenv.
    // Afterwards the pointer serves just to tell whether the variable was set.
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
    // An unset variable and an empty one are restored differently, so later code sees the
    // environment as it was.
    if (old) {
        setenv("COM7", saved.c_str(), 1);
    } else {
        unsetenv("COM7");
    }
}

}  // namespace
