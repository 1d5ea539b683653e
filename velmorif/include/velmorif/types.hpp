#pragma once

#include <cstdint>

#include "velmorif/error.hpp"

namespace velmorif {

/// Automation types at the boundary of Interface.
using Long = std::int32_t;
using Byte = std::uint8_t;
/// Days since 30 December 1899; the fraction is the time of day.
using DATE = double;
/// True is -1 (all bits set), False is 0.
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

/// Index units of the meter register. Parameters of this type carry any 32-bit value unchecked.
enum VELMORIF_EINHEIT : std::int32_t { M3 = 0, CF = 1, GAL = 4, IGAL = 5 };

/// A VARIANT as far as this interface returns one: GetMode's result, always of subtype Long.
struct Variant {
    // The subtype is named as automation names it; scoped, so it hides nothing in use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Type : std::uint16_t { Empty = 0, Long = 3 };
#pragma GCC diagnostic pop
    Type vt = Type::Empty;
    Long lVal = 0;
};

}  // namespace velmorif
