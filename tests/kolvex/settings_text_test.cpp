#include "settings_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "link_fixture.hpp"

namespace {

constexpr std::int32_t kMaxPort = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinPort = std::numeric_limits<std::int32_t>::min();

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
        {{1000000000, 2400, 8, 0, 0}, "COM1000000000:2400,n,8,1", 0},
        {{kMinPort, 1, kMinPort, 2, 1}, "COM-2147483648:300,e,-2147483648,1.5", 1},
    };
    for (const auto& c : cases) {
        char text[kolvex::kSettingsTextSize];
        uint32_t rateOverride = 1;
        kolvex::BuildSettingsText(c.para, text, rateOverride);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(rateOverride, c.rateOverride) << c.text;
    }
}

// Every text the builder writes for 5 to 8 data bits parses back to what it was built from,
// whatever the port number.
TEST(SettingsText, BuiltTextsParseBack) {
    for (const std::int32_t port : {1, 9, 10, 999999999, 1000000000, kMaxPort, 0, -1, kMinPort}) {
        for (std::int32_t bits = 5; bits <= 8; ++bits) {
            const ComPara para{port, 19200, bits, 1, 2};
            char text[kolvex::kSettingsTextSize];
            uint32_t rateOverride = 0;
            kolvex::BuildSettingsText(para, text, rateOverride);
            platform::LineSettings s{};
            std::int32_t parsedPort = 0;
            ASSERT_TRUE(platform::ParseSettingsText(text, platform::kLinkSettings, s, &parsedPort))
                << text;
            EXPECT_EQ(parsedPort, port) << text;
            EXPECT_EQ(s.baudRate, 19200u) << text;
            EXPECT_EQ(s.dataBits, bits) << text;
            EXPECT_EQ(s.parity, platform::Parity::Odd) << text;
            EXPECT_EQ(s.stopBits, platform::StopBits::Two) << text;
        }
    }
}

using kolvex_test::LinkTest;

// Ten-digit port numbers were opened and then refused by the parser ("2 Fehler : BuildCommDCB").
TEST_F(LinkTest, InitComOpensEveryPositivePortNumber) {
    for (const std::int32_t port : {1, 999999999, 1000000000, 2000000000, kMaxPort}) {
        SCOPED_TRACE(port);
        const ComPara p{port, 9600, 8, 0, 0};
        ASSERT_EQ(InitCom(&p, nullptr), 0);
        EXPECT_EQ(line.OpenedPort(), port);
        EXPECT_EQ(line.Current().baudRate, 9600u);
        EXPECT_NE(outputs.back().find("Returnwert  =  0 "), std::string::npos) << outputs.back();
        EXPECT_EQ(CloseCom(0), 0);
    }
}

}  // namespace
