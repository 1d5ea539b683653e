// Number fields of the meter payloads. The Double arithmetic keeps its order on purpose:
// results must match the register's own tools bit for bit.
#include "velmorif/codec.hpp"

#include <cmath>

namespace velmorif {

double BytesToNumber(const std::string& field, std::int16_t binaryScale,
                     const std::string& decimalExponent) {
    double v = 0.0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        v = v + static_cast<double>(static_cast<Byte>(field[i]));
        if (i + 1 < field.size()) v = v * 256.0;
    }
    if (binaryScale != 0) v = v / std::pow(256.0, binaryScale);
    if (decimalExponent != std::string(1, '\0')) {
        const Byte first = decimalExponent.empty() ? 0 : static_cast<Byte>(decimalExponent[0]);
        v = std::pow(10.0, SignedByte(first)) * v;
    }
    return v;
}

std::string NumberToBytes(Long value, Byte byteCount) {
    const auto bits = static_cast<std::uint32_t>(value);
    std::string out(byteCount, '\0');
    // Bytes in front of the 32-bit value stay 0: no sign extension.
    for (std::size_t k = 0; k < byteCount && k < 4; ++k) {
        out[byteCount - 1 - k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
    return out;
}

std::int16_t SignedByte(Byte b) {
    return static_cast<std::int16_t>((b ^ 0x80) - 0x80);
}

}  // namespace velmorif
