/*
 * Checks which RFC 2217 requests a change of line settings leads to and what each one carries.
 * SettingsAsks takes the wanted settings and, when known, those the server already has. SlotsOf
 * reduces its result to the slots, so that a table can compare what is asked and in which order; a
 * second part looks at the values and the encoded bytes.
 */
#include "rfc2217_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using platform::LineSettings;
using platform::Parity;
using platform::network::rfc2217::Ask;
using platform::network::rfc2217::SettingsAsks;
using platform::network::rfc2217::Slot;
using platform::telnet::Bytes;
namespace tv = platform::telnet::value;

std::vector<Slot> SlotsOf(const std::vector<Ask>& asks) {
    std::vector<Slot> out;
    for (const Ask& a : asks) out.push_back(a.slot);
    return out;
}

// Only what changed is asked once the server's settings are known; all of it before.
TEST(Rfc2217Settings, AsksForWhatChangedAndKnowsEachAnswer) {
    LineSettings base;
    base.baudRate = 2400;
    LineSettings parity = base;
    parity.parity = Parity::Even;
    LineSettings lines = base;
    lines.dtr = false;
    lines.rts = false;
    struct Case {
        const char* what;
        LineSettings next;
        std::optional<LineSettings> was;
        std::vector<Slot> slots;
    };
    const Case cases[] = {
        {"unknown",
         base,
         std::nullopt,
         {Slot::Baud, Slot::DataSize, Slot::Parity, Slot::StopSize, Slot::Dtr, Slot::Rts}},
        {"same", base, base, {}},
        {"parity", parity, base, {Slot::Parity}},
        {"modem lines", lines, base, {Slot::Dtr, Slot::Rts}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SlotsOf(SettingsAsks(c.next, c.was)), c.slots);
    }
    // With no known settings all six slots are asked in the order of the first case, so indexes 0,
    // 2, 4 and 5 are baud, parity, DTR and RTS.
    const std::vector<Ask> asks = SettingsAsks(lines, std::nullopt);
    EXPECT_EQ(asks[0].value, (Bytes{0x00, 0x00, 0x09, 0x60})) << "2400 in network order";
    EXPECT_EQ(asks[2].value, Bytes{tv::kParityNone});
    EXPECT_EQ(asks[4].value, Bytes{tv::kDtrOff});
    EXPECT_EQ(asks[5].value, Bytes{tv::kRtsOff});
    for (const Ask& a : asks) {
        // Each request ends with its value, escaped as the value has no 0xFF, then IAC SE.
        ASSERT_GE(a.request.size(), a.value.size() + 2);
        // Compares the value with the bytes just before the closing two: a 4-byte baud value
        // starts 6 bytes before the end.
        EXPECT_TRUE(std::equal(a.value.begin(), a.value.end(),
                               a.request.end() - 2 - static_cast<long>(a.value.size())));
    }
}

}  // namespace
