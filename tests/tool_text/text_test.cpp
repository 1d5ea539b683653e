// The one grammar of hex bytes every tool reads, the hex dump of a file, and the texts the
// tools write: hex and JSON strings of Windows-1252 text.

#include "tool_text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct HexCase {
    std::string_view text;
    std::optional<std::string> bytes;  // nullopt: refused
    std::optional<std::string> dump;   // what a file holding the text gives
};

const auto kNo = std::nullopt;

const HexCase kHexCases[] = {
    {"0B", "\x0B"s, "\x0B"s},
    {"FD 1B 00", "\xFD\x1B\x00"s, "\xFD\x1B\x00"s},
    {"fd1b00", "\xFD\x1B\x00"s, "\xFD\x1B\x00"s},
    {"Fd  1b\t00", "\xFD\x1B\x00"s, "\xFD\x1B\x00"s},
    {"00", "\x00"s, "\x00"s},
    {"ff", "\xFF"s, "\xFF"s},
    // what lenient readers took as some byte
    {"+f", kNo, kNo},
    {"-1", kNo, kNo},
    {"0x0F", kNo, kNo},
    {"1g", kNo, kNo},
    {"1 2", kNo, kNo},
    {"6\n8", kNo, kNo},
    {"F", kNo, kNo},
    {"FD 1", kNo, kNo},
    {"FD1", kNo, kNo},
    {"FD,10", kNo, kNo},
    {"FD 1B\x7F", kNo, kNo},
    {"\xEF\xBC\xA6\xEF\xBC\xA4", kNo, kNo},  // full-width F D
    // white space around or across lines: a file's, never an argument's
    {"", kNo, kNo},
    {" \n", kNo, kNo},
    {" FD", kNo, "\xFD"s},
    {"FD ", kNo, "\xFD"s},
    {"FD\n10", kNo, "\xFD\x10"s},
    {"68 03\r\n03 68\n", kNo, "\x68\x03\x03\x68"s},
};

TEST(ToolText, HexTakesTwoDigitsAByteAndBlanksOnlyBetweenBytes) {
    for (const HexCase& c : kHexCases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        EXPECT_EQ(tool_text::HexBytes(c.text), c.bytes);
        EXPECT_EQ(tool_text::HexDump(c.text), c.dump);
    }
}

TEST(ToolText, HexParseCountsBeyondWhatFits) {
    unsigned char out[2] = {0, 0};
    EXPECT_EQ(tool_hex_parse("01 02 03", 8, out, sizeof out), 3);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    // The length bounds the text: what follows it is not read.
    EXPECT_EQ(tool_hex_parse("0A0", 2, out, sizeof out), 1);
    EXPECT_EQ(out[0], 0x0A);
}

TEST(ToolText, HexIsUpperCaseWithTheSeparatorBetweenBytes) {
    const std::uint8_t bytes[] = {0x01, 0xAB, 0xff};
    EXPECT_EQ(tool_text::Hex(bytes), "01 AB FF");
    EXPECT_EQ(tool_text::Hex(bytes, '\0'), "01ABFF");
    EXPECT_EQ(tool_text::Hex(std::string_view()), "");
    EXPECT_EQ(tool_text::HexBytes(tool_text::Hex("\x00\x7F\x80"s)), "\x00\x7F\x80"s);
}

TEST(ToolText, JsonStringsAreUtf8OfWindows1252) {
    const struct {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain /?!", "\"plain /?!\""},
        {"say \"hi\" \\ ok", "\"say \\\"hi\\\" \\\\ ok\""},
        {"\r\n\t\x01", "\"\\u000d\\u000a\\u0009\\u0001\""},
        {"\x7F", "\"\\u007f\""},
        {"W\xE4rme \xFC\xDF", "\"W\xC3\xA4rme \xC3\xBC\xC3\x9F\""},  // Wärme üß
        {"\x80 \x99", "\"\xE2\x82\xAC \xE2\x84\xA2\""},              // euro, trade mark
        {"\x81\x9D", "\"\\u0081\\u009d\""},  // unassigned: their C1 controls
        {"\0"s, "\"\\u0000\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(tool_text::JsonString(c.bytes), c.json);
    }
}

TEST(ToolText, JsonStringTruncatesLikeSnprintf) {
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(tool_json_string("abcdef", 6, out, sizeof out), 8u);
    EXPECT_STREQ(out, "\"ab");
    EXPECT_EQ(tool_json_string("\xE4", 1, nullptr, 0), 4u);
}

TEST(ToolText, Windows1252ReadsAsUtf8) {
    EXPECT_EQ(tool_text::Cp1252ToUtf8("W\xE4rme \x80\x81 ok"),
              "W\xC3\xA4rme \xE2\x82\xAC\xC2\x81 ok");
    EXPECT_EQ(tool_text::Cp1252ToUtf8(""), "");
}

TEST(ToolText, Windows1252CodePointsRoundTrip) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const unsigned cp = tool_cp1252_code_point(static_cast<unsigned char>(b));
        EXPECT_EQ(tool_cp1252_byte(cp), b);
    }
    EXPECT_EQ(tool_cp1252_code_point(0x80), 0x20ACu);
    EXPECT_EQ(tool_cp1252_byte(0x80), -1);  // a C1 control whose byte is the euro sign's
    EXPECT_EQ(tool_cp1252_byte(0x263A), -1);
}

}  // namespace
