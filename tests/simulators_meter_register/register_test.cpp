#include "meter_register/register.hpp"

#include <gtest/gtest.h>

#include <random>

#include "hex.hpp"

namespace meter_register {
namespace {

using testing::Hex;
using testing::ToHex;
using namespace std::chrono_literals;

const Bytes kAck = Hex("53 52 05 01 0D");
const Bytes kCannot = Hex("53 52 05 02 0D");
const Bytes kUnknown = Hex("53 52 05 03 0D");

struct Exchange {
    const char* name;
    Bytes input;
    Bytes expected;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const Exchange& c, std::ostream* os) {
    *os << c.name;
}

// What a freshly made register writes back for what a client writes, requests in one go.
const Exchange kExchanges[] = {
    {"factory id", Hex("53 57 05 01 0D"), Hex("53 52 0D 01") + "VM000001\r"},
    {"factory id set then read", Hex("53 57 09 02 41 42 43 00 0D 53 57 05 01 0D"),
     kAck + Hex("53 52 08 01 41 42 43 0D")},
    {"set without its closing 00", Hex("53 57 08 02 41 42 43 0D"), kCannot},
    {"meter id set then read", Hex("53 57 09 04 31 32 33 00 0D 53 57 05 03 0D"),
     kAck + Hex("53 52 08 01 31 32 33 0D")},
    {"empty free text", Hex("53 57 06 08 00 0D 53 57 05 07 0D"), kAck + Hex("53 52 05 01 0D")},
    {"AMR digits have no closing 00", Hex("53 57 07 0A 34 32 0D 53 57 05 09 0D"),
     kAck + Hex("53 52 07 01 34 32 0D")},
    {"index unit", Hex("53 57 06 0C 05 0D 53 57 05 0B 0D"), kAck + Hex("53 52 06 01 05 0D")},
    {"index unit set needs its byte", Hex("53 57 05 0C 0D"), kCannot},
    {"a read takes no arguments", Hex("53 57 06 01 00 0D"), kCannot},
    {"VPR and meter size", Hex("53 57 06 FD 02 0D"), Hex("53 52 0A 01 00 01 80 00 03 0D")},
    {"VPR set then read", Hex("53 57 0C FD 03 00 00 02 8F 07 00 0D 53 57 06 FD 02 0D"),
     kAck + Hex("53 52 0A 01 00 00 02 8F 07 0D")},
    {"VPR set needs its closing 00", Hex("53 57 0B FD 03 00 00 02 8F 07 0D"), kCannot},
    {"factory correction", Hex("53 57 07 FD 09 F1 0D 53 57 07 FD 08 30 0D"),
     kAck + Hex("53 52 06 01 F1 0D")},
    {"field correction read ignores the value text",
     Hex("53 57 07 FD 0B 7F 0D 53 57 0A FD 0A 2D 31 2E 35 0D"), kAck + Hex("53 52 06 01 7F 0D")},
    {"pulse output", Hex("53 57 07 FD 0F 02 0D 53 57 06 FD 0E 0D"),
     kAck + Hex("53 52 06 01 02 0D")},
    {"display mode", Hex("53 57 07 FD 15 06 0D 53 57 06 FD 14 0D"),
     kAck + Hex("53 52 06 01 06 0D")},
    {"sealed at start", Hex("53 57 06 FD 00 0D"), Hex("53 52 06 01 00 0D")},
    {"seal opened by text, closed by FD 01 01",
     Bytes("SW!seal\r") + Hex("53 57 06 FD 00 0D 53 57 07 FD 01 01 0D 53 57 06 FD 00 0D"),
     "SEAL OPEN\r" + Hex("53 52 06 01 01 0D") + kAck + Hex("53 52 06 01 00 0D")},
    {"seal close takes 01 only", Hex("53 57 07 FD 01 00 0D"), kCannot},
    {"operating mode follows the test mode",
     "SW?imod\r" + Hex("53 57 07 FD 1B 01 0D") + "SW?imod\r" + Hex("53 57 07 FD 1B 00 0D") +
         "SW?imod\r",
     "NORMAL\r" + kAck + "NOWA\r" + kAck + "NORMAL\r"},
    {"test mode takes 00 or 01", Hex("53 57 07 FD 1B 02 0D"), kCannot},
    {"test record", Hex("53 57 06 FD 1A 0D"),
     Hex("53 52 13 01 00 00 00 00 00 01 80 00 FD 04 00 00 04 00 0D")},
    {"angle", Hex("53 57 07 FD 12 06 0D"), Hex("53 52 08 01 06 01 2C 0D")},
    {"angle of another kind", Hex("53 57 07 FD 12 05 0D"), kCannot},
    {"clock read needs its CR", Hex("53 57 06 FD 10 0D"), kCannot},
    {"clock set refuses month 13", Hex("53 57 15 FD 11") + "20071315143005" + Hex("00 0D"),
     kCannot},
    {"clock set needs 14 digits", Hex("53 57 14 FD 11") + "2007031514300" + Hex("00 0D"), kCannot},
    {"unknown plain command", Hex("53 57 05 99 0D"), kUnknown},
    {"unknown FD command", Hex("53 57 06 FD 99 0D"), kUnknown},
    {"prefix byte alone", Hex("53 57 05 FD 0D"), kUnknown},
    {"empty payload", Hex("53 57 04 0D"), kUnknown},
    {"version", Bytes("SW?vers\r"), Bytes("V1.2.0.7\r")},
    {"garbage before a frame", Hex("00 FF 53 53 41 0D 53 57 05 03 0D"),
     Hex("53 52 0D 01") + "00000001\r"},
    {"length byte below 4", Hex("53 57 02 0D 53 57 05 03 0D"), Hex("53 52 0D 01") + "00000001\r"},
    {"frame without CR hides a frame", Hex("53 57 08 41 42 53 57 05 03 0D"),
     Hex("53 52 0D 01") + "00000001\r"},
    {"exclamation mark as a length byte", "SW!" + Bytes(29, 'x') + "\r", kUnknown},
    {"text command lacking its CR is no text", Bytes("SW?vers") + "SW?vers\r", ""},
};

class Exchanges : public ::testing::TestWithParam<Exchange> {};

TEST_P(Exchanges, RepliesAsAMeterWould) {
    Register reg;
    EXPECT_EQ(ToHex(Joined(reg.Feed(GetParam().input))), ToHex(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Register, Exchanges, ::testing::ValuesIn(kExchanges),
                         testing::CaseName<Exchange>);

TEST(Register, RequestArrivingByteByByteIsAnsweredOnItsLastByte) {
    for (const Bytes& request : {Hex("53 57 05 0B 0D"), Bytes("SW?vers\r")}) {
        Register reg;
        for (std::size_t i = 0; i + 1 < request.size(); ++i) {
            EXPECT_TRUE(reg.Feed(request.substr(i, 1)).empty()) << ToHex(request) << " byte " << i;
            EXPECT_TRUE(reg.HasPartialInput());
        }
        EXPECT_FALSE(reg.Feed(request.substr(request.size() - 1)).empty()) << ToHex(request);
        EXPECT_FALSE(reg.HasPartialInput());
    }
}

TEST(Register, ExpireDropsAStaleFrameAndAnswersWhatHidBehindIt) {
    Register reg;
    // The first length byte promises 32 bytes that never come; the real request sits inside.
    EXPECT_TRUE(reg.Feed(Hex("53 57 20 53 57 05 03 0D")).empty());
    EXPECT_EQ(Joined(reg.Expire()), Hex("53 52 0D 01") + "00000001\r");
    EXPECT_FALSE(reg.HasPartialInput());

    EXPECT_TRUE(reg.Feed(Hex("53 57 09 01")).empty());
    EXPECT_TRUE(reg.Expire().empty());
    EXPECT_EQ(Joined(reg.Feed(Hex("53 57 05 0B 0D"))), Hex("53 52 06 01 00 0D"));
    EXPECT_EQ(reg.Requests().size(), 2u);
}

TEST(Register, ResynchronisesAfterAnyGarbage) {
    std::mt19937 random(20070315);
    std::uniform_int_distribution<int> byte(0, 255), slice(1, 700);
    for (int round = 0; round < 20; ++round) {
        Register reg;
        Bytes noise(50'000, '\0');
        for (char& c : noise) c = static_cast<char>(byte(random));
        // Skew towards bytes that look like a start, so the frame paths get exercised.
        for (std::size_t i = 0; i + 3 < noise.size(); i += 97) noise.replace(i, 2, "SW");
        for (std::size_t at = 0; at < noise.size();) {
            const std::size_t n = std::min<std::size_t>(slice(random), noise.size() - at);
            reg.Feed(std::string_view(noise).substr(at, n));
            at += n;
        }
        reg.Expire();
        EXPECT_EQ(ToHex(Joined(reg.Feed(Hex("53 57 05 0B 0D")))), "53 52 06 01 00 0D");
    }
}

TEST(Register, FirstChunkOfEachReplyCarriesTheReplyDelay) {
    Register reg;
    EXPECT_EQ(reg.Feed(Hex("53 57 05 0B 0D")),
              (std::vector<Chunk>{{20ms, Hex("53 52 06 01 00 0D")}}));
    reg.SetReplyDelay(0ms);
    EXPECT_EQ(
        reg.Feed(Hex("53 57 05 0B 0D 53 57 05 0B 0D")),
        (std::vector<Chunk>{{0ms, Hex("53 52 06 01 00 0D")}, {0ms, Hex("53 52 06 01 00 0D")}}));
}

TEST(Register, FactoryIdIsPaddedWithNulsToItsWidth) {
    RegisterState state;
    state.factoryId = "12345";
    state.factoryIdWidth = 8;
    Register reg(state);
    EXPECT_EQ(ToHex(Joined(reg.Feed(Hex("53 57 05 01 0D")))),
              "53 52 0D 01 31 32 33 34 35 00 00 00 0D");
}

TEST(Register, TestRecordCarriesEveryConfiguredField) {
    RegisterState state;
    state.testRecord = {0x0102030405060708ULL, -2, 5, 0xA1B2C3D4, 0xF1};
    Register reg(state);
    EXPECT_EQ(ToHex(Joined(reg.Feed(Hex("53 57 06 FD 1A 0D")))),
              "53 52 14 01 01 02 03 04 05 06 07 08 FE 05 A1 B2 C3 D4 F1 0D");
}

TEST(Register, ClockRunsFromWhereItWasSet) {
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'000'000'000)};
    Register reg({}, [&] { return now; });
    EXPECT_EQ(Joined(reg.Feed(Hex("53 57 15 FD 11") + "20070228235959" + Hex("00 0D"))), kAck);
    now += 2s;
    EXPECT_EQ(Joined(reg.Feed(Hex("53 57 07 FD 10 0D 0D"))),
              Hex("53 52 13 01") + "20070301000001\r");
    now += 24h * 366;
    EXPECT_EQ(reg.ClockDigits(), "20080301000001");  // 2008 is a leap year
}

TEST(Register, ClockWithoutOffsetIsTheHostsLocalTime) {
    const std::time_t t = 1'173'969'005;
    std::tm local{};
    localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &local);
    Register reg({}, [&] { return std::chrono::system_clock::from_time_t(t); });
    EXPECT_EQ(reg.ClockDigits(), expected);
}

TEST(Register, LogsEveryRequestExactlyAndNoGarbage) {
    Register reg;
    reg.Feed(Hex("00 53 57 05 01 0D 58") + "SW?vers\r" + Hex("53 57 06 FD 99 0D"));
    EXPECT_EQ(reg.Requests(),
              (std::deque<Bytes>{Hex("53 57 05 01 0D"), "SW?vers\r", Hex("53 57 06 FD 99 0D")}));
    EXPECT_EQ(reg.RequestCount(), 3u);
    EXPECT_EQ(reg.SkippedBytes(), 2u);

    reg.SetRequestLogLimit(2);
    reg.Feed(Hex("53 57 05 03 0D"));
    EXPECT_EQ(reg.Requests(), (std::deque<Bytes>{Hex("53 57 06 FD 99 0D"), Hex("53 57 05 03 0D")}));
    EXPECT_EQ(reg.RequestCount(), 4u);
    reg.ClearRequests();
    EXPECT_TRUE(reg.Requests().empty());
    EXPECT_EQ(reg.RequestCount(), 0u);
}

TEST(Register, DefineAddsACommand) {
    Register reg;
    reg.Define(Hex("FD 30"), [](RegisterState& s, std::string_view args) {
        return Answer{kOk, Bytes(args) + s.amrDigits};
    });
    EXPECT_EQ(ToHex(Joined(reg.Feed(Hex("53 57 07 FD 30 41 0D")))), "53 52 08 01 41 30 30 0D");
}

TEST(Register, FramesAreBuiltWithTheirTotalLength) {
    EXPECT_EQ(ToHex(RequestFrame(Hex("03"))), "53 57 05 03 0D");
    EXPECT_EQ(ToHex(RequestFrame("")), "53 57 04 0D");
    EXPECT_EQ(static_cast<std::uint8_t>(RequestFrame(Bytes(251, 'a'))[2]), 0xFF);
    EXPECT_THROW(RequestFrame(Bytes(252, 'a')), std::invalid_argument);
    EXPECT_EQ(ToHex(ReplyFrame(1, "AB")), "53 52 07 01 41 42 0D");
    EXPECT_THROW(ReplyFrame(1, Bytes(251, 'a')), std::invalid_argument);
}

}  // namespace
}  // namespace meter_register
