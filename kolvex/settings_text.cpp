/*
 * Translates the port parameters into the settings text that InitCom has parsed. A rate outside
 * the fixed list is replaced in the text and handed back separately, for the caller to put in
 * after parsing.
 */
#include "settings_text.hpp"

#include <cstdio>

namespace kolvex {

namespace {

// The rates the settings text carries as they are; any other goes through the override.
constexpr std::int32_t kTextRates[] = {110,  300,   1200,  2400,  4800,
                                       9600, 14400, 19200, 38400, 57600};

bool IsTextRate(std::int32_t rate) {
    for (std::int32_t r : kTextRates)
        if (r == rate) return true;
    return false;
}

// The comma belongs to the text because the pieces are joined directly. Code 2 and unknown codes
// both give even parity.
const char* ParityText(std::int32_t parity) {
    switch (parity) {
        case 0:
            return "n,";
        case 1:
            return "o,";
        case 3:
            return "m,";
        case 4:
            return "s,";
        default:
            return "e,";
    }
}

// Codes are not counts: 0 gives one stop bit, 1 gives 1.5.
const char* StopText(std::int32_t stopBits) {
    switch (stopBits) {
        case 1:
            return "1.5";
        case 2:
            return "2";
        default:
            return "1";
    }
}

}  // namespace

void BuildSettingsText(const ComPara& para, char (&text)[kSettingsTextSize],
                       std::uint32_t& rateOverride) {
    rateOverride = 0;
    char rate[16];
    if (IsTextRate(para.BaudRate)) {
        std::snprintf(rate, sizeof rate, "%d,", static_cast<int>(para.BaudRate));
    } else {
        std::snprintf(rate, sizeof rate, "300,");
        // A rate of 0 gives override 0, which InitCom takes as none, so the 300 in the text
        // stands.
        rateOverride = static_cast<std::uint32_t>(para.BaudRate);
    }
    std::snprintf(text, sizeof text, "COM%d:%s%s%d,%s", static_cast<int>(para.ComPort), rate,
                  ParityText(para.Parity), static_cast<int>(para.ByteSize),
                  StopText(para.StopBits));
}

}  // namespace kolvex
