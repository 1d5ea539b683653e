#include "frames.hpp"

#include <algorithm>

#include "hex.hpp"

namespace kolvex::frames {

std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

std::array<std::uint8_t, 5> ShortFrame(std::uint8_t first, std::uint8_t second) {
    return {kShortStart, first, second, static_cast<std::uint8_t>(first + second), kStop};
}

std::optional<std::size_t> BuildLongFrame(std::uint8_t first, std::uint8_t second, std::uint8_t ci,
                                          std::string_view hex, std::span<std::uint8_t> area) {
    const std::size_t dataLength = hex.size() / 2;
    if (area.size() < dataLength + kLongFrameOverhead) return std::nullopt;
    if (!hex.empty() && HexToBytes(hex, area.data() + 7, area.size() - kLongFrameOverhead) == 0)
        return std::nullopt;
    const auto l = static_cast<std::uint8_t>(dataLength + 3);
    area[0] = kLongStart;
    area[1] = l;
    area[2] = l;
    area[3] = kLongStart;
    area[4] = first;
    area[5] = second;
    area[6] = ci;
    // The sum runs over L bytes, as the receiver counts them; L wraps only for data the
    // callers refuse before building.
    area[7 + dataLength] = Checksum(area.subspan(4, l));
    area[8 + dataLength] = kStop;
    return dataLength + kLongFrameOverhead;
}

std::optional<std::uint8_t> SendDataCField(std::uint32_t ci, bool quelmo, bool fcb) {
    if (quelmo) {
        if (ci > 0x1F) return std::nullopt;
        return kCQuelmo;
    }
    const bool accepted = ci == 0x50 || ci == 0x51 || ci == 0x52 || ci == 0x55 || ci == 0x56 ||
                          ci == 0x72 || ci == 0x73 || ci == 0x76 || ci == 0x77 ||
                          (ci >= 0x90 && ci <= 0x97) || (ci >= 0xB1 && ci <= 0xB4) || ci == 0xB6 ||
                          (ci >= 0xB8 && ci <= 0xBF);
    if (!accepted) return std::nullopt;
    return fcb ? static_cast<std::uint8_t>(kCSendUserData | kFcbBit) : kCSendUserData;
}

bool IsResponseCField(std::uint8_t c) {
    return c == 0x08 || c == 0x18 || c == 0x28 || c == 0x38;
}

bool IsValidLongFrame(std::span<const std::uint8_t> f) {
    if (f.size() < kLongFrameOverhead || f[0] != kLongStart) return false;
    const std::size_t l = f[1];
    if (f.size() != l + 6) return false;
    return Checksum(f.subspan(4, l)) == f[f.size() - 2];
}

bool IsWholeLongFrame(std::span<const std::uint8_t> f) {
    return IsValidLongFrame(f) && f[2] == f[1] && f[3] == kLongStart && f.back() == kStop;
}

bool EndRule::Complete(std::span<const std::uint8_t> held) {
    const std::size_t n = held.size();
    const std::uint8_t b = held.back();
    if (lengthPending_) {
        expected_ += std::size_t{b} + 5;
        lengthPending_ = false;
    }
    if (expected_ == n) return true;
    if (echoMode_) {
        const bool echoGoesOn = n <= request_.size() && b == request_[n - 1];
        if (!echoGoesOn) {
            echoMode_ = false;
            if (n == request_.size() + 1) {
                // b is the first byte after a complete echo.
                if (b == kAck) return true;
                if (b == kShortStart) {
                    expected_ = n + 4;
                } else if (b == kLongStart) {
                    lengthPending_ = true;
                    expected_ = n;
                }
            } else if (held[0] == kShortStart) {
                // The bytes matched the request only at their start: they are the reply.
                expected_ = 5;
            } else if (held[0] == kLongStart) {
                expected_ = std::size_t{held[1]} + 6;
            }
        }
    }
    if (firstByte_) {
        firstByte_ = false;
        if (b == kAck) return true;
        if (!request_.empty() && b == request_[0]) {
            echoMode_ = true;
        } else if (b == kShortStart) {
            expected_ = 5;
        } else if (b == kLongStart) {
            lengthPending_ = true;
            expected_ = 1;
        }
    }
    return false;
}

std::optional<std::span<const std::uint8_t>> AfterEcho(std::span<const std::uint8_t> held,
                                                       std::span<const std::uint8_t> request) {
    if (held.size() < request.size() || !std::equal(request.begin(), request.end(), held.begin()))
        return std::nullopt;
    return held.subspan(request.size());
}

std::uint32_t AnnouncedRate(std::span<const std::uint8_t> received) {
    if (received.size() < 5) return 0;
    switch (received[4]) {
        case 'B':
            return 1200;
        case 'C':
            return 2400;
        default:
            return 0;
    }
}

std::optional<bool> ZveiBlockCheckMatches(std::span<const std::uint8_t> reply) {
    if (reply.size() < 2 || reply[reply.size() - 2] != kEtx) return std::nullopt;
    const std::size_t etx = reply.size() - 2;
    const auto stx =
        std::find(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(etx), kStx);
    // Without an STX the check starts at a fixed position, as older meters framed it.
    const std::size_t from = stx != reply.begin() + static_cast<std::ptrdiff_t>(etx)
                                 ? static_cast<std::size_t>(stx - reply.begin()) + 1
                                 : 20;
    std::uint8_t x = 0;
    for (std::size_t i = from; i <= etx; ++i) x ^= reply[i];
    return x == reply.back();
}

}  // namespace kolvex::frames
