// What the collector checks in an M-Bus reply before it takes it as the asked meter's reading:
// the long frame as it came, its fields, and that the meter is the one asked for. Pure functions
// over bytes; the meter link runs them on every telegram.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmor::collector {

/// A meter's secondary address as a selection sends it and a long header carries it:
/// identification (BCD, least significant byte first), manufacturer (2 bytes), version, medium.
using SecondaryAddress = std::array<std::uint8_t, 8>;

/// Why the long frame as received is no sound reply of a meter to a data request at primary
/// `address` (none: a meter selected at 253, whatever its address): empty when it is one. The
/// framing is the decoding library's check (velmordecode::check_long_frame); here are its texts
/// and the collector's own: the C field (a response, not a master's send) and the A field.
std::string LongFrameFault(std::span<const std::uint8_t> frame, std::optional<int> address);

/// The secondary address in a sound long frame's header; none when its CI carries no long
/// header (72 or 76) or the header is cut short.
std::optional<SecondaryAddress> FrameSecondary(std::span<const std::uint8_t> frame);

/// A secondary address as written: 8 identification digits, then optionally the manufacturer's
/// two bytes as sent, the version and the medium in hex ("068558172D2C0804"); F digits of the
/// identification match any digit, FF (FFFF for the manufacturer) any value. 8 digits leave the
/// rest open. None for any other form.
std::optional<SecondaryAddress> ParseSecondary(const std::string& text);

/// The selection's data for a secondary address as ParseSecondary takes it.
SecondaryAddress SelectionFor(const std::string& text);

/// The 16 hex digits of a secondary address as written ("068558172D2C0804").
std::string SecondaryText(const SecondaryAddress& address);

/// Why a reply's secondary address is not the selected one: empty when each part the selection
/// gives matches (F digits of the identification, an FF version or medium and an FFFF
/// manufacturer match anything).
std::string SelectionMismatch(const SecondaryAddress& selected, const SecondaryAddress& reply);

/// "12345678 KAM v1 medium 04": identification, manufacturer letters, version and medium.
std::string IdentificationText(const SecondaryAddress& address);

/// The 8 identification digits of a secondary address.
std::string IdentificationDigits(const SecondaryAddress& address);

/// The marks a long header's status byte calls for: "permanent-error", "temporary-error",
/// blank-separated; empty when it flags neither.
std::string StatusMarks(int status);

}  // namespace velmor::collector
