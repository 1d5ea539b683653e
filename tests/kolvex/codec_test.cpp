/*
 * Checks the conversion between hex text and bytes, and the mapping of bit-coded results to rows
 * of the error text table. The functions are called directly with fixed inputs, with no port or
 * line behind them. The converters write into buffers filled beforehand with a marker, so that a
 * byte written too far, or by a refused call, shows up as a lost marker.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Kolvex.h"

namespace {

struct HexCase {
    const char* text;
    int32_t result;
    std::string bytes;  // what the buffer holds afterwards
};

TEST(AsciihexBin, ConvertsPairsAndRefusesBadText) {
    const HexCase cases[] = {
        {"0a1B", 2, std::string("\x0A\x1B", 2)},
        {"00", 1, std::string(1, '\0')},
        {"ffFF09", 3, std::string("\xFF\xFF\x09", 3)},
        {"ABC", 0, ""},  // odd length: nothing converted
        {"", 0, ""},
        {"1G", 0, ""},
        {"12G0", 0, std::string("\x12", 1)},  // bytes before the bad digit stay
        {"0x12", 0, ""},
    };
    for (const auto& c : cases) {
        unsigned char out[8];
        std::fill(std::begin(out), std::end(out), 0xEE);
        // The result is the number of bytes on success and 0 on any refusal, so 12G0 gives 0
        // although 0x12 was already stored.
        EXPECT_EQ(Asciihex_Bin(c.text, out), c.result) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text << ": no terminator, nothing beyond";
    }
}

TEST(AsciihexBin, NullPointersAreRefused) {
    unsigned char out[2] = {0xEE, 0xEE};
    EXPECT_EQ(Asciihex_Bin(nullptr, out), 0);
    EXPECT_EQ(Asciihex_Bin("12", nullptr), 0);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(BinAsciiHex, UpperCaseWithoutTerminator) {
    const unsigned char bytes[] = {0xE5, 0x0A, 0x00, 0x9F};
    char out[10];
    std::fill(std::begin(out), std::end(out), '#');
    Bin_AsciiHex(bytes, 2, out);
    EXPECT_EQ(std::string(out, 5), "E50A#");
    Bin_AsciiHex(bytes + 2, 2, out);
    EXPECT_EQ(std::string(out, 5), "009F#");
    // A zero count or a null pointer on either side must leave the earlier 009F in place.
    Bin_AsciiHex(bytes, 0, out);
    Bin_AsciiHex(nullptr, 2, out);
    Bin_AsciiHex(bytes, 2, nullptr);
    EXPECT_EQ(std::string(out, 5), "009F#");
}

// A single bit n gives row n + 1, so 256 (bit 8) gives 9. With several bits set, bit 1 wins over
// bits 0 and 2, and bit 2 over bit 0: 3 and 6 give 2, 5 gives 3. A nonzero low byte of the flag
// first shifts the code right by 8, so 512 becomes 2.
TEST(IndexFehlertext, MapsBitCodedResultsToRows) {
    struct Case {
        uint32_t code;
        int32_t shift;
        int32_t row;
    };
    const Case cases[] = {
        {0, 0, 0},       {1, 0, 1},
        {2, 0, 2},       {4, 0, 3},
        {8, 0, 4},       {16, 0, 5},
        {3, 0, 2},       {6, 0, 2},
        {5, 0, 3},       {256, 1, 1},
        {0, 1, 0},       {512, 1, 2},
        {256, 0, 9},     {0x80000000u, 0, 32},
        {0x1FF, 1, 1},    // the low byte goes with the shift
        {256, 0x100, 9},  // only the low 8 bits of the flag count
        {256, 0x101, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Index_Fehlertext(c.code, c.shift), c.row) << c.code << "," << c.shift;
}

}  // namespace
