/*
 * Checks the conversion between calendar parts and a DATE, a double that counts days from 30
 * December 1899 with the time of day as its fraction. DateFromParts is tested for values and
 * limits, ClockDigits for its 14-digit text, and PartsFromDate for refusals. The last test chains
 * DateFromParts and PartsFromDate and expects the same parts back.
 */
#include "automation_date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmorif {
namespace {

constexpr double kSecond = 1.0 / 86400.0;

struct PartsCase {
    const char* what;
    int year, month, day, hour, minute, second;
    DATE expected;
};

class DateFromPartsTest : public testing::TestWithParam<PartsCase> {};

TEST_P(DateFromPartsTest, GivesTheAutomationDate) {
    const PartsCase& c = GetParam();
    // The tolerance is about 0.09 ms, far below one second (1.16e-5 days), so a result one second
    // off still fails.
    EXPECT_NEAR(DateFromParts(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected, 1e-9)
        << c.what;
}

// Below zero the fraction still counts forward: 29 December 06:00 is day -1 plus a quarter,
// written -1.25 and not -0.75. Parts out of range carry: month 13 and minute 60 of 2007 give 15
// January 2008, 15:00.
INSTANTIATE_TEST_SUITE_P(
    Calendar, DateFromPartsTest,
    testing::Values(
        PartsCase{"epoch", 1899, 12, 30, 0, 0, 0, 0.0},
        PartsCase{"day after epoch", 1899, 12, 31, 0, 0, 0, 1.0},
        PartsCase{"noon of the epoch", 1899, 12, 30, 12, 0, 0, 0.5},
        PartsCase{"before the epoch, fraction still forward", 1899, 12, 29, 6, 0, 0, -1.25},
        PartsCase{"a clock reading", 2007, 3, 15, 14, 30, 5, 39156 + 52205 * kSecond},
        PartsCase{"month 13 and minute 60 carry", 2007, 13, 15, 14, 60, 0, 39462 + 15 / 24.0},
        PartsCase{"day 0 is the last of the previous month", 2008, 3, 0, 0, 0, 0, 39507.0},
        PartsCase{"month 0 is December of the previous year", 2007, 0, 1, 0, 0, 0, 39052.0},
        PartsCase{"hour 24 is the next day", 2008, 2, 28, 24, 0, 0, 39507.0},
        PartsCase{"second 99 carries", 2008, 2, 29, 0, 0, 99, 39507 + 99 * kSecond},
        PartsCase{"leap day of 1600", 1600, 2, 29, 0, 0, 0, -109512.0},
        PartsCase{"first representable day", 100, 1, 1, 0, 0, 0, -657434.0},
        PartsCase{"last representable second", 9999, 12, 31, 23, 59, 59,
                  2958465 + 86399 * kSecond}));

// The limit applies after carrying: 31 December 9999 with hour 24 falls in the year 10000, and day
// 0 of January 100 in the year 99. The year 99 is not read as 1999.
TEST(DateFromParts, RefusesResultsOutsideTheYears100To9999) {
    const struct {
        int year, month, day, hour, minute, second;
    } cases[] = {{99, 12, 31, 0, 0, 0},    {100, 1, 0, 0, 0, 0},   {10000, 1, 1, 0, 0, 0},
                 {9999, 12, 31, 24, 0, 0}, {9999, 13, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        try {
            DateFromParts(c.year, c.month, c.day, c.hour, c.minute, c.second);
            ADD_FAILURE() << c.year << "-" << c.month << "-" << c.day << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.Number(), 5);
        }
    }
}

struct DigitsCase {
    DATE date;
    const char* digits;
};

class ClockDigitsTest : public testing::TestWithParam<DigitsCase> {};

TEST_P(ClockDigitsTest, RendersYearMonthDayHourMinuteSecond) {
    EXPECT_EQ(ClockDigits(GetParam().date), GetParam().digits) << GetParam().date;
}

// Rounding to the nearest second can carry into the next day: day -1 at 23:59:59.7 becomes
// midnight of day 0. The value -657434.5 is noon of the first valid day, so a plain comparison
// with -657434 would wrongly refuse it.
INSTANTIATE_TEST_SUITE_P(
    Calendar, ClockDigitsTest,
    testing::Values(
        DigitsCase{0.0, "18991230000000"}, DigitsCase{39156 + 52205 * kSecond, "20070315143005"},
        DigitsCase{39156 + 86399 * kSecond, "20070315235959"}, DigitsCase{-1.25, "18991229060000"},
        DigitsCase{-0.5, "18991230120000"},  // whole part 0: the epoch day
        DigitsCase{-1.0, "18991229000000"},
        DigitsCase{0.75 - 0.4 * kSecond, "18991230180000"},  // nearest second
        DigitsCase{1.0 - 0.3 * kSecond, "18991231000000"},   // rounds to midnight
        DigitsCase{-1.0 - (1.0 - 0.3 * kSecond), "18991230000000"},
        DigitsCase{-657434.0, "01000101000000"}, DigitsCase{-657434.5, "01000101120000"},
        DigitsCase{2958465 + 86399 * kSecond, "99991231235959"}));

// NaN compares false with both limits, and 1e300 fits no integer type, so both must be caught
// before the conversion to whole days.
TEST(PartsFromDate, RefusesDatesThatAreNotFiniteOrOutOfRange) {
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            -657435.0,
                            2958466.0,
                            2958465 + 86399.6 * kSecond,  // rounds into the year 10000
                            1e300,
                            -1e300};
    for (const double d : cases) {
        try {
            PartsFromDate(d);
            ADD_FAILURE() << d << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.Number(), 5) << d;
            EXPECT_FALSE(e.Description().empty());
        }
    }
}

// The samples include a negative date with a fraction, 28 February in 1900, which is no leap year,
// and 29 February in 2000, which is one.
TEST(AutomationDate, ClockDigitsSurviveTheRoundTrip) {
    const CalendarTime samples[] = {{1899, 12, 29, 23, 59, 59}, {1900, 2, 28, 0, 0, 1},
                                    {1900, 3, 1, 12, 0, 0},     {2000, 2, 29, 7, 8, 9},
                                    {1583, 10, 15, 1, 2, 3},    {9999, 12, 31, 0, 0, 0},
                                    {100, 1, 1, 23, 59, 59}};
    for (const CalendarTime& t : samples) {
        const DATE d = DateFromParts(t.year, t.month, t.day, t.hour, t.minute, t.second);
        EXPECT_EQ(PartsFromDate(d), t) << t.year << "-" << t.month << "-" << t.day;
    }
}

}  // namespace
}  // namespace velmorif
