// The conversions automation applies to arguments: numbers, numeric text, truth values, dates.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "automation/errors.hpp"
#include "automation/values.hpp"

namespace automation {
namespace {

// DATE limits: 1 January 100 and 31 December 9999, 23:59:59.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.99999;

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decimal numbers only (sign, digits, point, exponent): text such as "inf" or "0x10" is no
// number to automation.
bool ParseNumber(std::string_view text, double& out) {
    text = Trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
        if (!ok) return false;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ptr != text.data() + text.size()) return false;
    // Too large for a Double is out of range, not "no number".
    if (r.ec == std::errc::result_out_of_range) Raise(errnum::Overflow);
    return r.ec == std::errc{};
}

double NumberFromText(const VmValue& v) {
    double x = 0;
    const std::string_view text(v.u.bstr.ptr ? v.u.bstr.ptr : "", v.u.bstr.len);
    if (!ParseNumber(text, x))
        Raise(errnum::TypeMismatch, "\"" + std::string(text) + "\" is no number");
    if (!std::isfinite(x)) Raise(errnum::Overflow);
    return x;
}

// Days from 1 March of year 0 style civil arithmetic (proleptic Gregorian), relative to
// 1970-01-01.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

const long long kDateEpoch = DaysFromCivil(1899, 12, 30);

}  // namespace

std::int32_t RoundToLong(double x) {
    const double r = std::nearbyint(x);  // the default rounding mode: ties to even
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) Raise(errnum::Overflow);
    return static_cast<std::int32_t>(r);
}

std::int32_t ToLong(const VmValue& v) {
    // Every other subtype goes through its Double, which holds any Long exactly.
    return v.vt == VM_LONG ? v.u.lVal : RoundToLong(ToDouble(v));
}

std::uint8_t ToByte(const VmValue& v) {
    const std::int32_t x = v.vt == VM_BYTE ? v.u.bVal : ToLong(v);
    if (x < 0 || x > 255) Raise(errnum::Overflow);
    return static_cast<std::uint8_t>(x);
}

double ToDouble(const VmValue& v) {
    switch (v.vt) {
        case VM_EMPTY:
            return 0;
        case VM_LONG:
            return v.u.lVal;
        case VM_BYTE:
            return v.u.bVal;
        case VM_BOOL:
            return v.u.boolVal;
        case VM_DOUBLE:
            return v.u.dblVal;
        case VM_DATE:
            return v.u.date;
        case VM_BSTR:
            return NumberFromText(v);
        default:
            Raise(errnum::TypeMismatch);
    }
}

double ToDate(const VmValue& v) {
    double d = 0;
    if (v.vt == VM_BSTR) {
        const std::string_view text(v.u.bstr.ptr ? v.u.bstr.ptr : "", v.u.bstr.len);
        if (!ParseDate(text, d))
            Raise(errnum::TypeMismatch, "\"" + std::string(text) + "\" is no date");
    } else {
        d = ToDouble(v);
    }
    if (!(d >= kMinDate && d <= kMaxDate)) Raise(errnum::Overflow);
    return d;
}

std::int16_t ToBool(const VmValue& v) {
    if (v.vt == VM_BSTR) {
        const std::string_view text =
            Trimmed(std::string_view(v.u.bstr.ptr ? v.u.bstr.ptr : "", v.u.bstr.len));
        if (EqualsNoCase(text, "true")) return -1;
        if (EqualsNoCase(text, "false")) return 0;
        return NumberFromText(v) != 0 ? -1 : 0;
    }
    if (v.vt == VM_BOOL) return v.u.boolVal ? -1 : 0;
    return ToDouble(v) != 0 ? -1 : 0;
}

std::string ToBytes(const VmValue& v) {
    char buf[64];
    switch (v.vt) {
        case VM_EMPTY:
            return {};
        case VM_BSTR:
            return std::string(v.u.bstr.ptr ? v.u.bstr.ptr : "", v.u.bstr.len);
        case VM_LONG:
            return std::to_string(v.u.lVal);
        case VM_BYTE:
            return std::to_string(v.u.bVal);
        case VM_BOOL:
            return v.u.boolVal ? "True" : "False";
        case VM_DOUBLE:
            // Fifteen significant digits, as automation prints a Double.
            std::snprintf(buf, sizeof buf, "%.15G", v.u.dblVal);
            return buf;
        case VM_DATE:
            return DateText(v.u.date);
        default:
            Raise(errnum::TypeMismatch);
    }
}

