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

/// The block at the start of `bytes` (not empty, its DIF no special function), which run to
/// the end of the data.
DataInformationBlock decode_dib(std::span<const std::uint8_t> bytes);

}  // namespace velmordecode::detail
