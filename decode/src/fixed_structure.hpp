// The fixed data structure (CI 73): identification, access number, status, medium and the
// units of two counters (6-bit unit codes), then the two counters, BCD or binary as the status
// says. A response of its own, with no data records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "layer_error.hpp"
#include "velmordecode/mbus.hpp"

namespace velmordecode::detail {

struct FixedStructure {
    std::optional<MbusHeader> header;
    std::vector<MbusRecord> records;  ///< offsets counted from the first data byte
    std::vector<LayerError> errors;
};

FixedStructure decode_fixed_structure(std::span<const std::uint8_t> data);

}  // namespace velmordecode::detail
