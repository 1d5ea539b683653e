#include "frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace frames = kolvex::frames;

Bytes Hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(ShortFrame, CarriesBothFieldsAndTheirSum) {
    struct Case {
        std::uint8_t first, second;
        std::string frame;
    } cases[] = {
        {0x5B, 0x01, "10 5B 01 5C 16"}, {0x7B, 0x01, "10 7B 01 7C 16"},
        {0x40, 0x01, "10 40 01 41 16"}, {0x01, 0x40, "10 01 40 41 16"},  // Temex order: same sum
        {0xFF, 0x5B, "10 FF 5B 5A 16"},                                  // sum wraps
    };
    for (const auto& c : cases) {
        const auto f = frames::ShortFrame(c.first, c.second);
        EXPECT_EQ(Bytes(f.begin(), f.end()), Hex(c.frame)) << c.frame;
    }
}

TEST(BuildLongFrame, FramesHexDataBehindTheFields) {
    struct Case {
        std::uint8_t first, second, ci;
        std::string hex;
        std::optional<std::string> frame;  // nothing: refused
    } cases[] = {
        {0x53, 0x01, 0x51, "", "68 03 03 68 53 01 51 A5 16"},
        {0x01, 0x53, 0x51, "", "68 03 03 68 01 53 51 A5 16"},
        {0x73, 0x01, 0x51, "", "68 03 03 68 73 01 51 C5 16"},
        {0x53, 0xFE, 0x51, "0a1B", "68 05 05 68 53 FE 51 0A 1B C7 16"},
        {0xA3, 0x01, 0x1F, "00", "68 04 04 68 A3 01 1F 00 C3 16"},
        {0x53, 0x01, 0x51, "1", std::nullopt},   // odd length
        {0x53, 0x01, 0x51, "1G", std::nullopt},  // no hex digit
        {0x53, 0x01, 0x51, "ABC", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> area(64, 0xCC);
        const auto length = frames::BuildLongFrame(c.first, c.second, c.ci, c.hex, area);
        if (!c.frame) {
            EXPECT_FALSE(length) << c.hex;
            continue;
        }
        ASSERT_TRUE(length) << c.hex;
        EXPECT_EQ(Bytes(area.begin(), area.begin() + static_cast<long>(*length)), Hex(*c.frame))
            << c.hex;
    }
}

TEST(BuildLongFrame, LargestFrameFillsL255AndSmallAreasAreRefused) {
    const std::string hex(504, 'F');
    std::vector<std::uint8_t> area(261);
    const auto length = frames::BuildLongFrame(0x53, 0x01, 0x51, hex, area);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, 261u);
    EXPECT_EQ(area[1], 0xFF);
    EXPECT_TRUE(frames::IsValidLongFrame(area));
    std::vector<std::uint8_t> small(260);
    EXPECT_FALSE(frames::BuildLongFrame(0x53, 0x01, 0x51, hex, small));
}

