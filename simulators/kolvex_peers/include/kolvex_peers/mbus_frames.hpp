#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kolvex_peers {

using Bytes = std::vector<std::uint8_t>;

/// Sum modulo 256, the checksum of both frame kinds.
std::uint8_t SumMod256(std::span<const std::uint8_t> bytes);

/// The user-data response 68 L L 68 C A CI data CS 16.
Bytes BuildLongFrame(std::uint8_t c, std::uint8_t a, std::uint8_t ci,
                     std::span<const std::uint8_t> data);

/// What the start of a receive stream holds, as a slave reads it.
struct FrameScan {
    enum class Kind {
        NeedMore,  ///< a frame has begun; more bytes are needed
        Short,     ///< 10 C A CS 16 (size 5)
        Long,      ///< 68 L L 68 ... CS 16 (size L + 6)
        Ack,       ///< a lone E5 (size 1)
        Invalid,   ///< a frame start whose frame is broken (size: bytes to drop)
        Noise,     ///< no frame start (size: bytes to drop)
    };
    Kind kind;
    std::size_t size;
};

/// Scans the start of buf for one complete frame, checking start, length and end bytes and
/// the checksum.
FrameScan ScanFrame(std::span<const std::uint8_t> buf);

/// Faults a slave can put into its user-data response.
enum class MbusFault : std::uint8_t {
    None,
    Silence,        ///< no reply at all
    WrongChecksum,  ///< checksum byte off by one
    OtherAddress,   ///< A-field of another slave (checksum kept right)
    BadCField,      ///< C-field 09, outside 08/18/28/38 (checksum kept right)
    BadStart,       ///< first byte 6A, no frame start
};

/// The response with the fault applied; Silence gives an empty frame. Frames too short to
/// carry a field are returned as they are for field faults.
Bytes ApplyFault(Bytes frame, MbusFault fault);

/// Bytes of a hex dump: tokens of one or two hex digits separated by any whitespace
/// (a lone digit "D" is the byte 0D). Empty when a token is no such number.
std::optional<Bytes> ParseHexTokens(std::string_view text);

}  // namespace kolvex_peers
