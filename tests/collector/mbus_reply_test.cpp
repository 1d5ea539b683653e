// The checks an M-Bus reply passes before the collector takes it as the asked meter's reading.
#include "mbus_reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace velmor::collector {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 68 L L 68 C A CI data CS 16 with the checksum made right.
Bytes Frame(std::uint8_t c, std::uint8_t a, std::uint8_t ci, const Bytes& data) {
    // L counts C, A, CI and the data; the four bytes before them and the checksum and stop byte
    // after them make up the other six. The 12 bytes of Header() give L = 0F and a frame of 21
    // bytes. L is a single byte, so more than 252 bytes of data would wrap it.
    const auto l = static_cast<std::uint8_t>(data.size() + 3);
    Bytes f(data.size() + 9);
    f[0] = f[3] = 0x68;
    f[1] = f[2] = l;
    f[4] = c;
    f[5] = a;
    f[6] = ci;
    std::copy(data.begin(), data.end(), f.begin() + 7);
    // The checksum is the sum from C to the last data byte, modulo 256. It has to come after those
    // bytes are filled in; the cast keeps the low byte.
    f[f.size() - 2] = static_cast<std::uint8_t>(std::accumulate(f.begin() + 4, f.end() - 2, 0u));
    f[f.size() - 1] = 0x16;
    return f;
}

// A long header: identification 12345678, KAM, version 1, medium 04, access 2A, the status.
Bytes Header(std::uint8_t status = 0) {
    // The identification is BCD with the lowest pair first, so 78 56 34 12 reads as 12345678. The
    // manufacturer is low byte first as well: 2C2D holds three five-bit letters, 11, 1 and 13, for
    // K, A and M.
    return {0x78, 0x56, 0x34, 0x12, 0x2D, 0x2C, 0x01, 0x04, 0x2A, status, 0x00, 0x00};
}

TEST(MbusReply, LongFrameFaultsNameWhatIsWrong) {
    const Bytes good = Frame(0x08, 5, 0x72, Header());
    // The first L byte hit on the line (0B for 0F) with a checksum that fits the shorter frame:
    // what the link delimits by the first L byte.
    Bytes shortL(good.begin(), good.begin() + 0x0B + 6);
    // The second L byte stays 0F. The frame now ends in the header's status byte 00 rather than
    // 16, so the expected message also shows that differing L bytes are reported ahead of the stop
    // byte.
    shortL[1] = 0x0B;
    shortL[shortL.size() - 2] =
        static_cast<std::uint8_t>(std::accumulate(shortL.begin() + 4, shortL.end() - 2, 0u));
    // Changes one byte of a sound frame and leaves the checksum as it was. The start and stop
    // bytes lie outside the sum, so altering them causes no second fault.
    auto with = [&](std::size_t at, std::uint8_t b) {
        Bytes f = good;
        f[at] = b;
        return f;
    };
    struct Case {
        const char* name;
        Bytes frame;
        // Without a value the meter was selected by its secondary address, and the reply's A field
        // is then not compared: address 7 passes there but is refused when 5 was asked.
        std::optional<int> address;
        std::string fault;  // empty: sound
    } const cases[] = {
        {"sound", good, 5, ""},
        {"sound, selected", good, std::nullopt, ""},
        {"every response C field", Frame(0x38, 5, 0x72, Header()), 5, ""},
        {"nothing", {}, 5, "no reply"},
        {"no long frame", {0xE5}, 5, "the reply is no long frame (it starts with E5)"},
        {"cut off", {0x68, 0x03}, 5, "the long frame is cut off after 2 bytes"},
        {"L bytes differ", shortL, 5, "the long frame's two L bytes differ (0B, 0F)"},
        {"second start byte", with(3, 0x69), 5, "the long frame's second start byte is 69"},
        {"length", Bytes(good.begin(), good.end() - 1), 5,
         "the long frame holds 20 bytes, its L byte says 21"},
        {"checksum", with(good.size() - 2, 0), 5, "the long frame's checksum is wrong"},
        {"stop byte", with(good.size() - 1, 0x17), 5, "the long frame's stop byte is 17"},
        {"a master's send", Frame(0x53, 5, 0x72, Header()), 5,
         "the reply's C field 53 is no response of a meter"},
        {"another address", Frame(0x08, 7, 0x72, Header()), 5,
         "the reply came from address 7, not 5 as asked"},
        {"any address when selected", Frame(0x08, 7, 0x72, Header()), std::nullopt, ""},
    };
    // Compares the full text, so the numbers in it count too. In the "length" case, L = 0F
    // promises 15 + 6 = 21 bytes and one was cut off, leaving 20.
    for (const Case& c : cases) EXPECT_EQ(LongFrameFault(c.frame, c.address), c.fault) << c.name;
}

