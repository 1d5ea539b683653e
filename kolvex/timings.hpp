#pragma once

// The link library's fixed timings and the read-out head's line figures, each with where it
// comes from. The serial time-outs of a link (1100 ms per byte read, 100 ms per byte plus
// 1000 ms per write) stay beside the port in link.hpp.

#include <cstddef>
#include <cstdint>

namespace kolvex::core::timings {

/// The read-out head is signed off at 300 baud, 7 data bits, even parity: the rate of the
/// optical interface's initial exchange (IEC 62056-21 mode C starts at 300 baud).
constexpr std::uint32_t kHeadSignOffBaud = 300;
/// After the sign-off "/?!" (3 characters of 10 bits at 300 baud: 100 ms) before the lines
/// change, with room for the UART to empty.
constexpr std::uint32_t kHeadSignOffWaitMs = 170;

/// The opto header wakes an optical port: 17 bytes 0x55 (alternating bits) at 300 baud 8N1.
constexpr std::uint32_t kOptoHeaderBaud = 300;
constexpr std::size_t kOptoHeaderLength = 17;
constexpr std::uint8_t kOptoHeaderByte = 0x55;
/// The header takes 17 x 10 bits at 300 baud = 567 ms on the line; the wait covers it.
constexpr std::uint32_t kOptoHeaderWaitMs = 600;

}  // namespace kolvex::core::timings
