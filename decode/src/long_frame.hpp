// The long frame around a response: 68 L L 68 C A CI, the user data, check sum and 16. Its
// faults are errors; the user data is handed on whenever it can be delimited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layer_error.hpp"

namespace velmordecode::detail {

/// Where the user data (after CI) begins in a long frame.
inline constexpr std::size_t kUserDataOffset = 7;

struct LongFrame {
    bool delimited = false;  ///< C, A, CI and the user data found
    int c = -1;
    int a = -1;
    int ci = -1;
    std::size_t user_data_length = 0;  ///< what arrived, when the frame is cut short
    std::vector<LayerError> errors;
};

LongFrame decode_long_frame(std::span<const std::uint8_t> frame);

}  // namespace velmordecode::detail
