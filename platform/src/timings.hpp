#pragma once

// The platform layer's fixed timings, each with where it comes from.

#include <cstdint>

namespace platform::timings {

/// A character on the line: start bit, up to 8 data bits, a parity slot and a stop bit.
constexpr std::uint32_t kBitsPerCharacter = 11;
/// A write may take the line time of its bytes plus this, as a serial driver's write
/// time-out constant gives.
constexpr std::uint32_t kWriteSlackMs = 1000;
/// How often a port with line counters is looked at for modem-line changes and line errors
/// that come without data (a driver's event mask would report them at once).
constexpr int kCounterCheckMs = 100;

/// A network port's name lookup may take this long (a resolver's usual 5 s time-out).
constexpr std::uint32_t kLookupMs = 5000;
/// After the lookup, connecting to all the name's addresses together.
constexpr std::uint32_t kConnectMs = 2000;
/// A serial device server's answer to a setting, as a setting on a local driver is bounded.
constexpr std::uint32_t kAnswerMs = 1000;
/// How long answers about modem lines, break or purging alone may trail their requests: a
/// server that gives them at all answers within a round trip; one without such lines never.
constexpr int kGraceMs = 100;
/// The rest a flood of telnet commands earns the reader, which bounds what the flood costs.
constexpr int kFloodRestMs = 10;

}  // namespace platform::timings
