// The number codecs of the meter interface: any field, scale and exponent decode without
// fault; encoding keeps the low bytes of the 32-bit value; a 4-byte field decodes unsigned.

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "velmorif/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto value = in.Take<std::int32_t>();
    const std::uint8_t count = in.Byte();
    const auto scale = in.Take<std::int16_t>();
    const std::string exponent(in.Chunk8());
    const std::string field(in.Rest());

    const std::uint8_t b = count;
    FUZZ_CHECK(velmorif::SignedByte(b) == static_cast<std::int8_t>(b));

    const std::string bytes = velmorif::NumberToBytes(value, count);
    FUZZ_CHECK(bytes.size() == count);
    const auto u = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t fromEnd = count - 1 - i;  // 0 is the least significant byte
        const std::uint8_t expected =
            fromEnd < 4 ? static_cast<std::uint8_t>(u >> (8 * fromEnd)) : 0;
        FUZZ_CHECK(static_cast<std::uint8_t>(bytes[i]) == expected);
    }
    const std::string four = velmorif::NumberToBytes(value, 4);
    FUZZ_CHECK(velmorif::BytesToNumber(four, 0, std::string(1, '\0')) == static_cast<double>(u));

    const double v = velmorif::BytesToNumber(field, scale, exponent);
    if (scale == 0 && (exponent.empty() || exponent[0] == '\0') && field.size() <= 6) {
        double exact = 0;
        for (unsigned char c : field) exact = exact * 256 + c;
        FUZZ_CHECK(v == exact);
    }
    (void)v;
    return 0;
}
