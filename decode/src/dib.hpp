// The data information block: the DIF and its DIFEs say how the data field is coded, which
// function the value has, and its storage number, tariff and sub-unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "layer_error.hpp"

namespace velmordecode::detail {

/// The DIFs that start no record.
enum class SpecialFunction {
    none,                 ///< a record's DIF
    manufacturer_data,    ///< 0F: the rest of the data is the manufacturer's
    more_records_follow,  ///< 1F: the same, and another response follows
    idle_filler,          ///< 2F
    global_readout,       ///< 7F: a master's request, no data follows
    reserved,
};
constexpr SpecialFunction special_function(std::uint8_t dif) {
    switch (dif) {
        case 0x0F:
            return SpecialFunction::manufacturer_data;
        case 0x1F:
            return SpecialFunction::more_records_follow;
        case 0x2F:
            return SpecialFunction::idle_filler;
        case 0x7F:
            return SpecialFunction::global_readout;
        default:
            return (dif & 0x0F) == 0x0F ? SpecialFunction::reserved : SpecialFunction::none;
    }
}

inline constexpr std::string_view kFunctionNames[4] = {"instantaneous", "maximum", "minimum",
                                                       "value during error state"};

/// "instantaneous", "maximum", "minimum" or "value during error state" (DIF bits 4-5).
constexpr std::string_view function_name(unsigned code) {
    return kFunctionNames[code & 0x03];
}

// No member initialisers, as in the other layers' results: decode_dib sets every field, and
// a result this size zeroed whole costs more than the decoding (a string instruction a record).
struct DataInformationBlock {
    unsigned coding;  ///< of the data field (DIF bits 0-3)
    std::string_view function;
    std::uint64_t storage;
    std::uint32_t tariff;
    std::uint32_t subunit;
    std::size_t length;               ///< the DIF and its DIFEs
    std::optional<LayerError> error;  ///< cut short or over the limit: the record ends here
};

/// At most 10 DIFEs per record.
inline constexpr std::size_t kMaxDifes = 10;
inline constexpr std::uint8_t kDifeFollows = 0x80;

/// The block at the start of `bytes` (not empty, its DIF no special function), which run to
/// the end of the data. Inline: a few instructions once a record, where a call and its result
/// passed through memory cost as much again.
inline DataInformationBlock decode_dib(std::span<const std::uint8_t> bytes) {
    DataInformationBlock dib;
    const std::uint8_t dif = bytes[0];
    dib.coding = dif & 0x0F;
    dib.function = function_name(dif >> 4);
    dib.storage = (dif >> 6) & 0x01;
    dib.tariff = 0;
    dib.subunit = 0;
    dib.length = 0;
    std::size_t pos = 1;
    // Each DIFE adds the next higher bits: 4 of storage, 2 of tariff, 1 of sub-unit.
    for (std::uint8_t last = dif; last & kDifeFollows;) {
        const std::size_t k = pos - 1;
        if (k == kMaxDifes) {
            dib.error = LayerError{"more than 10 DIFEs", 0, pos, true};
            return dib;
        }
        if (pos >= bytes.size()) {
            dib.error = LayerError{"record ends inside its DIFEs", 0, pos, true};
            return dib;
        }
        last = bytes[pos++];
        dib.storage |= static_cast<std::uint64_t>(last & 0x0F) << (1 + 4 * k);
        dib.tariff |= static_cast<std::uint32_t>((last >> 4) & 0x03) << (2 * k);
        dib.subunit |= static_cast<std::uint32_t>((last >> 6) & 0x01) << k;
    }
    dib.length = pos;
    return dib;
}

}  // namespace velmordecode::detail
