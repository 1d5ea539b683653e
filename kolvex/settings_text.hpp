#pragma once

// The settings text InitCom builds from ComPara ("COM1:9600,n,8,1") and its parsing into a
// settings record, in place of the system's own settings-text parser. The grammar is the
// platform's (kLinkSettings); the builder writes only texts of it.

#include <cstddef>
#include <cstdint>

#include "Kolvex.h"
#include "platform/serial_device.hpp"
#include "platform/settings_text.hpp"

namespace kolvex {

/// Room for the longest settings text ("COM-2147483648:300,e,-2147483648,1.5").
constexpr std::size_t kSettingsTextSize = 48;

/// Builds the settings text. Rates the text cannot carry become "300," and are handed back in
/// rateOverride (0: none; a rate of 0 is never an override).
void BuildSettingsText(const ComPara& para, char (&text)[kSettingsTextSize],
                       std::uint32_t& rateOverride);

/// Parses "[COMn:]rate,parity,data,stop" (platform::kLinkSettings: n any 32-bit number, as
/// the builder writes it; parity n/o/e/m/s, 5 to 8 data bits, stop 1, 1.5 or 2) into the rate,
/// data bits, parity and stop bits of out. False, out unchanged, for null or any other text.
bool ParseSettingsText(const char* text, platform::LineSettings& out);

}  // namespace kolvex
