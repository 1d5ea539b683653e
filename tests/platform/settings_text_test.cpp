// The one settings-text grammar, in both of its forms: the serial control's ("2400,n,8,1") and
// the link library's (an optional "COMn:" in front, at least 5 data bits).

#include "platform/settings_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using platform::LineSettings;
using platform::Parity;
using platform::SettingsGrammar;
using platform::StopBits;

// The values are bits, so Both is 1 | 2 = 3 and each grammar's expectation is found by masking out
// its own bit.
enum Takes : std::uint8_t { Neither = 0, Control = 1, Link = 2, Both = Control | Link };

// The text is a string_view so that a row can hold a NUL: "2400,n,8,1\0"sv keeps its 11
// characters, where a plain C string would end after 10. An empty port means that the text names
// none and the caller's variable must keep its value.
struct Case {
    std::string_view text;
    Takes takes;
    std::uint32_t baud = 0;
    Parity parity = Parity::None;
    std::uint8_t bits = 0;
    StopBits stop = StopBits::One;
    std::optional<std::int32_t> port = std::nullopt;  // the port the text names
};

// Stands for "not written" and differs from the ports in the table. Values such as 0 or -1 could
// not serve, since "COM0:" and "COM-1:" are accepted and store exactly those.
constexpr std::int32_t kUntouched = 4711;

// Runs one row through one grammar. A failed ASSERT leaves just this function, so a wrong verdict
// from the first grammar does not stop the check of the second.
void Check(const Case& c, const SettingsGrammar& grammar, bool takes) {
    LineSettings s;
    s.dtr = false;  // fields the text does not carry stay as they were
    const LineSettings before = s;
    std::int32_t port = kUntouched;
    ASSERT_EQ(platform::ParseSettingsText(c.text, grammar, s, &port), takes);
    if (!takes) {
        EXPECT_EQ(s, before) << "a refused text changes nothing";
        // The port must stay untouched even where it could be read before the error was met. In
        // "COM1:300,n,4,1" the prefix is good and the data bits are refused, so storing 1 early
        // would fail here.
        EXPECT_EQ(port, kUntouched);
        return;
    }
    EXPECT_EQ(s.baudRate, c.baud);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.dataBits, c.bits);
    EXPECT_EQ(s.stopBits, c.stop);
    EXPECT_FALSE(s.dtr);
    // For a row without a port this compares against kUntouched, which proves that an accepted
    // text without "COMn:" writes no port.
    EXPECT_EQ(port, c.port.value_or(kUntouched));
}

class SettingsText : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsText, EachGrammarTakesOnlyItsForm) {
    const Case& c = GetParam();
    SCOPED_TRACE(std::string(c.text));
    {
        // Each block ends its own trace, so a failure is labelled with the grammar that was
        // running as well as with the text.
        SCOPED_TRACE("serial control");
        // A row marked Link gives 2 & 1 = 0 here, so the serial control must refuse it; a row
        // marked Both gives 3 & 1 = 1, so it must accept it.
        Check(c, platform::kControlSettings, (c.takes & Control) != 0);
    }
    {
        SCOPED_TRACE("link library");
        Check(c, platform::kLinkSettings, (c.takes & Link) != 0);
    }
}

