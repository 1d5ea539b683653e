#pragma once

// TC 176 frames (FT 1.2 with meter-bus control codes) and ZVEI read-out checks as pure
// functions over byte spans: building, the end rules of the receive loops, checksums and the
// C-field tables. Nothing here touches the port or the library state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kolvex::frames {

constexpr std::uint8_t kAck = 0xE5;         ///< Einzelzeichen
constexpr std::uint8_t kShortStart = 0x10;  ///< short frame: 10 C A CS 16
constexpr std::uint8_t kLongStart = 0x68;   ///< a long frame: 68 L L 68 C A CI data CS 16
constexpr std::uint8_t kStop = 0x16;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kLineFeed = 0x0A;

constexpr std::uint8_t kCLinkReset = 0x40;
constexpr std::uint8_t kCSendUserData = 0x53;     ///< 73 with the frame-count bit
constexpr std::uint8_t kCRequestUserData = 0x5B;  ///< 7B with the frame-count bit
constexpr std::uint8_t kCQuelmo = 0xA3;
constexpr std::uint8_t kFcbBit = 0x20;

/// Receive area of the direct TC 176 exchange and the line monitor; a terminator follows.
constexpr std::size_t kDirectReceiveSize = 600;
/// A long frame without data; its L byte counts C, A and CI.
constexpr std::size_t kLongFrameOverhead = 9;
/// The most data bytes one L byte can announce (L = data + 3 <= 255).
constexpr std::size_t kMaxLongFrameData = 252;

/// Sum modulo 256 of the bytes.
std::uint8_t Checksum(std::span<const std::uint8_t> bytes);

/// 10, first field, second field, CS over both, 16.
std::array<std::uint8_t, 5> ShortFrame(std::uint8_t first, std::uint8_t second);

/// Builds a long frame into area: 68 L L 68 first second ci data CS 16, with the data from hex
/// text (L = half the text's length + 3, modulo 256). Returns the frame length, or nothing
/// when a non-empty text does not convert or the frame would not fit into area.
std::optional<std::size_t> BuildLongFrame(std::uint8_t first, std::uint8_t second, std::uint8_t ci,
                                          std::string_view hex, std::span<std::uint8_t> area);

/// C-field SendData sends for a CI-field, or nothing when the CI-field is refused. In the
/// Quelmo variant every CI up to 1F gets A3; otherwise the accepted CI values get 53, or 73
/// with the frame-count bit.
std::optional<std::uint8_t> SendDataCField(std::uint32_t ci, bool quelmo, bool fcb);

/// Reply C-fields of a user-data response: 08, 18, 28, 38.
bool IsResponseCField(std::uint8_t c);

/// A complete, intact long frame: starts with 68, holds at least 9 bytes, exactly L + 6 arrived
/// and the checksum over the L bytes from the C-field matches. The second L byte, the second
/// 68 and the end byte are not looked at.
bool IsValidLongFrame(std::span<const std::uint8_t> frame);

/// A long frame that IsValidLongFrame accepts and whose second L byte repeats the first, whose
/// second start byte is 68 and whose last byte is the stop byte 16: the frame a host may keep.
bool IsWholeLongFrame(std::span<const std::uint8_t> frame);

/// The most bytes of a long frame: its overhead and the most data.
constexpr std::size_t kMaxLongFrameSize = kLongFrameOverhead + kMaxLongFrameData;

/// The fields of a long frame that IsValidLongFrame accepted: 68 L L 68 C A CI data CS 16.
class LongFrameView {
  public:
    explicit LongFrameView(std::span<const std::uint8_t> frame) : frame_(frame) {}
    std::uint8_t C() const { return frame_[4]; }
    std::uint8_t A() const { return frame_[5]; }
    std::uint8_t CI() const { return frame_[6]; }
    /// The user data between the CI-field and the checksum.
    std::span<const std::uint8_t> Data() const {
        return frame_.subspan(7, frame_.size() - kLongFrameOverhead);
    }

  private:
    std::span<const std::uint8_t> frame_;
};

/// Where a reply to a TC 176 request ends, told byte by byte. The request is what was sent
/// (empty for the line monitor, which knows no echo); it must outlive the rule.
class EndRule {
  public:
    explicit EndRule(std::span<const std::uint8_t> request) : request_(request) {}
    /// Takes the bytes held so far, the newest last; true when the reply is complete.
    bool Complete(std::span<const std::uint8_t> held);
    /// Bytes still missing to the end the rule knows after held bytes were told, 0 while it
    /// knows no end (or has reached it).
    std::size_t Missing(std::size_t held) const {
        return expected_ > held && !lengthPending_ && !echoMode_ ? expected_ - held : 0;
    }

  private:
    std::span<const std::uint8_t> request_;
    std::size_t expected_ = 0;  // 0: not known yet
    bool lengthPending_ = false;
    bool echoMode_ = false;
    bool firstByte_ = true;
};

/// What follows an echo of the request, when the held bytes start with one; nothing when they
/// do not (then all of them are the reply).
std::optional<std::span<const std::uint8_t>> AfterEcho(std::span<const std::uint8_t> held,
                                                       std::span<const std::uint8_t> request);

/// Rate announced by a ZVEI identification: the character at position 4, "B" 1200, "C" 2400;
/// 0 when none is announced or fewer than five characters have arrived.
std::uint32_t AnnouncedRate(std::span<const std::uint8_t> received);

/// Block check of a ZVEI reply whose last two bytes are ETX and the check character: XOR from
/// the byte after the first STX up to and including that ETX, or from position 20 when no STX
/// comes before it. Nothing when the reply does not end that way.
std::optional<bool> ZveiBlockCheckMatches(std::span<const std::uint8_t> reply);

}  // namespace kolvex::frames
