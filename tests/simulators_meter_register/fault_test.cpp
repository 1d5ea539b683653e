#include <gtest/gtest.h>

#include "hex.hpp"
#include "meter_register/register.hpp"

namespace meter_register {
namespace {

using testing::Hex;
using testing::ToHex;
using namespace std::chrono_literals;

const Bytes kReadUnit = Hex("53 57 05 0B 0D");         // answer 53 52 06 01 00 0D
const Bytes kReadFactory = Hex("53 57 05 01 0D");      // answer 53 52 0D 01 "VM000001" 0D
const Bytes kReadAngle = Hex("53 57 07 FD 12 06 0D");  // answer 53 52 08 01 06 01 2C 0D

struct FaultCase {
    const char* name;
    Fault fault;
    Bytes request;
    std::vector<Chunk> expected;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const FaultCase kFaultCases[] = {
    {"status 0", Fault::Status(0), kReadFactory, {{20ms, Hex("53 52 0D 00") + "VM000001\r"}}},
    {"any status", Fault::Status(0xFE), kReadUnit, {{20ms, Hex("53 52 06 FE 00 0D")}}},
    {"silence", Fault::Silence(), kReadUnit, {}},
    {"no frame", Fault::Garbage(), kReadUnit, {{20ms, "XXXXX"}}},
    {"no closing CR", Fault::NoCr(), kReadUnit, {{20ms, Hex("53 52 06 01 00")}}},
    {"truncated", Fault::Truncated(4), kReadUnit, {{20ms, Hex("53 52 06 01")}}},
    {"length byte below 5", Fault::BadLength(), kReadUnit, {{20ms, Hex("53 52 03 01 0D")}}},
    {"stray bytes after the CR",
     Fault::Stray("XY"),
     kReadUnit,
     {{20ms, Hex("53 52 06 01 00 0D 58 59")}}},
    {"split",
     Fault::Split(4, 35ms),
     kReadFactory,
     {{20ms, Hex("53 52 0D 01")}, {35ms, "VM00"}, {35ms, "0001"}, {35ms, "\r"}}},
    {"replaced payload",
     Fault::Payload(Hex("31 32 00")),
     kReadFactory,
     {{20ms, Hex("53 52 08 01 31 32 00 0D")}}},
    {"short payload", Fault::ShortPayload(2), kReadFactory, {{20ms, Hex("53 52 07 01 56 4D 0D")}}},
    {"empty payload", Fault::ShortPayload(0), kReadUnit, {{20ms, Hex("53 52 05 01 0D")}}},
    {"late reply", Fault::Delay(6s), kReadUnit, {{6s, Hex("53 52 06 01 00 0D")}}},
    {"angle echo not 06",
     Fault::AngleReply(0x05, 0x012C),
     kReadAngle,
     {{20ms, Hex("53 52 08 01 05 01 2C 0D")}}},
    {"angle high byte 80",
     Fault::AngleReply(0x06, 0x8000),
     kReadAngle,
     {{20ms, Hex("53 52 08 01 06 80 00 0D")}}},
    {"text answer with a stray byte",
     Fault::Stray("X"),
     Bytes("SW?vers\r"),
     {{20ms, "V1.2.0.7\rX"}}},
    {"text answer without its CR", Fault::NoCr(), Bytes("SW?vers\r"), {{20ms, "V1.2.0.7"}}},
    {"status fault leaves text answers alone",
     Fault::Status(0),
     Bytes("SW?vers\r"),
     {{20ms, "V1.2.0.7\r"}}},
    {"faults combine",
     [] {
         Fault f = Fault::Status(3);
         f.trailing = "Z";
         f.delay = 0ms;
         return f;
     }(),
     kReadUnit,
     {{0ms, Hex("53 52 06 03 00 0D 5A")}}},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ChangeTheReplyAsAsked) {
    Register reg;
    reg.Inject(GetParam().fault);
    const std::vector<Chunk> got = reg.Feed(GetParam().request);
    ASSERT_EQ(got.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(ToHex(got[i].bytes), ToHex(GetParam().expected[i].bytes)) << "chunk " << i;
        EXPECT_EQ(got[i].delay, GetParam().expected[i].delay) << "chunk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Register, Faults, ::testing::ValuesIn(kFaultCases),
                         testing::CaseName<FaultCase>);

Bytes StatusOf(const std::vector<Chunk>& reply) {
    const Bytes all = Joined(reply);
    return all.size() > 3 ? ToHex(all.substr(3, 1)) : "none";
}

TEST(Faults, LastForTheirCountThenTheMeterIsWellAgain) {
    Register reg;
    reg.Inject(Fault::Status(0, 2));
    EXPECT_EQ(StatusOf(reg.Feed(kReadUnit)), "00");
    EXPECT_EQ(StatusOf(reg.Feed(kReadUnit)), "00");
    EXPECT_EQ(StatusOf(reg.Feed(kReadUnit)), "01");
    EXPECT_TRUE(reg.Faults().empty());
}

TEST(Faults, NegativeCountLastsUntilCleared) {
    Register reg;
    reg.Inject(Fault::Silence(-1));
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(reg.Feed(kReadUnit).empty());
    reg.ClearFaults();
    EXPECT_EQ(StatusOf(reg.Feed(kReadUnit)), "01");
    EXPECT_EQ(reg.RequestCount(), 31u);
}

TEST(Faults, ForNarrowsAFaultToOneCommand) {
    Register reg;
    // The angle measurement's sequence: only the final test-mode stop fails.
    reg.Inject(Fault::Status(98).For(Hex("FD 1B 00")));
    EXPECT_EQ(StatusOf(reg.Feed(Hex("53 57 07 FD 15 06 0D"))), "01");
    EXPECT_EQ(StatusOf(reg.Feed(kReadAngle)), "01");
    EXPECT_EQ(StatusOf(reg.Feed(Hex("53 57 07 FD 15 01 0D"))), "01");
    EXPECT_EQ(StatusOf(reg.Feed(Hex("53 57 07 FD 1B 01 0D"))), "01");
    EXPECT_EQ(StatusOf(reg.Feed(Hex("53 57 07 FD 1B 00 0D"))), "62");
    EXPECT_TRUE(reg.Faults().empty());
}

TEST(Faults, FirstMatchingFaultAppliesAndOthersWait) {
    Register reg;
    reg.Inject(Fault::Status(2).For(Hex("0B")));
    reg.Inject(Fault::Status(4));
    EXPECT_EQ(StatusOf(reg.Feed(kReadFactory)), "04");  // the 0B fault does not match
    EXPECT_EQ(StatusOf(reg.Feed(kReadUnit)), "02");
    EXPECT_EQ(StatusOf(reg.Feed(kReadUnit)), "01");
}

TEST(Faults, CommandStillRunsUnderAFault) {
    Register reg;
    reg.Inject(Fault::Silence());
    EXPECT_TRUE(reg.Feed(Hex("53 57 06 0C 05 0D")).empty());
    EXPECT_EQ(reg.State().indexUnit, 5);
}

TEST(Faults, ZeroCountIsNoFault) {
    Register reg;
    reg.Inject(Fault::Silence(0));
    EXPECT_TRUE(reg.Faults().empty());
}

}  // namespace
}  // namespace meter_register