TEST(SendDataCField, AcceptsExactlyTheListedCiValues) {
    const std::vector<std::uint32_t> listed = {
        0x50, 0x51, 0x52, 0x55, 0x56, 0x72, 0x73, 0x76, 0x77, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95,
        0x96, 0x97, 0xB1, 0xB2, 0xB3, 0xB4, 0xB6, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
    for (std::uint32_t ci = 0; ci < 0x200; ++ci) {
        const bool expected = std::find(listed.begin(), listed.end(), ci) != listed.end();
        const auto c = frames::SendDataCField(ci, false, false);
        EXPECT_EQ(c.has_value(), expected) << std::hex << ci;
        if (c) {
            EXPECT_EQ(*c, 0x53);
        }
    }
    EXPECT_EQ(frames::SendDataCField(0x51, false, true), std::optional<std::uint8_t>(0x73));
    EXPECT_FALSE(frames::SendDataCField(0x151, false, false));  // only the whole value counts
}

TEST(SendDataCField, QuelmoTakesCiUpTo1FWithA3) {
    for (std::uint32_t ci = 0; ci <= 0x1F; ++ci)
        EXPECT_EQ(frames::SendDataCField(ci, true, true), std::optional<std::uint8_t>(0xA3));
    EXPECT_FALSE(frames::SendDataCField(0x20, true, false));
    EXPECT_FALSE(frames::SendDataCField(0x51, true, false));
}

TEST(IsResponseCField, OnlyUserDataResponses) {
    for (unsigned c = 0; c < 256; ++c) {
        const bool expected = c == 0x08 || c == 0x18 || c == 0x28 || c == 0x38;
        EXPECT_EQ(frames::IsResponseCField(static_cast<std::uint8_t>(c)), expected) << c;
    }
}

TEST(IsValidLongFrame, NeedsStartLengthAndChecksum) {
    struct Case {
        std::string frame;
        bool valid;
    } cases[] = {
        {"68 03 03 68 08 01 72 7B 16", true},
        {"68 04 04 68 08 01 72 55 D0 16", true},
        {"68 03 03 68 08 01 72 7C 16", false},     // checksum
        {"68 03 03 68 08 01 72 7B", false},        // one byte short of L + 6
        {"68 03 03 68 08 01 72 7B 16 16", false},  // one byte beyond L + 6
        {"68 00 00 68 08 16", false},              // L 0: fewer than 9 bytes
        {"00 00 00 00 00 00 00 00 00", false},     // zeros sum right but are no frame
        {"69 03 03 68 08 01 72 7B 16", false},
        {"68 03 04 67 08 01 72 7B 00", true},  // second L, second 68, end byte unchecked
    };
    for (const auto& c : cases)
        EXPECT_EQ(frames::IsValidLongFrame(Hex(c.frame)), c.valid) << c.frame;
}

// Feeds a stream byte by byte; returns the count at which the rule ends the reply, 0 if never.
std::size_t EndsAt(const Bytes& request, const Bytes& stream) {
    frames::EndRule rule(request);
    for (std::size_t n = 1; n <= stream.size(); ++n)
        if (rule.Complete(std::span<const std::uint8_t>(stream.data(), n))) return n;
    return 0;
}

TEST(EndRule, EndsEachReplyKindAfterItsLastByte) {
    const std::string shortReq = "10 5B 01 5C 16 ";
    const std::string longReq = "68 03 03 68 53 01 51 A5 16 ";
    struct Case {
        const char* what;
        std::string request, stream;
        std::size_t endsAt;
    } cases[] = {
        {"ack", shortReq, "E5 ", 1},
        {"echo then ack", shortReq, shortReq + "E5 ", 6},
        {"echo only", shortReq, shortReq, 0},
        {"langsatz", shortReq, "68 03 03 68 08 01 72 7B 16 ", 9},
        {"echo then langsatz", shortReq, shortReq + "68 03 03 68 08 01 72 7B 16 ", 14},
        {"echo then short frame", shortReq, shortReq + "10 08 01 09 16 ", 10},
        {"short frame", longReq, "10 08 01 09 16 ", 5},
        {"reply starting like the request", longReq, "68 03 03 68 08 01 72 7B 16 ", 9},
        {"echo of a langsatz then ack", longReq, longReq + "E5 ", 10},
        {"no frame start", shortReq, "6A 03 03 68 08 01 72 7B 16 ", 0},
        {"monitor: langsatz", "", "68 04 04 68 08 01 72 55 D0 16 ", 10},
        {"monitor: short frame", "", "10 08 01 09 16 ", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndsAt(Hex(c.request), Hex(c.stream)), c.endsAt) << c.what;
}

TEST(EndRule, LengthByteIsReadUnsigned) {
    Bytes stream = {0x68, 0xFA, 0xFA, 0x68};
    stream.resize(256, 0x00);
    EXPECT_EQ(EndsAt({}, stream), 256u);
}

TEST(AfterEcho, StripsOnlyAWholeLeadingEcho) {
    const Bytes req = Hex("10 5B 01 5C 16 ");
    EXPECT_EQ(frames::AfterEcho(Hex("10 5B 01 5C 16 E5 "), req)->size(), 1u);
    EXPECT_EQ(frames::AfterEcho(req, req)->size(), 0u);
    EXPECT_FALSE(frames::AfterEcho(Hex("10 5B 01 "), req));
    EXPECT_FALSE(frames::AfterEcho(Hex("10 08 01 09 16 "), req));
}

TEST(AnnouncedRate, ReadsPositionFourOnceFiveCharactersArrived) {
    struct Case {
        std::string received;
        std::uint32_t rate;
    } cases[] = {
        {"/KLVB100\r\n", 1200},
        {"/KLVC100\r\n", 2400},
        {"/KLV5100\r\n", 0},
        {"/KLVB", 1200},
        {"/KLV", 0},
        {"\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frames::AnnouncedRate(Text(c.received)), c.rate) << c.received;
}

std::string Telegram(const std::string& before, const std::string& block, int bccDelta = 0) {
    std::string s = before + '\x02' + block + '\x03';
    std::uint8_t x = 0;
    for (std::size_t i = before.size() + 1; i < s.size(); ++i) x ^= static_cast<std::uint8_t>(s[i]);
    return s + static_cast<char>(x + bccDelta);
}

TEST(ZveiBlockCheck, XorsFromAfterStxThroughEtx) {
    struct Case {
        const char* what;
        std::string reply;
        std::optional<bool> matches;
    } cases[] = {
        {"identification of any length", Telegram("/KLVC1\r\n", "1.8.0(1)\r\n!\r\n"), true},
        {"long identification", Telegram("/KLVC100200300400500\r\n", "0.0(1)\r\n!\r\n"), true},
        {"no identification", Telegram("", "!\r\n"), true},
        {"wrong check character", Telegram("/KLVC1\r\n", "1.8.0(1)\r\n!\r\n", 1), false},
        {"second STX counts as data",
         Telegram("",
                  "\x02"
                  "A"),
         true},
        {"no ETX before the last byte",
         "/KLVC1\r\n\x02"
         "1\x03",
         std::nullopt},
        {"fewer than two bytes", "\x03", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frames::ZveiBlockCheckMatches(Text(c.reply)), c.matches) << c.what;
}

TEST(ZveiBlockCheck, WithoutStxStartsAtPositionTwenty) {
    std::string reply = std::string(20, 'x') + "ab\x03";
    reply += static_cast<char>('a' ^ 'b' ^ 0x03);
    EXPECT_EQ(frames::ZveiBlockCheckMatches(Text(reply)), std::optional<bool>(true));
    reply.back() ^= 0x40;
    EXPECT_EQ(frames::ZveiBlockCheckMatches(Text(reply)), std::optional<bool>(false));
}

}  // namespace
