#pragma once

// The settings text InitCom builds from ComPara ("COM1:9600,n,8,1") and its parsing into a
// settings record. The grammar is the platform's (platform::ParseSettingsText with
// kLinkSettings: "[COMn:]rate,parity,data,stop", n any 32-bit number); the builder writes only
// texts of it.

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

}  // namespace kolvex
