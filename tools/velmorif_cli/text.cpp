#include "text.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "tool_text/text.hpp"

namespace velmorif_cli {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long y, long m, long d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr long kDays1899To1970 = 25569;

bool LeapYear(long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

long DaysInMonth(long y, long m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string Hex(std::string_view bytes) {
    return tool_text::Hex(bytes);
}

std::string Printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        }
    }
    return out;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    return tool_text::Cp1252ToUtf8(bytes);
}

std::optional<std::string> Utf8ToCp1252(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t len = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            len = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            len = 3;
        } else {
            return std::nullopt;  // four-byte sequences lie outside the code page anyway
        }
        if (i + len > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cont & 0x3F);
        }
        i += len;
        const int byte = tool_cp1252_byte(static_cast<unsigned>(cp));
        if (byte < 0) return std::nullopt;
        out += static_cast<char>(byte);
    }
    return out;
}

std::string UnixLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::int64_t ParseInteger(std::string_view what, const std::string& text, std::int64_t lo,
                          std::int64_t hi) {
    const auto fail = [&] {
        return UsageError(std::string(what) + ": expected a whole number from " +
                          std::to_string(lo) + " to " + std::to_string(hi) + ", got \"" + text +
                          "\"");
    };
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) throw fail();
    // Decimal, or hex after 0x; a leading 0 is not octal (a user who writes 010 means ten).
    const std::size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    const bool hex = text.size() > digits + 1 && text[digits] == '0' &&
                     (text[digits + 1] == 'x' || text[digits + 1] == 'X');
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || errno != 0 || value < lo || value > hi) throw fail();
    return value;
}

double ParseReal(std::string_view what, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0' ||
        !std::isfinite(v) || errno == ERANGE) {
        throw UsageError(std::string(what) + ": expected a number, got \"" + text + "\"");
    }
    return v;
}

std::optional<std::string> HexBytes(std::string_view text) {
    return tool_text::HexBytes(text);
}

std::string ParseHexBytes(std::string_view what, std::string_view text) {
    auto bytes = HexBytes(text);
    if (!bytes) {
        throw UsageError(std::string(what) + ": \"" + std::string(text) +
                         "\" is not hex bytes (two hex digits a byte, blanks only between bytes)");
    }
    return std::move(*bytes);
}

double ParseWhen(std::string_view what, const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (text == "now") {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        y = tm.tm_year + 1900;
        mo = tm.tm_mon + 1;
        d = tm.tm_mday;
        h = tm.tm_hour;
        mi = tm.tm_min;
        s = tm.tm_sec;
    } else {
        int used = 0;
        const bool compact =
            text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos &&
            std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d%n", &y, &mo, &d, &h, &mi, &s, &used) == 6;
        char sep = 0;
        const bool iso = !compact && text.size() == 19 &&
                         std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep,
                                     &h, &mi, &s, &used) == 7 &&
                         (sep == 'T' || sep == ' ') && used == 19;
        if (!compact && !iso) {
            throw UsageError(std::string(what) +
                             ": expected now, YYYYMMDDhhmmss or YYYY-MM-DDThh:mm:ss, got \"" +
                             text + "\"");
        }
        if (y < 100 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 ||
            s > 59) {
            throw UsageError(std::string(what) + ": \"" + text + "\" is not a possible time");
        }
    }
    return static_cast<double>(DaysFromCivil(y, mo, d) + kDays1899To1970) +
           (h * 3600 + mi * 60 + s) / 86400.0;
}

std::string DateText(double date) {
    if (!std::isfinite(date) || std::fabs(date) > 3e6) return "(not a date)";
    const double whole = std::floor(date);
    long seconds = std::lround((date - whole) * 86400.0);
    long days = static_cast<long>(whole);
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    // Civil date from days since 1970-01-01, proleptic Gregorian.
    const long z = days - kDays1899To1970 + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return buf;
}

}  // namespace velmorif_cli
