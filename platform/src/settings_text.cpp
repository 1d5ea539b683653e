/*
 * Converts serial line settings to and from text such as "COM3:9600,n,8,1". Parsing goes left to
 * right: each helper takes its part off the front of one shared view, and the first part that does
 * not fit ends the parse with false. Results gather in locals and reach the caller only once the
 * whole text has matched, so a failed parse leaves the caller's values as they were.
 */
#include "platform/settings_text.hpp"

#include <limits>

namespace platform {

namespace {

// Reads one or more decimal digits whose value is at most max; advances rest past them.
bool ReadDecimal(std::string_view& rest, std::uint64_t max, std::uint64_t& value) {
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(rest[i] - '0');
        // The largest max passed in is 4294967295, so v * 10 + 9 stays far below the 64-bit limit.
        // Leading zeros are accepted: "009600" reads as 9600.
        if (v > max) return false;  // also stops long digit runs before they can overflow
        ++i;
    }
    if (i == 0) return false;
    rest.remove_prefix(i);
    value = v;
    return true;
}

// Leaves rest alone on a mismatch, so it serves both for required separators and for the optional
// minus sign.
bool Take(std::string_view& rest, char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
}

// "COMn:" with n from -2147483648 to 2147483647; the builder of the link library writes "%d".
bool ReadPort(std::string_view& rest, std::int32_t& port) {
    if (rest.substr(0, 3) != "COM") return false;
    rest.remove_prefix(3);
    const bool negative = Take(rest, '-');
    // The negative side reaches one further: "COM-2147483648:" is valid, "COM2147483648:" is not.
    const std::uint64_t max =
        std::uint64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    if (!ReadDecimal(rest, max, magnitude) || !Take(rest, ':')) return false;
    // Negated in 64 bits because 2147483648 does not fit a positive int32_t.
    port = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
    return true;
}

bool ReadParity(std::string_view& rest, Parity& parity) {
    if (rest.empty()) return false;
    switch (rest.front()) {
        case 'n':
        case 'N':
            parity = Parity::None;
            break;
        case 'o':
        case 'O':
            parity = Parity::Odd;
            break;
        case 'e':
        case 'E':
            parity = Parity::Even;
            break;
        case 'm':
        case 'M':
            parity = Parity::Mark;
            break;
        case 's':
        case 'S':
            parity = Parity::Space;
            break;
        default:
            return false;
    }
    rest.remove_prefix(1);
    return true;
}

// The stop bits end the text: nothing may follow them.
bool ReadStopBits(std::string_view rest, StopBits& stop) {
    if (rest == "1") {
        stop = StopBits::One;
    } else if (rest == "1.5") {
        stop = StopBits::OneAndHalf;
    } else if (rest == "2") {
        stop = StopBits::Two;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool ParseSettingsText(std::string_view text, const SettingsGrammar& grammar, LineSettings& out,
                       std::int32_t* port) {
    std::string_view rest = text;
    std::int32_t portNumber = 0;
    // Where the grammar has no prefix, a text starting with "COM" fails below, at the 'C' where
    // the rate's digits should be.
    const bool hasPort = grammar.portPrefix && rest.substr(0, 3) == "COM";
    if (hasPort && !ReadPort(rest, portNumber)) return false;

    std::uint64_t rate = 0;
    if (!ReadDecimal(rest, std::numeric_limits<std::uint32_t>::max(), rate) || rate == 0 ||
        !Take(rest, ','))
        return false;

    Parity parity{};
    if (!ReadParity(rest, parity) || !Take(rest, ',')) return false;

    // Compares characters, not numbers: with minDataBits 7, only '7' and '8' pass.
    if (rest.empty() || rest.front() < '0' + grammar.minDataBits || rest.front() > '8')
        return false;
    const auto dataBits = static_cast<std::uint8_t>(rest.front() - '0');
    rest.remove_prefix(1);
    // Also turns away a second digit, as in "9600,n,80,1".
    if (!Take(rest, ',')) return false;

    StopBits stop{};
    if (!ReadStopBits(rest, stop)) return false;

    // Nothing can fail from here on. The fields of out that the text does not carry keep their
    // values, and *port is written only if a prefix was read.
    out.baudRate = static_cast<std::uint32_t>(rate);
    out.parity = parity;
    out.dataBits = dataBits;
    out.stopBits = stop;
    if (hasPort && port != nullptr) *port = portNumber;
    return true;
}

std::string FormatSettingsText(const LineSettings& s) {
    // Both tables are indexed by enumerator value, so their order must follow Parity and StopBits.
    static constexpr char kParity[] = {'n', 'o', 'e', 'm', 's'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    return std::to_string(s.baudRate) + ',' + kParity[static_cast<int>(s.parity)] + ',' +
           std::to_string(s.dataBits) + ',' + kStop[static_cast<int>(s.stopBits)];
}

}  // namespace platform
