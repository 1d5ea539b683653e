// A host event handler that calls the object again while one of its waits runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "meter_rig.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/result_codes.hpp"

namespace {

namespace results = velmorif::results;

using velmorif::Interface;
using velmorif::Long;
using velmorif::VARIANT_TRUE;
using velmorif_test::MeterTest;

const std::string kReply(
    "SR\x07\x01"
    "AB\r",
    7);

class ReentryTest : public MeterTest {
  protected:
    /// Runs handler as a host event at after_ms into the next wait.
    void HostEventAt(std::uint32_t after_ms, std::function<void()> handler) {
        rig_.clock.At(after_ms, [this, handler = std::move(handler)] { rig_.pump.Post(handler); });
    }
};

TEST_F(ReentryTest, NestedSendsDuringAReplyWaitAreRefusedAndTheWaitCompletes) {
    using Nested = Long (*)(Interface&);
    const struct {
        const char* name;
        Nested call;
    } nested[] = {
        {"SendeRaw", [](Interface& o) { return o.SendeRaw("zz"); }},
        {"SendCmd", [](Interface& o) { return o.SendCmd(std::string(1, '\x09')); }},
        {"SendSimpleCmd",
         [](Interface& o) {
             std::string a = "kept";
             const Long r = o.SendSimpleCmd("SW?vers", a);
             return a == "kept" ? r : -1;
         }},
        {"GetMeterID",
         [](Interface& o) {
             std::string d;
             return o.GetMeterID(d);
         }},
    };
    for (const auto& n : nested) {
        for (const bool openClose : {false, true}) {
            Interface& obj = MakeOpen();
            if (openClose) obj.OpenClosePort(VARIANT_TRUE);
            rig_.line.ClearEvents();
            Reply(kReply, 150);
            std::vector<Long> results;
            // Twice: without the guard, the second nested send would go through and empty the
            // buffer under the running wait.
            HostEventAt(100, [&] { results.push_back(n.call(obj)); });
            HostEventAt(200, [&] { results.push_back(n.call(obj)); });
            std::string out;
            EXPECT_EQ(obj.SendCmd(std::string(1, '\x03'), out), 1) << n.name;
            EXPECT_EQ(out, "AB") << n.name;
            EXPECT_EQ(results, (std::vector<Long>{97, 97})) << n.name;
            EXPECT_EQ(rig_.Writes(), 1u) << n.name;
            EXPECT_EQ(obj.lastInput(), std::string("SW\x05\x03\r", 5)) << n.name;
            EXPECT_EQ(rig_.line.IsOpen(), !openClose) << n.name;
            // The flag went with the wait: the next command is sent.
            EXPECT_EQ(obj.SendCmd(std::string(1, '\x03')), 1) << n.name;
            obj_.reset();
        }
    }
}

TEST_F(ReentryTest, OtherNestedCallsRunNormally) {
    Interface& obj = MakeOpen();
    Reply(kReply, 150);
    std::string text;
    HostEventAt(100, [&] {
        text = obj.GetErrorMessage(97);
        obj.lastInput("");
        obj.CommPortNr(4);
    });
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03')), 1);
    EXPECT_EQ(text, "Err 97: still waiting for answer");
    EXPECT_EQ(obj.lastInput(), "");
    EXPECT_EQ(obj.CommPortNr(), 4);
}

TEST_F(ReentryTest, NestedWaitLeavesTheOuterWaitsFlagAlone) {
    Interface& obj = MakeOpen();
    Reply(kReply, 800);
    Long nestedWait = 0, sendAfterIt = 0;
    HostEventAt(100, [&] {
        nestedWait = obj.WarteAufCR(50);
        sendAfterIt = obj.SendeRaw("zz");
    });
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03')), 1);
    EXPECT_EQ(nestedWait, results::kTimeout);
    EXPECT_EQ(sendAfterIt, results::kStillWaiting);
}

TEST_F(ReentryTest, WaitThatEndsThroughAnErrorStillClearsItsFlag) {
    Interface& obj = MakeOpen();
    velmorif::SetLogFileName("/");  // every log line fails
    EXPECT_THROW(obj.WarteAufCR(0), velmorif::Error);
    velmorif::SetLogFileName(log_.Path());
    EXPECT_EQ(obj.SendeRaw("x"), 1);

    // A host handler that throws ends the reply wait, which still lets go of the flag.
    // It counts as no usable answer, so the command is sent again and then succeeds.
    Reply(kReply, 800);
    rig_.line.ClearEvents();
    HostEventAt(100, [] { throw std::runtime_error("host handler failed"); });
    EXPECT_EQ(obj.SendCmd(std::string(1, '\x03')), 1);
    EXPECT_EQ(rig_.Writes(), 2u);
    EXPECT_EQ(obj.SendeRaw("x"), 1);
}

}  // namespace
