#pragma once

// The line-settings text "rate,parity,data,stop" ("2400,n,8,1"). The serial control and the
// link library both take it; what differs between them is a SettingsGrammar.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/serial_device.hpp"

namespace platform {

/// What a settings text may hold besides its four fields.
struct SettingsGrammar {
    /// "COMn:" may stand in front, n a signed 32-bit decimal number.
    bool portPrefix = false;
    /// Fewest data bits taken; the most is 8.
    std::uint8_t minDataBits = 5;
};

/// The serial control's text: no port, 4 to 8 data bits.
inline constexpr SettingsGrammar kControlSettings{false, 4};
/// The link library's text: an optional "COMn:" in front, 5 to 8 data bits.
inline constexpr SettingsGrammar kLinkSettings{true, 5};

/// Parses rate (decimal, 1 to 4294967295), parity (n, o, e, m or s, either case), data bits
/// (one digit) and stop bits (1, 1.5 or 2), separated by commas, with nothing else: no blanks,
/// no signs, no further fields. Sets the rate, data bits, parity and stop bits of out, and
/// *port when the text names a port and port is not null. False, with out and *port
/// unchanged, for any other text.
bool ParseSettingsText(std::string_view text, const SettingsGrammar& grammar, LineSettings& out,
                       std::int32_t* port = nullptr);

/// The four-field text of the settings ("2400,n,8,1"); the serial control reports it.
std::string FormatSettingsText(const LineSettings& settings);

}  // namespace platform