double DateFromParts(int year, int month, int day, int hour, int minute, int second) {
    const long long y = year + (month > 0 ? (month - 1) / 12 : (month - 12) / 12);
    const int m = ((month - 1) % 12 + 12) % 12 + 1;
    const long long days = DaysFromCivil(y, static_cast<unsigned>(m), 1) + (day - 1) - kDateEpoch;
    const long long t = days * 86400 + hour * 3600LL + minute * 60LL + second;
    const long long whole = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    const double frac = static_cast<double>(t - whole * 86400) / 86400.0;
    // Before the epoch the whole part counts days backward while the fraction is the time.
    return whole >= 0 ? static_cast<double>(whole) + frac : static_cast<double>(whole) - frac;
}

DateParts PartsFromDate(double date) {
    // Checked before any cast: a DATE beyond the years 100 to 9999 (or NaN) has no calendar
    // date, and its whole part may not even fit a long long.
    if (!(date >= kMinDate && date <= kMaxDate)) Raise(errnum::Overflow, "date out of range");
    long long whole = static_cast<long long>(std::trunc(date));
    long long secs = std::llround(std::fabs(date - static_cast<double>(whole)) * 86400.0);
    // A time that rounds up to midnight is the start of the next calendar day, before the
    // epoch too (there the whole part counts days backward, the fraction forward).
    if (secs >= 86400) {
        secs -= 86400;
        ++whole;
    }
    // The last second of 9999 rounds up to the year 10000.
    if (whole > static_cast<long long>(kMaxDate)) Raise(errnum::Overflow, "date out of range");
    DateParts p{};
    CivilFromDays(whole + kDateEpoch, p.year, p.month, p.day);
    p.hour = static_cast<int>(secs / 3600);
    p.minute = static_cast<int>(secs / 60 % 60);
    p.second = static_cast<int>(secs % 60);
    return p;
}

std::string DateText(double date) {
    const DateParts p = PartsFromDate(date);
    char buf[48];
    if (p.hour == 0 && p.minute == 0 && p.second == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                      p.hour, p.minute, p.second);
    }
    return buf;
}

bool ParseDate(std::string_view text, double& date) {
    text = Trimmed(text);
    // Numbers and the separators between them: "2007-03-15 14:30:05" gives 6 numbers, "-- ::".
    int nums[6] = {};
    std::string seps;
    std::size_t count = 0, i = 0;
    while (i < text.size()) {
        if (count == 6) return false;
        std::size_t digits = 0;
        int x = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            x = x * 10 + (text[i++] - '0');
            ++digits;
        }
        if (digits == 0) return false;
        nums[count++] = x;
        if (i < text.size()) seps.push_back(text[i++]);
    }
    if (seps.size() != count - 1 || count < 3) return false;
    int y, mo, d;
    std::string_view time;
    if (seps.starts_with("--")) {
        y = nums[0], mo = nums[1], d = nums[2];
        time = std::string_view(seps).substr(2);
    } else if (seps.starts_with("..")) {
        d = nums[0], mo = nums[1], y = nums[2];
        time = std::string_view(seps).substr(2);
    } else {
        return false;
    }
    if (!(time.empty() || time == " :" || time == " ::" || time == "T:" || time == "T::"))
        return false;
    const int h = nums[3], mi = nums[4], sec = nums[5];
    if (!(y >= 100 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 &&
          mi <= 59 && sec <= 59)) {
        return false;
    }
    // A day beyond the month's end (31 April) is no date.
    if (PartsFromDate(DateFromParts(y, mo, d, 0, 0, 0)).day != d) return false;
    date = DateFromParts(y, mo, d, h, mi, sec);
    return true;
}

}  // namespace automation
