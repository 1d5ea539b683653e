#pragma once

// Calendar arithmetic for the register clock, free of time zones: the clock is local civil
// time plus an offset, so a clock set and read back never meets a daylight-saving jump.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meter_register::civil {

struct DateTime {
    std::int64_t year;
    int month, day, hour, minute, second;
};

/// Seconds since 1970-01-01 00:00:00 of the proleptic Gregorian calendar.
std::int64_t ToSeconds(const DateTime& t);
/// The inverse of ToSeconds.
DateTime FromSeconds(std::int64_t seconds);
/// Reads exactly 14 digits yyyymmddhhmmss of a real time (years 1 to 9999); nullopt otherwise.
std::optional<DateTime> Parse(std::string_view digits);
/// Writes yyyymmddhhmmss; times beyond the four-digit years stick at the nearest end.
std::string Format(const DateTime& t);

}  // namespace meter_register::civil
