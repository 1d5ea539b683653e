// The simulated bus's rules: selection masks, the meter's own responses, what overlapping
// replies look like to the master, and what each meter remembers between frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    const Bytes f = BusMeterResponse({7, "00004321", {kResponse}});
    ASSERT_EQ(f.size(), kResponse.size());
    EXPECT_EQ(f[5], 7);
    EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 11), Hex("21 43 00 00"));
    EXPECT_EQ(ScanFrame(f).kind, FrameScan::Kind::Long);  // checksum made right
    EXPECT_TRUE(BusMeterResponse({1, "12345678", {Hex("E5")}}).empty());
    EXPECT_TRUE(BusMeterResponse({7, "00004321", {kResponse}}, 1).empty());
    // The whole secondary address: manufacturer, version and medium too.
    const Bytes full = BusMeterResponse({7, "0000432183140204", {kResponse}});
    EXPECT_EQ(Bytes(full.begin() + 7, full.begin() + 15), Hex("21 43 00 00 83 14 02 04"));
    EXPECT_EQ(ScanFrame(full).kind, FrameScan::Kind::Long);
    EXPECT_TRUE(SelectMatches(Hex("21 43 00 00 83 14 FF FF"), full));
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

// A CI 72 telegram of identity 12345678 whose records (after the 12-byte header) are given.
Bytes Telegram(const std::string& records) {
    return BuildLongFrame(0x08, 0x01, 0x72, Hex("78 56 34 12 2D 2C 08 04 04 00 00 00 " + records));
}

Bytes RecordsOf(const Bytes& frame) {
    return Bytes(frame.begin() + 19, frame.end() - 2);
}

TEST(BusModel, EveryTelegramButTheLastSaysMoreRecordsFollow) {
    struct Case {
        const char* records;
        bool last;
        const char* served;
    } cases[] = {
        {"01 13 05", false, "01 13 05 1F"},                 // appended
        {"01 13 05 1F", false, "01 13 05 1F"},              // already there
        {"01 13 05 0F AA BB", false, "01 13 05 1F AA BB"},  // manufacturer data kept
        {"01 13 05 1F", true, "01 13 05"},                  // nothing after it: dropped
        {"01 13 05 1F AA", true, "01 13 05 0F AA"},         // data after it: plain special function
        {"01 13 1F", true, "01 13 1F"},                     // a value, not a DIF: kept
        {"01 13 1F", false, "01 13 1F 1F"},
        {"2F 2F 01 13 05", false, "2F 2F 01 13 05 1F"},  // idle filler first
    };
    for (const auto& c : cases) {
        std::vector<Bytes> telegrams{Telegram(c.records)};
        if (!c.last) telegrams.push_back(kResponse);
        const BusMeter m{1, "12345678", telegrams};
        const Bytes f = BusMeterResponse(m, 0);
        EXPECT_EQ(RecordsOf(f), Hex(c.served)) << c.records;
        EXPECT_EQ(ScanFrame(f).kind, FrameScan::Kind::Long) << c.records;
    }
    // An application error (CI 70) holds no records: served as it is.
    const Bytes busy = BuildLongFrame(0x08, 0x01, 0x70, Hex("01"));
    EXPECT_EQ(BusMeterResponse({1, "12345678", {busy, kResponse}}, 0), busy);
}

Bytes Short(std::uint8_t c, std::uint8_t a) {
    return Bytes{0x10, c, a, static_cast<std::uint8_t>(c + a), 0x16};
}

