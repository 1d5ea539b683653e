#include "settings_text.hpp"

#include <cstdio>
#include <cstring>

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

// Reads an unsigned decimal number of at most 9 digits; advances p.
bool ReadNumber(const char*& p, std::uint32_t& value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 9) return false;
        value = value * 10 + static_cast<std::uint32_t>(*p++ - '0');
    }
    return true;
}

bool Expect(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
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
        rateOverride = static_cast<std::uint32_t>(para.BaudRate);
    }
    std::snprintf(text, sizeof text, "COM%d:%s%s%d,%s", static_cast<int>(para.ComPort), rate,
                  ParityText(para.Parity), static_cast<int>(para.ByteSize),
                  StopText(para.StopBits));
}

bool ParseSettingsText(const char* text, platform::LineSettings& out) {
    if (text == nullptr) return false;
    const char* p = text;
    if (std::strncmp(p, "COM", 3) == 0) {
        p += 3;
        if (*p == '-') ++p;
        std::uint32_t port = 0;
        if (!ReadNumber(p, port) || !Expect(p, ':')) return false;
    }
    std::uint32_t rate = 0;
    if (!ReadNumber(p, rate) || rate == 0 || !Expect(p, ',')) return false;

    platform::Parity parity;
    switch (*p) {
        case 'n':
        case 'N':
            parity = platform::Parity::None;
            break;
        case 'o':
        case 'O':
            parity = platform::Parity::Odd;
            break;
        case 'e':
        case 'E':
            parity = platform::Parity::Even;
            break;
        case 'm':
        case 'M':
            parity = platform::Parity::Mark;
            break;
        case 's':
        case 'S':
            parity = platform::Parity::Space;
            break;
        default:
            return false;
    }
    ++p;
    if (!Expect(p, ',')) return false;

    std::uint32_t dataBits = 0;
    if (!ReadNumber(p, dataBits) || dataBits < 5 || dataBits > 8 || !Expect(p, ',')) return false;

    platform::StopBits stop;
    if (std::strcmp(p, "1") == 0) {
        stop = platform::StopBits::One;
    } else if (std::strcmp(p, "1.5") == 0) {
        stop = platform::StopBits::OneAndHalf;
    } else if (std::strcmp(p, "2") == 0) {
        stop = platform::StopBits::Two;
    } else {
        return false;
    }

    out.baudRate = rate;
    out.dataBits = static_cast<std::uint8_t>(dataBits);
    out.parity = parity;
    out.stopBits = stop;
    return true;
}

}  // namespace kolvex
