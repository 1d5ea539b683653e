/*
 * Checks the conversion between byte fields and numbers in both directions. Decoding reads a field
 * as an unsigned big-endian integer, divides it by 256 to the power of the scale and multiplies by
 * ten to the power of the signed first exponent byte; an empty exponent counts as zero. Encoding
 * keeps the low bytes of a signed value. The round trip joins the two and shows where the sign is
 * lost.
 */
#include "velmorif/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

using velmorif::BytesToNumber;
using velmorif::NumberToBytes;
using velmorif::SignedByte;

struct DecodeCase {
    std::string field;
    std::int16_t scale;
    std::string exponent;
    double expected;
};

TEST(Codec, BytesToNumberDecodesUnsignedBigEndianWithBothScales) {
    // Fields holding zero bytes are built with an explicit length, since a plain literal would end
    // at the first zero. Worked row: 00 01 80 00 is 98304, and 98304 / 256^2 = 1.5.
    const DecodeCase cases[] = {
        {std::string("\x01\x02", 2), 0, std::string(1, '\0'), 258},
        {std::string("\x00\x01\x80\x00", 4), 2, "", 1.5},
        {std::string("\x12\x34", 2), 0, "\x03", 4660000},
        {std::string("\x01\x00", 2), 1, std::string(1, '\0'), 1},
        {"\xFF", 0, std::string(1, '\0'), 255},
        {"", 2, "", 0},
        {std::string("\x00\x0A", 2), 0, std::string("\x00\x05", 2), 10},
        {std::string("\x00\x0A", 2), 0, "\x02\xFF", 1000},
        {std::string("\x00\x01", 2), -1, std::string(1, '\0'), 256},
        {"\xFF\xFF\xFF\xFF", 0, std::string(1, '\0'), 4294967295.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BytesToNumber(c.field, c.scale, c.exponent), c.expected)
            << "field of " << c.field.size() << " bytes, scale " << c.scale;
    }
}

TEST(Codec, BytesToNumberMultipliesByThePowerOfTenRatherThanDividing) {
    // 1234 x 10^-2 and 1234 / 10^2 differ in the last bit; the register's tools multiply.
    const double got = BytesToNumber(std::string("\x00\x00\x04\xD2", 4), 0, "\xFE");
    // The comparison is exact on purpose: the tolerance below would accept a quotient as well.
    EXPECT_EQ(got, std::pow(10.0, -2) * 1234.0);
    EXPECT_NEAR(got, 12.34, 1e-12);
}

TEST(Codec, BytesToNumberRoundsLongFieldsAsDoublesDo) {
    // 2^53 + 1 cannot be held; the running sum rounds as it goes.
    const std::string field("\x00\x20\x00\x00\x00\x00\x00\x01", 8);
    EXPECT_EQ(BytesToNumber(field, 0, std::string(1, '\0')), 9007199254740992.0);
}

// Counts above four pad with zeros, not with the sign: -2 in six bytes is 00 00 FF FF FF FE.
TEST(Codec, NumberToBytesKeepsTheLowBytesOfTheTwosComplement) {
    const struct {
        velmorif::Long value;
        velmorif::Byte count;
        std::string expected;
    } cases[] = {
        {98304, 4, std::string("\x00\x01\x80\x00", 4)},
        {655, 4, std::string("\x00\x00\x02\x8F", 4)},
        {0, 4, std::string(4, '\0')},
        {-1, 4, "\xFF\xFF\xFF\xFF"},
        {0x123456, 2, "\x34\x56"},
        {-2, 6, std::string("\x00\x00\xFF\xFF\xFF\xFE", 6)},
        {12345, 0, ""},
        {-2147483647 - 1, 4, std::string("\x80\x00\x00\x00", 4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumberToBytes(c.value, c.count), c.expected) << c.value << " in " << +c.count;
    }
    EXPECT_EQ(NumberToBytes(7, 255).size(), 255u);
}

TEST(Codec, RoundTripReadsNegativeValuesUnsigned) {
    for (const velmorif::Long v : {0, 1, 255, 65536, 2147483647}) {
        EXPECT_EQ(BytesToNumber(NumberToBytes(v, 4), 0, std::string(1, '\0')), v);
    }
    // -5 is stored as FF FF FF FB, which reads back as 2^32 - 5.
    EXPECT_EQ(BytesToNumber(NumberToBytes(-5, 4), 0, std::string(1, '\0')), 4294967291.0);
}

TEST(Codec, SignedByteIsTwosComplement) {
    const std::pair<velmorif::Byte, std::int16_t> cases[] = {
        {0, 0}, {127, 127}, {128, -128}, {254, -2}, {255, -1}};
    for (const auto& [b, v] : cases) EXPECT_EQ(SignedByte(b), v) << +b;
}

}  // namespace
