#include "civil_time.hpp"

#include <gtest/gtest.h>

namespace meter_register::civil {
namespace {

TEST(CivilTime, ParseAcceptsOnlyRealTimes) {
    const struct {
        const char* digits;
        bool valid;
    } cases[] = {
        {"20070315143005", true},  {"20000229000000", true},   {"19000229000000", false},
        {"20070431120000", false}, {"20071231235959", true},   {"20071231240000", false},
        {"20071231236000", false}, {"20071231235960", false},  {"00001231235959", false},
        {"20070015000000", false}, {"20070300000000", false},  {"2007123123595a", false},
        {"2007123123595", false},  {"200712312359590", false}, {"-0071231235959", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.digits).has_value(), c.valid) << c.digits;
    }
}

TEST(CivilTime, SecondsRoundTripAcrossEpochsAndLeapDays) {
    const struct {
        const char* digits;
        std::int64_t seconds;
    } cases[] = {
        {"19700101000000", 0},
        {"20070315143005", 1'173'969'005},
        {"18991230000000", -2'209'161'600},
        {"20000229235959", 951'868'799},
        {"99991231235959", 253'402'300'799},
    };
    for (const auto& c : cases) {
        const auto t = Parse(c.digits);
        ASSERT_TRUE(t) << c.digits;
        EXPECT_EQ(ToSeconds(*t), c.seconds) << c.digits;
        EXPECT_EQ(Format(FromSeconds(c.seconds)), c.digits);
    }
    EXPECT_EQ(Format(FromSeconds(253'402'300'800)), "99991231235959");  // sticks at the end
}

}  // namespace
}  // namespace meter_register::civil
