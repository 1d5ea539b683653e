// The one grammar of hex arguments (a command's HEX and a member call's hex:): two digits a
// byte, blanks only between bytes, everything else refused.

#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmorif_cli {
namespace {

using namespace std::string_literals;

struct HexCase {
    std::string_view text;
    std::optional<std::string> bytes;  // nullopt: refused
};

const HexCase kHexCases[] = {
    {"0B", "\x0B"s},
    {"FD 1B 00", "\xFD\x1B\x00"s},
    {"fd1b00", "\xFD\x1B\x00"s},
    {"Fd  1b\t00", "\xFD\x1B\x00"s},
    {"00", "\x00"s},
    {"ff", "\xFF"s},
    // what a lenient reader took as some byte
    {"+f", std::nullopt},
    {"-1", std::nullopt},
    {"0x", std::nullopt},
    {"0x0F", std::nullopt},
    {"1g", std::nullopt},
    {"1 2", std::nullopt},
    {"F", std::nullopt},
    {"FD 1", std::nullopt},
    {"FD1", std::nullopt},
    {"", std::nullopt},
    {" ", std::nullopt},
    {" FD", std::nullopt},
    {"FD ", std::nullopt},
    {"FD\n10", std::nullopt},
    {"FD,10", std::nullopt},
    {"\xEF\xBC\xA6\xEF\xBC\xA4", std::nullopt},  // full-width F D
    {"FD 1B\x7F", std::nullopt},
};

TEST(HexBytes, TakesTwoDigitsAByteAndBlanksOnlyBetweenBytes) {
    for (const HexCase& c : kHexCases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        EXPECT_EQ(HexBytes(c.text), c.bytes);
        if (c.bytes) {
            EXPECT_EQ(ParseHexBytes("send HEX", c.text), *c.bytes);
        } else {
            try {
                ParseHexBytes("send HEX", c.text);
                ADD_FAILURE() << "accepted";
            } catch (const UsageError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "send HEX: \"" + std::string(c.text) +
                              "\" is not hex bytes (two hex digits a byte, blanks only between "
                              "bytes)");
            }
        }
    }
}

}  // namespace
}  // namespace velmorif_cli
