#pragma once

#include <cstdint>
#include <string>

#include "velmorif/export.hpp"
#include "velmorif/types.hpp"

namespace velmorif {

/// Unsigned big-endian field to a number: divided by 256^binaryScale, then multiplied by
/// 10^e where e is the first byte of decimalExponent as a signed byte. The one-byte text holding
/// 00 (or an empty text) means no decimal scaling. Double arithmetic in exactly that order.
VELMORIF_API double BytesToNumber(const std::string& field, std::int16_t binaryScale,
                                  const std::string& decimalExponent);

/// The low byteCount bytes of value's 32-bit two's complement, most significant first; bytes in
/// front of the 32-bit value (byteCount over 4) are 0.
VELMORIF_API std::string NumberToBytes(Long value, Byte byteCount);

/// A byte read as two's complement, -128 to 127.
VELMORIF_API std::int16_t SignedByte(Byte b);

}  // namespace velmorif
