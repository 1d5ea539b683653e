#include "automation_date.hpp"

#include <cmath>
#include <cstdio>

namespace velmorif {
namespace {

constexpr long long kSecondsPerDay = 86400;
// Day numbers (days since 30 December 1899) of 1 January 100 and 31 December 9999, the range
// an automation DATE can hold.
constexpr long long kFirstDay = -657434;
constexpr long long kLastDay = 2958465;

long long FloorDiv(long long a, long long b) {
    const long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1 January 1970 in the proleptic Gregorian calendar, for any year.
long long DaysFromCivil(long long y, long long m, long long d) {
    y -= m <= 2 ? 1 : 0;
    const long long era = FloorDiv(y, 400);
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, int& year, int& month, int& day) {
    z += 719468;
    const long long era = FloorDiv(z, 146097);
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

const long long kEpoch = DaysFromCivil(1899, 12, 30);

[[noreturn]] void RaiseOutOfRange() {
    throw Error(errnum::kInvalidArgument,
                "Invalid procedure call or argument: date outside the years 100 to 9999");
}

}  // namespace

DATE DateFromParts(int year, int month, int day, int hour, int minute, int second) {
    // 32-bit parts cannot overflow this 64-bit arithmetic, so any combination is carried exactly.
    const long long y = year + FloorDiv(month - 1LL, 12);
    const long long m = month - 1LL - FloorDiv(month - 1LL, 12) * 12 + 1;
    const long long seconds = hour * 3600LL + minute * 60LL + second;
    const long long serial =
        DaysFromCivil(y, m, 1) - kEpoch + (day - 1LL) + FloorDiv(seconds, kSecondsPerDay);
    if (serial < kFirstDay || serial > kLastDay) RaiseOutOfRange();
    const double timeOfDay =
        static_cast<double>(seconds - FloorDiv(seconds, kSecondsPerDay) * kSecondsPerDay) /
        static_cast<double>(kSecondsPerDay);
    // Before the epoch the whole part runs backward but the fraction still runs forward.
    const double whole = static_cast<double>(serial);
    return serial >= 0 ? whole + timeOfDay : whole - timeOfDay;
}

CalendarTime PartsFromDate(DATE date) {
    if (!std::isfinite(date)) {
        throw Error(errnum::kInvalidArgument,
                    "Invalid procedure call or argument: date is not a finite number");
    }
    if (date <= static_cast<double>(kFirstDay - 1) || date >= static_cast<double>(kLastDay + 1)) {
        RaiseOutOfRange();
    }
    const double whole = std::trunc(date);
    long long serial = static_cast<long long>(whole);
    long long seconds =
        static_cast<long long>(std::nearbyint(std::fabs(date - whole) * kSecondsPerDay));
    if (seconds >= kSecondsPerDay) {  // rounded up to the next midnight
        seconds -= kSecondsPerDay;
        ++serial;
    }
    if (serial > kLastDay) RaiseOutOfRange();

    CalendarTime t;
    CivilFromDays(serial + kEpoch, t.year, t.month, t.day);
    t.hour = static_cast<int>(seconds / 3600);
    t.minute = static_cast<int>(seconds / 60 % 60);
    t.second = static_cast<int>(seconds % 60);
    return t;
}

std::string ClockDigits(DATE date) {
    const CalendarTime t = PartsFromDate(date);
    char digits[72];  // sized for any int so the compiler sees no truncation
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return std::string(digits, 14);
}

}  // namespace velmorif