// Limits are tested from both sides: 4294967295 is the highest 32-bit rate and 4294967296 is
// refused, and ports run from -2147483648 to 2147483647 with the next value beyond each end
// refused. "2400,n,4,1" fits the serial control alone, yet with "COM1:" in front four data bits
// fit neither form: the prefix rules out one grammar and the data bits the other. The prefix must
// be in capitals, although parity letters may be in either case.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsText,
    ::testing::Values(
        Case{"2400,n,8,1", Both, 2400, Parity::None, 8, StopBits::One},
        Case{"9600,E,7,2", Both, 9600, Parity::Even, 7, StopBits::Two},
        Case{"300,o,7,1", Both, 300, Parity::Odd, 7, StopBits::One},
        Case{"110,M,8,1", Both, 110, Parity::Mark, 8, StopBits::One},
        Case{"1200,s,6,1", Both, 1200, Parity::Space, 6, StopBits::One},
        Case{"14400,n,5,1.5", Both, 14400, Parity::None, 5, StopBits::OneAndHalf},
        Case{"2400,o,5,1.5", Both, 2400, Parity::Odd, 5, StopBits::OneAndHalf},
        // Taken by the parser, refused by the device when applied.
        Case{"2400,n,8,1.5", Both, 2400, Parity::None, 8, StopBits::OneAndHalf},
        Case{"4000000,n,8,1", Both, 4000000, Parity::None, 8, StopBits::One},
        Case{"4294967295,n,8,1", Both, 4294967295u, Parity::None, 8, StopBits::One},
        // Four data bits: the serial control's form only.
        Case{"2400,n,4,1", Control, 2400, Parity::None, 4, StopBits::One},
        // A port in front: the link library's form only, over the whole 32-bit range that
        // its builder writes.
        Case{"COM1:9600,n,8,1", Link, 9600, Parity::None, 8, StopBits::One, 1},
        Case{"COM12:300,E,7,2", Link, 300, Parity::Even, 7, StopBits::Two, 12},
        Case{"COM1:300,m,6,1", Link, 300, Parity::Mark, 6, StopBits::One, 1},
        Case{"COM1:300,s,8,1", Link, 300, Parity::Space, 8, StopBits::One, 1},
        Case{"COM999999999:2400,n,8,1", Link, 2400, Parity::None, 8, StopBits::One, 999999999},
        Case{"COM1000000000:2400,n,8,1", Link, 2400, Parity::None, 8, StopBits::One, 1000000000},
        Case{"COM2147483647:2400,n,8,1", Link, 2400, Parity::None, 8, StopBits::One, 2147483647},
        Case{"COM0:2400,n,8,1", Link, 2400, Parity::None, 8, StopBits::One, 0},
        Case{"COM-1:300,e,8,1", Link, 300, Parity::Even, 8, StopBits::One, -1},
        Case{"COM-2147483648:300,e,8,1", Link, 300, Parity::Even, 8, StopBits::One, INT32_MIN},
        Case{"COM2147483648:2400,n,8,1", Neither}, Case{"COM-2147483649:2400,n,8,1", Neither},
        Case{"COM99999999999999999999:2400,n,8,1", Neither}, Case{"COM:300,n,8,1", Neither},
        Case{"COM-:300,n,8,1", Neither}, Case{"COM1 :300,n,8,1", Neither},
        Case{"com1:300,n,8,1", Neither}, Case{"COM1:COM1:300,n,8,1", Neither},
        Case{"COM+1:300,n,8,1", Neither}, Case{"COM1:300,n,4,1", Neither},
        Case{"COM1:300,n,9,1", Neither}, Case{"COM1:300,n,-8,1", Neither},
        Case{"COM1:300,x,8,1", Neither}, Case{"COM1:300,n,8,3", Neither},
        Case{"COM1:300,n,8,1.", Neither}, Case{"COM1:300,n,8", Neither},
        Case{"COM1:0,n,8,1", Neither}, Case{"COM1:300,n,8,1,", Neither},
        // Neither form.
        Case{"", Neither}, Case{"2400", Neither}, Case{"2400,n,8", Neither},
        Case{"2400,n,8,1,", Neither}, Case{",n,8,1", Neither}, Case{"0,n,8,1", Neither},
        Case{"-2400,n,8,1", Neither}, Case{"+2400,n,8,1", Neither}, Case{"24x0,n,8,1", Neither},
        Case{"99999999999,n,8,1", Neither}, Case{"4294967296,n,8,1", Neither},
        Case{"2400,x,8,1", Neither}, Case{"2400,no,8,1", Neither}, Case{"2400,,8,1", Neither},
        Case{"2400,n,3,1", Neither}, Case{"2400,n,9,1", Neither}, Case{"2400,n,08,1", Neither},
        Case{"2400,n,8,0", Neither}, Case{"2400,n,8,3", Neither}, Case{"2400,n,8,1.0", Neither},
        Case{" 2400,n,8,1", Neither}, Case{"2400, n,8,1", Neither}, Case{"2400,n,8,1 ", Neither},
        Case{"2400,n,8\0,1"sv, Neither}, Case{"2400,n,8,1\0"sv, Neither}));

// The texts use lower-case parity letters because Parity does not record the case: "E" and "e"
// both become Parity::Even, and the formatter writes "e". The call leaves out the port argument,
// as this form has no place for a port.
TEST(SettingsText, FormatGivesTheControlsFormBack) {
    for (const char* text : {"2400,n,8,1", "9600,e,7,2", "110,m,5,1.5", "300,s,6,1", "1,o,4,1"}) {
        LineSettings s;
        ASSERT_TRUE(platform::ParseSettingsText(text, platform::kControlSettings, s)) << text;
        EXPECT_EQ(platform::FormatSettingsText(s), text);
    }
}

}  // namespace
