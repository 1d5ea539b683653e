// The framing of an M-Bus long frame as it came off the line (68 L L 68 C A CI ... CS 16): one
// check for every program that takes frames from a link and wants to know they are whole before
// it reads their fields. Pure, reentrant, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmordecode {

/// What is wrong with a long frame's framing, in the order the bytes are checked.
enum class LongFrameFault {
    none,             ///< a whole long frame
    empty,            ///< no byte at all
    no_start,         ///< the first byte is not 68
    cut_off,          ///< fewer than the four bytes of the start
    lengths_differ,   ///< the two L bytes differ
    no_second_start,  ///< the fourth byte is not 68
    wrong_length,     ///< not L + 6 bytes, or fewer than C, A and CI need
    checksum,         ///< the sum of C through the data is not CS
    no_stop,          ///< the last byte is not 16
};

/// Checks `length` bytes as one long frame and nothing after it; the fields C, A and CI are the
/// caller's to judge.
LongFrameFault check_long_frame(const std::uint8_t* frame, std::size_t length);

}  // namespace velmordecode
