#pragma once

// The reply rules of the meter register's binary commands, as one pure function over the
// receive buffer. Both editions' reply waits call it; standard headers only, so a fuzz target
// includes it on its own.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmorif {

/// "SR", length byte, status byte: the bytes before a reply frame's payload.
inline constexpr std::size_t kReplyHeaderLength = 4;

/// When a reply frame counts as complete.
enum class ReplyEnd {
    kWholeFrame,  ///< all L bytes are in (the closing CR itself is not checked)
    kCrMayLack,   ///< all but the last byte are in: a frame that lacks only its CR
};

/// What the receive buffer holds.
struct ReplyScan {
    enum class Kind {
        /// 4 bytes or fewer (nothing can be judged yet), or a frame header with too few bytes
        /// behind it.
        kNeedMore,
        /// A reply frame, as far as ReplyEnd asks.
        kComplete,
        /// More than 4 bytes that do not begin with "SR": bytes arriving later never make them a
        /// frame, since a frame must start at the first byte of the buffer.
        kNotAFrame,
    };
    Kind kind = Kind::kNeedMore;
    /// Whether status and frameLength were read: the buffer has more than 4 bytes, "SR" first.
    bool header = false;
    std::uint8_t status = 0;
    /// The length byte L: the whole frame, CR included.
    std::size_t frameLength = 0;
    /// Complete frames only: the L - 5 payload bytes, a view into the scanned buffer. Empty
    /// when L is below 5 (see CoversHeader).
    std::string_view payload;

    /// False for a length byte below 5, which cannot even cover the frame's own header and CR.
    bool CoversHeader() const { return frameLength > kReplyHeaderLength; }
};

/// Scans the receive buffer from its first byte. Bytes after the frame are ignored.
inline ReplyScan ScanReply(std::string_view buffer, ReplyEnd end) {
    ReplyScan scan;
    if (buffer.size() <= kReplyHeaderLength) return scan;
    if (buffer[0] != 'S' || buffer[1] != 'R') {
        scan.kind = ReplyScan::Kind::kNotAFrame;
        return scan;
    }
    scan.header = true;
    scan.frameLength = static_cast<std::uint8_t>(buffer[2]);
    scan.status = static_cast<std::uint8_t>(buffer[3]);
    const std::size_t slack = end == ReplyEnd::kCrMayLack ? 1 : 0;
    if (buffer.size() + slack < scan.frameLength) return scan;
    scan.kind = ReplyScan::Kind::kComplete;
    if (scan.CoversHeader()) {
        scan.payload = buffer.substr(kReplyHeaderLength, scan.frameLength - 1 - kReplyHeaderLength);
    }
    return scan;
}

}  // namespace velmorif
