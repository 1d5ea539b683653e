#pragma once

// The settings text InitCom builds from ComPara ("COM1:9600,n,8,1") and the parser that turns
// it into a settings record, in place of the system's own settings-text parser.

#include <cstddef>
#include <cstdint>

#include "Kolvex.h"
#include "platform/serial_device.hpp"

namespace kolvex {

/// Room for the longest settings text ("COM-2147483648:300,e,-2147483648,1.5").
constexpr std::size_t kSettingsTextSize = 48;

/// Builds the settings text. Rates the text cannot carry become "300," and are handed back in
/// rateOverride (0: none; a rate of 0 is never an override).
void BuildSettingsText(const ComPara& para, char (&text)[kSettingsTextSize],
                       std::uint32_t& rateOverride);

/// Parses "[COMn:]rate,parity,data,stop" (parity n/o/e/m/s, 5 to 8 data bits, stop 1, 1.5 or
/// 2) into the rate, data bits, parity and stop bits of out. False, out unchanged, for any
/// other text.
bool ParseSettingsText(const char* text, platform::LineSettings& out);

}  // namespace kolvex
