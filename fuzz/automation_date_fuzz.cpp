// DATE conversion: any parts, any double. Results are either a raised invalid argument (5) or
// a date whose parts are in range and convert back to the same date.

#include <cmath>
#include <cstdint>
#include <string>

#include "automation_date.hpp"
#include "fuzz_input.hpp"
#include "velmorif/types.hpp"

namespace {

using velmorif::CalendarTime;

void CheckParts(const CalendarTime& t) {
    FUZZ_CHECK(t.year >= 100 && t.year <= 9999);
    FUZZ_CHECK(t.month >= 1 && t.month <= 12);
    FUZZ_CHECK(t.day >= 1 && t.day <= 31);
    FUZZ_CHECK(t.hour >= 0 && t.hour <= 23);
    FUZZ_CHECK(t.minute >= 0 && t.minute <= 59);
    FUZZ_CHECK(t.second >= 0 && t.second <= 59);
}

void CheckDigits(const std::string& digits, const CalendarTime& t) {
    FUZZ_CHECK(digits.size() == 14);
    for (char c : digits) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(std::stoi(digits.substr(0, 4)) == t.year);
    FUZZ_CHECK(std::stoi(digits.substr(12, 2)) == t.second);
}

// Days since the epoch as a straight line: before it a DATE's whole part counts backward while
// its fraction is still the time of day, so -1.25 (29 December 1899, 06:00) is -0.75, and
// -0.25 is the same moment as 0.25.
double Linear(velmorif::DATE d) {
    const double whole = std::trunc(d);
    return d >= 0 ? d : whole + std::fabs(d - whole);
}

// A DATE in range: its parts are in range, its digits match them, and the parts give the same
// moment back to within half a second.
void CheckDate(velmorif::DATE date) {
    CalendarTime t;
    try {
        t = velmorif::PartsFromDate(date);
    } catch (const velmorif::Error& e) {
        FUZZ_CHECK(e.Number() == 5);
        return;
    }
    CheckParts(t);
    CheckDigits(velmorif::ClockDigits(date), t);
    const velmorif::DATE back =
        velmorif::DateFromParts(t.year, t.month, t.day, t.hour, t.minute, t.second);
    FUZZ_CHECK(std::fabs(Linear(back) - Linear(date)) <= 0.5 / 86400 + 1e-9);
    FUZZ_CHECK(velmorif::PartsFromDate(back) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.Byte() & 1) {
        CheckDate(in.Double());
        return 0;
    }
    // Parts as the meter's digits carry them (0 to 9999, 0 to 99) or anything at all.
    const bool wide = in.Flag();
    auto part = [&](int narrowLimit) {
        const auto v = in.Take<std::int32_t>();
        return wide ? v : static_cast<int>(static_cast<std::uint32_t>(v) % narrowLimit);
    };
    const int year = part(10000), month = part(100), day = part(100), hour = part(100),
              minute = part(100), second = part(100);
    velmorif::DATE date;
    try {
        date = velmorif::DateFromParts(year, month, day, hour, minute, second);
    } catch (const velmorif::Error& e) {
        FUZZ_CHECK(e.Number() == 5);
        return 0;
    }
    FUZZ_CHECK(std::isfinite(date));
    CheckDate(date);
    return 0;
}
