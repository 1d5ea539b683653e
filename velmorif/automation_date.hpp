#pragma once

#include <string>

#include "velmorif/types.hpp"

namespace velmorif {

/// A calendar date and time of day, as the meter's clock digits carry it.
struct CalendarTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const CalendarTime&) const = default;
};

/// The DATE of the given parts. Parts outside their usual range carry into the next larger unit
/// as calendar arithmetic does (month 13 is January of the next year, day 0 the last day of the
/// previous month, minute 60 the next hour); negative parts borrow. Raises Error 5 when the
/// result lies outside the years 100 to 9999.
DATE DateFromParts(int year, int month, int day, int hour, int minute, int second);

/// The calendar parts of a DATE, to the nearest second. Before 30 December 1899 the whole part
/// counts days backward while the fraction is still the time of day (-1.25 is 29 December 1899,
/// 06:00). Raises Error 5 for a DATE that is not finite or lies outside the years 100 to 9999.
CalendarTime PartsFromDate(DATE date);

/// The 14 clock digits "yyyymmddhhmmss" of a DATE, hours 00 to 23. Raises as PartsFromDate.
std::string ClockDigits(DATE date);

}  // namespace velmorif
