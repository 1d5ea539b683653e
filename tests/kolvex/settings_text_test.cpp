#include "settings_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SettingsText, BuiltFromComPara) {
    struct Case {
        ComPara para;
        const char* text;
        uint32_t rateOverride;
    };
    const Case cases[] = {
        {{1, 9600, 8, 0, 0}, "COM1:9600,n,8,1", 0},
        {{2, 110, 7, 1, 2}, "COM2:110,o,7,2", 0},
        {{3, 14400, 8, 3, 0}, "COM3:14400,m,8,1", 0},
        {{4, 57600, 8, 4, 0}, "COM4:57600,s,8,1", 0},
        {{1, 600, 8, 2, 1}, "COM1:300,e,8,1.5", 600},
        {{1, 115200, 8, 5, 3}, "COM1:300,e,8,1", 115200},
        {{1, 0, 8, -1, -1}, "COM1:300,e,8,1", 0},  // 0 is never an override
        {{12, -5, 9, 0, 0}, "COM12:300,n,9,1", 0xFFFFFFFBu},
        {{-1, 300, -8, 0, 0}, "COM-1:300,n,-8,1", 0},
    };
    for (const auto& c : cases) {
        char text[kolvex::kSettingsTextSize];
        uint32_t rateOverride = 1;
        kolvex::BuildSettingsText(c.para, text, rateOverride);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(rateOverride, c.rateOverride) << c.text;
    }
}

TEST(SettingsText, Parsed) {
    using platform::Parity;
    using platform::StopBits;
    struct Case {
        const char* text;
        bool ok;
        uint32_t baud = 0;
        uint8_t dataBits = 0;
        Parity parity = Parity::None;
        StopBits stop = StopBits::One;
    };
    const Case cases[] = {
        {"COM1:9600,n,8,1", true, 9600, 8, Parity::None, StopBits::One},
        {"COM12:300,E,7,2", true, 300, 7, Parity::Even, StopBits::Two},
        {"2400,o,5,1.5", true, 2400, 5, Parity::Odd, StopBits::OneAndHalf},
        {"COM1:300,m,6,1", true, 300, 6, Parity::Mark, StopBits::One},
        {"COM1:300,s,8,1", true, 300, 8, Parity::Space, StopBits::One},
        {"COM1:300,n,4,1", false},
        {"COM1:300,n,9,1", false},
        {"COM1:300,n,-8,1", false},
        {"COM1:300,x,8,1", false},
        {"COM1:300,n,8,3", false},
        {"COM1:300,n,8,1.", false},
        {"COM1:300,n,8", false},
        {"COM1:0,n,8,1", false},
        {"COM1:300,n,8,1,", false},
        {"COM:300,n,8,1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        platform::LineSettings s{};
        s.dtr = false;
        const platform::LineSettings before = s;
        EXPECT_EQ(kolvex::ParseSettingsText(c.text, s), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(s, before) << c.text;
            continue;
        }
        EXPECT_EQ(s.baudRate, c.baud) << c.text;
        EXPECT_EQ(s.dataBits, c.dataBits) << c.text;
        EXPECT_EQ(s.parity, c.parity) << c.text;
        EXPECT_EQ(s.stopBits, c.stop) << c.text;
        EXPECT_FALSE(s.dtr) << "lines are left alone";
    }
    platform::LineSettings s{};
    EXPECT_FALSE(kolvex::ParseSettingsText(nullptr, s));
}

}  // namespace
