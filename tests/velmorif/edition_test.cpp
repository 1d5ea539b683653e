// An edition other than the current one: its data and routines are honoured by the shared
// members, as the legacy library relies on.
#include "edition.hpp"

#include <gtest/gtest.h>

#include <string>

#include "interface_state.hpp"
#include "meter_rig.hpp"
#include "velmorif/Interface.hpp"

namespace {

using velmorif::Edition;
using velmorif::Interface;
using velmorif::Long;
using velmorif::Session;
using velmorif_test::MeterTest;

int g_sends = 0;

Long CountingSendeRaw(Session& s, const std::string& msg) {
    ++g_sends;
    s.lastOutput.clear();
    const Long result = velmorif::CurrentSendeRaw(s, msg);
    s.lastInput = msg;
    return result;
}

std::string ShortTexts(const Session& s, Long code) {
    return code == 98 ? "short" : velmorif::CurrentErrorMessage(s, code);
}

const Edition kQuiet{
    .answerTimeoutMs = 2000,
    .fileLog = false,
    .replaceHistories = true,
    .sendAttempts = 1,
    .factoryIdCalls = 1,
    .factoryIdPauseMs = 0,
    .sendeRaw = &CountingSendeRaw,
    .warteAufGueltigeAntwort = &velmorif::CurrentWarteAufGueltigeAntwort,
    .errorMessage = &ShortTexts,
};

class EditionTest : public MeterTest {
  protected:
    Interface& MakeQuiet() {
        obj_ = std::make_unique<Interface>(rig_.Env(), kQuiet);
        obj_->CommPortNr(3);
        EXPECT_EQ(obj_->PortInit(), 1);
        g_sends = 0;
        return *obj_;
    }
};

TEST_F(EditionTest, DataAndRoutinesOfTheEditionAreUsed) {
    Interface& obj = MakeQuiet();
    // One attempt on status 0, and GetFactoryID neither repeats nor pauses.
    Reply(std::string("SR\x05\x00\r", 5));
    const auto start = rig_.Now();
    std::string data;
    EXPECT_EQ(obj.GetFactoryID(data), 0);
    EXPECT_EQ(rig_.Now() - start, 400u);
    EXPECT_EQ(g_sends, 1);
    // Answer time-out of 2000 ms.
    Reply("");
    const auto again = rig_.Now();
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03')), 98);
    EXPECT_EQ(rig_.Now() - again, 2000u);
    EXPECT_EQ(obj.GetErrorMessage(98), "short");
    EXPECT_EQ(obj.GetErrorMessage(99), "Err 99: Port not open");
    // No log file line, whatever happens.
    EXPECT_EQ(log_.Raw(), "");
}

TEST_F(EditionTest, AcceptedAnswersReplaceTheHistory) {
    Interface& obj = MakeQuiet();
    Reply(std::string("SR\x06\x01\x2A\r", 6));
    ASSERT_EQ(obj.SendCmd(std::string(1, '\x03')), 1);
    ASSERT_EQ(obj.SendCmd(std::string(1, '\x09')), 1);
    EXPECT_EQ(obj.lastInput(), std::string("SW\x05\x09\r", 5));
    EXPECT_EQ(obj.lastOutput(), std::string("SR\x06\x01\x2A\r", 6));
    Reply("V1\r");
    std::string version;
    ASSERT_EQ(obj.GetVersion(version), 1);
    EXPECT_EQ(obj.lastOutput(), "V1\r");
}

}  // namespace