TEST(MbusReply, SelectionChecksWhatTheAddressGives) {
    const auto reply = *FrameSecondary(Frame(0x08, 0, 0x72, Header()));
    EXPECT_EQ(IdentificationText(reply), "12345678 KAM v1 medium 04");
    EXPECT_EQ(IdentificationDigits(reply), "12345678");
    // No identification can be had from a CI of 7A with its four-byte header, nor from a CI of 72
    // whose data ends after two bytes. Both give nullopt, so callers must check before
    // dereferencing.
    EXPECT_EQ(FrameSecondary(Frame(0x08, 0, 0x7A, {0x2A, 0, 0, 0})), std::nullopt);
    EXPECT_EQ(FrameSecondary(Frame(0x08, 0, 0x72, {0x78, 0x56})), std::nullopt);
    EXPECT_EQ(SelectionFor("12345678"),
              (SecondaryAddress{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Wildcards work by digit, not by byte. In FF F6 34 12 the first byte matches anything, while
    // F6 still demands the 6 of 56. In the manufacturer, version and medium, FF leaves the part
    // unchecked.
    struct Case {
        SecondaryAddress selected;
        std::string differs;  // empty: the reply is the selected meter's
    } const cases[] = {
        {SelectionFor("12345678"), ""},
        {{0x78, 0x56, 0x34, 0x12, 0x2D, 0x2C, 0x01, 0x04}, ""},
        {{0xFF, 0xF6, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, ""},  // F digits match any
        {SelectionFor("06855817"), "identification"},
        {{0x79, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, "identification"},
        {{0x78, 0x56, 0x34, 0x12, 0x93, 0x15, 0xFF, 0xFF}, "manufacturer"},
        {{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0x02, 0xFF}, "version"},
        {{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x07}, "medium"},
    };
    for (const Case& c : cases) {
        const std::string why = SelectionMismatch(c.selected, reply);
        if (c.differs.empty()) {
            EXPECT_EQ(why, "") << IdentificationDigits(c.selected);
        } else {
            // The message names the part that differs, gives the selection by its eight digits and
            // describes the reply in full.
            EXPECT_EQ(why, "selected " + IdentificationDigits(c.selected) +
                               ", the reply came from 12345678 KAM v1 medium 04 (another " +
                               c.differs + ")");
        }
    }
}

TEST(MbusReply, SecondaryAddressesAsWritten) {
    using A = SecondaryAddress;
    // The first eight characters are stored pair by pair in reverse, the rest in the order
    // written: 06855817 2D2C 08 04 becomes 17 58 85 06 2D 2C 08 04. Eight characters alone leave
    // the other four bytes at FF. Lengths of 0, 7, 15 and 17 are refused, and a space between the
    // parts is not skipped.
    struct Case {
        std::string text;
        std::optional<A> parsed;
        std::string written;  // SecondaryText of it
    } const cases[] = {
        {"12345678", A{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, "12345678FFFFFFFF"},
        {"068558172D2C0804", A{0x17, 0x58, 0x85, 0x06, 0x2D, 0x2C, 0x08, 0x04}, "068558172D2C0804"},
        {"068558172d2c0804", A{0x17, 0x58, 0x85, 0x06, 0x2D, 0x2C, 0x08, 0x04}, "068558172D2C0804"},
        {"1234ffff", A{0xFF, 0xFF, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, "1234FFFFFFFFFFFF"},
        {"FFFFFFFFFFFFFF07", A{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, "FFFFFFFFFFFFFF07"},
        {"", std::nullopt, ""},
        {"1234567", std::nullopt, ""},
        {"1234567A", std::nullopt, ""},          // BCD digits only, F their wildcard
        {"1234567A2D2C0804", std::nullopt, ""},  // likewise in the long form
        {"123456782D2C080", std::nullopt, ""},
        {"123456782D2C08041", std::nullopt, ""},
        {"123456782D2C08G4", std::nullopt, ""},
        {"12345678 2D2C0804", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseSecondary(c.text);
        EXPECT_EQ(got, c.parsed);
        if (got) {
            // The text comes back in the long form with capitals, so "1234ffff" returns as
            // "1234FFFFFFFFFFFF", and both spellings of one address compare equal.
            EXPECT_EQ(SecondaryText(*got), c.written);
        }
    }
    // The long form's parts take part in the check.
    const auto reply = *FrameSecondary(Frame(0x08, 0, 0x72, Header()));
    // Only the manufacturer, 93 15, disagrees with the reply; version 01 and medium 04 match. With
    // FFFF in its place, as below, the same selection is accepted.
    EXPECT_EQ(SelectionMismatch(SelectionFor("1234567893150104"), reply),
              "selected 12345678, the reply came from 12345678 KAM v1 medium 04 "
              "(another manufacturer)");
    EXPECT_EQ(SelectionMismatch(SelectionFor("12345678FFFF0104"), reply), "");
}

TEST(MbusReply, StatusMarksFlagTheMetersErrors) {
    // Two bits matter, 08 and 10, and their marks are joined by a space in that order. E8 is 80 +
    // 40 + 20 + 08, so it yields the permanent error alone and the upper three bits add nothing.
    const std::pair<int, std::string> cases[] = {
        {0x00, ""},
        {0x04, ""},  // power low
        {0x03, ""},  // application status: kept in the document
        {0x08, "permanent-error"},
        {0x10, "temporary-error"},
        {0x18, "permanent-error temporary-error"},
        {0xE8, "permanent-error"},
    };
    for (const auto& [status, marks] : cases) EXPECT_EQ(StatusMarks(status), marks) << status;
}

}  // namespace
}  // namespace velmor::collector
