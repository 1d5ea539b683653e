#pragma once

// The byte exchanges under the framed services, with the received count the exports leave
// unset on some ends.

#include <cstddef>
#include <cstdint>
#include <span>

#include "link.hpp"
#include "results.hpp"

namespace kolvex::core::direct {

using namespace results::direct;

/// Most bytes ZVEI_Direkt sends.
constexpr std::size_t kZveiMaxSend = 1024;

struct Outcome {
    std::int32_t result;
    std::size_t count;  ///< bytes of the reply stored (0 when nothing was stored)
};

/// TC176_Direkt: sends request and stores the reply, echo removed, in out, which holds at
/// least kDirectReceiveSize + 1 bytes; a terminator follows the reply on result 0.
Outcome Tc176(Link& link, std::span<const std::uint8_t> request, std::uint8_t* out);

/// Get_Spy: stores the next frame on the line in out (kDirectReceiveSize + 1 bytes), sending
/// nothing.
Outcome Spy(Link& link, std::uint8_t* out);

/// ZVEI_Direkt: sends request and stores at most limit reply bytes in out, which holds room
/// bytes (at least limit + 1); count is also set on a reply that exceeded the limit (then it is
/// the limit). The block check character behind ETX is stored past the limit where it and the
/// terminator still fit in room.
Outcome Zvei(Link& link, std::span<const std::uint8_t> request, std::uint8_t* out,
             std::size_t limit, std::size_t room);

}  // namespace kolvex::core::direct