// The frame-count bit walks a meter through its telegrams; resets, selects and application
// resets start it again; set-address and the rate switch take effect after the E5.
TEST(BusModel, MetersRememberTelegramSelectionAddressAndRate) {
    const std::vector<Bytes> three{Telegram("01 13 00"), Telegram("01 13 01"),
                                   Telegram("01 13 02")};
    SimulatedBus bus({{1, "11111111", three}, {2, "22222222", {Telegram("01 13 07")}}});
    const Bytes ack = Hex("E5");
    const Bytes none;
    struct Step {
        Bytes frame;
        std::uint32_t baud;
        int telegram;        // value of the served telegram's record; -1: E5, -2: nothing
        std::uint8_t a = 0;  // the reply's A-field, when a telegram
        const char* what = "";
    } steps[] = {
        {Short(0x40, 1), 2400, -1, 0, "reset"},
        {Short(0x7B, 1), 2400, 0, 1, "first after reset"},
        {Short(0x5B, 1), 2400, 1, 1, "FCB toggled: next"},
        {Short(0x5B, 1), 2400, 1, 1, "same FCB: repeated"},
        {Short(0x7B, 1), 2400, 2, 1, "toggled"},
        {Short(0x5B, 1), 2400, 0, 1, "after the last the first"},
        {Short(0x7B, 1), 2400, 1, 1, ""},
        {Short(0x40, 1), 2400, -1, 0, "reset"},
        {Short(0x5B, 1), 2400, 0, 1, "first after reset whatever the FCB"},
        {Short(0x7B, 1), 2400, 1, 1, ""},
        {BuildLongFrame(0x53, 1, 0x50, {}), 2400, -1, 0, "application reset"},
        {Short(0x5B, 1), 2400, 0, 1, "first after it"},
        {BuildLongFrame(0x73, 1, 0x51, Hex("01 7A 05")), 2400, -1, 0, "set address 5"},
        {Short(0x7B, 1), 2400, -2, 0, "old address"},
        {Short(0x7B, 5), 2400, 1, 5, "new address, same sequence"},
        {BuildLongFrame(0x53, 5, 0x51, Hex("01 7A FB")), 2400, -1, 0, "251 is no address"},
        {Short(0x5B, 5), 2400, 2, 5, ""},
        {BuildLongFrame(0x53, 2, 0xBD, {}), 2400, -1, 0, "switch to 9600"},
        {Short(0x5B, 2), 2400, -2, 0, "old rate"},
        {Short(0x5B, 2), 9600, 7, 2, "new rate"},
        {Short(0x5B, 2), 0, 7, 2, "rate unknown"},
        {BuildLongFrame(0x53, 253, 0x52, Hex("1F 11 11 11 FF FF FF FF")), 2400, -1, 0,
         "select 1111111F"},
        {Short(0x7B, 253), 2400, 0, 5, "selected: first telegram"},
        {Short(0x5B, 253), 2400, 1, 5, ""},
        {Short(0x40, 253), 2400, -1, 0, "reset at 253 deselects"},
        {Short(0x7B, 253), 2400, -2, 0, ""},
    };
    for (const auto& s : steps) {
        const std::uint8_t c = s.frame[0] == 0x10 ? s.frame[1] : s.frame[4];
        const std::uint8_t a = s.frame[0] == 0x10 ? s.frame[2] : s.frame[5];
        const Bytes reply = bus.Answer(s.frame, c, a, s.baud);
        if (s.telegram == -1) {
            EXPECT_EQ(reply, ack) << s.what;
        } else if (s.telegram == -2) {
            EXPECT_EQ(reply, none) << s.what;
        } else {
            ASSERT_EQ(ScanFrame(reply).kind, FrameScan::Kind::Long) << s.what;
            EXPECT_EQ(reply[21], s.telegram) << s.what;
            EXPECT_EQ(reply[5], s.a) << s.what;
            // Only meter 1's first two telegrams say more follow.
            EXPECT_EQ(reply[reply.size() - 3] == 0x1F, s.a != 2 && s.telegram < 2) << s.what;
        }
    }
    EXPECT_EQ(bus.Meters()[0].address, 5);
    EXPECT_EQ(bus.Meters()[1].baud, 9600u);
}

TEST(BusModel, RateSwitchCiNamesItsRate) {
    EXPECT_EQ(BaudOfSwitchCi(0xB8), 300u);
    EXPECT_EQ(BaudOfSwitchCi(0xBB), 2400u);
    EXPECT_EQ(BaudOfSwitchCi(0xBF), 38400u);
    EXPECT_EQ(BaudOfSwitchCi(0xB7), 0u);
    EXPECT_EQ(BaudOfSwitchCi(0xC0), 0u);
}

}  // namespace
