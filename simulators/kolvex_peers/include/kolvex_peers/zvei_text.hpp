#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kolvex_peers {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

/// Block check character: XOR of the bytes (the caller passes those after STX up to and
/// including ETX).
std::uint8_t XorBcc(std::string_view bytes);

/// Rate announced by the rate letter of an identification line: B 1200, C 2400; 0 for none.
std::uint32_t RateOfLetter(char letter);

/// "/" maker letter ident CR LF.
std::string IdentificationLine(std::string_view maker, char rateLetter, std::string_view ident);

/// STX block ETX BCC; with wrongBcc the check character is off by one bit.
std::string DataTelegram(std::string_view block, bool wrongBcc = false);

/// A read-out captured without its control characters (data lines, "!" CR LF, then the
/// check character): the block to frame between STX and ETX, or nothing when the capture
/// does not end that way or its check character does not match the block with ETX.
std::optional<std::string> BlockFromCapture(std::string_view capture);

/// Whether text ends a sign-on request ("/?" ... "!" CR LF).
bool EndsSignOn(std::string_view text);

}  // namespace kolvex_peers
