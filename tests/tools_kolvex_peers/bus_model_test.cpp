// The simulated bus's addressing rules: selection masks, the meter's own response and what
// overlapping replies look like to the master.
#include <gtest/gtest.h>

#include <string>

#include "kolvex_peers/mbus_frames.hpp"
#include "kolvex_peers/mbus_slave.hpp"

namespace {

using namespace kolvex_peers;

Bytes Hex(const std::string& text) {
    return *ParseHexTokens(text);
}

// CI 72 header: identity 12345678, manufacturer 2D 2C, version 08, medium 04; one record.
const Bytes kResponse =
    BuildLongFrame(0x08, 0x01, 0x72, Hex("78 56 34 12 2D 2C 08 04 04 00 00 00 0C 13 01 02 03 04"));

TEST(BusModel, SelectMatchesByDigitsWithWildcards) {
    struct Case {
        const char* select;
        bool matches;
    } cases[] = {
        {"78 56 34 12 FF FF FF FF", true},   // identity alone
        {"FF FF FF FF FF FF FF FF", true},   // everything open
        {"FF FF FF 1F FF FF FF FF", true},   // first digit 1
        {"FF FF FF 2F FF FF FF FF", false},  // first digit 2
        {"F8 FF FF FF FF FF FF FF", true},   // last digit 8
        {"8F FF FF FF FF FF FF FF", false},  // tens digit 8: it is 7
        {"FF FF FF FF 2D 2C 08 04", true},   // manufacturer, version, medium exact
        {"FF FF FF FF 2D 2D FF FF", false},
        {"FF FF FF FF FF FF 09 FF", false},
        {"FF FF FF FF FF FF FF 07", false},
        {"78 56 34 12 FF FF FF", false},  // too short to be a select
    };
    for (const auto& c : cases)
        EXPECT_EQ(SelectMatches(Hex(c.select), kResponse), c.matches) << c.select;
    // A response without a long header is never selected.
    EXPECT_FALSE(
        SelectMatches(Hex("FF FF FF FF FF FF FF FF"), BuildLongFrame(0x08, 1, 0x78, Hex("01"))));
}

TEST(BusModel, MeterResponseCarriesItsAddressAndIdentity) {
    const Bytes f = BusMeterResponse({7, "00004321", kResponse});
    ASSERT_EQ(f.size(), kResponse.size());
    EXPECT_EQ(f[5], 7);
    EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 11), Hex("21 43 00 00"));
    EXPECT_EQ(ScanFrame(f).kind, FrameScan::Kind::Long);  // checksum made right
    EXPECT_TRUE(BusMeterResponse({1, "12345678", Hex("E5")}).empty());
}

TEST(BusModel, OverlaidRepliesAreGarbled) {
    // One reply comes through as it is.
    EXPECT_EQ(Collide({Hex("E5")}), Hex("E5"));
    // Two acknowledgements a bit apart are no acknowledgement.
    const Bytes two = Collide({Hex("E5"), Hex("E5")});
    ASSERT_EQ(two.size(), 1u);
    EXPECT_NE(two[0], 0xE5);
    // Two frames: the master sees no frame start, and the longer reply's tail as it was.
    const Bytes frames = Collide({kResponse, Hex("68 03 03 68")});
    ASSERT_EQ(frames.size(), kResponse.size());
    EXPECT_NE(ScanFrame(frames).kind, FrameScan::Kind::Long);
    EXPECT_EQ(frames.back(), 0x16);
}

}  // namespace
