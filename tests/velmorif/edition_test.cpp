// An edition with values unlike both real ones: the shared members and the reply wait take
// everything that tells editions apart from the Edition object.
#include "edition.hpp"

#include <gtest/gtest.h>

#include <string>

#include "interface_state.hpp"
#include "meter_rig.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;
using velmorif::Edition;
using velmorif::Interface;
using velmorif::InterfaceFactory;
using velmorif::Long;
using velmorif::ReplyEnd;
using velmorif::Session;
using velmorif_test::MeterTest;

int g_sends = 0;

Long CountingSendeRaw(Session& s, const std::string& msg) {
    ++g_sends;
    return velmorif::CurrentSendeRaw(s, msg);
}

std::string ShortTexts(const Session& s, Long code) {
    return code == results::kTimeout ? "short" : velmorif::CurrentErrorMessage(s, code);
}

const Edition kOther{
    .answerTimeoutMs = 1500,
    .fileLog = false,
    .replaceHistories = true,
    .sendAttempts = 3,
    .factoryIdCalls = 2,
    .factoryIdPauseMs = 70,
    .firstLookMs = 50,
    .nextLookMs = 30,
    .replyEnd = ReplyEnd::kCrMayLack,
    .acceptAtTimeout = true,
    .timeoutSetsTime = false,
    .guardedReplyWait = true,
    .sendeRaw = &CountingSendeRaw,
    .errorMessage = &ShortTexts,
};

class EditionTest : public MeterTest {
  protected:
    Interface& MakeOther() {
        obj_ = InterfaceFactory::Make(rig_.Env(), kOther);
        obj_->CommPortNr(3);
        EXPECT_EQ(obj_->PortInit(), 1);
        g_sends = 0;
        return *obj_;
    }
};

TEST_F(EditionTest, AttemptsCallsAndPausesComeFromTheEdition) {
    Interface& obj = MakeOther();
    Reply(std::string("SR\x05\x00\r", 5));
    const auto start = rig_.Now();
    std::string data;
    EXPECT_EQ(obj.GetFactoryID(data), results::kNoAnswer);
    // Two calls of three sends each, every reply taken at the first look after 50 ms, and a
    // 70 ms pause after each call.
    EXPECT_EQ(g_sends, 6);
    EXPECT_EQ(rig_.Now() - start, 2 * (3 * 50u + 70u));
    EXPECT_EQ(log_.Raw(), "");
}

TEST_F(EditionTest, ReplyRulesAndTimingsComeFromTheEdition) {
    Interface& obj = MakeOther();
    std::string out;
    // A frame that lacks only its CR is complete for this edition.
    Reply("SR\x06\x01*", 10);
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), results::kOk);
    EXPECT_EQ(out, "*");
    EXPECT_EQ(obj.TimeOfLastCommand(), 50);

    // Missing bytes are looked for every 30 ms after the first look: at 50, 80 and 110 ms.
    rig_.line.OnWrite([this](const std::string&) {
        rig_.line.Arrive("SR\x07\x01", 20);
        rig_.line.Arrive("AB", 100);
        return std::string();
    });
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), results::kOk);
    EXPECT_EQ(out, "AB");
    EXPECT_EQ(obj.TimeOfLastCommand(), 110);

    // Time-out at the end of the first pause that reaches 1500 ms (looks at 50 + 30k ms); this
    // edition leaves TimeOfLastCommand alone then.
    Reply("");
    const auto again = rig_.Now();
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), results::kTimeout);
    EXPECT_EQ(rig_.Now() - again, 1520u);
    EXPECT_EQ(obj.TimeOfLastCommand(), 110);
    EXPECT_EQ(g_sends, 3);
    EXPECT_EQ(obj.GetErrorMessage(results::kTimeout), "short");
    EXPECT_EQ(obj.GetErrorMessage(results::kPortNotOpen), "Err 99: Port not open");
}

TEST_F(EditionTest, AcceptedAnswersReplaceTheHistory) {
    Interface& obj = MakeOther();
    Reply(std::string("SR\x06\x01\x2A\r", 6));
    ASSERT_EQ(obj.SendCmd(std::string(1, '\x03')), 1);
    ASSERT_EQ(obj.SendCmd(std::string(1, '\x09')), 1);
    EXPECT_EQ(obj.lastOutput(), std::string("SR\x06\x01\x2A\r", 6));
    Reply("V1\r");
    std::string version;
    ASSERT_EQ(obj.GetVersion(version), 1);
    EXPECT_EQ(obj.lastOutput(), "V1\r");
}

}  // namespace
